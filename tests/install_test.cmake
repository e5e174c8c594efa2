# Installs the build tree BUILD_DIR into a scratch prefix and checks what
# lands there: bin/quilmar, which averages a sequence that TGA_SEQUENCE
# writes, and share/man/man1/quilmar.1, the manual page MAN_PAGE as it is in
# the source tree; nothing else.
#   cmake -DBUILD_DIR=... -DMAN_PAGE=... -DTGA_SEQUENCE=... -P install_test.cmake

execute_process(COMMAND mktemp -d -t quilmar-install-XXXXXX
  OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "cannot make a scratch prefix")
endif()

set(failures "")

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE installed OUTPUT_VARIABLE install_log ERROR_VARIABLE install_log)
if(NOT installed EQUAL 0)
  string(APPEND failures "\n  cmake --install failed: ${install_log}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT files)
set(wanted "bin/quilmar;share/man/man1/quilmar.1")
if(NOT files STREQUAL wanted)
  string(APPEND failures "\n  installed files are [${files}], not [${wanted}]")
endif()

# Two frames of 4 x 3 average into 18 header bytes and 36 pixel bytes.
set(frames ${prefix}-frames)
file(MAKE_DIRECTORY ${frames})
execute_process(COMMAND ${TGA_SEQUENCE} ${frames} 2 4 3 OUTPUT_QUIET)
execute_process(COMMAND ${prefix}/bin/quilmar WORKING_DIRECTORY ${frames}
  RESULT_VARIABLE ran OUTPUT_VARIABLE log ERROR_VARIABLE errors)
if(NOT ran EQUAL 0)
  string(APPEND failures "\n  bin/quilmar exited with ${ran}: ${log}${errors}")
endif()
string(FIND "${log}" "\nQUILMAR.TGA created.\n" created)
set(written 0)
if(EXISTS ${frames}/quilmar.tga)
  file(SIZE ${frames}/quilmar.tga written)
endif()
if(created EQUAL -1 OR NOT written EQUAL 54)
  string(APPEND failures "\n  bin/quilmar wrote no result of 54 bytes:\n${log}")
endif()
file(REMOVE_RECURSE ${frames})

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${MAN_PAGE} ${prefix}/share/man/man1/quilmar.1
  RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
if(NOT differs EQUAL 0)
  string(APPEND failures "\n  share/man/man1/quilmar.1 is not the manual page of the source tree")
endif()

file(REMOVE_RECURSE ${prefix})
if(failures)
  message(FATAL_ERROR "install into a scratch prefix:${failures}")
endif()
