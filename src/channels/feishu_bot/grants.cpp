/*
 * Manages time-limited write grants for a channel binding: which cases, workspaces and skills it
 * may use. Untyped input is decoded into a selection, confirming it freezes the skills and scope
 * into snapshots and stores an enabled grant row pointing at them, and status is read back from
 * that row until it expires or is revoked. Grants are tied to one binding revision, so status and
 * revocation match on both id and revision. Failures travel as RemoteBridgeError values, and each
 * write transaction takes effect only at its commit.
 */
#include <algorithm>
#include <iterator>
#include <set>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/scope.h"
#include "models/skills/snapshots.h"
#include "workspace/workbench/workspaces.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
// Keeps the database's own error text, unlike the validation errors here, which carry an empty
// message.
RemoteBridgeError database_failure(const db::DbError& e) { return {BK::Database, e.text()}; }

// Accepts 1 to max_bytes bytes of ASCII letters, digits and the characters in extra. Explicit
// ranges keep the result independent of locale and reject every non-ASCII byte. With extra "-_",
// "deploy-v2" passes and "a b" fails on the space.
bool plain_name(std::string_view s, std::string_view extra, std::size_t max_bytes) {
    if (s.empty() || s.size() > max_bytes) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

// The closed list of accepted lifetimes, in hours: 7 days is 7 * 24 = 168 and 30 days is 720.
// Decoding and confirming both go through it, so a new lifetime needs adding only here.
std::optional<std::int64_t> ttl_hours(std::string_view ttl) {
    if (ttl == "24h") return 24;
    if (ttl == "7d") return 168;
    if (ttl == "30d") return 720;
    return std::nullopt;
}

// Counts the elements of stored JSON while checking its shape. "[]" gives 0, whereas unparsable
// text, a non-array or an element such as a number gives nullopt, so callers can tell empty from
// malformed. Objects are allowed because allowed_skills_json holds one object per skill, while
// strings cover plain id lists.
std::optional<std::int64_t> array_size(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (const auto& v : *parsed) {
        if (!v.is_string() && !v.is_object()) return std::nullopt;
    }
    return static_cast<std::int64_t>(parsed->size());
}

}  // namespace

// Every key is present in the output; an unset timestamp becomes JSON null rather than being left
// out.
core::Json feishu_write_grant_status_json(const FeishuWriteGrantStatus& s) {
    auto opt = [](const std::optional<std::string>& t) { return t ? core::Json(*t) : core::Json(nullptr); };
    return core::Json{{"enabled", s.enabled},
                      {"confirmedAt", opt(s.confirmed_at)},
                      {"expiresAt", opt(s.expires_at)},
                      {"selectedCaseCount", s.selected_case_count},
                      {"selectedWorkspaceCount", s.selected_workspace_count},
                      {"allowedSkillCount", s.allowed_skill_count},
                      {"paidLimit", s.paid_limit}};
}

// Returns the oldest live standalone user workspace bearing the fixed title, with id breaking ties
// on created_at, so repeated calls settle on the same row. No match is an empty optional, not an
// error, which is what lets confirm_write_grant create one.
BindingResult<std::optional<std::string>> find_mobile_assistant_workspace(const db::V5Database& database,
                                                                         std::string_view data_space_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    auto rows = (*conn)->query(
        "SELECT id FROM workbench_workspaces WHERE data_space_id = ?1 AND scope_kind = 'standalone' AND case_id IS NULL "
        "AND archived_at IS NULL AND workspace_purpose = 'user' AND title = ?2 ORDER BY created_at, id LIMIT 1",
        std::string(data_space_id), std::string(kMobileAssistantWorkspaceTitle));
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step) return std::optional<std::string>();
    return std::optional<std::string>(rows->column_text(0));
}

