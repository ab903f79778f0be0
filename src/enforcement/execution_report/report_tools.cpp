/*
 * Builds the tools an agent turn on a case's execution page may call, and implements three of
 * them: reading one workspace section, saving a report or a correction of one, and submitting the
 * board. execution_tab_tool_set chooses them from the page context and the kind of turn, and each
 * of the three checks the case and run binding before it reads or writes case data. A save
 * validates its text first, then writes version and receipt in one transaction. A new report's
 * board and section rows follow after that commit, so their failure only makes the answer partial,
 * while a correction writes them inside it. Reader and correction save share a read record, which
 * ties a correction to a complete read of the same revision.
 */
#include "enforcement/execution_report/report_tools.h"

#include <algorithm>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/material_tools.h"
#include "foundation/commands/event_hub.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "enforcement/execution_deadlines/execution_report_sections.h"
#include "enforcement/execution_deadlines/report_lead_delta.h"
#include "enforcement/execution_deadlines/report_quality.h"
#include "enforcement/execution_leads/lead_research.h"
#include "enforcement/execution_report/board.h"
#include "enforcement/execution_report/report_contract.h"
#include "enforcement/execution_report/report_input.h"
#include "enforcement/execution_report/execution_context.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "enforcement/execution_report/execution_tool_rows.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/save_outcomes.h"
#include "foundation/workbench_events/change_events.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/run_outcome.h"

namespace qm::execution_report {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// Mostly for what the agent can cure by calling again with other arguments or in another order;
// internal below is for broken or changed state.
std::unexpected<HostToolError> arg_error(std::string message) {
    return std::unexpected(HostToolError::invalid_arguments(std::move(message)));
}
std::unexpected<HostToolError> internal(std::string message) {
    return std::unexpected(HostToolError::internal(std::move(message)));
}
std::unexpected<HostToolError> database_error(const db::DbError& error) {
    return std::unexpected(HostToolError::from_database(error));
}

// The program's event hub; none where no window runs (tests, lower modules).
commands::EventHub* event_hub(const host_tools::ToolCallContext& context) {
    return workbench_events::application_event_hub(context.managed_state);
}

// The schema is closed: it admits no member outside properties, so each name in required must also
// be a key there.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    schema["required"] = required;
    schema["type"] = "object";
    return schema;
}
// An enum with a single entry tells the agent the exact text to send, as for the bound section and
// the fixed report title.
Json one_of(std::string value) { return Json{{"enum", Json::array({std::move(value)})}, {"type", "string"}}; }

// touched adds the id of a written document to the effects; only the report save passes one.
ToolOutput answer(const Json& value, std::optional<std::string> touched = std::nullopt) {
    ToolOutput out;
    out.content = core::canonical_json_text(value);
    if (touched) out.effects.push_back(host_tools::WrittenDocumentId{*touched});
    return out;
}

// Covers 0x00 to 0x1F and 0x7F to 0x9F, so a tab (0x09) counts as a control character too.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A text argument trimmed and checked: "缺少有效 <name>" when missing or
// empty, "<name> 不符合执行报告合同" when too long or holding a refused
// character (carriage returns and line feeds allowed where `lines`).
ToolResult<std::string> text_argument(const Json& arguments, const std::string& name, size_t limit, bool lines) {
    const std::string* text = core::json_text_member_ptr(arguments, name);
    if (text == nullptr) return arg_error("缺少有效 " + name);
    // Trimming comes before the empty test, so an argument of blanks alone fails like a missing
    // one, and the caller gets the trimmed text.
    const std::string value(core::trim_unicode_whitespace(*text));
    if (value.empty()) return arg_error("缺少有效 " + name);
    // The limit counts Unicode scalars, not bytes: a title of 200 Chinese characters takes 600
    // bytes in UTF-8 and still passes a limit of 200.
    if (core::count_scalars(value) > limit) return arg_error(name + " 不符合执行报告合同");
    for (size_t at = 0; at < value.size();) {
        const core::Utf8Step step = core::decode_utf8_at(value, at);
        // A step of length 0 would leave the position where it is, and the loop would never end.
        if (step.length == 0) break;
        const char32_t c = step.scalar;
        // With lines set, only the two line-break characters are let through; a tab in a report
        // body is still refused.
        if (is_control(c) && !(lines && (c == U'\r' || c == U'\n'))) return arg_error(name + " 不符合执行报告合同");
        at += step.length;
    }
    return value;
}

// -------------------------------------------------------- workspace context

// The independently verified property leads of the case's latest lead
// research: the findings of its confirmed subjects, as the lead report lists
// them; none for a case without a research run.
ToolResult<Json> verified_independent_leads(const ExecutionToolScope& scope) {
    auto latest = execution_leads::list_execution_lead_research(*scope.database, scope.data_space_id,
                                                                scope.case_file_id);
    // A failed read ends the call, while a case without research gives a null value, passed on as
    // nullptr so that the row builder can tell the two apart.
    if (!latest) return internal("执行线索上下文已失效:" + latest.error().text());
    return execution_leads::execution_lead_report_rows(latest->is_null() ? nullptr : &*latest);
}


