# Writes the build information source (see src/frame/build_info.hpp) at every build, touching the
# file only when its content changes, so that a new commit relinks the server and nothing else.
#
#   cmake -DTEMPLATE=... -DOUTPUT=... -DSOURCE_DIR=... -DBUILD_VERSION=... -DBUILD_TYPE=...
#         [-DBUILD_REVISION=...] -P build_info.cmake
# An empty BUILD_REVISION is taken from git in SOURCE_DIR.
if(NOT BUILD_REVISION)
  set(BUILD_REVISION "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
                    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE failed
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND head)
      set(BUILD_REVISION "${head}")
      execute_process(COMMAND "${GIT_EXECUTABLE}" status --porcelain --untracked-files=no
                      WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE changes ERROR_QUIET)
      if(changes)
        string(APPEND BUILD_REVISION "-dirty")
      endif()
    endif()
  endif()
endif()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE "unspecified")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
