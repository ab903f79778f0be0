// The building blocks for the service folder and its program: the folder
// check, the serve command line and its spawn with the output in a log
// file, the handle of a started service process, the serve.lock test, the
// version question, the port test, the log tail of a failed start and the
// log line of a failed launcher operation. None of them keeps state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/error.h"
#include "law/law_semantic/law_semantic_package.h"
#include "law/law_semantic/health.h"

namespace qm::law_semantic {

using SemanticServiceLayout = diagnostics::LawSemanticLayout;


// The service folder, canonical, with its program; or the problem text
// ("服务目录不存在或不是文件夹", "服务目录里缺少：…").
std::expected<SemanticServiceLayout, std::string> inspect_semantic_home(const std::filesystem::path& folder);

// The fixed install folder: law-semantic in $XDG_DATA_HOME; none without a
// data home. It need not exist.
std::optional<std::filesystem::path> law_semantic_data_dir();

struct SemanticLaunchSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_folder;
    std::filesystem::path log_file;
};

// serve --law-db DB --model small --port P --home HOME [--kb-root ROOT].
SemanticLaunchSpec build_semantic_serve_spec(const SemanticServiceLayout& layout, std::string_view law_db_path,
                                             std::uint16_t port, const std::filesystem::path& log_file,
                                             const std::optional<std::string>& kb_root);

// The exit of a service process: its code, or none when a signal ended it.
struct SemanticExit {
    std::optional<int> code;
};

// One started service process, owned by whoever holds it.
class SemanticChildProcess {
public:
    virtual ~SemanticChildProcess() = default;
    // None while it runs; its exit once it has ended; a text when asking failed.
    virtual std::expected<std::optional<SemanticExit>, std::string> try_wait() = 0;
    // Ends the process (and its group) and waits for it; a process that had
    // already ended is no error.
    virtual std::expected<void, std::string> kill_and_reap() = 0;
};

// The operating system's refusal to start a program.
struct SpawnError {
    int os_code = 0;
    std::string text;
};

// Starts the serve process: the log file created anew for standard output
// and error, standard input empty, the three service variables removed, in
// a process group of its own.
std::expected<std::unique_ptr<SemanticChildProcess>, SpawnError> spawn_semantic_service(const SemanticLaunchSpec& spec);

// How the launcher starts the service; tests pass their own.
class SemanticProcessSpawner {
public:
    virtual ~SemanticProcessSpawner() = default;
    virtual std::expected<std::unique_ptr<SemanticChildProcess>, SpawnError> spawn(const SemanticLaunchSpec& spec) = 0;
};
SemanticProcessSpawner& program_semantic_spawner();

// kill_and_reap; a failure is only logged.
void stop_semantic_child(SemanticChildProcess& child);

// "退出码 N", or "被系统终止" without a code.
std::string describe_semantic_exit(std::optional<int> code);

// Free (no serve.lock, or nobody holds its flock), or the problem text.
std::expected<void, std::string> check_serve_lock(const std::filesystem::path& folder);

// "--version" answered with exit code 0 within `limit`; none otherwise.
// Blocking.
std::optional<ServiceVersion> probe_semantic_version(const std::filesystem::path& program,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(2));

// The bind of 127.0.0.1:port fails with "address in use".
bool local_port_in_use(std::uint16_t port);

// The message, then "\n" and at most the last 20 non-blank-ended lines of
// the log's last 64 KiB; the message alone when there is nothing to show.
std::string append_serve_log_tail(std::string message, const std::filesystem::path& log_file);

// "无法启动服务程序：…", with a hint about exec permission and noexec
// mounts when the system denied access.
std::string spawn_failure_message(const SpawnError& error);

// The text's lines (trimmed, empty ones dropped) joined with " | ".
std::string join_message_lines(std::string_view text);

// "[law-semantic-launcher] <operation>失败：<joined text>".
void log_launcher_failure_text(std::string_view operation, std::string_view failure);
template <class T>
std::expected<T, std::string> log_launcher_failure(std::string_view operation, std::expected<T, std::string> result) {
    if (!result) log_launcher_failure_text(operation, result.error());
    return result;
}

}  // namespace qm::law_semantic
