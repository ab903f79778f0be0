// The installer of a signed service package into the fixed install folder:
// checks of the location, the package checks in order, a staging folder
// beside the install folder, no downgrades, the swap of the old version for
// the new one by two renames with a start test and rollback, and the
// knowledge-base index files carried over.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "law/law_semantic/package_checks.h"

namespace qm::law_semantic {

struct SemanticInstallRequest {
    std::filesystem::path package_path;
    std::filesystem::path install_dir;
    std::string public_key;
    std::string platform;
    PackageLimits limits;
    bool service_active = false;
    // The pause between two rename attempts, and how long the start test
    // waits for "--version".
    std::chrono::milliseconds rename_pause{200};
    std::chrono::milliseconds version_limit{2000};
    // Runs between moving the old version aside and moving the new one in
    // (tests end the process there).
    std::function<void()> between_renames;
};

struct LawSemanticInstallResult {
    std::string version;
    std::optional<std::string> law_index_corpus_version;
    bool replaced = false;
};

// The whole installation; blocking; one at a time in the process.
std::expected<LawSemanticInstallResult, std::string> install_semantic_package(const SemanticInstallRequest& request);

// "<install name>.<suffix>" beside the install folder.
std::filesystem::path install_sibling_path(const std::filesystem::path& install_dir, std::string_view suffix);
// 12 lower-case hex digits of a fresh random UUID.
std::string random_install_suffix();

// Up to 5 plain renames with `pause` after each failed one but the last.
std::expected<void, std::string> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   std::chrono::milliseconds pause = std::chrono::milliseconds(200));

// When the install folder is missing and exactly one "<install name>.old-…"
// lies beside it (an installation ended between its two renames), that old
// version is moved back. True when it was.
bool restore_interrupted_install(const std::filesystem::path& install_dir);

}  // namespace qm::law_semantic