// Works in stages: validate the request, ensure the mobile assistant workspace, reload the
// binding, freeze skills and scope, then swap the grant in one transaction. The earlier stages
// write outside that final transaction, so a late rejection leaves the previous grant enabled but
// may leave a new workspace or scope snapshot behind.
BindingResult<FeishuWriteGrantStatus> confirm_write_grant(const db::V5Database& database,
                                                          const RemoteChannelBinding& binding,
                                                          FeishuWriteGrantSelection selection,
                                                          const RemoteProvenance& provenance) {
    // The emptiness test has to run before the mobile assistant workspace is appended below; after
    // that workspace_ids is never empty and a request that selected nothing would pass.
    if (selection.paid_limit != 0 || (selection.case_ids.empty() && selection.workspace_ids.empty()))
        return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    const auto hours = ttl_hours(selection.ttl);
    if (!hours) return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    if (binding.state != "active") return std::unexpected(RemoteBridgeError{BK::BindingInactive, {}});

    // The mobile assistant workspace is part of every grant.
    auto workspace = find_mobile_assistant_workspace(database, binding.data_space_id);
    if (!workspace) return std::unexpected(workspace.error());
    if (!*workspace) {
        // The inner block ends the lifetime of the connection and its rows before the write
        // transaction is opened. The oldest principal of the data space is used, and a space
        // without one yields ScopeViolation since there is nobody to create the workspace under.
        std::string principal;
        {
            auto conn = database.acquire();
            if (!conn) return std::unexpected(database_failure(conn.error()));
            auto rows = (*conn)->query(
                "SELECT id FROM execution_principals WHERE data_space_id = ?1 ORDER BY created_at, id LIMIT 1",
                binding.data_space_id);
            if (!rows) return std::unexpected(database_failure(rows.error()));
            auto step = rows->step();
            if (!step) return std::unexpected(database_failure(step.error()));
            if (!*step) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
            principal = rows->column_text(0);
        }
        // Committed on its own, ahead of the grant. If a later step rejects the request the
        // workspace stays, and the next attempt finds it by title instead of creating another.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(database_failure(txn.error()));
        auto made = workbench::create_workbench_workspace(txn->conn(), kMobileAssistantWorkspaceTitle,
                                                          binding.data_space_id, principal,
                                                          workbench::WorkspaceScope::standalone());
        if (!made) return std::unexpected(RemoteBridgeError{BK::Domain, made.error().text()});
        if (auto committed = txn->commit(); !committed) return std::unexpected(database_failure(committed.error()));
        *workspace = made->id;
    }
    // The user may have picked this workspace already; adding it again would put the id in the
    // scope twice and raise the workspace count shown in the status.
    if (std::find(selection.workspace_ids.begin(), selection.workspace_ids.end(), **workspace) ==
        selection.workspace_ids.end())
        selection.workspace_ids.push_back(**workspace);

    // The binding must not have moved since the bot loaded it.
    RemoteChannelBinding current;
    {
        // Looked up by transport, tenant and user rather than by id, so an identity that now
        // belongs to a different binding is caught by the id comparison that follows. For example,
        // a caller holding revision 4 when the row is at 5 gets BindingInactive.
        auto loaded = load_binding_by_identity(database, binding.transport, binding.tenant_id, binding.user_id);
        if (!loaded) return std::unexpected(loaded.error());
        current = *loaded;
    }
    if (current.id != binding.id || current.state != "active" || current.binding_revision != binding.binding_revision)
        return std::unexpected(RemoteBridgeError{BK::BindingInactive, {}});

    // The set removes duplicates and fixes the order: "b", "a", "b" becomes "a", "b". The same
    // sequence feeds the skill snapshot and the stored JSON, so the later skill count is of
    // distinct names, here 2.
    const std::set<std::string> names(selection.allowed_skill_names.begin(), selection.allowed_skill_names.end());
    for (const auto& n : names) {
        if (!plain_name(n, "-_", 128)) return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    }
    // Freezing resolves the names to concrete revisions. The loop below then requires an entry for
    // each requested name, so a partial snapshot fails the whole request, and records revision id
    // and content hash so the grant refers to exact content rather than just a name.
    auto skills = skills::freeze_named_skill_set_snapshot(database.pool(), current.data_space_id,
                                                          std::vector<std::string>(names.begin(), names.end()));
    if (!skills) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    core::Json allowed = core::Json::array();
    for (const auto& n : names) {
        auto entry = std::find_if(skills->entries.begin(), skills->entries.end(),
                                  [&](const skills::SkillSetSnapshotEntry& e) { return e.name == n; });
        if (entry == skills->entries.end()) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
        allowed.push_back(core::Json{{"name", n}, {"revision_id", entry->revision_id},
                                     {"content_sha256", entry->content_sha256.hex()}});
    }
    // The extra characters admit the labels built by provenance_label: "runtime@sha256:" plus 64
    // hex digits is 79 bytes, within the 128 limit.
    for (const auto* text : {&provenance.provider_provenance, &provenance.model_provenance, &provenance.runtime_provenance}) {
        if (!plain_name(*text, "+-.:@_", 128)) return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    }
    // Uses the reloaded binding and the selection including the appended workspace. The lifetime
    // in hours is handed over here, and the grant later copies the resulting expires_at instead of
    // computing its own.
    auto snapshot = create_remote_scope_snapshot(
        database, current, SelectedScope{selection.case_ids, selection.workspace_ids, governed_capabilities()},
        RemoteScopeProvenance{provenance.provider_provenance, provenance.model_provenance, provenance.runtime_provenance,
                              0, *hours});
    if (!snapshot) return std::unexpected(snapshot.error());

    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(database_failure(txn.error()));
    {
        // Repeats the binding check under the write transaction, because the binding could have
        // changed since it was reloaded. The join also proves that the new snapshot belongs to
        // this binding, revision and data space and has not expired. julianday compares points in
        // time, so differing timestamp spellings do not matter as they would in a text comparison.
        auto rows = txn->conn().query(
            "SELECT 1 FROM remote_channel_bindings b JOIN remote_scope_snapshots s ON s.snapshot_id = ?3 AND "
            "s.binding_id = b.id AND s.binding_revision = b.binding_revision AND s.data_space_id = b.data_space_id AND "
            "s.scope_kind = 'selected' AND julianday(s.expires_at) > julianday(?4) "
            "WHERE b.id = ?1 AND b.binding_revision = ?2 AND b.state = 'active'",
            current.id, current.binding_revision, snapshot->snapshot_id, now);
        if (!rows) return std::unexpected(database_failure(rows.error()));
        auto step = rows->step();
        if (!step) return std::unexpected(database_failure(step.error()));
        if (!*step) return std::unexpected(RemoteBridgeError{BK::BindingInactive, {}});
    }
    // Matches on binding_id alone, so grants from earlier revisions are switched off too. Running
    // it before the insert, in the same transaction, leaves the new row as the binding's only
    // enabled grant; no rows changed is fine for a first grant.
    if (auto off = txn->conn().execute(
            "UPDATE remote_governed_write_grants SET enabled = 0, updated_at = ?1 WHERE binding_id = ?2 AND enabled = 1",
            now, current.id);
        !off)
        return std::unexpected(database_failure(off.error()));
    // ?7 fills both confirmed_at and updated_at, so a fresh grant has equal values. expires_at
    // comes from the snapshot, which makes grant and scope lapse together.
    if (auto put = txn->conn().execute(
            "INSERT INTO remote_governed_write_grants (scope_snapshot_id, binding_id, binding_revision, "
            "skill_set_snapshot_id, skill_provenance_sha256, allowed_skills_json, enabled, confirmed_at, expires_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?7)",
            snapshot->snapshot_id, current.id, current.binding_revision, skills->id, skills->content_digest.hex(),
            allowed.dump(), now, snapshot->expires_at);
        !put)
        return std::unexpected(database_failure(put.error()));
    if (auto committed = txn->commit(); !committed) return std::unexpected(database_failure(committed.error()));
    // Read after the commit, so the caller sees the stored state. Passing the original binding
    // works because its id and revision were checked equal to the reloaded ones.
    return load_write_grant_status(database, binding);
}

