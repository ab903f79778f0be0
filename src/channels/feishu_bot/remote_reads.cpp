/*
 * Serves a remote channel's reads of cases, workspaces, to-dos and case materials, and closes the
 * ledger entries of its inbound events. An exported read first turns the caller's authority into
 * an active binding and scope snapshot, queries rows within that snapshot's data space, and hands
 * out opaque references instead of raw ids for list entries. A case reference from such a list
 * comes back as `case_ref`, which is resolved against the same binding and snapshot and must be of
 * kind "case" before its id reaches a query. Rows are collected in full before references are
 * issued, and the first failure ends a read with an error rather than a partial list.
 */
#include "channels/feishu_bot/remote_reads.h"

#include <algorithm>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/base/diagnostic_log.h"
#include "channels/feishu_bot/command_text.h"
#include "assembly/run_contract/context_readers.h"
#include "assembly/run_contract/support_ops_context.h"
#include "channels/feishu_bot/references.h"

namespace qm::feishu_bot {

namespace {

// Every row of one read over the binding's data space, each made by `make`
// from the statement; a failed read is the database's error.
template <class Row, class Make>
BindingResult<std::vector<Row>> read_space_rows(const db::V5Database& database, std::string_view sql,
                                                const std::string& space, Make make) {
    // The connection and statement are locals here, so they are gone before the caller starts
    // issuing references, a step that is given the database and not this connection.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, conn.error().text()});
    auto q = (*conn)->query(sql, space);
    if (!q) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, q.error().text()});
    std::vector<Row> rows;
    // A step has three outcomes: an error, false at the end of the rows, or true with a current
    // row. An error on a late row drops the rows already gathered, so a short list is never passed
    // off as the full one.
    for (;;) {
        auto step = q->step();
        if (!step) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, step.error().text()});
        if (!*step) break;
        // `make` must read its columns now, while the statement stands on this row. The row types
        // own their strings, so they outlive the statement.
        rows.push_back(make(*q));
    }
    return rows;
}

}  // namespace

BindingResult<void> complete_remote_event(const db::V5Database& database, const RemoteAuthority& authority,
                                          std::string_view event_id, const std::optional<std::string>& error_code,
                                          bool processed) {
    // The authority holds no transport, yet the ledger update matches on it, so the binding has to
    // come from the loaded scope.
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "navigation.read");
    if (!scope) return std::unexpected(scope.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, conn.error().text()});
    return complete_remote_event_in_transaction(conn->get(), scope->first, event_id, error_code, processed);
}

BindingResult<void> complete_remote_event_in_transaction(db::Connection& txn, const RemoteChannelBinding& binding,
                                                         std::string_view event_id,
                                                         const std::optional<std::string>& error_code, bool processed) {
    // Testing `state = 'claimed'` inside the update makes the check and the change one statement:
    // a second close of the same event finds it already "processed" or "rejected" and changes no
    // row. `error_code` is stored as given, whichever state is written.
    auto done = txn.execute(
        "UPDATE remote_event_ledger SET state = ?1, completed_at = ?2, error_code = ?3 WHERE transport = ?4 AND "
        "event_id = ?5 AND binding_id = ?6 AND binding_revision = ?7 AND state = 'claimed'",
        std::string(processed ? "processed" : "rejected"), core::now_rfc3339(), error_code, binding.transport,
        std::string(event_id), binding.id, binding.binding_revision);
    if (!done) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, done.error().text()});
    // The count of changed rows is the only sign of a lost claim, since an update that matches
    // nothing still succeeds. Nothing is rolled back here; a caller with its own writes in the
    // transaction decides their fate on this error.
    if (*done != 1) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::RevisionConflict, {}});
    return {};
}

BindingResult<std::vector<RemoteCaseEntry>> list_remote_cases(const db::V5Database& database,
                                                              const RemoteAuthority& authority) {
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "navigation.read");
    if (!scope) return std::unexpected(scope.error());
    const auto& [binding, snapshot] = *scope;
    struct Row {
        std::string id, title, classification;
    };
    // COALESCE turns a null classification into empty text, because the row field is a plain
    // string. The id as second sort key keeps cases with the same `updated_at` in a fixed order.
    auto rows = read_space_rows<Row>(
        database,
        "SELECT id, title, COALESCE(primary_classification, '') FROM case_files WHERE data_space_id = ?1 AND "
        "archived_at IS NULL AND matter_kind = 'litigation' ORDER BY updated_at DESC, id",
        snapshot.data_space_id, [](auto& q) { return Row{q.column_text(0), q.column_text(1), q.column_text(2)}; });
    if (!rows) return std::unexpected(rows.error());
    std::vector<RemoteCaseEntry> out;
    for (const auto& r : *rows) {
        // The query narrows by data space only; the snapshot's own limits are applied here, before
        // a reference is issued, so a case outside the scope never gets one.
        if (!remote_scope_allows_case(snapshot, r.id)) continue;
        auto ref = issue_remote_opaque_reference(database, binding, snapshot.snapshot_id, "case", r.id,
                                                 core::Json::object());
        if (!ref) return std::unexpected(ref.error());
        out.push_back({*ref, r.title, r.classification});
    }
    return out;
}

