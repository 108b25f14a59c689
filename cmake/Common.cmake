# Shared compiler settings, included by the top-level build and by tickreel when it builds alone.
include_guard(GLOBAL)

option(ZENTROVA_WERROR "Treat warnings as errors" OFF)
option(ZENTROVA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZENTROVA_FUZZ "Build the libFuzzer targets (clang only)" OFF)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(ZENTROVA_WERROR)
  add_compile_options(-Werror)
endif()
if(ZENTROVA_SANITIZE)
  # No vptr check: WebKitGTK and JavaScriptCore are built without RTTI, and the shared_ptr code they
  # share with us (an inline function of the standard library, bound to our copy) would report their
  # objects' types as invalid and end the program.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