// Reports the enabled, unexpired grant for exactly this binding revision. Expiry is judged at read
// time, so a row can still have enabled = 1 in the table and yet not be reported.
BindingResult<FeishuWriteGrantStatus> load_write_grant_status(const db::V5Database& database,
                                                              const RemoteChannelBinding& binding) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    auto rows = (*conn)->query(
        "SELECT g.confirmed_at, g.expires_at, s.case_ids_json, s.workspace_ids_json, COALESCE(s.paid_limit, 0), "
        "g.allowed_skills_json FROM remote_governed_write_grants g JOIN remote_scope_snapshots s ON "
        "s.snapshot_id = g.scope_snapshot_id AND s.binding_id = g.binding_id AND s.binding_revision = g.binding_revision "
        "WHERE g.binding_id = ?1 AND g.binding_revision = ?2 AND g.enabled = 1 AND "
        "julianday(g.expires_at) > julianday(?3) LIMIT 1",
        binding.id, binding.binding_revision, core::now_rfc3339());
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    // No live grant is a normal answer: a default-constructed status, not an error.
    if (!*step) return FeishuWriteGrantStatus{};
    const auto cases = array_size(rows->column_text(2));
    const auto workspaces = array_size(rows->column_text(3));
    const auto skills = array_size(rows->column_text(5));
    // Stored lists that do not parse as expected are reported as an error rather than as a count
    // of zero, which would look like a valid narrow grant.
    if (!cases || !workspaces || !skills) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    return FeishuWriteGrantStatus{true,     rows->column_text(0), rows->column_text(1), *cases, *workspaces, *skills,
                                  rows->column_int64(4)};
}

