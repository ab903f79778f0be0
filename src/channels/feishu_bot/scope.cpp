/*
 * Freezes what a phone binding may reach into rows of remote_scope_snapshots and decides later
 * whether such a row, or a write grant built on it, still holds. A snapshot's id is the SHA-256 of
 * its own content, so loading recomputes the digest and refuses a row that no longer matches.
 * Reads for a request check the binding first, then the snapshot, then the capability; grant reads
 * add the sealed skill set the grant was made for. Functions taking a database acquire a
 * connection and pass it on, while those taking a connection run on the caller's. Failures come
 * back as values, mostly ScopeViolation without detail.
 */
#include "channels/feishu_bot/scope.h"

#include <algorithm>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "models/skills/snapshots.h"
#include "sqlite3.h"

namespace qm::feishu_bot {

namespace {

// Keeps the database's own text as detail, unlike the two refusals below.
RemoteBridgeError database_failure(const db::DbError& e) { return {RemoteBridgeError::Kind::Database, e.text()}; }
// Carries no detail, so a caller cannot tell from the error which check refused it.
RemoteBridgeError violation() { return {RemoteBridgeError::Kind::ScopeViolation, {}}; }
RemoteBridgeError inactive() { return {RemoteBridgeError::Kind::BindingInactive, {}}; }

// The digest depends on order, so equal sets must be written alike: {"b", "a", "b"} becomes {"a",
// "b"}. The sort has to come first because std::unique drops only neighbouring duplicates.
std::vector<std::string> normalised(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Its output is hashed into snapshot ids and stored in the JSON columns. Changing the indent or
// the escaping of non-ASCII text could give stored snapshots another digest, and they would then
// be refused on load.
std::string compact(const core::Json& value) {
    // Ids and provenance texts are our own; a text that is no UTF-8 is
    // replaced rather than thrown.
    return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// Starts from an explicit array so that an empty list is written as [] and not as null, which
// read_string_array would refuse.
core::Json string_array(const std::vector<std::string>& list) {
    core::Json a = core::Json::array();
    for (const auto& s : list) a.push_back(s);
    return a;
}

// Gives none for text that does not parse, for anything but an array, and for an array with even
// one element that is not a string. An empty array is valid and gives an empty list.
std::optional<std::vector<std::string>> read_string_array(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *parsed) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// An unknown id is reported as BindingInactive, the same answer as for a binding that is no longer
// active. The state itself is only read here; the callers compare it.
BindingResult<RemoteChannelBinding> load_binding(db::Connection& conn, std::string_view id) {
    auto rows = conn.query(
        "SELECT id, transport, tenant_id, user_id, data_space_id, binding_revision, state FROM remote_channel_bindings "
        "WHERE id = ?1",
        std::string(id));
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step) return std::unexpected(inactive());
    return RemoteChannelBinding{rows->column_text(0), rows->column_text(1),      rows->column_text(2),
                                rows->column_text(3), rows->column_text(4),      rows->column_int64(5),
                                rows->column_text(6)};
}

// True only for a row of this data space that is not archived. The table name is joined into the
// SQL because a name cannot be bound as a parameter, so it must stay a literal from this code; the
// ids are bound.
BindingResult<bool> live_row(db::Connection& conn, std::string_view table, std::string_view id,
                             std::string_view data_space_id) {
    auto rows = conn.query("SELECT EXISTS (SELECT 1 FROM " + std::string(table) +
                               " WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL)",
                           std::string(id), std::string(data_space_id));
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    // EXISTS yields one row holding 0 or 1, so a missing record shows as 0 and not as an empty
    // result.
    return *step && rows->column_int64(0) == 1;
}

}  // namespace

// load_active_write_grant demands every name in this list. Adding one makes it refuse grants whose
// frozen snapshot lacks the new name, until a snapshot that holds it is granted. Creating a
// snapshot does not check its capabilities against the list.
const std::vector<std::string>& governed_capabilities() {
    static const std::vector<std::string> names = {
        "ask_user.answer", "conversation.map", "conversation.message", "delivery.write", "document.read",
        "document.write",  "material.read",    "navigation.read",      "restricted.approve", "run.control",
        "run.progress",    "skill.run",        "task.approve",         "task.queue",         "todo.delete",
        "todo.write"};
    return names;
}

// Hashes the lists in the order given, so callers pass them normalised or exactly as stored.
// ttl_hours and the creation time stay out: loading does not read either back and could not
// rebuild the digest from them.
std::string scope_snapshot_digest(std::string_view binding_id, std::int64_t binding_revision,
                                  std::string_view data_space_id, std::string_view scope_kind,
                                  const std::vector<std::string>& case_ids,
                                  const std::vector<std::string>& workspace_ids,
                                  const std::vector<std::string>& capabilities,
                                  const std::optional<RemoteScopeProvenance>& provenance, std::string_view expires_at) {
    core::Json doc = core::Json::object();
    doc["binding_id"] = std::string(binding_id);
    doc["binding_revision"] = binding_revision;
    doc["data_space_id"] = std::string(data_space_id);
    doc["scope_kind"] = std::string(scope_kind);
    doc["case_ids"] = string_array(case_ids);
    doc["workspace_ids"] = string_array(workspace_ids);
    doc["capabilities"] = string_array(capabilities);
    if (provenance) {
        doc["paid_limit"] = provenance->paid_limit;
        doc["provider_provenance"] = provenance->provider_provenance;
        doc["model_provenance"] = provenance->model_provenance;
        doc["runtime_provenance"] = provenance->runtime_provenance;
    } else {
        // The four members are written as null instead of being left out. Dropping them would
        // change the digest of each snapshot stored without provenance.
        doc["paid_limit"] = nullptr;
        doc["provider_provenance"] = nullptr;
        doc["model_provenance"] = nullptr;
        doc["runtime_provenance"] = nullptr;
    }
    doc["expires_at"] = std::string(expires_at);
    return core::sha256_hex(compact(doc));
}

// Normalises the request, checks that the selected ids are live, fixes the expiry, derives the id
// and inserts the row, in that order, so a refusal leaves nothing stored. The binding is taken as
// given: its state is not checked here, which freeze_remote_scope_for_binding does before calling.
BindingResult<RemoteScopeSnapshot> create_remote_scope_snapshot(const db::V5Database& database,
                                                                const RemoteChannelBinding& binding,
                                                                const RemoteScopeRequest& request,
                                                                const std::optional<RemoteScopeProvenance>& provenance,
                                                                const core::Clock& clock) {
    RemoteScopeSnapshot s;
    s.binding_id = binding.id;
    s.binding_revision = binding.binding_revision;
    s.data_space_id = binding.data_space_id;
    // Leaves both id lists empty. The reach is then settled when a case is checked, so cases
    // opened after the freeze are covered as well.
    if (const auto* all = std::get_if<AllActiveScope>(&request)) {
        s.scope_kind = "all_active";
        s.capabilities = normalised(all->capabilities);
    } else {
        const auto& selected = std::get<SelectedScope>(request);
        s.scope_kind = "selected";
        s.case_ids = normalised(selected.case_ids);
        s.workspace_ids = normalised(selected.workspace_ids);
        s.capabilities = normalised(selected.capabilities);
    }
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    // Both tables are looked up in the binding's data space. One id that is archived, unknown or
    // from another space refuses the whole request; it is not quietly dropped from the list.
    if (s.scope_kind == "selected") {
        for (const auto& [table, ids] : {std::pair{"case_files", &s.case_ids}, {"workbench_workspaces", &s.workspace_ids}}) {
            for (const auto& id : *ids) {
                auto live = live_row(conn->get(), table, id, s.data_space_id);
                if (!live) return std::unexpected(live.error());
                if (!*live) return std::unexpected(violation());
            }
        }
    }
    const auto now = clock.now();
    // Without provenance a snapshot lives 12 hours: frozen at 08:00, it ends at 20:00. Zero or
    // negative hours are refused, as the snapshot would be expired from the start.
    const std::int64_t hours = provenance ? provenance->ttl_hours : 12;
    if (hours < 1) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::InvalidInput, {}});
    // Formatted once, and the same text goes into the digest, the row and the result. Loading
    // hashes the stored text, so formatting it differently in one place would break the match.
    s.expires_at = core::format_rfc3339(now + std::chrono::hours(hours));
    const std::string created_at = core::format_rfc3339(now);
    // Computed after all other members are final. The expiry is part of it, so the same request
    // frozen at a later time gets another id.
    s.snapshot_id = scope_snapshot_digest(s.binding_id, s.binding_revision, s.data_space_id, s.scope_kind, s.case_ids,
                                          s.workspace_ids, s.capabilities, provenance, s.expires_at);
    // Provenance is stored as four values or four NULLs, never a mixture, which is the rule the
    // loader enforces.
    auto inserted = (*conn)->execute(
        "INSERT INTO remote_scope_snapshots (snapshot_id, binding_id, binding_revision, data_space_id, scope_kind, "
        "case_ids_json, workspace_ids_json, capabilities_json, paid_limit, provider_provenance, model_provenance, "
        "runtime_provenance, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        s.snapshot_id, s.binding_id, s.binding_revision, s.data_space_id, s.scope_kind, compact(string_array(s.case_ids)),
        compact(string_array(s.workspace_ids)), compact(string_array(s.capabilities)),
        provenance ? std::optional<std::int64_t>(provenance->paid_limit) : std::nullopt,
        provenance ? std::optional<std::string>(provenance->provider_provenance) : std::nullopt,
        provenance ? std::optional<std::string>(provenance->model_provenance) : std::nullopt,
        provenance ? std::optional<std::string>(provenance->runtime_provenance) : std::nullopt, s.expires_at, created_at);
    if (!inserted) return std::unexpected(database_failure(inserted.error()));
    return s;
}

