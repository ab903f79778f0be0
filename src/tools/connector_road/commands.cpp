/*
 * Answers the commands on the legal-data connector: its last execution state, the month's
 * local-first statistics, and the account balance per key. Status and statistics are plain reads
 * of the invocation and cost tables. A balance request leases the key, derives its fingerprint,
 * and then either probes the service and stores a snapshot together with the local ledger totals,
 * or rebuilds the view from stored snapshots. A failed probe falls back to the stored view and
 * carries the error text along. Registration binds these functions to the command table and
 * resolves the data space, the settings and the probe for each call.
 */
#include "tools/connector_road/commands.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "models/connectors/registry.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/secret_lease.h"
#include "models/mcp_client/mcp_client.h"
#include "foundation/settings/v5_settings.h"
#include "law/yuandian/yuandian.h"

namespace qm::connector_road {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Issues a lease for the credential and consumes it at once. The same binding b goes to both
// steps, so handle, revision, consumer and deadline agree between them. The callback copies the
// bytes into a string that outlives the lease, which leaves the caller holding the plain key: both
// callers overwrite it as soon as they have what they need.
std::expected<std::string, std::string> lease_key(const credentials::CredentialBroker& broker,
                                                  const credentials::CredentialMetadata& m, const core::Clock& clock) {
    credentials::SecretLeaseBinding b;
    b.provider_or_connector_id = m.provider_or_connector_id;
    // The deadline is counted on the steady clock, so a change of the wall clock does not move it.
    b.deadline = clock.steady_now() + credentials::kDefaultLeaseLifetime;
    b.handle = m.handle.text();
    b.revision = m.revision;
    b.consumer = credentials::LeaseConsumer::credential_check;
    auto lease = broker.issue_secret_lease(b);
    if (!lease) return std::unexpected(lease.error().text());
    auto text = credentials::consume_secret_lease(
        *lease, b, [](std::span<const std::uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); },
        clock);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
}

