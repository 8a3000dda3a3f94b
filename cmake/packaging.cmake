include(CMakePackageConfigHelpers)

install(TARGETS ufdk EXPORT ufdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/ufdk/ufdk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ufdk)
install(EXPORT ufdkTargets NAMESPACE ufdk:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ufdk)

configure_package_config_file(cmake/ufdkConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/ufdkConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ufdk)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ufdkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ufdkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ufdkConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ufdk)

# The .pc file finds its prefix relative to itself, so a relocated install works.
file(RELATIVE_PATH UFDK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/ufdk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ufdk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ufdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET ufdk_tool)
  install(TARGETS ufdk_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
