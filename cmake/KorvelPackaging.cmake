# Debian packages, made with CPack (scripts/package):
#   libkorvel4      the shared libraries (component, runtime, siblings)
#   libkorvel-dev   headers, CMake package, pkg-config files, korvel::testing
#   korvel-tools    korvel-printd, korvel-submit, korvel-inspect, their man
#                   pages, and the systemd units of korvel-printd
# Dependencies on system libraries come from dpkg-shlibdeps; those between
# the three packages are exact versions.

# The service's units, account and defaults (tools), and the programs'
# bash completion.
set(KORVEL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd units go, below the prefix")
set(KORVEL_SYSUSERS_DIR lib/sysusers.d CACHE STRING "Where the sysusers.d file goes, below the prefix")
if(KORVEL_BUILD_TOOLS)
  # The unit names the program where it is installed: made at install time,
  # from the prefix of that install (cmake --install --prefix, CPack's /usr).
  set(korvel_unit_template ${PROJECT_SOURCE_DIR}/packaging/systemd/korvel-printd.service.in)
  set(korvel_unit_made ${CMAKE_CURRENT_BINARY_DIR}/packaging/install/korvel-printd.service)
  install(CODE "
    set(KORVEL_PRINTD_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvel-printd\")
    configure_file(\"${korvel_unit_template}\" \"${korvel_unit_made}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KORVEL_SYSTEMD_UNIT_DIR}\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${korvel_unit_made}\")"
    COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/korvel-printd.socket
    DESTINATION ${KORVEL_SYSTEMD_UNIT_DIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/korvel-printd.sysusers
    DESTINATION ${KORVEL_SYSUSERS_DIR} RENAME korvel-printd.conf COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/network.conf
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvel-tools/examples COMPONENT tools)
  # /etc/default for the system's prefix /usr, else etc/default below the
  # prefix of that install (as GNUInstallDirs places etc/).
  install(CODE "
    if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
      set(korvel_default_dir /etc/default)
    else()
      set(korvel_default_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/default\")
    endif()
    file(INSTALL DESTINATION \"\${korvel_default_dir}\" TYPE FILE RENAME korvel-printd
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES \"${PROJECT_SOURCE_DIR}/packaging/debian/tools/korvel-printd.default\")"
    COMPONENT tools)
  foreach(program korvel-printd korvel-submit korvel-inspect)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/korvel
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME ${program} COMPONENT tools)
  endforeach()
endif()

# What every package says about itself: its copyright (the license by
# reference to the system's copy), the Debian changelog, and for the
# development package the project's own changelog and guide.
set(korvel_maintainer "Korvel maintainers <maintainers@korvel.example.org>")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian
  @ONLY)
find_program(KORVEL_GZIP gzip)
if(KORVEL_GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${KORVEL_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian
            > ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
    COMMAND ${KORVEL_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    COMMENT "Compressing the changelogs for the packages"
    VERBATIM)
  add_custom_target(korvel_package_changelogs ALL
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
endif()
set(korvel_doc_packages libkorvel${PROJECT_VERSION_MAJOR}:runtime libkorvel-dev:development)
if(KORVEL_BUILD_TOOLS)
  list(APPEND korvel_doc_packages korvel-tools:tools)
endif()
foreach(entry ${korvel_doc_packages})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 component)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(KORVEL_GZIP)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkorvel-dev COMPONENT development)
if(KORVEL_GZIP)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkorvel-dev COMPONENT development)
endif()
# The lintian tags the packages carry on purpose, each with its reason
# (packaging/debian/*/lintian-overrides).
foreach(entry ${korvel_doc_packages})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 component)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/debian/${component}/lintian-overrides)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/${component}/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR "Korvel")
set(CPACK_PACKAGE_CONTACT "${korvel_maintainer}")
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
# A shlibs file, so that programs built against the libraries depend on
# this version or a later one; dpkg runs ldconfig through a trigger
# (packaging/debian/runtime), so the package needs no scripts of its own.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/runtime/triggers
  ${PROJECT_SOURCE_DIR}/packaging/debian/runtime/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/runtime/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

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
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/tools/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/tools/postrm ${PROJECT_SOURCE_DIR}/packaging/debian/tools/conffiles)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Korvel print-device interface: programs
korvel-printd (a print-server simulator, also as a systemd service with
socket activation), korvel-submit (a job client) and korvel-inspect (a
decoder of captured traffic).")

include(CPack)
