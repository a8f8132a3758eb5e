# Installation and packages: the shared library with its SONAME links, the
# header, a CMake package (find_package(quillsec) -> quillsec::quillsec), a
# pkg-config file, and a Debian package through CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILLSEC_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quillsec")

install(TARGETS quillsec EXPORT quillsecTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/quillsec.h ${PROJECT_BINARY_DIR}/include/quillsec_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT quillsecTargets NAMESPACE quillsec::
  DESTINATION ${QUILLSEC_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quillsecConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quillsecConfig.cmake
  INSTALL_DESTINATION ${QUILLSEC_CMAKE_DIR})
# The SONAME changes with the major version, so only that must match.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillsecConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillsecConfig.cmake
              ${PROJECT_BINARY_DIR}/quillsecConfigVersion.cmake
  DESTINATION ${QUILLSEC_CMAKE_DIR} COMPONENT development)

# pkg-config paths are written relative to ${prefix} so that an install with
# `cmake --install --prefix <dir>` gives a usable file too.
set(QUILLSEC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(QUILLSEC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillsec.pc.in ${PROJECT_BINARY_DIR}/quillsec.pc.in @ONLY)
# The prefix is filled in at install time, when --prefix is known.
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/quillsec.pc.in\" pc)
  string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/quillsec.pc\" \"\${pc}\")
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/quillsec.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# cpack -G DEB (in the build folder): one package with the library, the
# header, the CMake and pkg-config files and the quillsec tool.
set(CPACK_PACKAGE_NAME quillsec)
set(CPACK_PACKAGE_VENDOR "quillsec developers")
set(CPACK_PACKAGE_CONTACT "quillsec developers <quillsec@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "C library over OpenSSL: crypto utilities, TLS sessions, framed messages, request client")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_STRIP_FILES ON)
# Dependencies from dpkg-shlibdeps (dpkg-dev) when it is there, else the one
# library the package needs beyond the C and C++ runtimes.
find_program(QUILLSEC_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUILLSEC_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0)")
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
