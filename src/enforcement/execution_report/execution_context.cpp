/*
 * Decides whether a workbench turn on an execution page may go on, and gathers what it then
 * carries: the frozen workspace, the selected draft, the saved report and the input for correcting
 * it. prepare_execution_report_context runs its gates in a fixed order and stops at the first
 * refusal, calling small readers that each take their own connection. The other functions load the
 * case projection, check quoted references and supply fixed prompt texts. Failures come back as a
 * sentence in the error of std::expected, except from the identity query, which returns the
 * database error itself.
 */
#include "enforcement/execution_report/execution_context.h"

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "assembly/run_contract/failure_text.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::execution_report {

namespace {

using P = CaseDetailPageContext;
using Refusal = std::unexpected<std::string>;

// The private readers below return plain Refusal values; their callers put that text through
// refuse before it leaves a public function.
Refusal refuse(std::string_view text) { return Refusal(run_contract::sanitize_ai_failure_text(text)); }
// For an error whose detail comes from a lower layer: the prefix says which step failed, and
// wrap_failure joins the detail to it.
Refusal refuse(std::string_view prefix, std::string_view detail) { return Refusal(run_contract::wrap_failure(prefix, detail)); }

constexpr std::string_view kNoSavedReport = "本案还没有已保存的执行工作报告，请先分析执行案情。";
constexpr std::string_view kNoCaseIdentity = "执行工作台缺少案件身份";
constexpr std::string_view kNotReadableDraft = "当前选中文稿不是本执行报告页可读取的活动助手草稿";

// Whether the saved report carries an identity only a report run leaves:
// its receipt, its board, or its table rows.
std::expected<bool, std::string> report_identity_is_trusted(const db::V5Database& database, std::string_view space,
                                                            std::string_view case_id, std::string_view document_id) {
    // Both failures give this one sentence and drop the database's own text. A failed check stays
    // an error and is not turned into false, because false tells the lawyer to analyse the case
    // again.
    constexpr std::string_view kFailed = "核验执行报告身份失败";
    auto conn = database.acquire();
    if (!conn) return Refusal(std::string(kFailed));
    auto trusted = execution_report_identity_is_trusted(conn->get(), space, case_id, document_id);
    if (!trusted) return Refusal(std::string(kFailed));
    return *trusted;
}

// A live draft of this workspace that was not made from a material.
std::expected<std::optional<ExecutionDocument>, std::string> read_execution_document(const db::V5Database& database,
                                                                                     std::string_view space,
                                                                                     std::string_view workspace_id,
                                                                                     std::string_view document_id) {
    // There are three outcomes: an error when the read fails, an empty optional when no row
    // qualifies, and the document. The caller words the first two differently, so they must stay
    // apart.
    auto conn = database.acquire();
    if (!conn) return Refusal(conn.error().text());
    // The id is matched together with the data space and workspace, so a draft of another
    // workspace is not found, just like an archived or missing one.
    auto st = conn->get().query(
        "SELECT d.id, d.title, d.revision FROM workbench_documents d "
        "WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.workspace_id = ?3 AND d.archived_at IS NULL "
        "AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m "
        "WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)",
        document_id, space, workspace_id);
    if (!st) return Refusal(st.error().text());
    auto row = st->step();
    if (!row) return Refusal(row.error().text());
    if (!*row) return std::optional<ExecutionDocument>{};
    return std::optional<ExecutionDocument>{ExecutionDocument{st->column_text(0), st->column_text(1), st->column_int64(2)}};
}

// The document's current version and last change, as a correction compares them.
std::expected<std::optional<std::pair<std::int64_t, std::string>>, std::string> read_document_version(
    const db::V5Database& database, std::string_view space, std::string_view workspace_id,
    std::string_view document_id) {
    using Out = std::optional<std::pair<std::int64_t, std::string>>;
    // The caller passes this error on without a prefix, so the sentence has to stand by itself.
    constexpr std::string_view kFailed = "读取执行报告版本失败";
    auto conn = database.acquire();
    if (!conn) return Refusal(std::string(kFailed));
    auto st = conn->get().query(
        "SELECT current_version, updated_at FROM workbench_documents WHERE id = ?1 AND data_space_id = ?2 "
        "AND workspace_id = ?3 AND archived_at IS NULL",
        document_id, space, workspace_id);
    if (!st) return Refusal(std::string(kFailed));
    auto row = st->step();
    if (!row) return Refusal(std::string(kFailed));
    if (!*row) return Out{};
    // The order of the pair matters: the caller compares the first with the document version and
    // the second with the update time.
    return Out{std::pair{st->column_int64(0), st->column_text(1)}};
}

// Two pairs are allowed, each report kind with its own page. Any other combination, such as a
// leads report on the report page, gives false and the turn is refused.
bool kind_belongs_to(ExecutionReportGenerationKind kind, P page) {
    return (kind == ExecutionReportGenerationKind::execution_report && page == P::execution_report) ||
           (kind == ExecutionReportGenerationKind::execution_leads_report && page == P::execution_leads);
}

}  // namespace

