# Writes OUTPUT from cmake/version.cpp.in with VERSION and the revision:
# REVISION when given, else `git describe` of SOURCE_DIR when SOURCE_DIR is
# the top of a git work tree (not a directory inside some other checkout),
# else empty. Run by cmake -P at build time; see Version.cmake.
set(revision "${REVISION}")
if(revision STREQUAL "" AND GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty --tags
        OUTPUT_VARIABLE revision RESULT_VARIABLE status
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT status EQUAL 0)
        set(revision "")
      endif()
    endif()
  endif()
endif()
# The values become C++ string literals.
foreach(var VERSION revision)
  string(REPLACE "\\" "\\\\" ${var} "${${var}}")
  string(REPLACE "\"" "\\\"" ${var} "${${var}}")
endforeach()
configure_file(${SOURCE_DIR}/cmake/version.cpp.in ${OUTPUT} @ONLY)