BindingResult<std::vector<RemoteCaseEntry>> search_remote_cases(const db::V5Database& database,
                                                                const RemoteAuthority& authority,
                                                                std::string_view keyword) {
    const auto k = core::trim_unicode_whitespace(keyword);
    // The test follows the trimming because an empty keyword would be found in every title. The
    // limit counts Unicode characters, not bytes: 100 Chinese characters take 300 bytes in UTF-8
    // and still pass.
    if (k.empty() || core::count_scalars(k) > 100) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::InvalidInput, {}});
    // Searching within the finished list inherits its scope check and order. It also means
    // references are issued for the whole list, including cases the keyword then leaves out.
    auto all = list_remote_cases(database, authority);
    if (!all) return all;
    // A plain byte comparison, so Latin letters must match in case. Entries are copied because
    // `all` is searched a second time when the first pass finds nothing.
    auto matching = [&](std::string_view word) {
        std::vector<RemoteCaseEntry> found;
        for (const auto& e : *all) {
            if (e.title.find(word) != std::string::npos) found.push_back(e);
        }
        return found;
    };
    // The keyword as typed goes first, so a title that really contains the word for case is
    // matched exactly before anything is stripped.
    auto found = matching(k);
    if (!found.empty()) return found;
    // "张三案。" finds "张三诉李四": punctuation and the word for case dropped.
    auto normal = normalize_command_text(k);
    // The order matters: "一案" must be tried before "案", or "张三一案" would shrink to "张三一" instead of
    // "张三". The break limits the stripping to one suffix.
    for (std::string_view suffix : {"案件", "一案", "案"}) {
        if (normal.ends_with(suffix)) {
            normal.remove_suffix(suffix.size());
            break;
        }
    }
    // A keyword made of nothing but a suffix, such as "案件", ends up empty here and would match
    // every title. An unchanged keyword would just repeat the search that failed. Both return the
    // empty `found`.
    if (normal.empty() || normal == k) return found;
    return matching(normal);
}

// A workspace is reached by an "all_active" scope, by being listed itself, or through its case.
// One without a case has only the first two ways. The data space is not tested here, so the
// caller's query must already have limited it.
bool remote_scope_allows_workspace(const RemoteScopeSnapshot& s, std::string_view workspace_id,
                                   const std::optional<std::string>& case_id) {
    if (s.scope_kind == "all_active") return true;
    if (std::find(s.workspace_ids.begin(), s.workspace_ids.end(), workspace_id) != s.workspace_ids.end()) return true;
    return case_id && remote_scope_allows_case(s, *case_id);
}

BindingResult<std::vector<RemoteWorkspaceEntry>> list_remote_workspaces(const db::V5Database& database,
                                                                        const RemoteAuthority& authority) {
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "navigation.read");
    if (!scope) return std::unexpected(scope.error());
    const auto& [binding, snapshot] = *scope;
    struct Row {
        std::string id, title, scope_kind;
        std::optional<std::string> case_id;
    };
    // `case_id` stays optional, so that a workspace without a case remains distinct from one whose
    // case must be checked against the scope.
    auto rows = read_space_rows<Row>(
        database,
        "SELECT id, title, scope_kind, case_id FROM workbench_workspaces WHERE data_space_id = ?1 AND "
        "archived_at IS NULL AND workspace_purpose = 'user' ORDER BY updated_at DESC, id",
        snapshot.data_space_id, [](auto& q) {
            return Row{q.column_text(0), q.column_text(1), q.column_text(2), q.column_optional_text(3)};
        });
    if (!rows) return std::unexpected(rows.error());
    std::vector<RemoteWorkspaceEntry> out;
    for (const auto& r : *rows) {
        if (!remote_scope_allows_workspace(snapshot, r.id, r.case_id)) continue;
        // The key is present even without a case, with a null value. Both arms are wrapped in Json
        // because the conditional needs a common type.
        const core::Json locator = {{"case_id", r.case_id ? core::Json(*r.case_id) : core::Json(nullptr)}};
        auto ref = issue_remote_opaque_reference(database, binding, snapshot.snapshot_id, "workspace", r.id, locator);
        if (!ref) return std::unexpected(ref.error());
        out.push_back({*ref, r.title, r.scope_kind});
    }
    return out;
}

