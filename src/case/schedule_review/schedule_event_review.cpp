// The schedule-event list and the helpers it shares with the review.
#include "case/schedule_review/schedule_event_review.h"

#include <date/date.h>

#include <cstdio>
#include <map>
#include <set>

#include "foundation/core/error.h"
#include "case/home_board/hearing_projection.h"
#include "case/schedule_review/review_rows_internal.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/time.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::schedule_review {

namespace cd = case_domain;
using core::Json;
using detail::column;
using detail::each_row;
using detail::owner_rows;

// The id depends on nothing but the candidate's id, so the list can show it without storing it,
// and the same candidate gets the same id on each call. Changing either literal would change the
// ids of all candidates.
std::string prospective_event_id(std::string_view candidate_id) {
    return "schedule-event:" + core::sha256_hex("quillmark.schedule-event.v1:" + std::string(candidate_id));
}

namespace {

// Takes a date only when the text ends right after the day: "2024-03-05" fills three fields, while
// "2024-03-05T09" also fills `tail`, making four, and is refused. "2024-02-30" passes the scan but
// is no calendar date, so ok() turns it away.
std::optional<date::sys_days> ymd_days(std::string_view text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    const std::string s(text);
    if (std::sscanf(s.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days{ymd};
}

// Marks stored data that contradicts itself or cannot be read as a hearing, apart from the
// "database" code for failed statements. In the list, one such error fails the whole answer.
CodedError invalid(std::string_view message) { return base::new_coded_error("schedule_projection_invalid", message); }

}  // namespace

// Compares calendar days in the hearing's own zone, not instants. In a zone eight hours ahead of
// UTC, a hearing at 01:00 UTC on 5 March falls on 5 March; at 17:00 UTC that day it is already 6
// March there, the difference is -1, and the hearing is past although the UTC date is the same.
bool is_schedule_past(const cd::ScheduleTemporal& temporal, core::SystemTime now) {
    if (std::holds_alternative<cd::ScheduleUnknown>(temporal)) return false;
    std::string zone;
    std::optional<date::sys_days> day;
    if (const auto* dt = std::get_if<cd::ScheduleDateTime>(&temporal)) {
        zone = dt->timezone;
        if (!cd::parse_schedule_time_zone(zone)) return false;
        const auto instant = core::parse_rfc3339(dt->starts_at_utc);
        if (!instant) return false;
        const auto local = core::to_zone(*instant, zone);
        if (!local) return false;
        // Going through the date text drops the time of day, so both kinds of time end up as whole
        // days.
        day = ymd_days(local->date_text());
    } else {
        const auto& d = std::get<cd::ScheduleDateOnly>(temporal);
        zone = d.timezone;
        if (!cd::parse_schedule_time_zone(zone)) return false;
        day = ymd_days(d.local_date);
    }
    const auto today_local = core::to_zone(now, zone);
    if (!day || !today_local) return false;
    const auto today = ymd_days(today_local->date_text());
    // Strictly less than zero: a hearing earlier today gives 0 and does not count as past until
    // the local date changes.
    return today && (*day - *today).count() < 0;
}

// ---- the list ---------------------------------------------------------------

namespace {

using EvidenceMap = std::map<std::string, std::vector<std::string>>;

// Needs rows sorted by owner and then anchor, as the ORDER BY of both evidence queries gives them.
// Only the last id of an owner's list is compared, so a repeat is noticed only when it comes
// directly after its twin. An owner enters the map only together with its first anchor, so no list
// is empty.
Reviewed<EvidenceMap> group_schedule_evidence(const std::vector<std::pair<std::string, std::string>>& rows) {
    EvidenceMap map;
    for (const auto& [owner, anchor] : rows) {
        auto& list = map[owner];
        if (!list.empty() && list.back() == anchor) return std::unexpected(invalid("庭期证据引用重复"));
        list.push_back(anchor);
    }
    return map;
}

// An owner without evidence gets an empty array, not null. The ids are sorted in a copy, since the
// map is shared and const, and the output order thus does not hang on the order in which the rows
// were grouped.
Json ids_json(const EvidenceMap& map, const std::string& owner) {
    Json out = Json::array();
    if (const auto it = map.find(owner); it != map.end()) {
        std::vector<std::string> sorted = it->second;
        std::sort(sorted.begin(), sorted.end());
        for (auto& id : sorted) out.push_back(std::move(id));
    }
    return out;
}

// When the time did not resolve, business_sort_millis is not looked at and the list writes null
// for it.
std::optional<int64_t> sort_millis(const cd::ResolvedScheduleTime& r) {
    if (!r.resolved) return std::nullopt;
    return r.business_sort_millis;
}

// The current version of one hearing, joined with its procedure's label. Status, precision and the
// time fields are still raw text here; list_case_schedule_events checks them when it builds the
// view. The optional members are the columns that may be NULL.
struct EventRow {
    std::string event_id, procedure_id, procedure_label;
    int64_t event_version = 0;
    std::string status, temporal_precision;
    std::optional<std::string> starts_at_utc, local_date;
    std::string timezone, title;
    std::optional<std::string> venue, courtroom;
    std::string original_time_text;
};

// The names must match the columns and aliases of the event SELECT in list_case_schedule_events,
// such as procedure_label and event_version; renaming one there means renaming it here.
Reviewed<EventRow> decode_event_row(const db::Statement& s) {
    EventRow r;
    r.event_id = QM_TRY(column<std::string>(s, "event_id"));
    r.procedure_id = QM_TRY(column<std::string>(s, "procedure_id"));
    r.procedure_label = QM_TRY(column<std::string>(s, "procedure_label"));
    r.event_version = QM_TRY(column<int64_t>(s, "event_version"));
    r.status = QM_TRY(column<std::string>(s, "status"));
    r.temporal_precision = QM_TRY(column<std::string>(s, "temporal_precision"));
    r.starts_at_utc = QM_TRY(column<std::optional<std::string>>(s, "starts_at_utc"));
    r.local_date = QM_TRY(column<std::optional<std::string>>(s, "local_date"));
    r.timezone = QM_TRY(column<std::string>(s, "timezone"));
    r.title = QM_TRY(column<std::string>(s, "title"));
    r.venue = QM_TRY(column<std::optional<std::string>>(s, "venue"));
    r.courtroom = QM_TRY(column<std::optional<std::string>>(s, "courtroom"));
    r.original_time_text = QM_TRY(column<std::string>(s, "original_time_text"));
    return r;
}

// The precision decides which of the two time columns must be filled, and the other must be NULL:
// "date_time" with a local_date is refused just as "date_time" without starts_at_utc is. A
// precision other than these two is an error, so a stored event does not come out as
// ScheduleUnknown. The texts themselves are not parsed here; the list leaves that to
// resolve_schedule_event_time.
Reviewed<cd::ScheduleTemporal> stored_temporal(const std::string& precision, const std::optional<std::string>& starts,
                                               const std::optional<std::string>& local, const std::string& zone) {
    if (precision == "date_time") {
        if (local) return std::unexpected(invalid("庭期事件时间精度与字段不一致"));
        if (!starts) return std::unexpected(invalid("date_time 缺 starts_at_utc"));
        return cd::ScheduleDateTime{*starts, zone};
    }
    if (precision == "date_only") {
        if (starts) return std::unexpected(invalid("庭期事件时间精度与字段不一致"));
        if (!local) return std::unexpected(invalid("date_only 缺 local_date"));
        return cd::ScheduleDateOnly{*local, zone};
    }
    return std::unexpected(invalid("庭期事件时间精度与字段不一致"));
}

// The form in which an event and a candidate are compared as the same hearing. A free-text time
// has no slot and so matches nothing.
std::optional<timeline_promotion::HearingSlot> temporal_key(const cd::ScheduleTemporal& t) {
    if (const auto* dt = std::get_if<cd::ScheduleDateTime>(&t))
        return timeline_promotion::hearing_slot_from_version("date_time", dt->starts_at_utc, std::nullopt, dt->timezone);
    if (const auto* d = std::get_if<cd::ScheduleDateOnly>(&t))
        return timeline_promotion::hearing_slot_from_version("date_only", std::nullopt, d->local_date, d->timezone);
    return std::nullopt;
}

// Keeps the key in the answer with an explicit null, so the page sees the same set of keys for
// each entry.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Reviewed<Json> list_case_schedule_events(db::Pool& pool, std::string_view space, std::string_view case_id) {
    // Comes first because it also proves that the case exists: an unknown case ends with
    // "scope_not_found" and not with an empty list. The rows below come from later, separate
    // statements, so the revision in the answer is the one from before those reads.
    const int64_t domain_revision = QM_TRY(read_domain_revision(pool, space, case_id));

    std::vector<EventRow> events;
    // The current version of an event is its highest version number within the same data space and
    // case. Status is not filtered, so cancelled hearings stay in the list. The joins are inner:
    // an event whose procedure or registry entry does not match yields no row. The event id breaks
    // ties between equal sort times and keeps the order stable.
    QM_TRY(each_row(
        pool,
        "SELECT version.event_id, event.procedure_id, registry.display_name AS procedure_label, "
        "version.version AS event_version, version.status, version.temporal_precision, version.starts_at_utc, "
        "version.local_date, version.timezone, version.title, version.venue, version.courtroom, "
        "version.original_time_text FROM case_schedule_event_versions version "
        "JOIN case_schedule_events event ON event.id = version.event_id AND event.data_space_id = version.data_space_id "
        "AND event.case_file_id = version.case_file_id AND event.event_kind = 'hearing' "
        "JOIN procedures procedure ON procedure.id = event.procedure_id AND procedure.data_space_id = event.data_space_id "
        "AND procedure.case_file_id = event.case_file_id "
        "JOIN procedure_type_registry registry ON registry.id = procedure.procedure_type_id "
        "WHERE version.data_space_id = ?1 AND version.case_file_id = ?2 AND version.version = (SELECT MAX(latest.version) "
        "FROM case_schedule_event_versions latest WHERE latest.event_id = version.event_id AND latest.data_space_id = "
        "version.data_space_id AND latest.case_file_id = version.case_file_id) "
        "ORDER BY version.business_sort_millis, version.event_id",
        space, case_id, [&](const db::Statement& s) -> Reviewed<void> {
            events.push_back(QM_TRY(decode_event_row(s)));
            return {};
        }));

    std::vector<home_board::PendingHearingCandidateRow> candidates;
    {
        // The inner block gives the connection back before owner_rows acquires its own below, so
        // this call does not hold two at a time.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(database_error(conn.error()));
        auto rows = home_board::list_pending_hearing_candidates(conn->get(), space, std::string(case_id));
        if (!rows) return std::unexpected(database_error(rows.error()));
        candidates = std::move(*rows);
    }

    // Only evidence of pending candidates is read, to match the candidates listed. The alias
    // owner_id is the name that owner_rows looks up, and the ORDER BY is what lets
    // group_schedule_evidence find repeats.
    const auto candidate_rows = QM_TRY(owner_rows(
        pool,
        "SELECT evidence.candidate_id AS owner_id, evidence.evidence_anchor_id FROM "
        "case_schedule_event_candidate_evidence evidence JOIN case_schedule_event_candidates candidate ON candidate.id = "
        "evidence.candidate_id AND candidate.data_space_id = evidence.data_space_id AND candidate.case_file_id = "
        "evidence.case_file_id AND candidate.review_state = 'pending' WHERE evidence.data_space_id = ?1 AND "
        "evidence.case_file_id = ?2 ORDER BY evidence.candidate_id, evidence.evidence_anchor_id",
        space, case_id));
    // Evidence hangs on one version of an event, not on the event as a whole. When the latest
    // version is 3, anchors cited only by versions 1 and 2 are left out, so the ids shown are
    // those that support what is shown.
    const auto event_rows = QM_TRY(owner_rows(
        pool,
        "SELECT evidence.event_id AS owner_id, evidence.evidence_anchor_id FROM case_schedule_event_evidence evidence "
        "JOIN case_schedule_event_versions version ON version.id = evidence.version_id AND version.event_id = "
        "evidence.event_id AND version.data_space_id = evidence.data_space_id AND version.case_file_id = "
        "evidence.case_file_id WHERE evidence.data_space_id = ?1 AND evidence.case_file_id = ?2 AND version.version = "
        "(SELECT MAX(latest.version) FROM case_schedule_event_versions latest WHERE latest.event_id = version.event_id "
        "AND latest.data_space_id = version.data_space_id AND latest.case_file_id = version.case_file_id) "
        "ORDER BY evidence.event_id, evidence.evidence_anchor_id",
        space, case_id));
    const auto candidate_evidence = QM_TRY(group_schedule_evidence(candidate_rows));
    const auto event_evidence = QM_TRY(group_schedule_evidence(event_rows));

    Json anchors = Json::array();
    // Remembers which anchors were really loaded, for the check of the cited ids further down.
    std::set<std::string> anchor_ids;
    // The inner SELECT repeats the conditions of the two evidence queries above, and a change to
    // one must be made in the other as well. UNION and IN give an anchor cited by both a candidate
    // and an event only once. The source path is given only when the document has exactly one live
    // link in the case; with none or several the CASE yields NULL, and MIN merely picks the single
    // value out of the aggregate.
    QM_TRY(each_row(
        pool,
        "SELECT anchor.id, anchor.document_id, anchor.source_view_revision, anchor.page_number, anchor.matched_fragment, "
        "(SELECT CASE WHEN COUNT(*) = 1 THEN MIN(link.source_path) END FROM document_links link WHERE "
        "link.data_space_id = anchor.data_space_id AND link.case_file_id = anchor.case_file_id AND link.document_id = "
        "anchor.document_id AND link.unlinked_at IS NULL) AS source_path FROM evidence_anchors anchor "
        "WHERE anchor.data_space_id = ?1 AND anchor.case_file_id = ?2 AND anchor.id IN ("
        "SELECT evidence.evidence_anchor_id FROM case_schedule_event_candidate_evidence evidence JOIN "
        "case_schedule_event_candidates candidate ON candidate.id = evidence.candidate_id AND candidate.data_space_id = "
        "evidence.data_space_id AND candidate.case_file_id = evidence.case_file_id AND candidate.review_state = 'pending' "
        "WHERE evidence.data_space_id = ?1 AND evidence.case_file_id = ?2 UNION "
        "SELECT evidence.evidence_anchor_id FROM case_schedule_event_evidence evidence JOIN "
        "case_schedule_event_versions version ON version.id = evidence.version_id AND version.event_id = "
        "evidence.event_id AND version.data_space_id = evidence.data_space_id AND version.case_file_id = "
        "evidence.case_file_id WHERE evidence.data_space_id = ?1 AND evidence.case_file_id = ?2 AND version.version = "
        "(SELECT MAX(latest.version) FROM case_schedule_event_versions latest WHERE latest.event_id = version.event_id "
        "AND latest.data_space_id = version.data_space_id AND latest.case_file_id = version.case_file_id)) "
        "ORDER BY anchor.id",
        space, case_id, [&](const db::Statement& s) -> Reviewed<void> {
            EvidenceAnchorView v;
            auto id = QM_TRY(column<std::string>(s, "id"));
            auto doc = QM_TRY(column<std::string>(s, "document_id"));
            auto revision = QM_TRY(column<int64_t>(s, "source_view_revision"));
            auto page = QM_TRY(column<int64_t>(s, "page_number"));
            auto fragment = QM_TRY(column<std::string>(s, "matched_fragment"));
            auto path = QM_TRY(column<std::optional<std::string>>(s, "source_path"));
            // Revisions and pages count from 1. One anchor with a blank text or a number below 1
            // fails the whole list, while a missing source path is allowed and leaves only the
            // display name empty.
            if (core::is_blank(id) || core::is_blank(doc) || core::is_blank(fragment) || revision < 1 || page < 1)
                return std::unexpected(invalid("EvidenceAnchor 投影字段损坏"));
            v.id = id;
            v.document_id = doc;
            v.source_view_revision = revision;
            v.page_number = page;
            v.matched_fragment = fragment;
            v.display_name = source_path_display_name(path);
            anchor_ids.insert(v.id);
            anchors.push_back(evidence_anchor_view_json(v));
            return {};
        }));
    // An anchor that belongs to another case is filtered out by the query above, so its id is
    // cited but not loaded. That is answered with an error, so that the page does not receive an
    // id it cannot look up among availableEvidenceAnchors.
    for (const auto* map : {&candidate_evidence, &event_evidence})
        for (const auto& [owner, ids] : *map)
            for (const auto& id : ids)
                if (!anchor_ids.contains(id))
                    return std::unexpected(invalid("庭期证据引用无法解析为同案件 EvidenceAnchor"));

    // Read once for events and candidates alike, so that isPast is judged against the same moment
    // throughout, even when midnight passes while the list is built.
    const auto now = core::system_clock_instance().now();
    Json event_views = Json::array();
    // The slots of the listed events, gathered in the event loop and read in the candidate loop,
    // which must therefore run second. Cancelled events add theirs too, so a candidate for the
    // same slot as a cancelled hearing is also left out.
    std::vector<timeline_promotion::HearingSlot> keys;
    for (const auto& e : events) {
        if (e.status != "confirmed" && e.status != "cancelled") return std::unexpected(invalid("庭期事件状态不受支持"));
        const auto temporal = QM_TRY(stored_temporal(e.temporal_precision, e.starts_at_utc, e.local_date, e.timezone));
        // Built only to pass the row through the same resolver that the candidates' payloads go
        // through; a row whose time it refuses fails the list.
        cd::ScheduleEventPayload payload{cd::ScheduleEventKind::hearing, e.title, e.procedure_id, temporal,
                                         e.venue,                         e.courtroom, e.original_time_text};
        const auto resolved = cd::resolve_schedule_event_time(payload);
        if (!resolved) return std::unexpected(invalid("庭期事件时间字段无效"));
        Json v = Json::object();
        v["eventId"] = e.event_id;
        v["procedureId"] = e.procedure_id;
        v["procedureLabel"] = e.procedure_label;
        v["eventVersion"] = e.event_version;
        v["status"] = e.status;
        v["title"] = e.title;
        v["originalTimeText"] = e.original_time_text;
        v["temporal"] = cd::schedule_temporal_to_json(temporal);
        v["isPast"] = is_schedule_past(temporal, now);
        // Worked out again from the time fields. The stored business_sort_millis column serves
        // only to order the rows in SQL.
        const auto millis = sort_millis(*resolved);
        v["businessSortMillis"] = millis ? Json(*millis) : Json(nullptr);
        v["venue"] = text_or_null(e.venue);
        v["courtroom"] = text_or_null(e.courtroom);
        v["evidenceAnchorIds"] = ids_json(event_evidence, e.event_id);
        // Derived, not stored: at least one anchor on the current version makes it "material",
        // none makes it "lawyer_direct". Testing for the key is enough because the map holds no
        // empty lists.
        v["auditProvenance"] = event_evidence.contains(e.event_id) ? "material" : "lawyer_direct";
        event_views.push_back(std::move(v));
        if (auto key = temporal_key(temporal)) keys.push_back(std::move(*key));
    }

    Json candidate_views = Json::array();
    for (const auto& c : candidates) {
        // The checks on a candidate come before the comparison with the events, so an unreadable
        // payload fails the list even when the candidate would have been left out.
        auto payload = cd::read_schedule_event_payload(c.payload_json);
        if (!payload) return std::unexpected(invalid("庭期候选 payload_json 不符合 typed schema"));
        const auto resolved = cd::resolve_schedule_event_time(*payload);
        if (!resolved) return std::unexpected(invalid("庭期候选 payload_json 时间字段无效"));
        // The procedure is recorded both in the candidate's row and inside its payload. The view
        // takes id and label from the row but title and time from the payload, so the two must
        // name the same procedure.
        if (payload->procedure_id != c.procedure_id) return std::unexpected(invalid("庭期候选 procedure 绑定不一致"));
        // A candidate that is the same hearing as a listed event is left out.
        const auto key = temporal_key(payload->temporal);
        // A candidate without a slot is kept, since there is nothing to compare. Only events feed
        // `keys`, so two pending candidates for the same hearing are both shown as long as no
        // event has that slot.
        const bool scheduled = key && std::any_of(keys.begin(), keys.end(), [&](const auto& k) {
                                   return timeline_promotion::same_hearing_slot(*key, k);
                               });
        if (scheduled) continue;
        Json v = Json::object();
        v["candidateId"] = c.candidate_id;
        v["prospectiveEventId"] = prospective_event_id(c.candidate_id);
        v["procedureId"] = c.procedure_id;
        v["procedureLabel"] = c.procedure_label;
        // The stored text is passed on unchanged beside the fields parsed from it.
        v["payloadJson"] = c.payload_json;
        v["title"] = payload->title;
        v["originalTimeText"] = payload->original_time_text;
        v["temporal"] = cd::schedule_temporal_to_json(payload->temporal);
        v["isPast"] = is_schedule_past(payload->temporal, now);
        const auto millis = sort_millis(*resolved);
        v["businessSortMillis"] = millis ? Json(*millis) : Json(nullptr);
        v["venue"] = text_or_null(payload->venue);
        v["courtroom"] = text_or_null(payload->courtroom);
        v["evidenceAnchorIds"] = ids_json(candidate_evidence, c.candidate_id);
        candidate_views.push_back(std::move(v));
    }

    // Reached only when all checks above have passed, so a partial list is not returned. The
    // anchors were chosen before candidates were compared with events, so availableEvidenceAnchors
    // may hold anchors cited only by a candidate that was left out.
    Json out = Json::object();
    out["caseFileId"] = std::string(case_id);
    out["domainRevision"] = domain_revision;
    out["events"] = std::move(event_views);
    out["pendingCandidates"] = std::move(candidate_views);
    out["availableEvidenceAnchors"] = std::move(anchors);
    return out;
}

}  // namespace qm::schedule_review
