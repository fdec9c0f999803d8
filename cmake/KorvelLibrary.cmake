# korvel_platform_library(NAME SOURCES ... [LINK ...] [HEADERS_EXCLUDE file...])
# A shared library of the platform layer with its public headers under
# include/, installed and exported as korvel::NAME. Headers named in
# HEADERS_EXCLUDE stay out of the install (they belong to another component).
function(korvel_platform_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;HEADERS_EXCLUDE" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  add_library(korvel::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${KORVEL_INSTALL_INCLUDEDIR}>)
  # Consumers compile the headers too, so they need the same language level.
  target_compile_features(${name} PUBLIC cxx_std_17)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE $<BUILD_INTERFACE:korvel_warnings>)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    OUTPUT_NAME korvel_${name})
  korvel_install_library(${name})
  set(excludes)
  foreach(header ${ARG_HEADERS_EXCLUDE})
    list(APPEND excludes PATTERN ${header} EXCLUDE)
  endforeach()
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${KORVEL_INSTALL_INCLUDEDIR}
    COMPONENT development ${excludes})
endfunction()

# korvel_install_library(TARGET): the shared object goes to the runtime
# package, the link-time name (libX.so) to the development package.
function(korvel_install_library name)
  install(TARGETS ${name} EXPORT korvelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endfunction()

# korvel_install_program(TARGET): a program of the tools package. Its run path
# points from the installed program to the installed libraries, so an install
# under any prefix runs without LD_LIBRARY_PATH.
function(korvel_install_program name)
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "${KORVEL_PROGRAM_RPATH}")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endfunction()
