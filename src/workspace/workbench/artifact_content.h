// The managed files of artifact versions. The database keeps only a
// version's locator, digest and size; the body is a file under the
// artifacts folder of the data folder, written once and never changed, and
// every read proves it is the file the version row names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "workspace/workbench/errors.h"

namespace qm::workbench {

inline constexpr int64_t kMaxSavedArtifactBytes = 20 * 1024 * 1024;     // 20 MiB
inline constexpr int64_t kMaxEditableArtifactBytes = 1 * 1024 * 1024;  // 1 MiB

// Where a version's body lies and what it must be: the locator relative to
// the artifacts folder, the lower-case hex SHA-256 and the length.
struct ManagedArtifactContent {
    std::string content_locator, content_sha256;
    int64_t byte_size = 0;
};

// A stored locator: non-blank, relative, no ":" and no ".." piece (pieces
// split at "/" and "\"). InvalidInput with the reason otherwise.
WorkbenchResult<void> validate_content_locator(std::string_view locator);
// Exactly 64 lower-case hexadecimal digits; InvalidInput otherwise.
WorkbenchResult<void> validate_content_sha256(std::string_view digest);

// Writes `body` as a new version file "<artifacts>/<artifact id>/<uuid>.md".
// The file appears whole under a name no other write uses, and is flushed
// to disk before this returns. A file written here is never removed, also
// when the caller's transaction then fails: it stays, unreferenced.
std::expected<ManagedArtifactContent, std::string> write_managed_artifact_content(const base::V5Paths& paths,
                                                                                   std::string_view artifact_id,
                                                                                   std::string_view body);

// The body of a stored version. The locator is walked below the folder
// one component at a time without following any link, so nothing outside
// the folder is ever read; the bytes must match the size and digest.
std::expected<std::string, std::string> read_managed_artifact_content(const std::filesystem::path& artifacts_dir,
                                                                      std::string_view locator,
                                                                      std::string_view expected_sha256,
                                                                      int64_t expected_byte_size);

// Bodies above 1 MiB are not opened in the workbench editor.
std::expected<void, std::string> check_editable_artifact_size(int64_t byte_size);

// A report artifact's body as text: verified, valid UTF-8 and not blank.
std::expected<std::string, std::string> read_report_artifact_text(const std::filesystem::path& artifacts_dir,
                                                                  std::string_view locator,
                                                                  std::string_view expected_sha256,
                                                                  int64_t expected_byte_size);

}  // namespace qm::workbench
