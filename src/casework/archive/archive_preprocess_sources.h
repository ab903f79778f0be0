// What a preprocessing start asks for, and which of the case's materials it
// then reads: the wizard's selection compared with the current material
// list, and the original digests the selection carries.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::archive {

inline constexpr std::size_t kMaxPreprocessSources = 200;

// One picked material; every identity field given must still match.
struct SelectedSourceRequest {
    std::string rel_path{};
    std::optional<std::string> inventory_ref{}, document_link_id{}, content_key{}, source_view_id{};
    std::optional<std::int64_t> source_view_revision{};
    std::optional<std::string> expected_content_sha256{};
};

struct StartPreprocessRequest {
    std::string case_id{}, plan_revision{};  // as sent; trimmed by the start
    std::vector<SelectedSourceRequest> selected_sources{};
    bool include_following_windows = true;
    std::string input_identity{};
    bool retry_unfinished = false, restore_only = false;
};

// Reads the camelCase request; unknown keys are ignored. The texts are the
// shell's decoding errors.
std::expected<StartPreprocessRequest, std::string> decode_start_preprocess_request(const core::Json& request);

// The start's first refusals: blank case id, blank plan revision, more than
// 200 sources.
std::optional<std::string> check_start_preprocess_request(const StartPreprocessRequest& request);

// One entry of the case's material list as the selection sees it.
struct PreprocessMaterialEntry {
    std::string inventory_ref{}, document_link_id{}, rel_path{}, content_key{}, source_view_id{};
    std::int64_t source_view_revision = 0;
    bool excluded = false;
};

// A selected path trimmed; "\" stays a name character, as in the listed paths.
std::string normalised_selected_path(std::string_view rel_path);

// Normalised paths listed more than once (several recognised texts of one file).
std::set<std::string> find_ambiguous_source_paths(const std::vector<PreprocessMaterialEntry>& materials);

// The chosen entries in list order, or the first selected source's refusal.
// An empty selection takes every listed, unexcluded, unambiguous entry.
std::expected<std::vector<PreprocessMaterialEntry>, std::string> resolve_selected_sources(
    const std::vector<PreprocessMaterialEntry>& materials, const std::set<std::string>& ambiguous,
    const std::vector<SelectedSourceRequest>& selected);

// Normalised path → lower-case SHA-256 of each explicitly selected source.
std::expected<std::map<std::string, std::string>, std::string> collect_expected_content_hashes(
    const std::vector<SelectedSourceRequest>& selected);

// "relPath|sha256" of a chosen entry, none without an expected digest.
std::optional<std::string> selected_source_key(const PreprocessMaterialEntry& entry,
                                               const std::map<std::string, std::string>& hashes);

}  // namespace qm::archive
