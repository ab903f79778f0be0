/*
 * Builds the Typst source of a volume's directory and writes the seven PDF forms of the volume.
 * render_volume_forms first writes every form but the directory, counts their pages and works out
 * from those counts where each form and material falls in the printed numbering. It then compiles
 * the cover and the directory in turn, since both print a total that includes the directory's own
 * length, until the counts used agree with the counts measured. volume_directory_source only turns
 * ready page ranges into text; standard_rows gives it the row list for the kind of case, and each
 * row's key decides where the page cell comes from.
 */
#include "casework/archive/archive_volume_forms.h"

#include <algorithm>
#include <ctime>

#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_forms.h"
#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_slot_matching.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "documents/export_pdf/archive_pdf.h"
#include "documents/export_pdf/typst_text.h"
#include "documents/pdf/pdf.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;
using SV = std::string_view;

constexpr SV kPrelude =
    "\n#set page(margin: (top: 22mm, bottom: 20mm, left: 25mm, right: 18mm))\n"
    "#set text(size: 12pt)\n"
    "#set par(justify: false, leading: 0.35em, spacing: 0pt)\n"
    "#set table(stroke: 0.65pt, inset: (x: 5pt, y: 5pt), align: center + horizon)\n";
// Opens a table call and leaves it open: whoever appends this line must add the rows and then the
// closing bracket. The four columns here fix the cell count of every row below, header included.
constexpr SV kTableLine =
    "#table(columns: (13mm, 1fr, 25mm, 22mm), align: (center + horizon, left + horizon, center + horizon, center + "
    "horizon),\n";
constexpr SV kHeaderLine = "  table.header([*序号*], [*文件名称*], [*是否原件*], [*页码*]),\n";
// Both boxes are printed unticked; the note under the first table leaves the check for originals
// to the lawyer.
constexpr SV kOriginalCell = "[#text(size: 9pt)[□ 是 □ 否]]";

// Stage codes that are not listed, an empty one included, read as still to be determined, so the
// index line is never left without a stage.
std::string stage_label(SV stage) {
    if (stage == "common") return "共同材料";
    if (stage == "first_instance") return "一审";
    if (stage == "second_instance") return "二审";
    if (stage == "retrial") return "再审";
    if (stage == "closing") return "结案";
    return "待核定";
}