// Turns off the grant and ends the work queued under it in one transaction, so no committed state
// has the grant revoked with its listed tasks still open. Expiry is not checked, so an enabled but
// already expired grant can be revoked as well.
BindingResult<void> revoke_write_grants(const db::V5Database& database, const RemoteChannelBinding& binding) {
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(database_failure(txn.error()));
    // The EXISTS clause requires the binding to be active and still at the caller's revision. Any
    // mismatch changes 0 rows, and so does a second revoke, since enabled is then already 0; both
    // end as RevisionConflict.
    auto off = txn->conn().execute(
        "UPDATE remote_governed_write_grants SET enabled = 0, updated_at = ?1 WHERE binding_id = ?2 AND "
        "binding_revision = ?3 AND enabled = 1 AND EXISTS (SELECT 1 FROM remote_channel_bindings b WHERE "
        "b.id = remote_governed_write_grants.binding_id AND b.binding_revision = "
        "remote_governed_write_grants.binding_revision AND b.state = 'active')",
        now, binding.id, binding.binding_revision);
    if (!off) return std::unexpected(database_failure(off.error()));
    if (*off != 1) return std::unexpected(RemoteBridgeError{BK::RevisionConflict, {}});  // dropped: rolled back
    // Tasks already in a final state are outside the list and keep their outcome. Having no open
    // tasks is not an error, so the row count is not checked.
    if (auto tasks = txn->conn().execute(
            "UPDATE remote_task_queue SET state = 'failed', error_code = 'remote_scope_rejected', updated_at = ?1, "
            "terminal_at = ?1 WHERE binding_id = ?2 AND binding_revision = ?3 AND state IN ('queued', 'running', "
            "'uncertain')",
            now, binding.id, binding.binding_revision);
        !tasks)
        return std::unexpected(database_failure(tasks.error()));
    // Only file deliveries are failed; other delivery kinds for the binding stay as they are and
    // can still go out.
    if (auto files = txn->conn().execute(
            "UPDATE feishu_delivery_outbox SET state = 'failed', last_error_code = 'remote_scope_rejected', "
            "updated_at = ?1 WHERE binding_id = ?2 AND binding_revision = ?3 AND delivery_kind = 'send_file' AND "
            "state IN ('pending', 'uncertain')",
            now, binding.id, binding.binding_revision);
        !files)
        return std::unexpected(database_failure(files.error()));
    if (auto committed = txn->commit(); !committed) return std::unexpected(database_failure(committed.error()));
    return {};
}