// Bound to one section for its whole life. The call repeats that section as its argument, and the
// answer comes from the live view or, for two sections, from the frozen report input.
class WorkspaceContextTool final : public host_tools::HostTool {
public:
    WorkspaceContextTool(ExecutionToolScope scope, std::string section, std::optional<Json> frozen)
        : scope_(std::move(scope)), section_(std::move(section)), frozen_(std::move(frozen)) {}
    std::string name() const override { return "get_execution_workspace_context"; }
    std::string description() const override {
        return "读取本轮 Host 冻结的当前案件、当前执行标签 section 投影；只返回同案执行账本的稳定身份、来源标签与已验证字段，"
               "材料正文请用 read_case_doc 读取。";
    }
    Json input_schema() const override { return object_schema(Json{{"section", one_of(section_)}}, {"section"}); }
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        // Each test guards the next one: the member is looked up only in an object, and read as
        // text only once it is known to be a string.
        if (!arguments.is_object() || !arguments.contains("section") || !arguments["section"].is_string() ||
            arguments["section"].get<std::string>() != section_)
            return arg_error("只能读取本轮当前执行标签对应的 section");
        if (auto bound = check_execution_tool_binding(*scope_.database, scope_.data_space_id, scope_.case_file_id,
                                                      scope_.binding, context);
            !bound)
            return std::unexpected(bound.error());
        // The view loader is supplied with the scope; an unset one is reported with the same
        // prefix as a load that fails.
        if (!scope_.load_view) return internal("执行上下文已失效:执行工作区持久化失败");
        auto view = scope_.load_view(*scope_.database, scope_.data_space_id, scope_.case_file_id);
        if (!view) return internal("执行上下文已失效:" + view.error());
        const Json& v = *view;
        // Returns a copy, or an empty array where the key is missing or holds something else, so
        // the loops and size counts below need no checks of their own.
        auto list = [&](const char* key) { return v.contains(key) && v[key].is_array() ? v[key] : Json::array(); };
        Json out = Json::object();
        out["section"] = section_;
        out["sourceLabel"] = "Host verified execution workspace projection";
        // The leads tab reads the latest research also when its answer is the
        // frozen input: a research whose rows cannot be read ends the call.
        std::optional<Json> leads;
        if (section_ == "leads") {
            auto read = verified_independent_leads(scope_);
            if (!read) return std::unexpected(read.error());
            leads = std::move(*read);
        }
        // Frozen input replaces the live view only for the leads and report sections; the other
        // sections are projected live even when a frozen input is held.
        const bool frozen_section = frozen_ && (section_ == "leads" || section_ == "report");
        if (frozen_section) {
            out["sourceLabel"] = "Host frozen execution report input";
            out["reportInput"] = *frozen_;
        } else if (section_ == "overview") {
            const Json baseline = v.value("baseline", Json::object());
            out["overview"] = v.value("overview", Json::object());
            out["confirmedBaseline"] = baseline;
            // Like list above, but for arrays nested in an object other than the view; a missing
            // or wrongly typed member counts as 0.
            auto count = [](const Json& j, const char* key) {
                return j.contains(key) && j[key].is_array() ? j[key].size() : size_t{0};
            };
            size_t active = 0;
            // A repayment is active while deletedAt is absent or null. Of three repayments with
            // one deletedAt set, activeRepayments is 2; the progress section filters by the same
            // test.
            for (const auto& r : list("repayments"))
                if (!r.contains("deletedAt") || r["deletedAt"].is_null()) ++active;
            out["counts"] = Json{{"activeRepayments", active},
                                 {"confirmedMonetaryObligations", count(baseline, "monetaryObligations")},
                                 {"confirmedNonMonetaryObligations", count(baseline, "nonMonetaryObligations")},
                                 {"confirmedPreservations", count(v.value("preservations", Json::object()), "measures")},
                                 {"confirmedTitles", count(baseline, "titles")},
                                 {"progressEvents", list("progressEvents").size()},
                                 {"workRecords", list("workRecords").size()}};
        } else if (section_ == "progress") {
            Json repayments = Json::array();
            for (const auto& r : list("repayments"))
                if (!r.contains("deletedAt") || r["deletedAt"].is_null()) repayments.push_back(r);
            out["repayments"] = repayments;
            out["progressEvents"] = list("progressEvents");
            out["workRecords"] = list("workRecords");
        } else if (section_ == "preservation") {
            const Json set = v.value("preservations", Json::object());
            out["confirmedMeasures"] = set.value("measures", Json::array());
            out["referencedSourceAnchors"] = set.value("sourceAnchors", Json::array());
        } else if (section_ == "leads") {
            std::vector<ExecutionLedgerEntry> entries;
            // A source reference that is missing or not text becomes nullopt rather than an empty
            // string, so the candidate search can tell "no reference" from a reference.
            for (const auto& e : list("progressEvents"))
                entries.push_back({e.value("id", ""), e.value("label", ""), e.value("summary", ""),
                                   e.value("sourceKind", ""),
                                   e.contains("sourceReference") && e["sourceReference"].is_string()
                                       ? std::optional<std::string>(e["sourceReference"].get<std::string>())
                                       : std::nullopt});
            // leads is set whenever the section is "leads", by the read above, so it can be
            // dereferenced and moved from here.
            out["verifiedIndependentLeads"] = std::move(*leads);
            out["candidateEntries"] = execution_lead_candidate_entries(entries);
        } else {
            Json records = Json::array();
            for (const auto& r : list("workRecords")) {
                // Takes the first 12 records in the view's own order: of 20 records the last 8 are
                // left out, and fewer than 12 are all given.
                if (records.size() == 12) break;
                records.push_back(Json{{"id", r.value("id", "")},
                                       {"occurredAt", r.value("occurredAt", "")},
                                       {"content", r.value("content", "")},
                                       {"sourceLabel", "同案律师执行工作记录"}});
            }
            out["workRecords"] = records;
        }
        return answer(out);
    }

private:
    ExecutionToolScope scope_;
    std::string section_;
    std::optional<Json> frozen_;
};

// ------------------------------------------------------------- report save

constexpr std::string_view kSaveDescription =
    "保存当前 Host 绑定的执行报告。标题、固定章节、附录只列实际引用的稳定引用，不得编造，文稿版本均由 Host "
    "校验；不满足合同不会生成可导出报告。";

// Codes of the section parser that never make a save partial.
bool harmless_code(const std::string& code) {
    // These codes still show up with their counts in skippedRows; only the status passes over
    // them.
    return code == "lead_kind_unlisted" || code == "lead_status_unlisted" || code == "progress_segment_normalized" ||
           code == "progress_occurred_on_invalid";
}

// Gathers what became of a report's board and section rows: which parts were stored, how many rows
// the parser skipped per code, and an error text per failed part. Both save paths fill it and take
// their status from it.
struct Projection {
    Json projected = Json::array();
    Json skipped = Json::object();
    Json errors = Json::object();
    // Any error, or a positive count under a code that is not harmless, gives "partial". Two rows
    // under lead_kind_unlisted alone give "saved"; one more row under a code outside the harmless
    // list turns it to "partial". A count of 0 changes nothing.
    std::string status() const {
        for (auto it = skipped.begin(); it != skipped.end(); ++it)
            if (it.value().get<int64_t>() > 0 && !harmless_code(it.key())) return "partial";
        return errors.empty() ? "saved" : "partial";
    }
};

// Stores the three section tables of one version on `conn` (inside the
// caller's transaction); the failure text of the first store that fails.
std::expected<void, std::string> store_section_rows(db::Connection& conn, const execution_deadlines::ReportRowStoreKey& key,
                                                    const execution_deadlines::ParsedExecutionReport& parsed) {
    using execution_deadlines::ReportSection;
    // A failure returns at once and leaves the rows of earlier sections on the connection, so the
    // caller must not commit after an error.
    if (auto r = persist_execution_report_section_rows(conn, key, ReportSection::progress, parsed.progress); !r)
        return std::unexpected(r.error());
    if (auto r = persist_execution_report_section_rows(conn, key, ReportSection::lead, parsed.leads); !r)
        return std::unexpected(r.error());
    if (auto r = persist_execution_report_section_rows(conn, key, ReportSection::next_step, parsed.next_steps); !r)
        return std::unexpected(r.error());
    return {};
}

// Takes over skip counts and parse errors only. It says nothing about storage, so it can run
// before the rows are written.
void note_sections(Projection& p, const execution_deadlines::ParsedExecutionReport& parsed) {
    for (const auto& [code, count] : parsed.counts) p.skipped[code] = count;
    for (const auto& [key, message] : parsed.section_errors) p.errors[key] = message;
}
// Call this only once the rows are stored (new report: committed). A section with a parse error is
// left out, although the store step ran for all three.
void add_projected_sections(Projection& p, const execution_deadlines::ParsedExecutionReport& parsed) {
    for (const char* key : {"progress", "lead", "next_step"})
        if (!parsed.section_errors.contains(key)) p.projected.push_back(key);
}

