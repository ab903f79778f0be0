/*
 * Turns the results of a lookup into two outputs that differ in what they reveal: a JSON receipt,
 * where credentials are masked and courts are dropped, and a Markdown report, which keeps both in
 * full. A lookup that did not start takes the same route as a finished one, its subjects first
 * becoming results without pages. Unsaved reports are written into the built receipt, so that step
 * has to come before the receipt is turned into text. The credential guard reads that text, not
 * the object.
 */
#include "enforcement/enforcement_lookup/receipt.h"

#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::enforcement_lookup {

namespace {

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// An unescaped pipe would end the cell early and shift the columns after it, so "A|B法院" is written
// as "A\|B法院". An absent value gives an empty cell.
std::string table_cell(const std::optional<std::string>& value) {
    return value ? core::replace_every(*value, "|", "\\|") : std::string();
}

}  // namespace

// The credential is copied unmasked; masking happens in build_lookup_receipt. The status is copied
// too, so it describes the subject and does not prove that a query ran.
LookupPersonResult person_result_without_pages(const LookupSubject& s) {
    return LookupPersonResult{s.ref, s.name, s.credential, s.is_enterprise, s.status, {}, {}};
}

Json build_lookup_receipt(const std::vector<LookupPersonResult>& people, const std::optional<std::string>& artifact_dir,
                          const std::vector<std::string>& report_files, const std::vector<std::string>& document_ids,
                          bool rescan_pending, const std::optional<std::string>& reason_code,
                          const std::optional<std::string>& note) {
    Json r = Json::object();
    r["tool"] = "enforcement_person_lookup";
    r["source"] = kEnforcementSiteHome;
    r["status"] = reason_code ? "not_started" : "completed";
    if (reason_code) r["reason_code"] = *reason_code;
    if (note) r["note"] = *note;
    Json list = Json::array();
    for (const LookupPersonResult& p : people) {
        Json person = Json::object();
        person["ref"] = p.ref;
        person["name"] = p.name;
        person["subjectKind"] = p.is_enterprise ? "enterprise" : "natural_person";
        // is_enterprise picks which of the two keys gets the masked value and the other is null,
        // so both are present for every person. An enterprise code comes out as 914403********136T
        // under orgCodeMasked while idCardMasked stays null.
        person["idCardMasked"] = (!p.is_enterprise && p.credential) ? Json(mask_id_number(*p.credential)) : Json(nullptr);
        person["orgCodeMasked"] = (p.is_enterprise && p.credential) ? Json(mask_id_number(*p.credential)) : Json(nullptr);
        person["status"] = lookup_subject_status_word(p.status);
        Json pages = Json::array();
        for (const LookupPageResult& page : p.pages) {
            Json rows = Json::array();
            // row.court is not copied: the receipt must not name a court, which appears only in
            // the report.
            for (const LookupRow& row : page.rows)
                rows.push_back(Json{{"caseNo", text_or_null(row.case_no)}, {"filedAt", text_or_null(row.filed_at)}});
            // A failed page can carry total 0, so total is a real count only when status is "ok".
            pages.push_back(Json{{"page", page.page},
                                 {"label", lookup_category_label(page.page)},
                                 {"status", page.status},
                                 {"reason", lookup_status_label(page.status)},
                                 {"total", page.total},
                                 {"truncated", page.truncated},
                                 {"rows", std::move(rows)}});
        }
        person["pages"] = std::move(pages);
        Json artifacts = Json::array();
        for (const ArchivedLookupFile& f : p.files) artifacts.push_back(f.file_name);
        person["artifacts"] = std::move(artifacts);
        list.push_back(std::move(person));
    }
    r["people"] = std::move(list);
    r["artifactDir"] = artifact_dir ? Json("执行信息核查/" + *artifact_dir) : Json(nullptr);
    r["reportFiles"] = report_files;
    r["documentIds"] = document_ids;
    r["rescan_pending"] = rescan_pending;
    r["manual_fallback"] = kManualFallback;
    r["model_contract"] = kLookupModelContract;
    return r;
}

// Both strings become filled optionals, so reason_code and note are written even when empty and
// the status is "not_started" in every case.
Json not_started_receipt(const std::vector<LookupSubject>& subjects, std::string_view reason_code, std::string_view note) {
    std::vector<LookupPersonResult> people;
    for (const LookupSubject& s : subjects) people.push_back(person_result_without_pages(s));
    return build_lookup_receipt(people, std::nullopt, {}, {}, false, std::string(reason_code), std::string(note));
}

