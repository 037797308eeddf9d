# The probe writes exactly its 15-byte line, with or without arguments, and
# needs no display: the test clears DISPLAY and any Qt platform choice.
foreach(args "" "--anything;-x;value")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
            ${OSTREL} ${args}
    OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/ostrel.out
    ERROR_VARIABLE err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ostrel ${args} exited with ${rc}: ${err}")
  endif()
  file(READ ${CMAKE_CURRENT_BINARY_DIR}/ostrel.out out HEX)
  # "shell probe ok\n"
  if(NOT out STREQUAL "7368656c6c2070726f6265206f6b0a")
    message(FATAL_ERROR "ostrel ${args} wrote ${out}")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "ostrel ${args} wrote to stderr: ${err}")
  endif()
endforeach()
