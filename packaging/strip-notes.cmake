# CPack pre-build script: removes the .comment and .note sections from the staged ELF
# files, as dh_strip does (.note.gnu.build-id, which the debug symbols are found by, stays).
find_program(_objcopy objcopy REQUIRED)
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(_file IN LISTS _files)
  if(IS_SYMLINK "${_file}")
    continue()
  endif()
  file(READ "${_file}" _magic LIMIT 4 HEX)
  if(_magic STREQUAL "7f454c46")
    execute_process(COMMAND ${_objcopy} --remove-section=.comment --remove-section=.note "${_file}"
                    RESULT_VARIABLE _failed)
    if(_failed)
      message(FATAL_ERROR "objcopy could not clean ${_file}")
    endif()
  endif()
endforeach()
