// What a lookup answers and archives: the per-person results, the receipt
// the agent gets back (never a full credential, an absolute path or a
// court), the credential guard, the person report in Markdown and the names
// of the archive folders and files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/enforcement_lookup/subjects.h"

namespace qm::enforcement_lookup {

struct ArchivedLookupFile {
    std::string page;
    std::string file_name;
};

struct LookupPersonResult {
    std::string ref;
    std::string name;
    std::optional<std::string> credential;
    bool is_enterprise = false;
    LookupSubjectStatus status = LookupSubjectStatus::id_required;
    std::vector<LookupPageResult> pages;
    std::vector<ArchivedLookupFile> files;
};
// A subject with no pages and no files (not run, or a not-started receipt).
LookupPersonResult person_result_without_pages(const LookupSubject& subject);

inline constexpr std::string_view kLookupModelContract =
    "硬约束：status 不是 ok 的页面不得表述为「无记录」「查无此人」或「没有执行案件」，只能如实说该页未取到结果及原因。";

// The receipt object, keys in ascending order when written.
Json build_lookup_receipt(const std::vector<LookupPersonResult>& people, const std::optional<std::string>& artifact_dir,
                          const std::vector<std::string>& report_files, const std::vector<std::string>& document_ids,
                          bool rescan_pending, const std::optional<std::string>& reason_code,
                          const std::optional<std::string>& note);
// The not-started form: every subject, no pages, no folder, no files.
Json not_started_receipt(const std::vector<LookupSubject>& subjects, std::string_view reason_code, std::string_view note);

struct UnsavedReport {
    std::string name;
    std::string error;
};
void mark_unsaved_reports(Json& receipt, const std::vector<UnsavedReport>& unsaved);

// Compact JSON with sorted keys.
std::string receipt_text(const Json& receipt);

// The internal-error message when the text holds a subject's credential.
inline constexpr std::string_view kReceiptHoldsCredential = "回执含有完整凭据，已拒绝返回";
bool receipt_holds_credential(const std::vector<LookupSubject>& subjects, std::string_view text);

// The Markdown report of one person.
std::string render_lookup_report(std::string_view name, bool is_enterprise, const std::optional<std::string>& credential,
                                 std::string_view time_text, const std::vector<LookupPageResult>& pages,
                                 const std::vector<ArchivedLookupFile>& files);

// "<date>_<name>_<last4>" ("0000" for three characters or fewer), before sanitising.
std::string lookup_person_folder_name(std::string_view date_text, std::string_view name,
                                      const std::optional<std::string>& credential);
// "<name>_<label>[_<case number>]", before sanitising.
std::string lookup_file_stem(std::string_view name, std::string_view page_code, const std::optional<std::string>& case_no);

}  // namespace qm::enforcement_lookup
