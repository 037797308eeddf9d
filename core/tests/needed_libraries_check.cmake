# cmake -DREADELF=<readelf> -DPROGRAM=<file> -P needed_libraries_check.cmake
# Fails when the program names a library among those it needs that it loads
# only when a feature first uses it.
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "${PROGRAM}: no needed library listed: not the program's dynamic section?")
endif()
foreach(line IN LISTS needed)
  foreach(on_demand libavcodec libavutil libswscale libcurl libpulse libsecret-1 libgio-2.0 libgobject-2.0 libzip)
    if(line MATCHES "\\[${on_demand}\\.so")
      message(FATAL_ERROR "${PROGRAM} needs ${on_demand} at start: ${line}")
    endif()
  endforeach()
endforeach()
list(LENGTH needed count)
message(STATUS "${count} needed libraries, none loaded on demand among them")
