// The user's choice of law source, kept in `law_source.json` beside
// `settings.json`: the local file, the NAS service or none; the effective
// choice that opening reads; the status the settings page shows.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "law/law_source/address.h"

namespace qm::credentials {
class CredentialBroker;
}

namespace qm::law_source {

enum class SourceKind { local, nas, off };
std::string_view source_word(SourceKind kind);

// What the file says.
struct StoredChoice {
    SourceKind source = SourceKind::local;
    std::optional<std::string> nas_url;
    bool operator==(const StoredChoice&) const = default;
};

enum class SourceFileProblem { unreadable, malformed, unknown_source };
// "unreadable", "malformed", "unknown_source".
std::string_view problem_word(SourceFileProblem problem);

inline constexpr std::string_view kSourceFileProblemText =
    "法条来源的设置文件读不出来，已按本机法条库处理；重新保存一次来源即可修复";

// ---------------------------------------------------------------- the effective choice

struct NotConfiguredChoice {};
struct LocalChoice {
    std::string path;
};
struct NasChoice {
    NasAddress address;
};
struct BadAddressChoice {
    std::string message;
};
struct OffChoice {};
using LawSourceChoice = std::variant<NotConfiguredChoice, LocalChoice, NasChoice, BadAddressChoice, OffChoice>;

// ---------------------------------------------------------------- the file

std::filesystem::path law_source_file_path(const base::V5Paths& paths);
// Nothing when there is no file; logs nothing.
std::expected<std::optional<StoredChoice>, SourceFileProblem> read_law_source_file(const base::V5Paths& paths);
// A problem is logged once per kind per process and read as local without address.
StoredChoice load_law_source_file(const base::V5Paths& paths);
// Writes atomically (a temporary file renamed over it) under one process-wide
// lock, or deletes the file for local without address.
std::expected<void, std::string> write_law_source_file(const base::V5Paths& paths, const StoredChoice& choice);
// Runs just before the rename of a write; for tests that stop the process there.
void set_law_source_write_hook_for_tests(std::function<void()> hook);

// ---------------------------------------------------------------- choice and status

std::expected<base::V5Paths, std::string> resolve_app_paths();
std::expected<LawSourceChoice, std::string> read_law_source_choice(const base::V5Paths& paths);
std::expected<LawSourceChoice, std::string> load_law_source_choice();
LawSourceChoice law_source_choice_or_none(const base::V5Paths& paths);

// `source`, `nas_url`, `nas_token_saved`, `problem`.
std::expected<core::Json, std::string> law_source_status(const credentials::CredentialBroker& broker);
// Validates, writes and resets the NAS tables; the caller then answers
// the status, so that a vault that cannot be read leaves the choice saved.
std::expected<void, std::string> save_law_source(std::string_view source, const std::optional<std::string>& nas_url);

}  // namespace qm::law_source
