# The manual pages and bash completions of both programs, generated from their command-line
# tables by kavel_docgen, so they change whenever an option does.
file(GLOB DOCGEN_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docgen/*.cpp)
list(FILTER DOCGEN_SRC EXCLUDE REGEX ".*/main\\.cpp$")
add_library(docgen_core STATIC ${DOCGEN_SRC})
target_link_libraries(docgen_core PUBLIC pmustat_core hostscope_core)
add_executable(kavel_docgen ${CMAKE_SOURCE_DIR}/docgen/main.cpp)
target_link_libraries(kavel_docgen PRIVATE docgen_core)

set(DOC_DIR ${CMAKE_BINARY_DIR}/doc)
set(DOC_OUTPUTS)
foreach(program kavel_pmustat kavel_hostscope)
  add_custom_command(OUTPUT ${DOC_DIR}/${program}.8 ${DOC_DIR}/${program}.8.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DOC_DIR}
    COMMAND kavel_docgen ${program} man ${DOC_DIR}/${program}.8
    COMMAND gzip -9nkf ${DOC_DIR}/${program}.8
    DEPENDS kavel_docgen VERBATIM)
  add_custom_command(OUTPUT ${DOC_DIR}/completions/${program}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DOC_DIR}/completions
    COMMAND kavel_docgen ${program} completion ${DOC_DIR}/completions/${program}
    DEPENDS kavel_docgen VERBATIM)
  list(APPEND DOC_OUTPUTS ${DOC_DIR}/${program}.8 ${DOC_DIR}/${program}.8.gz ${DOC_DIR}/completions/${program})
endforeach()
add_custom_target(docs ALL DEPENDS ${DOC_OUTPUTS})