std::optional<CaseDetailPageContext> execution_page_of(std::optional<CaseDetailPageContext> page) {
    if (page && workbench_messages::is_execution_page(*page)) return page;
    return std::nullopt;
}

std::optional<std::string_view> execution_section_of(CaseDetailPageContext page) {
    switch (page) {
        case P::execution_overview: return "overview";
        case P::execution_report: return "report";
        case P::execution_leads: return "leads";
        case P::execution_preservation: return "preservation";
        case P::execution_progress: return "progress";
        // A page added to the enum later lands here and has no section until it gets a case above;
        // because of this default the compiler does not point it out.
        default: return std::nullopt;
    }
}

// Fills the result step by step: report run, board refill, correction, then the selected draft.
// Later steps lean on earlier ones: the case id has been checked by the time the draft is read,
// and a correction has already stored its saved report, so the lookup near the end is skipped. A
// refusal drops what was gathered so far.
std::expected<ExecutionReportContext, std::string> prepare_execution_report_context(
    const db::V5Database& database, const ExecutionTurn& turn, const ExecutionWorkspacePorts& ports) {
    ExecutionReportContext out;
    out.execution_page = execution_page_of(turn.page_context);
    out.report_kind = turn.report_kind;
    const std::string& space = turn.data_space_id;

    // A report run is bound to its own page and case, and freezes the case's
    // execution workspace before any tool is offered.
    if (turn.report_kind) {
        // Has to come before the next check, which dereferences the page.
        if (!out.execution_page) return refuse("执行报告缺少受控 execution page context");
        if (!kind_belongs_to(*turn.report_kind, *out.execution_page))
            return refuse("执行报告 kind 与 execution page context 不一致");
        if (!turn.case_id) return refuse("执行报告缺少同案 case identity");
        if (ports.load_context) {
            auto frozen = ports.load_context(space, turn.workspace_id, *turn.case_id);
            if (!frozen) return refuse("冻结执行报告受控输入失败:", frozen.error());
            out.workspace_context = std::move(*frozen);
        }
    }

    // This step does not look at the page. A body that cannot be read refuses the turn.
    if (turn.board_refill_source) {
        auto body = execution_ledgers::read_execution_report_body(database, space, *turn.board_refill_source);
        if (!body) return refuse(body.error());
        out.board_refill_body = std::move(*body);
    }

    // A correction names the saved report as the page showed it.
    if (turn.correction) {
        // A correction is taken only on the report page and never together with a report run;
        // either mismatch gets the same sentence as a case without a saved report.
        if (out.execution_page != P::execution_report || turn.report_kind) return refuse(kNoSavedReport);
        if (!turn.case_id) return refuse(kNoCaseIdentity);
        auto saved = execution_ledgers::latest_execution_report_version(database, space, *turn.case_id);
        if (!saved) return refuse(saved.error());
        if (!*saved) return refuse(kNoSavedReport);
        // The latest report is looked up afresh and not taken from the turn, so if another
        // document has become the case's report since the page was shown, the ids differ here.
        if ((*saved)->document_id != turn.correction->document_id)
            return refuse("执行报告已更换，请重新点击修改报告。");
        // Being the case's latest report does not prove that a run made it, so the evidence is
        // looked up separately.
        auto trusted = report_identity_is_trusted(database, space, *turn.case_id, (*saved)->document_id);
        if (!trusted) return refuse(trusted.error());
        if (!*trusted) return refuse("当前同名文稿缺少可信执行报告身份，无法安全修改；请先重新分析执行案情。");
        // The first star unwraps the expected and the second the optional; both were checked
        // above.
        out.saved_report = **saved;
    }

    // Turns off the execution pages end here. A report run or a correction cannot reach this
    // return, as each was already refused without its page, so at most a refill body is carried
    // along.
    if (!out.execution_page) return out;
    if (!turn.case_id) return refuse(kNoCaseIdentity);
    // A correction decides the draft by itself; editing_target_id counts only when there is none.
    const std::optional<std::string> document_id =
        turn.correction ? std::optional<std::string>(turn.correction->document_id) : turn.editing_target_id;
    // The other execution pages, and the report page with no draft chosen, stop here with
    // document, saved_report and correction_input empty.
    if (out.execution_page != P::execution_report || !document_id) return out;

    // The report page reads only the one draft the lawyer selected.
    if (!core::is_uuid(*document_id)) return refuse("当前编辑文稿身份无效");
    auto document = read_execution_document(database, space, turn.workspace_id, *document_id);
    // Two prefixes are stacked: the outer one names the step, the inner one the metadata read that
    // failed.
    if (!document) return refuse("读取当前执行文稿失败：", "读取当前编辑文稿元数据失败:" + document.error());
    if (!*document) return refuse(kNotReadableDraft);
    out.document = std::move(**document);

    if (turn.correction) {
        // Edited since the lawyer clicked: the correction would miss it.
        auto current = read_document_version(database, space, turn.workspace_id, out.document->id);
        if (!current) return refuse(current.error());
        // Version and time must both match. After a click at version 3, a current version 4 is
        // refused, and so is version 3 with another updated_at, which catches a change that left
        // the version number alone. A document archived in between comes back empty and is refused
        // too.
        if (!*current || (*current)->first != turn.correction->document_version ||
            (*current)->second != turn.correction->updated_at)
            return refuse("执行报告已发生修改，请重新点击修改报告。");
    }

    // A correction has filled saved_report already. For other turns finding nothing is no refusal:
    // the draft is still returned, only without a correction input.
    if (!out.saved_report) {
        auto saved = execution_ledgers::latest_execution_report_version(database, space, *turn.case_id);
        if (!saved) return refuse(saved.error());
        out.saved_report = *saved;
    }
    // With another draft selected, saved_report is still returned but correction_input stays
    // empty, and so the turn gets no correction note.
    if (out.saved_report && out.saved_report->document_id == out.document->id) {
        ExecutionCorrectionInput input{*out.saved_report, std::nullopt};
        // This copy is kept with the report to be corrected; the result's own workspace_context is
        // filled only for a report run.
        if (ports.load_context) {
            auto frozen = ports.load_context(space, turn.workspace_id, *turn.case_id);
            if (!frozen) return refuse("读取执行报告输入失败:", frozen.error());
            input.workspace_context = std::move(*frozen);
        }
        out.correction_input = std::move(input);
    }
    return out;
}

