# The headless harness answers an unknown command and a wrongly typed argument with the
# dispatcher's exact texts.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/invoke_input.txt
  "no_such_command {}\n# a comment\nrecorder_open_screen_settings {\"x\":1}\nsleep 0.1\nwait\n")
execute_process(COMMAND ${INVOKE} INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/invoke_input.txt
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zentrova-invoke exited with ${rc}: ${out}")
endif()
set(expected "{\"id\":1,\"command\":\"no_such_command\",\"error\":\"Command no_such_command not found\"}\n{\"id\":2,\"command\":\"recorder_open_screen_settings\",\"error\":\"unsupported\"}\n")
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "unexpected output:\n${out}\nexpected:\n${expected}")
endif()
