/*
 * Works out how the leads of one report version differ from those of the earlier version its run
 * started from. load_report_lead_delta drives the whole path: it finds the receipt stored for the
 * version, takes the baseline document, version and lead limit from it, rebuilds the baseline
 * leads from that version's body, and compares them with the caller's rows. Nothing is cached
 * between calls, so the baseline is parsed afresh each time. A database or body read failure
 * travels up as an error, while a missing, unusable or unparsable baseline gives an empty
 * optional. The JSON builders turn the baseline and the delta into output objects.
 */
#include "enforcement/execution_deadlines/report_lead_delta.h"

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "enforcement/execution_deadlines/report_quality.h"
#include "enforcement/execution_ledgers/execution_reads.h"

namespace qm::execution_deadlines {

namespace {

using core::Json;

// Absent values become JSON null, so the "from" and "to" keys are present in every field change.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The gaps between the ranges matter: ASCII digits (0x30 to 0x39) and letters fall outside them,
// and so do the full-width digits and letters between 0xFF10 and 0xFF5A. These characters
// therefore still tell two leads apart. Full-width forms are not folded, so "１" and "1" stay
// different.
bool is_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E) || c == 0xB7 || (c >= 0x2010 && c <= 0x2027) || c == 0x2039 || c == 0x203A ||
           c == 0x2045 || c == 0x2046 || (c >= 0x3001 && c <= 0x3003) || (c >= 0x3008 && c <= 0x3011) ||
           (c >= 0x3014 && c <= 0x301F) || c == 0x3030 || c == 0x303D || c == 0x30FB ||
           (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
           (c >= 0xFF5B && c <= 0xFF65);
}

}  // namespace

std::expected<BaselineReceipt, core::JsonError> baseline_receipt_from_json(std::string_view detail) {
    return core::decode_json_text<BaselineReceipt>(detail);
}

db::DbResult<std::optional<BaselineReceipt>> read_baseline_receipt(db::Connection& conn,
                                                                   std::string_view data_space_id,
                                                                   std::string_view case_file_id,
                                                                   std::string_view document_id, int64_t version) {
    // A receipt counts only if its JSON names the same case, document and version as the
    // arguments, and the same run and session as the stored version row. SQL equality with NULL is
    // not true, so a version without a run or session id yields no receipt. JSON true is extracted
    // as 1, hence the comparison for sourceAppendixValid. A receipt without
    // correctionProjectionStatus is treated as "saved".
    auto st = conn.query(
        "SELECT a.detail_json FROM workbench_audit_events a "
        "JOIN workbench_documents d ON d.id = a.subject_id AND d.data_space_id = a.data_space_id "
        "AND d.workspace_id = a.workspace_id AND d.archived_at IS NULL AND d.title = ?5 "
        "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
        "AND w.case_id = ?2 AND w.archived_at IS NULL "
        "JOIN workbench_document_versions v ON v.document_id = d.id AND v.version = ?4 "
        "WHERE a.data_space_id = ?1 AND a.subject_kind = 'document' AND a.subject_id = ?3 "
        "AND a.action = 'execution_report_receipt' AND json_valid(a.detail_json) "
        "AND json_extract(a.detail_json, '$.schema') = 'execution_report_receipt/v1' "
        "AND json_extract(a.detail_json, '$.kind') = 'execution_report' "
        "AND json_extract(a.detail_json, '$.caseFileId') = ?2 AND json_extract(a.detail_json, '$.documentId') = ?3 "
        "AND json_extract(a.detail_json, '$.documentVersion') = ?4 "
        "AND json_extract(a.detail_json, '$.runId') = v.source_run_id "
        "AND json_extract(a.detail_json, '$.sessionId') = v.source_session_id "
        "AND json_extract(a.detail_json, '$.sourceAppendixValid') = 1 "
        "AND coalesce(json_extract(a.detail_json, '$.correctionProjectionStatus'), 'saved') IN ('saved', 'partial')",
        data_space_id, case_file_id, document_id, version, execution_ledgers::kExecutionWorkReportTitle);
    if (!st) return std::unexpected(st.error());
    std::optional<BaselineReceipt> common;
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        auto receipt = baseline_receipt_from_json(st->column_text(0));
        // A receipt that does not decode ends the search with none, even if an earlier row was
        // good, and is not reported as a database error.
        if (!receipt) {
            base::append_diagnostic_log_line("[execution-delta] invalid baseline receipt");
            return std::optional<BaselineReceipt>{};
        }
        // Several identical receipts are accepted. Comparing each with the one before is enough,
        // because equality carries along the chain.
        if (common && !(*common == *receipt)) {
            base::append_diagnostic_log_line("[execution-delta] conflicting baseline receipts");
            return std::optional<BaselineReceipt>{};
        }
        common = std::move(*receipt);
    }
    // Still empty when the query gave no row, which the caller sees the same way as a rejected
    // receipt.
    return common;
}

