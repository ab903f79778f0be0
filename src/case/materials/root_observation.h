// One observation of a material root: the walk turned into observed
// inventory items (hashed where they may be processed), pre-exclusion
// groups, warnings for the lawyer, the change set against the previous
// revision and the pre-link candidates. Writes nothing; never fails. Runs on
// one blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/materials/material_changes.h"
#include "case/materials/material_walk.h"

namespace qm::materials {

enum class HandlingState : uint8_t { processable = 0, rule_excluded = 1, unsupported = 2, observation_failed = 3 };
enum class AccessState : uint8_t { accessible = 0, missing = 1, permission_denied = 2, read_failed = 3, unstable = 4 };
std::string_view handling_state_name(HandlingState s);
std::string_view access_state_name(AccessState s);
std::optional<HandlingState> parse_handling_state(std::string_view text);
std::optional<AccessState> parse_access_state(std::string_view text);

struct ObservedInventoryItem {
    std::optional<uint64_t> byte_size;
    NativeRelativePath native_path;
    std::optional<std::string> source_ref;
    std::optional<std::string> file_identity;
    std::optional<std::string> source_sha256;
    std::optional<std::string> modified_at;
    std::optional<std::string> reason_code;
    HandlingState handling_state = HandlingState::processable;
    AccessState access_state = AccessState::accessible;
};

struct MaterialRootObservationRequest {
    std::string material_root_id;
    std::filesystem::path root_path;
    uint8_t carried = 0;
};

struct PreExclusionMember {
    std::string source_ref, key, reason_code;
};
struct PreExclusionGroup {
    std::string group_id;
    std::string source = "import_rule";
    std::string key;
    std::vector<PreExclusionMember> members;
    uint64_t member_count = 0;
    uint8_t file_level = 0;
};

struct ObservationWarning {
    std::string code, message;
    std::optional<std::string> relative_path;
    bool operator==(const ObservationWarning&) const = default;
};

struct PrelinkObservationCandidate {
    std::string source_ref, relative_path, file_name, file_identity, source_sha256, hashed_at;
    std::optional<std::string> modified_at;
    uint64_t byte_size = 0;
};

struct MaterialRootObservation {
    std::string material_root_id;
    std::vector<ObservedInventoryItem> items;
    std::vector<PrelinkObservationCandidate> prelink_candidates;
    std::vector<PreExclusionGroup> pre_exclusion_groups;
    std::vector<AddedMaterial> added;
    std::vector<ModifiedMaterial> modified;
    std::vector<MovedMaterial> moved;
    std::vector<MissingMaterial> missing;
    std::vector<AmbiguousMaterial> ambiguous;
    std::vector<ObservationWarning> warnings;
    std::vector<MaterialFileObservation> revision_observations;
    int64_t change_set_generation = 0;
    int64_t scan_generation = 1;
    uint8_t carried = 0;
    bool partial = false;
    bool unnamed_gaps = false;  // the walk's: a gap no warning names
};

MaterialRootObservation observe_material_root(const MaterialRootObservationRequest& request,
                                              const PreviousInventoryRevision& previous,
                                              const MaterialWalkOptions& options);

// "source:" + 32 hex digits of SHA-256 over the four length-prefixed inputs.
std::string derive_source_ref(std::string_view material_root_id, std::string_view file_identity,
                              NativePathCodec codec, std::string_view native_bytes);
std::string derive_pre_excluded_source_ref(std::string_view material_root_id, std::string_view member_key);
PreExclusionGroup build_pre_exclusion_group(std::string_view material_root_id, std::string_view key,
                                            uint8_t file_level, const std::vector<PreExcludedEntry>& entries);
std::optional<std::string> native_path_display_text(const NativeRelativePath& path);
// On Linux only '/' separates, so '\' and ':' are ordinary name characters.
bool is_safe_relative_path(std::string_view text);

}  // namespace qm::materials