// Collects the choices a user can pick from together with the current grant status. The connection
// used for the lists goes out of scope before load_write_grant_status acquires its own, so this
// call does not hold two at once.
BindingResult<FeishuWriteGrantSetup> load_write_grant_setup(const db::V5Database& database,
                                                            const RemoteChannelBinding& binding) {
    FeishuWriteGrantSetup setup;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(database_failure(conn.error()));
        // Runs a query whose only parameter is the data space and whose first two columns are id
        // and label, appending each row to the target. It loops until step reports no more rows;
        // after a failure the partly filled setup is discarded by the caller's early return.
        auto read = [&](const char* sql, std::vector<WriteGrantChoice>& into) -> BindingResult<void> {
            auto rows = (*conn)->query(sql, binding.data_space_id);
            if (!rows) return std::unexpected(database_failure(rows.error()));
            for (;;) {
                auto step = rows->step();
                if (!step) return std::unexpected(database_failure(step.error()));
                if (!*step) return {};
                into.push_back({rows->column_text(0), rows->column_text(1)});
            }
        };
        if (auto r = read("SELECT id, title FROM case_files WHERE data_space_id = ?1 AND archived_at IS NULL "
                          "ORDER BY updated_at DESC, id",
                          setup.cases);
            !r)
            return std::unexpected(r.error());
        if (auto r = read("SELECT id, title FROM workbench_workspaces WHERE data_space_id = ?1 AND archived_at IS NULL "
                          "AND scope_kind = 'standalone' ORDER BY updated_at DESC, id",
                          setup.workspaces);
            !r)
            return std::unexpected(r.error());
        // The name is selected twice because a skill's choice id is its name, the form in which
        // allowed_skill_names refers to skills. The inner join drops skills without a matching
        // current revision of kind 'instruction'.
        if (auto r = read("SELECT s.name, s.name FROM skills s JOIN skill_revisions r ON r.id = s.current_revision_id "
                          "AND r.skill_id = s.id AND r.data_space_id = s.data_space_id AND r.content_kind = "
                          "'instruction' WHERE s.data_space_id = ?1 AND s.lifecycle_state = 'installed' AND "
                          "s.enabled = 1 AND s.incompatible_reason IS NULL ORDER BY s.name",
                          setup.skills);
            !r)
            return std::unexpected(r.error());
    }
    auto status = load_write_grant_status(database, binding);
    if (!status) return std::unexpected(status.error());
    setup.status = *status;
    return setup;
}

core::Json feishu_write_grant_setup_json(const FeishuWriteGrantSetup& setup) {
    auto list = [](const std::vector<WriteGrantChoice>& choices) {
        core::Json a = core::Json::array();
        for (const auto& c : choices) a.push_back(core::Json{{"id", c.id}, {"label", c.label}});
        return a;
    };
    return core::Json{{"cases", list(setup.cases)},
                      {"workspaces", list(setup.workspaces)},
                      {"skills", list(setup.skills)},
                      {"status", feishu_write_grant_status_json(setup.status)}};
}

// Produces "label@sha256:digest", so the inputs can be compared for change without being stored
// themselves.
std::string provenance_label(std::string_view label, std::string_view bytes) {
    return std::string(label) + "@sha256:" + core::sha256_hex(bytes);
}

