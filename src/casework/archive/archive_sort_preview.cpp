/*
 * Builds the JSON record that shows how the files of a case would be sorted into an archive
 * volume. One scan lists the files, one hashing pass gives their digests and duplicate groups, and
 * recognised texts are then bound to those digests before anything is classified. The codes from
 * the classifier feed the catalog counts, the warning about unsorted files and the check for
 * missing materials. Pictures with text go through two further reviews, for chat sessions and for
 * overlapping screenshots. Links to recognised materials are built separately from their own rows;
 * the preview only copies the finished array from its inputs.
 */
#include "casework/archive/archive_sort_preview.h"

#include <set>

#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_classify.h"
#include "casework/archive/archive_image_review.h"
#include "casework/archive/archive_near_scan.h"
#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_preview.h"
#include "casework/archive/archive_scan.h"
#include "casework/archive/archive_sort_memory.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "case/materials/archive_content_checks.h"

namespace qm::archive {

namespace {

using core::Json;

// Compares whole parts between slashes, so "a/../b" is caught while "a..b" passes.
bool has_parent_part(std::string_view rel) {
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        // The last part has no slash after it, so it ends at the path's size and start then
        // becomes size + 1, which stops the loop. An empty path makes one pass with an empty part
        // and gives false.
        if (end == std::string_view::npos) end = rel.size();
        if (rel.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The case's pictures with recognised text, for the screenshot reviews,
// each with its picture hash when it decodes. A picture without text never
// forms a pair, so it is not decoded.
std::vector<ReviewItem> picture_review_items(const std::filesystem::path& root,
                                             const std::vector<ScannedMaterialFile>& files,
                                             const std::map<std::string, std::string>& texts,
                                             const std::map<std::string, std::string>& digests,
                                             const SortPreviewInputs& inputs) {
    std::vector<ReviewItem> items;
    for (const ScannedMaterialFile& f : files) {
        // These document types are left out even when they have text, because the reviews below
        // compare screenshots.
        if (f.extension == "pdf" || f.extension == "doc" || f.extension == "docx" || f.extension == "wps") continue;
        std::optional<ReviewItem> entry = image_review_entry_of(texts, digests, f);
        if (!entry) continue;
        ReviewItem item = std::move(*entry);
        // A picture that cannot be hashed stays in the list, since its text can still be compared.
        // Readers must test has_picture_hash before they use picture_hash.
        if (auto hash = picture_file_fingerprint(root, f.rel_path, item.digest, inputs.decode_picture)) {
            item.has_picture_hash = true;
            item.picture_hash = *hash;
        }
        items.push_back(std::move(item));
    }
    return items;
}

// The conversation candidates, as hints the lawyer confirms.
Json session_image_groups(const std::vector<ReviewItem>& items, const std::map<std::string, std::string>& digests) {
    Json groups = Json::array();
    for (const SessionCandidate& c : review_screenshot_sessions(items)) {
        // relPaths, pages and contentShas run in parallel, so each member must add exactly one
        // entry to each of them.
        Json shas = Json::array(), pages = Json::array();
        std::string joined;
        for (const std::string& m : c.members) {
            auto digest = digests.find(m);
            // A member without a digest gets an empty string instead of being skipped; skipping it
            // would shift the later digests onto the wrong paths.
            shas.push_back(digest == digests.end() ? "" : digest->second);
            pages.push_back(1);
            // The newline after each path keeps different member lists apart: "ab", "c" and "a",
            // "bc" would otherwise join to the same text and share a group id.
            joined += m + "\n";
        }
        Json g = Json::object();
        g["relPaths"] = c.members;
        g["pages"] = std::move(pages);
        g["reason"] = c.note;
        g["forced"] = false;
        g["orderUnconfirmed"] = c.review_required;
        g["contentShas"] = std::move(shas);
        // The id depends only on the member paths and their order, so the same session keeps its
        // id from one preview to the next, while a renamed, added or reordered member changes it.
        g["groupId"] = "session_" + core::sha256_hex(joined).substr(0, 16);
        g["title"] = c.title.empty() ? std::string("未命名会话") : c.title;
        g["categoryCode"] = "";
        g["orderReason"] = "";
        g["evidence"] = Json::array();
        g["source"] = "session";
        groups.push_back(std::move(g));
    }
    return groups;
}

// Pictures whose chat content only partly overlaps; never excluded.
Json near_duplicate_pairs(const std::vector<ReviewItem>& items) {
    Json pairs = Json::array();
    // Whether a pair may be excluded automatically is decided by the review; its flag is passed on
    // unchanged here.
    for (const DuplicatePairNote& n : review_duplicate_pairs(items)) {
        pairs.push_back(Json{{"left", n.left},
                             {"right", n.right},
                             {"leftPage", n.left_page},
                             {"rightPage", n.right_page},
                             {"reason", n.note},
                             {"autoExclude", n.auto_exclude},
                             {"leftSha", n.left_digest},
                             {"rightSha", n.right_digest},
                             {"relatedOnly", n.partial_overlap}});
    }
    return pairs;
}

}  // namespace

// Works in two passes because a conflict may show up only after a path was first accepted. The
// first pass keeps one row per path and records disputed paths, the second writes the rows that
// nobody disputed.
Json build_archive_links(const std::vector<ArchiveLinkProjection>& projections) {
    std::vector<ArchiveLinkProjection> kept;
    std::set<std::string> conflicting;
    for (const ArchiveLinkProjection& p : projections) {
        // Unusable rows are dropped before the comparison, so a row with a blank key can neither
        // become a link nor put a good row for the same path in conflict.
        if (p.rel_path.empty() || core::is_blank(p.content_key) || has_parent_part(p.rel_path)) continue;
        // Exact repeats of a kept row fall through both branches. Rows for one path with refs 1,
        // 1, 2 are kept, ignored and marked as a conflict, in that order.
        auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.rel_path == p.rel_path; });
        if (same == kept.end()) {
            kept.push_back(p);
        } else if (same->inventory_ref != p.inventory_ref || same->document_link_id != p.document_link_id ||
                   same->content_key != p.content_key) {
            conflicting.insert(p.rel_path);
        }
    }
    Json out = Json::array();
    for (const ArchiveLinkProjection& k : kept) {
        // A disputed path loses its first row as well, since nothing here tells which claim is
        // right.
        if (conflicting.count(k.rel_path)) continue;
        out.push_back(Json{{"relPath", k.rel_path},
                           {"inventoryRef", k.inventory_ref},
                           {"documentLinkId", k.document_link_id},
                           {"contentKey", k.content_key}});
    }
    return out;
}

std::pair<std::string, bool> truncate_archive_text(std::string_view text) {
    constexpr std::size_t kLimit = 80'000;
    // The limit counts Unicode characters, not bytes, so a multibyte Chinese character is never
    // cut in half.
    const std::string_view head = core::prefix_scalars(text, kLimit);
    // head is a prefix of text, so a smaller byte size means that something was cut. A text of
    // exactly 80,000 characters comes back whole with false.
    return {std::string(head), head.size() < text.size()};
}

std::expected<Json, std::string> build_archive_sort_preview(const ArchiveCaseContext& context,
                                                            const SortPreviewInputs& inputs) {
    const std::filesystem::path root = context.material_root;
    const ArchiveKind kind = archive_kind_of_case_type(context.classification);
    auto scan = scan_archive_material_root(root);
    // A failed scan is the one error this function returns; later problems with hashing or texts
    // become warnings or gaps in the record.
    if (!scan) return std::unexpected(scan.error());
    std::vector<std::string> rels;
    for (const ScannedMaterialFile& f : scan->files) rels.push_back(f.rel_path);
    // The files' digests and their duplicates, from one hashing pass.
    const materials::DuplicateArchiveReport duplicates = materials::find_duplicate_archive_materials(root, rels);
    // Paths that were not hashed have no entry here, so each lookup below must handle a missing
    // digest.
    std::map<std::string, std::string> digests;
    Json identities = Json::array();
    for (const auto& h : duplicates.hashed) {
        digests[h.relative_path] = h.digest;
        identities.push_back(Json{{"relPath", h.relative_path}, {"contentSha256", h.digest}});
    }
    // Only a text of the content hashed here is sorted by; a Word file
    // without one is read itself.
    std::map<std::string, std::string> texts;
    std::vector<std::string> text_notes;
    for (const ScannedMaterialFile& f : scan->files) {
        const auto recognition = inputs.recognitions.find(f.rel_path);
        const auto digest = digests.find(f.rel_path);
        // A missing recognition is passed as null and a missing digest as nullopt, so the binding
        // step also sees these cases and can leave a message for the warnings.
        BoundRecognisedText bound = bind_recognised_text(
            recognition == inputs.recognitions.end() ? nullptr : &recognition->second,
            digest == digests.end() ? std::nullopt : std::optional(digest->second));
        if (bound.message) text_notes.push_back(f.rel_path + "：" + *bound.message);
        // A bound text wins; the Word reader below is tried only when the binding gave none.
        if (bound.text) {
            texts[f.rel_path] = std::move(*bound.text);
            continue;
        }
        // Files of other types without a bound text stay out of texts and are classified without
        // one.
        if (f.extension != "docx" || !inputs.docx_text) continue;
        if (auto t = inputs.docx_text(f.full_path); t && !core::is_blank(*t)) {
            // The flag for a cut text is dropped, so a long Word file is sorted by its first
            // 80,000 characters without a warning.
            texts[f.rel_path] = truncate_archive_text(*t).first;
        }
    }
    const SortMemory memory = load_sort_memory(root);
    const std::vector<Json> assignments =
        classify_archive_items(kind, scan->files, texts, digests, memory, authorized_agent_names(texts),
                               context.confirmed_law_firms);
    Json content = Json::array();
    // Files without a suggestion add nothing, so positions in this array do not match positions in
    // scan->files.
    for (const auto& s : classify_materials_by_document_title(kind, scan->files, texts)) {
        if (s) content.push_back(*s);
    }
    std::map<std::string, std::uint64_t> counts;
    // Holds one code per assignment, repeats included, for the missing-material check further
    // down.
    std::vector<std::string> assigned;
    std::uint64_t unclassified = 0;
    for (const Json& a : assignments) {
        // Each assignment must carry a string code, or this read fails.
        const std::string code = a["code"].get<std::string>();
        ++counts[code];
        assigned.push_back(code);
        if (code == "unclassified") ++unclassified;
    }
    Json items = Json::array();
    const std::vector<CatalogItem> catalog = archive_volume_catalog_for_case(kind, context.classification);
    for (const CatalogItem& item : catalog) {
        Json j = catalog_item_json(item);
        // Indexing the map creates a zero for a code no file received, so each catalog item gets a
        // matchedCount.
        j["matchedCount"] = counts[item.code];
        items.push_back(std::move(j));
    }
    Json files = Json::array();
    for (const ScannedMaterialFile& f : scan->files) {
        files.push_back(Json{{"relPath", f.rel_path},
                             {"name", f.file_name},
                             {"ext", f.extension},
                             {"mtime", f.modified},
                             {"source", f.produced_output ? "produced" : "process"},
                             {"bytes", f.size}});
    }
    Json warnings = Json::array();
    // Warnings keep a fixed order: the count of unsorted files, then duplicate scan messages, then
    // text binding messages.
    if (unclassified > 0) warnings.push_back("有 " + std::to_string(unclassified) + " 件材料待确认分类");
    for (const std::string& m : duplicates.messages) warnings.push_back(m);
    for (const std::string& m : text_notes) warnings.push_back(m);
    Json groups = Json::array();
    for (const auto& g : duplicates.groups) {
        Json members = Json::array();
        for (const auto& m : g.members) members.push_back(Json{{"relPath", m.relative_path}, {"contentSha256", m.digest}});
        groups.push_back(Json{{"id", duplicate_group_id(g.digest)}, {"contentSha256", g.digest}, {"members", members}});
    }
    Json out = Json::object();
    out["contentSuggestions"] = std::move(content);
    out["caseId"] = context.case_file_id;
    out["caseTitle"] = context.title;
    out["docket"] = context.case_number;
    out["kind"] = archive_kind_json(kind);
    out["items"] = std::move(items);
    out["files"] = std::move(files);
    out["assignments"] = assignments;
    out["blockers"] = archive_missing_material_findings(catalog, assigned, {});
    out["warnings"] = std::move(warnings);
    out["ignoredCount"] = scan->skipped;
    out["defaultRetention"] = "long20";
    out["links"] = inputs.links;
    auto closed = context.fields.find("closed_on");
    // The key is present even when the case has no closing date; it is then an empty string.
    out["suggestedClosedOn"] = closed == context.fields.end() ? std::string() : closed->second;
    out["contentIdentities"] = std::move(identities);
    out["duplicateGroups"] = std::move(groups);
    // Built once, after texts and digests are complete, and shared by both picture reviews, so no
    // picture is decoded twice for them.
    const std::vector<ReviewItem> pictures = picture_review_items(root, scan->files, texts, digests, inputs);
    out["imageGroups"] = session_image_groups(pictures, digests);
    out["imageNearDuplicates"] = near_duplicate_pairs(pictures);
    // After the preview's own members: the case files no volume can hold.
    Json not_filed = Json::array();
    for (const NotFiledFile& f : scan->not_filed)
        not_filed.push_back(Json{{"relPath", f.rel_path}, {"name", f.file_name}, {"reason", not_filed_reason(f)}});
    out["notFiled"] = std::move(not_filed);
    return out;
}

}  // namespace qm::archive