// Gives the rows of the first table as pairs of printed title and key, in printed order. The key
// is either one of four form names (intake, summary, register, memo) or a slot that
// material_fills_slot matches entries against. A case_type filled in on the draft goes before the
// classification of the case when words are looked up, but the choice between litigation, criminal
// and non-litigation lists reads the classification alone.
std::vector<std::pair<std::string, std::string>> standard_rows(const ArchiveCaseContext& c, const SummaryDraft& d) {
    auto it = d.form_fields.find("case_type");
    const std::string type = it != d.form_fields.end() ? it->second : c.classification;
    std::vector<std::pair<std::string, std::string>> rows;
    auto has = [&](SV w) { return type.find(w) != std::string::npos; };
    // Counsel work is tested first because it has its own list whatever kind the classification
    // maps to.
    if (has("顾问") || has("counsel") || has("consultant")) {
        rows = {{"案件受理登记表", "intake"}, {"收费凭证", "nl_5"}, {"法律顾问合同、委托人须知（风险告知书）", "nl_4"},
                {"聘方基本情况介绍材料", "nl_12"}, {"办理各类法律事务的记录和有关材料", "counsel_records"},
                {"协议存续、中止、终止的情况", "counsel_agreement"}, {"律师工作日记", "nl_6"}, {"办案监督卡", "nl_10"},
                {"结案报告", "summary"}, {"归档呈批表", "register"}};
    } else {
        switch (archive_kind_of_case_type(c.classification)) {
            case ArchiveKind::litigation:
                rows = {{"案件受理登记表", "intake"}, {"收费凭证", "lt_5"}, {"委托代理合同、委托人须知（风险告知书）", "lt_4"},
                        {"委托人身份信息或工商信息", "identity"}, {"授权委托书、所函", "authorization"},
                        {"起诉书、上诉书或答辩书", "lt_7"}, {"阅卷笔录", "lt_8"}, {"会见当事人谈话笔录", "lt_9"},
                        {"调查材料（证人证言、书证等）", "lt_10"},
                        {"诉讼保全申请书、证据保全申请书、先行给付申请书和法院裁定书", "lt_11"},
                        {"承办律师代理意见", "lt_12"}, {"集体讨论记录", "lt_13"}, {"代理词、答辩状", "lt_15"},
                        {"出庭通知书", "lt_14"}, {"庭审笔录", "lt_16"}, {"判决书、裁定书、调解书", "lt_17"},
                        {"上诉状", "civil_appeal"}, {"办案监督卡", "lt_18"}, {"结案报告", "summary"},
                        {"归档呈批表", "register"}};
                break;
            case ArchiveKind::criminal:
                rows = {{"案件受理登记表", "intake"}, {"收费凭证", "cr_5"},
                        {"委托辩护或代理合同、指派函及风险告知书", "cr_4"},
                        {"委托人身份证明及亲属关系证明", "criminal_identity"},
                        {"授权委托书、所函及会见专用证明", "criminal_authorization"}, {"阅卷笔录", "criminal_read"},
                        {"会见犯罪嫌疑人、被告人、委托人及证人笔录", "cr_7"}, {"调查材料", "cr_8"},
                        {"承办人辩护或代理意见", "cr_9"}, {"集体讨论记录", "cr_10"}, {"起诉书、上诉书、抗诉书", "cr_11"},
                        {"辩护词或代理词", "cr_12"}, {"出庭通知书、出庭记录", "cr_13"}, {"裁定书、判决书", "cr_14"},
                        {"上诉书或抗诉书", "cr_15"}, {"办案监督卡", "cr_16"}, {"结案报告", "summary"},
                        {"归档呈批表", "register"}};
                break;
            case ArchiveKind::non_litigation:
                rows = {{"案件受理登记表", "intake"}, {"收费凭证", "nl_5"}, {"非诉讼法律事务委托合同、风险告知书", "nl_4"},
                        {"委托人身份证明或工商信息", "nl_12"}, {"与委托人谈话笔录", "nl_talk"},
                        {"委托人提供的证据材料", "nl_7"}, {"调查材料", "nl_9"},
                        {"法律意见、草拟文书及办理法律事务记录", "nl_8"}, {"律师工作日记", "nl_6"},
                        {"办案监督卡", "nl_10"}, {"结案报告", "summary"}, {"归档呈批表", "register"}};
                break;
        }
    }
    // Added after the lists, so the memo sheet closes the table for every kind of case.
    rows.emplace_back("备考表", "memo");
    // An enforcement case files its application and the court's notices
    // where a lawsuit files its pleadings and summons.
    if (is_enforcement_case_type(type) || is_enforcement_case_type(c.classification)) {
        // Only titles change here. The keys stay, so the same slots are still matched; the lists
        // without lt_ keys pass through unchanged.
        for (auto& [title, key] : rows) {
            if (key == "lt_7") title = "强制执行申请书";
            if (key == "lt_14") title = "受理通知书、执行通知书等法院通知";
            if (key == "lt_17") title = "执行依据及执行裁定";
        }
    }
    // Runs after the enforcement titles, so where a type meets both tests the arbitration wording
    // wins for lt_7 and lt_17, while lt_14 keeps the enforcement title.
    if (has("仲裁") || type == "arbitration") {
        for (auto& [title, key] : rows) {
            if (key == "lt_7") title = "仲裁申请书或反请求申请书";
            if (key == "lt_17") title = "裁定书、裁决书、调解书";
        }
    }
    return rows;
}

// Falls back step by step: the name given in the plan unless blank, then the name of the material
// with the same path, then the path itself.
std::string display_name(const Json& entry, const std::vector<DirectoryMaterial>& materials) {
    const std::string normalized = core::json_text_member_or(entry, "normalizedName");
    if (!core::is_blank(normalized)) return normalized;
    const std::string rel = core::json_text_member_or(entry, "relPath");
    for (const DirectoryMaterial& m : materials)
        if (m.rel_path == rel) return m.name;
    return rel;
}

// The date follows the machine's local time zone. Ten characters and the terminator fit the
// buffer.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

std::string page_range_text(const std::optional<PageRange>& range) {
    if (!range) return "待插入";
    if (range->first == range->second) return std::to_string(range->first);
    return std::to_string(range->first) + "-" + std::to_string(range->second);
}