// Overwrites status, reason_code and note, so an earlier note is lost, while people and
// reportFiles stay as built. An empty list changes nothing.
void mark_unsaved_reports(Json& receipt, const std::vector<UnsavedReport>& unsaved) {
    if (unsaved.empty()) return;
    receipt["status"] = "report_not_saved";
    receipt["reason_code"] = "report_persist_failed";
    Json list = Json::array();
    for (const UnsavedReport& u : unsaved) list.push_back(Json{{"name", u.name}, {"error", u.error}});
    receipt["unsavedReports"] = std::move(list);
    receipt["note"] =
        "查询已执行，页面结果就在本回执里。已存成功的报告只有 reportFiles 里列出的那些；unsavedReports "
        "里的人员报告没能存进成果文稿（原因见其 error）。必须如实告诉律师这些报告未保存、可重试；不得对他们声称报告已经保存。";
}

std::string receipt_text(const Json& receipt) { return core::to_json_text(core::with_sorted_keys(receipt)); }

// Searches for each credential in full, so a masked form does not match. An empty credential has
// to be skipped, because find returns 0 for an empty needle and every text would count as a hit.
bool receipt_holds_credential(const std::vector<LookupSubject>& subjects, std::string_view text) {
    for (const LookupSubject& s : subjects)
        if (s.credential && !s.credential->empty() && text.find(*s.credential) != std::string_view::npos) return true;
    return false;
}

std::string render_lookup_report(std::string_view name, bool is_enterprise, const std::optional<std::string>& credential,
                                 std::string_view time_text, const std::vector<LookupPageResult>& pages,
                                 const std::vector<ArchivedLookupFile>& files) {
    std::string md;
    const auto line = [&md](std::string_view l) {
        md += l;
        md += '\n';
    };
    line("# " + std::string(name) + " 执行信息核查报告");
    line("");
    line(std::string("- 主体类型：") + (is_enterprise ? "企业 / 其他组织" : "自然人"));
    line("- 名称：" + std::string(name));
    line(std::string("- ") + (is_enterprise ? "统一社会信用代码" : "身份证号") + "：" + credential.value_or(""));
    line("- 查询时间：" + std::string(time_text));
    line("- 数据来源：" + std::string(kEnforcementSiteHome));
    line("");
    for (const LookupPageResult& page : pages) {
        line("## " + std::string(lookup_category_label(page.page)));
        line("");
        // The total is printed only in this branch; any other status gets the sentence about a
        // missing result, so a failed page cannot read as zero records.
        if (page.status == "ok") {
            line("共 " + std::to_string(page.total) + " 条。");
            line("");
            if (page.truncated) {
                line("⚠️ 本次只取到前 " + std::to_string(page.rows.size()) +
                     " 条明细，**不是全部**；余下的请到官方公开网自行翻页核对。");
                line("");
            }
            if (!page.rows.empty()) {
                line("| 案号 | 立案日期 | 执行法院 |");
                line("|---|---|---|");
                for (const LookupRow& row : page.rows)
                    line("| " + table_cell(row.case_no) + " | " + table_cell(row.filed_at) + " | " + table_cell(row.court) +
                         " |");
                line("");
            } else {
                line("本次查询未返回明细行。");
                line("");
            }
        } else {
            line("未取到结果（" + std::string(lookup_status_label(page.status)) + "），可重试；**不得据此认定无记录**。");
            line("");
        }
    }
    if (!files.empty()) {
        line("## 归档文件");
        line("");
        for (const ArchivedLookupFile& f : files)
            line("- " + std::string(lookup_category_label(f.page)) + "：" + f.file_name);
        line("");
    }
    line("---");
    line("");
    line(kManualFallback);
    return md;
}

std::string lookup_person_folder_name(std::string_view date_text, std::string_view name,
                                      const std::optional<std::string>& credential) {
    std::string last4 = "0000";
    if (credential) {
        const std::string_view t = core::trim_unicode_whitespace(*credential);
        // Length and cut are counted in characters, not bytes, so a multi-byte character is not
        // split. An 18-character number is cut at 18 - 4 = 14 and leaves its last four; "123"
        // keeps "0000".
        const size_t n = core::count_scalars(t);
        if (n > 3) last4 = std::string(t.substr(core::byte_offset_of_scalar(t, n >= 4 ? n - 4 : 0)));
    }
    return std::string(date_text) + "_" + std::string(name) + "_" + last4;
}

std::string lookup_file_stem(std::string_view name, std::string_view page_code, const std::optional<std::string>& case_no) {
    std::string stem = std::string(name) + "_" + std::string(lookup_category_label(page_code));
    if (case_no) {
        const std::string_view t = core::trim_unicode_whitespace(*case_no);
        // A case number of only spaces counts as none, which avoids a name ending in a bare
        // underscore.
        if (!t.empty()) stem += "_" + std::string(t);
    }
    return stem;
}

}  // namespace qm::enforcement_lookup
