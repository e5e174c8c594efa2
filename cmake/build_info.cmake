# Writes OUTPUT, a header with the line count of the files named in
# SOURCE_LIST (one a line) and the compiler's name; the file is left alone when
# nothing in it changed.
file(STRINGS ${SOURCE_LIST} SOURCES)
set(lines 0)
foreach(source IN LISTS SOURCES)
  file(READ ${source} text)
  string(REGEX MATCHALL "\n" newlines "${text}")
  list(LENGTH newlines n)
  math(EXPR lines "${lines} + ${n}")
endforeach()
set(content "#pragma once\n#define QUILMAR_SOURCE_LINES ${lines}\n#define QUILMAR_COMPILER \"${COMPILER}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
