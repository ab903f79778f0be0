// One run of the Feishu command-line tool: paced, guarded against Bases
// under deletion, bounded in time and output, killed and reaped when it goes
// wrong, and turned into one JSON answer or one classified failure.
#pragma once

#include <any>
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

#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_errors.h"

namespace qm::feishu_base {

// The earliest start of the next run through one paced context.
struct CliPacingLock {
    std::mutex mu;
    std::chrono::steady_clock::time_point next{};
};

// Who confirmed a write (bound by the write pipeline).
struct FeishuPrincipal {
    std::string account_fingerprint, open_id, user_name;
};

// The confirmed write scope a context may carry (see feishu_write.h).
struct FeishuWriteScope;

// The field lists one multi-step task has already read, per (Base, table).
struct FieldListMemo {
    std::mutex mu;  // held across the listing, so one task lists a table once
    std::map<std::pair<std::string, std::string>, Json> answers;
};

// The answers of read-only checks (the signed-in user, a table's field
// list, a task's source) that one multi-step command has already obtained,
// by check and inputs. The command owns it and hands it on in the copies
// of its context; a context without one always asks Feishu. Every write
// through the write pipeline forgets all answers, so the first check after
// a write of ours asks again. Record reads never come from here.
class CheckMemo {
public:
    // Taken before a check runs: its answer is kept only while no write
    // began since.
    std::uint64_t writes() const {
        std::lock_guard held(mu_);
        return writes_;
    }
    template <class T>
    std::optional<T> find(const std::string& key) const {
        std::lock_guard held(mu_);
        const auto it = answers_.find(key);
        if (it == answers_.end()) return std::nullopt;
        const T* answer = std::any_cast<T>(&it->second);
        if (answer == nullptr) return std::nullopt;
        ++reused_;
        return *answer;
    }
    template <class T>
    void keep(const std::string& key, std::uint64_t since, T answer) {
        std::lock_guard held(mu_);
        if (since == writes_) answers_[key] = std::move(answer);
    }
    void wrote() { forget(); }
    // Forgets every answer, as after a write: for a step that takes long
    // enough for Feishu to change meanwhile.
    void forget() {
        std::lock_guard held(mu_);
        ++writes_;
        answers_.clear();
    }
    // How many checks were answered from here.
    std::size_t reused() const {
        std::lock_guard held(mu_);
        return reused_;
    }

private:
    mutable std::mutex mu_;
    std::uint64_t writes_ = 0;
    mutable std::size_t reused_ = 0;
    std::map<std::string, std::any> answers_;
};

// The handle every gateway call carries.
struct FeishuCliContext {
    std::string tool_path;
    // In practice ("PATH", the child search path).
    std::optional<std::pair<std::string, std::string>> env_override;
    std::shared_ptr<CliPacingLock> pacing;
    std::optional<FeishuPrincipal> principal;
    std::shared_ptr<FieldListMemo> field_memo;  // shared by the copies of one context
    std::shared_ptr<CheckMemo> check_memo;      // likewise; a paced copy does not carry it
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

}  // namespace qm::feishu_base
