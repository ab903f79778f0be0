// The read-only tidy scan of a knowledge base: loose Markdown files at the
// root that belong in raw/notes as reference opinions, and law notes whose
// validity is doubtful or whose check is missing or stale. Nothing is
// written; the caller shows the plan and carries it out once confirmed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

struct KbTidyMove {
    std::string from, to, reason, action;
};
struct KbTidyReview {
    std::string relative_path, title, issue, suggested_action;
};
struct KbTidyPlan {
    std::vector<KbTidyMove> items;
    std::vector<KbTidyReview> law_review;
    std::uint64_t skipped = 0;
    std::uint64_t opinion_notes = 0;
    std::string standards_note;
};

extern const std::string_view kKbTidyStandards;

// Blocking file-system work: run it off the worker pool.
std::expected<KbTidyPlan, LocalKbError> scan_kb_tidy_plan(const std::filesystem::path& root,
                                                          const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::local_kb
