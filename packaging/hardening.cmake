# Debian's hardening flags (stack protector, fortified libc calls, format checks, full
# RELRO with immediate binding), as dpkg-buildflags gives them for this machine, for what
# the package ships: the directories added between this file and
# bkagent_hardening_end(). Only the hardening flags are taken: optimisation and debug
# levels stay the build type's. Left out of sanitizer and fuzz builds, whose run-time
# checks overlap with them, and of the tests and benchmarks (fortified read/write would
# ask them to check results they deliberately drop).
option(BKAGENT_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)
find_program(BKAGENT_DPKG_BUILDFLAGS dpkg-buildflags)
if(BKAGENT_HARDENING AND BKAGENT_DPKG_BUILDFLAGS
   AND NOT (BKAGENT_SANITIZE OR BKAGENT_SANITIZE_THREAD OR BKAGENT_BUILD_FUZZ))
  set(_hardening_pattern "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-D_FORTIFY_SOURCE|-Wformat|-Werror=format-security|-Wl,-z,)")
  foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${BKAGENT_DPKG_BUILDFLAGS} --get ${_kind}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags INCLUDE REGEX "${_hardening_pattern}")
    if(_kind STREQUAL "LDFLAGS")
      add_link_options(${_flags})
    else()
      add_compile_options(${_flags})
      list(APPEND BKAGENT_HARDENING_COMPILE_FLAGS ${_flags})
    endif()
    list(APPEND BKAGENT_HARDENING_FLAGS ${_flags})
  endforeach()
  list(REMOVE_DUPLICATES BKAGENT_HARDENING_FLAGS)
  message(STATUS "Hardening flags: ${BKAGENT_HARDENING_FLAGS}")
endif()

# The compile flags stop here; directories added later get none of them.
macro(bkagent_hardening_end)
  if(BKAGENT_HARDENING_COMPILE_FLAGS)
    get_directory_property(_options COMPILE_OPTIONS)
    list(REMOVE_ITEM _options ${BKAGENT_HARDENING_COMPILE_FLAGS})
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_options}")
  endif()
endmacro()
