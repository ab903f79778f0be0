/*
 * Turns the chosen materials of a case into one bounded set of pages that a round may show.
 * freeze_visual_pages takes each target through the same steps: resolve its verified original,
 * read the pages of its active source view, add further pages of a PDF, and keep the content key
 * for later checks. A target that fails a step becomes a note and the loop goes on.
 * select_visual_candidates then applies the material and page limits in input order and hands over
 * the material map as shared, read-only data.
 */
#include "desks/visual_tools/frozen_pages.h"

#include <fmt/format.h>

#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "case/material_access/material_access.h"
#include "documents/pdf/pdf.h"

namespace qm::visual_tools {

namespace {

constexpr std::string_view kIncompleteBinding = "视觉目标绑定不完整";
constexpr std::string_view kNothingFrozen = "本轮没有可用于视觉复核的材料";

// The pages of the material's active source view, with the governed image
// recorded for each.
constexpr const char* kPagesSql =
    "SELECT sv.id, p.page_number, i.image_ref, i.content_sha256 "
    "FROM document_links l "
    "JOIN source_views sv ON sv.document_link_id = l.id AND sv.data_space_id = l.data_space_id AND sv.state = 'active' "
    "JOIN source_view_pages p ON p.source_view_id = sv.id AND p.data_space_id = sv.data_space_id "
    "LEFT JOIN source_view_page_images i ON i.source_view_id = sv.id AND i.data_space_id = sv.data_space_id "
    "AND i.page_number = p.page_number "
    "WHERE l.id = ?1 AND l.data_space_id = ?2 AND l.case_file_id = ?3 AND sv.id = ?4 AND sv.revision = ?5 "
    "AND l.unlinked_at IS NULL ORDER BY p.page_number";

// Lowers ASCII letters only, so ".PDF" and ".Pdf" match whatever the locale; a name without an
// extension gives an empty string and does not match.
bool has_pdf_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == ".pdf";
}

// `view` is the one source view the rows came from, and every key in `pages` is built from it.
struct PageRows {
    std::string view;
    std::map<std::string, FrozenVisualPage> pages;
};

// Asks for the exact view id and revision in `record`, so a view that is no longer active or has
// another revision gives no rows and an error, not the pages of a different revision. One bad row
// fails the whole material; no partial page map is returned.
std::expected<PageRows, std::string> read_pages(const db::V5Database& database, std::string_view space,
                                                std::string_view case_file, std::string_view link,
                                                const material_access::MaterialAccessRecord& record) {
    auto failed = [](const auto& e) { return std::unexpected("读取当前材料受治理页图失败:" + e.text()); };
    auto conn = database.acquire();
    if (!conn) return failed(conn.error());
    auto st = conn->get().prepare(kPagesSql);
    if (!st) return failed(st.error());
    // The order must follow ?1 to ?5 in the statement: link, space, case, view id, view revision.
    if (auto b = st->bind_all(link, space, case_file, record.source_view_id, record.source_view_revision); !b)
        return failed(b.error());
    PageRows out;
    bool first = true;
    for (;;) {
        auto row = st->step();
        if (!row) return failed(row.error());
        if (!*row) break;
        const std::string view = st->column_text(0);
        if (first) out.view = view;
        first = false;
        // All page keys share one prefix, so rows of a second view must not be mixed in.
        if (view != out.view) return std::unexpected(std::string("当前材料的活动 SourceView 不唯一，已拒绝视觉读取"));
        FrozenVisualPage page;
        page.page_number = st->column_int64(1);
        // The image table is left-joined: null means a page without a governed image, which is
        // kept and later read from the original.
        if (!st->column_is_null(2)) page.image_ref = st->column_text(2);
        if (!st->column_is_null(3)) page.content_sha256 = st->column_text(3);
        // An image without its digest could not be checked when served, and a digest without an
        // image has nothing to serve, so the two must come together.
        if (page.image_ref.has_value() != page.content_sha256.has_value())
            return std::unexpected(std::string("当前材料页图记录不完整，已拒绝视觉读取"));
        const std::string ref = visual_page_ref(visual_page_prefix(view), page.page_number);
        // A second row for one page number, such as two image records for page 3, is an error
        // rather than a silent choice between them. `ref` is built beforehand because `page` is
        // moved here.
        if (!out.pages.emplace(ref, std::move(page)).second)
            return std::unexpected(std::string("当前材料页图引用重复，已拒绝视觉读取"));
    }
    // Still true only when no row came back, since the first row clears it.
    if (first) return std::unexpected(std::string("当前选中材料没有可用页，请先完成材料处理后再使用视觉复核"));
    return out;
}

// A PDF original's own pages, up to the round's limit, from the descriptor
// that was just verified (the file is not opened by name again).
void add_pdf_pages(const material_access::VerifiedOriginal& original, const std::string& prefix,
                   std::map<std::string, FrozenVisualPage>& pages) {
    const auto same_file = std::filesystem::path("/proc/self/fd") / std::to_string(original.fd.get());
    auto count = pdf::pdf_page_count(same_file);
    // A PDF that cannot be counted is no failure here: the material keeps the pages its source
    // view gave.
    if (!count || *count <= 0) return;
    const std::int64_t counted = *count;
    // try_emplace leaves a page read from the database as it is, with its governed image, and adds
    // only missing numbers, without one. With pages 1 to 3 recorded and a 75-page PDF, pages 4 to
    // 60 are added and the log line reports 75 against 60.
    for (std::int64_t n = 1; n <= std::min(counted, kMaxVisualPages); ++n)
        pages.try_emplace(visual_page_ref(prefix, n), FrozenVisualPage{std::nullopt, std::nullopt, n});
    if (counted > kMaxVisualPages)
        base::append_diagnostic_log_line(fmt::format("[visual] 材料共 {} 页,超过单轮上限 {} 页,超出部分未纳入本轮视觉授权",
                                                     counted, kMaxVisualPages));
}

}  // namespace