// The snapshot is built before a connection is taken, so the port does not run while this function
// holds one. If either read fails the whole result is refused, never returned half filled.
std::expected<ExecutionAgentProjection, std::string> load_execution_agent_projection(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_id,
    const ExecutionWorkspacePorts& ports) {
    ExecutionAgentProjection out;
    if (ports.build_snapshot) {
        auto snapshot = ports.build_snapshot(data_space_id, case_id);
        if (!snapshot) return refuse("读取同案执行工作区失败:", snapshot.error());
        out.workspace_snapshot = std::move(*snapshot);
    }
    auto conn = database.acquire();
    if (!conn) return refuse("读取当前执行代理投影失败:", conn.error().text());
    auto projection = case_domain::load_active_case_projection_json(conn->get(), case_id);
    if (!projection) {
        // Corrupt stored data gets its own sentence, so that it can be told from a read that
        // failed.
        if (projection.error().kind == case_domain::CaseProjectionError::Kind::Corrupt)
            return refuse("当前执行代理投影损坏:", projection.error().detail);
        return refuse("读取当前执行代理投影失败:", projection.error().text());
    }
    out.projection = std::move(*projection);
    return out;
}

std::expected<void, std::string> require_execution_page_references(
    const std::vector<workbench_messages::QuotedReference>& items, const std::optional<std::string>& document_id) {
    // One bad item refuses the whole list: with draft A loaded, references to A and B are refused
    // together. Without a loaded draft no item can match, so any reference fails.
    for (const auto& item : items)
        if (item.kind != "artifact" || !document_id || item.id != *document_id)
            return refuse("执行标签只允许引用当前执行报告页已选中的助手草稿");
    return {};
}

