// The one-way push of the reminder feed's hearings and deadlines into the
// TickTick project "开庭与期限": a task per reminder (created once: its
// marker line finds a create whose reply was lost), its due date moved as
// the reminder moves, reopened when the reminder comes back, completed or
// cancelled when it is done or gone (a retired reminder whose date still
// lies ahead gets two rounds of grace). Nothing flows back.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "desks/ticktick/records.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick {

inline constexpr std::string_view kReminderProjectName = "开庭与期限";

struct ReminderLinkRow {
    std::string reminder_id;
    std::string case_file_id;
    OptText remote_task_id;
    std::string create_marker;
    std::string state;
    OptText create_attempted_at;
    OptText base_due;
    OptText base_status;
    std::int64_t retired_rounds = 0;
};

struct ReminderFeedRowRef {
    std::string id, source_kind, source_ref, status, due_local_date;
};

struct ReminderPushSource {
    std::string reminder_id;
    std::string case_file_id;
    std::string case_title;
    std::string due_local_date;
    std::string title;
    bool in_window = true;
};

struct ReminderPushSourceSet {
    std::vector<ReminderPushSource> sources;
    std::map<std::string, ReminderFeedRowRef> feed_rows;
    std::set<std::string> held_case_ids;
    std::set<std::string> excluded_case_ids;
};

enum class ReminderFeedStateKind { Active, Completed, Retired, Other };
struct ReminderLinkView {
    std::string reminder_id, case_file_id, state;
    OptText base_due, base_status;
    ReminderFeedStateKind feed_state = ReminderFeedStateKind::Other;
    std::string retired_date;  // for Retired
    std::int64_t retired_rounds = 0;
    bool create_attempted = false;
    bool grace_on_retire = false;
    bool from_schedule_event = false;
};

struct ReminderSyncAction {
    enum class Kind { Create, UpdateDue, Reopen, Complete, Cancel, SetRetiredRounds, DropPending, ResolvePending };
    Kind kind;
    std::string reminder_id;
    std::optional<ReminderPushSource> source;  // Create
    std::string due;                            // UpdateDue, Reopen
    std::int64_t count = 0;                     // SetRetiredRounds
};

// The feed titles as tasks carry them.
std::string reminder_source_title(std::string_view source_kind, std::string_view title);
std::string reminder_task_title(const ReminderPushSource& source);

std::vector<ReminderLinkView> build_reminder_link_views(const std::vector<ReminderLinkRow>& rows,
                                                        const ReminderPushSourceSet& set);
std::vector<ReminderSyncAction> plan_reminder_sync(std::string_view today, const std::vector<ReminderPushSource>& sources,
                                                   const std::vector<ReminderLinkView>& views,
                                                   const std::set<std::string>& held_case_ids,
                                                   const std::set<std::string>& excluded_case_ids);

// The two entries of a round: waiting, and skipping while one runs or
// within 5 s after one ended.
std::expected<void, std::string> run_reminder_sync(const TickTickServices& services);
void run_reminder_sync_if_idle(const TickTickServices& services);
OptText last_reminder_sync_error();
void clear_last_reminder_sync_error();

ActionResult enable_reminder_sync(const TickTickServices& services);
ActionResult reminder_sync_status(const TickTickServices& services);
ActionResult reminder_sync_preview(const TickTickServices& services);

}  // namespace qm::ticktick