std::string visual_source_ref(std::string_view view) { return "source:" + std::string(view); }
std::string visual_page_prefix(std::string_view view) { return "page:" + std::string(view) + ":"; }
// The number must stay last, after the prefix's colon, because trailing_page in port.cpp reads it
// back from there. It is not padded, so "page:v:10" sorts before "page:v:2" in the page maps.
std::string visual_page_ref(std::string_view prefix, std::int64_t page_number) {
    return std::string(prefix) + std::to_string(page_number);
}

std::expected<FrozenVisualSet, std::string> select_visual_candidates(std::vector<VisualCandidate> candidates,
                                                                     std::vector<std::string>& notes,
                                                                     std::optional<std::string> reason,
                                                                     const base::V5Paths& paths) {
    FrozenVisualSet set;
    auto materials = std::make_shared<std::map<std::string, FrozenVisualMaterial>>();
    for (auto& c : candidates) {
        const bool first = set.candidates.empty();
        // A refused candidate does not end the loop, so a smaller one further on may still fit:
        // with 40 pages taken, one of 25 is refused (65) and a later one of 20 is taken (60).
        if (!first && (set.candidates.size() >= kMaxVisualMaterials || set.total_pages + c.page_count > kMaxVisualPages)) {
            notes.push_back(fmt::format("{}：本轮视觉材料已达上限（最多 {} 份 / {} 页），未纳入", c.label,
                                        kMaxVisualMaterials, kMaxVisualPages));
            continue;
        }
        // A reference met twice is the same material: the first stands.
        if (!materials->emplace(c.source_ref, std::move(c.material)).second) continue;
        set.candidates.push_back({c.source_ref, c.page_prefix, c.label, c.page_count, c.document_link_id});
        set.total_pages += c.page_count;
    }
    // The first candidate is always taken, so the set is empty only when no candidate came in;
    // `reason` then tells why.
    if (set.candidates.empty()) return std::unexpected(reason.value_or(std::string(kNothingFrozen)));
    set.materials = std::move(materials);
    set.paths = paths;
    return set;
}

std::expected<FrozenVisualSet, std::string> freeze_visual_pages(const db::V5Database& database,
                                                                std::string_view data_space_id,
                                                                std::string_view case_file_id,
                                                                const std::vector<std::string>& targets,
                                                                const base::V5Paths& paths,
                                                                std::vector<std::string>* rejections) {
    // Returns before `rejections` is written, so the caller's list stays as it was;
    // list_case_candidates uses an empty list to tell this failure from materials that were turned
    // down.
    if (core::is_blank(data_space_id) || core::is_blank(case_file_id))
        return std::unexpected(std::string(kIncompleteBinding));
    std::vector<std::string> notes;
    std::optional<std::string> first_reason;
    std::vector<VisualCandidate> candidates;
    std::vector<std::pair<std::string, std::string>> kept;
    auto reject = [&](const std::string& target, std::string reason) {
        notes.push_back("材料 " + target + "：" + reason);
        // The note is built first because `reason` is moved here; later reasons do not replace the
        // first.
        if (!first_reason) first_reason = std::move(reason);
    };
    for (const auto& target : targets) {
        if (core::is_blank(target)) {
            reject(target, std::string(kIncompleteBinding));
            continue;
        }
        // No content key is expected yet, unlike in load_frozen_visual_page: the one the record
        // holds now becomes the frozen identity.
        const material_access::MaterialReference ref{std::string(case_file_id), std::nullopt, target, std::nullopt};
        auto resolved = material_access::resolve_verified_original(database.pool(), data_space_id, ref);
        if (!resolved) {
            reject(target, resolved.error());
            continue;
        }
        if (auto exclusions = material_access::load_material_access_exclusions(database.pool(), data_space_id,
                                                                               case_file_id);
            !exclusions) {
            reject(target, exclusions.error());
            continue;
        }
        auto rows = read_pages(database, data_space_id, case_file_id, target, resolved->record);
        if (!rows) {
            reject(target, rows.error());
            continue;
        }
        VisualCandidate c;
        c.source_ref = visual_source_ref(rows->view);
        c.page_prefix = visual_page_prefix(rows->view);
        c.material.pages = std::move(rows->pages);
        if (has_pdf_extension(resolved->record.native_path))
            add_pdf_pages(resolved->original, c.page_prefix, c.material.pages);
        c.material.original = CaseMaterialOriginal{std::string(data_space_id), std::string(case_file_id), target,
                                                   resolved->record.content_key};
        // Counted after the PDF pages are added, so the limits see every page on offer.
        c.page_count = std::int64_t(c.material.pages.size());
        c.label = "材料 " + target;
        c.document_link_id = target;
        // Must come before `c` is moved into the list.
        kept.emplace_back(target, c.source_ref);
        candidates.push_back(std::move(c));
    }
    auto set = select_visual_candidates(std::move(candidates), notes, first_reason, paths);
    // Copied after the selection, which appends its own over-limit notes, and before the failure
    // return, so the caller gets the notes either way.
    if (rejections) *rejections = notes;
    if (!set) return set;
    // Only sources that passed the limits get a link entry. Two links with the same source
    // reference both point to the one material kept.
    for (auto& [link, source] : kept)
        if (set->materials->contains(source)) set->link_sources.emplace(link, source);
    return set;
}

}  // namespace qm::visual_tools