// One tool with two modes, chosen by whether correction_ is set. Both share the binding check, the
// principal, the one-save-per-run rule, the version and the receipt. They differ in where the body
// comes from, which document receives it, and whether the projections are written before or after
// the commit.
class ReportSaveTool final : public host_tools::HostTool {
public:
    ReportSaveTool(ExecutionToolScope scope, FrozenReportInput frozen, std::optional<CorrectionTarget> correction)
        : scope_(std::move(scope)), frozen_(std::move(frozen)), correction_(std::move(correction)) {}
    // The mode is fixed at construction, so a tool never changes its name or schema during a run.
    std::string name() const override { return correction_ ? "save_execution_report_correction" : "save_artifact"; }
    std::string description() const override { return std::string(kSaveDescription); }
    bool mutates() const override { return true; }
    Json input_schema() const override {
        const std::string title(workbench_messages::execution_report_title(frozen_.kind));
        if (!correction_)
            return object_schema(
                Json{{"title", one_of(title)},
                     {"content_md", Json{{"maxLength", 200000}, {"minLength", 1}, {"type", "string"}}}},
                {"title", "content_md"});
        // find needs at least one character, but replace may be empty, which deletes the passage
        // found.
        Json change = object_schema(Json{{"find", Json{{"maxLength", 10000}, {"minLength", 1}, {"type", "string"}}},
                                         {"replace", Json{{"maxLength", 10000}, {"type", "string"}}}},
                                    {"find", "replace"});
        // The minimum of 2 follows from the count: a document is created at revision 1 and its
        // first saved version makes it 2, so no report with a body stands lower.
        return object_schema(Json{{"title", one_of(title)},
                                  {"expected_revision", Json{{"minimum", 2}, {"type", "integer"}}},
                                  {"changes", Json{{"items", change}, {"maxItems", 50}, {"minItems", 1}, {"type", "array"}}}},
                             {"title", "changes", "expected_revision"});
    }

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        const db::V5Database& database = *scope_.database;
        // A. Binding.
        if (auto bound =
                check_execution_tool_binding(database, scope_.data_space_id, scope_.case_file_id, scope_.binding, context);
            !bound)
            return std::unexpected(bound.error());
        // The check above refuses a scope without a binding, so the dereference holds from here
        // on.
        const ExecutionRunBinding& run = *scope_.binding;
        // B. Arguments.
        auto title = text_argument(arguments, "title", 200, false);
        if (!title) return std::unexpected(title.error());
        std::string body;
        // The sources a new report may cite. A correction replaces this list below with a wider
        // one.
        std::vector<std::string> references = frozen_source_references(frozen_.input);
        std::optional<int64_t> expected_revision;
        if (!correction_) {
            auto content = text_argument(arguments, "content_md", 200000, true);
            if (!content) return std::unexpected(content.error());
            body = std::move(*content);
            // C. The report's form.
            if (auto breach = workbench_messages::check_execution_report_contract(frozen_.kind, *title, body, references))
                return arg_error("执行报告不符合保存合同：" + *breach);
        } else {
            // Runs before the body is loaded, so a correction without a full read is turned away
            // before its changes are looked at.
            auto revision = read_check(arguments);
            if (!revision) return std::unexpected(revision.error());
            expected_revision = *revision;
            // The new body is computed outside the transaction from the text at this revision.
            // Step H looks at the revision again under the write lock, so an edit made in between
            // ends the save instead of being overwritten.
            auto corrected = corrected_body(arguments, *revision);
            if (!corrected) return std::unexpected(corrected.error());
            body = std::move(*corrected);
            auto allowed = allowed_references();
            if (!allowed) return std::unexpected(allowed.error());
            // The set yields the references sorted and without duplicates, and this wider list is
            // what the receipt will record.
            references.assign(allowed->begin(), allowed->end());
            if (auto breach = check_execution_report_correction_contract(*title, body, *allowed))
                return arg_error("执行报告不符合保存合同：" + *breach);
        }
        // D. Parsing for the projections.
        const bool work_report = frozen_.kind == ExecutionReportGenerationKind::execution_report;
        // Two layers of failure: the optional is empty when the report kind has no board, and the
        // inner value is an error when the cover could not be parsed. Neither stops the save.
        // Parsing here keeps that work out of the write transaction.
        std::optional<std::expected<ExecutionBoard, std::string>> cover;
        std::optional<execution_deadlines::ParsedExecutionReport> sections;
        if (work_report) {
            cover = parse_execution_board_cover(body);
            sections = execution_deadlines::parse_execution_report_sections(body);
        }
        // E. Identities.
        if (!core::is_canonical_uuid(scope_.data_space_id)) return internal("执行报告 DataSpace 身份损坏");
        if (!core::is_canonical_uuid(scope_.workspace_id)) return internal("执行报告工作台身份损坏");
        // F. Principal and workspace.
        auto principal = single_principal(database);
        if (!principal) return std::unexpected(principal.error());
        const workbench::ExpectedWorkspaceScope expected_scope{"case", scope_.case_file_id, std::nullopt};
        // This revision is read before the transaction and compared again inside it, so a
        // workspace changed in the meantime is noticed.
        auto workspace_revision =
            workbench::load_workspace_scope(database.pool(), scope_.data_space_id, scope_.workspace_id, expected_scope, "执行报告");
        if (!workspace_revision) return internal(workspace_revision.error().message);
        // G. One transaction for the version and its receipt.
        std::optional<db::WriteTxn> txn;
        // An immediate transaction takes SQLite's write lock at the start, so no other writer can
        // slip in between the checks below and the writes they protect. The optional lets the
        // transaction be ended early with reset.
        if (auto opened = db::begin_immediate_transaction(database); opened) txn.emplace(std::move(*opened));
        else return internal("开启执行报告保存事务失败");
        db::Connection& conn = txn->conn();
        // True only if the workspace is still unarchived and at the revision read before; a failed
        // query stays an error and is not taken for "changed".
        auto workspace_live = [&]() -> db::DbResult<bool> {
            auto live = conn.query(
                "SELECT 1 FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL "
                "AND revision = ?3",
                scope_.workspace_id, scope_.data_space_id, *workspace_revision);
            if (!live) return std::unexpected(live.error());
            return live->step();
        }();
        if (!workspace_live) return internal("执行报告工作台校验失败");
        if (!*workspace_live) {
            // The transaction is ended first, then the workspace is loaded afresh. If that load
            // fails, its message names the actual cause; if it succeeds, only the revision moved,
            // and the conflict message is given.
            txn.reset();
            auto again = workbench::load_workspace_scope(database.pool(), scope_.data_space_id, scope_.workspace_id,
                                                         expected_scope, "执行报告");
            if (!again) return internal(again.error().message);
            return internal(workbench::save_conflict_message(
                workbench::SaveWorkbenchDocumentVersionOutcome::Kind::WorkspaceRevisionConflict, "执行报告"));
        }
        {
            // One run and session may save one version, in either mode. The version written below
            // carries both ids, so a second call finds it here. The braces drop the statement
            // before the writes begin.
            auto saved = conn.query(
                "SELECT 1 FROM workbench_document_versions WHERE source_run_id = ?1 AND source_session_id = ?2 LIMIT 1",
                run.run_id, run.session_id);
            if (!saved) return internal("执行报告回执校验失败");
            auto row = saved->step();
            if (!row) return internal("执行报告回执校验失败");
            if (*row) return internal("本执行报告 run 已保存过文稿，拒绝多重回执");
        }
        // H. The document.
        std::string document_id;
        // The document's revision before this save. It is handed to the version save as the
        // expected one, and the receipt records one more.
        int64_t revision = 0;
        std::optional<std::string> baseline_id;
        std::optional<int64_t> baseline_version;
        std::optional<uint64_t> baseline_limit;
        if (!correction_) {
            // Matches by title within this workspace, newest first, so a repeated report becomes a
            // further version of the same document instead of a new document.
            auto found = report_documents(conn, *title);
            if (!found) return internal("查找既有执行报告文稿失败");
            if (found->empty()) {
                // Created on the transaction's connection, so a later failure that prevents the
                // commit leaves no empty document behind.
                auto created = workbench::create_workbench_document(
                    conn, {scope_.data_space_id, scope_.workspace_id, *title, *principal});
                if (!created) return internal("创建执行报告文稿失败");
                document_id = created->id;
                revision = 1;
            } else {
                document_id = found->front().first;
                // The front entry is the newest. With three live copies, the first receives the
                // new version and the second and third are archived below, in the same
                // transaction.
                revision = found->front().second;
                if (!core::is_canonical_uuid(document_id)) return internal("执行报告文稿 identity 无效");
                // Older copies of the report go to the recycle bin; one that
                // cannot be moved stays where it is.
                for (size_t i = 1; i < found->size(); ++i)
                    (void)workbench::archive_workbench_document(conn, scope_.data_space_id, *principal,
                                                                (*found)[i].first, (*found)[i].second);
            }
            // I. The baseline the report was compared with.
            const Json& previous = frozen_.input.contains("previousLeads") ? frozen_.input["previousLeads"] : Json();
            // Without an earlier report there is no object here, and the three baseline members of
            // the receipt stay null.
            if (previous.is_object()) {
                baseline_id = previous.value("documentId", "");
                baseline_version = previous.value("documentVersion", int64_t{0});
                // The limit is recorded with the id and version, so that the receipt states how
                // much of the earlier report was compared. A later correction takes all three from
                // the receipt, not from its own frozen input.
                baseline_limit = kPreviousLeadLimit;
            }
        } else {
            // The read record is shared with the reader tool and may have moved since step B, so
            // it is tested again before anything is written.
            if (auto again = read_check(arguments); !again) return std::unexpected(again.error());
            // Gives the current version number of the target, which is the one whose receipt is
            // looked up for the baseline.
            auto checked = correction_target_in_txn(conn, *expected_revision);
            if (!checked) return std::unexpected(checked.error());
            document_id = correction_->document_id;
            revision = *expected_revision;
            // A corrected version keeps the baseline of the version it corrects, because its lead
            // comparison was made against that one.
            auto baseline = execution_deadlines::read_baseline_receipt(conn, scope_.data_space_id, scope_.case_file_id,
                                                                       document_id, *checked);
            if (!baseline) {
                base::append_diagnostic_log_line("[execution-report] correction baseline receipt read failed: " +
                                                 baseline.error().text());
                return internal("读取执行报告原基线失败");
            }
            // No baseline in the receipt is not an error: the three values stay empty and are
            // written as null again.
            if (*baseline) {
                baseline_id = (*baseline)->baseline_document_id;
                baseline_version = (*baseline)->baseline_document_version;
                baseline_limit = (*baseline)->baseline_lead_limit;
            }
        }
        // J. The version.
        workbench::SaveWorkbenchDocumentVersionInput version_input{scope_.data_space_id, document_id, revision, body,
                                                                   *principal, run.run_id, run.session_id};
        // The run and session ids stored with the version serve two later lookups: the
        // one-save-per-run test above and the board tool's search for this run's report.
        auto version = workbench::save_workbench_document_version(conn, version_input);
        if (!version) return internal("保存执行报告版本失败");
        const int64_t version_number = version->version;
        // K. The correction's projections, inside the transaction.
        Projection projection;
        // Stays empty for a new report, whose projections start only after the receipt is
        // committed; the receipt then holds null.
        std::optional<std::string> correction_status;
        const std::string now = core::now_rfc3339();
        if (correction_) {
            // A cover that could not be parsed is only noted, and the corrected text is still
            // saved. A failed write of a parsed cover returns before the commit and gives up the
            // whole correction.
            if (cover && *cover) {
                auto inserted = insert_execution_board_row(
                    conn, {scope_.data_space_id, scope_.case_file_id, document_id, version_number}, **cover, std::nullopt);
                if (!inserted) return internal("执行看板写入失败");
                // Here true means that a row was inserted. persist_execution_board_projection,
                // used after the commit and by the board tool, returns true for the opposite case,
                // a board that was already there.
                if (!*inserted) return internal("当前版本的执行看板已存在");
                projection.projected.push_back("board");
            } else {
                // cover is empty when the report kind has no board, so the parse error can be read
                // only when it is set.
                projection.errors["board"] = cover ? cover->error() : std::string("执行看板未解析");
            }
            if (sections) {
                note_sections(projection, *sections);
                const execution_deadlines::ReportRowStoreKey key{scope_.data_space_id, scope_.case_file_id, document_id,
                                                                 version_number, now};
                if (auto stored = store_section_rows(conn, key, *sections); !stored) return internal(stored.error());
                add_projected_sections(projection, *sections);
            } else {
                projection.errors["sections"] = "报告三节未解析";
            }
            // Computed before the receipt is built, so that the receipt and the tool's answer
            // carry the same status.
            correction_status = projection.status();
            std::sort(references.begin(), references.end());
        }
        // K2. The receipt.
        Json detail = Json::object();
        // allowed_references reads schema, kind, caseFileId, documentId, sourceAppendixValid and
        // sourceReferences back from this object. Renaming or retyping one of them makes later
        // corrections pass over the receipt and lose the references it allowed.
        detail["schema"] = workbench_messages::kReceiptSchema;
        detail["kind"] = workbench_messages::enum_name(frozen_.kind);
        detail["caseFileId"] = scope_.case_file_id;
        detail["runId"] = run.run_id;
        detail["sessionId"] = run.session_id;
        detail["documentId"] = document_id;
        detail["documentVersion"] = version_number;
        // The version save moves the document on by one: a newly created document goes from 1 to
        // 2, a correction read at 7 is recorded as 8.
        detail["documentRevision"] = revision + 1;
        detail["title"] = *title;
        // For a correction this is the frozen list joined with that of earlier receipts, so the
        // permitted references carry over from one correction to the next.
        detail["sourceReferences"] = references;
        detail["sourceAppendixValid"] = true;
        detail["baselineDocumentId"] = baseline_id ? Json(*baseline_id) : Json(nullptr);
        detail["baselineDocumentVersion"] = baseline_version ? Json(*baseline_version) : Json(nullptr);
        detail["baselineLeadLimit"] = baseline_limit ? Json(*baseline_limit) : Json(nullptr);
        // Depends on the report kind alone; it is true even if the cover failed to parse and no
        // board row exists.
        detail["boardProjectionExpected"] = work_report;
        detail["correctionProjectionStatus"] = correction_status ? Json(*correction_status) : Json(nullptr);
        workbench::WorkbenchAuditEvent event{scope_.data_space_id, scope_.workspace_id, document_id, *principal,
                                             "document", std::string(workbench_messages::kReceiptAuditAction), detail};
        if (auto recorded = workbench::record_workbench_audit_event(conn, event); !recorded)
            return internal("记录执行报告回执失败");
        // An optional hook that runs when version and receipt are written but not yet committed.
        if (scope_.before_receipt_commit) scope_.before_receipt_commit();
        if (auto committed = txn->commit(); !committed) return internal("提交执行报告回执失败");
        // Released before the events and the later projections, which take a connection and a
        // write transaction of their own.
        txn.reset();

