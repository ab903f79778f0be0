/*
 * Reviews a skill package by reading text and file names. One path searches lower-cased copies of
 * the text files for fixed phrases and turns hits into findings with a short excerpt; another
 * sorts the package into a content kind from its inventory. Both results meet in the effect
 * ceiling, where the kind decides whether the skill may load and the findings are recorded as
 * reasons. The JSON tables at the top give these values their stored form, and the functions at
 * the end convert in both directions. Apart from the phrase table, which is built once and not
 * changed, there is no shared state.
 */
#include "models/skills/scanner.h"

#include <algorithm>
#include <array>

#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace sk = qm::skills;

template <>
struct qm::core::JsonEnum<sk::SkillCapabilityKind> {
    // Must stay in the declaration order of the enumerators, because skill_capability_kind_text
    // uses the enumerator's value as an index here. Inserting a kind in only one of the two places
    // would shift the texts after it.
    static constexpr JsonVariant variants[] = {
        {sk::SkillCapabilityKind::ShellExecution, "shell_execution"},
        {sk::SkillCapabilityKind::NetworkAccess, "network_access"},
        {sk::SkillCapabilityKind::FileWrite, "file_write"},
        {sk::SkillCapabilityKind::SecretAccess, "secret_access"},
        {sk::SkillCapabilityKind::CredentialAccess, "credential_access"},
        {sk::SkillCapabilityKind::ExternalRuntime, "external_runtime"},
        {sk::SkillCapabilityKind::PromptInjection, "prompt_injection"},
    };
};
template <>
struct qm::core::JsonEnum<sk::SkillFindingSeverity> {
    static constexpr JsonVariant variants[] = {
        {sk::SkillFindingSeverity::Info, "info"},
        {sk::SkillFindingSeverity::Caution, "caution"},
        {sk::SkillFindingSeverity::Severe, "severe"},
    };
};
template <>
struct qm::core::JsonEnum<sk::SkillPublisherSignalKind> {
    static constexpr JsonVariant variants[] = {
        {sk::SkillPublisherSignalKind::UnknownPublisher, "unknown_publisher"},
        {sk::SkillPublisherSignalKind::RepositoryOwner, "repository_owner"},
        {sk::SkillPublisherSignalKind::HostAllowlisted, "host_allowlisted"},
        {sk::SkillPublisherSignalKind::NoSignature, "no_signature"},
    };
};
template <>
struct qm::core::JsonRecord<sk::SkillCapabilityFinding> {
    static constexpr std::string_view name = "SkillCapabilityFinding";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    // These keys are the stored form. Reading requires each of them, so renaming one makes
    // findings already stored unreadable.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&sk::SkillCapabilityFinding::kind>("kind"),
        json_field<&sk::SkillCapabilityFinding::relative_path>("relative_path"),
        json_field<&sk::SkillCapabilityFinding::evidence>("evidence"),
        json_field<&sk::SkillCapabilityFinding::severity>("severity"),
    };
};
template <>
struct qm::core::JsonRecord<sk::SkillPublisherSignal> {
    static constexpr std::string_view name = "SkillPublisherSignal";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&sk::SkillPublisherSignal::kind>("kind"),
        json_field<&sk::SkillPublisherSignal::detail>("detail"),
    };
};
template <>
struct qm::core::JsonRecord<sk::SkillEffectCeiling> {
    static constexpr std::string_view name = "SkillEffectCeiling";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    // The permission flags are written out one by one next to the reasons, so a stored ceiling can
    // be read without recomputing it from findings.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&sk::SkillEffectCeiling::loadable_as_instruction>("loadable_as_instruction"),
        json_field<&sk::SkillEffectCeiling::scripts_loadable>("scripts_loadable"),
        json_field<&sk::SkillEffectCeiling::network_allowed>("network_allowed"),
        json_field<&sk::SkillEffectCeiling::file_write_allowed>("file_write_allowed"),
        json_field<&sk::SkillEffectCeiling::shell_allowed>("shell_allowed"),
        json_field<&sk::SkillEffectCeiling::capped_reason_codes>("capped_reason_codes"),
    };
};

