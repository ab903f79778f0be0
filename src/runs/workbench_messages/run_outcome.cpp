// The execution-report run outcome: the receipt record, the report check the
// receipt's version must still pass, the matching of receipts to the run, and
// the read that settles the outcome.
#include "runs/workbench_messages/run_outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "foundation/core/error.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/host_scope.h"
#include "sqlite3.h"

namespace qm::workbench_messages {
namespace {

// The record as it stands in the text; the kind is checked after decoding.
struct ReceiptDetailText {
    // The kind stays plain text at this stage, so that an unknown value gets its own error, naming
    // the two accepted variants, once the rest has decoded.
    std::string schema, kind, case_file_id, run_id, session_id, document_id;
    std::int64_t document_version = 0, document_revision = 0;
    std::string title;
    std::vector<std::string> source_references;
    bool source_appendix_valid = false;
    // A record without this field decodes to false, and the outcome then skips the board check for
    // that receipt.
    bool board_projection_expected = false;
    std::optional<std::string> correction_projection_status;
    // The baseline values are only carried over to the decoded detail; no match or outcome
    // decision in this code reads them.
    std::optional<std::string> baseline_document_id;
    std::optional<std::int64_t> baseline_document_version;
    std::optional<std::uint64_t> baseline_lead_limit;
};

}  // namespace
}  // namespace qm::workbench_messages

// A specialization must be declared in a namespace enclosing its template, so the module's
// namespaces are closed before it and reopened after it. It also has to come before the first
// decode of ReceiptDetailText, which would otherwise instantiate the primary template.
template <>
struct qm::core::JsonRecord<qm::workbench_messages::ReceiptDetailText> {
    using R = qm::workbench_messages::ReceiptDetailText;
    static constexpr std::string_view name = "ExecutionReportReceiptAuditDetail";
    // Decoding is strict: an unknown key makes the whole record fail, and the matching then drops
    // that receipt without an error. A field added where receipts are written must therefore be
    // added here as well, or those receipts stop counting.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::schema>("schema"),
        json_field<&R::kind>("kind"),
        json_field<&R::case_file_id>("caseFileId"),
        json_field<&R::run_id>("runId"),
        json_field<&R::session_id>("sessionId"),
        json_field<&R::document_id>("documentId"),
        json_field<&R::document_version>("documentVersion"),
        json_field<&R::document_revision>("documentRevision"),
        json_field<&R::title>("title"),
        json_field<&R::source_references>("sourceReferences"),
        json_field<&R::source_appendix_valid>("sourceAppendixValid"),
        json_field<&R::board_projection_expected>("boardProjectionExpected", {.use_default = true}),
        json_field<&R::correction_projection_status>("correctionProjectionStatus"),
        json_field<&R::baseline_document_id>("baselineDocumentId"),
        json_field<&R::baseline_document_version>("baselineDocumentVersion"),
        json_field<&R::baseline_lead_limit>("baselineLeadLimit"),
    };
};

