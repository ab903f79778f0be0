// One pass over a material root folder: which files are materials, which the
// import rules keep out and why, which cannot be used, which folders could
// not be read. Never opens a file for hashing and never fails: every problem
// becomes a reason code, an issue message, an unreadable folder or the
// partial flag. Blocking, single-threaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/materials.h"

namespace qm::materials {

struct HashProbe;

using case_domain::NativePathCodec;
using case_domain::native_path_codec_text;
using case_domain::parse_native_path_codec;

// A path relative to its root as stored: the native bytes with their codec,
// and the '/'-separated text and file name for display (invalid UTF-8 shown
// as U+FFFD; the bytes stay exact).
struct NativeRelativePath {
    std::string native_bytes;
    std::string display_relative_path;
    std::string display_file_name;
    NativePathCodec codec = NativePathCodec::unix_bytes;
    bool operator==(const NativeRelativePath&) const = default;
};

// Answers "direct_text_too_short" or none for a plain-text file.
using DirectTextTooShortCheck =
    std::function<std::optional<std::string>(const std::filesystem::path& path, std::string_view file_name)>;

struct MaterialWalkOptions {
    std::vector<std::string> allowed_directories;
    std::vector<std::string> allowed_files;
    std::vector<NativeRelativePath> allowed_native_files;
    bool diligence_project = false;
    uint8_t hash_attempts = 2;  // read by the observation, not the walk
    HashProbe* hash_probe = nullptr;  // test seam of the observation's hashing
    // The short-text check of plain-text files; empty: the direct-text
    // gate's `direct_text_too_short_reason` (a bounded read).
    DirectTextTooShortCheck direct_text_check;
};

struct PreExcludedEntry {
    std::string key;
    std::string reason_code;
    bool grouped = false;
    bool operator==(const PreExcludedEntry&) const = default;
};

struct WalkFileEntry {
    std::optional<uint64_t> byte_size;
    NativeRelativePath native_path;
    std::filesystem::path absolute_path;
    std::string file_name;
    std::optional<std::string> modified_at;  // RFC 3339 UTC
    std::optional<std::string> exclusion_reason;
    std::optional<std::string> skip_reason;
    bool metadata_failed = false;
};

struct ClassifiedMaterial {
    std::string path_text;
    std::string file_name;
    std::optional<std::string> procedural_stage;
    std::optional<std::string> document_kind;
    std::optional<std::string> modified_at;
    uint64_t byte_size = 0;
    bool ai_artifact_candidate = false;
};

struct MaterialFolderWalk {
    std::vector<ClassifiedMaterial> classified_materials;
    std::vector<PreExcludedEntry> pre_excluded;
    std::vector<std::string> issues;
    std::vector<std::string> unreadable_folders;
    std::vector<WalkFileEntry> files;
    bool partial = false;
    // Part of the folder was left out that `unreadable_folders` does not
    // name: the root itself, a folder past the list's limit or one whose
    // path cannot be shown.
    bool unnamed_gaps = false;
};

// Told of every entry the moment it joins `files`, with its index there, so
// that a caller can start on a file while the walk goes on. The entry is
// only lent for the call.
using WalkFileSink = std::function<void(size_t index, const WalkFileEntry& entry)>;

MaterialFolderWalk walk_material_folder(const std::filesystem::path& root, const MaterialWalkOptions& options,
                                        const WalkFileSink& on_file = {});

struct ClassifiedMaterialCount {
    uint64_t count = 0;
    uint64_t total_bytes = 0;
};
ClassifiedMaterialCount count_classified_materials(const std::filesystem::path& root);

std::string walk_display_relative_path(const std::filesystem::path& root, const std::filesystem::path& entry);
bool path_has_system_metadata_component(const std::filesystem::path& path);
std::optional<std::string> system_directory_key(size_t depth, std::string_view folder_name);
bool is_under_allowed_directory(std::string_view relative_path, const std::vector<std::string>& allowed);
std::optional<std::string> agent_output_folder_reason(const std::vector<std::string>& segments);
bool is_ignored_material_folder(std::string_view folder_name);

// Whether in-firm collaboration is in use (it turns on the rule for the
// folder "所内协同"); answered by the collaboration module once it is set.
void set_firm_collab_in_use_probe(std::function<bool()> probe);
bool firm_collab_in_use();

}  // namespace qm::materials
