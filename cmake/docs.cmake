# The `docs` target: the HTML API reference made by Doxygen from the public headers,
# one page per family, failing on any warning. Installed with libcslib-dev when built.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  return()
endif()
find_program(CSLIB_AWK NAMES awk gawk mawk REQUIRED)

# Each public header and the family whose page lists it.
set(cslib_doc_families
  store:store.h profile:profile.h printer:printer.h printer:percis.h
  registry:registry.h registry:strlist.h changes:changes.h memory:memory.h memory:blocks.h memory:list.h
  named:mutex.h named:sharedmem.h platform:export.h platform:frame.h platform:text.h
  platform:watch.h platform:sysinfo.h platform:process.h platform:handle.h)
file(GLOB cslib_public_headers ${PROJECT_SOURCE_DIR}/include/cslib/*.h)
set(DOCS_HEADERS "")
set(DOCS_FILTERS "")
foreach(header IN LISTS cslib_public_headers)
  get_filename_component(name ${header} NAME)
  set(family "")
  foreach(pair IN LISTS cslib_doc_families)
    if(pair MATCHES "^([a-z]+):${name}$")
      set(family ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT family)
    message(FATAL_ERROR "docs: ${name} belongs to no family; add it to cmake/docs.cmake")
  endif()
  string(APPEND DOCS_HEADERS " ${header}")
  string(APPEND DOCS_FILTERS
    " \"*/${name}=${CSLIB_AWK} -v family=${family} -f ${PROJECT_SOURCE_DIR}/docs/doxygen-filter.awk\"")
endforeach()

set(DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${DOCS_OUTPUT}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DOCS_OUTPUT}
  COMMAND ${DOXYGEN_EXECUTABLE} ${DOCS_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${DOCS_OUTPUT}
  DEPENDS ${cslib_public_headers} ${PROJECT_SOURCE_DIR}/docs/Doxyfile.in
          ${PROJECT_SOURCE_DIR}/docs/doxygen-filter.awk ${PROJECT_SOURCE_DIR}/docs/families.dox
  COMMENT "Building the API reference in ${DOCS_OUTPUT}/html"
  VERBATIM)
# Installed only when it was built (cmake --build ... --target docs before installing).
install(DIRECTORY ${DOCS_OUTPUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html
        COMPONENT dev OPTIONAL)
