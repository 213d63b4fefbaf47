# Installs the library with its SONAME links, the header, a pkg-config file
# and a CMake package giving the target uptime-engine::uptime-engine. The
# components are the packages': `runtime` holds the library under its
# SONAME, `dev` everything a build against it needs.
include(CMakePackageConfigHelpers)

install(TARGETS uptime-engine EXPORT uptime-engine-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT uptime-engine-targets
  NAMESPACE uptime-engine::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/uptime-engine
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/uptime-engine-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/uptime-engine-config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/uptime-engine)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/uptime-engine-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/uptime-engine-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/uptime-engine-config-version.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/uptime-engine
  COMPONENT dev)

# The prefix is found from the file's own place, so an install with
# `cmake --install --prefix` elsewhere still names the right directories.
file(RELATIVE_PATH UPTIME_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${CMAKE_CURRENT_LIST_DIR}/uptime-engine.pc.in ${CMAKE_CURRENT_BINARY_DIR}/uptime-engine.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/uptime-engine.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
