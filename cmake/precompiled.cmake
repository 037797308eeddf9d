# Precompiled headers: the standard library, JSON, fmt and Asio's core (and
# GoogleTest in the tests) are parsed once per kind of target instead of in
# every file. Qt's targets go without: their files spend their time on Qt's
# headers, and loading this header (some 200 MB) costs a light file more than
# it saves.
#
# A precompiled header only serves compilations with the settings it was made
# with, so product and test code each have their own, made by a small library
# with the same compile settings as the targets that reuse it; -Winvalid-pch
# turns a mismatch, which would silently fall back to parsing, into a warning.
# QV_PCH=OFF builds without.
option(QV_PCH "Precompiled headers for the project's C++ targets" ON)

set(QV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <sstream> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)

# What target t links, directly or through our own libraries.
function(qv_pch_closure t out)
  set(seen "")
  set(todo ${t})
  while(todo)
    list(POP_FRONT todo cur)
    if(cur IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${cur})
    if(NOT TARGET ${cur})
      continue()
    endif()
    get_target_property(imported ${cur} IMPORTED)
    if(imported)
      # A library whose flags define macros (pkg-config's -D_REENTRANT, say)
      # would not match the header.
      get_target_property(options ${cur} INTERFACE_COMPILE_OPTIONS)
      if(options MATCHES "(^|;)-D")
        list(APPEND seen QV_PCH_DEFINES)
      endif()
      continue()
    endif()
    get_target_property(type ${cur} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${cur} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${cur} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(l IN LISTS links)
      # $<LINK_ONLY:x> and other wrappers: the target's name inside.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l MATCHES "^[A-Za-z0-9_:.+-]+$")
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Called once every folder is read.
function(qv_precompiled_headers)
  if(NOT QV_PCH)
    return()
  endif()
  qv_project_targets(targets)

  set(pch_source ${PROJECT_BINARY_DIR}/pch/pch.cpp)
  file(WRITE ${pch_source}.new "// The translation unit the precompiled headers are made from.\n")
  file(COPY_FILE ${pch_source}.new ${pch_source} ONLY_IF_DIFFERENT)
  set(kinds product)
  if(TARGET GTest::gtest)
    list(APPEND kinds test)
  endif()
  foreach(kind IN LISTS kinds)
    set(t qv_pch_${kind})
    add_library(${t} STATIC ${pch_source})
    target_link_libraries(${t} PRIVATE qv_common)
    set(headers ${QV_PCH_HEADERS})
    if(kind MATCHES "^test")
      target_link_libraries(${t} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${t} PRIVATE ${headers})
    target_compile_options(${t} PRIVATE -Winvalid-pch)
  endforeach()
  # Test code compiles at -Og (qv_test_code_options): so is its header made.
  if(TARGET qv_pch_test)
    target_compile_options(qv_pch_test PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  endif()

  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    # The benchmarks keep the build their figures were measured with.
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/bench(/|$)")
      continue()
    endif()
    # Test code (files under a tests/ folder) and product code compile with
    # other settings: the target reads the header of the code it holds most of,
    # its other files parse their headers.
    get_target_property(sources ${t} SOURCES)
    set(test_files "")
    set(product_files "")
    foreach(s IN LISTS sources)
      if(NOT s MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE in_tree)
      if(in_tree MATCHES "^([^./][^/]*/)*tests/")
        list(APPEND test_files ${path})
      else()
        list(APPEND product_files ${path})
      endif()
    endforeach()
    list(LENGTH test_files tests)
    list(LENGTH product_files products)
    if(tests EQUAL 0 AND products EQUAL 0)
      continue()
    endif()
    # Asio's headers differ without qv_common's definitions, Qt's targets
    # compile with -fPIC, and some libraries define macros: none would match.
    qv_pch_closure(${t} closure)
    set(qt ${closure})
    list(FILTER qt INCLUDE REGEX "^Qt6::")
    if(NOT "qv_common" IN_LIST closure OR qt OR "QV_PCH_DEFINES" IN_LIST closure)
      continue()
    endif()
    if(tests GREATER products)
      # The test header holds GoogleTest, made with its definitions.
      if(NOT "GTest::gtest" IN_LIST closure)
        continue()
      endif()
      set(kind test)
      set(others ${product_files})
    else()
      set(kind product)
      set(others ${test_files})
    endif()
    if(others)
      set_source_files_properties(${others} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    target_precompile_headers(${t} REUSE_FROM qv_pch_${kind})
    target_compile_options(${t} PRIVATE -Winvalid-pch)
  endforeach()
endfunction()
