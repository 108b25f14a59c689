# Shared compiler settings, included by the top-level build and by tickreel when it builds alone.
include_guard(GLOBAL)

option(ZENTROVA_WERROR "Treat warnings as errors" OFF)
option(ZENTROVA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZENTROVA_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(ZENTROVA_TSAN "Build with ThreadSanitizer (scripts/test-threads)" OFF)

# The compiler cache speeds up rebuilds on a developer's machine. CI builds once from a clean clone:
# there the cache only doubles the disk the objects take, so it stays off (CI=true or CCACHE_DISABLE).
if(DEFINED ENV{CI} AND "$ENV{CI}" STREQUAL "true" OR DEFINED ENV{CCACHE_DISABLE})
  set(zentrova_default_ccache OFF)
else()
  set(zentrova_default_ccache ON)
endif()
option(ZENTROVA_CCACHE "Compile through ccache when it is installed" ${zentrova_default_ccache})
if(ZENTROVA_CCACHE)
  find_program(CCACHE_PROGRAM ccache)
endif()
if(ZENTROVA_CCACHE AND CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# LLVM's linker where it is installed: the sanitizer build's programs link in about a third of the
# time GNU ld takes.
option(ZENTROVA_LLD "Link with lld when it is installed" ON)
if(ZENTROVA_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZENTROVA_HAVE_LLD)
  if(ZENTROVA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Every file is compiled with -pthread (it defines _REENTRANT), as the GLib family's pkg-config
# flags already ask for most of them: one set of predefined macros lets the precompiled headers
# fit every file (cmake/Precompiled.cmake).
add_compile_options(-pthread)
if(ZENTROVA_WERROR)
  add_compile_options(-Werror)
endif()
if(ZENTROVA_SANITIZE AND ZENTROVA_TSAN)
  message(FATAL_ERROR "ZENTROVA_SANITIZE and ZENTROVA_TSAN cannot be combined")
endif()
if(ZENTROVA_SANITIZE)
  # No vptr check: WebKitGTK and JavaScriptCore are built without RTTI, and the shared_ptr code they
  # share with us (an inline function of the standard library, bound to our copy) would report their
  # objects' types as invalid and end the program.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Programs are not position-independent here: a sanitizer-built test program carries about a
  # million relative relocations, which the loader would apply at every start (and every test case
  # is a process of its own).
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(ZENTROVA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage for the fuzzer in every library, with the memory and undefined-behaviour checks.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZENTROVA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
