# Installs the build into a fresh prefix, then builds and runs a program of
# someone else's against the installed package (find_package(pixstow)), and
# checks that the commands, manual pages and completion are in place.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P install_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/pixstow bin/stowtool share/man/man1/pixstow.1 share/man/man1/stowtool.1
        share/bash-completion/completions/stowtool include/storage/ui_storage.hpp)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# Only the public headers: the library's own stay in its sources.
file(GLOB headers RELATIVE ${prefix}/include/storage ${prefix}/include/storage/*)
list(SORT headers)
if(NOT headers STREQUAL "records.hpp;ui_storage.hpp;ui_storage_check.hpp;upkeep.hpp")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install_consumer -B ${WORK_DIR}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/stow_consumer ${WORK_DIR}/notes.dat)
if(NOT last_output STREQUAL "hello 7\nconsistent\nlink-count\n")
  message(FATAL_ERROR "the consumer printed: ${last_output}")
endif()
# The installed stowtool reads what the consumer wrote (and then damaged:
# the root's link count only).
run(${prefix}/bin/stowtool cat ${WORK_DIR}/notes.dat~NOTES~HELLO)
if(NOT last_output STREQUAL "hello")
  message(FATAL_ERROR "stowtool cat printed: ${last_output}")
endif()
# The manual page describes every verb the installed stowtool knows.
run(${prefix}/bin/stowtool --help)
string(REGEX MATCHALL "\n  [a-z]+ " verbs "${last_output}")
file(READ ${prefix}/share/man/man1/stowtool.1 manual)
foreach(verb ${verbs})
  string(STRIP "${verb}" verb)
  if(NOT manual MATCHES "\n\\.B ${verb}[ \n]")
    message(FATAL_ERROR "stowtool.1 does not describe the verb ${verb}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
