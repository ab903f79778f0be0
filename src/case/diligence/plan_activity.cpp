// What happened in a project, shown under the stages of its work plan, and
// the team members' events placed the same way. Read at every plan read;
// nothing of it is stored.
#include <algorithm>

#include "foundation/core/utf8.h"
#include "foundation/core/words.h"
#include "case/diligence/checklist_common.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

using checklist_detail::each_row;
using namespace std::chrono;

// A fixed shift from UTC, so plan dates do not depend on the time zone of the host. plan_date_of
// applies it, and the week logic inherits it from there.
constexpr auto kPlanOffset = hours(8);
// Caps only the listed entries; the total beside them still counts everything.
constexpr std::size_t kRecentEntries = 20;
// Counted in Unicode scalars, not bytes. The ellipsis comes on top, so a cut title has 41 scalars.
constexpr std::size_t kActivityTitleChars = 40;
constexpr std::string_view kRemovedMember = "已退出的成员";
constexpr std::string_view kDefaultColor = "#6B7280";

struct NodeOfType {
    std::string_view type, node;
};
// Types missing here, such as match_candidate, belong to no stage. collect_plan_activity writes
// its stage keys as literals and does not consult this table, so moving a type to another stage
// means changing both places.
constexpr NodeOfType kNodeOfType[] = {
    {"checklist_sent", "send_checklist"},          {"match_rejected", "collect_review"},
    {"match_confirmed", "collect_review"},         {"round_resolved", "collect_review"},
    {"index_card_corrected", "collect_review"},    {"interview_recorded", "interview"},
    {"facts_draft_saved", "facts_draft"},          {"artifact_saved", "facts_draft"},
    {"artifact_version_shared", "facts_draft"},
};

core::Json summary_json(const DiligencePlanActivitySummary& s) {
    core::Json recent = core::Json::array();
    for (const auto& v : s.recent) {
        core::Json j = core::Json::object();
        j["activityType"] = v.activity_type;
        j["occurredAt"] = v.occurred_at;
        j["title"] = v.title;
        j["isNewThisWeek"] = v.is_new_this_week;
        recent.push_back(std::move(j));
    }
    core::Json j = core::Json::object();
    j["total"] = s.total;
    j["recent"] = std::move(recent);
    return j;
}

}  // namespace

// The shift comes before the rounding, so the day changes at midnight UTC+08:00: 2026-03-01T23:30Z
// becomes 07:30 on 2 March and yields 2 March. The result names a calendar date and is not the
// instant at which that day began.
sys_days plan_date_of(core::SystemTime t) { return floor<days>(t + kPlanOffset); }

sys_days week_start_monday(sys_days date) {
    // Subtracting weekdays wraps modulo 7 and gives 0 to 6 days. Sunday minus Monday is 6, so a
    // Sunday falls in the week that began six days earlier, and a Monday yields itself.
    return date - (weekday(date) - Monday);
}

// Text that does not parse counts as not new instead of raising an error, so one bad timestamp
// cannot stop a summary.
bool is_new_this_week(std::string_view occurred_at, core::SystemTime now) {
    const auto at = core::parse_rfc3339(occurred_at);
    if (!at) return false;
    // The lower bound compares plan dates, the upper one exact instants. With now at noon on
    // Wednesday 4 March 2026, entries from 2 March 00:00 up to and including noon pass, while one
    // a second later is still in the future and does not.
    return plan_date_of(*at) >= week_start_monday(plan_date_of(now)) && *at <= now;
}

// The returned view points into the constant table above, so it stays valid after the call.
std::optional<std::string_view> plan_node_key_for_activity(std::string_view activity_type) {
    for (const auto& e : kNodeOfType)
        if (e.type == activity_type) return e.node;
    return std::nullopt;
}