// Freezes the scope under the revision the binding has now; a later change of that revision makes
// load_active_remote_scope refuse the snapshot.
BindingResult<RemoteScopeSnapshot> freeze_remote_scope_for_binding(const db::V5Database& database,
                                                                   std::string_view binding_id,
                                                                   const RemoteScopeRequest& request) {
    RemoteChannelBinding binding;
    {
        // The block hands the connection back before create_remote_scope_snapshot acquires its
        // own, so this call does not hold two at once.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(database_failure(conn.error()));
        auto loaded = load_binding(conn->get(), binding_id);
        if (!loaded) return std::unexpected(loaded.error());
        binding = std::move(*loaded);
    }
    if (binding.state != "active") return std::unexpected(inactive());
    return create_remote_scope_snapshot(database, binding, request);
}

BindingResult<RemoteScopeSnapshot> load_remote_scope_snapshot(const db::V5Database& database,
                                                              std::string_view snapshot_id, bool allow_expired,
                                                              const core::Clock& clock) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    return load_remote_scope_snapshot(conn->get(), snapshot_id, allow_expired, clock);
}

// Rebuilds the snapshot from its row and accepts it only when each part reads cleanly and the
// digest comes out as the id. allow_expired waives the expiry and nothing else. An unknown id is a
// ScopeViolation.
BindingResult<RemoteScopeSnapshot> load_remote_scope_snapshot(db::Connection& conn, std::string_view snapshot_id,
                                                              bool allow_expired, const core::Clock& clock) {
    auto rows = conn.query(
        "SELECT snapshot_id, binding_id, binding_revision, data_space_id, scope_kind, case_ids_json, "
        "workspace_ids_json, capabilities_json, paid_limit, provider_provenance, model_provenance, runtime_provenance, "
        "expires_at FROM remote_scope_snapshots WHERE snapshot_id = ?1",
        std::string(snapshot_id));
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step) return std::unexpected(violation());
    // SQLite columns can hold values of another type, and reading a text as an integer converts it
    // silently: '7' would pass as 7. The stored type is checked first, and a mismatch is reported
    // as a database error and not as a refusal.
    if (rows->column_type(2) != SQLITE_INTEGER || (!rows->column_is_null(8) && rows->column_type(8) != SQLITE_INTEGER))
        return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, "remote_scope_snapshots: column type"});
    RemoteScopeSnapshot s;
    s.snapshot_id = rows->column_text(0);
    s.binding_id = rows->column_text(1);
    s.binding_revision = rows->column_int64(2);
    s.data_space_id = rows->column_text(3);
    s.scope_kind = rows->column_text(4);
    const auto paid_limit = rows->column_optional_int64(8);
    const auto provider = rows->column_optional_text(9);
    const auto model = rows->column_optional_text(10);
    const auto runtime = rows->column_optional_text(11);
    s.expires_at = rows->column_text(12);
    const auto expires = core::parse_rfc3339(s.expires_at);
    // An expiry that cannot be parsed is refused even when allow_expired is set.
    if (!expires) return std::unexpected(violation());
    // The expiry instant itself already counts as expired: a snapshot ending at 20:00:00 is
    // refused at 20:00:00.
    if (!allow_expired && clock.now() >= *expires) return std::unexpected(violation());
    auto cases = read_string_array(rows->column_text(5));
    auto workspaces = read_string_array(rows->column_text(6));
    auto capabilities = read_string_array(rows->column_text(7));
    // A damaged list refuses the snapshot. Reading it as empty would hide the damage behind a
    // smaller scope.
    if (!cases || !workspaces || !capabilities) return std::unexpected(violation());
    s.case_ids = std::move(*cases);
    s.workspace_ids = std::move(*workspaces);
    s.capabilities = std::move(*capabilities);
    std::optional<RemoteScopeProvenance> provenance;
    // The digest writes each member as stored: a null provenance text with a
    // limit (or the reverse) cannot come from a snapshot we wrote.
    if (paid_limit || provider || model || runtime) {
        if (!paid_limit || !provider || !model || !runtime) return std::unexpected(violation());
        // The 0 stands in for ttl_hours, which the row does not hold and the digest does not use.
        provenance = RemoteScopeProvenance{*provider, *model, *runtime, *paid_limit, 0};
    }
    // The lists go in as stored, without sorting them again. An added case id, a changed limit, a
    // moved expiry or a mere change of order therefore gives another digest.
    const auto digest = scope_snapshot_digest(s.binding_id, s.binding_revision, s.data_space_id, s.scope_kind,
                                              s.case_ids, s.workspace_ids, s.capabilities, provenance, s.expires_at);
    if (digest != s.snapshot_id) return std::unexpected(violation());
    return s;
}

