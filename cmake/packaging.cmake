include(CMakePackageConfigHelpers)

install(TARGETS ufdk EXPORT ufdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/ufdk/ufdk.h ${PROJECT_BINARY_DIR}/generated/ufdk/ufdk_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ufdk)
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

# The tool's manual page and completions, written from its command definitions.
if(TARGET ufdk_docs)
  install(FILES ${UFDK_GENERATED_DOCS}/ufdk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${UFDK_GENERATED_DOCS}/completion/ufdk
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${UFDK_GENERATED_DOCS}/completion/_ufdk
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${UFDK_GENERATED_DOCS}/completion/ufdk.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()
install(FILES LICENSE CHANGELOG.md docs/api.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# One Debian package (cpack -G DEB in the build tree). It installs under /usr,
# whose lib directory the dynamic linker searches without any RPATH.
set(CPACK_PACKAGE_NAME ufdk)
set(CPACK_PACKAGE_VENDOR "UFDK developers")
set(CPACK_PACKAGE_CONTACT "UFDK developers <ufdk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB flash drive control library and the ufdk tool")
set(CPACK_PACKAGE_DESCRIPTION
    "The UFDK library (libufdk.so.2, its C header, CMake and pkg-config files) and the ufdk\n"
    "command-line tool with a virtual drive, to find USB flash drives, set their identity,\n"
    "guard a private area with a password, divide and format them and keep files in a\n"
    "hidden area.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Registers the library with the dynamic linker (shlibs file, ldconfig trigger).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