// For plan_node and plan_item the reference itself names the stage and the activity type is
// ignored; for other kinds the type decides through the table. A key taken from a reference is not
// compared with any list of known stages.
std::optional<std::string> plan_node_key_for_team_activity(std::string_view activity_type, std::string_view kind,
                                                           std::string_view reference) {
    std::string_view key;
    if (kind == "plan_node") {
        key = core::trim_unicode_whitespace(reference);
    } else if (kind == "plan_item") {
        // Keeps what stands before the first colon: "collect_review:0123abcd" gives
        // "collect_review". Without a colon, find returns npos and substr keeps the whole
        // reference.
        key = core::trim_unicode_whitespace(reference.substr(0, reference.find(':')));
    } else {
        auto node = plan_node_key_for_activity(activity_type);
        if (!node) return std::nullopt;
        return std::string(*node);
    }
    // A blank reference, or a blank part before the colon, means no stage. Otherwise such events
    // would be filed under an empty key.
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

// Whitespace is collapsed before the length is measured, so line breaks and runs of spaces do not
// use up the limit. Missing and blank text both give the fallback, which is returned as it is,
// without shortening.
std::string compact_activity_text(std::optional<std::string_view> text, std::string_view fallback) {
    const std::string joined = core::collapse_unicode_whitespace(text.value_or(""));
    if (joined.empty()) return std::string(fallback);
    if (core::count_scalars(joined) > kActivityTitleChars)
        return std::string(core::prefix_scalars(joined, kActivityTitleChars)) + "…";
    return joined;
}

// Takes the entries by value because it reorders them; callers that are done with a list can move
// it in.
DiligencePlanActivitySummary summarize_plan_activity(std::vector<DiligencePlanActivityEntry> entries,
                                                     core::SystemTime now) {
    // Newest first, then title in descending order, so "b" precedes "a" at the same time. Entries
    // equal in both keep their incoming order, which keeps the output the same from one read to
    // the next.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (a.occurred_at != b.occurred_at) return a.occurred_at > b.occurred_at;
        return a.title > b.title;
    });
    DiligencePlanActivitySummary s;
    // Taken from the full list before the cap: 25 entries give a total of 25 and 20 recent ones.
    s.total = static_cast<std::int64_t>(entries.size());
    for (std::size_t i = 0; i < entries.size() && i < kRecentEntries; ++i)
        s.recent.push_back({entries[i].activity_type, entries[i].occurred_at, entries[i].title,
                            is_new_this_week(entries[i].occurred_at, now)});
    return s;
}

GroupedPlanActivity group_plan_activity(const std::vector<DiligencePlanActivityEntry>& entries,
                                        core::SystemTime now) {
    std::map<std::string, std::vector<DiligencePlanActivityEntry>> groups;
    std::vector<DiligencePlanActivityEntry> unassigned;
    // Both branches are lvalues of the same type, so the entry goes into the real container and
    // not into a temporary copy. A stage gets a group only when an entry names it, so readers of
    // by_node must expect stages without activity to be absent.
    for (const auto& e : entries) (e.node_key ? groups[*e.node_key] : unassigned).push_back(e);
    GroupedPlanActivity out;
    for (auto& [key, group] : groups) out.by_node[key] = summarize_plan_activity(std::move(group), now);
    // Filled in even when every entry has a stage; the total is then 0 and the recent list is
    // empty.
    out.unassigned = summarize_plan_activity(std::move(unassigned), now);
    return out;
}

core::Json plan_activity_summary_json(const DiligencePlanActivitySummary& summary) { return summary_json(summary); }

// Runs four reads in turn and appends their rows to one list. The first read that fails ends the
// call with its label and error text, and the rows gathered so far are dropped, so a caller never
// takes a partial list for a complete one. The list is ordered only within each source;
// summarize_plan_activity does the overall sort.
std::expected<std::vector<DiligencePlanActivityEntry>, PlanActivityReadFailure> collect_plan_activity(
    db::Connection& c, std::string_view space, std::string_view project_id) {
    std::vector<DiligencePlanActivityEntry> out;
    const auto failed = [](std::string_view label, const db::DbResult<void>& read) {
        return std::unexpected(PlanActivityReadFailure{std::string(label), read.error().text()});
    };
    // Rounds not yet sent are filtered out here, which is why the time column can be read as plain
    // text below.
    if (auto read = each_row(c.query("SELECT round_no, sent_at FROM diligence_round WHERE data_space_id = ?1 AND case_id = ?2 "
                          "AND sent_at IS NOT NULL ORDER BY sent_at DESC, round_no DESC",
                          space, project_id),
                  [&](db::Statement& st) {
                      out.push_back({"checklist_sent", st.column_text(1),
                                     "已发送第" + std::to_string(st.column_int64(0)) + "轮清单",
                                     std::string("send_checklist")});
                  });
        !read)
        return failed("load round sent activity", read);
    if (auto read = each_row(c.query("SELECT disposition, reviewed_at, created_at FROM diligence_item_material_match WHERE "
                          "data_space_id = ?1 AND case_id = ?2 ORDER BY COALESCE(reviewed_at, created_at) DESC, id",
                          space, project_id),
                  [&](db::Statement& st) {
                      const std::string disposition = st.column_text(0);
                      const auto reviewed = st.column_optional_text(1);
                      if (disposition == "rejected" || disposition == "confirmed") {
                          // A decision without a review time has no moment to show, so the row is
                          // left out instead of being dated by its creation.
                          if (!reviewed) return;
                          const bool confirmed = disposition == "confirmed";
                          out.push_back({confirmed ? "match_confirmed" : "match_rejected", *reviewed,
                                         confirmed ? "确认了一项匹配" : "拒绝了一项匹配",
                                         std::string("collect_review")});
                      } else {
                          // Every other disposition lands here, dated by creation. With no stage
                          // key, it ends up in the unassigned group.
                          out.push_back({"match_candidate", st.column_text(2), "生成了一项匹配候选", std::nullopt});
                      }
                  });
        !read)
        return failed("load match activity", read);
    if (auto read = each_row(c.query("SELECT question, created_at FROM diligence_interview_item WHERE data_space_id = ?1 AND "
                          "case_id = ?2 AND deleted_at IS NULL ORDER BY created_at DESC, id",
                          space, project_id),
                  [&](db::Statement& st) {
                      const auto question = st.column_optional_text(0);
                      // The question becomes the title, shortened if needed; a null or blank one
                      // shows the fixed phrase.
                      out.push_back({"interview_recorded", st.column_text(1),
                                     compact_activity_text(question ? std::optional<std::string_view>(*question)
                                                                    : std::nullopt,
                                                           "记录了访谈问题"),
                                     std::string("interview")});
                  });
        !read)
        return failed("load interview activity", read);
    // Yields one entry per saved version, not per document. The joins keep document and workspace
    // in the same data space, and archiving a document takes all its versions out of the activity.
    if (auto read = each_row(c.query("SELECT d.title, v.version, v.created_at FROM workbench_document_versions v JOIN "
                          "workbench_documents d ON d.id = v.document_id AND d.data_space_id = ?1 AND d.archived_at "
                          "IS NULL JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = "
                          "d.data_space_id WHERE w.scope_kind = 'case' AND w.case_id = ?2 "
                          "ORDER BY v.created_at DESC, d.id, v.version DESC",
                          space, project_id),
                  [&](db::Statement& st) {
                      const std::string title = st.column_text(0);
                      // Only the document title is shortened, before the wording goes around it,
                      // so the version number at the end is never cut off.
                      out.push_back({"facts_draft_saved", st.column_text(2),
                                     "保存了「" + compact_activity_text(title, "事实稿") + "」第" +
                                         std::to_string(st.column_int64(1)) + "版",
                                     std::string("facts_draft")});
                  });
        !read)
        return failed("load facts draft activity", read);
    return out;
}