        // M. After the commit: nothing can undo the save from here.
        commands::EventHub* app = event_hub(context);
        workbench_events::emit_workbench_event(app, scope_.case_file_id, scope_.workspace_id, "artifacts");
        Json out = Json::object();
        // The answer gives the fixed title of the report kind, not the text the agent sent.
        out["title"] = std::string(workbench_messages::execution_report_title(
            correction_ ? ExecutionReportGenerationKind::execution_report : frozen_.kind));
        if (correction_) {
            // A correction's board and section rows were part of the commit, so the execution page
            // is told here. For a new report, project_after_commit sends this event once section
            // rows are in.
            workbench_events::emit_workbench_event(app, scope_.case_file_id, std::nullopt, "execution");
            out["status"] = *correction_status;
            out["receipt"] = *correction_status == "saved" ? "报告纠错及投影已保存。" : "修正后的报告已保存，但部分投影未完成。";
        } else {
            out["status"] = "saved";
            out["receipt"] = "Host 已绑定文稿版本与来源附录；仅在运行成功终态后可作为执行报告输出。";
            if (work_report) {
                // Both optionals were filled in step D under the same work_report condition, so
                // they can be dereferenced. The status set just above is then replaced by the real
                // one.
                project_after_commit(projection, *cover, *sections, document_id, version_number, app);
                out["status"] = projection.status();
            }
        }
        // The three projection members appear only for the report kind that has a board and
        // sections.
        if (work_report) {
            out["projectedSections"] = projection.projected;
            out["skippedRows"] = projection.skipped;
            out["sectionErrors"] = projection.errors;
        }
        return answer(out, document_id);
    }

