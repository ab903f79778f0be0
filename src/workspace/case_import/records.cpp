/*
 * Turns import errors and results into the codes, texts and JSON that callers see. An error kind
 * is looked up in one table for its code and its text; a persistence failure also carries an
 * operation and a detail, which is redacted and shortened on its way into the error code. Such
 * failures are built through report_case_import_persistence_failure, which writes the log line at
 * that moment, so the error can then be passed on without being logged again.
 */
#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/utf8.h"

namespace qm::case_import {

namespace {

// Both views point at string literals, so code() and text() may hand them out beyond the life of
// the error.
struct Variant {
    std::string_view code;
    std::string_view text;
};

// The switch has no default, which lets a compiler warn when a new kind has no row. A value
// outside the enum falls through to the persistence failure below.
Variant variant(CaseImportError::Kind k) {
    using K = CaseImportError::Kind;
    switch (k) {
        case K::scope_invalid: return {"scope_invalid", "导入范围无效"};
        case K::directory_invalid: return {"directory_invalid", "案件目录无效或不可读"};
        case K::not_directory: return {"not_directory", "案件材料根必须是文件夹"};
        case K::classification_invalid: return {"classification_invalid", "案件分类无效"};
        case K::material_root_conflict: return {"material_root_conflict", "材料根已被其他案件占用"};
        case K::persistence_failed: return {"persistence_failed", "案件导入持久化失败"};
        case K::analysis_authority_unavailable: return {"analysis_authority_unavailable", "当前无法冻结分析权限"};
        case K::analysis_inventory_unavailable: return {"analysis_inventory_unavailable", "当前没有可供分析的完整材料库存"};
    }
    return {"persistence_failed", "案件导入持久化失败"};
}

struct RedactionPatterns {
    // At least six characters must follow the prefix: "sk-ABCDEFGH123" matches, "sk-abc" does not.
    // The prefix is part of the match, so "api_key = zzzzzz99" is replaced together with its name.
    std::regex secret{R"((?:bearer\s+|sk-|ghp_|api[_-]?key\s*[:=]?\s*)[A-Za-z0-9._-]{6,})",
                      std::regex::ECMAScript | std::regex::icase};
    // Needs a server and at least one part below it, as in \\fileserver\cases. As with the two
    // path patterns below, a match ends at whitespace, a comma or a semicolon.
    std::regex share{R"(\\\\[^\s,;]+(?:\\[^\s,;]+)+)"};
    std::regex windows_path{R"([A-Za-z]:\\[^\s,;]+(?:\\[^\s,;]+)*)"};
    std::regex unix_home{R"(/(?:Users|home|tmp|Volumes)/[^\s,;]+)"};
};

const RedactionPatterns& patterns() {
    // Compiling a regex is costly, so the set is built on first use and shared; initialising a
    // function's static is thread-safe in C++.
    static const RedactionPatterns compiled;
    return compiled;
}

std::string redact_detail(std::string detail) {
    // Each break character becomes one space, so "\r\n" leaves two.
    std::replace(detail.begin(), detail.end(), '\r', ' ');
    std::replace(detail.begin(), detail.end(), '\n', ' ');
    const auto& p = patterns();
    detail = std::regex_replace(detail, p.secret, "[敏感信息已隐藏]");
    detail = std::regex_replace(detail, p.share, "[本机路径已隐藏]");
    detail = std::regex_replace(detail, p.windows_path, "[本机路径已隐藏]");
    detail = std::regex_replace(detail, p.unix_home, "[本机路径已隐藏]");
    // The cut comes last. Cutting first could leave the start of a secret too short for its
    // pattern to match. It counts characters, not bytes, so no character is split.
    return std::string(core::prefix_scalars(detail, 1000));
}

// A plain cast would turn -2 into a huge unsigned number; here it becomes 0.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

std::string_view CaseImportError::code() const { return variant(kind).code; }
std::string_view CaseImportError::text() const { return variant(kind).text; }

// A persistence failure puts its detail into technical_detail, redacted and behind the operation
// name. For the other kinds a detail is a sentence for the user and goes out unchanged as message;
// an empty one leaves message unset.
CaseImportErrorCode case_import_error_code(const CaseImportError& error) {
    CaseImportErrorCode out;
    out.code = "case_import_" + std::string(error.code());
    if (error.kind == CaseImportError::Kind::persistence_failed)
        out.technical_detail = error.operation + ": " + redact_detail(error.detail);
    else if (!error.detail.empty())
        out.message = error.detail;
    return out;
}

// Unset optional fields leave their key out rather than writing null.
core::Json case_import_error_code_json(const CaseImportErrorCode& code) {
    core::Json j = core::Json::object();
    j["code"] = code.code;
    if (code.technical_detail) j["technicalDetail"] = *code.technical_detail;
    if (code.message) j["message"] = *code.message;
    j["retryable"] = code.retryable;
    return j;
}

core::Json case_import_result_json(const CaseImportResult& r) {
    std::vector<std::string> codes = r.warning_codes;
    // unique removes equal neighbours only, so the codes are sorted first. This works on a copy
    // and leaves the result's own list as it was.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    core::Json j = core::Json::object();
    j["caseId"] = r.case_id;
    j["materialRootId"] = r.material_root_id;
    j["existing"] = r.existing;
    j["registrationStatus"] = r.registration_status;
    j["inventoryScanId"] = r.inventory_scan_id;
    j["scanCompleteness"] = r.scan_completeness;
    j["observedCount"] = non_negative(r.observed_count);
    j["processableCount"] = non_negative(r.processable_count);
    j["excludedCount"] = non_negative(r.excluded_count);
    j["unsupportedCount"] = non_negative(r.unsupported_count);
    j["failedCount"] = non_negative(r.failed_count);
    j["analysisHandoffStatus"] = r.analysis_handoff_status;
    j["warningCodes"] = codes;
    return j;
}

// Call it once, where the failure happens: each call writes a line. The returned error keeps the
// text in full, and redact_detail shortens it when the error code is made.
CaseImportError report_case_import_persistence_failure(std::string_view operation, std::string_view error_text) {
    base::append_diagnostic_log_line(fmt::format(
        "[case-import] operation={} status=failed reason_code=persistence_failed error={}", operation, error_text));
    return CaseImportError{CaseImportError::Kind::persistence_failed, std::string(operation), std::string(error_text)};
}

// The typed overloads go through the text one, so the log line has a single format.
CaseImportError report_case_import_persistence_failure(std::string_view operation, const db::DbError& error) {
    return report_case_import_persistence_failure(operation, error.text());
}

CaseImportError report_case_import_persistence_failure(std::string_view operation,
                                                       const analysis_jobs::CaseWorkflowOutboxError& error) {
    return report_case_import_persistence_failure(operation, error.text());
}

CaseImportError report_case_import_persistence_failure(std::string_view operation,
                                                       const materials::InventoryError& error) {
    return report_case_import_persistence_failure(operation, error.text());
}

}  // namespace qm::case_import
