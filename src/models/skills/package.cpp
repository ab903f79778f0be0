/*
 * Parses SKILL.md text into a manifest and holds the rules for a package's file inventory: its
 * order, content hash, path form and JSON text. The hash runs over entries in the order given, so
 * an inventory must go through sort_skill_inventory first if equal file sets are to hash equally.
 * Path checks look at the text alone and do not touch the disk. The functions share no state, and
 * failures are returned, not thrown.
 */
#include "models/skills/package.h"

#include <algorithm>

#include "foundation/core/hash.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

// skill_inventory_json and parse_skill_inventory_json both go through this key list, so renaming a
// key makes text written earlier unreadable under the new name. The specialization has to stand
// before the first use that would instantiate it.
template <>
struct qm::core::JsonRecord<qm::skills::SkillFileFinding> {
    static constexpr std::string_view name = "SkillFileFinding";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::skills::SkillFileFinding::relative_path>("relative_path"),
        json_field<&qm::skills::SkillFileFinding::byte_size>("byte_size"),
        json_field<&qm::skills::SkillFileFinding::sha256>("sha256"),
        json_field<&qm::skills::SkillFileFinding::executable>("executable"),
    };
};

namespace qm::skills {
namespace {

using Kind = SkillLibraryError::Kind;

SkillLibraryError bad(std::string message) { return skill_error(Kind::InvalidInput, std::move(message)); }

std::string strip_all(std::string_view value, char quote) {
    return std::string(core::trim_chars(value, {std::string_view(&quote, 1)}));
}

}  // namespace

// Unknown keys are ignored and a repeated key takes its last value. Values are single-line: a
// continuation line without a colon fails the whole parse.
SkillResult<SkillManifest> parse_skill_manifest(std::string_view text) {
    // Byte order marks go first, because the opening fence is accepted only at the very start of
    // the text.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    if (text.starts_with("---\n")) {
        text.remove_prefix(4);
    } else if (text.starts_with("---\r\n")) {
        text.remove_prefix(5);
    } else {
        return std::unexpected(bad("技能缺少 frontmatter"));
    }
    // The match includes the line break before the fence, so that break is not part of the block.
    // With CRLF a '\r' stays at the end of the last line and is trimmed with the whitespace later.
    const std::size_t close = text.find("\n---");
    if (close == std::string_view::npos) return std::unexpected(bad("frontmatter 未闭合"));
    const std::string_view block = text.substr(0, close);
    // Drops the closing fence and the line breaks after it, so "\n---\r\nBody" leaves "Body".
    std::string_view rest = text.substr(close);
    while (rest.starts_with("\n---")) rest.remove_prefix(4);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);

    std::optional<std::string> name, description, version;
    std::vector<std::string> connectors;
    std::size_t start = 0;
    while (start <= block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r') && end < block.size()) line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        if (line.empty() || line.front() == '#') {
            if (end == block.size()) break;
            continue;
        }
        // Only the first colon splits, so "description: Use: daily" keeps "Use: daily" as its
        // value.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(bad("frontmatter 行非法：" + std::string(line)));
        // Lower-casing makes "Name" and "name" one key. A line with nothing before the colon is
        // skipped, not refused.
        const std::string key = core::ascii_lower(core::trim_unicode_whitespace(line.substr(0, colon)));
        if (!key.empty()) {
            // Double quotes come off before single ones, so "'a'" becomes a, while '"a"' keeps its
            // inner double quotes.
            std::string value = strip_all(core::trim_unicode_whitespace(line.substr(colon + 1)), '"');
            value = std::string(core::trim_unicode_whitespace(strip_all(value, '\'')));
            if (key == "name") {
                name = value;
            } else if (key == "description") {
                description = value;
            } else if (key == "version") {
                version = value;
            } else if (key == "allowed-connectors" || key == "allowed_connectors") {
                std::string_view list = value;
                while (!list.empty() && list.front() == '[') list.remove_prefix(1);
                while (!list.empty() && list.back() == ']') list.remove_suffix(1);
                // Both spellings of the key fill the same list, and a later line replaces the
                // earlier one instead of adding to it.
                connectors.clear();
                std::size_t p = 0;
                // Empty pieces are dropped, so [a, , b] gives a and b, and [] gives no connectors.
                while (p <= list.size()) {
                    std::size_t comma = list.find(',', p);
                    if (comma == std::string_view::npos) comma = list.size();
                    const auto piece = core::trim_unicode_whitespace(list.substr(p, comma - p));
                    if (!piece.empty()) connectors.emplace_back(piece);
                    p = comma + 1;
                }
            }
        }
        if (end == block.size()) break;
    }
    // An empty value counts as absent: name: "" is refused below like a missing name, while an
    // empty version just leaves the field unset.
    if (name && name->empty()) name.reset();
    if (description && description->empty()) description.reset();
    if (version && version->empty()) version.reset();
    if (!name || !description) return std::unexpected(bad("技能 frontmatter 必须含 name 与 description"));
    return SkillManifest{std::move(*name), std::move(*description), std::move(version), std::move(connectors),
                         std::string(rest)};
}

