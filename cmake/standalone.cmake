# Where the standalone build (preset `standalone`, and every Windows build)
# takes its static libraries from: the prefix that scripts/build-deps builds
# from Debian's source packages (cached outside the clone: a moment once
# built), or CORVANE_DEPS_PREFIX. Sets deps_prefix. Asked for and not to be
# had, it is an error: the build never falls back to another kind of binary.
if(CORVANE_SANITIZE OR CORVANE_FUZZ)
  message(FATAL_ERROR "CORVANE_STANDALONE links the C++ runtime in, which the sanitizer and "
                      "fuzzing runtimes do not allow: configure it without them")
endif()

if(CORVANE_DEPS_PREFIX)
  set(deps_prefix "${CORVANE_DEPS_PREFIX}")
else()
  set(deps_host_args "")
  if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
      OUTPUT_VARIABLE deps_host OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(deps_host_args --host ${deps_host})
  endif()
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-deps ${deps_host_args}
    OUTPUT_VARIABLE deps_out RESULT_VARIABLE deps_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/build-deps ${deps_host_args} failed: the standalone build needs "
                        "its libraries (or -DCORVANE_DEPS_PREFIX=<dir> naming them)")
  endif()
  string(REGEX REPLACE ".*\n" "" deps_prefix "${deps_out}")
endif()
if(NOT EXISTS "${deps_prefix}/lib/cmake/CURL" OR NOT EXISTS "${deps_prefix}/lib/cmake/simdjson")
  message(FATAL_ERROR "${deps_prefix} holds no libcurl or simdjson of scripts/build-deps")
endif()