Json report_lead_baseline_json(const ReportLeadBaseline& b) {
    Json leads = Json::array();
    for (const auto& l : b.leads) leads.push_back(report_row_json(l));
    Json j = Json::object();
    j["documentId"] = b.document_id;
    j["documentVersion"] = b.document_version;
    j["savedAt"] = b.saved_at;
    j["leads"] = std::move(leads);
    j["omittedCount"] = b.omitted_count;
    return j;
}

std::optional<ReportLeadBaseline> build_report_lead_baseline(std::string_view document_id, int64_t version,
                                                             std::string_view saved_at, std::string_view body,
                                                             uint64_t lead_limit) {
    const auto parsed = parse_execution_report_sections(body);
    // An empty baseline would not do here: every current lead would then show up as added.
    if (parsed.section_errors.contains("lead")) return std::nullopt;
    ReportLeadBaseline b{std::string(document_id), version, std::string(saved_at), {}, 0};
    for (const auto& lead : parsed.leads) {
        // Skipped before the limit is checked, so placeholders neither use up a slot nor count as
        // omitted. With a limit of 60 and 63 real leads, the first 60 are kept in table order and
        // omitted_count becomes 3.
        if (is_lead_placeholder_row(lead)) continue;
        if (b.leads.size() < lead_limit)
            b.leads.push_back(lead);
        else
            ++b.omitted_count;
    }
    return b;
}

std::expected<std::optional<ReportLeadBaseline>, std::string> load_report_lead_baseline(
    db::Connection& conn, std::string_view data_space_id,
    std::string_view case_file_id, std::string_view document_id, int64_t version, uint64_t lead_limit) {
    using Out = std::optional<ReportLeadBaseline>;
    constexpr std::string_view kFailed = "读取执行复查基线版本失败";
    // This query ties the version to the case and to a live document and workspace. The body read
    // further down receives no case id, so it must stay behind this check.
    auto st = conn.query(
        "SELECT v.created_at FROM workbench_document_versions v "
        "JOIN workbench_documents d ON d.id = v.document_id AND d.data_space_id = ?1 AND d.archived_at IS NULL "
        "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = ?1 AND w.case_id = ?2 "
        "AND w.archived_at IS NULL WHERE v.document_id = ?3 AND v.version = ?4",
        data_space_id, case_file_id, document_id, version);
    if (!st) return std::unexpected(std::string(kFailed));
    auto step = st->step();
    if (!step) return std::unexpected(std::string(kFailed));
    if (!*step) {
        base::append_diagnostic_log_line("[execution-delta] baseline version unavailable");
        return Out{};
    }
    const std::string saved_at = st->column_text(0);
    auto body = execution_ledgers::read_execution_report_body(
        conn, data_space_id, execution_ledgers::ExecutionReportVersion{std::string(document_id), version});
    // The body reader's own message is passed on, while failures of the query above share kFailed.
    if (!body) return std::unexpected(body.error());
    return build_report_lead_baseline(document_id, version, saved_at, *body, lead_limit);
}

