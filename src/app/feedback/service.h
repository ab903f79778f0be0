// The hosted feedback service and the operations on it: the frame every
// call shares (settings, client, headers, the two failure texts), the
// report upload, the ticket sync and its background task, follow-up
// messages, the start-up failure report and the reachability probe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/variant.h"
#include "foundation/core/cancel.h"
#include "foundation/core/time.h"
#include "app/diagnostics/diagnostic_info.h"
#include "app/feedback/attachments.h"
#include "app/feedback/store.h"

namespace qm::core {
struct HttpError;
}
namespace qm::db {
class V5Database;
}

namespace qm::feedback {

inline constexpr std::string_view kNotConfiguredText = "反馈上传未配置:缺少 QUILLMARK_TELEMETRY_URL / KEY";
inline constexpr std::string_view kScreenshotBucket = "feedback-screenshots";

struct FeedbackServiceConfig {
    std::string base_url;  // without trailing "/"
    std::string client_key;
};

// What every feedback operation is given: the service settings as the
// settings file holds them, this installation, the user's proxy, the log
// and the clock.
struct FeedbackEnv {
    std::string base_url;
    std::string client_key;
    std::string installation_id;
    base::AppVariant variant = base::AppVariant::Stable;
    std::optional<std::string> network_proxy_url;
    std::chrono::milliseconds request_timeout{20'000};
    std::chrono::milliseconds probe_timeout{3'000};
    const core::Clock* clock = &core::system_clock_instance();
    // The log line sink; the process log when empty.
    std::function<void(std::string)> log;
    // The user's Documents folder; none when it cannot be found.
    std::function<std::optional<std::filesystem::path>()> documents_dir;
    // Counts one use of a back-end action; nothing when empty.
    std::function<void(std::string_view)> count_feature;
    void write_log(std::string line) const;
};

std::expected<FeedbackServiceConfig, std::string> load_feedback_service_config(const FeedbackEnv& env);

// The two failure texts of the frame; the transport one also logs.
std::string feedback_transport_failure(const FeedbackEnv& env, std::string_view context, const core::HttpError& error,
                                       std::optional<core::SteadyTime> started);
std::string feedback_response_failure(std::string_view context, int status, std::string_view body);

// ---- report composition and upload

struct ComposedFeedbackReport {
    std::string row_json;  // the compact report row
    std::string description_preview;
    std::vector<PreparedFeedbackScreenshot> uploads;
};

std::expected<ComposedFeedbackReport, std::string> compose_feedback_report(
    const diagnostics::DiagnosticInfo& info, std::string_view description,
    const std::vector<FeedbackScreenshotInput>& screenshots, std::string_view ticket_id, const FeedbackEnv& env);

std::expected<LocalFeedbackTicket, std::string> submit_feedback_report(const FeedbackEnv& env, const db::V5Database& db,
                                                                       const diagnostics::DiagnosticInfo& info,
                                                                       std::string_view description,
                                                                       const std::vector<FeedbackScreenshotInput>& shots);
void mark_feedback_ticket_failed(const FeedbackEnv& env, const db::V5Database& db, std::string_view ticket_id,
                                 std::string_view failure);
// "卷宗台反馈_%Y-%m-%d_%H%M%S.md" in local time: the name of every saved
// feedback report.
std::string feedback_markdown_file_name(core::SystemTime now);
// Writes `markdown` as <documents>/<data folder of the variant>/feedback/<name>,
// creating the folder as needed and replacing a file of the same name whole
// (temporary file, then rename); answers the file's path.
std::expected<std::filesystem::path, std::string> write_feedback_markdown_in_documents(
    const std::filesystem::path& documents, base::AppVariant variant, const std::string& file_name,
    std::string_view markdown);
// The Markdown copy in <Documents>/<data folder>/feedback; answers its path.
std::expected<std::filesystem::path, std::string> save_feedback_markdown_copy(const FeedbackEnv& env,
                                                                             const diagnostics::DiagnosticInfo& info,
                                                                             std::string_view description);
// The upload command's whole road: count, submit, on failure the log
// summary and the Markdown copy ("…|saved=<path>").
std::expected<LocalFeedbackTicket, std::string> upload_feedback_report(const FeedbackEnv& env, const db::V5Database& db,
                                                                       const diagnostics::DiagnosticInfo& info,
                                                                       std::string_view description,
                                                                       const std::vector<FeedbackScreenshotInput>& shots);

// ---- sync

std::expected<std::vector<LocalFeedbackTicket>, std::string> sync_feedback_tickets(const FeedbackEnv& env,
                                                                                   const db::V5Database& db);
// One tick of the background task: existence check, sync, count; the
// count is handed to `emit` after a successful sync.
void feedback_sync_tick(const FeedbackEnv& env, const db::V5Database& db,
                        const std::function<void(std::uint32_t)>& emit);

// Waits for the first tick (20 s), then every 6 h on a fixed grid; false
// from `wait_until` ends the loop (the program ends).
using FeedbackSyncWait = std::function<bool(core::SteadyTime deadline)>;
inline constexpr std::chrono::seconds kFeedbackSyncFirstDelay{20};
inline constexpr std::chrono::seconds kFeedbackSyncPeriod{21'600};
void run_feedback_background_sync(const FeedbackEnv& env, const db::V5Database& db,
                                  const std::function<void(std::uint32_t)>& emit, const FeedbackSyncWait& wait_until);
// Whether the background task is to be started at all.
bool feedback_sync_enabled(const FeedbackEnv& env);

// ---- follow-ups

std::expected<LocalFeedbackMessage, std::string> append_feedback_message(
    const FeedbackEnv& env, const db::V5Database& db, std::string_view ticket_id, std::string_view body,
    const std::optional<diagnostics::DiagnosticInfo>& info, const std::vector<FeedbackScreenshotInput>& shots);

// ---- start-up failure report

// The bundle is collected by the caller's `collect` with the one console
// entry made from the stack.
using DiagnosticCollector = std::function<diagnostics::DiagnosticInfo(const std::vector<diagnostics::ConsoleError>&)>;
std::expected<LocalFeedbackTicket, std::string> report_startup_failure(const FeedbackEnv& env, const db::V5Database& db,
                                                                       std::string_view stack,
                                                                       const std::optional<std::string>& description,
                                                                       const DiagnosticCollector& collect);

// ---- probe

std::optional<diagnostics::ReachabilityProbe> probe_feedback_service(const FeedbackEnv& env);

// ---- mail

std::string percent_encode_mailto_component(std::string_view text);
std::string build_feedback_mailto_uri(std::string_view to, std::string_view subject);

}  // namespace qm::feedback
