# embed_file(SOURCE_FILE OUT_CPP SYMBOL): writes a .cpp defining
#   extern const unsigned char SYMBOL[]; extern const std::size_t SYMBOL_size;
# with the file's bytes, regenerated when the file changes.
function(embed_file src out symbol)
  file(READ "${src}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  file(WRITE "${out}.new"
    "// Generated from ${src}; do not edit.\n#include <cstddef>\n"
    "extern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}_size;\n"
    "const unsigned char ${symbol}[] = {\n${bytes}\n};\nconst std::size_t ${symbol}_size = ${size};\n")
  file(COPY_FILE "${out}.new" "${out}" ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
endfunction()