// The check for a request from the phone: the binding must be active at the revision the caller
// holds, the snapshot unexpired and made for that same binding, and the capability listed in it.
// Which case may be touched is a separate question, answered by remote_scope_allows_case.
BindingResult<std::pair<RemoteChannelBinding, RemoteScopeSnapshot>> load_active_remote_scope(
    const db::V5Database& database, std::string_view binding_id, std::int64_t binding_revision,
    std::string_view snapshot_id, std::string_view capability) {
    RemoteChannelBinding binding;
    {
        // Ends the first use of a connection before the snapshot is loaded through one of its own.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(database_failure(conn.error()));
        auto loaded = load_binding(conn->get(), binding_id);
        if (!loaded) return std::unexpected(loaded.error());
        binding = std::move(*loaded);
    }
    // A caller still holding revision 3 is refused once the binding is at 4, even if it is active
    // again.
    if (binding.state != "active" || binding.binding_revision != binding_revision) return std::unexpected(inactive());
    auto snapshot = load_remote_scope_snapshot(database, snapshot_id, false);
    if (!snapshot) return std::unexpected(snapshot.error());
    // A valid snapshot of another binding, or of an earlier revision of this one, must not lend
    // its rights here, so all three identity fields are compared before the capability counts.
    if (snapshot->binding_id != binding.id || snapshot->binding_revision != binding.binding_revision ||
        snapshot->data_space_id != binding.data_space_id ||
        std::find(snapshot->capabilities.begin(), snapshot->capabilities.end(), capability) ==
            snapshot->capabilities.end())
        return std::unexpected(violation());
    return std::pair{std::move(binding), std::move(*snapshot)};
}

