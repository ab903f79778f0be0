// Hearings and preservation expiries that the trusted timelines mention and
// the lawyer has not confirmed yet, shown in the feed with a visible marker
// until a confirmed record covers them or the matching candidate is dismissed.
#include <map>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/preservation_measure.h"
#include "case/home_board/home_dates.h"
#include "desks/reminders/reminder_sources_internal.h"
#include "case/home_board/trusted_timeline.h"
#include "foundation/core/json.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::reminders {

namespace tp = timeline_promotion;

namespace {

// Parameters that let one routine serve both kinds of reminder. The text fields are views, so they
// must point at storage that outlives the settings; string literals do. The preservation flag
// picks the branch at each point where the two kinds differ.
struct Settings {
    // Furthest number of days ahead that is still shown, counted inclusively; nullopt means no
    // upper limit.
    std::optional<int64_t> window_days;
    std::string_view operation, kind, source_kind, base_title;
    bool preservation = false;
};

// Hearings have no window, so one that is months away is still shown.
const Settings kHearings{std::nullopt, "collect_timeline_hearing_pending", "hearing", "timeline_pending_hearing",
                         "下一开庭 · AI 识别", false};
// With a window of 60, an expiry 60 days ahead is shown and one 61 days ahead is left out.
const Settings kPreservations{60, "collect_timeline_preservation_pending", "preservation_renewal",
                              "timeline_pending_preservation", "保全到期 · AI 提取待核对", true};

// The result points into the argument's own string, so the argument must outlive every use of the
// view.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// Turns a date that does not parse into nullopt, so a measure key holds either a usable start date
// or none at all.
std::optional<std::string> strict_date(const std::optional<std::string>& v) {
    if (v && home_board::date_key_days(*v)) return v;
    return std::nullopt;
}

std::optional<std::string> dismissed_hearing_date(const std::string& payload_json) {
    const auto slot = tp::hearing_slot_from_payload(payload_json);
    if (!slot) return std::nullopt;
    return slot->local_date;
}

// Best reminder so far for one dedup key, with the ordinal of its timeline node, which later
// candidates are compared against.
struct Kept {
    DesiredReminder reminder;
    int64_t ordinal = 0;
};

// Works in two phases: first it gathers what is already covered or dismissed, then it walks the
// timeline and keeps one reminder per dedup key. Reminders reach `out` only at the very end, so a
// database error part way adds none of this kind. Reason codes go in as they are met.
db::DbResult<void> collect_kind(const Settings& settings, db::V5Database& database, std::string_view space,
                                core::SystemTime now, const home_board::TrustedTimeline& timeline,
                                const std::map<std::string, std::string>& courts, DesiredReminders& out) {
    // An empty timeline returns before a connection is acquired.
    if (timeline.nodes.empty()) return {};
    std::set<std::string> covered_cases;
    std::map<std::string, std::set<std::string>> dismissed_dates;
    std::vector<home_board::PreservationMeasureRef> covered_measures;
    {
        // The enclosing block limits the connection and its statement to the loading phase; both
        // are released before the timeline is walked.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error());
        if (!settings.preservation) {
            // Coverage for hearings is per case and ignores the date: one hearing already in `out`
            // hides every timeline hearing of that case. This must be read before this call
            // appends its own results, or they would count as coverage.
            for (const auto& d : out.reminders)
                if (d.kind == "hearing" && d.case_file_id) covered_cases.insert(*d.case_file_id);
            auto st = conn->get().query(
                "SELECT case_file_id, payload_json FROM case_schedule_event_candidates "
                "WHERE data_space_id = ? AND review_state = 'dismissed' AND event_kind = 'hearing'",
                space);
            if (!st) return std::unexpected(st.error());
            for (;;) {
                auto step = st->step();
                if (!step) return std::unexpected(step.error());
                if (!*step) break;
                // A dismissed candidate whose payload yields no slot is passed over, so it
                // suppresses nothing.
                if (auto d = dismissed_hearing_date(st->column_text(1))) dismissed_dates[st->column_text(0)].insert(*d);
            }
        } else {
            for (const auto& d : out.reminders) {
                // Without a case id and a due date that parses, no measure key can be built, so
                // such a reminder covers nothing here.
                if (d.kind != "preservation_renewal" || !d.case_file_id || !home_board::date_key_days(d.due_local_date)) continue;
                covered_measures.push_back(home_board::PreservationMeasureRef{*d.case_file_id,
                                                                  home_board::preservation_term_of(d.preservation_asset_kind),
                                                                  d.due_local_date,
                                                                  strict_date(d.preservation_start_date)});
            }
            auto st = conn->get().query(
                "SELECT case_file_id, payload_json FROM case_preservation_candidates "
                "WHERE data_space_id = ? AND review_state = 'dismissed'",
                space);
            if (!st) return std::unexpected(st.error());
            for (;;) {
                auto step = st->step();
                if (!step) return std::unexpected(step.error());
                if (!*step) break;
                const std::string case_id = st->column_text(0);
                std::optional<home_board::PreservationMeasureRef> key;
                // The payload has to be both readable and valid before it becomes a key. If either
                // step fails, the key stays empty and the row is logged and skipped, so one bad
                // row does not stop the feed.
                if (auto payload = case_domain::read_preservation_payload(st->column_text(1)))
                    if (auto record = case_domain::validate_preservation_measure(*payload))
                        key = home_board::PreservationMeasureRef{case_id,
                                                     home_board::preservation_term_of(static_cast<int>(record->asset_kind)),
                                                     record->expires_on, record->started_on};
                if (!key) {
                    base::append_diagnostic_log_line(
                        "[reminder-feed] operation=load_dismissed_preservations status=invalid_payload "
                        "case_file_id=" + case_id);
                    continue;
                }
                covered_measures.push_back(std::move(*key));
            }
        }
    }

    const std::string today = home_board::today_in_application_zone(now);
    std::map<std::string, Kept> kept;
    for (const home_board::TrustedTimelineNode& node : timeline.nodes) {
        const bool is_item = settings.preservation ? home_board::mentions_preservation(node.event, view(node.note))
                                                   : home_board::is_hearing_timeline_item(node.event, view(node.date_text),
                                                                              view(node.note));
        if (!is_item) continue;
        // Tested before the date is looked at, so a covered case adds no reason code for a bad
        // date.
        if (!settings.preservation && covered_cases.contains(node.case_id)) continue;
        std::optional<std::string> due;
        if (!settings.preservation) {
            due = node.date;
        } else {
            // The explicit expiry date wins, then one derived from the node's texts, and last the
            // node's own date.
            due = node.expiry_date;
            if (!due) due = home_board::derive_preservation_expiry(node.event, view(node.date), view(node.note), view(node.expiry_text));
            if (!due) due = node.date;
        }
        if (!due) {
            out.reason_codes.insert("invalid_timeline_date");
            base::append_diagnostic_log_line("[reminder-feed] operation=" + std::string(settings.operation) +
                                             " status=missing_date row_id=" + node.row_id);
            continue;
        }
        // Positive when the due date lies after today: due tomorrow gives 1, due today gives 0 and
        // is kept, due yesterday gives -1 and is dropped without a reason code.
        const auto ahead = home_board::days_between(*due, today);
        if (!ahead) {
            out.reason_codes.insert("invalid_timeline_date");
            continue;
        }
        if (*ahead < 0) continue;
        std::optional<home_board::PreservationAssetCode> asset;
        if (settings.preservation) {
            asset = home_board::infer_preservation_asset_kind(node.event, view(node.note), view(node.date),
                                                  node.expiry_date ? view(node.expiry_date) : view(node.expiry_text));
            // Dismissed and recorded measures were reduced to this same key type, so one
            // comparison handles both. It can only be built now because it needs the resolved due
            // date.
            const home_board::PreservationMeasureRef key{node.case_id, home_board::preservation_term_of(asset), *due,
                                             strict_date(home_board::preservation_start_date(node.event, view(node.date),
                                                                                 view(node.note)))};
            bool covered = false;
            for (const auto& m : covered_measures) covered = covered || same_preservation_measure(key, m);
            if (covered) continue;
        } else {
            // Unlike a recorded hearing, a dismissed one hides only its own date; another hearing
            // of the same case on a different day still appears.
            const auto it = dismissed_dates.find(node.case_id);
            if (it != dismissed_dates.end() &&
                (it->second.contains(*due) || (node.date && it->second.contains(*node.date))))
                continue;
        }
        if (settings.window_days && *ahead > *settings.window_days) continue;

        DesiredReminder d;
        d.source_kind = std::string(settings.source_kind);
        d.kind = std::string(settings.kind);
        d.source_ref = node.row_id;
        d.case_file_id = node.case_id;
        d.case_title = node.case_title;
        d.due_local_date = *due;
        d.timezone = std::string(home_board::kApplicationTimeZone);
        d.temporal_precision = "date_only";
        std::string dedup;
        if (!settings.preservation) {
            const auto court_it = courts.find(node.case_id);
            // The label is copied into a local because the views passed to the title and place
            // helpers below point into it.
            const std::optional<std::string> court =
                court_it == courts.end() ? std::nullopt : std::optional<std::string>(court_it->second);
            const auto venue = home_board::address_after_label(view(node.note));
            const auto courtroom = home_board::courtroom_from_text(view(node.note));
            d.title = home_board::hearing_reminder_title(settings.base_title, view(court), view(venue), view(courtroom));
            d.hearing_place = home_board::split_hearing_place(view(court), view(venue), view(courtroom));
            // One hearing per case survives.
            dedup = node.case_id;
        } else {
            d.title = std::string(settings.base_title);
            d.preservation_asset_kind = asset;
            // Preservations stay apart by case, due date and asset kind, so two kinds expiring on
            // the same day give two reminders. Nodes whose kind cannot be inferred share the
            // "unrecognized" key.
            dedup = node.case_id + "|" + *due + "|" +
                    std::string(asset ? home_board::preservation_asset_kind_name(*asset) : std::string_view("unrecognized"));
        }
        auto it = kept.find(dedup);
        if (it == kept.end()) {
            kept.emplace(dedup, Kept{std::move(d), node.ordinal});
            continue;
        }
        const Kept& old = it->second;
        // For hearings the earliest date wins and the lower ordinal breaks a tie: with nodes 10
        // and 3 days ahead, the second replaces the first. Dates are compared as text, which
        // follows the calendar only for zero-padded year-month-day strings. Preservations under
        // one key already share a due date, so the ordinal alone decides.
        const bool better = settings.preservation
                                ? node.ordinal < old.ordinal
                                : (*due < old.reminder.due_local_date ||
                                   (*due == old.reminder.due_local_date && node.ordinal < old.ordinal));
        if (better) it->second = Kept{std::move(d), node.ordinal};
    }
    // Reminders are appended in dedup key order, not timeline order.
    for (auto& [key, k] : kept) out.reminders.push_back(std::move(k.reminder));
    return {};
}

}  // namespace

// The timeline is loaded once and shared by both passes. If the preservation pass fails, `out`
// already holds the hearings from the first pass, so a caller that gets an error must not take
// `out` as unchanged.
db::DbResult<void> collect_pending_timeline_reminders(db::V5Database& database, std::string_view data_space_id,
                                                      core::SystemTime now,
                                                      const std::map<std::string, std::string>& courts,
                                                      DesiredReminders& out) {
    auto timeline = home_board::load_trusted_timeline_nodes(database.pool(), data_space_id);
    if (!timeline) return std::unexpected(timeline.error());
    // Passes on only the codes that point to malformed timeline data; other codes from the loader
    // are dropped here.
    for (const auto& code : timeline->reason_codes)
        if (code.starts_with("invalid_") || code == "missing_timeline_row_id" ||
            code == "missing_timeline_logical_key" || code == "inconsistent_timeline_projection_state")
            out.reason_codes.insert(code);
    if (auto r = collect_kind(kHearings, database, data_space_id, now, *timeline, courts, out); !r) return r;
    return collect_kind(kPreservations, database, data_space_id, now, *timeline, courts, out);
}

}  // namespace qm::reminders
