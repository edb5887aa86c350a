# ombrel_embed(<target> <symbol> <file>...) compiles files into a library as
# byte arrays. Each file becomes one entry {name, bytes} of the table <symbol>,
# named by its path relative to the source root's given base folder.
function(ombrel_embed target symbol base)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} -DBASE=${base}
            "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# ombrel_library(<name> [DEPS <targets>...]) makes the static library
# ombrel_<name> of every .cpp file in the calling folder (main.cpp excepted),
# with src/ on the include path.
function(ombrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(ombrel_${name} STATIC ${sources})
  target_include_directories(ombrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ombrel_${name} PUBLIC ${ARG_DEPS})
endfunction()
