# The version the programs and the package show: git describe's when the tree is a git
# checkout (a tag "vX.Y.Z" with the commits since it, else the project version with the
# commit count and hash), the project version otherwise. Read at configure time.
set(BKAGENT_VERSION_TEXT ${PROJECT_VERSION})
set(BKAGENT_BUILD_COUNT 0)
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} describe --tags --long --match "v[0-9]*"
                  OUTPUT_VARIABLE _described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _tagged)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-list --count HEAD
                  OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --short=9 HEAD
                  OUTPUT_VARIABLE _hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_count MATCHES "^[0-9]+$")
    set(BKAGENT_BUILD_COUNT ${_count})
  endif()
  # Debian orders "+" after the release it builds on: 0.1.0+5.gabc is newer than 0.1.0.
  if(_tagged EQUAL 0 AND _described MATCHES "^v([0-9][^-]*)-([0-9]+)-g([0-9a-f]+)$")
    if(CMAKE_MATCH_2 EQUAL 0)
      set(BKAGENT_VERSION_TEXT ${CMAKE_MATCH_1})
    else()
      set(BKAGENT_VERSION_TEXT "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
    endif()
  elseif(_hash MATCHES "^[0-9a-f]+$")
    set(BKAGENT_VERSION_TEXT "${PROJECT_VERSION}+git${BKAGENT_BUILD_COUNT}.g${_hash}")
  endif()
endif()
message(STATUS "Version: ${BKAGENT_VERSION_TEXT} (build ${BKAGENT_BUILD_COUNT})")
