// Whether an archive sorting result still fits the case's materials.
#include "casework/archive/archive_result_sources.h"

#include <map>

#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "case/material_access/material_access.h"

namespace qm::material_access {

namespace {

// Gives paths written with either separator one form, so they share an entry in the index.
std::string slashed(std::string_view p) { return core::replace_every(p, "\\", "/"); }

// Folds A to Z only and compares other bytes exactly, whatever the locale, which is enough for hex
// digests. The length check comes first so that b[i] stays in range.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Keeps a list for each path so that duplicates stay visible to the caller. The pointers refer
// into `materials`, which must outlive the index and must not be resized meanwhile.
std::map<std::string, std::vector<const AccessibleCaseMaterial*>> by_path(
    const std::vector<AccessibleCaseMaterial>& materials) {
    std::map<std::string, std::vector<const AccessibleCaseMaterial*>> index;
    for (const AccessibleCaseMaterial& m : materials) index[slashed(m.display_relative_path)].push_back(&m);
    return index;
}

}  // namespace

std::string archive_source_key(std::string_view rel_path, std::string_view source_sha256,
                               std::string_view source_view_id, int64_t source_view_revision,
                               std::string_view content_key, std::string_view inventory_ref) {
    // Clearing the bars from each text field leaves exactly five separators in the key, so it
    // splits back into six parts: "a|b" is stored as "a,b".
    auto field = [](std::string_view v) { return core::replace_every(v, "|", ","); };
    return field(rel_path) + "|" + field(source_sha256) + "|" + field(source_view_id) + "|" +
           std::to_string(source_view_revision) + "|" + field(content_key) + "|" + field(inventory_ref);
}

// Empty fields count: "a||c|1|k|" gives six parts, the second and last empty, while "a|b" gives
// two and is refused. The revision stays text and is not checked to be a number.
std::optional<ArchiveSourceIdentity> parse_archive_source_key(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = key.find('|', start);
        parts.emplace_back(key.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (parts.size() != 6) return std::nullopt;
    return ArchiveSourceIdentity{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
}

// Stops at the first item that fails, so the message depends on the order of the items. The
// recorded SHA-256 is not compared here; recheck_archive_result_sources does that.
std::optional<std::string> check_archive_sources_consistent(const std::vector<ArchiveResultItem>& items,
                                                            const std::vector<AccessibleCaseMaterial>& materials) {
    const auto index = by_path(materials);
    for (const ArchiveResultItem& item : items) {
        const std::string& p = item.rel_path;
        const auto found = index.find(p);
        if (found == index.end()) return p + " 已不在本案库存里。";
        if (found->second.size() > 1) return p + " 在当前库存里有多份识别稿，无法确认是哪一份。";
        const AccessibleCaseMaterial& m = *found->second.front();
        if (m.exclusion) return p + " 已被排除。";
        const auto key = parse_archive_source_key(item.source_key);
        if (!key) return p + " 的来源身份不完整。";
        // The revision is compared as decimal text, so a recorded "03" does not match revision 3.
        if (key->rel_path != p || key->source_view_id != m.source_view_id ||
            key->source_view_revision != std::to_string(m.source_view_revision) || key->content_key != m.content_key ||
            key->inventory_ref != m.inventory_ref) {
            return p + " 的原件或识别稿已换版。";
        }
    }
    return std::nullopt;
}

AccessResult<std::optional<std::string>> recheck_archive_result_sources(db::Pool& pool, std::string_view case_file_id,
                                                                        const std::vector<ArchiveResultItem>& items) {
    // With nothing to check, the result passes without touching the database.
    if (items.empty()) return std::optional<std::string>();
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(space.error());
    auto listed = list_accessible_case_materials(pool, *space, case_file_id);
    if (!listed) return std::unexpected(listed.error());
    // The listing is compared for all items before any original is verified. Once this passes,
    // every key has parsed and every item's path has exactly one material, so front() below is
    // that material.
    if (auto message = check_archive_sources_consistent(items, *listed)) return message;
    // Points into `listed`, which has to stay alive until the loop ends.
    const auto index = by_path(*listed);
    for (const ArchiveResultItem& item : items) {
        const auto key = parse_archive_source_key(item.source_key);
        if (!key) return std::optional<std::string>(item.rel_path + " 的来源身份不完整，无法核对原件。");
        const auto found = index.find(key->rel_path);
        if (found == index.end()) return std::optional<std::string>(item.rel_path + " 已不在本案库存里。");
        // The inventory ref and content key come from the recorded identity; the document link is
        // not part of the key, so it is taken from the current listing.
        const MaterialReference ref{std::string(case_file_id), key->inventory_ref,
                                    found->second.front()->document_link_id, key->content_key};
        // A failed match or verification is returned as an error, not as a message, because it
        // does not show that the sources changed.
        auto record = match_material_in_current_inventory(pool, *space, ref);
        if (!record) return std::unexpected(record.error());
        auto verified = verify_original_content_identity(*record);
        if (!verified) return std::unexpected(verified.error());
        // Reached only after the verification succeeded. "AB12" and "ab12" count as the same
        // digest.
        if (!equal_ignoring_ascii_case(key->source_sha256, record->source_sha256)) {
            return std::optional<std::string>(item.rel_path + " 的原件内容在整理后被改过，旧建议不再适用。");
        }
    }
    return std::optional<std::string>();
}

}  // namespace qm::material_access