// Returns the newest snapshot of the data space, narrowed to one key when a fingerprint is given.
// Newest means the highest id, not the latest fetched_at. No row and a failed statement both come
// back as nullopt, so a caller cannot tell them apart.
std::optional<yuandian::YuandianBalanceSnapshot> read_snapshot(db::Connection& c, std::string_view space,
                                                               std::optional<std::string_view> fingerprint) {
    auto st = c.prepare(fingerprint ? "SELECT id, key_fingerprint, point_balance, count_balance, local_credits_total, "
                                      "local_api_calls_total, fetched_at FROM yuandian_balance_snapshots WHERE "
                                      "data_space_id = ? AND key_fingerprint = ? ORDER BY id DESC LIMIT 1"
                                    : "SELECT id, key_fingerprint, point_balance, count_balance, local_credits_total, "
                                      "local_api_calls_total, fetched_at FROM yuandian_balance_snapshots WHERE "
                                      "data_space_id = ? ORDER BY id DESC LIMIT 1");
    if (!st || !st->bind(1, space)) return std::nullopt;
    if (fingerprint && !st->bind(2, *fingerprint)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    // The column order of both SELECT texts must stay in step with the field order of this
    // initializer, since the values are matched by position.
    return yuandian::YuandianBalanceSnapshot{st->column_int64(0), st->column_text(1), st->column_int64(2),
                                             st->column_int64(3), st->column_int64(4), st->column_int64(5),
                                             st->column_text(6)};
}

// Sums the credits this data space has ever been charged and counts the charged calls. The space
// is known only to the session, so the joins climb from cost record to invocation, run and
// session. Records of 0 units are left out, so an answer from memory adds neither credits nor a
// call. A failed statement gives {0, 0}, the same as a space without charges.
std::pair<std::int64_t, std::int64_t> local_totals(db::Connection& c, std::string_view space) {
    auto st = c.prepare(
        "SELECT COALESCE(SUM(r.actual_units), 0), COUNT(*) FROM connector_cost_records r "
        "JOIN connector_invocations i ON i.id = r.connector_invocation_id JOIN agent_runs ar ON ar.id = i.run_id "
        "JOIN agent_sessions s ON s.id = ar.session_id WHERE s.data_space_id = ? AND i.connector_id = "
        "'builtin.yuandian' AND r.metering_kind = 'discrete_credit' AND r.actual_units IS NOT NULL AND "
        "r.actual_units > 0");
    if (!st || !st->bind(1, space) || !st->step_row()) return {0, 0};
    return {st->column_int64(0), st->column_int64(1)};
}

// A fresh fetch for one key: one snapshot written, compared with the key's previous one.
std::expected<yuandian::YuandianBalanceView, std::string> refresh(const db::V5Database& database,
                                                                  const credentials::CredentialBroker& broker,
                                                                  const credentials::CredentialMetadata& m,
                                                                  std::string_view space, const BalanceProbe& probe,
                                                                  const core::Clock& clock) {
    auto key = lease_key(broker, m, clock);
    if (!key) return std::unexpected(key.error());
    const std::string fingerprint = yuandian::yuandian_key_fingerprint(*key);
    // The probe runs before a connection is acquired, so no database connection is held while the
    // service is being asked.
    auto balance = probe(*key);
    // Wiped before the probe's result is looked at, so the error return below also leaves no key
    // text in this buffer.
    std::fill(key->begin(), key->end(), '\0');
    if (!balance) return std::unexpected(balance.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto& c = conn->get();
    // Must be read before the INSERT. Afterwards the newest row would be the one just written, and
    // the balance would be compared with itself.
    const auto previous = read_snapshot(c, space, fingerprint);
    // The local totals are stored beside the official balance so that the next comparison can set
    // two differences against each other. If the balance goes from 1000 to 990 while the local
    // total goes from 0 to 10, both sides show 10 spent.
    const auto [credits, calls] = local_totals(c, space);
    const std::string fetched_at = core::now_rfc3339(clock);
    if (auto w = c.execute("INSERT INTO yuandian_balance_snapshots (data_space_id, key_fingerprint, point_balance, "
                           "count_balance, local_credits_total, local_api_calls_total, fetched_at) VALUES (?, ?, ?, ?, "
                           "?, ?, ?)",
                           std::string(space), fingerprint, balance->first, balance->second, credits, calls, fetched_at);
        !w)
        return std::unexpected(w.error().text());
    // The closing false marks the view as freshly fetched; cached() passes true.
    return yuandian::compare_balance_snapshot({balance->first, balance->second}, fingerprint, credits, calls, fetched_at,
                                              previous, false);
}

// Rebuilds the balance view from stored snapshots without asking the service. The key is still
// leased, because snapshots are filed under its fingerprint. An error means the lease or the
// connection failed, while an empty optional means no snapshot could be read for this key in this
// space.
std::expected<std::optional<yuandian::YuandianBalanceView>, std::string> cached(
    const db::V5Database& database, const credentials::CredentialBroker& broker, const credentials::CredentialMetadata& m,
    std::string_view space, const core::Clock& clock) {
    auto key = lease_key(broker, m, clock);
    if (!key) return std::unexpected(key.error());
    const std::string fingerprint = yuandian::yuandian_key_fingerprint(*key);
    std::fill(key->begin(), key->end(), '\0');
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto& c = conn->get();
    auto last = read_snapshot(c, space, fingerprint);
    if (!last) return std::optional<yuandian::YuandianBalanceView>();
    // The snapshot before the newest one of the key.
    std::optional<yuandian::YuandianBalanceSnapshot> before;
    // The bound id < last->id skips the newest row, so the view repeats the comparison made when
    // that row was written. If the statement fails, before stays empty, as it does for a key with
    // a single snapshot.
    if (auto st = c.prepare("SELECT id, key_fingerprint, point_balance, count_balance, local_credits_total, "
                            "local_api_calls_total, fetched_at FROM yuandian_balance_snapshots WHERE data_space_id = ? "
                            "AND key_fingerprint = ? AND id < ? ORDER BY id DESC LIMIT 1");
        st && st->bind_all(std::string(space), fingerprint, last->id)) {
        if (auto row = st->step(); row && *row)
            before = yuandian::YuandianBalanceSnapshot{st->column_int64(0), st->column_text(1), st->column_int64(2),
                                                       st->column_int64(3), st->column_int64(4), st->column_int64(5),
                                                       st->column_text(6)};
    }
    // Uses the totals saved with the snapshot, not today's. Searches made since then would
    // otherwise be counted against a balance that was read before them.
    return std::optional<yuandian::YuandianBalanceView>(yuandian::compare_balance_snapshot(
        {last->point_balance, last->count_balance}, fingerprint, last->local_credits_total, last->local_api_calls_total,
        last->fetched_at, before, true));
}

// Shortens text to n UTF-8 characters rather than n bytes, so a Chinese message is not split
// inside a character: 240 characters of three bytes each keep 720 bytes.
std::string cut(std::string text, std::size_t n = 240) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < n; ++chars) {
        std::size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence: 0xE5, which starts 元, falls in the
        // 3-byte range. A stray continuation byte counts as one character. When the text ends
        // inside a sequence, append takes what is left, and i then passes size() and ends the
        // loop.
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        out.append(text, i, len);
        i += len;
    }
    return out;
}