// The tool names inside the text are plain literals, so the compiler does not notice when a tool
// is renamed. The extern declaration in the header gives this constant external linkage, which a
// const at namespace scope would otherwise lack.
const std::string_view kExecutionCorrectionNote =
    "\n本案已有已保存的执行工作报告。仅在用户要求纠错时，先用 read_artifact 按当前文稿身份从头连续分页读完整报告，"
    "记录 revision，并按需读取同案来源；调用 save_execution_report_correction，传入读取时 revision 和 changes "
    "数组，每项 find 是报告里逐字精确且唯一的原文，replace 是修正后文本。Host 保留其余正文并更新投影。多处修改放在同一次"
    "调用中；保存回执为 saved 才说报告和投影已更新，partial 要说明报告已保存但部分投影失败，报错时不得说已修改。不要要求"
    "用户手工替换或额外确认。普通提问无需调用保存工具。\n";

// The returned view points at a string literal, so it stays valid after the context is gone.
std::optional<std::string_view> execution_correction_note(const ExecutionReportContext& context) {
    if (!context.correction_input) return std::nullopt;
    return kExecutionCorrectionNote;
}

namespace {

// The option rules in step 1 keep to the limit of four: one candidate gives the name plus manual
// entry, three give three names plus the choice of all, and five give all, the first two names and
// manual entry. A change to one of these rules has to be counted again against that limit.
constexpr std::string_view kPersonLookupPrompt =
    "为当前案件做执行信息核查，按技能 enforcement-person-lookup 执行。\n"
    "1. 消息里没有点明要查谁时，先调用 enforcement_person_lookup（action=list_candidates），再用 ask_user 确认核查对象。"
    "有候选时用单选：候选不超过 3 名时每人一个选项，另加「以上全部」（只有 1 名候选时不加「以上全部」，改加「手动输入其他人」）；"
    "超过 3 名时给「全部 N 名被执行主体」、前两名和「手动输入其他人」。选项最多 4 个，allow_input 为 true。\n"
    "2. hasValidCredential 为 false 的主体标「缺凭据」，核查前先向律师要有效证件号：自然人是校验位正确的 18 位身份证号，"
    "企业是校验位正确的统一社会信用代码。企业主体标「（企业）」（证件字段为 orgCodeMasked），法定代表人标「（法定代表人）」。\n"
    "3. unknownIdentityCount 大于 0 时，用一句话说明也可以按姓名和证件号核查其他人。naturalPersonCount 和 enterpriseCount "
    "都为 0 时，按回执的说明回答（总览尚未生成，或总览正在更新），不得说「本案没有对方主体」。\n"
    "4. 本轮只可调用 enforcement_person_lookup，不得调用企业查询、网页浏览或其他外部工具。**每次只查一个人**，"
    "每查完一人用一两句话汇报。没有校验通过的证件号不查。\n"
    "5. 第一次查询前告诉律师：查询在后台进行，只有自动验证失败时才会打开浏览器窗口，由律师手动完成。\n"
    "6. 某一页 status 不是 ok 时，如实说明该页未取到，不得说成「无记录」「没有失信」或「未被限高」；verification-timeout "
    "说明为一次自动验证未成功，可以重试；结果被截断时说「取到前 N 条」。\n"
    "7. 要查几个人时在同一轮里一个接一个查完，不要停下来等律师；不要预估所需时间。";

}  // namespace

