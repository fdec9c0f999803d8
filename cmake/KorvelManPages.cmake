# Man pages of the programs, made at build time by help2man from each
# program's --help and --version, with the sections that --help has no room
# for (environment, exit status, examples) from man-sections.h2m beside
# its sources (one program per folder). Installed, gzipped, under
# share/man/man1 with the tools.
find_program(KORVEL_HELP2MAN help2man)
find_program(KORVEL_GZIP gzip)
option(KORVEL_MAN_PAGES "Make the programs' man pages (needs help2man)" ON)
if(KORVEL_MAN_PAGES AND NOT KORVEL_HELP2MAN)
  message(STATUS "help2man not found: no man pages (scripts/install-deps installs it)")
endif()
if(KORVEL_MAN_PAGES AND KORVEL_HELP2MAN AND KORVEL_GZIP AND NOT CMAKE_CROSSCOMPILING)
  add_custom_target(korvel_man_pages ALL)
endif()

# korvel_man_page(TARGET "what it does, for the NAME section")
function(korvel_man_page target name)
  if(NOT TARGET korvel_man_pages)
    return()
  endif()
  set(include ${CMAKE_CURRENT_SOURCE_DIR}/man-sections.h2m)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${KORVEL_HELP2MAN} --no-info --section=1 --name=${name} --include=${include}
            --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${KORVEL_GZIP} -9nf ${page}
    DEPENDS ${target} ${include}
    COMMENT "Making the man page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man DEPENDS ${page}.gz)
  add_dependencies(korvel_man_pages ${target}_man)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
