// One run of the Feishu command-line tool: paced, guarded against Bases
// under deletion, bounded in time and output, killed and reaped when it goes
// wrong, and turned into one JSON answer or one classified failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bankruptcy/feishu_args.h"
#include "bankruptcy/feishu_errors.h"

namespace qm::bankruptcy {

// The earliest start of the next run through one paced context.
struct CliPacingLock {
    std::mutex mu;
    std::chrono::steady_clock::time_point next{};
};

// Who confirmed a write (bound by the write pipeline).
struct FeishuPrincipal {
    std::string account_fingerprint, open_id, user_name;
};

// The confirmed write scope a context may carry (see write_pipeline.h).
struct FeishuWriteScope;

// The field lists one multi-step task has already read, per (Base, table).
struct FieldListMemo {
    std::mutex mu;  // held across the listing, so one task lists a table once
    std::map<std::pair<std::string, std::string>, Json> answers;
};

// The handle every gateway call carries.
struct FeishuCliContext {
    std::string tool_path;
    // In practice ("PATH", the child search path).
    std::optional<std::pair<std::string, std::string>> env_override;
    std::shared_ptr<CliPacingLock> pacing;
    std::optional<FeishuPrincipal> principal;
    std::shared_ptr<FieldListMemo> field_memo;  // shared by the copies of one context
    // What the user confirmed this context may change; only the write
    // pipeline reads it, and a paced copy does not carry it.
    std::shared_ptr<const FeishuWriteScope> write_scope;
    // How long one second of the fixed limits lasts (tests shorten it).
    std::chrono::milliseconds second{1000};
};

// A copy of the context bound to who confirmed the write; nothing else changes.
FeishuCliContext with_feishu_scope(const FeishuCliContext& context, const FeishuPrincipal& principal);

// The tool path, ":" and the environment override: one installation of the
// tool and its sign-in state.
std::string account_key(const FeishuCliContext& context);

struct CliInvocation {
    CliArgs args;
    const FeishuCliContext* context = nullptr;
    std::filesystem::path working_folder;
    std::optional<std::filesystem::path> record_file;
    std::uint64_t record_cap = 33'554'432;
    std::uint64_t time_limit_secs = 45;
    bool deletion_mode = false;
};

inline constexpr std::size_t kCliStreamCap = 1'048'576;
inline constexpr auto kCliPacingInterval = std::chrono::milliseconds(200);

std::expected<Json, FeishuCliError> run_lark_cli(const CliInvocation& invocation);
// A copy that carries a pacing lock (the given one, shared, or a new one).
FeishuCliContext paced_cli_context(const FeishuCliContext& context);
// The label text of the log lines ("auth status", or the first two arguments).
std::string cli_invocation_label(const CliArgs& args);
void log_cli_failure(const std::string& label, const FeishuCliError& error);

// The environment every child of the tool gets on top of the inherited one.
std::map<std::string, std::string> cli_child_env(
    const std::optional<std::pair<std::string, std::string>>& env_override);

}  // namespace qm::bankruptcy
