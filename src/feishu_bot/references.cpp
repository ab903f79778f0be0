#include "feishu_bot/references.h"

#include <algorithm>

#include "core/ids.h"

namespace qm::feishu_bot {

namespace {

RemoteBridgeError database_failure(const db::DbError& e) { return {RemoteBridgeError::Kind::Database, e.text()}; }
RemoteBridgeError invalid_ref() { return {RemoteBridgeError::Kind::ReferenceInvalid, {}}; }
RemoteBridgeError violation() { return {RemoteBridgeError::Kind::ScopeViolation, {}}; }

core::Json sorted(const core::Json& v) {
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        core::Json out = core::Json::object();
        for (const auto& k : keys) out[k] = sorted(v.at(k));
        return out;
    }
    if (v.is_array()) {
        core::Json out = core::Json::array();
        for (const auto& e : v) out.push_back(sorted(e));
        return out;
    }
    return v;
}

std::string new_reference_text() {
    std::string text = "rbr_";
    for (int i = 0; i < 2; ++i) {
        auto uuid = core::new_uuid_v4();
        uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
        text += uuid;
    }
    return text;
}

BindingResult<std::string> issue_on(db::Connection& c, const RemoteChannelBinding& binding,
                                    std::string_view scope_snapshot_id, std::string_view entity_kind,
                                    std::string_view entity_id, const core::Json& locator, const core::Clock& clock) {
    const std::string expires_at = core::format_rfc3339(clock.now() + kOpaqueReferenceLifetime);
    const std::string locator_text = canonical_locator_text(locator);
    const std::string now = core::format_rfc3339(clock.now());
    auto rows = c.query(
        "SELECT opaque_ref FROM remote_opaque_references WHERE binding_id = ?1 AND binding_revision = ?2 AND "
        "scope_snapshot_id = ?3 AND entity_kind = ?4 AND entity_id = ?5 AND locator_json = ?6 AND expires_at > ?7 "
        "ORDER BY created_at DESC LIMIT 1",
        binding.id, binding.binding_revision, std::string(scope_snapshot_id), std::string(entity_kind),
        std::string(entity_id), locator_text, now);
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (*step) return rows->column_text(0);
    const std::string reference = new_reference_text();
    auto inserted = c.execute(
        "INSERT INTO remote_opaque_references (opaque_ref, binding_id, binding_revision, scope_snapshot_id, "
        "entity_kind, entity_id, locator_json, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        reference, binding.id, binding.binding_revision, std::string(scope_snapshot_id), std::string(entity_kind),
        std::string(entity_id), locator_text, expires_at, now);
    if (!inserted) return std::unexpected(database_failure(inserted.error()));
    return reference;
}

std::optional<std::string> text_member(const core::Json& locator, const char* key) {
    if (!locator.is_object()) return std::nullopt;
    auto it = locator.find(key);
    if (it == locator.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool allows_workspace(const RemoteScopeSnapshot& s, std::string_view workspace_id,
                      const std::optional<std::string>& case_id) {
    if (s.scope_kind == "all_active") return true;
    if (std::find(s.workspace_ids.begin(), s.workspace_ids.end(), workspace_id) != s.workspace_ids.end()) return true;
    return case_id && remote_scope_allows_case(s, *case_id);
}

}  // namespace

std::string canonical_locator_text(const core::Json& locator) {
    return sorted(locator).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

BindingResult<std::string> issue_remote_opaque_reference(const db::V5Database& database,
                                                         const RemoteChannelBinding& binding,
                                                         std::string_view scope_snapshot_id,
                                                         std::string_view entity_kind, std::string_view entity_id,
                                                         const core::Json& locator, const core::Clock& clock) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    return issue_on(conn->get(), binding, scope_snapshot_id, entity_kind, entity_id, locator, clock);
}

BindingResult<std::string> issue_remote_opaque_reference_in_transaction(
    db::Connection& txn, const RemoteChannelBinding& binding, std::string_view scope_snapshot_id,
    std::string_view entity_kind, std::string_view entity_id, const core::Json& locator, const core::Clock& clock) {
    return issue_on(txn, binding, scope_snapshot_id, entity_kind, entity_id, locator, clock);
}

BindingResult<std::string> issue_remote_opaque_reference_until(db::Connection& txn,
                                                               const RemoteChannelBinding& binding,
                                                               std::string_view scope_snapshot_id,
                                                               std::string_view entity_kind, std::string_view entity_id,
                                                               const core::Json& locator, core::SystemTime expires_at,
                                                               core::SystemTime now) {
    const std::string reference = new_reference_text();
    auto inserted = txn.execute(
        "INSERT INTO remote_opaque_references (opaque_ref, binding_id, binding_revision, scope_snapshot_id, "
        "entity_kind, entity_id, locator_json, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        reference, binding.id, binding.binding_revision, std::string(scope_snapshot_id), std::string(entity_kind),
        std::string(entity_id), canonical_locator_text(locator), core::format_rfc3339(expires_at),
        core::format_rfc3339(now));
    if (!inserted) return std::unexpected(database_failure(inserted.error()));
    return reference;
}

BindingResult<ResolvedRemoteReference> resolve_remote_opaque_reference(const db::V5Database& database,
                                                                       const RemoteChannelBinding& binding,
                                                                       const RemoteScopeSnapshot& snapshot,
                                                                       std::string_view reference,
                                                                       const core::Clock& clock) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    return resolve_remote_opaque_reference(conn->get(), binding, snapshot, reference, clock);
}

BindingResult<ResolvedRemoteReference> resolve_remote_opaque_reference(db::Connection& conn,
                                                                       const RemoteChannelBinding& binding,
                                                                       const RemoteScopeSnapshot& snapshot,
                                                                       std::string_view reference,
                                                                       const core::Clock& clock) {
    ResolvedRemoteReference r;
    {
        auto rows = conn.query(
            "SELECT binding_id, binding_revision, scope_snapshot_id, entity_kind, entity_id, locator_json, expires_at "
            "FROM remote_opaque_references WHERE opaque_ref = ?1",
            std::string(reference));
        if (!rows) return std::unexpected(database_failure(rows.error()));
        auto step = rows->step();
        if (!step) return std::unexpected(database_failure(step.error()));
        if (!*step) return std::unexpected(invalid_ref());
        if (rows->column_text(0) != binding.id || rows->column_int64(1) != binding.binding_revision ||
            rows->column_text(2) != snapshot.snapshot_id)
            return std::unexpected(invalid_ref());
        const auto expires = core::parse_rfc3339(rows->column_text(6));
        if (!expires || !(clock.now() < *expires)) return std::unexpected(invalid_ref());
        auto locator = core::parse_json(rows->column_text(5));
        if (!locator) return std::unexpected(invalid_ref());
        r.entity_kind = rows->column_text(3);
        r.entity_id = rows->column_text(4);
        r.locator = std::move(*locator);
    }
    const auto case_id = text_member(r.locator, "case_id");
    const std::string& k = r.entity_kind;
    std::string check;
    std::vector<std::string> args;
    if (k == "case") {
        if (!remote_scope_allows_case(snapshot, r.entity_id)) return std::unexpected(violation());
        check = "SELECT EXISTS (SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL "
                "AND matter_kind = 'litigation')";
        args = {r.entity_id, binding.data_space_id};
    } else if (k == "todo" || k == "material" || k == "citation") {
        if (!case_id || !remote_scope_allows_case(snapshot, *case_id)) return std::unexpected(violation());
        if (k == "todo") {
            check = "SELECT EXISTS (SELECT 1 FROM work_items WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3 "
                    "AND deadline_id IS NULL AND legacy_occurred_at IS NULL AND origin = 'native')";
            args = {r.entity_id, binding.data_space_id, *case_id};
        } else {
            const auto markdown_ref = text_member(r.locator, "markdown_ref");
            if (!markdown_ref) return std::unexpected(invalid_ref());
            check = "SELECT EXISTS (SELECT 1 FROM document_links l JOIN source_views v ON v.document_link_id = l.id "
                    "AND v.data_space_id = l.data_space_id WHERE l.id = ?1 AND l.data_space_id = ?2 AND "
                    "l.case_file_id = ?3 AND l.unlinked_at IS NULL AND v.state = 'active' AND v.quality_state IN "
                    "('verified', 'partial') AND v.markdown_ref = ?4)";
            args = {r.entity_id, binding.data_space_id, *case_id, *markdown_ref};
        }
    } else if (k == "workspace") {
        if (!allows_workspace(snapshot, r.entity_id, case_id)) return std::unexpected(violation());
        check = "SELECT EXISTS (SELECT 1 FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND "
                "archived_at IS NULL AND workspace_purpose = 'user' AND "
                "((case_id IS NULL AND ?3 IS NULL) OR case_id = ?3))";
        args = {r.entity_id, binding.data_space_id};
    } else if (k == "run" || k == "task" || k == "document" || k == "conversation" || k == "document_version" ||
               k == "user_input_request") {
        const auto workspace_id = text_member(r.locator, "workspace_id");
        if (!workspace_id || !allows_workspace(snapshot, *workspace_id, case_id)) return std::unexpected(violation());
        if (k == "conversation") {
            // The chat's tie under this binding, to the workspace it names.
            check = "SELECT EXISTS (SELECT 1 FROM remote_transport_conversations WHERE id = ?1 AND data_space_id = ?2 "
                    "AND workspace_id = ?3 AND binding_id = ?4)";
            args = {r.entity_id, binding.data_space_id, *workspace_id, binding.id};
        } else if (k == "run") {
            const auto session_id = text_member(r.locator, "session_id");
            if (!session_id) return std::unexpected(invalid_ref());
            check = "SELECT EXISTS (SELECT 1 FROM agent_runs WHERE id = ?1 AND data_space_id = ?2 AND session_id = ?3)";
            args = {r.entity_id, binding.data_space_id, *session_id};
        } else if (k == "document") {
            // A live document of the workspace the reference was issued for.
            check = "SELECT EXISTS (SELECT 1 FROM workbench_documents WHERE id = ?1 AND data_space_id = ?2 AND "
                    "workspace_id = ?3 AND archived_at IS NULL)";
            args = {r.entity_id, binding.data_space_id, *workspace_id};
        } else if (k == "document_version") {
            // One saved version ("<document>@<version>") of such a document.
            const auto document_id = text_member(r.locator, "document_id");
            const auto& v = r.locator.is_object() && r.locator.contains("version") ? r.locator["version"] : core::Json();
            if (!document_id || !v.is_number_integer() || v.get<std::int64_t>() < 1 ||
                r.entity_id != *document_id + "@" + std::to_string(v.get<std::int64_t>()))
                return std::unexpected(invalid_ref());
            check = "SELECT EXISTS (SELECT 1 FROM workbench_documents d JOIN workbench_document_versions x ON "
                    "x.document_id = d.id WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.workspace_id = ?3 AND "
                    "d.archived_at IS NULL AND x.version = CAST(?4 AS INTEGER))";
            args = {*document_id, binding.data_space_id, *workspace_id, std::to_string(v.get<std::int64_t>())};
        } else if (k == "user_input_request") {
            // A question a run of the workspace asked the lawyer.
            check = "SELECT EXISTS (SELECT 1 FROM workbench_user_input_requests WHERE request_id = ?1 AND "
                    "data_space_id = ?2 AND workspace_id = ?3)";
            args = {r.entity_id, binding.data_space_id, *workspace_id};
        } else {
            // Issued by the governed tasks this program does not run yet;
            // none can be current.
            return std::unexpected(invalid_ref());
        }
    } else {
        return std::unexpected(violation());
    }
    db::DbResult<db::Statement> rows = std::unexpected(db::DbError{});
    if (k == "workspace") {
        rows = conn.query(check, args[0], args[1], case_id);
    } else if (args.size() == 2) {
        rows = conn.query(check, args[0], args[1]);
    } else if (args.size() == 3) {
        rows = conn.query(check, args[0], args[1], args[2]);
    } else {
        rows = conn.query(check, args[0], args[1], args[2], args[3]);
    }
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step || rows->column_int64(0) != 1) return std::unexpected(invalid_ref());
    return r;
}

}  // namespace qm::feishu_bot