private:
    // Finds the principal in whose name the document, version and receipt are written. It uses its
    // own connection, given back on return, before the write transaction opens.
    ToolResult<std::string> single_principal(const db::V5Database& database) const {
        auto conn = database.acquire();
        if (!conn) return internal("读取执行报告主体失败");
        auto stmt = conn->get().query(
            "SELECT id FROM execution_principals WHERE data_space_id = ?1 ORDER BY created_at, id", scope_.data_space_id);
        if (!stmt) return internal("读取执行报告主体失败");
        std::vector<std::string> ids;
        for (;;) {
            auto row = stmt->step();
            if (!row) return internal("读取执行报告主体失败");
            if (!*row) break;
            ids.push_back(stmt->column_text(0));
        }
        // Exactly one is needed: with none there is nobody to write for, and with two the choice
        // would be arbitrary, so both cases refuse the save.
        if (ids.size() != 1) return internal("执行报告主体不唯一或缺失，拒绝保存");
        if (!core::is_canonical_uuid(ids.front())) return internal("执行报告主体身份损坏");
        return ids.front();
    }

    // Gives id and revision of the unarchived documents with this title. The id closes the sort
    // order, so equal timestamps still give the same front entry each time.
    db::DbResult<std::vector<std::pair<std::string, int64_t>>> report_documents(db::Connection& conn,
                                                                                const std::string& title) const {
        auto stmt = conn.query(
            "SELECT id, revision FROM workbench_documents WHERE data_space_id = ?1 AND workspace_id = ?2 AND title = ?3 "
            "AND archived_at IS NULL ORDER BY updated_at DESC, created_at DESC, id DESC",
            scope_.data_space_id, scope_.workspace_id, title);
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<std::pair<std::string, int64_t>> out;
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return out;
            out.emplace_back(stmt->column_text(0), stmt->column_int64(1));
        }
    }

    // B1–B3: the revision the agent read the whole report at.
    ToolResult<int64_t> read_check(const Json& arguments) const {
        const Json* expected =
            arguments.is_object() && arguments.contains("expected_revision") ? &arguments["expected_revision"] : nullptr;
        // The schema states the same lower bound, but the call tests it again, and tests the type
        // before the number is read.
        if (!expected || !expected->is_number_integer() || expected->get<int64_t>() < 2)
            return arg_error("纠错必须传入 read_artifact 返回的 expected_revision");
        const int64_t revision = expected->get<int64_t>();
        // The target's revision was fixed when the correction was set up. A different number
        // cannot be cured by reading again in this run, so this is an internal error and not an
        // argument error.
        if (correction_->revision != revision)
            return internal("报告自选择修改模式后已变化；本次未保存，请重新选择修改报告后再试。");
        if (!correction_->read_state) return internal("缺少报告读取状态");
        std::optional<execution_tools::ExecutionReportReadProgress> progress;
        {
            // The record is copied under the lock and judged afterwards, so the reader tool is
            // held up only for the copy.
            std::lock_guard g(correction_->read_state->mutex);
            progress = correction_->read_state->progress;
        }
        // The read must belong to this revision and reach the end: with total 9000, a read_end of
        // 6000 is refused and 9000 passes. A total of 0 never counts as read.
        if (!progress || progress->revision != revision || progress->read_end != progress->total || progress->total <= 0)
            return arg_error("请先用 read_artifact 从头连续读完报告，带读取到的 revision 再保存");
        return revision;
    }

    // B4–B6: the target's body with the changes applied one after another.
    ToolResult<std::string> corrected_body(const Json& arguments, int64_t revision) const {
        auto conn = scope_.database->acquire();
        if (!conn) return database_error(conn.error());
        // Revision, title and archive state are part of the lookup, so a report edited, renamed or
        // archived since gives no row and the correction stops.
        auto stmt = conn->get().query(
            "SELECT current_body FROM workbench_documents WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 "
            "AND revision = ?4 AND archived_at IS NULL AND title = ?5",
            correction_->document_id, scope_.data_space_id, scope_.workspace_id, revision,
            execution_ledgers::kExecutionWorkReportTitle);
        if (!stmt) return database_error(stmt.error());
        auto row = stmt->step();
        if (!row) return database_error(row.error());
        if (!*row) return internal("执行报告已变化或不再属于本案；本次修改未保存，请重新读取后再改");
        std::string text = stmt->column_text(0);
        const Json* changes = arguments.contains("changes") ? &arguments["changes"] : nullptr;
        // The bounds repeat those of the schema, so the loop below always has between 1 and 50
        // changes to apply.
        if (!changes || !changes->is_array() || changes->empty() || changes->size() > 50)
            return arg_error("changes 必须包含 1 到 50 处修改");
        size_t n = 0;
        // Each change works on the text the earlier ones left behind. In "A B", replacing A with B
        // gives "B B", so a second change that looks for B now matches twice and is refused. Any
        // refusal drops the whole batch, because only the local copy was altered.
        for (const auto& change : *changes) {
            const std::string number = std::to_string(++n);
            const Json* find = change.is_object() && change.contains("find") ? &change["find"] : nullptr;
            if (!find || !find->is_string() || find->get_ref<const std::string&>().empty() ||
                core::count_scalars(find->get_ref<const std::string&>()) > 10000)
                return arg_error("第 " + number + " 处缺少有效原文");
            // find was located, so change is known to be an object here. An empty replacement is
            // accepted.
            const Json* replace = change.contains("replace") ? &change["replace"] : nullptr;
            if (!replace || !replace->is_string() || core::count_scalars(replace->get_ref<const std::string&>()) > 10000)
                return arg_error("第 " + number + " 处缺少有效替换文本");
            const std::string& f = find->get_ref<const std::string&>();
            // An exact byte search without trimming or normalizing; a different space or line
            // ending in find means no match.
            const size_t at = text.find(f);
            if (at == std::string::npos)
                return arg_error("第 " + number + " 处原文未精确匹配；本次修改均未保存，请重读报告后重试");
            // Overlapping occurrences count: search again from the character
            // after the first one of the match.
            const size_t next = at + core::byte_offset_of_scalar(std::string_view(text).substr(at), 1);
            // Looking for "AA" in "AAA" matches at 0; the search resumes at 1, finds the
            // overlapping match and refuses. After a Chinese character it resumes 3 bytes on, so
            // it never starts inside one.
            if (text.find(f, next) != std::string::npos)
                return arg_error("第 " + number + " 处原文匹配多处；本次修改均未保存，请提供更多上下文");
            // f refers into the arguments and not into text, so it stays valid while text is
            // rewritten.
            text.replace(at, f.size(), replace->get_ref<const std::string&>());
            // Measured after every change, so a batch that passes the limit midway is refused even
            // if a later change would shorten the text again.
            if (core::count_scalars(text) > 200000) return arg_error("修改后的报告超过长度上限，本次未保存");
        }
        return text;
    }

    // C1–C2: the frozen references and every reference an earlier trusted
    // receipt of the report allowed.
    ToolResult<std::set<std::string>> allowed_references() const {
        // A set, because the same source usually appears in several receipts; its order also gives
        // the recorded list a stable order.
        std::set<std::string> allowed;
        for (auto& r : frozen_source_references(frozen_.input)) allowed.insert(std::move(r));
        auto conn = scope_.database->acquire();
        if (!conn) return database_error(conn.error());
        // The action literal has to equal kReceiptAuditAction, under which the save records its
        // receipts; otherwise no earlier receipt is found.
        auto stmt = conn->get().query(
            "SELECT detail_json FROM workbench_audit_events WHERE data_space_id = ?1 AND workspace_id = ?2 "
            "AND subject_kind = 'document' AND subject_id = ?3 AND action = 'execution_report_receipt'",
            scope_.data_space_id, scope_.workspace_id, correction_->document_id);
        if (!stmt) return database_error(stmt.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return database_error(row.error());
            if (!*row) break;
            auto detail = core::parse_json(stmt->column_text(0));
            // A receipt that cannot be parsed is passed over. That can only shrink the permitted
            // set, whereas failing here would block every correction of the report.
            if (!detail || !detail->is_object()) continue;
            const Json& d = *detail;
            auto text_is = [&](const char* key, std::string_view want) {
                return d.contains(key) && d[key].is_string() && d[key].get<std::string>() == want;
            };
            // A receipt counts only if it names this case, this document, the work report kind and
            // the current schema, and marks its appendix valid. A missing or wrongly typed member
            // fails the test like a wrong value.
            if (!text_is("caseFileId", scope_.case_file_id) || !text_is("kind", "execution_report") ||
                !text_is("schema", workbench_messages::kReceiptSchema) || !text_is("documentId", correction_->document_id) ||
                !(d.contains("sourceAppendixValid") && d["sourceAppendixValid"].is_boolean() &&
                  d["sourceAppendixValid"].get<bool>()))
                continue;
            // Entries that are not text are skipped one by one; the rest of the list still counts.
            if (d.contains("sourceReferences") && d["sourceReferences"].is_array())
                for (const auto& r : d["sourceReferences"])
                    if (r.is_string()) allowed.insert(r.get<std::string>());
        }
        return allowed;
    }

    // H'1–H'4 inside the transaction: the target is still the case's newest
    // run-made report at the revision read. Gives its current version.
    ToolResult<int64_t> correction_target_in_txn(db::Connection& conn, int64_t expected_revision) const {
        const std::string changed = "执行报告已变化或不再属于本案；本次修改未保存，请重新读取后再改";
        // The joins require a live workspace that belongs to this case and a live case, so
        // archiving either, or moving the workspace to another case, leaves no row.
        auto target = conn.query(
            "SELECT d.revision, d.current_version FROM workbench_documents d "
            "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
            "AND w.archived_at IS NULL AND w.case_id = ?4 "
            "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL "
            "WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.workspace_id = ?3 AND d.title = ?5 "
            "AND d.archived_at IS NULL",
            correction_->document_id, scope_.data_space_id, scope_.workspace_id, scope_.case_file_id,
            execution_ledgers::kExecutionWorkReportTitle);
        if (!target) return database_error(target.error());
        auto row = target->step();
        if (!row) return database_error(row.error());
        // Both stay empty when no row matches. The verdict waits until the latest report has been
        // read as well.
        std::optional<int64_t> revision, current_version;
        if (*row) {
            revision = target->column_int64(0);
            current_version = target->column_int64(1);
        }
        // Read on the transaction's own connection, so the answer cannot be made stale by another
        // writer before the commit.
        auto latest = execution_ledgers::latest_execution_report_version_on(conn, scope_.data_space_id, scope_.case_file_id);
        if (!latest) return database_error(latest.error());
        const std::optional<std::string> latest_id =
            *latest ? std::optional<std::string>((*latest)->document_id) : std::nullopt;
        // An unchanged target is still refused if the case has a newer report. An empty latest_id
        // differs from every document id, so a case without a latest report is refused too.
        if (!revision || *revision != expected_revision || latest_id != correction_->document_id) return internal(changed);
        if (!core::is_canonical_uuid(correction_->document_id)) return internal("执行报告身份无效");
        return *current_version;
    }

    // M3: the board and the section tables of a report run, each after the
    // commit; a failure only makes the answer partial.
    void project_after_commit(Projection& projection, const std::expected<ExecutionBoard, std::string>& cover,
                              const execution_deadlines::ParsedExecutionReport& sections, const std::string& document_id,
                              int64_t version, commands::EventHub* app) const {
        if (cover) {
            // Starts out as an error, so that a failed acquire falls into the same branch as a
            // failed store. The connection lives only for this if statement and is returned before
            // the section transaction starts.
            std::expected<bool, std::string> stored = std::unexpected(std::string("数据库连接不可用"));
            if (auto conn = scope_.database->acquire())
                stored = persist_execution_board_projection(
                    conn->get(), {scope_.data_space_id, scope_.case_file_id, document_id, version}, *cover, std::nullopt,
                    app);
            // Any value counts as stored, whether the row was written now or was already there.
            if (stored) projection.projected.push_back("board");
            else {
                // The full cause goes to the diagnostic log; the agent's answer gets a fixed short
                // text.
                base::append_diagnostic_log_line("[execution-board] 封面投影失败：" + stored.error());
                projection.errors["board"] = "封面投影保存失败";
            }
        } else {
            projection.errors["board"] = cover.error();
        }
        // Done before the rows are stored, so skip counts and parse errors reach the answer even
        // if the store fails.
        note_sections(projection, sections);
        // Records one error for all three sections under "sections". It returns nothing, which
        // lets the exits below write "return failed(...)".
        auto failed = [&](const std::string& text) {
            base::append_diagnostic_log_line("[execution-report-sections] 三节投影失败：" + text);
            projection.errors["sections"] = "报告三节投影保存失败";
        };
        // The three sections share one transaction, so they are stored together or not at all. It
        // is separate from the board's write, so a failure here leaves a stored board in place.
        auto txn = db::begin_immediate_transaction(*scope_.database);
        if (!txn) return failed("开启执行报告三节投影事务失败：" + txn.error().text());
        const std::string now = core::now_rfc3339();
        const execution_deadlines::ReportRowStoreKey key{scope_.data_space_id, scope_.case_file_id, document_id, version,
                                                         now};
        if (auto stored = store_section_rows(txn->conn(), key, sections); !stored) return failed(stored.error());
        if (auto committed = txn->commit(); !committed)
            return failed("提交执行报告三节投影失败：" + committed.error().text());
        // The board may already be listed, so the list's growth, not its size, shows whether a
        // section was stored. If all three had parse errors it does not grow, and no event is
        // sent.
        const size_t before = projection.projected.size();
        add_projected_sections(projection, sections);
        if (projection.projected.size() > before)
            workbench_events::emit_workbench_event(app, scope_.case_file_id, std::nullopt, "execution");
    }

    ExecutionToolScope scope_;
    FrozenReportInput frozen_;
    std::optional<CorrectionTarget> correction_;
};

