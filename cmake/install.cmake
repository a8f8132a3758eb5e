# Installation: the shared library with its SONAME links, the header, a CMake
# package (find_package(quillsec) -> quillsec::quillsec) and a pkg-config
# file. Debian packages are made from debian/ with dpkg-buildpackage.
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
