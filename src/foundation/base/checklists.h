// The consultation checklists: Markdown files in v5/consultation-checklists,
// seeded at start-up from the checklists shipped with the program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::base {

std::filesystem::path consultation_checklist_dir(const std::filesystem::path& v5_dir);

// A checklist is one plain Markdown file name: not empty, no '/' or NUL,
// not "." or "..", ending ".md" after a non-empty stem. Returns the name.
std::expected<std::string, core::TextError> validate_checklist_name(std::string_view name);

// Copies every "*.md" file of `seed_dir` (sorted by name; links, folders and
// other extensions skipped) into the checklist folder, never overwriting a
// checklist that is already there, so a user's edits survive and a deleted
// seed comes back.
std::expected<void, core::TextError> seed_consultation_checklists(
    const std::filesystem::path& v5_dir, const std::filesystem::path& seed_dir);

}  // namespace qm::base
