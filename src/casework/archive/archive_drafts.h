// The wizard's draft of one case's archive volume, kept as one file per case
// so that the wizard can be closed and reopened and two windows cannot
// silently overwrite each other: every save is a compare-and-set on the
// stored revision and replaces the file in one rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::archive {

inline constexpr std::uint64_t kMaxDraftFileBytes = 2'097'152;

// A material's path as the inventory keeps it: not empty, no NUL, no
// leading "/", every "/" part a name (not empty, ".", or ".."); "\" and
// a drive-like "C:" are ordinary name characters.
bool is_case_relative_path(std::string_view path);

// "au_" and 16 lower-case hex digits.
bool is_valid_unit_id(std::string_view id);

// The two draft records as JSON values with every member in place (absent
// optional members filled in), or the decoder's error text ("missing field
// `x`", "unknown field `x`", "invalid type: …").
std::expected<core::Json, std::string> decode_sort_draft_state(const core::Json& value);
std::expected<core::Json, std::string> decode_unit_draft_state(const core::Json& value);

// A first-version draft shown as a unit draft: one whole-file unit per
// assignment row. Never written back by itself.
std::expected<core::Json, std::string> migrate_sort_draft(const core::Json& sort_state);

struct StoredArchiveDraft {
    enum class Kind { Absent, Sort, Unit } kind = Kind::Absent;
    std::uint64_t revision = 0;  // 0 when absent
    core::Json state;            // the decoded record
};

std::filesystem::path archive_draft_path(const std::filesystem::path& v5_dir, std::string_view case_id);
std::expected<StoredArchiveDraft, std::string> read_stored_draft(const std::filesystem::path& v5_dir,
                                                                 std::string_view case_id);

// {revision, migratedFromV1, state}, or none without a draft.
struct PeekedUnitDraft {
    std::uint64_t revision = 0;
    bool migrated_from_v1 = false;
    core::Json state;
};
std::expected<std::optional<PeekedUnitDraft>, std::string> peek_unit_draft(const std::filesystem::path& v5_dir,
                                                                           std::string_view case_id);
std::expected<std::optional<StoredArchiveDraft>, std::string> load_sort_draft(const std::filesystem::path& v5_dir,
                                                                              std::string_view case_id);
// Both take `state` as decoded by the functions above; the answer is the new revision.
std::expected<std::uint64_t, std::string> save_sort_draft(const std::filesystem::path& v5_dir,
                                                          std::string_view case_id, const core::Json& state,
                                                          std::uint64_t expected_revision);
std::expected<std::uint64_t, std::string> save_unit_draft(const std::filesystem::path& v5_dir,
                                                          std::string_view case_id, const core::Json& state,
                                                          std::uint64_t expected_revision);
// The unit ids of the stored unit draft, ascending; empty for none or a first-version draft.
std::expected<std::vector<std::string>, std::string> stored_unit_ids(const std::filesystem::path& v5_dir,
                                                                     std::string_view case_id);

// Called after the temporary file is written and flushed, before the
// rename; tests use it to cut a save off there.
void set_draft_commit_seam(std::function<void()> seam);

}  // namespace qm::archive