Json report_lead_delta_json(const ReportLeadDelta& d) {
    Json added = Json::array(), changed = Json::array(), reworded = Json::array(), removed = Json::array();
    for (const auto& l : d.added) added.push_back(report_row_json(l));
    for (const auto& c : d.changed) {
        Json fields = Json::array();
        for (const auto& f : c.fields) {
            Json fj = Json::object();
            fj["field"] = f.field;
            fj["from"] = opt(f.from);
            fj["to"] = opt(f.to);
            fields.push_back(std::move(fj));
        }
        Json cj = Json::object();
        cj["lead"] = report_row_json(c.lead);
        cj["fields"] = std::move(fields);
        changed.push_back(std::move(cj));
    }
    for (const auto& r : d.reworded) {
        Json rj = Json::object();
        rj["before"] = report_row_json(r.before);
        rj["after"] = report_row_json(r.after);
        reworded.push_back(std::move(rj));
    }
    for (const auto& l : d.removed) removed.push_back(report_row_json(l));
    Json j = Json::object();
    j["baselineVersion"] = d.baseline_version;
    j["baselineSavedAt"] = d.baseline_saved_at;
    j["added"] = std::move(added);
    j["changed"] = std::move(changed);
    j["reworded"] = std::move(reworded);
    j["removed"] = std::move(removed);
    j["unchangedCount"] = d.unchanged_count;
    return j;
}

// Copies the original bytes of each kept character, with no case folding: "工商银行 账户（尾号1234）"
// becomes "工商银行账户尾号1234", but "ABC" and "abc" remain different keys. Content made only of spaces
// and punctuation gives an empty key.
std::string normalize_lead_content(std::string_view content) {
    std::string out;
    for (auto it = core::Utf8Scalars(content).begin(); it != core::Utf8Scalars(content).end(); ++it) {
        const char32_t c = it->scalar;
        if (core::is_unicode_whitespace(c) || is_punctuation(c)) continue;
        out.append(content.substr(it.offset(), it->length));
    }
    return out;
}