std::string volume_directory_source(const ArchiveCaseContext& c, const SummaryDraft& d, const Json& entries,
                                    const std::vector<DirectoryMaterial>& materials,
                                    const std::map<std::string, PageRange>& shifted, const FormPages& forms,
                                    std::uint32_t total_pages, SV archive_date) {
    // The same choice as in standard_rows: the draft's field first, then the classification. The
    // two must stay alike, or the rows would be picked for one type and filled for another.
    auto it = d.form_fields.find("case_type");
    const std::string case_type = it != d.form_fields.end() ? it->second : c.classification;
    std::string rows;
    int number = 0;
    for (const auto& [title, key] : standard_rows(c, d)) {
        ++number;
        std::string cell;
        // The key names and the field names cross over: "intake" is the acceptance register and
        // takes register_pages, while "register" is the closing approval form and takes
        // approval_pages.
        if (key == "intake") cell = page_range_text(forms.register_pages);
        else if (key == "summary") cell = page_range_text(forms.summary_pages);
        else if (key == "register") cell = page_range_text(forms.approval_pages);
        else if (key == "memo") cell = page_range_text(forms.memo_pages);
        else {
            std::vector<PageRange> ranges;
            // Each entry is tried against every slot row, and nothing here stops it from counting
            // in more than one. Entries without printed pages are passed over, so a row with no
            // match gets an empty cell, not the waiting text the index uses.
            for (const Json& entry : entries) {
                const std::string rel = core::json_text_member_or(entry, "relPath");
                auto r = shifted.find(rel);
                if (r == shifted.end()) continue;
                // The entry's display name is its name; the path counts
                // where either text may carry the word.
                const SlotMaterial slot{core::json_text_member_or(entry, "code"),
                                        core::json_text_member_or(entry, "normalizedName"), rel};
                if (material_fills_slot(key, case_type, slot)) ranges.push_back(r->second);
            }
            // The merge below looks only at the last range kept, so the ranges must come in order
            // of their first page.
            std::sort(ranges.begin(), ranges.end());
            std::vector<PageRange> merged;
            for (const PageRange& r : ranges) {
                // The + 1 joins ranges that merely touch: 5-7 and 8-9 become 5-9, while 12 stays
                // apart and the cell reads "5-9、12". The max keeps the longer end when one range
                // lies inside another, as 4-5 inside 3-9.
                if (!merged.empty() && r.first <= merged.back().second + 1) merged.back().second = std::max(merged.back().second, r.second);
                else merged.push_back(r);
            }
            for (const PageRange& r : merged) cell += (cell.empty() ? "" : "、") + page_range_text(r);
        }
        rows += "[" + std::to_string(number) + "], [" + typst_form_text(title) + "], " + std::string(kOriginalCell) +
                ", [" + export_pdf::escape_typst_text(cell) + "],\n";
    }
    // The detail index, by first printed page, then by path.
    std::vector<const Json*> sorted;
    for (const Json& entry : entries) sorted.push_back(&entry);
    // Entries with pages come before those without. The path breaks ties, so the order does not
    // hang on how the plan lists its entries unless two share a path.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Json* a, const Json* b) {
        const std::string ra = core::json_text_member_or(*a, "relPath"), rb = core::json_text_member_or(*b, "relPath");
        auto pa = shifted.find(ra), pb = shifted.find(rb);
        const bool ha = pa != shifted.end(), hb = pb != shifted.end();
        if (ha != hb) return ha;
        if (ha && pa->second.first != pb->second.first) return pa->second.first < pb->second.first;
        return ra < rb;
    });
    // The acceptance register is always row 1 of the index, ahead of the materials, as it is in
    // the page numbering.
    std::string index = "[1], [案件受理登记表], " + std::string(kOriginalCell) + ", [" +
                        page_range_text(forms.register_pages) + "],\n";
    // Row 1 is already written, so the first entry becomes row 2. The tail rows go on from the
    // same counter: with five entries the case summary is row 7.
    std::size_t k = 1;
    for (const Json* entry : sorted) {
        ++k;
        auto r = shifted.find(core::json_text_member_or(*entry, "relPath"));
        // An entry that has no pages yet keeps its row and shows "待插入".
        const std::optional<PageRange> range = r == shifted.end() ? std::nullopt : std::optional<PageRange>(r->second);
        index += "[" + std::to_string(k) + "], [" +
                 typst_form_text(stage_label(core::json_text_member_or(*entry, "procedureStage")) + " · " +
                                 display_name(*entry, materials)) +
                 "], " + std::string(kOriginalCell) + ", [" + typst_form_text(page_range_text(range)) + "],\n";
    }
    // The order follows the printed numbering behind the materials. Cover, directory and back
    // cover have no rows because they carry no page numbers.
    const std::pair<const char*, const PageRange*> tail[] = {
        {"办案小结", &forms.summary_pages}, {"结案卷宗呈批表", &forms.approval_pages}, {"备考表", &forms.memo_pages}};
    for (const auto& [title, range] : tail)
        index += "[" + std::to_string(++k) + "], [" + title + "], " + std::string(kOriginalCell) + ", [" +
                 page_range_text(*range) + "],\n";

    std::string out(kPrelude);
    out += "#align(center)[#text(size: 18pt, weight: \"bold\")[卷宗目录]]\n";
    out += "#v(4mm)\n";
    out += "#align(center)[" + typst_form_text(d.law_firm) + "]\n";
    out += "#v(4mm)\n";
    out += kTableLine;
    out += kHeaderLine;
    out += "  " + rows;
    // The closing rows must fill four columns each (1 + 3, then 4, then 2 + 2). Typst places cells
    // one after another, so a wrong span would push the later cells out of line.
    out += "  [*备注*], table.cell(colspan: 3)[" + typst_form_field_text(d, "title", c.title) + "；法院案号：" +
           typst_form_field_text(d, "docket", c.case_number) + "],\n";
    out += "  table.cell(colspan: 4)[本卷宗连面带底共计 " + std::to_string(total_pages) + " 页　　附：" +
           typst_form_field_text(d, "attachments") + "],\n";
    out += "  table.cell(colspan: 2)[立卷人：" + typst_form_field_text(d, "lawyer", c.lawyers) +
           "], table.cell(colspan: 2)[装订日期：" + typst_form_text(archive_date) + "],\n";
    out += ")\n";
    out += "#v(4mm)\n";
    out += "#text(size: 9pt)[登记表、入卷材料、小结与呈批表按右上角连续页码查阅；封面、目录和卷底不编号，计入总页数。“是否原件”由律师核验。]\n";
    // The index starts on a new page, so the directory takes at least two pages even when it has
    // few rows.
    out += "#pagebreak()\n";
    out += "#align(center)[#text(size: 18pt, weight: \"bold\")[材料明细索引]]\n";
    out += "#v(6mm)\n";
    out += kTableLine;
    out += kHeaderLine;
    out += "  " + index;
    out += ")\n";
    return out;
}

