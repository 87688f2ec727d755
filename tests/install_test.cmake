# Installs the build into a fresh prefix, then builds and runs a program of
# someone else's against the installed package (find_package(pixstow)), and
# checks that the commands, manual pages and completion are in place. The
# program's build makes a storage with pixstow_add_storage: it is remade when
# an input changes and only then, and two clean builds with
# SOURCE_DATE_EPOCH give the same bytes.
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

# The consumer's sources, with the icon its storage script imports.
set(consumer_source ${WORK_DIR}/consumer_source)
file(COPY ${SOURCE_DIR}/tests/install_consumer/ DESTINATION ${consumer_source})
file(MAKE_DIRECTORY ${consumer_source}/storage/pictures)
file(COPY_FILE ${SOURCE_DIR}/examples/sample.ico ${consumer_source}/storage/pictures/face.ico)
find_program(ninja ninja)
set(generator "")
if(ninja)
  set(generator -G Ninja)
endif()
unset(ENV{SOURCE_DATE_EPOCH})
# Sources from a minute ago: an input touched later is newer than anything built.
string(TIMESTAMP now "%s")
math(EXPR past "${now} - 60")
run(find ${consumer_source} -exec touch -h -d @${past} {} +)
run(${CMAKE_COMMAND} -S ${consumer_source} -B ${WORK_DIR}/consumer ${generator}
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
# The storage pixstow_add_storage made, and when it is made again: an
# input touched remakes it (a new file renamed into place: a new inode) and
# nothing else; a build with nothing changed does nothing.
set(icons ${WORK_DIR}/consumer/icons.dat)
function(identity file variable)
  execute_process(COMMAND stat -c "%i %.9Y" ${file} OUTPUT_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot stat ${file}")
  endif()
  set(${variable} "${out}" PARENT_SCOPE)
endfunction()
run(${prefix}/bin/stowtool dump --no-times ${icons})
foreach(line "~UI_HELP~en~INTRO object size=25 " "~UI_HELP~all~keys.txt object size=19 "
             "~UI_ICON~FACE object size=1028 ")
  string(FIND "${last_output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the built storage lacks '${line}':\n${last_output}")
  endif()
endforeach()
function(rebuild expect_remade why)
  identity(${icons} before)
  identity(${WORK_DIR}/consumer/stow_consumer program_before)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
  identity(${icons} after)
  identity(${WORK_DIR}/consumer/stow_consumer program_after)
  if(NOT program_before STREQUAL program_after)
    message(FATAL_ERROR "${why}: the program was built again")
  endif()
  if(expect_remade AND before STREQUAL after)
    message(FATAL_ERROR "${why}: the storage was not made again")
  elseif(NOT expect_remade AND NOT before STREQUAL after)
    message(FATAL_ERROR "${why}: the storage was made again")
  endif()
endfunction()
rebuild(FALSE "nothing changed")
run(touch ${consumer_source}/storage/pictures/face.ico)
rebuild(TRUE "the icon touched")
rebuild(FALSE "nothing changed after the icon")
file(WRITE ${consumer_source}/storage/help/more.txt "more\n")
rebuild(TRUE "a file added to a folder the script stores")
run(touch ${consumer_source}/storage/icons.stow)
rebuild(TRUE "the script touched")

# Two builds from clean, in different folders, with SOURCE_DATE_EPOCH set:
# the same bytes.
set(ENV{SOURCE_DATE_EPOCH} 1700000000)
file(COPY ${consumer_source}/ DESTINATION ${WORK_DIR}/another/copy/of/the/consumer)
set(hashes "")
foreach(source ${consumer_source} ${WORK_DIR}/another/copy/of/the/consumer)
  string(MD5 tag "${source}")
  run(${CMAKE_COMMAND} -S ${source} -B ${WORK_DIR}/clean_${tag} -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/clean_${tag} --target icons)
  file(SHA256 ${WORK_DIR}/clean_${tag}/icons.dat hash)
  list(APPEND hashes ${hash})
endforeach()
unset(ENV{SOURCE_DATE_EPOCH})
list(GET hashes 0 first)
list(GET hashes 1 second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "two clean builds with SOURCE_DATE_EPOCH differ: ${hashes}")
endif()
run(${prefix}/bin/stowtool dump ${WORK_DIR}/clean_${tag}/icons.dat~UI_ICON~FACE)
string(FIND "${last_output}" " created=2023-11-14T22:13:20Z modified=2023-11-14T22:13:20Z " at)
if(at EQUAL -1)
  message(FATAL_ERROR "the times are not SOURCE_DATE_EPOCH's: ${last_output}")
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
