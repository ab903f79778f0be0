# Embeds every migration of src/foundation/db/migrations into a target. Each file is
# stored with LF line ends and embedded with CR LF, so the checksums of the
# SQL as stored are the same on every checkout. The checksum of each embedded
# script is computed here, once per build, rather than at every start.
#   qm_embed_migrations(<target> <folder>)
# The target gets a generated source defining
#   std::span<const qm::db::EmbeddedMigration> qm::db::embedded_migrations();
function(qm_embed_migrations target folder)
  file(GLOB sql_files CONFIGURE_DEPENDS ${folder}/[0-9][0-9][0-9][0-9]_*.sql)
  list(SORT sql_files)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/migrations)
  file(MAKE_DIRECTORY ${gen})
  set(asm "    .section .rodata\n")
  set(decls "")
  set(rows "")
  set(crlf_files "")
  foreach(f IN LISTS sql_files)
    get_filename_component(name ${f} NAME_WE)
    string(SUBSTRING ${name} 0 4 vtext)
    string(SUBSTRING ${name} 5 -1 desc)
    string(REPLACE "_" " " desc "${desc}")
    math(EXPR version "${vtext}")
    # The same bytes the sed below writes (every file ends with a line end;
    # a test compares these checksums with the embedded scripts').
    file(READ ${f} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    string(SHA384 digest "${text}")
    string(REGEX REPLACE "(..)" "0x\\1," digest "${digest}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    set(out ${gen}/${name}.crlf.sql)
    add_custom_command(OUTPUT ${out}
      COMMAND sed -e "s/\\r$//" -e "s/$/\\r/" ${f} > ${out}
      DEPENDS ${f} VERBATIM)
    list(APPEND crlf_files ${out})
    set(sym qm_migration_${vtext})
    string(APPEND asm "    .global ${sym}_begin\n    .global ${sym}_end\n    .balign 16\n${sym}_begin:\n    .incbin \"${out}\"\n${sym}_end:\n    .byte 0\n")
    string(APPEND decls "extern const char ${sym}_begin[];\nextern const char ${sym}_end[];\n")
    string(APPEND rows "    {${version}, \"${desc}\", ${sym}_begin, ${sym}_end, {${digest}}},\n")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT ${gen}/migrations.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${gen}/migrations_table.cpp CONTENT
"// Generated: the embedded migration scripts, in ascending version order.
#include <cstddef>
#include \"foundation/db/embedded_migrations.h\"

extern \"C\" {
${decls}}

namespace qm::db {
namespace {
const EmbeddedMigration kMigrations[] = {
${rows}    {0, nullptr, nullptr, nullptr, {}},
};
}  // namespace

std::span<const EmbeddedMigration> embedded_migrations() {
    return {kMigrations, sizeof kMigrations / sizeof kMigrations[0] - 1};
}
}  // namespace qm::db
")
  set_source_files_properties(${gen}/migrations.S PROPERTIES OBJECT_DEPENDS "${crlf_files}")
  target_sources(${target} PRIVATE ${gen}/migrations.S ${gen}/migrations_table.cpp)
endfunction()
