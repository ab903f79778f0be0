/*
 * Builds the SHA-256 digests and short descriptive strings that tell one sorting context or
 * request from another. archive_cache_digest is the base: it puts the cache rule version ahead of
 * what it hashes, so the image and context digests change with that version. A context's plan,
 * kind, stance, firms and model pass through context_line into context_digest and into the prompt
 * digest inside request_fingerprint. Separators, labels and field order are part of the hashed
 * bytes, so altering one of them changes the digests built on it.
 */
#include <algorithm>

#include "casework/archive_sorting/archive_sorting.h"
#include <fmt/format.h>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "models/promptvault/promptvault.h"
#include "foundation/settings/settings_record.h"

namespace qm::archive_sorting {

std::string archive_cache_digest(std::string_view kind, std::string_view payload) {
    std::string input(kPreprocessCacheRuleVersion);
    // The byte 0xff does not occur in valid UTF-8, so with UTF-8 input it marks where one part
    // stops: kind "a" with no payload and payload "a" with no kind hash different bytes.
    input.push_back('\xff');
    input.append(kind);
    input.push_back('\xff');
    input.append(payload);
    return core::sha256_hex(input);
}

std::string fingerprint_of_parts(std::string_view a, std::string_view b, std::string_view c) {
    std::string input;
    for (std::string_view part : {a, b, c}) {
        input.append(part);
        // The part is ended, not merely separated, so an empty one keeps its place: ("ab", "",
        // "c") and ("a", "b", "c") give different input.
        input.push_back('\xff');
    }
    return core::sha256_hex(input);
}

std::string image_feature_digest(std::vector<std::string> feature_texts) {
    // Sorts the function's own copy, which makes the digest independent of the caller's order.
    // Duplicates stay, so one "a" and two of them differ.
    std::sort(feature_texts.begin(), feature_texts.end());
    std::string payload;
    for (std::size_t i = 0; i < feature_texts.size(); ++i) {
        if (i) payload.push_back('\x1e');
        payload += feature_texts[i];
    }
    return archive_cache_digest("image-features", payload);
}

}  // namespace qm::archive_sorting

// ---------------------------------------------------------------- the run's fingerprints

namespace qm::archive_sorting {

namespace {

// Enters both context_digest and request_fingerprint, so a new value changes both.
constexpr std::string_view kPromptVersion = "archive-preprocess-prompt/4";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string ranges_text(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    std::vector<std::string> parts;
    // The pairs (1,1) and (3,5) end up as "1,3-5".
    for (const auto& [a, b] : ranges) parts.push_back(a == b ? std::to_string(a) : fmt::format("{}-{}", a, b));
    return joined(parts, ",");
}

}  // namespace

std::string compute_model_fingerprint(const std::expected<settings::Settings, std::string>& settings,
                                      const llm_gateway::LlmServiceBases& bases) {
    // A plain word cannot equal a 64-digit digest, so the unconfigured state stays distinct from
    // any real profile.
    if (!settings) return "unconfigured";
    const llm_gateway::LlmProviderProfile profile = llm_gateway::resolve_llm_provider_profile(*settings, bases);
    return fingerprint_of_parts(settings::effective_cloud_llm_backend(*settings),
                                core::trim_unicode_whitespace(profile.endpoint),
                                core::trim_unicode_whitespace(profile.model));
}

std::string context_line(const SortContext& c) {
    return fmt::format("plan={}；context={}:{}:{}；model={}", c.plan, archive::archive_kind_json(c.kind),
                       core::is_blank(c.stance) ? std::string("-") : c.stance,
                       c.firms.empty() ? std::string("-") : joined(c.firms, "/"), c.model_fingerprint);
}

std::string context_digest(const SortContext& c) {
    const std::string label(archive_kind_label(c.kind));
    // context_line shows a blank stance as "-" and joins firms with "/", so the firms {"a/b"} and
    // {"a", "b"} look alike in it. The raw stance and the firms joined by 0x1f are appended to
    // keep such contexts apart.
    return archive_cache_digest(fmt::format("{}|{}", kPromptVersion, label),
                                context_line(c) + label + c.stance + joined(c.firms, "\x1f"));
}

std::string source_pages_description(const archive::PreparedSource& source,
                                     const std::vector<std::uint32_t>& unsent_pages) {
    if (!source.page_map) return "pages:unmapped";
    if (source.windows.empty()) return "pages:none";
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sent, unread;
    for (const archive::SourceWindow& w : source.windows) sent.emplace_back(w.first_page, w.last_page);
    for (const std::uint32_t p : unsent_pages) {
        // Extends the last range only when pages arrive in ascending order. Windows 1-3 and 6-6
        // with unsent pages 4, 5, 7 give "pages:1-3,6;unread:4-5,7".
        if (!unread.empty() && unread.back().second + 1 == p) {
            unread.back().second = p;
        } else {
            unread.emplace_back(p, p);
        }
    }
    std::string out = "pages:" + ranges_text(sent);
    if (!unread.empty()) out += ";unread:" + ranges_text(unread);
    return out;
}

std::string request_fingerprint(const SortContext& c, const std::vector<archive::PreparedSource>& sources,
                                const std::vector<std::string>& source_fields) {
    const std::string prompt = fmt::format("{}\n{}", promptvault::prompt_by_id("archive/preprocess_rules"),
                                           promptvault::prompt_by_id("archive/kelan_split_adapt"));
    // Hashes the prompt texts themselves, so an edited prompt changes the request even while
    // kPromptVersion stays the same.
    const std::string rules = archive_cache_digest("archive/preprocess_rules", prompt);
    const std::string prompt_line = fmt::format("{}|{}", kPromptVersion, rules);
    std::vector<std::string> windows;
    for (const archive::PreparedSource& s : sources) {
        for (const archive::SourceWindow& w : s.windows) {
            windows.push_back(fmt::format("{}|{}-{}|{}", s.rel_path, w.first_page, w.last_page, w.text));
        }
    }
    const std::string label(archive_kind_label(c.kind));
    const std::string prompt_digest = archive_cache_digest(prompt_line, context_line(c) + label + joined(windows, "\x1e"));
    std::string input;
    // Writes name, NUL, value, 0xff, so a value cannot slide into the neighbouring field.
    const auto field = [&](std::string_view name, std::string_view value) {
        input.append(name);
        input.push_back('\0');
        input.append(value);
        input.push_back('\xff');
    };
    field("rule", kPreprocessCacheRuleVersion);
    field("case", c.case_id);
    field("plan", c.plan);
    field("kind", archive::archive_kind_json(c.kind));
    field("stance", c.stance);
    field("firms", joined(c.firms, "\x1f"));
    field("model", c.model_fingerprint);
    field("prompt", prompt_digest);
    // The sources are hashed in the order given; the same fields reordered make another
    // fingerprint.
    for (const std::string& s : source_fields) field("source", s);
    return core::sha256_hex(input);
}

std::string_view archive_kind_label(archive::ArchiveKind kind) {
    switch (kind) {
        case archive::ArchiveKind::criminal: return "刑事";
        case archive::ArchiveKind::non_litigation: return "非诉";
        // Leaves the switch for the shared return below, which also serves a value outside the
        // enumerators.
        case archive::ArchiveKind::litigation: break;
    }
    return "诉讼";
}

}  // namespace qm::archive_sorting
