// The checks every session command shares: the lawyer's risk
// acknowledgement, the working folder of a session, the default chat
// workspace, and files of a session's working folder that the front end
// may read or preview.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/settings/settings_record.h"
#include "models/host_tools/session_output.h"

namespace qm::db {
class V5Database;
}

namespace qm::independent_pi {

inline constexpr std::uint64_t kPreviewReadCap = 20'971'520;  // 20 MiB

// The stored acknowledgement of the current risk statement, or the refusal.
std::expected<settings::IndependentPiAcknowledgement, std::string> require_risk_acknowledgement();

// "<documents>/卷宗台/Agent工作区" (or the earlier folder of that name), created with its parents.
std::expected<std::filesystem::path, std::string> ensure_default_chat_workspace();
// The default chat workspace when the text names it (blanks, "\" and
// trailing "/" aside), else validate_agent_working_directory.
std::expected<std::filesystem::path, std::string> check_session_working_directory(std::string_view text);
// An existing absolute folder outside the data roots of both variants.
std::expected<std::filesystem::path, std::string> validate_agent_working_directory(std::string_view text);
// The registered material folder of an active case, checked as a working
// directory; the failure is the text the lawyer sees.
std::expected<std::filesystem::path, std::string> resolve_case_originals_folder(const db::V5Database& database,
                                                                                std::string_view data_space_id,
                                                                                std::string_view case_id);

// An existing file inside the canonical working folder. Without `exact`,
// a path relative to the folder and one starting with "~" are accepted.
std::expected<std::filesystem::path, std::string> resolve_session_file_path(const std::filesystem::path& canonical_cwd,
                                                                            std::string_view requested, bool exact);
std::expected<void, std::string> check_preview_file_kind(const std::filesystem::path& path);
std::expected<void, std::string> require_pdf_extension(const std::filesystem::path& path);

// The error kind as the log lines write it: "NotFound os 2".
std::string io_kind_text(int err);

// The whole file behind `fd`, read one byte past 20 MiB so a file that grew
// since its metadata was taken is refused instead of cut; a read error is
// logged under `log_step`.
std::expected<std::string, std::string> read_preview_bytes(int fd, std::string_view log_step);

}  // namespace qm::independent_pi