// ------------------------------------------------------------------- board

class BoardTool final : public host_tools::HostTool {
public:
    // With saved set, the board goes to that given report version. Without it, each call looks up
    // the version that this run saved.
    BoardTool(ExecutionToolScope scope, std::optional<SavedReportVersion> saved)
        : scope_(std::move(scope)), saved_(std::move(saved)) {}
    std::string name() const override { return "submit_execution_board_projection"; }
    std::string description() const override {
        return "在执行工作报告已被 Host 接受后提交执行看板 JSON。封面「一、执行要素」已投影时再次提交会返回 "
               "already_projected，不覆盖。board 只用 13 个固定中文 key；单格超长或类型错误会拒收整包并带行号；未知 key "
               "跳过；13 格全空必须写 zero_reason。";
    }
    bool mutates() const override { return true; }
    Json input_schema() const override {
        // Keys are left open and values limited to text or null, so an unknown key gets as far as
        // the validator, whose skipped list goes into the answer.
        Json board = Json{{"additionalProperties", Json{{"type", Json::array({"string", "null"})}}}, {"type", "object"}};
        Json zero = Json{{"maxLength", 500}, {"type", Json::array({"string", "null"})}};
        return object_schema(Json{{"board", board}, {"zero_reason", zero}}, {"board"});
    }
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        if (auto bound = check_execution_tool_binding(*scope_.database, scope_.data_space_id, scope_.case_file_id,
                                                      scope_.binding, context);
            !bound)
            return std::unexpected(bound.error());
        // The payload is judged as a whole before the database is asked for a report, so a
        // rejected board leaves nothing half written.
        auto submitted = validate_execution_board_payload(arguments);
        if (!submitted) return arg_error(submitted.error());
        auto conn = scope_.database->acquire();
        if (!conn) return internal("查找本轮执行工作报告失败");
        SavedReportVersion report;
        if (saved_) {
            report = *saved_;
        } else {
            // Finds the newest version of the work report saved under this run and session, so a
            // report of another run never receives this board. No row means that the save has not
            // happened yet.
            auto stmt = conn->get().query(
                "SELECT v.document_id, v.version FROM workbench_document_versions v "
                "JOIN workbench_documents d ON d.id = v.document_id "
                "WHERE d.data_space_id = ?1 AND d.title = ?4 AND d.archived_at IS NULL "
                "AND v.source_run_id = ?2 AND v.source_session_id = ?3 ORDER BY v.version DESC, d.id DESC LIMIT 1",
                scope_.data_space_id, scope_.binding->run_id, scope_.binding->session_id,
                execution_ledgers::kExecutionWorkReportTitle);
            if (!stmt) return internal("查找本轮执行工作报告失败");
            auto row = stmt->step();
            if (!row) return internal("查找本轮执行工作报告失败");
            if (!*row) return arg_error("必须先通过 save_artifact 保存执行工作报告，再提交执行看板 JSON");
            report = {stmt->column_text(0), stmt->column_int64(1)};
        }
        // The value tells whether this version already had a board. If it did, as after a save
        // that projected its cover, the answer is already_projected instead of accepted.
        auto existed = persist_execution_board_projection(
            conn->get(), {scope_.data_space_id, scope_.case_file_id, report.document_id, report.version},
            submitted->board, submitted->zero_reason, event_hub(context));
        if (!existed) return internal(existed.error());
        Json out = Json{{"skipped", submitted->skipped},
                        {"status", *existed ? "already_projected" : "accepted"},
                        {"zeroReason", submitted->zero_reason ? Json(*submitted->zero_reason) : Json(nullptr)}};
        return answer(out);
    }