namespace {

// The open native to-dos of the scope, or of its one case `only_case`.
BindingResult<std::vector<RemoteTodoItem>> read_remote_todos(const db::V5Database& database,
                                                             const RemoteChannelBinding& binding,
                                                             const RemoteScopeSnapshot& snapshot,
                                                             const std::optional<std::string>& only_case) {
    // The item given to the caller has no raw ids, so the two needed for filtering and for the
    // reference travel beside it.
    struct Row {
        std::string id, case_id;
        RemoteTodoItem item;
    };
    // The inner join supplies the case's current revision next to the to-do's own, and drops a
    // to-do whose case has no revision row in the same data space.
    auto rows = read_space_rows<Row>(
        database,
        "SELECT w.id, w.case_file_id, w.title, w.status, w.due_at_raw, w.source_revision, r.current_revision "
        "FROM work_items w JOIN case_domain_revisions r ON r.case_file_id = w.case_file_id AND "
        "r.data_space_id = w.data_space_id WHERE w.data_space_id = ?1 AND w.deadline_id IS NULL AND "
        "w.legacy_occurred_at IS NULL AND w.origin = 'native' AND w.status IN ('open', 'in_progress') "
        "ORDER BY w.updated_at DESC, w.id",
        snapshot.data_space_id, [](auto& q) {
            return Row{q.column_text(0), q.column_text(1),
                       RemoteTodoItem{{}, q.column_text(2), q.column_text(3), q.column_optional_text(4),
                                      q.column_int64(5), q.column_int64(6)}};
        });
    if (!rows) return std::unexpected(rows.error());
    std::vector<RemoteTodoItem> out;
    for (auto& r : *rows) {
        // Asking for one case narrows the result but does not replace the scope test below; a
        // to-do must pass both.
        if (only_case && r.case_id != *only_case) continue;
        if (!remote_scope_allows_case(snapshot, r.case_id)) continue;
        auto ref = issue_remote_opaque_reference(database, binding, snapshot.snapshot_id, "todo", r.id,
                                                 core::Json{{"case_id", r.case_id}});
        if (!ref) return std::unexpected(ref.error());
        r.item.todo_ref = *ref;
        // The item is moved out of `rows`, which is why the loop takes its rows by non-const
        // reference; they are not read again.
        out.push_back(std::move(r.item));
    }
    return out;
}

}  // namespace

BindingResult<std::vector<RemoteTodoItem>> list_remote_todos(const db::V5Database& database,
                                                             const RemoteAuthority& authority) {
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "navigation.read");
    if (!scope) return std::unexpected(scope.error());
    return read_remote_todos(database, scope->first, scope->second, std::nullopt);
}

BindingResult<std::vector<RemoteTodoItem>> list_remote_case_todos(const db::V5Database& database,
                                                                  const RemoteAuthority& authority,
                                                                  std::string_view case_ref) {
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "navigation.read");
    if (!scope) return std::unexpected(scope.error());
    auto resolved = resolve_remote_opaque_reference(database, scope->first, scope->second, case_ref);
    if (!resolved) return std::unexpected(resolved.error());
    // Workspaces, to-dos and materials get references from the same issuer, so a reference can
    // resolve and still name something else. Without this test its id would be used as a case id.
    if (resolved->entity_kind != "case") return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::ReferenceInvalid, {}});
    return read_remote_todos(database, scope->first, scope->second, resolved->entity_id);
}

BindingResult<RemoteCaseSummary> read_remote_case_summary(const db::V5Database& database,
                                                          const RemoteAuthority& authority, std::string_view case_ref) {
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "navigation.read");
    if (!scope) return std::unexpected(scope.error());
    auto resolved = resolve_remote_opaque_reference(database, scope->first, scope->second, case_ref);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->entity_kind != "case") return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::ReferenceInvalid, {}});
    // Loaded a second time just to test the further permission; the result is not used otherwise,
    // and the data space comes from the first scope. A caller with "navigation.read" alone stops
    // here, after its reference has been checked.
    auto material = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                             authority.scope_snapshot_id, "material.read");
    if (!material) return std::unexpected(material.error());
    const std::string& space = scope->second.data_space_id;
    RemoteCaseSummary summary;
    {
        // The enclosing block ends the statement and connection before the report is loaded
        // through the database.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, conn.error().text()});
        // The case row is read afresh with the same live and litigation conditions as the list, so
        // a case archived after its reference was issued gives NotFound.
        auto q = (*conn)->query(
            "SELECT c.id, c.title, COALESCE(c.primary_classification, ''), r.current_revision FROM case_files c JOIN "
            "case_domain_revisions r ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id WHERE c.id = ?1 AND "
            "c.data_space_id = ?2 AND c.archived_at IS NULL AND c.matter_kind = 'litigation'",
            resolved->entity_id, space);
        if (!q) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, q.error().text()});
        auto step = q->step();
        if (!step) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, step.error().text()});
        if (!*step) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::NotFound, {}});
        summary = {q->column_text(0), q->column_text(1), q->column_text(2), q->column_int64(3), std::nullopt};
    }
    // Two levels of result: `head` is false when the load failed, `*head` is false when the case
    // has no report. The second is no error, and the summary goes out with `report_body` unset.
    auto head = run_contract::load_case_overview_report_head(database, space, summary.id);
    if (!head) {
        // Only the kind of failure is logged, never its text.
        base::append_diagnostic_log_line(
            "[wb001.summary] operation failed: load_bounded_case_overview_report_for_remote class=database");
        // The caller sees the same NotFound as for a missing case, so the log line above is what
        // tells the two apart.
        return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::NotFound, {}});
    }
    if (*head) summary.report_body = run_contract::clip_text_to_8000_chars((*head)->current_body).text;
    return summary;
}

