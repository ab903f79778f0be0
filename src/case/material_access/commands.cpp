/*
 * Answers the commands with which the pages read, open, reveal and display a case's materials. A
 * typical command decodes its arguments, takes the database from managed state, resolves the
 * host's data space and passes a material reference to the lookup functions; QM_TRY ends it early
 * with the error of the step that failed. Opening and revealing end in the managed desktop, while
 * displaying hands the verified file to AllowedOriginals and returns a URL. Two commands start
 * from a source view revision and not from a full reference.
 */
#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_access/access_answers.h"
#include "case/material_access/material_access.h"
#include "case/material_access/workbench_access.h"
#include "case/material_access/qr_codes.h"

namespace qm::material_access {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
using core::Json;

namespace {

// All four arguments are required here and are read in this order, so the first one that fails is
// the one reported. The live citation command has no inventory ref or content key and builds its
// reference itself.
std::expected<MaterialReference, commands::CommandError> full_reference(const CommandCall& call) {
    MaterialReference ref;
    ref.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
    ref.inventory_ref = QM_TRY(call.arg<std::string>("inventoryRef"));
    ref.document_link_id = QM_TRY(call.arg<std::string>("documentLinkId"));
    ref.content_key = QM_TRY(call.arg<std::string>("contentKey"));
    return ref;
}

// The match is exact, so "Derived" is refused. The error has the same wording as other argument
// decoding errors, naming the argument and the accepted variants.
std::expected<CaseMaterialTextKind, commands::CommandError> text_kind(const CommandCall& call) {
    const auto kind = QM_TRY(call.arg<std::string>("kind"));
    if (kind == "derived") return CaseMaterialTextKind::derived;
    if (kind == "original") return CaseMaterialTextKind::original;
    return std::unexpected(commands::CommandError(commands::invalid_args_text(
        "kind", call.command(), "unknown variant `" + kind + "`, expected `derived` or `original`")));
}

// Shared by the open and reveal commands. The desktop gets the canonical path of the original just
// verified, never a path sent by the page.
CommandAnswer open_or_reveal(CommandCall& call, bool reveal) {
    const auto ref = QM_TRY(full_reference(call));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto resolved = resolve_verified_original(database->pool(), space, ref);
    if (!resolved) return CommandAnswer::failure(std::move(resolved.error()));
    return hand_original_to_desktop(
        call, resolved->original.canonical_path, reveal,
        reveal ? "[case-material-access] reveal_original failed: " : "[case-material-access] open_original failed: ",
        reveal ? "case_material_access_reveal_failed" : "case_material_access_open_failed");
}

// The revision of the link's active source view, if it has one.
std::expected<std::optional<int64_t>, std::string> active_revision(db::Pool& pool, std::string_view space,
                                                                   std::string_view case_id, std::string_view link) {
    // The lambda gives QM_TRY a database result to return into; the outer function then turns a
    // database error into plain text.
    auto run = [&]() -> db::DbResult<std::optional<int64_t>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn.get().prepare(
            "SELECT s.revision FROM source_views s JOIN document_links l ON l.id = s.document_link_id "
            "AND l.data_space_id = s.data_space_id WHERE l.id = ?1 AND l.case_file_id = ?2 AND l.data_space_id = ?3 "
            "AND l.unlinked_at IS NULL AND s.state = 'active' LIMIT 1"));
        // The binding order is link, case, space, which differs from the order of the function's
        // parameters. All three are text, so a swap would compile and simply find no row.
        QM_TRY(stmt.bind(1, link));
        QM_TRY(stmt.bind(2, case_id));
        QM_TRY(stmt.bind(3, space));
        // No row is a success with an empty value, which the caller tells apart from a failed
        // query. An unlinked document, or a link of another case or space, also ends here.
        if (!QM_TRY(stmt.step())) return std::optional<int64_t>();
        return std::optional<int64_t>(stmt.column_int64(0));
    };
    auto r = run();
    if (!r) return std::unexpected(r.error().text());
    return *r;
}

}  // namespace

