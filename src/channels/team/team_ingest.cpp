/*
 * Decides what happens to one team event received from another device, and matches the object it
 * names against local case data. An event passes identity and signature checks against the roster,
 * then sequence checks, then field validation, and is inserted into premium_team_events before its
 * effects on projects, reviews or tasks are applied. The order matters: the sequence checks
 * compare against rows already held, and the apply steps run only for a newly inserted row. Failed
 * reads of held sequence numbers and a failed insert come back as an error string, while a refused
 * event is an ordinary outcome. Failures while applying a stored event are only logged.
 */
#include "channels/team/team_ingest.h"

#include <algorithm>
#include <charconv>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_project_replay.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_tasks.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/core/words.h"
#include "case/diligence/diligence.h"

namespace qm::collaboration::team {

namespace {

using Outcome = TeamEventIngestOutcome;

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// A rejection travels as a normal value, so callers can tell a refused event from the
// std::unexpected used for database failures.
Outcome rejected(std::string reason) { return Outcome{Outcome::Kind::rejected, std::move(reason)}; }

// Searches the devices of the whole roster and takes the first match, without regard to which
// member owns it; ingest checks ownership separately. The pointer refers into the roster, so it is
// valid only while that roster lives unchanged.
const TeamRosterDeviceKey* find_team_member_device(const TeamRosterKeys& roster, std::string_view device_id) {
    for (const auto& m : roster.members)
        for (const auto& d : m.devices)
            if (d.device_id == device_id) return &d;
    return nullptr;
}

const TeamRosterMemberKeys* find_roster_member(const TeamRosterKeys& roster, std::string_view member_id) {
    for (const auto& m : roster.members)
        if (m.member_id == member_id) return &m;
    return nullptr;
}

// The highest number held for the author device in the project; with
// `chained` only among its signed, chained rows.
std::expected<std::int64_t, std::string> highest_held(db::Pool& pool, std::string_view team_id,
                                                      const WireTeamEvent& e, std::string_view project,
                                                      bool chained, std::string_view prefix) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
    // COALESCE turns the null maximum of an empty set into 0, so an author device with nothing
    // held reads as 0 and its first event, numbered 1, counts as new.
    auto st = (*conn)->query(std::string("SELECT COALESCE(MAX(device_seq), 0) FROM premium_team_events WHERE "
                                         "team_id = ?1 AND team_project_id = ?2 AND member_id = ?3 AND "
                                         "device_id = ?4") +
                                 (chained ? " AND prev_project_seq IS NOT NULL" : ""),
                             team_id, project, e.member_id, e.device_id);
    if (!st) return std::unexpected(std::string(prefix) + st.error().text());
    auto row = st->step();
    // A failed step and a missing row are different states: the first carries its own error, the
    // second is reported as row_not_found. An aggregate without GROUP BY yields one row even over
    // an empty table, so a missing row is an error here and not a zero.
    if (!row || !*row)
        return std::unexpected(std::string(prefix) + (row ? db::DbError::row_not_found() : row.error()).text());
    const std::int64_t n = st->column_int64(0);
    st->reset();
    return n;
}

// Runs a query whose first column is a single integer and returns it. The arguments are bound in
// order to ?1, ?2 and so on, and the prefix goes in front of any error text so the message tells
// which lookup failed.
template <class... Args>
std::expected<std::int64_t, std::string> count_of(db::Pool& pool, std::string_view prefix, std::string_view sql,
                                                  const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
    auto st = (*conn)->query(sql, args...);
    if (!st) return std::unexpected(std::string(prefix) + st.error().text());
    auto row = st->step();
    if (!row || !*row)
        return std::unexpected(std::string(prefix) + (row ? db::DbError::row_not_found() : row.error()).text());
    const std::int64_t n = st->column_int64(0);
    st->reset();
    return n;
}

// Accepts one optional sign followed by ASCII digits and nothing else: "+3" gives 3, "-2" gives -2
// and "007" gives 7. Empty text, a lone sign, inner spaces and values outside 64 bits give
// nullopt, which the round lookup treats as no match.
std::optional<std::int64_t> parse_round_no(std::string_view key) {
    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    // std::from_chars accepts a leading minus but not a plus, so the text is rebuilt with only the
    // minus kept.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One kind's lookup: aligned or not, or the failed lookup's text.
std::expected<bool, std::string> object_found(db::Pool& pool, std::string_view space, std::string_view case_id,
                                              std::string_view kind, std::string_view key) {
    // Checklist keys come in two forms: "custom:" keys, matched through a computed identity, and
    // "group.item" keys, matched directly on two columns. The custom branch returns from its loop
    // in every case, so such a key is never split at a dot.
    if (kind == "checklist_item") {
        if (key.size() >= 7 && key.starts_with("custom:")) {
            constexpr std::string_view prefix = "读取自定义清单项失败: ";
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
            auto st = (*conn)->query("SELECT title FROM diligence_checklist_item WHERE data_space_id = ?1 AND "
                                     "case_id = ?2 AND source = 'custom'",
                                     space, case_id);
            if (!st) return std::unexpected(std::string(prefix) + st.error().text());
            // The identity key is computed in code from the title and is not a column selected
            // here, so the rows are scanned one by one until one yields the same key.
            for (;;) {
                auto more = st->step();
                if (!more) return std::unexpected(std::string(prefix) + more.error().text());
                if (!*more) return false;
                if (diligence::diligence_item_identity_key("custom", std::nullopt, std::nullopt,
                                                           st->column_text(0)) == key) {
                    st->reset();
                    return true;
                }
            }
        }
        // Only the first dot separates the parts: "a.b.c" looks for group "a" and template item
        // "b.c". A key without a dot cannot match and is not an error.
        const auto dot = key.find('.');
        if (dot == std::string_view::npos) return false;
        auto n = count_of(pool, "核对本机清单项失败: ",
                          "SELECT count(*) FROM diligence_checklist_item WHERE data_space_id = ?1 AND case_id = ?2 "
                          "AND group_key = ?3 AND template_item_key = ?4",
                          space, case_id, key.substr(0, dot), key.substr(dot + 1));
        if (!n) return std::unexpected(n.error());
        return *n > 0;
    }
    if (kind == "material") {
        // A SHA-256 digest written in hex has 64 characters, so any other length is answered
        // without a query. The lookup covers the whole data space and does not narrow to the case.
        if (key.size() != 64) return false;
        auto n = count_of(pool, "核对本机材料指纹失败: ",
                          "SELECT count(*) FROM document_content_versions WHERE data_space_id = ?1 AND "
                          "source_sha256 = ?2",
                          space, key);
        if (!n) return std::unexpected(n.error());
        return *n > 0;
    }
    if (kind == "artifact") {
        constexpr std::string_view prefix = "核对本机成果失败: ";
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
        // Only unarchived documents in workspaces scoped to this case are candidates. Their
        // artifact key is derived from kind and title in code, so the comparison happens per row;
        // kind may be null and is passed on as nullopt.
        auto st = (*conn)->query(
            "SELECT d.title, d.kind FROM workbench_documents d JOIN workbench_workspaces w ON w.id = d.workspace_id "
            "AND w.data_space_id = d.data_space_id WHERE d.data_space_id = ?1 AND d.archived_at IS NULL AND "
            "w.scope_kind = 'case' AND w.case_id = ?2",
            space, case_id);
        if (!st) return std::unexpected(std::string(prefix) + st.error().text());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(std::string(prefix) + more.error().text());
            if (!*more) return false;
            const auto doc_kind = st->column_optional_text(1);
            if (diligence::workbench_document_artifact_key(
                    doc_kind ? std::optional<std::string_view>(*doc_kind) : std::nullopt, st->column_text(0)) == key) {
                st->reset();
                return true;
            }
        }
    }
    if (kind == "plan_node" || kind == "plan_item") {
        // An item is matched through its node, the part before the first colon: "n1:4" looks up
        // "n1". Without a colon, find returns npos and substr keeps the whole key.
        const std::string_view node = kind == "plan_item" ? key.substr(0, key.find(':')) : key;
        auto n = count_of(pool, "核对本机计划节点失败: ",
                          "SELECT count(*) FROM diligence_plan_node WHERE data_space_id = ?1 AND case_id = ?2 AND "
                          "node_key = ?3",
                          space, case_id, node);
        if (!n) return std::unexpected(n.error());
        return *n > 0;
    }
    if (kind == "round") {
        auto no = parse_round_no(key);
        if (!no) return false;
        auto n = count_of(pool, "核对本机清单轮次失败: ",
                          "SELECT count(*) FROM diligence_round WHERE data_space_id = ?1 AND case_id = ?2 AND "
                          "round_no = ?3",
                          space, case_id, *no);
        if (!n) return std::unexpected(n.error());
        return *n > 0;
    }
    // An unknown kind counts as not aligned, without an error.
    return false;
}

// A member or owner event just stored, applied to the project's list and
// owner chain in one write transaction.
std::expected<void, std::string> apply_project_event(db::Pool& pool, std::string_view team_id,
                                                     std::string_view team_project_id, const WireTeamEvent& event,
                                                     std::string_view type, std::string_view key) {
    // The key carries the target and, with it, an owner sequence; both are handed to the apply
    // functions, while the project row is loaded inside the transaction.
    auto [target_text, owner_seq] = split_owner_sequenced_key(key);
    const std::string target(core::trim_unicode_whitespace(target_text));
    // A blank target or one over 128 bytes leaves nothing to apply, and this counts as success. It
    // is settled before the transaction so that no write lock is taken for it.
    if (target.empty() || target.size() > 128) return {};
    // An immediate transaction takes the write lock before the project is read, so no other writer
    // can change the project between loading it and applying the event.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开启项目事件事务失败: " + txn.error().text());
    auto project = load_team_project(txn->conn(), team_id, team_project_id);
    if (!project) return std::unexpected(project.error());
    // A project that is not held locally is no failure; the function leaves without committing.
    if (!*project) return {};
    auto applied = type == "project_owner_transferred"
                       ? apply_owner_transfer_event(txn->conn(), team_id, **project,
                                                    {event.member_id, event.device_id, event.device_seq, target,
                                                     owner_seq})
                       : apply_project_member_event(txn->conn(), team_id, **project, event.member_id, target,
                                                    owner_seq, type);
    if (!applied) return applied;
    if (auto done = txn->commit(); !done) return std::unexpected("提交项目事件失败: " + done.error().text());
    return {};
}

}  // namespace

