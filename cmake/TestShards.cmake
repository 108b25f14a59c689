# Registering GoogleTest programs with ctest: zentrova_register_gtest(TARGET LABELS ... [TIMEOUT S]
# [RESOURCE_LOCK NAME] [ENVIRONMENT VAR=VALUE ...]).
#
# By default every case is a ctest test of its own (gtest_discover_tests), so `ctest -R Suite.Case`
# runs one case. With ZENTROVA_TEST_SHARDS (scripts/test turns it on) a program's cases run in shards
# of at most ZENTROVA_TEST_SHARD_CASES cases, one process per shard, through GoogleTest's own
# sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX): under the sanitizers, starting a test process
# (the toolkit's libraries) and its leak check at exit cost more than most cases. The shards are
# counted when the program is built (its --gtest_list_tests), named "PROGRAM[K/N]", each with the
# program's labels and lock and twice its time-out, and each writes its cases' results to
# test-results/PROGRAM-K.xml in the top build folder (scripts/test counts the cases from those
# files). Programs labelled x11 keep one ctest test per case.
# To run one case of a sharded build, run the program itself with --gtest_filter=Suite.Case.
include_guard(GLOBAL)

option(ZENTROVA_TEST_SHARDS "Run each test program's cases in shards of several cases per process" OFF)
set(ZENTROVA_TEST_SHARD_CASES 32 CACHE STRING "The most cases of one shard (ZENTROVA_TEST_SHARDS)")
set(ZENTROVA_TEST_SHARDS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestShardsList.cmake)

function(zentrova_register_gtest target)
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "LABELS;ENVIRONMENT" ${ARGN})
  # Window tests keep a process per case in shards too: the toolkit's state lives as long as its
  # process (GLib's table of names grows and leaves its old block behind by design, which the leak
  # check reports once enough windows ran in one process).
  if(NOT ZENTROVA_TEST_SHARDS OR "x11" IN_LIST A_LABELS)
    # Only single values go through the discovery's PROPERTIES: it passes them on as one flat list,
    # where a list value (several labels, several variables) would lose its separators and its
    # second item would be read as a property's name. The lists are set by a script ctest reads
    # after the discovered cases.
    set(properties)
    if(A_TIMEOUT)
      list(APPEND properties TIMEOUT ${A_TIMEOUT})
    endif()
    if(A_RESOURCE_LOCK)
      list(APPEND properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
    endif()
    gtest_discover_tests(${target} TEST_LIST ${target}_CASES PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
    set(lists "LABELS [==[${A_LABELS}]==]")
    if(A_ENVIRONMENT)
      string(APPEND lists " ENVIRONMENT [==[${A_ENVIRONMENT}]==]")
    endif()
    set(lists_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_lists.cmake)
    file(CONFIGURE OUTPUT ${lists_file} @ONLY CONTENT
      "if(${target}_CASES)\n  set_tests_properties(\${${target}_CASES} PROPERTIES ${lists})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lists_file})
    return()
  endif()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_shards)
  # What the list script needs, written once here: lists survive a file better than a command line.
  set(params "set(NAME [==[${target}]==])\n")
  string(APPEND params "set(LABELS [==[${A_LABELS}]==])\n")
  string(APPEND params "set(TIMEOUT [==[${A_TIMEOUT}]==])\n")
  string(APPEND params "set(LOCK [==[${A_RESOURCE_LOCK}]==])\n")
  string(APPEND params "set(ENVIRONMENT [==[${A_ENVIRONMENT}]==])\n")
  string(APPEND params "set(CASES [==[${ZENTROVA_TEST_SHARD_CASES}]==])\n")
  string(APPEND params "set(RESULTS [==[${CMAKE_BINARY_DIR}/test-results]==])\n")
  string(APPEND params "set(OUT [==[${base}.cmake]==])\n")
  file(CONFIGURE OUTPUT ${base}_params.cmake CONTENT "${params}")
  # Written again whenever the program or its parameters change.
  add_custom_command(OUTPUT ${base}.cmake
    COMMAND ${CMAKE_COMMAND} -D PARAMS=${base}_params.cmake -D PROGRAM=$<TARGET_FILE:${target}>
            -P ${ZENTROVA_TEST_SHARDS_SCRIPT}
    DEPENDS ${target} ${base}_params.cmake ${ZENTROVA_TEST_SHARDS_SCRIPT}
    VERBATIM)
  add_custom_target(${target}_shards ALL DEPENDS ${base}.cmake)
  file(CONFIGURE OUTPUT ${base}_include.cmake CONTENT
    "if(EXISTS [==[${base}.cmake]==])\n  include([==[${base}.cmake]==])\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