private:
    ExecutionToolScope scope_;
    std::optional<SavedReportVersion> saved_;
};

// Names that are not in the set are ignored, so one list serves whatever tools the caller put in.
void remove_named(host_tools::ToolSet& tools, std::initializer_list<std::string_view> names) {
    std::erase_if(tools, [&](const auto& t) {
        return std::find(names.begin(), names.end(), t->name()) != names.end();
    });
}

}  // namespace

// The gate in front of every call of the three tools here. The cheap comparisons come first, and
// only then is the run looked up in the database.
host_tools::ToolResult<void> check_execution_tool_binding(const db::V5Database& database,
                                                          std::string_view data_space_id, std::string_view case_file_id,
                                                          const std::optional<ExecutionRunBinding>& binding,
                                                          const host_tools::ToolCallContext& context) {
    // A context without a case is refused as well, so these tools cannot run outside a case.
    if (!context.case_id || *context.case_id != case_file_id) return arg_error("执行工具与当前案件绑定不一致");
    // Tools can be built from a scope without a run, for example to list their names and schemas,
    // but their calls end here.
    if (!binding) return internal("执行工具 surface 不可直接调用，缺少冻结 run binding");
    auto conn = database.acquire();
    if (!conn) return database_error(conn.error());
    // Run, session and data space must meet in a single row; a valid run paired with another
    // session's id is refused.
    auto stmt = conn->get().query("SELECT 1 FROM agent_runs WHERE id = ?1 AND session_id = ?2 AND data_space_id = ?3",
                                  binding->run_id, binding->session_id, data_space_id);
    if (!stmt) return database_error(stmt.error());
    auto row = stmt->step();
    if (!row) return database_error(row.error());
    if (!*row) return internal("执行工具的 run/session/DataSpace binding 已失效");
    return {};
}