// The endpoint is worked out once and captured by value, so the returned probe does not depend on
// the settings staying alive. settings may be null, which happens when none could be loaded. A
// missing count balance is reported as 0.
BalanceProbe mcp_probe(const settings::V5Settings* settings) {
    const std::string endpoint = mcp_client::yuandian_mcp_endpoint(settings);
    return [endpoint](std::string_view key) -> std::expected<std::pair<std::int64_t, std::int64_t>, std::string> {
        auto b = mcp_client::probe_yuandian_key(key, mcp_client::KeyRecoveryOptions{endpoint, {}});
        if (!b) return std::unexpected(b.error());
        return std::pair<std::int64_t, std::int64_t>{b->first, b->second.value_or(0)};
    };
}

}  // namespace

std::expected<Json, std::string> connector_runtime_status(const db::V5Database& database) {
    const auto manifest = yuandian::yuandian_connector_manifest();
    std::optional<std::pair<std::string, std::string>> latest;
    {
        auto conn = database.acquire();
        // The detailed reason goes to the diagnostic log, and the caller gets one fixed message
        // whichever step failed.
        auto fail = [](const std::string& why) -> std::expected<Json, std::string> {
            base::append_diagnostic_log_line("[connector-status] runtime status query failed: " + why);
            return std::unexpected(std::string("读取 Connector 最近执行状态失败"));
        };
        if (!conn) return fail(conn.error().text());
        // Ordering by updated_at picks the invocation touched last, and id decides between rows
        // with the same timestamp.
        auto st = conn->get().prepare(
            "SELECT state, updated_at FROM connector_invocations WHERE connector_id = ? ORDER BY updated_at DESC, id DESC "
            "LIMIT 1");
        if (!st) return fail(st.error().text());
        if (auto b = st->bind(1, manifest.connector_id.str()); !b) return fail(b.error().text());
        auto row = st->step();
        if (!row) return fail(row.error().text());
        if (*row) latest.emplace(st->column_text(0), st->column_text(1));
    }
    // With no invocation at all both states stay never_executed. An unknown outcome is degraded
    // like a failure, whereas running and authorized are not_checked because they have no result
    // yet. A state outside this list becomes unavailable, but last_outcome below still shows the
    // stored word.
    std::string runtime = "never_executed", health = "never_executed";
    if (latest) {
        const std::string& s = latest->first;
        if (s == "succeeded") runtime = "succeeded", health = "healthy";
        else if (s == "failed") runtime = "failed", health = "degraded";
        else if (s == "unknown") runtime = "unknown", health = "degraded";
        else if (s == "running") runtime = "running", health = "not_checked";
        else if (s == "authorized") runtime = "authorized", health = "not_checked";
        else runtime = "unavailable", health = "unavailable";
    }
    Json r = Json::object();
    r["connector_id"] = manifest.connector_id.str();
    r["provider_or_connector_id"] = std::string(yuandian::kYuandianCredentialSlot);
    r["label"] = manifest.display_name;
    r["manifest_version"] = manifest.version.text;
    r["capability_count"] = manifest.tools.size();
    r["runtime_kind"] = "host_in_process";
    r["runtime_state"] = runtime;
    r["health_state"] = health;
    r["activation_state"] = "enabled";
    r["last_execution_at"] = latest ? Json(latest->second) : Json(nullptr);
    r["last_outcome"] = latest ? Json(latest->first) : Json(nullptr);
    return Json::array({r});
}