// For "all_active" the answer is true for any id, without looking whether the case exists, is
// archived or lies in the data space; callers learn that from their own read of the case.
// Otherwise only the frozen list counts.
bool remote_scope_allows_case(const RemoteScopeSnapshot& snapshot, std::string_view case_id) {
    if (snapshot.scope_kind == "all_active") return true;
    return std::find(snapshot.case_ids.begin(), snapshot.case_ids.end(), case_id) != snapshot.case_ids.end();
}

BindingResult<ActiveWriteGrant> load_active_write_grant(const db::V5Database& database, std::string_view binding_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    return load_active_write_grant(conn->get(), binding_id);
}

// Finds the binding's enabled grant and proves the whole chain behind it: active binding, selected
// scope with provenance, intact snapshot, the full set of governed capabilities and an unchanged
// skill set. On a caller's connection it also sees what that connection has written but not yet
// committed.
BindingResult<ActiveWriteGrant> load_active_write_grant(db::Connection& conn, std::string_view binding_id) {
    const std::string now = core::now_rfc3339();
    std::string snapshot_id, skill_set_id, skill_digest;
    std::int64_t revision = 0;
    {
        // The joins tie grant, binding and snapshot to one revision and one data space, and the
        // grant must repeat the snapshot's expiry text exactly. A blank provenance text counts as
        // missing. julianday compares instants and not characters, so differing offsets do not
        // matter, and a time it cannot read gives NULL, which drops the row.
        auto rows = conn.query(
            "SELECT g.binding_revision, g.scope_snapshot_id, g.skill_set_snapshot_id, g.skill_provenance_sha256 "
            "FROM remote_governed_write_grants g "
            "JOIN remote_channel_bindings b ON b.id = g.binding_id AND b.binding_revision = g.binding_revision "
            "  AND b.state = 'active' "
            "JOIN remote_scope_snapshots s ON s.snapshot_id = g.scope_snapshot_id AND s.binding_id = b.id "
            "  AND s.binding_revision = b.binding_revision AND s.data_space_id = b.data_space_id "
            "  AND s.scope_kind = 'selected' AND s.expires_at = g.expires_at AND s.paid_limit IS NOT NULL "
            "  AND length(trim(COALESCE(s.provider_provenance, ''))) > 0 "
            "  AND length(trim(COALESCE(s.model_provenance, ''))) > 0 "
            "  AND length(trim(COALESCE(s.runtime_provenance, ''))) > 0 "
            "WHERE g.binding_id = ?1 AND g.enabled = 1 AND julianday(g.expires_at) > julianday(?2) LIMIT 1",
            std::string(binding_id), now);
        if (!rows) return std::unexpected(database_failure(rows.error()));
        auto step = rows->step();
        if (!step) return std::unexpected(database_failure(step.error()));
        if (!*step) return std::unexpected(violation());
        // The values are copied out so that the statement can end with the block, before further
        // queries run on the same connection.
        revision = rows->column_int64(0);
        snapshot_id = rows->column_text(1);
        skill_set_id = rows->column_text(2);
        skill_digest = rows->column_text(3);
    }
    // The join trusted the stored columns; this load also verifies the digest, so the capabilities
    // read below are the ones that were frozen.
    auto snapshot = load_remote_scope_snapshot(conn, snapshot_id, false);
    if (!snapshot) return std::unexpected(snapshot.error());
    // This grant is all or nothing: a snapshot with fifteen of the sixteen names is refused.
    for (const auto& name : governed_capabilities()) {
        if (std::find(snapshot->capabilities.begin(), snapshot->capabilities.end(), name) == snapshot->capabilities.end())
            return std::unexpected(violation());
    }
    // The grant recorded the digest of the skill set it was given for. A set that cannot be
    // loaded, or whose content has another digest now, ends the grant.
    auto skills = skills::load_skill_set_snapshot(conn, snapshot->data_space_id, skill_set_id);
    if (!skills || skills->content_digest.hex() != skill_digest) return std::unexpected(violation());
    return ActiveWriteGrant{std::string(binding_id), snapshot_id, revision};
}

