// The checks that stand before a volume is written: the one output folder
// the volume builder writes in, the comparison of verified digests with the
// files, the readiness findings of the wizard's plan, the review gate and
// the lawyer's choices among materials with identical content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_catalog.h"
#include "foundation/core/json.h"

namespace qm::archive {

// `卷宗装订` directly under the material root.
inline constexpr std::string_view kArchiveOutputDirName = "卷宗装订";

// The output check's failure when the real path of the managed root, or of
// a folder on the way from it, cannot be resolved.
std::string archive_output_unverifiable_error();
// The builder's failure when its fresh staging folder exists or cannot be made.
std::string archive_staging_exists_error();

// One level: created when missing; a link or a non-folder is refused.
std::expected<void, std::string> ensure_real_directory(const std::filesystem::path& path);
// Every level of `rel` (plain names only) under `root`, created when
// missing and never reached through a link. An empty `rel` checks the root.
std::expected<std::filesystem::path, std::string> ensure_managed_output_dir(const std::filesystem::path& root,
                                                                            const std::filesystem::path& rel);
std::expected<std::filesystem::path, std::string> resolve_archive_output_root(const std::filesystem::path& material_root);

// SHA-256 over the 64-character digests of the files, in order.
std::expected<std::string, std::string> sha256_of_file_digests(const std::vector<std::filesystem::path>& paths);
// The expected digest must be 64 hex digits (either case) and equal the
// actual one ignoring case.
std::expected<void, std::string> check_expected_digest(std::string_view expected, std::string_view actual);

// The readiness request of the wizard, decoded strictly (the reader's text
// on failure), and its findings: summary texts and closing date first, then
// the required categories no unit (or, without units, no assignment) has.
std::expected<std::vector<std::string>, std::string> archive_readiness_findings(const core::Json& request);

// The pack request's reasons for required categories left without
// material: a list of {code, reason} read into code → reason. Absent reads
// as none; anything else than such a list, an entry without both texts, a
// code outside the catalog of the request's `kind` or a category given
// twice is refused with its sentence. The pack run and the
// volume preview both read them here.
std::expected<std::map<std::string, std::string>, std::string> pack_exclude_reasons(const core::Json& request);

// relPath → the file's category in the plan: the last real category among
// the units holding it, else "exclude" when an excluding unit holds it; a
// file only in unclassified units has no entry.
std::map<std::string, std::string> derive_assignment_codes(const core::Json& units);

// Nothing may wait for review: no path under review, no unit asking for it,
// every source verified with a digest.
std::expected<void, std::string> check_sources_reviewed(const std::vector<std::string>& review_rel_paths,
                                                        const core::Json& units);

struct DuplicateMember {
    std::string rel_path;
    std::string content_sha256;
    auto operator<=>(const DuplicateMember&) const = default;
};
struct DuplicateGroup {
    std::string content_sha256;
    std::vector<DuplicateMember> members;
};
// The id the wizard knows a group by: "dup_" and the digest's first 16 digits.
std::string duplicate_group_id(std::string_view content_sha256);
// The groups that still wait for a keep choice: no decision names the
// group's id with as many members, all of them in the group; a group whose
// files all stay out of the volume is not counted.
std::uint32_t count_undecided_duplicate_groups(const std::vector<DuplicateGroup>& groups,
                                               const core::Json& decisions,
                                               const std::map<std::string, std::string>& class_map);
struct DuplicateDecision {
    std::string group_id;
    std::string content_sha256;
    std::vector<DuplicateMember> members;  // the group when the lawyer chose
    std::string choice;                    // "keep_all" or "keep_one"
    std::string kept_rel_path;
};
// {groupId, contentSha256, members, choice, keptRelPath?}, or the reader's
// text; other keys are dropped.
std::expected<DuplicateDecision, std::string> decode_duplicate_decision(const core::Json& value);
// The record as it is written: the five keys, keptRelPath always present.
core::Json duplicate_decision_json(const DuplicateDecision& decision);

// Every current group of identical files needs a decision made for exactly
// these members, and the decision must still fit the plan's categories.
std::expected<void, std::string> check_duplicate_keep_choices(const std::vector<DuplicateGroup>& groups,
                                                              const std::vector<DuplicateDecision>& decisions,
                                                              const std::map<std::string, std::string>& class_map);

// The last check before anything is generated: the units' fields against
// the case, the review gate, then the duplicate choices.
std::expected<void, std::string> validate_archive_plan_before_generation(ArchiveKind kind, const core::Json& unit_values,
                                                                         const std::vector<DuplicateGroup>& groups,
                                                                         const std::vector<DuplicateDecision>& decisions,
                                                                         bool pending_review);

}  // namespace qm::archive
