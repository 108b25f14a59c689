# Unity builds: the C++ files of a library or test program are compiled in batches, one translation
# unit per batch of ZENTROVA_UNITY_BATCH files, so the headers and the templates they instantiate are
# compiled once per batch instead of once per file. On by default in the sanitizer builds (the ones the
# tests and CI use), off in the plain build, where a changed file recompiles only itself.
#
# Files of a batch share one scope, so two files of one target must not define the same name at file
# scope (in an anonymous namespace or static): rename one, or keep a file out of the batches with
#   set_source_files_properties(file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# in the CMakeLists of its folder. A clash fails the build with "redefinition of ..." in the batch
# file (build/.../Unity/unity_N_cxx.cxx names its members).
# These files always compile alone: files that include Xlib (directly, through gdk/gdkx.h or through
# platform/x_errors.h: its macros None, Status, Bool, True, Success, ... would break the files after
# them), generated files, and files that do not take the precompiled headers.
include_guard(GLOBAL)

if(ZENTROVA_SANITIZE OR ZENTROVA_TSAN)
  option(ZENTROVA_UNITY "Compile each library and test program in batches of files" ON)
else()
  option(ZENTROVA_UNITY "Compile each library and test program in batches of files" OFF)
endif()
set(ZENTROVA_UNITY_BATCH 8 CACHE STRING "Files per translation unit in the unity build")

# zentrova_unity(TARGET): TARGET is compiled in batches. The files that must compile alone are
# picked out when the folder's CMakeLists.txt has been read, so sources and properties added after
# the call count too.
function(zentrova_unity target)
  if(NOT ZENTROVA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZENTROVA_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A file's own class (an Impl) holding a type of its anonymous namespace is fine; GCC warns only
    # because in a batch the file is no longer the main file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # (a deferred call reads its variables when it runs: the name goes in as text)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zentrova_unity_pick_alone [[${target}]])")
endfunction()

function(zentrova_unity_pick_alone target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    get_source_file_property(generated "${path}" GENERATED)
    get_source_file_property(no_pch "${path}" SKIP_PRECOMPILE_HEADERS)
    set(alone OFF)
    if(generated OR no_pch OR NOT EXISTS "${path}")
      set(alone ON)
    else()
      file(STRINGS "${path}" xlib REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](X11/|gdk/gdkx|platform/x_errors\\.h)")
      if(xlib)
        set(alone ON)
      endif()
    endif()
    if(alone)
      set_source_files_properties("${path}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
