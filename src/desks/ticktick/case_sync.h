// The two-way sync of case to-dos with the tasks of one TickTick project
// ("案件待办"). Every open native to-do of a case that is not archived gets
// a link; a round creates its task (once: the link's marker line in the
// task's content finds a create whose reply was lost), then merges title,
// due date and status three ways against the values of the last sync.
// What cannot be decided safely waits for the lawyer's review. Only the
// computer that owns the binding runs rounds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desks/ticktick/records.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick {

inline constexpr std::string_view kCaseProjectName = "案件待办";
inline constexpr std::string_view kCaseTaskTag = "卷宗台";

// The link row as the round walks it, joined with its to-do and case.
struct CaseTodoLinkRow {
    std::string work_item_id;
    std::string case_file_id;
    OptText remote_task_id;
    std::string create_marker;
    std::string state;
    std::string created_at;
    OptText create_attempted_at;
    OptText base_remote_title;
    OptText base_case_short;
    OptText base_due_date;
    OptText base_status;
    OptText base_etag;
    std::int64_t missing_rounds = 0;
    std::string case_title;
    std::string title;
    std::string status;
    OptText due_date;
    OptText note;
    std::int64_t revision = 0;
};

// Task conventions shared by the syncs.
// The case title, or its first 9 characters and "…" when longer than 10.
std::string case_short_name(std::string_view case_title);
// "【" + short + "】" + title.
std::string case_task_title(std::string_view case_short, std::string_view todo_title);
// The to-do title inside a remote title, with the first prefix that matches removed.
std::string strip_case_title_prefix(std::string_view title, std::string_view first_short,
                                    std::string_view second_short);
// "open"/"in_progress" → "open"; "completed", "cancelled" as they are; else none.
OptText map_local_todo_status(std::string_view status);
// "卷宗台 · " + marker.
std::string case_marker_line(std::string_view marker);
// Whether one line of the task's content, trimmed, is the marker line.
bool remote_task_has_marker(const RemoteTask& task, std::string_view marker);

// A round, waiting for any round under way; "" on success.
std::expected<void, std::string> run_case_sync(const TickTickServices& services);
// A round unless one runs or one ended less than 5 s ago; the result is kept
// for the status only.
void run_case_sync_if_idle(const TickTickServices& services);
// The last round's error, none after a success.
OptText last_case_sync_error();

// Switching the sync on: binds the data space to a project of this
// account, owned by this computer, takes over the links of the earlier
// binding and runs a first round. With `take_over`, replaces the active
// binding whoever owns it.
ActionResult enable_case_sync(const TickTickServices& services, bool take_over);

// Status, preview, waiting reviews and their resolutions.
ActionResult case_sync_status(const TickTickServices& services);
ActionResult case_sync_preview(const TickTickServices& services);
ActionResult list_case_sync_reviews(const TickTickServices& services, const OptText& case_file_id);
ActionResult resolve_case_sync_review(const TickTickServices& services, const OptText& work_item_id,
                                      const OptText& resolution);

}  // namespace qm::ticktick
