# qv_add_fuzzer(<name> HARNESS <file.cpp> SOURCES <project sources...>
#               [SEED_SCRIPT <make_seeds.py>] [MAX_LEN <bytes>] [LABEL <label>]
#               [LIBS <-lname...>])
# A libFuzzer target (ASan + UBSan) and a short CTest run of it from its seeds.
# libFuzzer comes with clang, not with the g++ of the main build, so the
# harness and the few sources it needs are compiled by clang directly; clang 19
# is the first of Debian's clangs whose C++23 mode gives libstdc++ 12 its
# std::expected. The seed script gets the seed folder as its argument.
# QV_FUZZ_SECONDS sets how long each CTest run fuzzes (longer runs: start the
# binary under <build>/.../bin by hand with -max_total_time=N).
find_program(QV_FUZZ_CXX NAMES clang++-19 DOC "clang++ with libFuzzer, for the fuzz targets")
set(QV_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs under ctest")
# Off in the sanitizer build folders: the targets are the same there.
option(QV_FUZZ "Build and run the fuzz targets" ON)
# The objects are compiled by a custom command, outside CMake's compiler launcher.
set(QV_FUZZ_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})

function(qv_add_fuzzer name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "HARNESS;SEED_SCRIPT;MAX_LEN;LABEL" "SOURCES;FLAGS;LIBS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 65536)
  endif()
  if(NOT F_LABEL)
    set(F_LABEL unit)
  endif()
  if(NOT QV_FUZZ)
    return()
  endif()
  if(NOT QV_FUZZ_CXX OR NOT EXISTS "${QV_FUZZ_CXX}")
    # Visible as "Skipped" in ctest rather than a silent pass.
    qv_add_command_test(${name} LABELS ${F_LABEL} fuzz
      COMMAND sh -c "echo 'clang++-19 with libFuzzer is missing: run scripts/install-deps'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    return()
  endif()

  set(bin ${CMAKE_CURRENT_BINARY_DIR}/bin/${name})
  set(seeds ${CMAKE_CURRENT_BINARY_DIR}/${name}_seeds)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  set(srcs ${CMAKE_CURRENT_SOURCE_DIR}/${F_HARNESS})
  foreach(s IN LISTS F_SOURCES)
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/${s})
  endforeach()
  # One object per source, so that ninja compiles them side by side and ccache
  # keeps them; the depfile makes a changed header rebuild them. Targets built
  # with the same flags share an object, in whatever folder they are. Line
  # tables are what a sanitizer's report needs, at a seventh less compile time
  # than full debug information.
  set(flags -std=c++2b -gline-tables-only -O1 -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR} ${F_FLAGS})
  string(SHA1 flags_key "${flags}")
  string(SUBSTRING ${flags_key} 0 8 flags_key)
  set(objs "")
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    set(obj ${PROJECT_BINARY_DIR}/fuzz_objects/${flags_key}/${rel}.o)
    get_property(known GLOBAL PROPERTY QV_FUZZ_OBJECTS)
    if(NOT obj IN_LIST known)
      set_property(GLOBAL APPEND PROPERTY QV_FUZZ_OBJECTS ${obj})
      get_filename_component(obj_dir ${obj} DIRECTORY)
      file(MAKE_DIRECTORY ${obj_dir})
      add_custom_command(OUTPUT ${obj}
        COMMAND ${QV_FUZZ_LAUNCHER} ${QV_FUZZ_CXX} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src}
        DEPFILE ${obj}.d
        COMMENT "clang: ${rel} (fuzz)"
        VERBATIM)
    endif()
    list(APPEND objs ${obj})
  endforeach()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/bin
    COMMAND ${QV_FUZZ_CXX} ${flags} ${objs} ${F_LIBS} -o ${bin}
    DEPENDS ${objs}
    COMMENT "clang: ${name}"
    VERBATIM)
  set(deps ${bin})
  if(F_SEED_SCRIPT)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_seeds.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${seeds}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${seeds} ${corpus}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEED_SCRIPT} ${seeds}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${F_SEED_SCRIPT}
      COMMENT "seeds: ${name}"
      VERBATIM)
    list(APPEND deps ${stamp})
  else()
    file(MAKE_DIRECTORY ${seeds} ${corpus})
  endif()
  add_custom_target(${name} ALL DEPENDS ${deps})

  # A crash, a sanitizer report, an input running over 10 s or an allocation
  # over 256 MiB ends the run with a failure; new inputs go to the corpus.
  qv_add_command_test(${name} LABELS ${F_LABEL} fuzz TIMEOUT 300
    COMMAND ${bin} -max_total_time=${QV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -malloc_limit_mb=256 -max_len=${F_MAX_LEN} -print_final_stats=1
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${corpus} ${seeds})
endfunction()
