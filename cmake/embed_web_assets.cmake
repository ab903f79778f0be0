# Front-end assets for the embedding (see embed_files.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)
# Builds the Vite project in <frontend_dir> into the build folder at build
# time and embeds what the build produced (the file list is known only
# then), each file gzip-compressed, as <embedded/<name>.h> (see
# qm_embed_files). Rebuilt when a file of the project changes.
#   qm_embed_built_frontend(<target> <name> <frontend_dir>)
set(QM_BUILD_FRONTEND_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/build_frontend.cmake)
set(QM_EMBED_SOURCES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake)
function(qm_embed_built_frontend target name frontend_dir)
  get_filename_component(src_dir ${frontend_dir} ABSOLUTE)
  find_program(QM_NODE node REQUIRED)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${src_dir}/src/* ${src_dir}/public/*)
  list(FILTER inputs EXCLUDE REGEX "\\.test\\.ts$")
  list(APPEND inputs ${src_dir}/index.html ${src_dir}/vite.config.ts ${src_dir}/tsconfig.json
    ${src_dir}/package.json ${src_dir}/package-lock.json)
  set(dist ${CMAKE_BINARY_DIR}/frontend_dist)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/${name}_gz)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name})
  set(generated ${gen}/${name}.S ${gen}/${name}_table.cpp ${gen}/include/embedded/${name}.h)
  add_custom_command(OUTPUT ${generated} ${gen}/${name}.stamp
    COMMAND ${CMAKE_COMMAND} -DFRONTEND=${src_dir} -DNODE=${QM_NODE} -DDIST=${dist} -DGZ=${gz} -DGEN=${gen}
      -DNAME=${name} -P ${QM_BUILD_FRONTEND_SCRIPT}
    DEPENDS ${inputs} ${QM_BUILD_FRONTEND_SCRIPT} ${QM_EMBED_SOURCES_SCRIPT}
    COMMENT "Building the front end"
    VERBATIM)
  target_sources(${target} PRIVATE ${generated})
  target_include_directories(${target} PRIVATE ${gen}/include)
endfunction()
