// The hotword library: plain-text word lists in the data folder that bias
// speech recognition. Two seed files are written when missing; the user may
// edit them or add more `.txt` files, and every reader takes them all.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/error.h"

namespace qm::settings {

inline constexpr std::string_view kLegalHotwordsFile = "legal.txt";
inline constexpr std::string_view kAiHotwordsFile = "ai.txt";

// The seed texts (CR LF line ends, a final CR LF).
std::string_view legal_hotwords_seed();
std::string_view ai_hotwords_seed();

// Creates the folder and whichever seed file is missing; an existing file,
// edited or not, is never touched.
core::IoResult<void> ensure_hotword_library(const base::V5Paths& paths);
// Rewrites both seed files; other files in the folder stay.
core::IoResult<void> reset_hotword_library(const base::V5Paths& paths);

}  // namespace qm::settings
