# qv_add_test(<name> LABEL <unit|lab|gui|web> SOURCES ... [LIBS ...] [ENV ...] [TIMEOUT s]
#             [NETWORK lab|loopback] [DISPLAY private|none] [OWN_MAIN])
# One CTest entry per test program: the Qt tests start a web engine, which is
# too slow to repeat once per test case. OWN_MAIN: the sources bring main()
# (Qt tests need an application object before the tests run).
#
# qv_add_command_test(<name> LABELS ... COMMAND ... [WORKING_DIRECTORY dir] [ENV ...]
#                     [TIMEOUT s] [NETWORK lab|loopback] [DISPLAY private|none])
# A test that is a command (a script, npm).
#
# Every test runs under tests/launcher: in a process group of its own, and
# whatever it leaves running is ended with it (also when ctest or a person
# stops it). A `gui` test gets an X server of its own (DISPLAY private), so no
# other test's window covers its windows; any other test gets none (DISPLAY
# unset). DISPLAY chooses otherwise: `none` for a gui test that starts its own
# X servers, `private` for another test that opens windows.
#
# Every test runs in a network of its own, so that tests that bind fixed ports or
# announce themselves cannot meet, whatever runs beside them: a `lab` test in a
# fresh lab (scripts/lab run: its own desk and peer host), any other in a fresh
# namespace with only a loopback (scripts/lab alone). NETWORK chooses otherwise,
# for a test whose label does not say what it needs.
#
# QV_TEST_TIME_FACTOR (the sanitizer builds set it) scales every TIMEOUT; the
# tests read it from their environment to scale their own waits.
set(QV_TEST_TIME_FACTOR 1 CACHE STRING "Factor on the tests' time limits (slow builds)")
set(QV_LAB ${PROJECT_SOURCE_DIR}/scripts/lab)

function(qv_test_properties name labels network timeout env)
  if(NOT network)
    if("lab" IN_LIST labels)
      set(network lab)
    else()
      set(network loopback)
    endif()
  endif()
  # A limit is for a hang: several times a file's time on a busy machine,
  # where the longest take 100 s and a loaded one five times that.
  if(NOT timeout)
    set(timeout 600)
  endif()
  math(EXPR timeout "${timeout} * ${QV_TEST_TIME_FACTOR}")
  # Unit tests may run the start-up outside the lab: no LAN listener, no multicast.
  set(lan "")
  if("unit" IN_LIST labels AND NOT "lab" IN_LIST labels)
    set(lan "QV_LAN_SERVICES=0;")
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_NETWORKED_TESTS ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_TEST_TIME_FACTOR=${QV_TEST_TIME_FACTOR};${lan}${env}")
  # Two reports from libraries that ASan cannot suppress by library, in the gui
  # tests of an ASan build; every other report still fails them:
  # - the web engine's Chromium frees some of its objects with the size of a base
  #   class (a page's teardown, all frames inside libQt6WebEngineCore): that one
  #   check is off;
  # - Mesa's swrast_dri.so, loaded for Qt's GLX windows, is unloaded before the
  #   leak check, so what its globals held looks leaked from an unknown module:
  #   Qt draws without GL here, on X11 and offscreen (none of our code draws with GL).
  # And one hang: with no session bus, libdbus autolaunches one, forking the
  # many-threaded process and allocating before the exec; g++ 12's ASan holds
  # no allocator lock across a fork, so now and then the child spins for ever on
  # a lock another thread held, and the start waits on it. A bus address that
  # is not there leaves nothing to autolaunch (a test that needs a bus makes its own).
  if("gui" IN_LIST labels AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=address")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::new_delete_type_mismatch=0"
      "QT_XCB_GL_INTEGRATION=set:none" "QT_QPA_OFFSCREEN_NO_GLX=set:1" "QT_QUICK_BACKEND=set:software"
      "DBUS_SESSION_BUS_ADDRESS=set:unix:path=/nonexistent/qv-no-session-bus")
  endif()
endfunction()