// Works in two passes: the first pairs leads by debtor and content key, the second tries to pair
// what is left by debtor and kind. Each baseline lead ends up in exactly one of unchanged,
// changed, reworded or removed, and each current lead that is no placeholder in one of unchanged,
// changed, reworded or added.
std::optional<ReportLeadDelta> compute_report_lead_delta(const ReportLeadBaseline& baseline,
                                                         const ParsedExecutionReport& current_parsed,
                                                         const std::vector<ReportLeadRow>& current_leads) {
    // Without this check an unreadable current table could make the baseline leads look removed.
    // The parsed report serves only for this test; the rows compared come from current_leads.
    if (current_parsed.section_errors.contains("lead")) return std::nullopt;
    ReportLeadDelta d;
    d.baseline_version = baseline.document_version;
    d.baseline_saved_at = baseline.saved_at;
    // Lets a baseline lead be used once only, so duplicates pair one to one: two equal leads in
    // the baseline and three in the current rows give two matches and one added.
    std::vector<bool> matched(baseline.leads.size(), false);
    // Runs parallel to baseline.leads by index, so each key is computed once and not again for
    // every current lead.
    std::vector<std::string> baseline_keys;
    for (const auto& b : baseline.leads) baseline_keys.push_back(normalize_lead_content(b.content));
    for (const auto& lead : current_leads) {
        if (is_lead_placeholder_row(lead)) continue;
        const std::string key = normalize_lead_content(lead.content);
        // The size of the list stands for "not found".
        size_t found = baseline.leads.size();
        for (size_t i = 0; i < baseline.leads.size(); ++i)
            if (!matched[i] && baseline.leads[i].debtor == lead.debtor && baseline_keys[i] == key) {
                found = i;
                break;
            }
        if (found == baseline.leads.size()) {
            d.added.push_back(lead);
            continue;
        }
        matched[found] = true;
        const auto& b = baseline.leads[found];
        // Only kind, status, source and source date are compared. A lead whose executability,
        // suggested action, or content spacing and punctuation alone differ counts as unchanged.
        // An absent value and an empty string are different, except for a baseline source date.
        std::vector<ReportLeadFieldChange> fields;
        if (b.lead_kind != lead.lead_kind) fields.push_back({"线索类型", b.lead_kind, lead.lead_kind});
        if (b.status != lead.status) fields.push_back({"状态", b.status, lead.status});
        if (b.source != lead.source) fields.push_back({"来源", b.source, lead.source});
        // A source date added where the baseline had none is no change.
        if (b.source_date && !b.source_date->empty() && b.source_date != lead.source_date)
            fields.push_back({"来源日期", b.source_date, lead.source_date});
        if (fields.empty())
            ++d.unchanged_count;
        else
            d.changed.push_back({lead, std::move(fields)});
    }
    // Second pass, which needs the complete added list. A baseline lead "尾号1234账户" and a current
    // "尾号1234账户已冻结" have different keys, so the first pass puts the latter in added; with equal
    // debtor and kind they become one rewording here.
    for (size_t i = 0; i < baseline.leads.size(); ++i) {
        if (matched[i]) continue;
        const auto& b = baseline.leads[i];
        // Takes the first candidate in report order. Two absent debtors compare equal.
        auto it = std::find_if(d.added.begin(), d.added.end(), [&](const ReportLeadRow& a) {
            return a.debtor == b.debtor && a.lead_kind == b.lead_kind;
        });
        if (it == d.added.end()) {
            d.removed.push_back(b);
            continue;
        }
        // The row must be copied before the erase, which invalidates the iterator. Erasing it
        // keeps one current lead from serving two rewordings or also being listed as added.
        d.reworded.push_back({b, *it});
        d.added.erase(it);
    }
    return d;
}

std::expected<std::optional<ReportLeadDelta>, std::string> load_report_lead_delta(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view document_id, int64_t version, const std::vector<ReportLeadRow>& current_leads) {
    using Out = std::optional<ReportLeadDelta>;
    auto conn = database.acquire();
    if (!conn) return std::unexpected(std::string("读取执行复查当前版本失败"));
    auto receipt = read_baseline_receipt(conn->get(), data_space_id, case_file_id, document_id, version);
    if (!receipt) return std::unexpected(std::string("读取执行复查回执失败"));
    if (!*receipt) return Out{};
    const auto& r = **receipt;
    // All three values are optional in the receipt, so each is tested before it is dereferenced. A
    // limit of 60 passes; 0 or 61 gives no delta, not an error.
    if (!r.baseline_document_id || !r.baseline_document_version || !r.baseline_lead_limit ||
        *r.baseline_document_version < 1 || *r.baseline_lead_limit < 1 || *r.baseline_lead_limit > 60)
        return Out{};
    // Uses the limit recorded in the receipt, so the baseline is cut at the point noted for that
    // run.
    auto baseline = load_report_lead_baseline(conn->get(), data_space_id, case_file_id,
                                              *r.baseline_document_id, *r.baseline_document_version,
                                              *r.baseline_lead_limit);
    if (!baseline) return std::unexpected(baseline.error());
    if (!*baseline) return Out{};
    // The current body is read only to learn whether its lead section parses.
    auto body = execution_ledgers::read_execution_report_body(
        conn->get(), data_space_id, execution_ledgers::ExecutionReportVersion{std::string(document_id), version});
    if (!body) return std::unexpected(body.error());
    return compute_report_lead_delta(**baseline, parse_execution_report_sections(*body), current_leads);
}

}  // namespace qm::execution_deadlines
