# Which folder may include which: a folder includes only itself and the
# folders below it. Included from the top CMakeLists.txt, it adds a step to
# every build that reads the includes of these folders and fails the build
# on one that breaks the rule; run with -P it is that step.
#
#   stowtool   may include   mount tool access image storage
#   mount                    access image storage
#   tool                     image storage
#   access                   storage
#   image                    (none)
#   storage                  (none)
#
# tests/, fuzz/, bench/ and examples/ stand above all of them.
set(PIXSTOW_LAYERS
  "stowtool:mount,tool,access,image,storage"
  "mount:access,image,storage"
  "tool:image,storage"
  "access:storage"
  "image:"
  "storage:")

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  set(broken "")
  foreach(layer ${PIXSTOW_LAYERS})
    string(REPLACE ":" ";" fields "${layer}")
    list(GET fields 0 folder)
    set(allowed ${folder})
    list(LENGTH fields count)
    if(count GREATER 1)
      list(GET fields 1 below)
      string(REPLACE "," ";" below "${below}")
      list(APPEND allowed ${below})
    endif()
    file(GLOB_RECURSE sources ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.hpp)
    foreach(source ${sources})
      file(STRINGS ${source} includes REGEX "^#include \"[a-z_]+/")
      foreach(line ${includes})
        string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" included "${line}")
        if(NOT included IN_LIST allowed)
          file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
          string(APPEND broken "  ${name}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(broken)
    message(FATAL_ERROR "These includes reach a folder above or beside their own (see cmake/layers.cmake):\n${broken}")
  endif()
  file(TOUCH ${STAMP})
  return()
endif()

set(layer_sources "")
foreach(layer ${PIXSTOW_LAYERS})
  string(REGEX REPLACE ":.*" "" folder "${layer}")
  file(GLOB_RECURSE folder_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
       ${PROJECT_SOURCE_DIR}/${folder}/*.hpp)
  list(APPEND layer_sources ${folder_sources})
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/layers.stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAMP=${PROJECT_BINARY_DIR}/layers.stamp
          -P ${PROJECT_SOURCE_DIR}/cmake/layers.cmake
  DEPENDS ${layer_sources} ${PROJECT_SOURCE_DIR}/cmake/layers.cmake
  COMMENT "Checking which folder includes which")
add_custom_target(layers ALL DEPENDS ${PROJECT_BINARY_DIR}/layers.stamp)
