# cmake -DUI_DIR=<web/ui> -DOUT_DIR=<dist> -DNPM=<npm> -DSTAMP=<file> -P build_ui.cmake
# Runs the interface's production build into the build tree.
if(NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR "web/ui/node_modules is missing: run scripts/install-deps")
endif()
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
file(TOUCH "${STAMP}")
