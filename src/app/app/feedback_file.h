// The feedback report saved as a Markdown file the user can send by hand:
// on the desktop, or else in the documents folder's feedback folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/variant.h"
#include "foundation/core/time.h"

namespace qm::app {

struct FeedbackFolders {
    std::optional<std::filesystem::path> desktop;
    std::optional<std::filesystem::path> documents;
};
// The user's desktop and documents folders (absent when the home folder is
// unknown).
FeedbackFolders user_feedback_folders();

// Writes `markdown` to the desktop (replacing a file of the same name); when
// there is none or the write fails, to <documents>/<data folder of the
// variant>/feedback, created as needed. Answers the written file's path.
std::expected<std::filesystem::path, std::string> save_feedback_report(std::string_view markdown,
                                                                       const FeedbackFolders& folders,
                                                                       base::AppVariant variant,
                                                                       core::SystemTime now);

}  // namespace qm::app
