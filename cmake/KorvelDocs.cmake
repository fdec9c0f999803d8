# The API reference: Doxygen over the public headers, hand-written and
# generated, with docs/guide.md as its first page.
#   cmake --build build --target docs      -> build/docs/html/index.html
# An undocumented public declaration, or a broken doc comment, fails the
# target (KORVEL_DOCS_STRICT=OFF lets them pass as warnings).
find_package(Doxygen QUIET)
option(KORVEL_DOCS_STRICT "Fail the docs target on any Doxygen warning" ON)
if(NOT DOXYGEN_FOUND)
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo "doxygen not found: scripts/install-deps installs it"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()
set(KORVEL_DOCS_OUTPUT ${CMAKE_BINARY_DIR}/docs)
get_target_property(korvel_binary_dir korvel BINARY_DIR)
set(korvel_docs_dirs
  ${PROJECT_SOURCE_DIR}/include
  ${korvel_binary_dir}/generated/include
  ${PROJECT_SOURCE_DIR}/platform/lumo/include
  ${PROJECT_SOURCE_DIR}/platform/conduit/include
  ${PROJECT_SOURCE_DIR}/platform/jobtune/include
  ${PROJECT_SOURCE_DIR}/platform/gearhand/include
  ${PROJECT_SOURCE_DIR}/platform/pixelforms/include)
list(JOIN korvel_docs_dirs " " KORVEL_DOCS_INPUT)
set(KORVEL_DOCS_INPUT "${KORVEL_DOCS_INPUT} ${PROJECT_SOURCE_DIR}/docs/guide.md")
list(JOIN korvel_docs_dirs " " KORVEL_DOCS_STRIP)
if(KORVEL_DOCS_STRICT)
  set(KORVEL_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
  set(KORVEL_DOCS_WARN_AS_ERROR NO)
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KORVEL_DOCS_OUTPUT}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND ${DOXYGEN_EXECUTABLE} ${KORVEL_DOCS_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${KORVEL_DOCS_OUTPUT}
  DEPENDS korvel_codegen
  COMMENT "Making the API reference in ${KORVEL_DOCS_OUTPUT}/html"
  VERBATIM)
