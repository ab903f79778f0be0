// A skill package: a folder tree whose root holds SKILL.md. Its front matter
// gives the manifest; its file inventory describes it file by file; two
// hashes (per file, per package) pin it; and the rules for paths inside it.
// Pure functions over texts; file access belongs to the installers and the
// verifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/skills/errors.h"

namespace qm::skills {

struct SkillManifest {
    std::string name;
    std::string description;
    std::optional<std::string> version;
    std::vector<std::string> allowed_connectors;
    std::string body;
};

// The front matter of a whole SKILL.md; `InvalidInput` with the parse's
// message ("技能缺少 frontmatter", "frontmatter 未闭合", ...).
SkillResult<SkillManifest> parse_skill_manifest(std::string_view text);

struct SkillFileFinding {
    std::string relative_path;
    std::uint64_t byte_size = 0;
    std::string sha256;
    bool executable = false;

    bool operator==(const SkillFileFinding&) const = default;
};
using SkillFileInventory = std::vector<SkillFileFinding>;

// The stored order: strictly increasing byte-wise relative_path.
void sort_skill_inventory(SkillFileInventory& inventory);

// Feeds path, 0x00, the stored hash text and 0x0A per entry, in the given
// order; the empty inventory hashes the empty input.
Sha256Digest skill_inventory_content_hash(const SkillFileInventory& inventory);

// A revision of exactly one entry "SKILL.md" may carry that file's hash
// instead of the aggregate.
bool content_hash_matches_inventory(const SkillFileInventory& inventory, std::string_view content_sha256);

// Success, or "技能 inventory 路径非法".
std::expected<void, std::string> validate_inventory_path(std::string_view relative_path);

// The JSON array form (keys in field order, compact). Reading needs all four
// keys, refuses a repeated one and skips others; the error is the JSON
// reader's text.
std::string skill_inventory_json(const SkillFileInventory& inventory);
std::expected<SkillFileInventory, std::string> parse_skill_inventory_json(std::string_view text);

}  // namespace qm::skills
