# find_package(plc-module CONFIG) from another CMake project: the package
# configuration and its version file, installed beside PlcModule.cmake.
# Included by compiler/CMakeLists.txt, where the installed subfolders of the
# runtime archive and the generated code's headers are named.
include(CMakePackageConfigHelpers)
set(PLC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/plc-module)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/plc-moduleConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/plc-moduleConfig.cmake
  INSTALL_DESTINATION ${PLC_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR PLC_INSTALL_LIBDIR
            PLC_INSTALL_INCLUDE_SUBDIR PLC_INSTALL_ARCHIVE_SUBDIR)
# 0.x: a new minor version may change what a module is made of.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/plc-moduleConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/plc-moduleConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/plc-moduleConfigVersion.cmake
  DESTINATION ${PLC_CMAKE_PACKAGE_DIR})
