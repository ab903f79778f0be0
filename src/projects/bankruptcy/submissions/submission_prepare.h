// Preparing a submission of a Feishu bankruptcy task: the note, the status
// and 1 to 50 result files of the case folder are checked, every file is
// hashed, the exact payload is journaled as a "prepared" operation and a
// preview bound to its digest is answered. Nothing reaches Feishu here.
// Also the file checks and the bounded hashing the confirmation reuses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "projects/bankruptcy/submissions/submission_journal.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

inline constexpr std::size_t kMaxSubmissionFiles = 50;
inline constexpr std::uint64_t kMaxSubmissionFileBytes = 134'217'728;    // 128 MiB
inline constexpr std::uint64_t kMaxSubmissionTotalBytes = 268'435'456;  // 256 MiB
inline constexpr std::size_t kMaxSubmissionNoteChars = 30000;
inline constexpr std::size_t kMaxSubmissionNoteBytes = 100'000;
inline constexpr std::size_t kSubmissionReadChunk = 65'536;

struct PrepareSubmissionInput {
    std::string session_id;
    std::string note;
    std::string reported_status;
    std::vector<std::string> files;
};

// The chosen path is absolute, a regular file (no folder, no link) inside
// the canonical case folder; answers its canonical path.
std::expected<std::filesystem::path, std::string> check_selected_file_location(
    const std::filesystem::path& case_root, const std::string& chosen);
// Size and SHA-256 of a regular file of at most 128 MiB.
std::expected<std::pair<std::uint64_t, std::string>, std::string> hash_selected_file(const std::filesystem::path& path);
// The same with the limit given and the sentences of the sealed copies.
std::expected<std::pair<std::uint64_t, std::string>, std::string> hash_file_within_limit(
    const std::filesystem::path& path, std::uint64_t limit);
// 1 to 240 bytes of UTF-8, no "/" or "\", no control character.
std::optional<std::string> is_valid_result_file_name(std::string_view name);
// 1 to 50 files of valid distinct names, each ≤ 128 MiB with a lower-case
// SHA-256, ≤ 256 MiB in all.
std::expected<void, std::string> validate_prepared_files(const std::vector<PreparedFile>& files);
// The chosen files checked and hashed, sorted by name.
std::expected<std::vector<SelectedFile>, std::string> prepare_selected_files(const std::filesystem::path& case_folder,
                                                                             const std::vector<std::string>& chosen);

// Tests run code between the file hashing and the second session read.
void set_submission_prepare_probe(std::function<void()> probe);

std::expected<SubmissionPreview, std::string> prepare_submission(const db::V5Database& database,
                                                                 const CliLocator& locate,
                                                                 const std::string& installation_id,
                                                                 const PrepareSubmissionInput& input);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::PrepareSubmissionInput> {
    using T = qm::bankruptcy::PrepareSubmissionInput;
    static constexpr std::string_view name = "PrepareSubmissionInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::session_id>("sessionId"),
        json_field<&T::note>("note"),
        json_field<&T::reported_status>("reportedStatus"),
        json_field<&T::files>("files"),
    };
};
