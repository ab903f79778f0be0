// How the material files of a root changed between the previous inventory
// revision and the current observation, and which stable `source_ref` each
// surviving file carries forward. Pure and deterministic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "case/materials/file_identity.h"

namespace qm::materials {

struct MaterialFileObservation {
    // In a current observation this is provisional: a one-to-one match replaces it with the
    // previous reference, and an added file keeps it.
    std::string source_ref;
    std::string relative_path;
    std::string file_name;
    std::string file_identity;
    StableFileHash content;  // the observation's content identity
    std::optional<std::string> modified_at;
    uint64_t byte_size = 0;
    // Compares every member, so a different modified_at alone makes two observations unequal.
    bool operator==(const MaterialFileObservation&) const = default;
};

struct PreviousInventoryRevision {
    std::vector<MaterialFileObservation> observations;
    int64_t scan_generation = 0;
};

struct AddedMaterial {
    std::string source_ref, relative_path;
    StableFileHash content;
};
// Same path and identity, other hash: previous_sha256 is the old hash, `content` the new one.
struct ModifiedMaterial {
    std::string source_ref, relative_path, previous_sha256;
    StableFileHash content;
};
struct MovedMaterial {
    std::string source_ref, previous_relative_path, relative_path;
    StableFileHash content;
    bool content_changed = false;
};
struct MissingMaterial {
    std::string source_ref, relative_path;
};
// Both lists are non-empty and sorted, and at least one holds more than one entry.
struct AmbiguousMaterial {
    std::string file_identity;
    std::vector<std::string> previous_source_refs;
    std::vector<std::string> current_relative_paths;
};

// A file matched at its path with an unchanged hash is in none of the five change lists, only in
// the two observation lists.
struct MaterialChangeSet {
    std::vector<AddedMaterial> added;
    std::vector<ModifiedMaterial> modified;
    std::vector<MovedMaterial> moved;
    std::vector<MissingMaterial> missing;
    std::vector<AmbiguousMaterial> ambiguous;
    std::vector<MaterialFileObservation> revision_observations;
    // The previous scan_generation, passed on without an increment.
    int64_t generation = 0;
    // Current files without the ambiguous ones; revision_observations adds the previous side of
    // those.
    std::vector<MaterialFileObservation> current_after_matching;
};

MaterialChangeSet compute_material_change_set(const PreviousInventoryRevision& previous,
                                              std::vector<MaterialFileObservation> current);

}  // namespace qm::materials
