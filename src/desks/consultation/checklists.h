// Intake checklists: one Markdown file per cause of action in the data
// folder's `consultation-checklists`, seeded from the program's own copies
// without overwriting the lawyer's, and read by name.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::consultation {

inline constexpr std::string_view kChecklistFolder = "consultation-checklists";

// (normalised name, file name) of a cause of action, or the refusal text.
std::expected<std::pair<std::string, std::string>, std::string> consultation_checklist_file_name(std::string_view cause);
// (normalised name, Markdown text) from `<v5>/consultation-checklists`.
std::expected<std::pair<std::string, std::string>, std::string> read_consultation_checklist_file(
    const std::filesystem::path& v5_dir, std::string_view cause);
// Seeding at start-up is base::seed_consultation_checklists.

}  // namespace qm::consultation