BindingResult<std::vector<RemoteMaterialEntry>> list_remote_case_materials(const db::V5Database& database,
                                                                           const RemoteAuthority& authority,
                                                                           std::string_view case_ref) {
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "material.read");
    if (!scope) return std::unexpected(scope.error());
    const auto& [binding, snapshot] = *scope;
    auto resolved = resolve_remote_opaque_reference(database, binding, snapshot, case_ref);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->entity_kind != "case") return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::ReferenceInvalid, {}});
    struct Row {
        std::string link_id, file_name, markdown_ref, quality_state;
    };
    std::vector<Row> rows;
    {
        // `read_space_rows` binds the data space alone, while this query also needs the case id,
        // so the loop is written out with the same rules.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, conn.error().text()});
        // The subquery picks one observation per link, the highest `scan_generation` first: with
        // generations 3 and 4, the file name comes from 4 even if 3 was observed later. A link
        // with no observation drops out. Null Markdown references are excluded, so the column can
        // be read as plain text.
        auto q = (*conn)->query(
            "SELECT l.id, o.file_name, v.markdown_ref, v.quality_state FROM document_links l "
            "JOIN source_views v ON v.document_link_id = l.id AND v.data_space_id = l.data_space_id "
            "JOIN material_observations o ON o.id = (SELECT o2.id FROM material_observations o2 WHERE "
            "o2.document_link_id = l.id AND o2.data_space_id = l.data_space_id ORDER BY o2.scan_generation DESC, "
            "o2.observed_at DESC, o2.id DESC LIMIT 1) "
            "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.unlinked_at IS NULL AND v.state = 'active' AND "
            "v.quality_state IN ('verified', 'partial') AND v.markdown_ref IS NOT NULL ORDER BY o.file_name, l.id",
            snapshot.data_space_id, resolved->entity_id);
        if (!q) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, q.error().text()});
        for (;;) {
            auto step = q->step();
            if (!step) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, step.error().text()});
            if (!*step) break;
            rows.push_back({q->column_text(0), q->column_text(1), q->column_text(2), q->column_text(3)});
        }
    }
    std::vector<RemoteMaterialEntry> out;
    for (const auto& r : rows) {
        // The reference names the document link, and its locator keeps the Markdown reference as
        // it stood when this list was made.
        auto ref = issue_remote_opaque_reference(database, binding, snapshot.snapshot_id, "material", r.link_id,
                                                 core::Json{{"case_id", resolved->entity_id}, {"markdown_ref", r.markdown_ref}});
        if (!ref) return std::unexpected(ref.error());
        out.push_back({*ref, r.file_name, r.quality_state});
    }
    return out;
}

std::string excerpt_around_match(std::string_view text, std::size_t match_byte, std::size_t match_chars) {
    // The match position arrives in bytes but the window is measured in characters, so the text
    // before it is counted first. `match_byte` should fall on a character boundary; a value past
    // the end counts as the end.
    const std::size_t before = core::count_scalars(text.substr(0, std::min(match_byte, text.size())));
    // The comparison keeps the unsigned subtraction from wrapping when fewer than 100 characters
    // precede the match. With 250 before it, 150 are skipped; with 30, none.
    const std::size_t skip = before > 100 ? before - 100 : 0;
    // The size of the skipped prefix is its length in bytes, so the cut falls between characters:
    // 150 three-byte characters give an offset of 450.
    const std::string_view from = text.substr(core::prefix_scalars(text, skip).size());
    // For a match of 5 characters the length is 205. After 250 characters that leaves 100 on each
    // side; after only 30, the unused part moves behind the match, which is then followed by up to
    // 170.
    return std::string(core::prefix_scalars(from, match_chars + 200));
}

}  // namespace qm::feishu_bot
