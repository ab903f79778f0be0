# Embeds files byte for byte into a target through `.incbin`, with a lookup
# table by name.
#   qm_embed_files(<target> <name> [BASE <dir>] <files>...)
# Each file is named by its path relative to BASE (default: the calling
# folder), with '/' as separator. <name> must be a C identifier. The target
# gets a generated assembler file, a table and a private header
# <embedded/<name>.h> declaring, in namespace qm::embedded::<name>:
#   struct File { std::string_view name; std::string_view bytes; };
#   std::span<const File> files();               // sorted by name, byte order
#   const File* find(std::string_view name);     // nullptr when absent
# Every file's bytes are followed by one NUL byte in the image (not part of
# `bytes`), so a view's data() may be handed to C APIs that want a string.
include(${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake)

function(qm_embed_files target name)
  cmake_parse_arguments(E "" "BASE" "" ${ARGN})
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "qm_embed_files: '${name}' is not a C identifier")
  endif()
  if(NOT E_BASE)
    set(E_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(base_abs ${E_BASE} ABSOLUTE)
  set(files ${E_UNPARSED_ARGUMENTS})
  list(SORT files)

  set(gen ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name})
  set(inc ${gen}/include)
  qm_write_embedded_sources(${name} ${base_abs} ${gen} ${files})
  set(abs_files "${QM_EMBED_ABS_FILES}")
  set_source_files_properties(${gen}/${name}.S PROPERTIES OBJECT_DEPENDS "${abs_files}")
  target_sources(${target} PRIVATE ${gen}/${name}.S ${gen}/${name}_table.cpp)
  target_include_directories(${target} PRIVATE ${inc})
endfunction()
