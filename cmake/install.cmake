# What `cmake --install` puts where: the two commands, their manual pages,
# stowtool's bash completion, and the storage library with its public headers
# and a CMake package, so that another program can
#
#   find_package(pixstow REQUIRED)
#   target_link_libraries(app PRIVATE pixstow::ui_storage)
#   pixstow_add_storage(TARGET icons OUTPUT icons.dat SCRIPT icons.stow)
include(CMakePackageConfigHelpers)

install(TARGETS pixstow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET stowtool)
  install(TARGETS stowtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/doc/stowtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/stowtool.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME stowtool)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/doc/pixstow.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The library: a static archive, its public headers (ui_storage.hpp, the
# on-disk records it uses, and the consistency check) and the package files.
# The target's own include folder is the installed one (its
# INSTALL_INTERFACE), so it is not named here a second time.
install(TARGETS ui_storage EXPORT pixstowTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/storage/ui_storage.hpp ${PROJECT_SOURCE_DIR}/storage/records.hpp
              ${PROJECT_SOURCE_DIR}/storage/ui_storage_check.hpp ${PROJECT_SOURCE_DIR}/storage/upkeep.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/storage)

set(PIXSTOW_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pixstow)
install(EXPORT pixstowTargets NAMESPACE pixstow:: DESTINATION ${PIXSTOW_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pixstowConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pixstowConfig.cmake INSTALL_DESTINATION ${PIXSTOW_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pixstowConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pixstowConfig.cmake ${PROJECT_BINARY_DIR}/pixstowConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/pixstowStorage.cmake
        DESTINATION ${PIXSTOW_PACKAGE_DIR})
