# Debian packages, made with CPack (scripts/package):
#   libkorvel4      the shared libraries (component, runtime, siblings)
#   libkorvel-dev   headers, CMake package, pkg-config files, korvel::testing
#   korvel-tools    korvel-printd, korvel-submit, korvel-inspect, their man
#                   pages, and the systemd units of korvel-printd
# Dependencies on system libraries come from dpkg-shlibdeps; those between
# the three packages are exact versions.

# The service's units and account (tools).
set(KORVEL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd units go, below the prefix")
set(KORVEL_SYSUSERS_DIR lib/sysusers.d CACHE STRING "Where the sysusers.d file goes, below the prefix")
configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/korvel-printd.service.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/korvel-printd.service @ONLY)
if(KORVEL_BUILD_TOOLS)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/korvel-printd.service
    ${PROJECT_SOURCE_DIR}/packaging/systemd/korvel-printd.socket
    DESTINATION ${KORVEL_SYSTEMD_UNIT_DIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/korvel-printd.sysusers
    DESTINATION ${KORVEL_SYSUSERS_DIR} RENAME korvel-printd.conf COMPONENT tools)
endif()

# What every package says about itself.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkorvel4
  RENAME copyright COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkorvel-dev
  RENAME copyright COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/guide.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkorvel-dev COMPONENT development)
if(KORVEL_BUILD_TOOLS)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvel-tools
    RENAME copyright COMPONENT tools)
endif()

set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "Korvel")
set(CPACK_PACKAGE_CONTACT "Korvel maintainers <korvel@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below begins with its own summary line. CPack
# puts a project-wide summary in front unless it is CPack's default text.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(KORVEL_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build; the packages carry stripped files.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds Korvel's own libraries (built here, installed
# by no package yet); it then leaves them to the exact dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/src ${CMAKE_BINARY_DIR}/platform/lumo ${CMAKE_BINARY_DIR}/platform/conduit
  ${CMAKE_BINARY_DIR}/platform/jobtune ${CMAKE_BINARY_DIR}/platform/gearhand ${CMAKE_BINARY_DIR}/platform/pixelforms)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
set(korvel_exact "(= ${PROJECT_VERSION}-1)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkorvel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Korvel print-device interface: shared libraries
The Korvel interface component (libkorvel), its IPC runtime (conduit), its
trace facility (lumo) and the sibling components jobtune, gearhand and
pixelforms, which job producers and print servers load.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkorvel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkorvel${PROJECT_VERSION_MAJOR} ${korvel_exact}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Korvel print-device interface: development files
Headers, the CMake package (find_package(korvel)), pkg-config files
(korvel.pc) and the test helpers (korvel::testing) for programs that use
the Korvel interface.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME korvel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libkorvel${PROJECT_VERSION_MAJOR} ${korvel_exact}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/tools/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/tools/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Korvel print-device interface: programs
korvel-printd (a print-server simulator, also as a systemd service with
socket activation), korvel-submit (a job client) and korvel-inspect (a
decoder of captured traffic).")

include(CPack)
