// The road to the collaboration tool: its home folder, where the tool is,
// one run with its login file, and the reading of the reply envelope that
// every invocation prints.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/coded_error.h"
#include "case/case_records/collab_cli_config.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::firm_collab {

using Json = core::Json;
using base::CodedError;
using case_records::CliConfig;
template <class T>
using Result = std::expected<T, CodedError>;

std::unexpected<CodedError> coded(std::string_view code, std::string message);

// Process-wide settings of the collaboration road. Tests point the home and
// the tool elsewhere and shorten the time limits (the message of a time-out
// still names the caller's whole seconds).
struct FirmCollabEnvironment {
    std::optional<std::filesystem::path> home;          // default: <v5>/firm-collab
    std::optional<std::filesystem::path> resource_dir;  // default: the program's own folder
    std::optional<std::chrono::milliseconds> limit_override;
    const core::Clock* clock = nullptr;  // null: the system clock
};
FirmCollabEnvironment& firm_collab_environment();
const core::Clock& firm_collab_clock();

Result<std::filesystem::path> firm_collab_home();
Result<std::filesystem::path> locate_collab_cli();
std::vector<std::string> collab_cli_args(const std::vector<std::string>& options,
                                         const std::vector<std::string>& words);

enum class CollabCliMode { WithLogin, WithoutLogin, LoginRun };

struct CollabCliRequest {
    CollabCliMode mode = CollabCliMode::WithoutLogin;
    std::optional<CliConfig> config;  // WithLogin only
    std::chrono::seconds limit{60};
    std::filesystem::path program;
    std::filesystem::path home;
    std::filesystem::path cwd;
    std::vector<std::string> args;
};

struct CollabCliOutput {
    std::optional<std::string> login_config;  // LoginRun: config.json as the tool left it
    std::optional<Json> reply;                // the whole of stdout as one JSON value
    int exit_code = 0;
};

// config.json exists only while a run lasts: the guard removes it however
// the run ends.
class CliConfigGuard {
public:
    explicit CliConfigGuard(std::filesystem::path path) : path_(std::move(path)) {}
    CliConfigGuard(const CliConfigGuard&) = delete;
    CliConfigGuard& operator=(const CliConfigGuard&) = delete;
    ~CliConfigGuard();

private:
    std::filesystem::path path_;
};

Result<CollabCliOutput> run_collab_cli(const CollabCliRequest& request);

bool envelope_ok(const std::optional<Json>& reply, int exit_code);
CodedError envelope_error(const std::optional<Json>& reply, int exit_code);
std::vector<std::string> envelope_warnings(const std::optional<Json>& reply);
Result<Json> envelope_into_result(const std::optional<Json>& reply, int exit_code);

// Cleaned and trimmed; "请填写{label}" when empty, "{label}太长了" past `limit` characters.
Result<std::string> check_input_text(std::string_view text, std::string_view label, std::size_t limit);
Json coded_error_to_json(const CodedError& error);

// Readers of the tool's replies: a text member cleaned (empty when missing
// or not text), an integer member within the signed 64-bit range.
std::string reply_text(const Json& object, std::string_view key);
std::optional<std::int64_t> reply_int(const Json& object, std::string_view key);

}  // namespace qm::firm_collab