CommandAnswer hand_original_to_desktop(const CommandCall& call, const std::filesystem::path& path, bool reveal,
                                       std::string_view log_prefix, std::string_view failure_code) {
    const MaterialDesktop* desktop = call.managed_state().get<MaterialDesktop>();
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> action;
    if (desktop) action = reveal ? desktop->reveal : desktop->open;
    // A missing desktop and a desktop without this action both leave the function empty and take
    // the same failure path.
    std::expected<void, std::string> done =
        action ? action(path) : std::unexpected(std::string("没有可用的桌面环境"));
    if (!done) {
        // The detailed reason goes to the log alone; the page receives just the fixed failure
        // code.
        base::append_diagnostic_log_line(std::string(log_prefix) + done.error());
        return CommandAnswer::failure(std::string(failure_code));
    }
    return CommandAnswer::null();
}

Json byte_values_json(std::string_view bytes) {
    Json out = Json::array();
    // Iterating as unsigned char matters where plain char is signed: byte 0xFF has to become 255
    // and not -1.
    for (unsigned char b : bytes) out.push_back(static_cast<int>(b));
    return out;
}

namespace {

CommandAnswer case_material_read_text_v5(CommandCall& call) {
    const auto ref = QM_TRY(full_reference(call));
    // Checked before any state or database is touched, so a wrong kind is refused without a query.
    const auto kind = QM_TRY(text_kind(call));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto text = read_case_material_text(database->pool(), *paths, space, ref, kind);
    if (!text) return CommandAnswer::failure(std::move(text.error()));
    return CommandAnswer(Json(std::move(*text)));
}

// The lines of the text to check against the original, kept beside it:
// [{line, page, reason, text}], the line counted from 1 in the text.
CommandAnswer case_material_doubtful_lines_v5(CommandCall& call) {
    const auto ref = QM_TRY(full_reference(call));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto lines = read_case_material_doubtful_lines(database->pool(), *paths, space, ref);
    if (!lines) return CommandAnswer::failure(std::move(lines.error()));
    // Starts as an array, so a text without doubtful lines answers [] and not null.
    Json out = Json::array();
    for (const auto& d : *lines)
        out.push_back(Json{{"line", d.line}, {"page", d.page}, {"reason", d.reason}, {"text", d.text}});
    return CommandAnswer(std::move(out));
}

CommandAnswer case_material_read_bytes_v5(CommandCall& call) {
    const auto ref = QM_TRY(full_reference(call));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    // Matches the reference against the current inventory and reads through that record, where the
    // open and allow commands go through resolve_verified_original.
    auto record = match_material_in_current_inventory(database->pool(), space, ref);
    if (!record) return CommandAnswer::failure(std::move(record.error()));
    auto bytes = read_material_original_bytes(*record);
    if (!bytes) return CommandAnswer::failure(std::move(bytes.error()));
    // The whole original is held in memory and each byte becomes a JSON number, "AB" giving
    // [65,66], so the answer is far larger than the file.
    return CommandAnswer(byte_values_json(*bytes));
}

CommandAnswer case_material_allow_original_v5(CommandCall& call) {
    const auto ref = QM_TRY(full_reference(call));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto resolved = resolve_verified_original(database->pool(), space, ref);
    if (!resolved) return CommandAnswer::failure(std::move(resolved.error()));
    Json out = Json::object();
    out["contentKey"] = resolved->record.content_key;
    const std::string source = resolved->record.native_path.string();
    // A path may hold bytes that are not UTF-8, which a JSON string cannot carry. The key is then
    // left out and the command still succeeds.
    if (core::is_valid_utf8(source)) out["sourcePath"] = source;
    // The window shows the original from the descriptor just verified,
    // under a path of its own; nothing else on disk becomes reachable.
    if (AllowedOriginals* allowed = call.managed_state().get<AllowedOriginals>()) {
        // Only the original is moved into the grant; the record stays intact, so its display name
        // can be passed in the same call.
        out["originalUrl"] =
            "quillmark://localhost" + allowed->allow(std::move(resolved->original), resolved->record.display_file_name);
    } else {
        // Without AllowedOriginals the command still succeeds but has no originalUrl, so a caller
        // must expect that key to be absent. The log line takes the lossy path text because the
        // raw path may not be valid UTF-8.
        base::append_diagnostic_log_line("[material-access] operation=asset_scope_allow status=failed path=" +
                                         core::to_valid_utf8_lossy(source) + " error=window scheme unavailable");
    }
    return CommandAnswer(std::move(out));
}

CommandAnswer case_material_open_live_citation_v5(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
    const auto link = QM_TRY(call.arg<std::string>("documentLinkId"));
    const auto revision = QM_TRY(call.arg<int64_t>("sourceViewRevision"));
    if (revision < 1) return CommandAnswer::failure("case_material_live_citation_invalid_input");
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto active = active_revision(database->pool(), space, case_id, link);
    if (!active) {
        base::append_diagnostic_log_line("[case-material-access] live_citation scope_query failed: " + active.error());
        return CommandAnswer::failure("case_material_live_citation_scope_query_failed");
    }
    // A citation opens only at the revision that is active now: one made at revision 3 is refused
    // once revision 4 is active. A link without an active view gets the same code.
    if (!*active || **active != revision) return CommandAnswer::failure("case_material_live_citation_stale_or_missing");
    // The two empty fields are the inventory ref and the content key, which a citation does not
    // carry; the revision check above has already tied the link to its active view.
    MaterialReference ref{case_id, std::nullopt, link, std::nullopt};
    auto resolved = resolve_verified_original(database->pool(), space, ref);
    if (!resolved) return CommandAnswer::failure(std::move(resolved.error()));
    return hand_original_to_desktop(call, resolved->original.canonical_path, false,
                                    "[case-material-access] open_live_citation failed: ",
                                    "case_material_access_open_failed");
}

// Turns a document id and revision into the inventory ref, link id and content key which, with the
// caller's own case id, make up the full reference the other commands ask for.
CommandAnswer resolve_case_source_reader_v5(CommandCall& call) {
    const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
    const auto document_id = QM_TRY(call.arg<std::string>("documentId"));
    const auto revision = QM_TRY(call.arg<int64_t>("sourceViewRevision"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
    // Runs after the data space is resolved, so a database failure is reported ahead of bad input.
    if (core::is_blank(case_id) || core::is_blank(document_id) || revision < 1) {
        return CommandAnswer::failure("case_source_reader_invalid_input");
    }
    auto listed = list_accessible_case_materials(database->pool(), space, case_id);
    if (!listed) return CommandAnswer::failure("case_source_reader_scope_query_failed");
    // Points into the listed vector, which must stay unchanged until the answer is built.
    const AccessibleCaseMaterial* found = nullptr;
    int hits = 0;
    // Goes through the whole list without stopping at a hit, because the number of hits decides
    // the answer.
    for (const auto& m : *listed) {
        if (m.document_id == document_id && m.source_view_revision == revision) {
            found = &m;
            ++hits;
        }
    }
    if (hits == 0) {
        // With no hit, a failed latest scan is reported under its own code, since the list may
        // then lack the document for that reason.
        if (latest_inventory_scan_failed(database->pool(), space, case_id)) {
            return CommandAnswer::failure(std::string(kInventoryFailed));
        }
        return CommandAnswer::failure("case_source_reader_scope_or_revision_rejected");
    }
    // Two entries with the same document and revision are ambiguous, so the request is refused and
    // the last match is not used.
    if (hits > 1) return CommandAnswer::failure("case_source_reader_scope_or_revision_rejected");
    Json out = Json::object();
    out["inventoryRef"] = found->inventory_ref;
    out["documentLinkId"] = found->document_link_id;
    out["filename"] = found->display_file_name;
    // The display name is the relative path, while filename above is the bare file name.
    out["displayName"] = found->display_relative_path;
    out["contentKey"] = found->content_key;
    out["sourceViewRevision"] = found->source_view_revision;
    return CommandAnswer(std::move(out));
}

}  // namespace


// Registers the three neighbouring command groups first, then its own commands as async ones. Open
// and reveal share one function, so small lambdas fix the flag that tells them apart.
void register_material_access_commands(CommandTable& table) {
    register_material_qr_commands(table);
    register_workbench_material_access_commands(table);
    register_material_annotation_commands(table);
    table.add_all(commands::CommandMode::Async,
                  {
                      {"case_material_read_text_v5", case_material_read_text_v5},
                      {"case_material_doubtful_lines_v5", case_material_doubtful_lines_v5},
                      {"case_material_read_bytes_v5", case_material_read_bytes_v5},
                      {"case_material_open_original_v5",
                       [](CommandCall& call) -> CommandAnswer { return open_or_reveal(call, false); }},
                      {"case_material_reveal_original_v5",
                       [](CommandCall& call) -> CommandAnswer { return open_or_reveal(call, true); }},
                      {"case_material_allow_original_v5", case_material_allow_original_v5},
                      {"case_material_open_live_citation_v5", case_material_open_live_citation_v5},
                      {"resolve_case_source_reader_v5", resolve_case_source_reader_v5},
                  });
}

}  // namespace qm::material_access
