include(CMakePackageConfigHelpers)

# Components, one Debian package each as Debian splits a library: lib (the
# shared library, libufdk2), dev (headers, the .so link, pkg-config and CMake
# files, API documents, examples: libufdk-dev), tool (the ufdk tool, its
# manual page and completions); the bindings' python and dotnet go into
# python3-ufdk and libufdk-cil.
install(TARGETS ufdk EXPORT ufdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
install(FILES include/ufdk/ufdk.h ${PROJECT_BINARY_DIR}/generated/ufdk/ufdk_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ufdk COMPONENT dev)
install(EXPORT ufdkTargets NAMESPACE ufdk:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ufdk
  COMPONENT dev)

configure_package_config_file(cmake/ufdkConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/ufdkConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ufdk)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ufdkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ufdkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ufdkConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ufdk COMPONENT dev)

# The .pc file finds its prefix relative to itself, so a relocated install works.
file(RELATIVE_PATH UFDK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/ufdk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ufdk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ufdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
if(TARGET ufdk_tool)
  install(TARGETS ufdk_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# The tool's manual page and completions, written from its command definitions.
if(TARGET ufdk_docs)
  install(FILES ${UFDK_GENERATED_DOCS}/ufdk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES ${UFDK_GENERATED_DOCS}/completion/ufdk
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)
  install(FILES ${UFDK_GENERATED_DOCS}/completion/_ufdk
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tool)
  install(FILES ${UFDK_GENERATED_DOCS}/completion/ufdk.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT tool)
endif()

# Debian's names, and what each package's doc folder holds: the copyright
# file and the changelog, compressed as Debian wants them.
set(UFDK_DEB_RELEASE 1)
set(UFDK_DEB_VERSION ${PROJECT_VERSION}-${UFDK_DEB_RELEASE})
set(deb_lib libufdk${PROJECT_VERSION_MAJOR})
set(deb_names lib ${deb_lib} dev libufdk-dev tool ufdk python python3-ufdk)
if(TARGET ufdk_dotnet)
  list(APPEND deb_names dotnet libufdk-cil)
endif()
set(deb_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(cmake/debian/changelog.in ${deb_dir}/changelog @ONLY)
configure_file(cmake/debian/copyright.in ${deb_dir}/copyright COPYONLY)
if(NOT WIN32)
  add_custom_command(OUTPUT ${deb_dir}/changelog.Debian.gz
    COMMAND sh -c "gzip -9n -c '${deb_dir}/changelog' > '${deb_dir}/changelog.Debian.gz'"
    DEPENDS ${deb_dir}/changelog VERBATIM)
  add_custom_target(ufdk_deb_changelog ALL DEPENDS ${deb_dir}/changelog.Debian.gz)
endif()
set(UFDK_DEB_COMPONENTS)
while(deb_names)
  list(POP_FRONT deb_names component package)
  list(APPEND UFDK_DEB_COMPONENTS ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  install(FILES ${deb_dir}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
  if(NOT WIN32)
    install(FILES ${deb_dir}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component})
  endif()
endwhile()

# The API documents and example programs go with the headers.
install(FILES CHANGELOG.md docs/api.md docs/bindings.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libufdk-dev
        COMPONENT dev)
install(FILES examples/scan_identity.c examples/store_round_trip.c
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libufdk-dev/examples COMPONENT dev)
install(FILES docs/json.md docs/provisioning.md docs/virtual-drive.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ufdk COMPONENT tool)

# cpack -G DEB in a build tree makes the packages. They install under /usr,
# whose lib directory the dynamic linker searches without any RPATH.
set(CPACK_PACKAGE_NAME ufdk)
set(CPACK_PACKAGE_VENDOR "UFDK developers")
set(CPACK_PACKAGE_CONTACT "UFDK developers <packages@ufdk.example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENTS_ALL ${UFDK_DEB_COMPONENTS})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${UFDK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool loads libcrypto and libudev only when a verb needs them
# (tools/ufdk/*_on_demand.cpp), so shlibdeps sees neither: their packages,
# asked of dpkg here, join the dependencies shlibdeps finds.
set(UFDK_ON_DEMAND_PACKAGES "")
find_library(UFDK_UDEV_LIBRARY NAMES udev)
foreach(library IN ITEMS "${OPENSSL_CRYPTO_LIBRARY}" "${UFDK_UDEV_LIBRARY}")
  if(NOT library OR NOT EXISTS "${library}")
    continue()
  endif()
  file(REAL_PATH "${library}" real)
  execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  if(owner)
    list(APPEND UFDK_ON_DEMAND_PACKAGES "${owner}")
  endif()
endforeach()
list(JOIN UFDK_ON_DEMAND_PACKAGES ", " CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS)
# dpkg-shlibdeps finds libufdk.so.2 for the tool among the staged files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_CURRENT_BINARY_DIR}/_CPack_Packages/Linux/DEB/ufdk-${PROJECT_VERSION}-Linux/lib/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_TOOL_DEPENDS lib)
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
set(CPACK_COMPONENT_DOTNET_DEPENDS lib)
# The shlibs file and the ldconfig trigger of the library.
set(CPACK_DEBIAN_LIB_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${deb_dir}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${deb_dir}/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_DOTNET_PACKAGE_SECTION cli-mono)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOTNET_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_DOTNET_PACKAGE_DEPENDS mono-runtime)
set(CPACK_DEBIAN_LIB_DESCRIPTION "USB flash drive control library
The UFDK shared library (libufdk.so.2): find USB flash drives of one
controller family, set their identity, guard a private area with a
password, divide and format them and keep files in a hidden area.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "USB flash drive control library - development files
The C header, the libufdk.so link, the pkg-config and CMake files, the API
documents and example programs for building applications on libufdk.so.2.")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool for USB flash drives
ufdk maps one verb to one capability of the UFDK library on real USB drives
and on virtual drive images, with JSON output and exit statuses for
scripts, and provisions many drives at once.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "USB flash drive control library - Python 3 binding
The ufdk Python package over the C API of libufdk.so.2.")
set(CPACK_DEBIAN_DOTNET_DESCRIPTION "USB flash drive control library - CLI binding
The Ufdk.dll assembly over the C API of libufdk.so.2, for Mono.")
include(CPack)