# The launcher of a test's command: its own process group, its own X server
# where it draws, its own network.
function(qv_network_launcher out labels network display)
  if(NOT display)
    if("gui" IN_LIST labels)
      set(display private)
    else()
      set(display none)
    endif()
  endif()
  set(prefix $<TARGET_FILE:qv_test_launcher>)
  if(display STREQUAL "private")
    list(APPEND prefix --x-screen 1920x1080x24)
  elseif(NOT display STREQUAL "none")
    message(FATAL_ERROR "DISPLAY is private or none, not ${display}")
  endif()
  list(APPEND prefix --)
  if(NOT network)
    if("lab" IN_LIST labels)
      set(network lab)
    else()
      set(network loopback)
    endif()
  endif()
  if(network STREQUAL "lab")
    set(${out} ${prefix} ${QV_LAB} run -- PARENT_SCOPE)
  elseif(network STREQUAL "loopback")
    set(${out} ${prefix} ${QV_LAB} alone -- PARENT_SCOPE)
  else()
    message(FATAL_ERROR "NETWORK is lab or loopback, not ${network}")
  endif()
endfunction()

function(qv_add_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_MAIN" "LABEL;TIMEOUT;NETWORK;DISPLAY" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qv_add_test(${name}): LABEL is required")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  qv_network_launcher(launch "${T_LABEL}" "${T_NETWORK}" "${T_DISPLAY}")
  add_test(NAME ${name} COMMAND ${launch} $<TARGET_FILE:${name}>)
  qv_test_properties(${name} "${T_LABEL}" "${T_NETWORK}" "${T_TIMEOUT}" "${T_ENV}")
endfunction()

function(qv_add_command_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;NETWORK;DISPLAY;WORKING_DIRECTORY" "LABELS;COMMAND;ENV" ${ARGN})
  if(NOT T_LABELS OR NOT T_COMMAND)
    message(FATAL_ERROR "qv_add_command_test(${name}): LABELS and COMMAND are required")
  endif()
  qv_network_launcher(launch "${T_LABELS}" "${T_NETWORK}" "${T_DISPLAY}")
  if(T_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${launch} ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${launch} ${T_COMMAND})
  endif()
  qv_test_properties(${name} "${T_LABELS}" "${T_NETWORK}" "${T_TIMEOUT}" "${T_ENV}")
endfunction()

# Called once every folder is read: a test added another way would share the
# network with the others.
function(qv_check_test_networks dir)
  get_property(networked GLOBAL PROPERTY QV_NETWORKED_TESTS)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  foreach(t IN LISTS tests)
    if(NOT t IN_LIST networked)
      message(FATAL_ERROR "test ${t} (${dir}): add it with qv_add_test or qv_add_command_test "
                          "(cmake/testing.cmake), so that it runs in a network of its own")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    qv_check_test_networks(${d})
  endforeach()
endfunction()

# Called once every folder is read: the tests' own sources compile at -Og in the
# default build, a third less of a cold build's time, where the product's sources
# in a test and the programs a benchmark links or runs keep -O2.
function(qv_test_code_options)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(subdirs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    get_property(in_dir DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${subdirs})
    list(APPEND targets ${in_dir})
  endwhile()
  set(measured "")
  foreach(t IN LISTS targets)
    get_target_property(dir ${t} SOURCE_DIR)
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/bench(/|$)")
      get_target_property(links ${t} LINK_LIBRARIES)
      get_target_property(runs ${t} MANUALLY_ADDED_DEPENDENCIES)
      list(APPEND measured ${t} ${links} ${runs})
    endif()
  endforeach()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(t IN_LIST measured OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(test_sources "")
    set(other_sources 0)
    foreach(s IN LISTS sources)
      if(NOT s MATCHES "\\.(cpp|c)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE in_tree)
      if(in_tree MATCHES "^([^./][^/]*/)*tests/.*\\.cpp$")
        list(APPEND test_sources ${path})
      else()
        math(EXPR other_sources "${other_sources} + 1")
      endif()
    endforeach()
    # A target of test sources alone takes the option as a whole, so that its
    # sources still compile in batches (a source with options of its own does not).
    if(test_sources AND other_sources EQUAL 0)
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Og>)
    else()
      foreach(path IN LISTS test_sources)
        set_property(SOURCE ${path} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_OPTIONS
          $<$<CONFIG:RelWithDebInfo>:-Og>)
      endforeach()
    endif()
  endforeach()
endfunction()
