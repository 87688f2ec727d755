# pixstow_add_storage: a storage file made at build time from a batch script,
# remade when the script or any host file it reads changes, and only then.
#
#   pixstow_add_storage(TARGET icons OUTPUT icons.dat SCRIPT icons.stow
#                       [WORKING_DIRECTORY dir] [DEPENDS file...])
#
# - OUTPUT is relative to the current binary folder, SCRIPT to the current
#   source folder; the script runs in WORKING_DIRECTORY (default: the
#   script's own folder), so the host files its lines name are relative to
#   it.
# - The rule runs `stowtool batch --depfile OUTPUT.d OUTPUT SCRIPT`: the
#   storage is made anew and replaces OUTPUT only when the whole script ran;
#   the dependency file names every host file the run read, which the build
#   tool then watches (DEPFILE; the Ninja and Makefile generators).
# - TARGET is built by default (ALL). With SOURCE_DATE_EPOCH set in the
#   build's environment the storage's bytes depend on the inputs alone.
# - PIXSTOW_STOWTOOL names the stowtool that runs (the installed one).
function(pixstow_add_storage)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;OUTPUT;SCRIPT;WORKING_DIRECTORY" "DEPENDS")
  foreach(required TARGET OUTPUT SCRIPT)
    if(NOT arg_${required})
      message(FATAL_ERROR "pixstow_add_storage: ${required} is missing")
    endif()
  endforeach()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pixstow_add_storage: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT PIXSTOW_STOWTOOL OR NOT EXISTS "${PIXSTOW_STOWTOOL}")
    message(FATAL_ERROR "pixstow_add_storage: stowtool is not installed with this package (${PIXSTOW_STOWTOOL})")
  endif()
  cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" OUTPUT_VARIABLE output)
  cmake_path(ABSOLUTE_PATH arg_SCRIPT BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE script)
  if(arg_WORKING_DIRECTORY)
    cmake_path(ABSOLUTE_PATH arg_WORKING_DIRECTORY BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
               OUTPUT_VARIABLE directory)
  else()
    cmake_path(GET script PARENT_PATH directory)
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND "${PIXSTOW_STOWTOOL}" batch --depfile "${output}.d" "${output}" "${script}"
    DEPENDS "${script}" ${arg_DEPENDS}
    DEPFILE "${output}.d"
    WORKING_DIRECTORY "${directory}"
    COMMENT "Making the storage ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${arg_TARGET} ALL DEPENDS "${output}")
endfunction()