// ---------------------------------------------------------------- team activity

std::string earlier_timestamp_text(std::string_view first, std::string_view second) {
    const auto a = core::parse_rfc3339(first);
    // With an unreadable first time the second is returned unchecked, so the result may itself be
    // unreadable or empty.
    if (!a) return std::string(second);
    const auto b = core::parse_rfc3339(second);
    // Strictly earlier, so equal instants keep the first text: 10:00+08:00 against 02:00Z returns
    // the former. An unreadable second time also leaves the first in place.
    if (b && *b < *a) return std::string(second);
    return std::string(first);
}

TeamActivityEntry build_team_activity_entry(TeamActivityEvent event, const std::vector<TeamActivityMember>& roster,
                                            const std::unordered_map<std::string, TeamMemberLook>& history) {
    TeamActivityEntry e;
    // The current roster takes precedence over the history, so a member found in both is shown
    // with today's name and not marked as removed.
    const auto member = std::find_if(roster.begin(), roster.end(),
                                     [&](const auto& m) { return m.member_id == event.member_id; });
    if (member != roster.end()) {
        e.display_name = member->display_name;
        e.color = member->color.empty() ? std::string(kDefaultColor) : member->color;
        e.removed = false;
    } else if (auto it = history.find(event.member_id); it != history.end()) {
        e.display_name = it->second.display_name;
        e.color = it->second.color;
        e.removed = true;
    } else {
        e.display_name = kRemovedMember;
        e.color = kDefaultColor;
        e.removed = true;
    }
    // This reads the type, kind and key of the event, so it has to run before those strings are
    // moved out below. The same goes for the member lookup above.
    e.node_key = plan_node_key_for_team_activity(event.event_type, event.object_kind, event.object_key);
    e.occurred_at = earlier_timestamp_text(event.occurred_at, event.received_at);
    // The stored value is an optional integer; an empty one compares unequal to 1, so missing and
    // 0 both become false.
    e.aligned = event.aligned == 1;
    e.member_id = std::move(event.member_id);
    e.event_type = std::move(event.event_type);
    e.object_kind = std::move(event.object_kind);
    e.object_key = std::move(event.object_key);
    e.summary = std::move(event.summary);
    e.origin = std::move(event.origin);
    e.material_sha256 = std::move(event.material_sha256);
    return e;
}

core::Json team_activity_entry_json(const TeamActivityEntry& e) {
    // Missing values are written as null, so the key is present in every entry.
    const auto opt = [](const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(); };
    core::Json j = core::Json::object();
    j["memberId"] = e.member_id;
    j["displayName"] = e.display_name;
    j["color"] = e.color;
    j["eventType"] = e.event_type;
    j["objectKind"] = e.object_kind;
    j["objectKey"] = e.object_key;
    j["summary"] = e.summary;
    j["occurredAt"] = e.occurred_at;
    j["aligned"] = e.aligned;
    j["origin"] = e.origin;
    j["nodeKey"] = opt(e.node_key);
    j["removed"] = e.removed;
    j["materialSha256"] = opt(e.material_sha256);
    return j;
}

}  // namespace qm::diligence
