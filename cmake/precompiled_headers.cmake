# The library headers nearly every source includes (the standard library, Asio, Beast, Boost.JSON,
# fmt and, for the tests, GoogleTest) are compiled once, into a precompiled header that every
# C++ target of the project reuses: parsing them again in every source cost about a tenth of the
# build's time. GCC only: it quietly falls back to the headers themselves for a source whose
# flags do not fit; clang would refuse such a source instead.
option(PRECOMPILE_HEADERS "Compile the common library headers once for every target (GCC)" ON)

# Every target defined in `dir` and the directories below it.
function(collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    collect_targets("${sub}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(use_common_precompiled_headers)
  if(NOT PRECOMPILE_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(headers
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility>
    <vector>
    <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/json.hpp>
    <fmt/format.h>)
  # Two headers: GoogleTest's usage requirements define macros its header reads, so the tests
  # (the targets that link it) have one of their own, with it.
  add_common_pch(common_pch "${headers}" "")
  set(test_headers ${headers} <gtest/gtest.h> <gmock/gmock.h>)
  if(BUILD_TESTING)
    add_common_pch(common_test_pch "${test_headers}" GTest::gtest)
  endif()
  collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target MATCHES "^common(_test)?_pch$"
       OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    links_base(${target} shares)
    if(NOT shares)
      continue()  # without the base library's usage requirements its macros would differ
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if("GTest::gtest" IN_LIST links)
      target_precompile_headers(${target} REUSE_FROM common_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM common_pch)
    endif()
  endforeach()
endfunction()

# Whether `target` links the base library, itself or through the project's libraries it links.
function(links_base target out)
  set(found FALSE)
  if(target STREQUAL "base")
    set(found TRUE)
  else()
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET ${link} AND NOT link MATCHES "::")
        links_base(${link} found)
        if(found)
          break()
        endif()
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A target `name` that compiles `headers` into a precompiled header, with the usage requirements
# every target shares (those of the base library: fmt, Boost.JSON) and `extra`, so that the
# macros they define are the same where it is used.
function(add_common_pch name headers extra)
  add_library(${name} OBJECT "${PROJECT_SOURCE_DIR}/cmake/common_pch.cpp")
  target_link_libraries(${name} PRIVATE Boost::json fmt::fmt Threads::Threads ${extra})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()
