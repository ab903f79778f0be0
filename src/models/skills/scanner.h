// The static review of a skill package, which never runs any of it: the
// capability findings of its text files, its content kind from its file names
// alone, and the effect ceiling an installed revision is held to. Also the
// JSON forms of findings, publisher signals and the ceiling as stored.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/skills/errors.h"
#include "models/skills/package.h"

namespace qm::skills {

enum class SkillCapabilityKind {
    ShellExecution,
    NetworkAccess,
    FileWrite,
    SecretAccess,
    CredentialAccess,
    ExternalRuntime,
    PromptInjection,
};
enum class SkillFindingSeverity { Info, Caution, Severe };
enum class SkillPublisherSignalKind { UnknownPublisher, RepositoryOwner, HostAllowlisted, NoSignature };

std::string_view skill_capability_kind_text(SkillCapabilityKind kind);

struct SkillCapabilityFinding {
    SkillCapabilityKind kind = SkillCapabilityKind::ShellExecution;
    std::string relative_path;
    std::string evidence;
    SkillFindingSeverity severity = SkillFindingSeverity::Caution;
    bool operator==(const SkillCapabilityFinding&) const = default;
};

struct SkillPublisherSignal {
    SkillPublisherSignalKind kind = SkillPublisherSignalKind::NoSignature;
    std::string detail;
    bool operator==(const SkillPublisherSignal&) const = default;
};

struct SkillEffectCeiling {
    bool loadable_as_instruction = false;
    bool scripts_loadable = false;
    bool network_allowed = false;
    bool file_write_allowed = false;
    bool shell_allowed = false;
    std::vector<std::string> capped_reason_codes;
    bool operator==(const SkillEffectCeiling&) const = default;
};

// (relative path, text) of each text file, in inventory order. At most one
// finding per file and rule group, ordered by file then group.
std::vector<SkillCapabilityFinding> scan_skill_files(
    const std::vector<std::pair<std::string, std::string>>& files);
SkillContentKind classify_skill_content(const SkillFileInventory& inventory);
SkillEffectCeiling compute_effect_ceiling(SkillContentKind kind, const std::vector<SkillCapabilityFinding>& findings);

// Compact JSON, keys in field order, enumerations as their texts.
std::string capability_findings_json(const std::vector<SkillCapabilityFinding>& findings);
std::string publisher_signals_json(const std::vector<SkillPublisherSignal>& signals);
std::string effect_ceiling_json_text(const SkillEffectCeiling& ceiling);
// Every key required, others skipped, unknown enumeration texts refused;
// the error is the JSON reader's text.
std::expected<std::vector<SkillCapabilityFinding>, std::string> parse_capability_findings_json(std::string_view text);
std::expected<std::vector<SkillPublisherSignal>, std::string> parse_publisher_signals_json(std::string_view text);
std::expected<SkillEffectCeiling, std::string> parse_effect_ceiling_json(std::string_view text);

}  // namespace qm::skills
