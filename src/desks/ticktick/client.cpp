/*
 * Talks to TickTick's open API over HTTP and turns each reply into a typed value, an outcome or an
 * error text. An operation builds its path and JSON body, sends them through exchange, then judges
 * the status and parses the body. Two styles of error text run side by side: the detailed one
 * quotes the reply with tokens masked, the brief one gives little more than a label and a status.
 * Date helpers convert between plain dates, TickTick timestamps and epoch milliseconds, and the
 * body builders use them for due dates. No state is kept between calls, since the endpoint comes
 * in as an argument and a client is built for each request.
 */
#include "desks/ticktick/client.h"

#include <chrono>
#include <optional>

#include "foundation/core/http.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::ticktick {

namespace {

using core::Json;

// Applies to each request on its own, so an operation that sends a GET, a POST and then a PUT runs
// under three separate limits of 20 seconds.
constexpr auto kRequestTimeout = std::chrono::seconds(20);
// Personal API tokens of the service begin with these three characters.
constexpr std::string_view kTokenPrefix = "tp_";
constexpr std::size_t kExcerptScalars = 300;

// What a request without a reply answers: a fixed text, or a prefix followed
// by the HTTP client's own error text.
struct SendFailure {
    std::string text;
    bool with_error = false;
    std::string render(const std::string& error) const { return with_error ? text + error : text; }
};
// Drops the HTTP client's error text; the brief operations use this where the cause should not
// reach the message.
SendFailure fixed(std::string text) { return {std::move(text), false}; }
// Appends the HTTP client's error text directly, which is why the texts passed here end in a
// colon.
SendFailure prefixed(std::string text) { return {std::move(text), true}; }

// An error means that no reply arrived or that the client could not be built. A reply with a
// status such as 404 or 405 still comes back as a value, because callers give some of those
// statuses a meaning of their own. The failure argument words only the lost reply; a client that
// cannot be built has its own text.
std::expected<core::HttpResponse, std::string> exchange(const TickTickEndpoint& at, const std::string& method,
                                                        std::string_view path, const std::optional<Json>& body,
                                                        const SendFailure& failure) {
    const std::string url = open_api_url(at.api_base, path);
    auto builder = core::HttpClientBuilder().timeout(kRequestTimeout);
    auto client = builder.build();
    if (!client) return std::unexpected("HTTP client 构建失败:" + client.error().text());
    auto request = core::HttpRequest::make(method, url, body ? core::to_json_text(*body) : std::string());
    request.header("Authorization", "Bearer " + at.token);
    // Requests without a body, such as GET, DELETE and the complete call, carry no content type.
    if (body) request.header("Content-Type", "application/json");
    auto reply = client->send(request, core::CancelToken::never());
    if (!reply) return std::unexpected(failure.render(reply.error().text()));
    return std::move(*reply);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Lossy conversion keeps a reply with broken bytes quotable inside an error text, where
// decode_reply_brief refuses such a reply outright.
std::string body_text(const core::HttpResponse& reply) { return core::to_valid_utf8_lossy(reply.body); }

// Checks the status before parsing, so an error page is reported by its status and not as a parse
// failure. When read fails, the message holds the reader's error and the whole body with tokens
// masked, not the 300-scalar excerpt used for HTTP failures.
template <class T, class Reader>
ClientValue<T> decode_reply_detailed(std::string_view label, const core::HttpResponse& reply, Reader read) {
    const std::string body = body_text(reply);
    if (!is_success(reply.status)) return std::unexpected(ticktick_http_failure_text(label, reply.status, body));
    auto value = read(body);
    if (!value) {
        return std::unexpected("解析" + std::string(label) + "响应失败:" + value.error() + "(原文:" +
                               redact_ticktick_tokens(body) + ")");
    }
    return std::move(*value);
}

// Same order of checks as the detailed variant, but neither the body nor the reader's own error
// enters the message. Invalid UTF-8 counts as a parse failure here instead of being repaired.
template <class T, class Reader>
ClientValue<T> decode_reply_brief(std::string_view label, const core::HttpResponse& reply, Reader read) {
    if (!is_success(reply.status)) return std::unexpected(std::string(label) + " " + std::to_string(reply.status));
    if (!core::is_valid_utf8(reply.body)) return std::unexpected("解析" + std::string(label) + "响应失败");
    auto value = read(reply.body);
    if (!value) return std::unexpected("解析" + std::string(label) + "响应失败");
    return std::move(*value);
}

// For operations whose reply body is of no interest: it is read only to explain a failure.
ClientResult require_success_detailed(std::string_view label, const core::HttpResponse& reply) {
    if (is_success(reply.status)) return {};
    return std::unexpected(ticktick_http_failure_text(label, reply.status, body_text(reply)));
}

// POST, and once more with PUT when the POST is answered 405.
std::expected<core::HttpResponse, std::string> post_or_put(const TickTickEndpoint& at, std::string_view path,
                                                           const Json& body, const SendFailure& post_failure,
                                                           const SendFailure& put_failure) {
    auto reply = exchange(at, "POST", path, body, post_failure);
    // Only a 405 leads to the PUT. A POST that got no reply is returned as it is, and so is any
    // other status, for the caller to judge.
    if (!reply || reply->status != 405) return reply;
    return exchange(at, "PUT", path, body, put_failure);
}

std::string task_path(const std::string& project_id, const std::string& task_id) {
    return "project/" + project_id + "/task/" + task_id;
}

// Decides where a token ends once its prefix was found. Bytes of non-ASCII characters are not word
// bytes, so Chinese text or punctuation right after a token stays readable.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// ---- date-times

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    // The bounds check lets callers ask for digits before they know the length of the text. After
    // a failure, out may hold a partial number and must not be used. Callers read at most four
    // digits, so the int cannot overflow.
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Counts days from 1970-01-01 in the Gregorian calendar, negative before it. The date must have
// passed valid_date. Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it out of the month arithmetic.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down. January
    // of year 0 gives y = -1, era -1 and yoe 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March: 1 March gives 0, 1 January gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month is checked before it indexes the table. Century years are leap only when divisible by
// 400, so 29 February passes for 2000 and fails for 1900.
bool valid_date(int y, int m, int d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "YYYY-MM-DDTHH:MM:SS[.f]±HHMM": the offset without a colon, as TickTick
// writes it. `fraction` says which fractions are read: exactly three digits
// (or none), or any number of them.
enum class Fraction { Millis, Any };
// Returns epoch milliseconds, or nothing when the text departs from the layout at any point.
// Example: "2024-03-01T09:00:00+0800" is day 19783, so 19783 * 86400 + 32400 - 28800 = 1709254800
// seconds, returned as 1709254800000.
std::optional<std::int64_t> parse_compact_offset_ms(std::string_view s, Fraction fraction) {
    int y, mo, d, h, mi, se;
    // The length test must stay ahead of the separator checks, because those index the text
    // directly while digits checks its own range.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; the sum below turns it into the first second of
    // the next minute.
    if (!valid_date(y, mo, d) || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t at = 19;
    std::int64_t millis = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        std::size_t n = 0;
        while (at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') ++n;
        if (n == 0 || (fraction == Fraction::Millis && n != 3)) return std::nullopt;
        // Only the first three digits count and further ones are cut off, not rounded. Shorter
        // fractions are scaled up by the next loop: ".5" becomes 500, ".1234567" becomes 123.
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i) millis = millis * 10 + (s[at + i] - '0');
        for (std::size_t i = n; i < 3; ++i) millis *= 10;
        at += n;
    }
    int oh, om;
    // The offset must be exactly the last five characters, so "Z", "+08:00" and trailing text are
    // refused here.
    if (at + 5 != s.size() || (s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2, oh) ||
        !digits(s, at + 3, 2, om) || oh > 23 || om > 59) {
        return std::nullopt;
    }
    const int sign = s[at] == '-' ? -1 : 1;
    // The offset is subtracted because local time runs ahead of UTC by that amount; a negative
    // offset therefore adds.
    const std::int64_t seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                                 h * 3600 + mi * 60 + se - sign * (oh * 3600 + om * 60);
    return seconds * 1000 + millis;
}

// Absent and blank texts both mean no date. A text of ten bytes with a dash in fifth place is
// taken as a plain date and gets the time appended; anything else is passed on trimmed and
// otherwise unchanged. The date itself is not validated.
OptText all_day_text(const OptText& text, std::string_view time_of_day) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.size() == 10 && trimmed[4] == '-') return std::string(trimmed) + std::string(time_of_day);
    return std::string(trimmed);
}

}  // namespace