// Resolves the case to its data space, then looks for the object there. Lookup failures are logged
// and returned as false, so a caller cannot tell them from an object that is absent.
bool is_team_event_object_aligned(db::Pool& pool, std::string_view local_case_id, std::string_view object_kind,
                                  std::string_view object_key) {
    std::string space;
    {
        // The inner block ends the statement and the connection handle before object_found
        // acquires its own, so this call does not hold two pool connections at once.
        auto conn = pool.acquire();
        if (!conn) {
            log_line("[team-events] align lookup skipped: " + conn.error().text());
            return false;
        }
        auto st = (*conn)->query("SELECT data_space_id FROM case_files WHERE id = ?1", local_case_id);
        if (!st) {
            log_line("[team-events] align lookup skipped: " + st.error().text());
            return false;
        }
        auto row = st->step();
        if (!row) {
            log_line("[team-events] align lookup skipped: " + row.error().text());
            return false;
        }
        if (!*row) return false;
        space = st->column_text(0);
        st->reset();
    }
    auto found = object_found(pool, space, local_case_id, object_kind, object_key);
    if (!found) {
        log_line("[team-events] align object lookup skipped: " + found.error());
        return false;
    }
    return *found;
}

// Checks, stores and applies one event. The sender is the device that delivered it, which may
// differ from the author device named in the event. The linked case is optional and affects only
// the stored aligned flag.
std::expected<TeamEventIngestOutcome, std::string> ingest_remote_team_event(
    db::Pool& pool, const TeamRosterKeys& roster, std::string_view sender_device_id, const WireTeamEvent& event,
    const std::optional<std::string>& linked_case_id) {
    const std::string& team_id = roster.team_id;
    auto project = parse_team_project_id(event.team_project_id);
    if (!project) return rejected("团队项目标识无效");
    // A signature made up only of whitespace counts as none, so such an event follows the unsigned
    // path.
    const bool is_signed = event.signature_hex && !core::trim(*event.signature_hex, core::is_ascii_whitespace).empty();
    const bool forwarded = event.device_id != sender_device_id;
    auto refuse = [&](std::string reason) { return rejected(reject_team_event(std::move(reason), pool, team_id, event)); };
    // Used for bad content once identity, duplicate and gap checks have passed. It hands on the
    // event's own number and its predecessor, besides the reason, so the skipped position in that
    // device's sequence can be recorded.
    auto refuse_with_skip = [&](std::string reason) {
        return rejected(record_cursor_skip(std::move(reason), event.prev_project_seq, pool, team_id, *project,
                                           event.member_id, event.device_id, event.device_seq));
    };

    // Without a signature, authorship rests on the delivering device being the author. An event
    // that names another device therefore needs a signature.
    if (forwarded && !is_signed) {
        log_line("[team-events] rejected unsigned foreign device event sender=" + std::string(sender_device_id) +
                 " claimed=" + event.device_id);
        return refuse("拒绝转发未签名的他人事件");
    }
    std::string device_pubkey_hex;
    if (is_signed) {
        const TeamRosterDeviceKey* device = find_team_member_device(roster, event.device_id);
        if (!device) {
            log_line("[team-events] rejected signed event missing roster pubkey device=" + event.device_id);
            return refuse("事件设备不在名册中");
        }
        // Verification runs on the event as received, before any text is trimmed or shortened,
        // because a signature holds only for the exact content signed.
        if (auto verified = verify_team_event_signature(device->public_key_hex, team_id, event); !verified) {
            log_line("[team-events] rejected bad event signature device=" + event.device_id +
                     " reason=" + verified.error());
            return refuse("事件签名无效");
        }
        // Stays empty for unsigned events and reaches the previous review mode check in that form.
        device_pubkey_hex = device->public_key_hex;
    }
    const TeamRosterMemberKeys* member = find_roster_member(roster, event.member_id);
    if (!member) {
        log_line("[team-events] rejected unknown member " + event.member_id);
        return refuse("事件成员不在名册中");
    }
    // A signature proves which device signed, not that the device belongs to the member named.
    // Without this check, a device of one member could author events under another member's id. It
    // applies to unsigned events too.
    if (std::none_of(member->devices.begin(), member->devices.end(),
                     [&](const TeamRosterDeviceKey& d) { return d.device_id == event.device_id; })) {
        log_line("[team-events] rejected device/member mismatch member=" + event.member_id +
                 " device=" + event.device_id);
        return refuse("事件设备不属于该成员");
    }
    // Numbers start at 1, since 0 is what highest_held returns when nothing is held.
    if (event.device_seq < 1) return rejected("团队事件序号无效");

    auto seen = highest_held(pool, team_id, event, *project, false, "读取已见团队事件序号失败: ");
    if (!seen) return std::unexpected(seen.error());
    // The test is against the highest number, not the exact row. With 5 held, an arriving 3 is a
    // duplicate even if 3 was never stored.
    if (event.device_seq <= *seen) {
        log_line("[team-events] duplicate device_seq=" + std::to_string(event.device_seq) + " member=" +
                 event.member_id + " device=" + event.device_id + " project=" + *project);
        return Outcome{Outcome::Kind::duplicate, {}};
    }
    // A forwarded event must follow directly on the highest chained one. If that is 4, event 7
    // with predecessor 4 passes, while predecessor 5 or none is deferred. With no chained rows the
    // predecessor must be 0. Events delivered by their own author device skip this test and may
    // leave gaps.
    if (forwarded) {
        auto last_chain = highest_held(pool, team_id, event, *project, true, "读取项目内前驱序号失败: ");
        if (!last_chain) return std::unexpected(last_chain.error());
        if (!event.prev_project_seq || *event.prev_project_seq != *last_chain) {
            const std::string prev =
                event.prev_project_seq ? "Some(" + std::to_string(*event.prev_project_seq) + ")" : "None";
            log_line("[team-events] deferred forwarded gap seq=" + std::to_string(event.device_seq) + " prev=" + prev +
                     " last_chain=" + std::to_string(*last_chain) + " member=" + event.member_id +
                     " device=" + event.device_id + " sender=" + std::string(sender_device_id));
            // Nothing has been written at this point, so the same event can be offered again once
            // its predecessor is held.
            return Outcome{Outcome::Kind::deferred_gap, {}};
        }
    }

    auto type = validate_team_event_type(event.event_type);
    if (!type) return refuse_with_skip(type.error());
    auto kind = validate_team_event_object_kind(event.object_kind);
    if (!kind) return refuse_with_skip(kind.error());
    // Cleaning comes before the emptiness test, so text consisting only of whitespace is refused
    // as empty. Unsigned events go on with the cleaned texts; signed ones must already equal them.
    const std::string key = core::collapse_whitespace_truncate(event.object_key, 160);
    const std::string summary = core::collapse_whitespace_truncate(event.summary, 120);
    if (key.empty() || summary.empty()) return refuse_with_skip("团队事件字段为空");
    if (is_signed && (key != event.object_key || summary != event.summary)) {
        // A relayed copy could not carry a valid signature for the cleaned texts.
        log_line("[team-events] rejected signed event whose fields changed under sanitization");
        return refuse("事件签名无效");
    }
    auto fingerprint = validate_event_material_sha256(
        event.material_sha256 ? std::optional<std::string_view>(*event.material_sha256) : std::nullopt);
    if (!fingerprint) return refuse_with_skip(fingerprint.error());
    // One clock reading serves both the received time and the normalising of an unsigned event's
    // time, so the two cannot drift apart.
    const core::SystemTime now = core::system_clock_instance().now();
    const std::string received_at = core::format_rfc3339(now);
    auto occurred = is_signed ? validate_team_event_time(event.occurred_at)
                              : normalize_unsigned_event_time(event.occurred_at, now);
    if (!occurred) return refuse_with_skip(occurred.error());

    // A previous review mode that does not hold is left off, as an
    // installation that knows nothing of it would; the event itself stands.
    const std::optional<std::string> previous_mode = verified_previous_review_mode(device_pubkey_hex, team_id, event);
    if (event.previous_review_mode && !previous_mode)
        log_line("[team-events] dropped unverified previous review mode device=" + event.device_id +
                 " seq=" + std::to_string(event.device_seq));
    // The signature is kept only together with a mode that was verified on a signed event. The
    // dereference relies on verified_previous_review_mode returning a mode for a signed event only
    // when its signature field is set; keep that condition if the check changes.
    const std::optional<std::string> previous_mode_signature =
        previous_mode && is_signed ? std::optional<std::string>(std::string(
                                         core::trim(*event.previous_review_mode_signature_hex, core::is_ascii_whitespace)))
                                   : std::nullopt;
    // With no linked case the lookup is skipped and the flag is false. The flag records what was
    // found locally at the moment of ingest.
    const bool aligned = linked_case_id && is_team_event_object_aligned(pool, *linked_case_id, *kind, key);
    const std::optional<std::string> signature =
        is_signed ? std::optional<std::string>(std::string(core::trim(*event.signature_hex, core::is_ascii_whitespace))) : std::nullopt;
    std::int64_t inserted = 0;
    {
        // The block gives the connection up before the trimming and applying below, which draw on
        // the pool again.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("写入远端团队事件失败: " + conn.error().text());
        // Another connection may store the same event after the earlier duplicate check. OR IGNORE
        // turns that conflict into zero inserted rows, which is reported as a duplicate below
        // instead of as an error.
        auto done = (*conn)->execute(
            "INSERT OR IGNORE INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
            "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned, signature_hex, "
            "material_sha256, prev_project_seq, previous_review_mode, previous_review_mode_signature_hex) VALUES (?1, "
            "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'remote', ?12, ?13, ?14, ?15, ?16, ?17)",
            team_id, *project, event.member_id, event.device_id, event.device_seq, *type, *kind, key, summary,
            *occurred, received_at, static_cast<std::int64_t>(aligned ? 1 : 0), signature, *fingerprint,
            event.prev_project_seq, previous_mode, previous_mode_signature);
        if (!done) return std::unexpected("写入远端团队事件失败: " + done.error().text());
        inserted = *done;
    }
    if (inserted == 0) {
        log_line("[team-events] duplicate insert device_seq=" + std::to_string(event.device_seq) +
                 " member=" + event.member_id + " device=" + event.device_id);
        return Outcome{Outcome::Kind::duplicate, {}};
    }
    trim_team_events(pool, team_id, *project, event.member_id, event.device_id);
    // Effects run only after a fresh insert. A second delivery ends at a duplicate check, so it
    // does not apply the event again.
    if (*type == "project_member_added" || *type == "project_member_removed" ||
        *type == "project_owner_transferred") {
        // The event stays accepted whatever its application meets.
        if (auto applied = apply_project_event(pool, team_id, *project, event, *type, key); !applied)
            log_line("[team-events] apply project member event failed: " + applied.error());
    }
    if (is_review_event_type(*type)) {
        // The event stays accepted whatever its application meets.
        auto conn = pool.acquire();
        // A failed acquire is folded into the same result type, so one log statement covers both
        // it and a failed application.
        auto applied = conn ? apply_team_review_event(**conn, team_id, event.member_id, event.device_id,
                                                      event.device_seq, *project, *type, key)
                            : std::expected<void, std::string>(std::unexpected(conn.error().text()));
        if (!applied) log_line("[team-events] apply artifact review event failed: " + applied.error());
    } else if (is_task_event_type(*type)) {
        auto conn = pool.acquire();
        // Receives the project and key but no other event fields, so anything else it needs from
        // the new event has to come from the stored row; the insert must therefore come first.
        auto rebuilt = conn ? rebuild_task_of_event(**conn, team_id, *project, key)
                            : std::expected<void, std::string>(std::unexpected(conn.error().text()));
        if (!rebuilt) log_line("[team-events] apply task event failed: " + rebuilt.error());
    }
    // Accepted means stored; it does not promise that the effects above succeeded.
    return Outcome{Outcome::Kind::accepted, {}};
}

}  // namespace qm::collaboration::team