// Capitals sort before small letters, so SKILL.md comes ahead of notes.md whatever the locale.
void sort_skill_inventory(SkillFileInventory& inventory) {
    // std::string compares as unsigned bytes, which is the stored order.
    std::sort(inventory.begin(), inventory.end(),
              [](const SkillFileFinding& a, const SkillFileFinding& b) { return a.relative_path < b.relative_path; });
}

// Covers path and file digest only; a change of byte_size or executable alone leaves the hash as
// it was.
Sha256Digest skill_inventory_content_hash(const SkillFileInventory& inventory) {
    core::Sha256Hasher hasher;
    for (const auto& entry : inventory) {
        hasher.update(entry.relative_path);
        // The explicit length is needed: a bare "\0" literal would convert to an empty view and
        // the separator would vanish.
        hasher.update(std::string_view("\0", 1));
        hasher.update(entry.sha256);
        hasher.update("\n");
    }
    return *parse_sha256_digest(hasher.finish_hex());
}

// Accepts two forms: the hash over the inventory or, for a package holding only SKILL.md, that
// file's own digest. With a second file the short form no longer counts.
bool content_hash_matches_inventory(const SkillFileInventory& inventory, std::string_view content_sha256) {
    if (skill_inventory_content_hash(inventory).hex() == content_sha256) return true;
    return inventory.size() == 1 && inventory.front().relative_path == "SKILL.md" &&
           inventory.front().sha256 == content_sha256;
}

std::expected<void, std::string> validate_inventory_path(std::string_view path) {
    const auto invalid = [] { return std::unexpected(std::string("技能 inventory 路径非法")); };
    if (path.find('\\') != std::string_view::npos || path.empty() || path.front() == '/') return invalid();
    // A drive designation ("C:") or any other volume prefix.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return invalid();
    // first stays true until a normal segment is seen, so "./a" is refused but "a/./b" passes.
    // Empty segments are skipped, so "a//b" passes too, while ".." is refused at any position.
    bool any = false;
    bool first = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty()) continue;
        if (segment == ".") {
            if (first) return invalid();
            continue;
        }
        if (segment == "..") return invalid();
        any = true;
        first = false;
    }
    if (!any) return invalid();
    return {};
}

std::string skill_inventory_json(const SkillFileInventory& inventory) { return core::encode_json_text(inventory); }

// Only decodes: paths are not validated and entries keep the order of the text, so a caller that
// needs either must see to it.
std::expected<SkillFileInventory, std::string> parse_skill_inventory_json(std::string_view text) {
    auto decoded = core::decode_json_text<SkillFileInventory>(text);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

}  // namespace qm::skills