std::expected<Json, std::string> local_first_retrieval_stats(const db::V5Database& database,
                                                             std::string_view data_space_id, std::string_view month) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected("数据库错误: " + conn.error().text());
    // The inner SELECT takes the tool id from the invocation's first audit event, the one with the
    // lowest id, and yields null if there is none. The month is matched on the first seven
    // characters of recorded_at, so the month argument must look like 2026-03.
    auto st = conn->get().prepare(
        "SELECT r.reserved_units, r.actual_units, r.recorded_at, (SELECT json_extract(e.detail_json, "
        "'$.projection.tool_id') FROM connector_audit_events e WHERE e.connector_invocation_id = i.id ORDER BY e.id "
        "LIMIT 1) FROM connector_cost_records r JOIN connector_invocations i ON i.id = r.connector_invocation_id "
        "JOIN agent_runs ar ON ar.id = i.run_id JOIN agent_sessions s ON s.id = ar.session_id WHERE s.data_space_id = ? "
        "AND i.connector_id = 'builtin.yuandian' AND i.state = 'succeeded' AND r.metering_kind = 'discrete_credit' AND "
        "r.actual_units IS NOT NULL AND substr(r.recorded_at, 1, 7) = ? ORDER BY r.recorded_at, r.id");
    if (!st) return std::unexpected("数据库错误: " + st.error().text());
    if (auto b = st->bind_all(std::string(data_space_id), std::string(month)); !b)
        return std::unexpected("数据库错误: " + b.error().text());
    std::int64_t local = 0, external = 0, saved = 0;
    std::optional<std::string> updated;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected("数据库错误: " + row.error().text());
        if (!*row) break;
        // The reservation decides the class. With reserved units the call went outside, even if it
        // ended up costing 0. Without them, 0 actual units is a local hit. Without them but with,
        // say, 5 actual units the row fits neither class and is skipped, so it does not touch
        // updated either.
        const bool reserved = !st->column_is_null(0);
        const std::int64_t actual = st->column_int64(1);
        if (reserved) ++external;
        else if (actual == 0) {
            ++local;
            // A hit without a tool id is still counted, but adds nothing to the savings because
            // there is no price to look up.
            if (!st->column_is_null(3)) saved += yuandian::estimated_tool_credits(st->column_text(3), Json());
        } else {
            continue;
        }
        // Rows arrive in ascending recorded_at, so the last counted row leaves the latest time
        // here.
        updated = st->column_text(2);
    }
    // updated is set only by counted rows, so a month holding nothing but skipped rows also
    // answers null.
    if (!updated) return Json(nullptr);
    return Json{{"year_month", month},
                {"local_hits", local},
                {"external_calls", external},
                {"estimated_credits_saved", saved},
                {"updated_at", *updated}};
}

std::expected<Json, std::string> yuandian_balance(const db::V5Database& database,
                                                  const credentials::CredentialBroker& broker,
                                                  std::string_view space, bool want_refresh, const BalanceProbe& probe,
                                                  const core::Clock& clock) {
    // Three results are kept apart: an error while looking for a slot, no usable slot, and a slot
    // to work with. Having no slot is an error only when a refresh was asked for, since there is
    // then no key to probe with.
    auto first = credentials::first_valid_slot(database, broker, yuandian::kYuandianCredentialSlot);
    if (!first) return std::unexpected(first.error().text());
    if (!*first) {
        if (want_refresh) return std::unexpected(std::string("尚未配置元典 API key"));
        return Json(nullptr);
    }
    if (!want_refresh) {
        auto c = cached(database, broker, **first, space, clock);
        if (!c) return std::unexpected(c.error());
        return *c ? yuandian::balance_view_to_json(**c) : Json(nullptr);
    }
    auto fresh = refresh(database, broker, **first, space, probe, clock);
    if (fresh) return yuandian::balance_view_to_json(*fresh);
    // The refresh error is kept while the stored view is tried. If there is a snapshot, the caller
    // gets its figures with refresh_error set; if there is none, this text becomes the error
    // itself. When the stored view cannot be read either, that second error is the one returned.
    const std::string why = cut(fresh.error());
    auto c = cached(database, broker, **first, space, clock);
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::unexpected(why);
    (*c)->refresh_error = why;
    return yuandian::balance_view_to_json(**c);
}