namespace {

// What a grant says about its skills, plus the data space taken from the joined snapshot, which is
// needed to load the skill set.
struct ScopeGrantRow {
    std::string skill_set_id, skill_digest, allowed_skills_json, data_space_id;
};

// Reads the enabled, unexpired grant of exactly this snapshot, binding and revision. Unlike
// load_active_write_grant it does not look at the binding's state, the capabilities or the
// snapshot's digest, so a caller that relies on those must have established them, for instance
// through load_active_remote_scope.
BindingResult<ScopeGrantRow> read_scope_grant(db::Connection& conn, std::string_view binding_id,
                                              std::int64_t binding_revision, std::string_view scope_snapshot_id) {
    auto rows = conn.query(
        "SELECT g.skill_set_snapshot_id, g.skill_provenance_sha256, g.allowed_skills_json, s.data_space_id "
        "FROM remote_governed_write_grants g JOIN remote_scope_snapshots s ON s.snapshot_id = g.scope_snapshot_id "
        "AND s.binding_id = g.binding_id AND s.binding_revision = g.binding_revision "
        "WHERE g.scope_snapshot_id = ?1 AND g.binding_id = ?2 AND g.binding_revision = ?3 AND g.enabled = 1 "
        "AND julianday(g.expires_at) > julianday(?4)",
        std::string(scope_snapshot_id), std::string(binding_id), binding_revision, core::now_rfc3339());
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step) return std::unexpected(violation());
    return ScopeGrantRow{rows->column_text(0), rows->column_text(1), rows->column_text(2), rows->column_text(3)};
}

}  // namespace

