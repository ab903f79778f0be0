/*
 * Reads and writes the device group's rows and obtains its secrets from the credential broker.
 * Health writes first find the active group, then upsert one JSON document for it; health reads
 * accept only known codes back from that document. Loading, upserting and leasing return errors to
 * the caller, while the health wrappers log them and the diagnostics turn them into unknown
 * values. Functions acquire their own database connection, so a caller should not hold one across
 * such a call without need.
 */
#include "channels/collaboration/device_store.h"

#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "channels/collaboration/failures.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration {

namespace {

// The column order must match the field order of ActiveDeviceGroup, which is filled by position;
// `identity_revision` lands in `key_generation`.
constexpr std::string_view kActiveGroupSql =
    "SELECT group_id, group_name, local_device_id, credential_handle, credential_revision, identity_revision "
    "FROM premium_device_groups WHERE lifecycle_state = 'active' ORDER BY created_at DESC LIMIT 1";

// The SELECT yields a row only for an active group, so otherwise nothing is inserted and the
// statement still succeeds. A first write stores revision 1; a later one hits the (group_id,
// state_kind) conflict, raises it to 2 and so on, and keeps the original id and `created_at`. The
// SELECT's WHERE also lets SQLite tell ON CONFLICT from a join's ON.
constexpr std::string_view kUpsertHealthSql = R"sql(INSERT INTO premium_device_runtime_state
    (runtime_state_id, group_id, state_kind, state_revision, state_value_json, lifecycle_state, retired_at,
     created_at, updated_at)
SELECT ?1, g.group_id, 'reconciliation', 1, ?2, 'active', NULL, ?3, ?4
FROM premium_device_groups g WHERE g.group_id = ?5 AND g.lifecycle_state = 'active'
ON CONFLICT (group_id, state_kind) DO UPDATE SET
    state_revision = premium_device_runtime_state.state_revision + 1,
    state_value_json = excluded.state_value_json,
    lifecycle_state = 'active',
    retired_at = NULL,
    updated_at = excluded.updated_at
WHERE EXISTS (SELECT 1 FROM premium_device_groups p
              WHERE p.group_id = excluded.group_id AND p.lifecycle_state = 'active'))sql";

