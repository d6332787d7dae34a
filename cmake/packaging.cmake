# Debian packages made by `cpack -G DEB` from the install components: libcslib1 (the
# shared library), libcslib-dev (headers, cslib.pc, the CMake package, the resource
# helper) and cslib-tools (csctl, its manual page and completion). The version is the
# project's; shared-library dependencies are computed by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME cslib)
set(CPACK_PACKAGE_VENDOR "cslib developers")
set(CPACK_PACKAGE_CONTACT "cslib developers <cslib@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shared services for printer-driver components")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcslib1 carries a shlibs file; dpkg-shlibdeps finds the libcslib.so.1 that csctl
# needs in the build tree, and the package depending on it from the component link.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcslib1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Shared services for printer-driver components (shared library)\n The settings store, profile functions, printer identity, the registry store,\n memory objects, named mutexes and shared memory.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcslib-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Shared services for printer-driver components (development files)\n Headers, pkg-config file, CMake package and the resource helper.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME cslib-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Shared services for printer-driver components (csctl)\n csctl reads, changes, exports and imports what the library keeps.")

include(CPack)