// Derives three labels, each changing only with its own inputs. The model digest includes the
// provider id, so the same model id under two providers gets different labels.
RemoteProvenance compute_remote_provenance(const AcceptedRemoteProvider& provider, const core::Json& runtime) {
    // Compact output without indentation gives the hash a fixed text form. The replace handler
    // substitutes invalid UTF-8, where the default handler would throw.
    const auto compact = [](const core::Json& v) { return v.dump(-1, ' ', false, core::Json::error_handler_t::replace); };
    core::Json provider_json{{"provider_id", provider.provider_id},
                             {"credential_handle", provider.credential_handle},
                             {"credential_revision", provider.credential_revision}};
    // The key is added only when an endpoint is set, so providers without one hash the three basic
    // fields alone.
    if (provider.custom_endpoint) provider_json["custom_endpoint"] = *provider.custom_endpoint;
    const core::Json model_json{{"provider_id", provider.provider_id}, {"model_id", provider.model_id}};
    return {provenance_label("pi-provider", compact(provider_json)), provenance_label("pi-model", compact(model_json)),
            provenance_label("runtime", compact(runtime))};
}

// Accepts either an object with exactly the six keys or an array of six values in kKeys order.
// Both forms are reduced to one positional list, so the order of kKeys fixes the meaning of
// values[0] to values[5] and must change together with those uses. Any shape mismatch gives
// nullopt.
std::optional<DecodedWriteGrantSelection> decode_write_grant_selection(const core::Json& input) {
    static constexpr const char* kKeys[] = {"caseIds", "workspaceIds", "allowedSkillNames",
                                            "paidLimit", "confirmAllCapabilities", "ttl"};
    std::vector<const core::Json*> values;
    if (input.is_object()) {
        // Object keys are unique, so a size of six with all six names found also rules out unknown
        // keys.
        if (input.size() != std::size(kKeys)) return std::nullopt;
        for (const char* key : kKeys) {
            auto it = input.find(key);
            if (it == input.end()) return std::nullopt;
            values.push_back(&*it);
        }
    } else if (input.is_array() && input.size() == std::size(kKeys)) {
        for (const auto& v : input) values.push_back(&v);
    } else {
        return std::nullopt;
    }
    // An empty array is a valid empty list, but a single non-string element rejects the whole
    // list.
    const auto texts = [](const core::Json& v) -> std::optional<std::vector<std::string>> {
        if (!v.is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& t : v) {
            if (!t.is_string()) return std::nullopt;
            out.push_back(t.get<std::string>());
        }
        return out;
    };
    DecodedWriteGrantSelection d;
    auto cases = texts(*values[0]);
    auto workspaces = texts(*values[1]);
    auto skills = texts(*values[2]);
    if (!cases || !workspaces || !skills) return std::nullopt;
    const core::Json& paid = *values[3];
    // is_number_integer is also true for unsigned values, so 9223372036854775808 would get through
    // and turn negative when read as int64; the bound stops it. Floats such as 0.0 are refused.
    // Nonzero integers decode here and are turned down by confirm_write_grant.
    if (!paid.is_number_integer() ||
        (paid.is_number_unsigned() && paid.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        return std::nullopt;
    if (!values[4]->is_boolean()) return std::nullopt;
    const core::Json& ttl = *values[5];
    std::string ttl_text;
    // The lifetime may be a plain string or an object with one key and a null value: "7d" and
    // {"7d": null} both give "7d".
    if (ttl.is_string()) {
        ttl_text = ttl.get<std::string>();
    } else if (ttl.is_object() && ttl.size() == 1 && ttl.begin().value().is_null()) {
        ttl_text = ttl.begin().key();
    } else {
        return std::nullopt;
    }
    if (!ttl_hours(ttl_text)) return std::nullopt;
    d.selection = {std::move(*cases), std::move(*workspaces), std::move(*skills), paid.get<std::int64_t>(), ttl_text};
    // Passed on as received, so false still decodes successfully and the caller has to act on it.
    d.confirm_all = values[4]->get<bool>();
    return d;
}

}  // namespace qm::feishu_bot