std::expected<Json, std::string> yuandian_slot_balances(const db::V5Database& database,
                                                        const credentials::CredentialBroker& broker,
                                                        std::string_view space, bool want_refresh,
                                                        const BalanceProbe& probe, const core::Clock& clock) {
    auto slots = credentials::list_slots(database, broker, yuandian::kYuandianCredentialSlot, clock);
    if (!slots) return std::unexpected(slots.error().text());
    Json out = Json::array();
    for (const auto& slot : *slots) {
        // Slots without a secret or not in the valid state are left out entirely, so the result
        // can be shorter than the slot list. Callers should match entries by handle, not by
        // position.
        if (!slot.secret_present || slot.state != credentials::CredentialState::valid) continue;
        auto handle = credentials::CredentialHandle::parse(slot.handle);
        // A handle that does not parse ends the whole request, while missing metadata just below
        // skips that one slot.
        if (!handle) return std::unexpected(std::string("v5 凭据 handle 无效"));
        auto meta = broker.get_credential_metadata(*handle);
        if (!meta || !*meta) continue;
        // Each entry starts with null figures, and they stay null if neither a fetch nor a
        // snapshot supplies them.
        Json e{{"handle", slot.handle}, {"point_balance", nullptr}, {"count_balance", nullptr},
               {"fetched_at", nullptr}, {"cached", false},        {"error", nullptr}};
        auto fill = [&](const yuandian::YuandianBalanceView& v) {
            e["point_balance"] = v.point_balance;
            e["count_balance"] = v.count_balance;
            e["fetched_at"] = v.fetched_at;
            e["cached"] = v.cached;
        };
        if (want_refresh) {
            auto fresh = refresh(database, broker, **meta, space, probe, clock);
            if (fresh) {
                fill(*fresh);
                // A balance above 0 shows that the key can pay again, so the note that this slot
                // was exhausted is dropped. A balance of 0 leaves it in place.
                if (fresh->point_balance > 0) credentials::forget_slot_exhaustion(yuandian::kYuandianCredentialSlot, slot.handle);
            } else {
                // One failing key does not stop the loop. Its entry carries the error and, if a
                // snapshot exists, the older figures with cached set to true.
                e["error"] = cut(fresh.error());
                // The log line identifies the slot by its ordinal and leaves out both the handle
                // and the error text.
                base::append_diagnostic_log_line(
                    fmt::format("[credential-slots] yuandian_balance_refresh_failed slot={}", slot.ordinal));
                if (auto c = cached(database, broker, **meta, space, clock); c && *c) fill(**c);
            }
        } else if (auto c = cached(database, broker, **meta, space, clock); c && *c) {
            fill(**c);
        }
        out.push_back(std::move(e));
    }
    return out;
}

void register_connector_road_commands(commands::CommandTable& table) {
    table.add_async("list_connector_runtime_status_v5", [](CommandCall& call) -> CommandAnswer {
        (void)QM_TRY(call.state<connectors::ConnectorRegistration>("registration"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto r = connector_runtime_status(*database);
        if (!r) return CommandAnswer::failure(r.error());
        return CommandAnswer(std::move(*r));
    });
    table.add_async("get_local_first_retrieval_stats", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = credentials::resolve_capability_activation_data_space(*database);
        if (!space) return CommandAnswer::failure(space.error());
        // Keeps the year and month of the timestamp: 2026-03-10T08:00:00Z becomes 2026-03, the
        // form the statistics query compares with.
        const std::string month = core::format_rfc3339(core::system_clock_instance().now()).substr(0, 7);
        auto r = local_first_retrieval_stats(*database, *space, month);
        if (!r) return CommandAnswer::failure(r.error());
        return CommandAnswer(std::move(*r));
    });
    // Builds the handler for both balance commands. They share the lookup of state, data space and
    // settings, and the captured flag picks between one key and every usable slot.
    auto balance = [](bool slots) {
        return [slots](CommandCall& call) -> CommandAnswer {
            credentials::CredentialBroker* broker = QM_TRY(call.state<credentials::CredentialBroker>("broker"));
            db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
            const bool want_refresh = QM_TRY(call.arg<bool>("refresh"));
            auto space = credentials::resolve_capability_activation_data_space(*database);
            if (!space) return CommandAnswer::failure(space.error());
            // Stays empty when the paths are not managed or the settings fail to load. The command
            // then goes on with a null settings pointer instead of failing.
            std::optional<settings::V5Settings> loaded;
            if (auto* paths = call.managed_state().get<base::V5Paths>())
                if (auto s = settings::load_v5_settings(*paths, paths->variant)) loaded = std::move(*s);
            const BalanceProbe probe = mcp_probe(loaded ? &*loaded : nullptr);
            auto r = slots ? yuandian_slot_balances(*database, *broker, *space, want_refresh, probe)
                           : yuandian_balance(*database, *broker, *space, want_refresh, probe);
            if (!r) return CommandAnswer::failure(r.error());
            return CommandAnswer(std::move(*r));
        };
    };
    table.add_async("get_yuandian_balance", balance(false));
    table.add_async("get_yuandian_slot_balances", balance(true));
}

}  // namespace qm::connector_road
