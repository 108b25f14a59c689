# Precompiled headers. Two sets: the product's (the standard library and nlohmann/json, which
# core/json.h brings into most files) and the tests' (the same plus GoogleTest). Each set is compiled
# once, in a small holder target, and every library, program and test reuses it (REUSE_FROM); that
# works because the compile options are the same everywhere (cmake/Common.cmake sets them globally).
# GCC refuses a header that does not fit (-Winvalid-pch, an error with ZENTROVA_WERROR). GTK, WebKit
# and GLib stay out: only the few files that talk to them include them.
# On by default in the sanitizer builds (the ones the tests use). The plain build leaves it off: at -O2,
# GCC 12 inlines differently with the headers precompiled and then reports false -Warray-bounds
# errors on moved std::string temporaries.
include_guard(GLOBAL)

if(ZENTROVA_SANITIZE OR ZENTROVA_TSAN)
  option(ZENTROVA_PCH "Precompile the heavy shared headers" ON)
else()
  option(ZENTROVA_PCH "Precompile the heavy shared headers" OFF)
endif()

set(ZENTROVA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <system_error> <thread> <utility>
  <variant> <vector>
  <nlohmann/json.hpp>)
set(ZENTROVA_TEST_PCH_HEADERS ${ZENTROVA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Extra compile options for the tests' own sources (and the test header set), e.g. -O0: the test
# bodies are many and cheap to run, while the code under test keeps the build's optimisation.
set(ZENTROVA_TEST_FLAGS "" CACHE STRING "Extra compile options for the test programs' own sources")

# zentrova_test_flags(TARGET): applies ZENTROVA_TEST_FLAGS to TARGET.
function(zentrova_test_flags target)
  if(ZENTROVA_TEST_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${ZENTROVA_TEST_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

# zentrova_pch_holder(NAME HEADERS... [LIBS ...]): the target that compiles one header set.
function(zentrova_pch_holder name)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Holds the precompiled headers; compiles nothing.\n")
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(ZENTROVA_PCH)
    target_precompile_headers(${name} PRIVATE ${A_HEADERS})
  endif()
endfunction()

# zentrova_use_pch(TARGET HOLDER): TARGET's C++ files are compiled with HOLDER's headers.
function(zentrova_use_pch target holder)
  if(ZENTROVA_PCH)
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endif()
endfunction()