std::expected<std::array<fs::path, kVolumeFormCount>, std::string> render_volume_forms(export_pdf::TypstEngine& engine,
                                                                                       const VolumeFormsInput& in) {
    // The folder is made when it is missing, and is never a link.
    if (auto folder = ensure_managed_output_dir(in.output, {}); !folder) return std::unexpected(folder.error());
    const std::string archive_date = today();
    // The position in this array is the form's number everywhere below: titles, n and the pairs in
    // once use the same index, and callers get the paths in this order.
    const std::array<fs::path, kVolumeFormCount> paths = {
        in.output / "00-律师业务档案卷宗.pdf", in.output / "01-案件受理登记表.pdf", in.output / "02-结案卷宗呈批表.pdf",
        in.output / "03-卷宗目录.pdf",         in.output / "04-办案小结.pdf",       in.output / "05-备考表.pdf",
        in.output / "06-卷底.pdf"};
    // The caller's counter goes before the PDF library's, which lets page counts be set from
    // outside.
    auto count = [&](const fs::path& p) -> std::expected<std::uint32_t, std::string> {
        if (in.page_count) return in.page_count(p);
        return pdf::written_pdf_page_count(p);
    };
    const std::string cover = cover_form_source(in.context, in.draft, in.closed_on, archive_date, in.retention);
    // Number 3, the directory, is missing because its text needs the page counts of the others.
    // The cover is written here without its footer only to get a first page count; the loop below
    // writes it again. A failure ends the run at once and leaves the forms already written in the
    // folder.
    const std::pair<std::size_t, std::string> once[] = {
        {0, cover},
        {2, closing_approval_source(in.context, in.draft, in.closed_on, in.exclusion_notes)},
        {1, acceptance_register_source(in.context, in.draft)},
        {4, case_summary_form_source(in.context, in.draft, in.closed_on, in.retention)},
        {5, memo_sheet_source(in.draft)},
        {6, std::string(kBackCoverSource)}};
    const SV titles[kVolumeFormCount] = {"律师业务档案卷宗", "案件受理登记表", "结案卷宗呈批表", "卷宗目录",
                                         "办案小结",         "备考表",         "卷底"};
    for (const auto& [i, source] : once) {
        auto written = export_pdf::write_archive_pdf(engine, paths[i], titles[i], source,
                                                     i == 0 ? in.logo_png : std::nullopt);
        if (!written) return std::unexpected(written.error());
    }
    // n[3] stays 0 and is not used; the length of the directory is held in D.
    std::uint32_t n[kVolumeFormCount] = {};
    for (std::size_t i : {0u, 1u, 2u, 4u, 5u, 6u}) {
        auto c = count(paths[i]);
        if (!c) return std::unexpected(c.error());
        n[i] = *c;
    }
    const std::uint32_t R = n[1], A = n[2], S = n[4], M = n[5];
    std::map<std::string, PageRange> shifted;
    std::uint32_t P = 0, T = R;
    // page_map counts from the first material page, but the acceptance register is numbered before
    // it, so each range moves up by R. T is the last printed page so far and starts at R, so
    // without materials the case summary follows the register directly. P is the highest material
    // page.
    for (const auto& [rel, range] : in.page_map) {
        shifted[rel] = {range.first + R, range.second + R};
        P = std::max(P, range.second);
        T = std::max(T, range.second + R);
    }
    // With R = 2, materials 1-40 and one page for each other form, the register is 1-2, the
    // materials 3-42, the summary 43, the approval form 44 and the memo sheet 45.
    const FormPages forms{{1, R}, {T + 1, T + S}, {T + S + 1, T + S + A}, {T + S + A + 1, T + S + A + M}};
    // F holds the pages of all forms except the directory, so D + P + F is the whole volume. N
    // leaves out the cover and the back cover as well, and N + D is the count inside the covers.
    // In the example above, F = 7, N = 45 and D = 1 give 46 inside and 48 in all.
    std::uint32_t F = n[0] + R + A + S + M + n[6];
    std::uint32_t C = n[0];
    const std::uint32_t N = S + R + A + M + P;
    std::uint32_t D = 1;
    // Each pass prints totals based on the last known lengths and then measures what came out. D
    // starts at 1, and as the directory has a forced page break, real counts need a second pass at
    // least. The limit ends the run when the lengths keep changing.
    for (int pass = 0; pass < 4; ++pass) {
        const std::string footer = "#set page(footer: align(center)[#text(size: 9pt)[卷内共计 " + std::to_string(N + D) +
                                   " 页（含目录）；连面带底共计 " + std::to_string(D + P + F) +
                                   " 页]], footer-descent: 6mm)\n";
        if (auto w = export_pdf::write_archive_pdf(engine, paths[0], titles[0], footer + cover, in.logo_png); !w)
            return std::unexpected(w.error());
        auto c2 = count(paths[0]);
        if (!c2) return std::unexpected(c2.error());
        // Swaps the old cover count inside F for the new one, so the directory already prints the
        // total with the cover just measured.
        F = F - C + *c2;
        const std::string directory = volume_directory_source(in.context, in.draft, in.entries, in.materials, shifted,
                                                              forms, D + P + F, archive_date);
        if (auto w = export_pdf::write_archive_pdf(engine, paths[3], titles[3], directory, std::nullopt); !w)
            return std::unexpected(w.error());
        auto d2 = count(paths[3]);
        if (!d2) return std::unexpected(d2.error());
        // Both must match: the footer of the cover was made with the old C and D, and the
        // directory with the old D. Only when neither moved do the files on disk state their true
        // totals.
        if (*d2 == D && *c2 == C) return paths;
        C = *c2;
        D = *d2;
    }
    // Reached when four passes did not settle; the files of the last pass stay in the folder.
    return std::unexpected(std::string("卷宗目录页数未能稳定，请缩短备注后重试"));
}

}  // namespace qm::archive