// Lists the case overview's reference first, then those of the materials in input order.
// Duplicates stay, and an input that is not an object gives an empty list.
std::vector<std::string> frozen_source_references(const Json& input) {
    std::vector<std::string> out;
    if (!input.is_object()) return out;
    if (input.contains("caseOverview") && input["caseOverview"].is_object()) {
        const Json& overview = input["caseOverview"];
        if (overview.contains("sourceReference") && overview["sourceReference"].is_string())
            out.push_back(overview["sourceReference"].get<std::string>());
    }
    if (input.contains("materials") && input["materials"].is_array())
        for (const auto& m : input["materials"])
            if (m.is_object() && m.contains("sourceReference") && m["sourceReference"].is_string())
                out.push_back(m["sourceReference"].get<std::string>());
    return out;
}

std::unique_ptr<host_tools::HostTool> execution_workspace_context_tool(const ExecutionToolScope& scope,
                                                                       std::string section,
                                                                       std::optional<Json> frozen_input) {
    return std::make_unique<WorkspaceContextTool>(scope, std::move(section), std::move(frozen_input));
}

std::unique_ptr<host_tools::HostTool> execution_report_save_tool(const ExecutionToolScope& scope,
                                                                 FrozenReportInput frozen,
                                                                 std::optional<CorrectionTarget> correction) {
    return std::make_unique<ReportSaveTool>(scope, std::move(frozen), std::move(correction));
}

std::unique_ptr<host_tools::HostTool> execution_board_tool(const ExecutionToolScope& scope,
                                                           std::optional<SavedReportVersion> saved_report) {
    return std::make_unique<BoardTool>(scope, std::move(saved_report));
}

// Gives nullopt both when the page context cannot be parsed and when it names a page without an
// execution section; the caller treats the two alike.
std::optional<std::string> execution_tab_section(std::string_view page_context) {
    const auto page = workbench_messages::parse_page_context(page_context);
    if (!page) return std::nullopt;
    const auto section = execution_section_of(*page);
    if (!section) return std::nullopt;
    return std::string(*section);
}

// Edits the given set in place for one of three turns. A report run gets a closed set of its own,
// a correction run gets the correcting save with a paired reader, and any other turn keeps most of
// its tools and may gain a reader for the selected draft.
std::expected<void, std::string> execution_tab_tool_set(host_tools::ToolSet& tools, const ExecutionToolScope& scope,
                                                        const base::V5Paths& paths, const ExecutionTabTurn& turn) {
    const auto section = execution_tab_section(turn.page_context);
    if (!section) {
        // The set is emptied before the error returns, so a caller that goes on regardless has no
        // tools left to offer.
        tools.clear();
        return std::unexpected("执行标签 section 无效");
    }
    // The general document tools go, because the draft reader added at the end is limited to the
    // one selected document.
    remove_named(tools, {"list_artifacts", "read_artifact", "save_local_kb_material", "save_company_report"});
    if (turn.correction) remove_named(tools, {"ask_user"});
    // A report run starts from nothing, so whatever the caller had put in is gone and only the
    // tools pushed below remain.
    if (turn.report_run) tools.clear();
    // If both are set, the report run's input wins, in line with the branch below that handles
    // report runs first.
    const std::optional<FrozenReportInput> frozen = turn.report_run ? turn.report_run : turn.correction;
    tools.push_back(execution_workspace_context_tool(scope, *section,
                                                     frozen ? std::optional<Json>(frozen->input) : std::nullopt));
    if (turn.report_run) {
        const bool work_report = turn.report_run->kind == ExecutionReportGenerationKind::execution_report;
        // A refill run only supplies a missing board for a report already saved, so it gets
        // neither the material readers nor the save.
        if (!turn.board_refill) {
            for (auto& t : case_reads::read_only_material_tool_for_case(scope.database, paths, scope.data_space_id,
                                                                        scope.case_file_id))
                tools.push_back(std::move(t));
            // The save is built without a correction target and therefore appears as
            // save_artifact. The board tool next to it gets no fixed version and finds what this
            // save wrote through the run's ids.
            tools.push_back(execution_report_save_tool(scope, *turn.report_run, std::nullopt));
            if (work_report) tools.push_back(execution_board_tool(scope, std::nullopt));
        } else if (work_report) {
            // Bound to the given version, since a refill run has no saved report of its own for
            // the tool to find. A refill for a report kind without a board leaves just the context
            // tool.
            tools.push_back(execution_board_tool(scope, turn.board_refill));
        }
        // A report run returns here and never receives the draft reader set up below.
        return {};
    }
    // The execution page's restricted reader of the selected draft; a
    // correction run's shares its read record with the save.
    execution_tools::ExecutionDraftReaderSpec reader;
    reader.database = scope.database;
    reader.data_space_id = scope.data_space_id;
    reader.workspace_id = scope.workspace_id;
    reader.case_id = scope.case_file_id;
    // A correction needs both the document and its revision. If either is missing, the turn gets
    // neither the save nor the reader, because the branch below excludes corrections.
    if (turn.correction && turn.target_document_id && turn.target_revision) {
        // One record held by two tools: the reader notes how far the agent has read, and the save
        // refuses until that covers the whole report. Two separate records would make every
        // correction fail.
        auto state = std::make_shared<execution_tools::ExecutionReportReadState>();
        tools.push_back(execution_report_save_tool(
            scope, *turn.correction, CorrectionTarget{*turn.target_document_id, *turn.target_revision, state}));
        reader.selected_document_id = *turn.target_document_id;
        // Ties the reader to the revision the save will expect, so that both speak of the same
        // text.
        reader.expected_revision = turn.target_revision;
        reader.read_state = state;
    } else if (!turn.correction && turn.target_document_id) {
        // An ordinary turn reads the selected draft without a fixed revision or a read record, as
        // no save depends on it.
        reader.selected_document_id = *turn.target_document_id;
    }
    // An empty id means that no draft was selected. The factory may also return no tool, and a
    // null entry must not enter the set, because remove_named calls name() on each one.
    if (!reader.selected_document_id.empty())
        if (auto t = execution_tools::execution_draft_reader_tool(reader)) tools.push_back(std::move(t));
    return {};
}

}  // namespace qm::execution_report
