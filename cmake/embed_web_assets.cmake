# Embeds a folder of front-end assets, each file gzip-compressed at build
# time, through qm_embed_files.
#   qm_embed_web_assets(<target> <name> <dir>)
# Every file under <dir> (hidden files left out) is compressed into the
# build folder and embedded under its path relative to <dir>; the private
# header <embedded/<name>.h> gives the compressed bytes (gzip format).
include(${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)
set(QM_GZIP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake)

function(qm_embed_web_assets target name dir)
  get_filename_component(src_dir ${dir} ABSOLUTE)
  file(GLOB_RECURSE assets CONFIGURE_DEPENDS RELATIVE ${src_dir} ${src_dir}/*)
  list(FILTER assets EXCLUDE REGEX "(^|/)\\.")
  list(SORT assets)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_gz)
  set(outputs "")
  foreach(rel IN LISTS assets)
    set(out ${out_dir}/${rel})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${src_dir}/${rel} -DOUT=${out} -P ${QM_GZIP_SCRIPT}
      DEPENDS ${src_dir}/${rel} ${QM_GZIP_SCRIPT}
      COMMENT "Compressing ${rel}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target}_${name}_gz DEPENDS ${outputs})
  add_dependencies(${target} ${target}_${name}_gz)
  qm_embed_files(${target} ${name} BASE ${out_dir} ${outputs})
endfunction()