namespace qm::workbench_messages {

namespace {

using Kind = ExecutionReportGenerationKind;

// These two spellings must stay equal to the ones the receipt decoder accepts. Whatever is not
// execution_report comes out as the leads text, so a third kind would need its own branch here and
// in shape_of.
std::string_view kind_text(Kind kind) {
    return kind == Kind::execution_report ? "execution_report" : "execution_leads_report";
}

// Holds views only. The headings point at string literals, and the text behind the title must live
// as long as the static shapes built from it.
struct ReportShape {
    std::string_view title;
    std::vector<std::string_view> headings;
};
// Both shapes are built once, on the first call, and live until the program ends, so callers may
// keep the reference.
const ReportShape& shape_of(Kind kind) {
    static const ReportShape work{execution_report_title(Kind::execution_report),
                                  {"一、执行要素", "二、执行依据与义务", "三、执行进程", "四、财产线索", "五、下一步",
                                   "执行材料指引"}};
    static const ReportShape leads{execution_report_title(Kind::execution_leads_report),
                                   {"一、线索与执行摘要", "二、已确认执行事项与下一步行动", "三、保全、回款与余额核对",
                                    "四、初步执行路径（待核验）", "五、证据、来源与待补缺口"}};
    return kind == Kind::execution_report ? work : leads;
}

constexpr std::string_view kAppendixHeading = "来源引用附录";
// The order matters: the contract check uses the first entry as the prefix of the references an
// appendix is obliged to list.
constexpr std::array<std::string_view, 3> kReferencePrefixes = {"case-overview:", "execution-material:",
                                                                "execution-preservation-anchor:"};

// Only ASCII characters qualify, so every byte of a Chinese character or full-width punctuation
// mark ends a token. References separated by 、 or enclosed in （） are split without further
// parsing. A dot or a slash ends a token too.
bool token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == ':' ||
           c == '_';
}
bool has_reference_prefix(std::string_view token) {
    return std::ranges::any_of(kReferencePrefixes, [&](std::string_view p) { return token.starts_with(p); });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Tests without repairing: an empty id or one with outer whitespace, such as " run-1", is refused
// rather than trimmed.
bool is_trimmed_id(std::string_view id) { return !id.empty() && core::trim_unicode_whitespace(id) == id; }

}  // namespace

// Works in two steps: the strict text record is decoded first, then its kind is turned into the
// enum and the remaining fields are moved over. Either step can fail, and both report a plain
// message.
std::expected<ExecutionReportReceiptAuditDetail, std::string> decode_execution_report_receipt_detail(
    std::string_view detail_json) {
    auto text = core::decode_json_text<ReceiptDetailText>(detail_json);
    if (!text) return std::unexpected(text.error().text());
    ExecutionReportReceiptAuditDetail out;
    if (text->kind == "execution_report")
        out.kind = Kind::execution_report;
    else if (text->kind == "execution_leads_report")
        out.kind = Kind::execution_leads_report;
    else
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected `execution_report` or `execution_leads_report`", text->kind));
    // The strings are moved from here on, so the decoded text must not be read again for them.
    out.schema = std::move(text->schema);
    out.case_file_id = std::move(text->case_file_id);
    out.run_id = std::move(text->run_id);
    out.session_id = std::move(text->session_id);
    out.document_id = std::move(text->document_id);
    out.document_version = text->document_version;
    out.document_revision = text->document_revision;
    out.title = std::move(text->title);
    out.source_references = std::move(text->source_references);
    out.source_appendix_valid = text->source_appendix_valid;
    out.board_projection_expected = text->board_projection_expected;
    out.correction_projection_status = std::move(text->correction_projection_status);
    out.baseline_document_id = std::move(text->baseline_document_id);
    out.baseline_document_version = text->baseline_document_version;
    out.baseline_lead_limit = text->baseline_lead_limit;
    return out;
}

// Cuts the text into runs of token characters and keeps those that begin with a known prefix, in
// order of appearance and with duplicates. For example, "见
// case-overview:c1、execution-material:m2-。" yields case-overview:c1 and execution-material:m2.
std::vector<std::string> parse_appendix_references(std::string_view appendix) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < appendix.size()) {
        if (!token_char(appendix[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < appendix.size() && token_char(appendix[i])) ++i;
        std::string_view token = appendix.substr(start, i - start);
        // The prefix must open the token, so "xcase-overview:c1" is ignored.
        if (!has_reference_prefix(token)) continue;
        while (!token.empty() && (token.back() == ':' || token.back() == '-')) token.remove_suffix(1);
        // The prefix is tested again because trimming may have eaten into it: a bare
        // "case-overview:" shrinks to "case-overview", no longer matches and is dropped.
        if (has_reference_prefix(token)) out.emplace_back(token);
    }
    return out;
}

// Returns none when each listed reference is allowed, which includes an empty list. Otherwise the
// unknown ones are named once each, in the order they were listed.
std::optional<std::string> unknown_appendix_references_message(const std::vector<std::string>& listed,
                                                                const std::unordered_set<std::string>& allowed) {
    std::vector<std::string> unknown;
    std::unordered_set<std::string> seen;
    for (const auto& ref : listed)
        if (!allowed.contains(ref) && seen.insert(ref).second) unknown.push_back(ref);
    if (unknown.empty()) return std::nullopt;
    // At most ten references are spelled out to bound the message. With 12 unknown ones, ten are
    // listed and "等 2 条" follows.
    const std::size_t shown = std::min<std::size_t>(unknown.size(), 10);
    std::string message = "附录含不在冻结输入里的引用：" +
                          join(std::vector<std::string>(unknown.begin(), unknown.begin() + static_cast<long>(shown)), "、");
    if (unknown.size() > 10) message += fmt::format("等 {} 条", unknown.size() - 10);
    return message;
}

// Collects every violation instead of stopping at the first, so one message can name them all.
// None means the report passes; callers must read a returned text as a refusal.
std::optional<std::string> check_execution_report_contract(Kind kind, std::string_view title, std::string_view body,
                                                           const std::vector<std::string>& frozen_references) {
    const ReportShape& shape = shape_of(kind);
    std::vector<std::string> messages;
    if (title != shape.title) messages.push_back(fmt::format("标题必须为「{}」", shape.title));
    // Headings are looked for as plain substrings, so neither their order nor their position in
    // the body is checked.
    std::vector<std::string> missing;
    for (std::string_view heading : shape.headings)
        if (body.find(heading) == std::string_view::npos) missing.emplace_back(heading);
    if (!missing.empty()) messages.push_back("缺少固定章节：" + join(missing, "、"));
    // The appendix runs from the first occurrence of its heading to the end of the body.
    // References that stand before that point do not count as listed.
    const std::size_t at = body.find(kAppendixHeading);
    if (at == std::string_view::npos) {
        messages.push_back("缺少「来源引用附录」");
    } else {
        const std::string_view appendix = body.substr(at);
        // With frozen references the appendix is checked against them. Without any, it must
        // instead say in words that sources are lacking, using one of the two fixed phrases.
        if (!frozen_references.empty()) {
            const std::vector<std::string> listed = parse_appendix_references(appendix);
            // An empty list does not end the checks, so the same message may go on to name the
            // missing case overview references.
            if (listed.empty()) messages.push_back("附录未列出任何稳定引用，请逐字照抄冻结输入里的 source_reference");
            const std::unordered_set<std::string> frozen(frozen_references.begin(), frozen_references.end());
            if (auto unknown = unknown_appendix_references_message(listed, frozen)) messages.push_back(std::move(*unknown));
            const std::unordered_set<std::string> listed_set(listed.begin(), listed.end());
            // Only case overview references are mandatory. With case-overview:c1 and
            // execution-material:m1 frozen, an appendix listing just the first passes, while one
            // listing just the second is refused.
            for (const auto& ref : frozen_references)
                if (ref.starts_with(kReferencePrefixes[0]) && !listed_set.contains(ref))
                    messages.push_back("附录必须包含案件总览引用 " + ref);
        } else if (appendix.find("尚缺") == std::string_view::npos &&
                   appendix.find("无可核验来源") == std::string_view::npos) {
            messages.push_back("来源为空时附录须写明「尚缺」或「无可核验来源」");
        }
    }
    if (messages.empty()) return std::nullopt;
    return join(messages, "；");
}

// A row survives only if its receipt agrees with the run, with the stored document version and
// with the report contract. Rows that fail are left out silently, so an empty result does not tell
// which test failed.
std::vector<ExecutionReportReceiptAuditDetail> match_execution_report_receipts(
    const ExecutionReportRunOutcomeInput& input, const std::vector<ReceiptCandidateRow>& rows) {
    std::vector<ExecutionReportReceiptAuditDetail> out;
    for (const auto& row : rows) {
        auto detail = decode_execution_report_receipt_detail(row.detail_json);
        // An unreadable receipt counts as no receipt; it does not fail the read of the others.
        if (!detail) continue;
        if (detail->schema != kReceiptSchema || detail->kind != input.kind) continue;
        if (detail->case_file_id != input.case_file_id || detail->run_id != input.run_id ||
            detail->session_id != input.session_id)
            continue;
        // Receipts are joined to rows by document, not by version, so each receipt meets each of
        // the run's versions of that document. With versions 1 and 2 and a receipt for each there
        // are four rows, and this comparison leaves the two true pairs.
        if (detail->document_id != row.document_id || detail->document_version != row.version ||
            detail->title != row.title)
            continue;
        // The stored flag is necessary but not sufficient: the body is checked again on the next
        // line, against the references the receipt itself recorded.
        if (!detail->source_appendix_valid) continue;
        if (check_execution_report_contract(detail->kind, detail->title, row.body, detail->source_references)) continue;
        out.push_back(std::move(*detail));
    }
    return out;
}

// All six top-level keys are written in every case, with null for an absent receipt, reason or
// message, so a reader can tell "none" from a missing key.
core::Json outcome_to_json(const ExecutionReportRunOutcome& o) {
    core::Json j = core::Json::object();
    j["kind"] = std::string(kind_text(o.kind));
    j["runId"] = o.run_id;
    j["state"] = o.state;
    if (o.receipt) {
        core::Json r = core::Json::object();
        r["documentId"] = o.receipt->document_id;
        r["documentVersion"] = o.receipt->document_version;
        r["documentRevision"] = o.receipt->document_revision;
        r["title"] = o.receipt->title;
        r["sourceAppendixValid"] = o.receipt->source_appendix_valid;
        j["receipt"] = std::move(r);
    } else {
        j["receipt"] = nullptr;
    }
    j["reasonCode"] = o.reason_code ? core::Json(*o.reason_code) : core::Json(nullptr);
    j["lastFailureMessage"] = o.last_failure_message ? core::Json(*o.last_failure_message) : core::Json(nullptr);
    return j;
}

bool report_run_ids_are_trimmed(const ExecutionReportRunOutcomeInput& input) {
    return is_trimmed_id(input.case_file_id) && is_trimmed_id(input.workspace_id) && is_trimmed_id(input.session_id) &&
           is_trimmed_id(input.run_id);
}

// Leaves the receipt and the failure message unset; a caller that has them fills them in
// afterwards.
ExecutionReportRunOutcome report_run_outcome_with_code(const ExecutionReportRunOutcomeInput& input,
                                                       std::string_view state,
                                                       std::optional<std::string_view> reason_code) {
    ExecutionReportRunOutcome out;
    out.kind = input.kind;
    out.run_id = input.run_id;
    out.state = std::string(state);
    if (reason_code) out.reason_code = std::string(*reason_code);
    return out;
}

// A single successful save_artifact call gives none, whatever other calls did and in whatever
// order. Without a success the text depends on whether the tool was called at all: two failed
// saves give the refusal text, while no save, or only other tools, gives the text that no report
// was produced.
std::optional<std::string> report_save_failure_text(const std::vector<RunToolReceipt>& receipts) {
    bool any = false;
    for (const auto& r : receipts) {
        if (r.tool_name != "save_artifact") continue;
        any = true;
        if (r.outcome == "succeeded") return std::nullopt;
    }
    if (!any) return std::string("本轮 AI 未产出报告");
    // The tool receipts keep no refusal reason.
    return std::string("写入执行工作报告被拒：工具未返回错误原因");
}

// Called when no receipt was valid. No failure text means a save did succeed, so the receipt
// itself is missing or invalid; otherwise the text is passed on under the exit gate code.
ReceiptGap receipt_gap_reason(const std::optional<std::string>& failure_text) {
    if (!failure_text) return {"execution_report_receipt_missing_or_invalid", std::nullopt};
    return {"execution_report_exit_gate_failed", failure_text};
}

namespace {

// The run's state, none when the run is not of this case, workspace and
// session; a failed read is the database error.
db::DbResult<std::optional<std::string>> read_run_state(db::Connection& conn, std::string_view space,
                                                        const ExecutionReportRunOutcomeInput& in) {
    // The joins tie the run to its session, conversation, workspace and case within one data
    // space. An archived conversation or workspace yields no row, so its runs are treated like
    // runs out of scope.
    auto st = QM_TRY(conn.query(
        "SELECT r.state FROM agent_runs r "
        "JOIN workbench_conversation_sessions cs ON cs.session_id = r.session_id "
        "JOIN workbench_conversations c ON c.id = cs.conversation_id AND c.data_space_id = r.data_space_id "
        " AND c.archived_at IS NULL "
        "JOIN workbench_workspaces w ON w.id = c.workspace_id AND w.data_space_id = r.data_space_id "
        " AND w.archived_at IS NULL "
        "WHERE r.id = ?1 AND r.session_id = ?2 AND r.data_space_id = ?3 AND w.id = ?4 AND w.case_id = ?5 LIMIT 1",
        in.run_id, in.session_id, space, in.workspace_id, in.case_file_id));
    if (!QM_TRY(st.step())) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
}

db::DbResult<std::vector<ReceiptCandidateRow>> read_receipt_candidates(db::Connection& conn, std::string_view space,
                                                                       const ExecutionReportRunOutcomeInput& in) {
    // The inner joins drop a version that has no receipt event, and they repeat a version for each
    // receipt event of its document. No order is requested, so callers must not rely on which row
    // comes first.
    auto st = QM_TRY(conn.query(
        "SELECT d.id, d.title, v.version, v.body, a.detail_json FROM workbench_documents d "
        "JOIN workbench_document_versions v ON v.document_id = d.id AND v.source_run_id = ?1 "
        " AND v.source_session_id = ?2 "
        "JOIN workbench_audit_events a ON a.data_space_id = d.data_space_id AND a.workspace_id = d.workspace_id "
        " AND a.subject_kind = 'document' AND a.subject_id = d.id AND a.action = 'execution_report_receipt' "
        "WHERE d.data_space_id = ?3 AND d.workspace_id = ?4 AND d.archived_at IS NULL",
        in.run_id, in.session_id, space, in.workspace_id));
    std::vector<ReceiptCandidateRow> rows;
    while (QM_TRY(st.step())) {
        // SQLite stores a text version in the INTEGER column as it stands; a
        // row like that is unreadable, not version 0.
        if (st.column_type(2) != SQLITE_INTEGER)
            return std::unexpected(db::DbError::other("workbench_document_versions.version is not an integer"));
        // The column numbers follow the SELECT list above; reordering one requires reordering the
        // other.
        rows.push_back({st.column_text(0), st.column_text(1), st.column_int64(2), st.column_text(3), st.column_text(4)});
    }
    return rows;
}

// Whether the board was projected from the receipt's version or from a
// version with the same body.
db::DbResult<bool> board_in_place(db::Connection& conn, std::string_view space, std::string_view case_id,
                                  const ExecutionReportReceiptAuditDetail& receipt) {
    // The shared SQL fragment has to continue directly after "SELECT 1" and leave room for the
    // LIMIT. It takes its four values in this order: data space, case, document, version.
    auto st = QM_TRY(conn.query("SELECT 1 " + std::string(kBoardProjectionOfVersionSql) + " LIMIT 1", space, case_id,
                                receipt.document_id, receipt.document_version));
    return QM_TRY(st.step());
}

db::DbResult<std::vector<RunToolReceipt>> read_tool_receipts(db::Connection& conn,
                                                              const ExecutionReportRunOutcomeInput& in) {
    // The order gives a stable reading sequence, but the failure summary looks only at tool names
    // and outcomes and does not depend on it.
    auto st = QM_TRY(conn.query(
        "SELECT tool_name, outcome FROM agent_tool_receipts WHERE run_id = ?1 AND session_id = ?2 "
        "ORDER BY run_event_sequence, created_at",
        in.run_id, in.session_id));
    std::vector<RunToolReceipt> out;
    while (QM_TRY(st.step())) out.push_back({st.column_text(0), st.column_text(1)});
    return out;
}

}  // namespace

// The order of the steps sets which answer wins: host availability, id form, run scope, run state,
// receipts, and last the board or the tool receipts. An unavailable host and a rejected scope are
// errors; everything else, failed and cancelled runs included, is a regular outcome.
std::expected<ExecutionReportRunOutcome, std::string> execution_report_run_outcome(
    const db::V5Database& database, const ExecutionReportRunOutcomeInput& input) {
    // Every failed read becomes the same fixed text, so the database's own error does not reach
    // the caller.
    const auto unavailable = [] { return std::unexpected(std::string(kHostUnavailable)); };
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return unavailable();
    if (!report_run_ids_are_trimmed(input)) return std::unexpected(std::string(kScopeRejected));
    auto conn = database.acquire();
    if (!conn) return unavailable();

    auto state = read_run_state(conn->get(), *space, input);
    if (!state) return unavailable();
    // The outer level, tested just before, is a failed read; this one is a read that found no run
    // in scope. Both must be checked before the double dereference below.
    if (!*state) return std::unexpected(std::string(kScopeRejected));
    const std::string& s = **state;
    // An unfinished run is answered without reading receipts, so a report it has already saved is
    // not announced yet.
    if (s == "accepted" || s == "running") return report_run_outcome_with_code(input, "running", std::nullopt);
    if (s == "paused") return report_run_outcome_with_code(input, "partial", "execution_report_run_paused");
    if (s == "failed") return report_run_outcome_with_code(input, "failed", "execution_report_run_failed");
    if (s == "cancelled") return report_run_outcome_with_code(input, "cancelled", "execution_report_run_cancelled");
    // Only a completed run goes on to the receipts. A state this code does not know is reported as
    // partial with its own reason, not as failed.
    if (s != "completed") return report_run_outcome_with_code(input, "partial", "execution_report_run_state_unknown");

    auto rows = read_receipt_candidates(conn->get(), *space, input);
    if (!rows) return unavailable();
    std::vector<ExecutionReportReceiptAuditDetail> valid;
    for (const auto& row : *rows) {
        // One row is passed per call, so the result holds at most one receipt and taking its front
        // is enough.
        auto matched = match_execution_report_receipts(input, {row});
        if (matched.empty()) continue;
        valid.push_back(std::move(matched.front()));
    }
    // Two valid receipts, for instance for two versions saved in the same run, leave no single
    // report to name, so neither is returned.
    if (valid.size() > 1)
        return report_run_outcome_with_code(input, "partial", "execution_report_receipt_ambiguous");
    if (valid.size() == 1) {
        const auto& detail = valid.front();
        ExecutionReportRunOutcome out = report_run_outcome_with_code(input, "succeeded", std::nullopt);
        // The receipt is attached before the board is looked at, so a partial outcome caused by
        // the board still names the saved version.
        out.receipt = ExecutionReportRunReceipt{detail.document_id, detail.document_version, detail.document_revision,
                                                detail.title, detail.source_appendix_valid};
        // A leads report never waits for the board, whatever its receipt says. A work report waits
        // only if its receipt expects a projection.
        if (input.kind == Kind::execution_leads_report || !detail.board_projection_expected) return out;
        // A board check that cannot be read is never taken for a board in place.
        auto in_place = board_in_place(conn->get(), *space, input.case_file_id, detail);
        if (!in_place) return unavailable();
        if (*in_place) return out;
        // Only the state, reason and message change here: the report is saved, but the board does
        // not yet reflect it.
        out.state = "partial";
        out.reason_code = "execution_board_projection_pending";
        out.last_failure_message = std::string(kBoardPendingText);
        return out;
    }

    // Reached only when no receipt was valid. The tool receipts explain the gap and cannot turn
    // the outcome into a success.
    auto tools = read_tool_receipts(conn->get(), input);
    if (!tools) return unavailable();
    // For a run that never called save_artifact this gives execution_report_exit_gate_failed with
    // "本轮 AI 未产出报告". After a successful save it gives execution_report_receipt_missing_or_invalid
    // and no message.
    ReceiptGap gap = receipt_gap_reason(report_save_failure_text(*tools));
    ExecutionReportRunOutcome out = report_run_outcome_with_code(input, "partial", gap.reason_code);
    out.last_failure_message = std::move(gap.message);
    return out;
}

}  // namespace qm::workbench_messages
