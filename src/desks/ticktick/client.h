// The TickTick / Dida365 Open API client: stateless operations under
// "<base>/open/v1/", authenticated with the user's API token as a bearer
// credential. Each request builds a new HTTP client with 20 s for the whole
// exchange; nothing is retried except an update answered 405, which is sent
// once more with PUT. Two families of error texts: the connection and
// mirror operations quote the status and the start of the reply (detailed),
// the two-way sync operations give the label and the status (brief).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "desks/ticktick/records.h"

namespace qm::ticktick {

using ClientResult = std::expected<void, std::string>;
template <class T>
using ClientValue = std::expected<T, std::string>;

// The title of the throw-away task that finds the inbox.
inline constexpr std::string_view kInboxProbeTitle = "QuillMark·收件箱探测(可删)";

// How a case or reminder task is to look.
struct CaseTaskDraft {
    std::string project_id;
    std::string title;
    std::string content;
    std::vector<std::string> tags;
    std::string time_zone;
    OptText due;
    std::int64_t status = 0;
};

struct TaskPatch {
    std::optional<std::int64_t> status;
    OptText due;
    bool skip_if_closed = false;
};

enum class MergeUpdateOutcome { Updated, SkippedClosed, Missing };

// Base and token of every request.
struct TickTickEndpoint {
    std::string api_base;
    std::string token;
};

// Connection and project choice (detailed errors).
ClientValue<std::vector<RemoteProject>> list_projects(const TickTickEndpoint& at);
ClientValue<std::string> probe_inbox_project(const TickTickEndpoint& at);
// The mirror list (detailed errors).
ClientValue<ProjectData> list_project_tasks(const TickTickEndpoint& at, const std::string& project_id);
ClientValue<RemoteTask> create_task(const TickTickEndpoint& at, const std::string& project_id,
                                    const std::string& title, const OptText& due);
ClientResult update_task(const TickTickEndpoint& at, const std::string& project_id, const std::string& task_id,
                         const std::string& title, bool done, const OptText& due);
ClientResult complete_task(const TickTickEndpoint& at, const std::string& project_id, const std::string& task_id);
ClientResult delete_task(const TickTickEndpoint& at, const std::string& project_id, const std::string& task_id);

// The two-way syncs (brief errors).
ClientValue<std::vector<RemoteProject>> list_projects_for_binding(const TickTickEndpoint& at);
ClientValue<RemoteProject> create_project(const TickTickEndpoint& at, const std::string& name);
ClientValue<ProjectData> list_case_project_tasks(const TickTickEndpoint& at, const std::string& project_id);
// None when TickTick answers 404.
ClientValue<std::optional<RemoteTask>> get_task(const TickTickEndpoint& at, const std::string& project_id,
                                                const std::string& task_id);
ClientValue<std::vector<RemoteTask>> list_completed_tasks(const TickTickEndpoint& at, const std::string& project_id,
                                                          const std::string& start_date,
                                                          const std::string& end_date);
ClientValue<RemoteTask> create_case_task(const TickTickEndpoint& at, const CaseTaskDraft& draft);
ClientValue<RemoteTask> update_case_task(const TickTickEndpoint& at, const std::string& task_id,
                                         const CaseTaskDraft& draft);
ClientValue<MergeUpdateOutcome> merge_update_task(const TickTickEndpoint& at, const std::string& project_id,
                                                  const std::string& task_id, const TaskPatch& patch);
ClientResult complete_case_task(const TickTickEndpoint& at, const std::string& project_id,
                                const std::string& task_id);

// Request bodies.
core::Json build_case_task_body(const CaseTaskDraft& draft, const OptText& task_id);
core::Json build_merged_task_body(const core::Json& task, const std::string& project_id, const std::string& task_id,
                                  const TaskPatch& patch);

// label + " " + status + ":API 口令无效或已失效" for 401/403, else ":" and
// the first 300 characters of the body, redacted.
std::string ticktick_http_failure_text(std::string_view label, int status, std::string_view body);
// Every API token in the text as its prefix and "***".
std::string redact_ticktick_tokens(std::string_view text);
// The base without trailing "/", "/open/v1/", then the path.
std::string open_api_url(std::string_view api_base, std::string_view path);

// Date rules: a bare date "YYYY-MM-DD" is sent as that day at 00:00 (or
// 09:00 for the mirror list) China time; other texts go as they are.
OptText ticktick_all_day_text(const OptText& text);
OptText mirror_due_text(const OptText& text);
// Milliseconds since the epoch of a TickTick date-time text.
std::optional<std::int64_t> parse_ticktick_time_ms(std::string_view text);
// The calendar day of a TickTick date-time in the task's zone.
std::expected<OptText, std::string> ticktick_local_date(const OptText& text, const OptText& zone);

}  // namespace qm::ticktick