// An unset variable and one with invalid UTF-8 both count as not given. An empty one does count as
// given, which matters to the order in local_device_name.
std::optional<std::string> env_name(const char* variable) {
    const char* v = std::getenv(variable);
    if (v == nullptr || !core::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// `status` only labels the log line. The lines name the failed stage but leave out the error text,
// and having no active group is a quiet return, not a failure.
void write_health(const db::V5Database& database, const std::optional<RuntimeIssue>& issue, std::string_view status) {
    auto group = load_active_device_group(database);
    if (!group) {
        base::append_diagnostic_log_line("[device-sync] health status=" + std::string(status) +
                                         " stage=active_group_query category=data");
        return;
    }
    if (!*group) return;
    if (!upsert_device_sync_health(database, (*group)->group_id, issue))
        base::append_diagnostic_log_line("[device-sync] health status=" + std::string(status) +
                                         " stage=runtime_state_upsert category=data");
}

}  // namespace

// Three outcomes: an error when the database fails, an empty optional when no group is active, and
// otherwise the group. Callers must test both layers.
std::expected<std::optional<ActiveDeviceGroup>, std::string> load_active_device_group(const db::V5Database& database) {
    auto fail = [](const db::DbError& e) { return std::unexpected("读取设备组失败：" + e.text()); };
    auto conn = database.acquire();
    if (!conn) return fail(conn.error());
    auto st = (*conn)->query(kActiveGroupSql);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<ActiveDeviceGroup>();
    return std::optional<ActiveDeviceGroup>(ActiveDeviceGroup{st->column_text(0), st->column_text(1),
                                                              st->column_text(2), st->column_text(3),
                                                              st->column_int64(4), st->column_int64(5)});
}

// A known issue is stored as an object with category and reason, the reason being JSON null when
// there is none. Without an issue `runtimeIssue` itself is null, which read_device_sync_health
// takes as no issue. One `now` serves the document and both time columns, so they agree.
std::expected<void, std::string> upsert_device_sync_health(const db::V5Database& database, std::string_view group_id,
                                                           const std::optional<RuntimeIssue>& issue) {
    const std::string now = core::now_rfc3339();
    core::Json doc = core::Json::object();
    if (issue) {
        core::Json ri = core::Json::object();
        ri["category"] = issue->category;
        ri["reason"] = issue->reason ? core::Json(*issue->reason) : core::Json(nullptr);
        doc["runtimeIssue"] = std::move(ri);
    } else {
        doc["runtimeIssue"] = nullptr;
    }
    doc["updatedAt"] = now;
    auto fail = [](const db::DbError& e) { return std::unexpected("写入设备同步运行状态失败：" + e.text()); };
    auto conn = database.acquire();
    if (!conn) return fail(conn.error());
    // Derived from the group, so it is the same at every write: group `g1` gives
    // `runtime-health-g1`.
    const std::string id = "runtime-health-" + std::string(group_id);
    auto done = (*conn)->execute(kUpsertHealthSql, id, core::to_json_text(doc), now, now, std::string(group_id));
    if (!done) return fail(done.error());
    return {};
}

void clear_device_sync_health(const db::V5Database& database) { write_health(database, std::nullopt, "clear_failed"); }

// The category is always set, but the reason only when the text maps to a connection code. The
// error text itself is not stored.
void record_device_sync_health(const db::V5Database& database, std::string_view error_text) {
    RuntimeIssue issue;
    issue.category = std::string(device_sync_failure_category(error_text));
    if (auto reason = connection_issue_code(error_text)) issue.reason = std::string(*reason);
    write_health(database, issue, "write_failed");
}

// A failed read, no row and an unknown category all give nullopt, so the caller cannot tell a
// database failure from a healthy group.
std::optional<RuntimeIssue> read_device_sync_health(const db::V5Database& database, std::string_view group_id) {
    auto conn = database.acquire();
    if (!conn) return std::nullopt;
    auto st = (*conn)->query(
        "SELECT json_extract(state_value_json, '$.runtimeIssue.category'), "
        "json_extract(state_value_json, '$.runtimeIssue.reason') FROM premium_device_runtime_state "
        "WHERE group_id = ?1 AND state_kind = 'reconciliation' AND lifecycle_state = 'active'",
        std::string(group_id));
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    // After a clear, json_extract finds no category and gives SQL NULL, so this test ends the
    // read.
    if (st->column_type(0) != 3 /* SQLITE_TEXT */) return std::nullopt;
    RuntimeIssue out{st->column_text(0), std::nullopt};
    // An unknown category discards the whole issue, while an unknown reason below is merely
    // dropped and the category kept.
    if (!is_device_sync_category(out.category)) return std::nullopt;
    if (st->column_type(1) == 3) {
        std::string reason = st->column_text(1);
        if (is_connection_issue_code(reason)) out.reason = std::move(reason);
    }
    return out;
}

// The handle text is parsed first, so a malformed one fails before the broker is asked. The same
// `binding` is used to issue and to consume the lease; changing a field between the two would make
// them disagree.
std::expected<credentials::SecretBytes, std::string> lease_device_sync_secret(
    const credentials::CredentialBroker& broker, std::string_view handle, std::int64_t revision,
    std::string_view provider_or_connector_id) {
    auto parsed = credentials::CredentialHandle::parse(handle);
    if (!parsed) return std::unexpected("设备同步凭据定位器无效");
    credentials::SecretLeaseBinding binding;
    binding.provider_or_connector_id = std::string(provider_or_connector_id);
    // Measured on the steady clock, so a change of the wall clock does not shift the deadline.
    binding.deadline = core::system_clock_instance().steady_now() + credentials::kDefaultLeaseLifetime;
    binding.handle = parsed->text();
    binding.revision = revision;
    binding.invocation_id = core::new_uuid_v4();
    // Every provider other than the group key, the join code included, is leased as the pairing
    // consumer.
    binding.consumer = provider_or_connector_id == kGroupKeyProvider ? credentials::LeaseConsumer::device_sync_group
                                                                     : credentials::LeaseConsumer::device_sync_pairing;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return std::unexpected(lease.error().text());
    auto secret = credentials::consume_secret_lease(*lease, binding, [](std::span<const std::uint8_t> bytes) {
        return credentials::SecretBytes(bytes);
    });
    if (!secret) return std::unexpected(secret.error().text());
    return std::move(*secret);
}

// The first source that gives a value ends the search, even if that value is blank; a blank one
// then leads straight to the fixed name. A value that passes is returned with its surrounding
// spaces.
std::string local_device_name() {
    std::optional<std::string> candidate = env_name("COMPUTERNAME");
    if (!candidate) candidate = env_name("HOSTNAME");
    if (!candidate) {
        char buf[256] = {};
        // The size passed is 255 of 256 zeroed bytes, so the last byte stays zero and the text is
        // terminated even if the name was cut.
        if (::gethostname(buf, sizeof buf - 1) == 0 && core::is_valid_utf8(buf)) candidate = std::string(buf);
    }
    if (candidate && !core::is_blank(*candidate)) return *candidate;
    return "Linux 电脑";
}

DeviceSyncDiagnostics collect_device_sync_diagnostics(const db::V5Database& database) {
    DeviceSyncDiagnostics out;
    auto conn = database.acquire();
    if (!conn) return out;
    std::string group_id, local_id;
    {
        auto st = (*conn)->query(
            "SELECT group_id, local_device_id FROM premium_device_groups WHERE lifecycle_state = 'active' "
            "ORDER BY created_at DESC LIMIT 1");
        if (!st) return out;
        auto row = st->step();
        if (!row) return out;
        // Having no group is a known state, so the values are false and 0 here; the returns above
        // leave them empty, meaning unknown.
        if (!*row) return {false, 0, false, std::nullopt};
        group_id = st->column_text(0);
        local_id = st->column_text(1);
    }
    out.configured = true;
    // This computer has a peer row too, so it is excluded by id: own row, one active and one
    // retired peer count as 1.
    if (auto st = (*conn)->query("SELECT count(*) FROM premium_device_peers WHERE group_id = ?1 AND peer_id <> ?2 "
                                 "AND lifecycle_state = 'active'",
                                 group_id, local_id)) {
        if (auto row = st->step(); row && *row) out.peer_count = static_cast<std::uint64_t>(st->column_int64(0));
    }
    // The expiry is compared as text, which orders correctly only while stored times and
    // now_rfc3339 share one format and offset.
    if (auto st = (*conn)->query("SELECT EXISTS (SELECT 1 FROM premium_device_pairing_sessions WHERE group_id = ?1 "
                                 "AND session_state = 'pending' AND expires_at > ?2)",
                                 group_id, core::now_rfc3339())) {
        if (auto row = st->step(); row && *row) out.pairing_open = st->column_int64(0) != 0;
    }
    // read_device_sync_health acquires its own connection, so this one is given back first instead
    // of holding two at once.
    conn->release();
    if (auto issue = read_device_sync_health(database, group_id)) out.runtime_issue_category = issue->category;
    return out;
}

// Unknown values become JSON null. For `runtimeIssueCategory` null therefore covers both no issue
// and a failed read.
std::string device_sync_diagnostics_json(const DeviceSyncDiagnostics& d) {
    core::Json j = core::Json::object();
    j["configured"] = d.configured ? core::Json(*d.configured) : core::Json(nullptr);
    j["peerCount"] = d.peer_count ? core::Json(*d.peer_count) : core::Json(nullptr);
    j["pairingOpen"] = d.pairing_open ? core::Json(*d.pairing_open) : core::Json(nullptr);
    j["runtimeIssueCategory"] = d.runtime_issue_category ? core::Json(*d.runtime_issue_category) : core::Json(nullptr);
    return core::to_json_text(j);
}

}  // namespace qm::collaboration
