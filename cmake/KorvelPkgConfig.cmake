# pkg-config files: korvel.pc for the component, which requires one file per
# platform library (korvel-conduit, korvel-lumo, korvel-jobtune,
# korvel-gearhand, korvel-pixelforms), so that
#   c++ app.cpp $(pkg-config --cflags --libs korvel)
# links everything a program of the interface needs. C++17 or later is
# needed; the files add no -std flag, so a newer standard stays the caller's.
set(KORVEL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KORVEL_PC_TO_PREFIX /${KORVEL_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" KORVEL_PC_TO_PREFIX "${KORVEL_PC_TO_PREFIX}")

# korvel_pkgconfig(FILE NAME DESCRIPTION LIBRARY REQUIRES [LIBS_EXTRA] [CFLAGS_EXTRA])
function(korvel_pkgconfig file name description library requires)
  set(KORVEL_PC_NAME "${name}")
  set(KORVEL_PC_DESCRIPTION "${description}")
  set(KORVEL_PC_LIBRARY "${library}")
  set(KORVEL_PC_REQUIRES "${requires}")
  set(KORVEL_PC_LIBS_EXTRA "${ARGV5}")
  set(KORVEL_PC_CFLAGS_EXTRA "${ARGV6}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/pkgconfig/library.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${file}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${file}.pc DESTINATION ${KORVEL_PKGCONFIG_DIR}
    COMPONENT development)
endfunction()

korvel_pkgconfig(korvel-lumo "Korvel lumo" "Trace facility of the Korvel platform" korvel_lumo "" " -pthread" " -pthread")
korvel_pkgconfig(korvel-conduit "Korvel conduit" "IPC runtime of the Korvel platform" korvel_conduit
  "korvel-lumo = ${PROJECT_VERSION}" " -pthread" " -pthread")
foreach(sibling jobtune gearhand pixelforms)
  korvel_pkgconfig(korvel-${sibling} "Korvel ${sibling}" "Sibling interface component ${sibling}" korvel_${sibling}
    "korvel-conduit = ${PROJECT_VERSION}")
endforeach()
korvel_pkgconfig(korvel "Korvel" "${PROJECT_DESCRIPTION}: the print-device interface" korvel
  "korvel-conduit = ${PROJECT_VERSION}, korvel-lumo = ${PROJECT_VERSION}, korvel-jobtune = ${PROJECT_VERSION}, korvel-gearhand = ${PROJECT_VERSION}, korvel-pixelforms = ${PROJECT_VERSION}")