// The two lead research actions return their own text and ignore the subject name; only the person
// lookup goes on past the switch.
std::string governed_action_turn_text(WorkbenchGovernedAction action,
                                      const std::optional<std::string>& governed_subject_name) {
    switch (action) {
        case WorkbenchGovernedAction::execution_lead_research_start:
            return "启动当前案件的受治理执行线索任务。调用 run_execution_lead_research(action=start)；"
                   "不得直接调用企业查询工具，也不得根据材料文本猜测主体身份。";
        case WorkbenchGovernedAction::execution_lead_research_continue:
            return "继续当前会话中经律师明确确认的执行线索。调用 run_execution_lead_research(action=continue)；"
                   "不得自行指定候选、receipt 或外部查询参数。";
        case WorkbenchGovernedAction::enforcement_person_lookup_start: break;
    }
    // The view points into the caller's string, which outlives this call; a missing name becomes
    // an empty view and is then handled like a blank one.
    const std::string_view subject =
        governed_subject_name ? core::trim_unicode_whitespace(*governed_subject_name) : std::string_view();
    if (subject.empty()) return std::string(kPersonLookupPrompt);
    // The instruction for the named subject is put ahead of the full prompt, because step 1 there
    // would otherwise have the agent ask whom to check. The remaining steps still apply.
    return "律师已在执行页明确指定本轮核查对象：「" + std::string(subject) +
           "」。先调 enforcement_person_lookup（action=list_candidates）复核此人在名单里，然后**直接**只对这一个人 "
           "start，不要再 ask_user 问要查谁；名单里没有这个人或缺有效证件号时如实说明。\n\n" +
           std::string(kPersonLookupPrompt);
}

// The name must match the skill written out in kPersonLookupPrompt, since the prompt tells the
// agent to follow it.
std::optional<std::string_view> governed_action_case_skill(WorkbenchGovernedAction action) {
    if (action == WorkbenchGovernedAction::enforcement_person_lookup_start) return "enforcement-person-lookup";
    return std::nullopt;
}


db::DbResult<bool> execution_report_identity_is_trusted(db::Connection& conn, std::string_view space,
                                                        std::string_view case_id, std::string_view document_id) {
    // Any one of the three kinds of evidence is enough, and each is tied to the same data space,
    // case and document. For a receipt the case id is read from its JSON, and the document id must
    // match in both the row and the JSON. json_valid stands ahead of json_extract because SQLite
    // raises an error when extracting from malformed JSON.
    auto st = conn.query(
        "SELECT EXISTS (SELECT 1 FROM workbench_audit_events a WHERE a.data_space_id = ?1 "
        "AND a.subject_kind = 'document' AND a.subject_id = ?3 AND a.action = 'execution_report_receipt' "
        "AND json_valid(a.detail_json) AND json_extract(a.detail_json, '$.schema') = 'execution_report_receipt/v1' "
        "AND json_extract(a.detail_json, '$.kind') = 'execution_report' "
        "AND json_extract(a.detail_json, '$.caseFileId') = ?2 AND json_extract(a.detail_json, '$.documentId') = ?3) "
        "OR EXISTS (SELECT 1 FROM execution_board_projections p WHERE p.data_space_id = ?1 "
        "AND p.case_file_id = ?2 AND p.document_id = ?3) "
        "OR EXISTS (SELECT 1 FROM execution_report_section_rows s WHERE s.data_space_id = ?1 "
        "AND s.case_file_id = ?2 AND s.document_id = ?3)",
        space, case_id, document_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // SELECT EXISTS yields one row holding 0 or 1, so the answer is in the column and not in
    // whether a row came back.
    return *row && st->column_int64(0) != 0;
}

}  // namespace qm::execution_report