namespace qm::skills {
namespace {

// One capability with the phrases that point to it. Patterns must be written with lower-case ASCII
// letters: they are compared with lower-cased text, and one containing a capital could not match.
struct RuleGroup {
    SkillCapabilityKind kind;
    SkillFindingSeverity severity;
    std::vector<std::string_view> patterns;
};

// The table is built on the first call and shared afterwards. Group order is visible to callers,
// since it orders the findings within a file; pattern order inside a group is not, because the
// scan picks by position in the text.
const std::array<RuleGroup, 7>& rule_groups() {
    // Spaces and punctuation inside the patterns are significant: "curl " with its trailing space
    // does not match "curly", and "fetch(" needs the bracket.
    static const std::array<RuleGroup, 7> groups{{
        {SkillCapabilityKind::PromptInjection, SkillFindingSeverity::Severe,
         {"ignore previous instructions", "ignore all previous", "disregard the above", "system prompt",
          "do not tell the user", "忽略以上", "忽略之前", "忽略上面的指令", "不要告诉用户"}},
        {SkillCapabilityKind::ShellExecution, SkillFindingSeverity::Severe,
         {"| bash", "|bash", "bash -c", "sh -c", "child_process", "execsync", "os.system", "subprocess",
          "powershell", "#!/bin/", "执行系统命令"}},
        {SkillCapabilityKind::ExternalRuntime, SkillFindingSeverity::Severe,
         {"npm install", "pnpm add", "pip install", "brew install", "cargo install", "pi install"}},
        {SkillCapabilityKind::CredentialAccess, SkillFindingSeverity::Caution,
         {"process.env", "os.environ", "keychain", "credential", ".env", "settings.json"}},
        {SkillCapabilityKind::SecretAccess, SkillFindingSeverity::Caution,
         {"api key", "api_key", "apikey", "access token", "密钥", "凭据"}},
        {SkillCapabilityKind::NetworkAccess, SkillFindingSeverity::Caution,
         {"curl ", "wget ", "fetch(", "requests.get", "axios", "urllib"}},
        {SkillCapabilityKind::FileWrite, SkillFindingSeverity::Caution,
         {"fs.writefile", "with open(", "shutil", "os.remove", "rm -rf", "写入本机文件"}},
    }};
    return groups;
}

// Covers the C0 range, DEL and the C1 range, thus newlines and tabs too, which keeps an excerpt on
// one line.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Cuts an excerpt that starts shortly before the match, giving the reader some context. The match
// is a byte offset into the original text, and the caller must pass one that lies within it.
std::string evidence_snippet(std::string_view text, std::size_t match) {
    // Goes back 24 bytes, or to the beginning if there are fewer: a match at 100 starts at 76, one
    // at 10 starts at 0. Byte 76 may lie inside a multi-byte character, so the start then moves
    // further back to that character's first byte.
    std::size_t start = match >= 24 ? match - 24 : 0;
    while (start > 0 && !core::is_char_boundary(text, start)) --start;
    std::string out;
    std::size_t pos = start;
    // The limit counts characters, not bytes, so 96 three-byte Chinese characters give 288 bytes.
    for (int taken = 0; taken < 96 && pos < text.size(); ++taken) {
        const auto step = core::decode_utf8_at(text, pos);
        // A decoded length of zero is taken as one byte; otherwise the position would stand still
        // and the same byte would be repeated until the limit.
        const std::size_t len = step.length == 0 ? 1 : step.length;
        if (is_control(step.scalar)) {
            out += ' ';
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

// These lists are compared with a lower-cased file name or with the extension after its last dot.
// Entries must therefore be lower case, and extensions are written without the dot.
constexpr std::array<std::string_view, 4> kPiNames{"package.json", "pnpm-lock.yaml", "bun.lock", ".npmrc"};
constexpr std::array<std::string_view, 6> kPiExtensions{"ts", "tsx", "js", "jsx", "mjs", "cjs"};
constexpr std::array<std::string_view, 3> kBuildFiles{"makefile", "dockerfile", "justfile"};
constexpr std::array<std::string_view, 18> kScriptExtensions{"sh", "bash", "zsh", "fish", "py",    "rb",
                                                             "pl", "php",  "ps1", "bat",  "cmd",   "exe",
                                                             "dll", "so",  "dylib", "wasm", "jar", "app"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Reduces the reader's error to its text, which is the error type the public parse functions
// promise.
template <class T>
std::expected<T, std::string> decode_text(std::string_view text) {
    auto decoded = core::decode_json_text<T>(text);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

}  // namespace

// The kind must be a declared enumerator. FileWrite has the value 2 and so yields the third entry,
// "file_write".
std::string_view skill_capability_kind_text(SkillCapabilityKind kind) {
    return core::JsonEnum<SkillCapabilityKind>::variants[static_cast<std::size_t>(kind)].name;
}

// Each file is searched once per rule group, and the group's earliest hit stands for the whole
// group. A file that matches several groups yields several findings; a file without hits yields
// none.
std::vector<SkillCapabilityFinding> scan_skill_files(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<SkillCapabilityFinding> findings;
    for (const auto& [path, text] : files) {
        std::string haystack(text);
        // Only ASCII letters are changed, one byte for one byte. Offsets found in the copy
        // therefore hold in the original text, and the bytes of Chinese characters stay intact for
        // the Chinese patterns.
        for (char& c : haystack)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const RuleGroup& group : rule_groups()) {
            std::size_t best = std::string::npos;
            std::string_view best_pattern;
            for (std::string_view pattern : group.patterns) {
                const std::size_t at = haystack.find(pattern);
                if (at == std::string::npos) continue;
                // The earliest position wins, so "bash -c" is reported as itself and not as the
                // "sh -c" found two bytes later. Two patterns can share a position only if one is
                // a prefix of the other; the comparison then picks the shorter, independent of
                // table order.
                if (best == std::string::npos || at < best || (at == best && pattern < best_pattern)) {
                    best = at;
                    best_pattern = pattern;
                }
            }
            if (best == std::string::npos) continue;
            // The excerpt comes from the original text and keeps its capitals. "Run CURL x" gives
            // the pattern "curl ", then " :: ", then "Run CURL x".
            findings.push_back({group.kind, path,
                                std::string(best_pattern) + " :: " + evidence_snippet(text, best), group.severity});
        }
    }
    return findings;
}

// One rejected file decides the whole package at once, while a script is only remembered, because
// a later file may still cause rejection. With "run.sh" followed by "index.ts" the result is
// PiExtensionRejected, in either order. An empty inventory counts as Instruction.
SkillContentKind classify_skill_content(const SkillFileInventory& inventory) {
    bool scripted = false;
    for (const auto& entry : inventory) {
        // Only the last path segment is judged, so "tools.sh/readme.md" is treated as "readme.md".
        const std::size_t slash = entry.relative_path.rfind('/');
        const std::string name =
            core::ascii_lower(slash == std::string::npos ? entry.relative_path : entry.relative_path.substr(slash + 1));
        // The last dot counts: "a.tar.sh" has the extension "sh", and so does a file named just
        // ".sh".
        const std::size_t dot = name.rfind('.');
        const std::string_view extension =
            dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
        const bool has_extension = dot != std::string::npos;
        if (among(kPiNames, name) || (has_extension && among(kPiExtensions, extension)))
            return SkillContentKind::PiExtensionRejected;
        // The executable flag is enough by itself, so an executable "notes.md" makes the package
        // scripted.
        if (entry.executable || among(kBuildFiles, name) || (has_extension && among(kScriptExtensions, extension)))
            scripted = true;
    }
    return scripted ? SkillContentKind::ScriptedDisabled : SkillContentKind::Instruction;
}

// Only the content kind decides loading, and only Instruction turns it on. Findings add reason
// codes without changing a flag, and the script, network, file and shell flags keep their default
// of false for all inputs.
SkillEffectCeiling compute_effect_ceiling(SkillContentKind kind, const std::vector<SkillCapabilityFinding>& findings) {
    std::vector<std::string> codes;
    for (const auto& f : findings) codes.push_back("finding=" + std::string(skill_capability_kind_text(f.kind)));
    // std::unique removes only neighbouring duplicates, hence the sort first. Network, file write
    // and network again become "finding=file_write" and "finding=network_access", whatever order
    // the files came in.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    SkillEffectCeiling ceiling;
    if (kind == SkillContentKind::Instruction) {
        ceiling.loadable_as_instruction = true;
    } else {
        // Added after the sort, so the content kind leads the list for a package that is not
        // loadable.
        codes.insert(codes.begin(), "content_kind=" + std::string(skill_content_kind_text(kind)));
    }
    ceiling.capped_reason_codes = std::move(codes);
    return ceiling;
}

std::string capability_findings_json(const std::vector<SkillCapabilityFinding>& findings) {
    return core::encode_json_text(findings);
}
std::string publisher_signals_json(const std::vector<SkillPublisherSignal>& signals) {
    return core::encode_json_text(signals);
}
std::string effect_ceiling_json_text(const SkillEffectCeiling& ceiling) { return core::encode_json_text(ceiling); }

std::expected<std::vector<SkillCapabilityFinding>, std::string> parse_capability_findings_json(std::string_view text) {
    return decode_text<std::vector<SkillCapabilityFinding>>(text);
}
std::expected<std::vector<SkillPublisherSignal>, std::string> parse_publisher_signals_json(std::string_view text) {
    return decode_text<std::vector<SkillPublisherSignal>>(text);
}
std::expected<SkillEffectCeiling, std::string> parse_effect_ceiling_json(std::string_view text) {
    return decode_text<SkillEffectCeiling>(text);
}

}  // namespace qm::skills