// Returns the id of the skill set behind the grant once its content digest matches the one the
// grant recorded.
BindingResult<std::string> load_scope_write_grant(const db::V5Database& database, std::string_view binding_id,
                                                  std::int64_t binding_revision, std::string_view scope_snapshot_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    auto grant = read_scope_grant(conn->get(), binding_id, binding_revision, scope_snapshot_id);
    if (!grant) return std::unexpected(grant.error());
    auto skills = skills::load_skill_set_snapshot(conn->get(), grant->data_space_id, grant->skill_set_id);
    if (!skills || skills->content_digest.hex() != grant->skill_digest) return std::unexpected(violation());
    return grant->skill_set_id;
}

BindingResult<GrantedRemoteSkill> load_scope_skill_grant(const db::V5Database& database, std::string_view binding_id,
                                                         std::int64_t binding_revision,
                                                         std::string_view scope_snapshot_id,
                                                         std::string_view skill_name) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    return load_scope_skill_grant(conn->get(), binding_id, binding_revision, scope_snapshot_id, skill_name);
}

// Answers whether one named skill may run under this scope, and in which revision. The skill must
// be on the grant's own list and also in the sealed set with the same revision and content.
BindingResult<GrantedRemoteSkill> load_scope_skill_grant(db::Connection& conn, std::string_view binding_id,
                                                         std::int64_t binding_revision,
                                                         std::string_view scope_snapshot_id,
                                                         std::string_view skill_name) {
    // Checked before any query, so a malformed name is InvalidInput and not a missing grant.
    if (!is_remote_skill_name(skill_name)) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::InvalidInput, {}});
    auto grant = read_scope_grant(conn, binding_id, binding_revision, scope_snapshot_id);
    if (!grant) return std::unexpected(grant.error());
    auto allowed = core::parse_json(grant->allowed_skills_json);
    if (!allowed || !allowed->is_array()) return std::unexpected(violation());
    std::optional<GrantedRemoteSkill> listed;
    // Walks the list to its end even after a match: one malformed entry anywhere refuses the grant
    // as a whole. If a name occurs twice, the later entry is the one used.
    for (const auto& entry : *allowed) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
            !entry.contains("revision_id") || !entry["revision_id"].is_string() || !entry.contains("content_sha256") ||
            !entry["content_sha256"].is_string())
            return std::unexpected(violation());
        if (entry["name"].get<std::string>() == skill_name)
            listed = GrantedRemoteSkill{grant->skill_set_id, std::string(skill_name), entry["revision_id"],
                                        entry["content_sha256"]};
    }
    if (!listed) return std::unexpected(violation());
    auto skills = skills::load_skill_set_snapshot(conn, grant->data_space_id, grant->skill_set_id);
    // Here a set that fails to load is reported as a Domain error with its text, while
    // load_scope_write_grant folds the same failure into ScopeViolation. Only a differing digest
    // is a violation in both.
    if (!skills) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Domain, skills.error().text()});
    if (skills->content_digest.hex() != grant->skill_digest) return std::unexpected(violation());
    // All three values must meet in one entry. If the grant lists revision r2 of a skill and the
    // set holds r1, the name matches but the skill is refused.
    const bool sealed = std::any_of(skills->entries.begin(), skills->entries.end(), [&](const auto& e) {
        return e.name == listed->name && e.revision_id == listed->revision_id &&
               e.content_sha256.hex() == listed->content_sha256;
    });
    if (!sealed) return std::unexpected(violation());
    // The revision and content hash returned are those just found in the set, so the caller can
    // run that exact revision without looking the name up again.
    return *listed;
}

}  // namespace qm::feishu_bot