// Drops every trailing slash of the base so that the join yields a single one; path is expected
// without a leading slash.
std::string open_api_url(std::string_view api_base, std::string_view path) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    return std::string(api_base) + "/open/v1/" + std::string(path);
}

// Masks each token but keeps its prefix, so a reader can still see that one was there: "tp_ab-1 x"
// becomes "tp_*** x". The prefix is matched at any position, whatever byte comes before it.
std::string redact_ticktick_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, kTokenPrefix.size()) == kTokenPrefix) {
            out += kTokenPrefix;
            out += "***";
            i += kTokenPrefix.size();
            while (i < text.size() && is_word_byte(text[i])) ++i;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string ticktick_http_failure_text(std::string_view label, int status, std::string_view body) {
    std::string out = std::string(label) + " " + std::to_string(status);
    // Returns before the body is looked at, so a refused login gives the same advice whatever the
    // service wrote.
    if (status == 401 || status == 403) return out + ":API 口令无效或已失效";
    // The first 300 scalar values of the body.
    std::size_t end = 0, scalars = 0;
    // Steps by whole characters, so the cut never splits a multi-byte one such as a Chinese
    // character.
    while (end < body.size() && scalars < kExcerptScalars) {
        end += core::decode_utf8_at(body, end).length;
        ++scalars;
    }
    // Cutting comes before masking, so the limit counts characters of the original body. A token
    // cut at the limit is still masked as long as its prefix lies inside the excerpt.
    return out + ":" + redact_ticktick_tokens(body.substr(0, std::min(end, body.size())));
}

// The two variants differ only in the hour given to a plain date: "2024-03-05" becomes midnight
// here and nine o'clock in mirror_due_text, both at +0800. The case task bodies use this one, the
// mirror list calls the other.
OptText ticktick_all_day_text(const OptText& text) { return all_day_text(text, "T00:00:00+0800"); }
OptText mirror_due_text(const OptText& text) { return all_day_text(text, "T09:00:00+0800"); }

// Tries RFC 3339 first; the fallback takes offsets without a colon, and there a fraction must have
// exactly three digits.
std::optional<std::int64_t> parse_ticktick_time_ms(std::string_view text) {
    if (auto t = core::parse_rfc3339(text)) return core::unix_millis(*t);
    return parse_compact_offset_ms(text, Fraction::Millis);
}

// Gives the calendar day an instant falls on in the given zone. For example,
// "2024-03-04T16:00:00.000+0000" in Asia/Shanghai is already 5 March. An absent text is a success
// without a date, not an error.
std::expected<OptText, std::string> ticktick_local_date(const OptText& text, const OptText& zone) {
    if (!text) return OptText{};
    const std::string_view s = *text;
    int y, m, d;
    // A plain date has no instant to convert, so it is returned as it is and needs no zone.
    if (s.size() == 10 && digits(s, 0, 4, y) && s[4] == '-' && digits(s, 5, 2, m) && s[7] == '-' &&
        digits(s, 8, 2, d) && valid_date(y, m, d)) {
        return std::string(s);
    }
    std::optional<core::SystemTime> instant = core::parse_rfc3339(s);
    if (!instant) {
        // Accepts a fraction of any length, unlike parse_ticktick_time_ms.
        if (auto ms = parse_compact_offset_ms(s, Fraction::Any)) instant = core::from_unix_millis(*ms);
    }
    if (!instant) return std::unexpected(std::string("滴答日期格式无效"));
    if (!zone) return std::unexpected(std::string("滴答日期缺少时区"));
    auto local = core::to_zone(*instant, *zone);
    if (!local) return std::unexpected(std::string("滴答时区无效"));
    return local->date_text();
}

// Serves both creation and update: task_id is absent for a creation and set for an update, which
// also decides how a draft without a due date is written.
core::Json build_case_task_body(const CaseTaskDraft& draft, const OptText& task_id) {
    Json body = Json::object();
    body["projectId"] = draft.project_id;
    body["title"] = draft.title;
    body["content"] = draft.content;
    body["tags"] = draft.tags;
    body["timeZone"] = draft.time_zone;
    body["isAllDay"] = true;
    body["status"] = draft.status;
    if (task_id) body["id"] = *task_id;
    if (auto due = ticktick_all_day_text(draft.due)) {
        body["dueDate"] = *due;
    } else if (task_id) {
        // An update names both dates as null to say that the task no longer has them; a creation
        // just leaves the keys out.
        body["dueDate"] = nullptr;
        body["startDate"] = nullptr;
    }
    return body;
}

// Starts from the task as fetched and lays the patch over it. Only the listed keys are carried
// over and null values are dropped. A task that is not an object contributes nothing, leaving the
// ids and the patch.
core::Json build_merged_task_body(const core::Json& task, const std::string& project_id, const std::string& task_id,
                                  const TaskPatch& patch) {
    static constexpr std::string_view kKept[] = {"id",       "projectId", "title",     "content",
                                                 "desc",     "isAllDay",  "startDate", "dueDate",
                                                 "timeZone", "reminders", "repeatFlag", "priority",
                                                 "sortOrder", "items",    "tags",      "status"};
    Json body = Json::object();
    if (task.is_object()) {
        for (std::string_view key : kKept) {
            auto it = task.find(key);
            if (it != task.end() && !it->is_null()) body[std::string(key)] = *it;
        }
    }
    // Written after the copy so that the caller's ids win over whatever the fetched task
    // contained.
    body["id"] = task_id;
    body["projectId"] = project_id;
    // A blank or absent due date leaves the copied dates alone, so a patch can move a date but not
    // clear it.
    if (auto due = ticktick_all_day_text(patch.due)) {
        body["dueDate"] = *due;
        // Start, all-day flag and zone change together with the due date, so none of the old
        // values stays beside the new day. The zone matches the +0800 in the date text.
        body["startDate"] = *due;
        body["isAllDay"] = true;
        body["timeZone"] = "Asia/Shanghai";
    }
    if (patch.status) body["status"] = *patch.status;
    return body;
}

// ---- connection and mirror list

ClientValue<std::vector<RemoteProject>> list_projects(const TickTickEndpoint& at) {
    auto reply = exchange(at, "GET", "project", std::nullopt, prefixed("拉取清单列表失败:"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_detailed<std::vector<RemoteProject>>("清单列表", *reply, read_remote_projects);
}

// Learns the inbox's id by creating a task without a projectId and reading which project the
// service put it in. Each call therefore creates a real task for a moment.
ClientValue<std::string> probe_inbox_project(const TickTickEndpoint& at) {
    Json body = {{"title", std::string(kInboxProbeTitle)}};
    auto reply = exchange(at, "POST", "task", body, prefixed("探测收件箱失败:"));
    if (!reply) return std::unexpected(reply.error());
    auto task = decode_reply_detailed<RemoteTask>("探测收件箱", *reply, read_remote_task);
    if (!task) return std::unexpected(task.error());
    if (!task->project_id) return std::unexpected(std::string("探测收件箱:响应未返回 projectId"));
    // The probe task is only a means; whether it goes away does not matter.
    (void)delete_task(at, *task->project_id, task->id);
    return *task->project_id;
}

ClientValue<ProjectData> list_project_tasks(const TickTickEndpoint& at, const std::string& project_id) {
    auto reply = exchange(at, "GET", "project/" + project_id + "/data", std::nullopt, prefixed("拉取清单任务失败:"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_detailed<ProjectData>("清单任务", *reply, read_project_data);
}

// A due date that is absent or blank leaves out both dueDate and isAllDay.
ClientValue<RemoteTask> create_task(const TickTickEndpoint& at, const std::string& project_id,
                                    const std::string& title, const OptText& due) {
    Json body = {{"title", title}, {"projectId", project_id}};
    if (auto sent = mirror_due_text(due)) {
        body["dueDate"] = *sent;
        body["isAllDay"] = true;
    }
    auto reply = exchange(at, "POST", "task", body, prefixed("创建任务失败:"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_detailed<RemoteTask>("创建任务", *reply, read_remote_task);
}

ClientResult update_task(const TickTickEndpoint& at, const std::string& project_id, const std::string& task_id,
                         const std::string& title, bool done, const OptText& due) {
    // Status 2 marks the task as done and 0 as open, so the same call can also reopen a task.
    Json body = {{"id", task_id}, {"projectId", project_id}, {"title", title}, {"status", done ? 2 : 0}};
    if (auto sent = mirror_due_text(due)) {
        body["dueDate"] = *sent;
        body["isAllDay"] = true;
    }
    auto reply = post_or_put(at, "task/" + task_id, body, prefixed("更新任务失败:"), prefixed("更新任务(PUT)失败:"));
    if (!reply) return std::unexpected(reply.error());
    return require_success_detailed("更新任务", *reply);
}

ClientResult complete_task(const TickTickEndpoint& at, const std::string& project_id, const std::string& task_id) {
    auto reply = exchange(at, "POST", task_path(project_id, task_id) + "/complete", std::nullopt,
                          prefixed("完成任务失败:"));
    if (!reply) return std::unexpected(reply.error());
    return require_success_detailed("完成任务", *reply);
}

ClientResult delete_task(const TickTickEndpoint& at, const std::string& project_id, const std::string& task_id) {
    auto reply = exchange(at, "DELETE", task_path(project_id, task_id), std::nullopt, prefixed("删除任务失败:"));
    if (!reply) return std::unexpected(reply.error());
    return require_success_detailed("删除任务", *reply);
}

// ---- the two-way syncs

ClientValue<std::vector<RemoteProject>> list_projects_for_binding(const TickTickEndpoint& at) {
    auto reply = exchange(at, "GET", "project", std::nullopt, fixed("拉取清单列表请求失败"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_brief<std::vector<RemoteProject>>("清单列表", *reply, read_remote_projects);
}

ClientValue<RemoteProject> create_project(const TickTickEndpoint& at, const std::string& name) {
    auto reply = exchange(at, "POST", "project", Json{{"name", name}}, fixed("创建清单请求失败"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_brief<RemoteProject>("创建清单", *reply, read_remote_project);
}

ClientValue<ProjectData> list_case_project_tasks(const TickTickEndpoint& at, const std::string& project_id) {
    auto reply = exchange(at, "GET", "project/" + project_id + "/data", std::nullopt,
                          prefixed("拉取案件清单任务失败:"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_brief<ProjectData>("案件清单任务", *reply, read_project_data);
}

// Separates a task that does not exist from a failed query: the first is a success holding an
// empty optional, the second an error.
ClientValue<std::optional<RemoteTask>> get_task(const TickTickEndpoint& at, const std::string& project_id,
                                                const std::string& task_id) {
    auto reply = exchange(at, "GET", task_path(project_id, task_id), std::nullopt, prefixed("查询任务失败:"));
    if (!reply) return std::unexpected(reply.error());
    // Must come before the decoding, which would turn the 404 into an error.
    if (reply->status == 404) return std::optional<RemoteTask>{};
    auto task = decode_reply_brief<RemoteTask>("查询任务", *reply, read_remote_task);
    if (!task) return std::unexpected(task.error());
    return std::optional<RemoteTask>(std::move(*task));
}

ClientValue<std::vector<RemoteTask>> list_completed_tasks(const TickTickEndpoint& at, const std::string& project_id,
                                                          const std::string& start_date,
                                                          const std::string& end_date) {
    // The service takes a list of projects, so the single id is wrapped in an array. Both dates go
    // out exactly as the caller wrote them.
    Json body = {{"projectIds", Json::array({project_id})}, {"startDate", start_date}, {"endDate", end_date}};
    auto reply = exchange(at, "POST", "task/completed", body, prefixed("查询已完成任务失败:"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_brief<std::vector<RemoteTask>>("查询已完成任务", *reply, read_remote_tasks);
}

ClientValue<RemoteTask> create_case_task(const TickTickEndpoint& at, const CaseTaskDraft& draft) {
    auto reply = exchange(at, "POST", "task", build_case_task_body(draft, std::nullopt),
                          prefixed("创建案件任务失败:"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_brief<RemoteTask>("创建案件任务", *reply, read_remote_task);
}

ClientValue<RemoteTask> update_case_task(const TickTickEndpoint& at, const std::string& task_id,
                                         const CaseTaskDraft& draft) {
    // Passing task_id makes the body an update. The task returned is parsed from whichever request
    // answered last, the POST or the PUT.
    auto reply = post_or_put(at, "task/" + task_id, build_case_task_body(draft, task_id),
                             prefixed("更新案件任务失败:"), prefixed("更新案件任务(PUT)失败:"));
    if (!reply) return std::unexpected(reply.error());
    return decode_reply_brief<RemoteTask>("更新案件任务", *reply, read_remote_task);
}

// Reads the task, merges the patch into it and writes the result back, so that fields the patch
// does not name survive. A 404 on either the read or the write gives Missing, which covers a task
// deleted between the two. Other failing statuses are errors.
ClientValue<MergeUpdateOutcome> merge_update_task(const TickTickEndpoint& at, const std::string& project_id,
                                                  const std::string& task_id, const TaskPatch& patch) {
    auto read = exchange(at, "GET", task_path(project_id, task_id), std::nullopt, fixed("查询任务请求失败"));
    if (!read) return std::unexpected(read.error());
    if (read->status == 404) return MergeUpdateOutcome::Missing;
    if (!is_success(read->status)) return std::unexpected("查询任务 " + std::to_string(read->status));
    auto value = core::parse_json(read->body);
    if (!value || !core::is_valid_utf8(read->body)) return std::unexpected(std::string("解析查询任务响应失败"));
    // The check uses the status just fetched, before anything is written. A task whose status is
    // absent or not an integer is not treated as closed, and the update goes on.
    if (patch.skip_if_closed && value->is_object()) {
        auto status = value->find("status");
        if (status != value->end() && (status->is_number_integer() || status->is_number_unsigned())) {
            const bool fits = status->is_number_integer() ||
                              status->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
            // Any value other than 0 counts as closed, not just the 2 that update_task writes.
            if (fits && status->get<std::int64_t>() != 0) return MergeUpdateOutcome::SkippedClosed;
        }
    }
    const Json body = build_merged_task_body(*value, project_id, task_id, patch);
    auto write = post_or_put(at, "task/" + task_id, body, fixed("更新任务请求失败"), fixed("更新任务请求失败"));
    if (!write) return std::unexpected(write.error());
    if (write->status == 404) return MergeUpdateOutcome::Missing;
    if (is_success(write->status)) return MergeUpdateOutcome::Updated;
    return std::unexpected("更新任务 " + std::to_string(write->status));
}

// Sends the same request as complete_task but keeps the reply's body and the client's error out of
// the message. A 404 is an ordinary error here, unlike in merge_update_task.
ClientResult complete_case_task(const TickTickEndpoint& at, const std::string& project_id,
                                const std::string& task_id) {
    auto reply = exchange(at, "POST", task_path(project_id, task_id) + "/complete", std::nullopt,
                          fixed("完成案件任务请求失败"));
    if (!reply) return std::unexpected(reply.error());
    if (is_success(reply->status)) return {};
    return std::unexpected("完成案件任务 " + std::to_string(reply->status));
}

}  // namespace qm::ticktick
