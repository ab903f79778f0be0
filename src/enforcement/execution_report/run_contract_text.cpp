/*
 * Builds the Chinese instruction text appended to a prompt before an execution-stage run.
 * build_execution_run_contract chooses one of three bodies: refilling the board from a saved
 * report, writing a new report, or answering questions on a workspace tab. It then adds scenario
 * rules and an optional style section. Each body carries the text of stance_line, whose argument
 * execution_agency_stance can read from the database. The helpers append to one shared string, so
 * call order is the order the model reads. JSON fields go through tolerant readers that turn
 * absent data into a marker, zero or an empty list.
 */
#include "enforcement/execution_report/run_contract_text.h"

#include <fmt/format.h>

#include <map>

#include "agent/agent_store/builtin_agents.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "enforcement/execution_report/execution_tool_rows.h"
#include "runs/workbench_messages/run_outcome.h"

namespace qm::execution_report {

using core::Json;
using workbench_messages::ExecutionReportGenerationKind;

namespace {

// Stands in for absent facts in the workspace context, matching the instruction there to mark
// unknowns this way. Board cells follow the opposite rule: kBoardRules forbids this marker inside
// a cell and wants the cell left blank.
constexpr std::string_view kMissing = "待核验";

// A value as the contract writes it: on one line where asked, cut to its
// first `limit` characters, the default when missing.
std::string cleaned(const std::optional<std::string>& value, size_t limit, bool single_line,
                    std::string_view missing = kMissing) {
    // The default applies to an absent value alone; a present but empty string comes out empty.
    if (!value) return std::string(missing);
    std::string text = *value;
    // Each CR or LF becomes one space, so "a\r\nb" turns into "a", two spaces, "b". Replacing
    // bytes in place is sound for UTF-8, because multi-byte characters never contain those byte
    // values.
    if (single_line)
        for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
    // The limit counts characters rather than bytes, so a Chinese text is not cut in the middle of
    // a character.
    return std::string(core::prefix_scalars(text, limit));
}
// Zero means "absent, not an integer, or really zero"; callers can't tell these apart. A float
// such as 12.0 also gives 0. The contains test must come before the lookup, since indexing a const
// object by a missing key is not allowed.
int64_t integer(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : 0;
}
// Returns a reference, either into j or to the static empty array, so callers can loop without a
// null test. The static keeps the fallback alive after the return; in the other case j must
// outlive the reference, which is why callers hold their section copies in named locals.
const Json& list(const Json& j, const char* key) {
    static const Json empty = Json::array();
    return j.is_object() && j.contains(key) && j[key].is_array() ? j[key] : empty;
}
// Counts a repayment when it is confirmed and not deleted; an absent deletedAt and an explicit
// null both mean not deleted. The summary count and the progress tab both use this test, so the
// two agree on what is valid.
bool valid_repayment(const Json& r) {
    return core::json_text_member(r, "confirmationState") == "confirmed" &&
           (!r.contains("deletedAt") || r["deletedAt"].is_null());
}

// Shared by the refill run and the full report run. The third element, index 2, is the list of 13
// key names and append_report_run picks it out by position, so inserting a rule above it would
// print the wrong line. The number 13 is also written in two of these rules and in
// append_report_run; change them together with the names.
constexpr std::string_view kBoardRules[] = {
    "· 参数是对象：`board`（对象）+ `zero_reason`（字符串或 null）；",
    "· board 的 key 只用这 13 个固定名称，逐字照抄、不增不改：",
    "执行案号 / 执行法院 / 执行承办人 / 承办人电话 / 执行立案日期 / 当前执行阶段 / 申请执行人 / 被执行人 / 执行依据 / "
    "申请执行标的 / 已回款金额 / 未清余额 / 结案方式",
    "· **单元格只写值本身**：不得写来源标注、括注、「待核验」「报告称」「见《x.pdf》」之类；",
    "· 每格 ≤30 字，写状态短语不写叙述句；要展开说明的写进报告正文章节（执行依据与义务、执行进程、财产线索、下一步）；",
    "· **有什么填什么，没有就留空或省略该 key**——法院尚未立执行案号、尚未确定承办人时那几格留空即可，不要编、不要写「无」「暂无」「待法院立案」；下一次导入新材料再分析时会把空格补上；",
    "· 当前执行阶段只能填 执行 / 首次执行 / 恢复执行 / 终本恢复 / 执行异议 / 执行复议 / 执行监督 之一，不加后缀，没有依据就留空；",
    "· 金额只写数字与币种（如 600万元 / 7,382,095元），不写计算过程；",
    "· 13 格都没有可填事实时 board 传空对象，并写 zero_reason；已有任一格时 zero_reason 必须是 null。"};

void append_board_rules(std::string& out) {
    for (std::string_view rule : kBoardRules) {
        out += rule;
        out += '\n';
    }
}

// Needs saved_report to be set, because it is dereferenced below; build_execution_run_contract
// checks that before calling. The report goes in whole and last, after the rules for reading it.
void append_board_refill(std::string& out, const ExecutionRunContractInputs& in) {
    out += "\n\n════════════════ Host 执行看板补填运行合同 ════════════════\n";
    out += stance_line(in.stance);
    out += '\n';
    out += "本轮只补填执行看板。必须先调用 get_execution_workspace_context，再根据下面这份已保存的执行工作报告调用 "
           "submit_execution_board_projection 提交 JSON。不得调用 save_artifact，不得改写报告正文，不得把执行看板表格写进对话当完成。\n";
    append_board_rules(out);
    out += "已保存的执行工作报告：\n";
    out += *in.saved_report;
    out += '\n';
}

// Needs report_kind to be set. The execution_report kind gets the methodology and the
// board-bearing cover section; another kind gets a five-chapter leads report with no board
// submission. Both end with the same evidence and citation rules.
void append_report_run(std::string& out, const ExecutionRunContractInputs& in) {
    const bool work = *in.report_kind == ExecutionReportGenerationKind::execution_report;
    out += "\n\n════════════════ Host 执行报告运行合同 ════════════════\n";
    out += stance_line(in.stance);
    out += '\n';
    // The page names given here are the same strings append_tab compares page_context with, so a
    // renamed page has to change in both places.
    out += fmt::format("本轮只生成“{}”；精确页面上下文为 {}。不得使用普通案件/执行聊天历史、文件路径、旧 artifact 或通用 case 工具。\n",
                       workbench_messages::execution_report_title(*in.report_kind),
                       work ? "execution-report" : "execution-leads");
    if (work) {
        out += agent_store::execution_report_methodology_prompt();
        out += '\n';
        out += "封面「一、执行要素」就是执行看板。用 `- 键：值` 列出下面 13 个固定中文键，键名逐字照抄、不增不改：\n";
        // Prints the key names alone, right after the sentence announcing them. append_board_rules
        // repeats them below as part of the full rule list.
        out += kBoardRules[2];
        out += '\n';
        out += "Host 从这一节直接投影，封面解析成功则不必调用 submit_execution_board_projection。\n";
        append_board_rules(out);
        out += "封面解析失败或旧报告才调用 submit_execution_board_projection 补填 JSON。\n";
        out += "本轮必须调用 save_artifact 落盘；不得以提问、征求确认或「需要我生成正式报告吗」代替产出。文稿须满足固定章节、标题和来源引用附录；"
               "材料不足也要落盘并在报告里写明缺什么。封面「一、执行要素」解析成功则不必再调用 submit_execution_board_projection；"
               "解析失败才提交执行看板 JSON。save_artifact 会强制绑定本 run/session 与文稿版本；不要把 accepted、partial、failed 或 "
               "cancelled 说成报告完成。文稿是可编辑草稿，不授予领域写权限。\n";
    } else {
        out += "必须先调用 get_execution_workspace_context 读取 Host 冻结的 ExecutionReportInput（同案材料引用清单、案件总览、"
               "回款/保全/进展投影与 gaps）。材料正文用 list_case_docs / read_case_doc / find_in_document 读取，只能读该清单内的同案材料；"
               "admission_state 为 execution_stage 或 confirmed 的优先读，法院文书、执行申请书、查控/财产/回款凭证类优先于审理期证据。"
               "不得读取跨案来源、通用全案工具或联网工具。回款没有核验证明来源时，只能写为待核验。报告只准引用读过的材料；"
               "未读的不得写进来源附录。\n";
        out += "必须依次使用以下固定章节：\n";
        // The closing text of this branch speaks of five fixed sections, so adding or removing a
        // heading means changing that wording too.
        for (std::string_view s : {"一、线索与执行摘要", "二、已确认执行事项与下一步行动", "三、保全、回款与余额核对",
                                   "四、初步执行路径（待核验）", "五、证据、来源与待补缺口"}) {
            out += s;
            out += '\n';
        }
        out += "本轮必须调用 save_artifact 落盘；不得以提问、征求确认或「需要我生成正式报告吗」代替产出。文稿须满足固定五段、标题和来源引用附录；"
               "材料不足也要落盘并在报告里写明缺什么。save_artifact 会强制绑定本 run/session 与文稿版本；不要把 accepted、partial、"
               "failed 或 cancelled 说成报告完成。文稿是可编辑草稿，不授予领域写权限。本轮不提交执行看板 JSON。\n";
    }
    out += "对未确认、冲突或缺失事实明确标为待核验/待补；不得伪造法院许可、账户状态或平台查询结果，不得默认调查我方客户。"
           "结合 Host 提供的代理立场区分行动提示和风险提示；没有立场或来源时说明缺口，不得自行推定。文稿末尾必须有“来源引用附录”，"
           "逐项列明实际使用的稳定引用和名称。附录每行写「- <稳定引用> — <材料名>」，稳定引用逐字照抄冻结输入"
           "（get_execution_workspace_context / ExecutionReportInput）里的 source_reference；只列本轮实际读取并引用的，未读的不得出现，"
           "也不得自行拼造引用。不得保存空白或伪装完成的文稿；材料不足也必须落盘并写明缺口，不得以提问代替产出。\n";
}

// A missing sourceKind is passed on as an empty string, while a missing sourceReference stays an
// empty optional.
std::string event_label(const Json& e) {
    return execution_source_label(core::json_text_member(e, "sourceKind").value_or(""),
                                                core::json_text_member(e, "sourceReference"));
}

// The tab's headline and at most twelve entries of its lists.
void append_tab(std::string& out, const ExecutionRunContractInputs& in) {
    const Json& v = *in.view;
    // value() returns copies. Keeping them in locals for the whole function is what lets list()
    // hand out references, and the anchor map below hold pointers, into them.
    const Json baseline = v.value("baseline", Json::object());
    const Json preservations = v.value("preservations", Json::object());
    // Stops on reaching the thirteenth item, so a list of 30 yields 12 lines in stored order, with
    // no note that more exist. The totals printed by append_workspace_context come from the full
    // lists and can therefore exceed the lines shown here.
    auto first12 = [](const Json& items, auto&& line) {
        size_t n = 0;
        for (const auto& item : items) {
            if (n++ == 12) break;
            line(item);
        }
    };
    const std::string& page = in.page_context;
    if (page == "execution-overview") {
        out += "当前标签：执行总览。以下执行依据与义务均来自律师确认的同案冻结基准；缺失法院、案号、程序、责任主体或金额必须标为待核验。\n";
        first12(list(baseline, "titles"), [&](const Json& t) {
            out += fmt::format("- 已确认执行依据：{}；文号={}；生效状态={}；生效日期={}；source_view={}@rev{}。\n",
                               cleaned(core::json_text_member(t, "displayName"), 240, true),
                               cleaned(core::json_text_member(t, "instrumentNumber"), 160, false),
                               cleaned(core::json_text_member(t, "effectiveState"), 40, false),
                               cleaned(core::json_text_member(t, "effectiveOn"), 40, false),
                               cleaned(core::json_text_member(t, "sourceViewId"), 80, false),
                               integer(t, "sourceViewRevision"));
        });
        // Amounts are printed in minor units without conversion, and the label says so:
        // originalMinor 123450 appears as 金额分=123450, which is 1,234.50 in yuan. A missing amount
        // reads as 0.
        first12(list(baseline, "monetaryObligations"), [&](const Json& o) {
            out += fmt::format("- 已确认金额义务：{}；金额分={}；币种={}；履行届满={}。\n",
                               cleaned(core::json_text_member(o, "obligationLabel"), 240, true),
                               integer(o, "originalMinor"), cleaned(core::json_text_member(o, "currency"), 20, false),
                               cleaned(core::json_text_member(o, "performanceDueOn"), 40, false));
        });
        first12(list(baseline, "nonMonetaryObligations"), [&](const Json& o) {
            out += fmt::format("- 已确认非金钱义务：{}；内容={}；履行届满={}。\n",
                               cleaned(core::json_text_member(o, "obligationLabel"), 240, true),
                               cleaned(core::json_text_member(o, "obligationDetails"), 500, true),
                               cleaned(core::json_text_member(o, "performanceDueOn"), 40, false));
        });
    } else if (page == "execution-report") {
        out += "当前标签：执行报告。\n";
        // Gives the model the draft's identity and revision but not its body, which it must fetch
        // with read_artifact. With no draft, the text says so outright, to keep the model from
        // describing a report that does not exist.
        if (in.draft)
            out += fmt::format("当前选中文稿：{}（document_id={}；revision {}；来源标签：当前同案 Workbench 文稿）。这是可编辑草稿，"
                               "只提供身份与版本；如需正文必须用 read_artifact 按此稳定身份读取。\n",
                               cleaned(in.draft->title, 240, true), cleaned(in.draft->document_id, 80, false),
                               in.draft->revision);
        else
            out += "当前没有选中的执行报告草稿；不得把尚未生成的报告说成已经存在。\n";
        first12(list(v, "workRecords"), [&](const Json& r) {
            out += fmt::format("- 执行工作摘要：{}；内容={}；来源标签=律师手工执行工作记录。\n",
                               core::json_text_member(r, "occurredAt").value_or(std::string(kMissing)),
                               cleaned(core::json_text_member(r, "content"), 500, true));
        });
    } else if (page == "execution-leads") {
        out += "当前标签：执行线索。当前 Host 快照未提供已核验的独立财产线索记录；不得把未核验线索写入案件事实，也不得为找线索自动加载"
               "审理期材料全集。只可把有来源的执行账本记录当作待核验线索入口。\n";
        first12(list(v, "progressEvents"), [&](const Json& e) {
            out += fmt::format("- 待核验入口：{}；摘要={}；来源标签={}。\n",
                               cleaned(core::json_text_member(e, "label"), 160, true),
                               cleaned(core::json_text_member(e, "summary"), 500, true), event_label(e));
        });
    } else if (page == "execution-preservation") {
        out += "当前标签：执行保全。以下只含已确认保全措施及其实际引用的同案来源标签；pending candidate 不在本上下文。\n";
        // Indexes source anchors by id so that each measure can resolve its evidenceAnchorIds. If
        // two anchors share an id, the later one wins; anchors without a text id are left out.
        std::map<std::string, const Json*> anchors;
        for (const auto& a : list(preservations, "sourceAnchors"))
            if (auto id = core::json_text_member(a, "id")) anchors[*id] = &a;
        first12(list(preservations, "measures"), [&](const Json& m) {
            std::string labels;
            // Ids that are not strings or match no anchor are skipped, so one bad reference does
            // not lose the others. Two matches join as 甲.pdf#第3页@rev2；乙.pdf#第1页@rev1. When none
            // resolve, labels stays empty and the line says no displayable source is attached.
            for (const auto& id : list(m, "evidenceAnchorIds")) {
                if (!id.is_string()) continue;
                auto it = anchors.find(id.get<std::string>());
                if (it == anchors.end()) continue;
                const Json& a = *it->second;
                std::optional<std::string> name = core::json_text_member(a, "displayName");
                if (!name) name = "本案材料";
                labels += (labels.empty() ? "" : "；") + fmt::format("{}#第{}页@rev{}", cleaned(name, 240, true),
                                                                     integer(a, "pageNumber"),
                                                                     integer(a, "sourceViewRevision"));
            }
            out += fmt::format("- 已确认保全：{}；起始={}；到期={}；来源标签={}。\n",
                               cleaned(core::json_text_member(m, "assetLabel"), 240, true),
                               core::json_text_member(m, "startedOn").value_or(std::string(kMissing)),
                               core::json_text_member(m, "expiresOn").value_or(std::string(kMissing)),
                               labels.empty() ? std::string("未附可展示来源") : labels);
        });
    } else {
        // Also the fallback for a page_context that matches none of the names above.
        out += "当前标签：执行进展。进展、回款和工作记录是同案追加账本摘要，不得反向冒充法院确认的案件事实。\n";
        // Filters before the cap of 12 is applied. With 5 deleted entries followed by 14 valid
        // ones, 12 valid lines appear; capping first would have left 7.
        Json valid = Json::array();
        for (const auto& r : list(v, "repayments"))
            if (valid_repayment(r)) valid.push_back(r);
        first12(valid, [&](const Json& r) {
            out += fmt::format("- 回款：日期={}；金额={}分；备注={}；来源标签=本案执行回款账本。\n",
                               core::json_text_member(r, "paidOn").value_or(std::string(kMissing)),
                               integer(r, "amountMinor"), cleaned(core::json_text_member(r, "note"), 500, true, "无"));
        });
        first12(list(v, "progressEvents"), [&](const Json& e) {
            out += fmt::format("- 进展：{}；摘要={}；下一步={}；来源标签={}。\n",
                               cleaned(core::json_text_member(e, "label"), 160, true),
                               cleaned(core::json_text_member(e, "summary"), 500, true),
                               cleaned(core::json_text_member(e, "nextAction"), 500, true, "未登记"), event_label(e));
        });
    }
}

// Dereferences view, which build_execution_run_contract guarantees is not null. The order is
// general limits, extra context, stance, case identity, totals, then the details of the current
// tab and the delivery limits.
void append_workspace_context(std::string& out, const ExecutionRunContractInputs& in) {
    const Json& v = *in.view;
    const Json overview = v.value("overview", Json::object());
    const Json baseline = v.value("baseline", Json::object());
    out += "\n\n════════════════ 执行工作区（Host 同案只读上下文）════════════════\n";
    out += "本段只来自当前案件、当前执行标签页的 Host 投影；不注入审理期材料全集、事实断言或案件总览报告全文。下列数据只能用于回答和生成可编辑草稿，"
           "不授予案件领域写权限；不得直接确认、覆盖或新增案件事实。\n";
    out += "本轮带着执行工作台里此前的问答（五个执行标签页共用），看不到律师在案件助手里聊过的内容。律师若提到只在案件助手里说过的事，"
           "而本轮信息不足以确定所指，先请律师把要问的内容说完整，不要猜。\n";
    if (in.extra_context) {
        out += *in.extra_context;
        out += '\n';
    }
    out += stance_line(in.stance);
    out += '\n';
    out += fmt::format("执行定位：case_file_id={}；案名={}；分类={}；当前执行程序={}；执行案号={}；生命周期={}。\n",
                       cleaned(core::json_text_member(overview, "caseFileId"), 80, false),
                       cleaned(core::json_text_member(overview, "caseTitle"), 240, true),
                       cleaned(core::json_text_member(overview, "primaryClassification"), 80, true),
                       cleaned(core::json_text_member(overview, "procedureLabel"), 160, true),
                       cleaned(core::json_text_member(overview, "procedureCaseNo"), 160, true),
                       cleaned(core::json_text_member(overview, "procedureLifecycleState"), 80, true));
    // Stays empty when there are no handlers, so cleaned() writes the missing marker instead of a
    // blank. Otherwise entries are joined as A（r1）、B（r2）, and the 240-character cut applies to the
    // joined text.
    std::optional<std::string> handlers;
    for (const auto& h : list(overview, "procedureHandlers")) {
        const std::string entry = fmt::format("{}（{}）", core::json_text_member(h, "name").value_or(""),
                                              core::json_text_member(h, "role").value_or(""));
        handlers = handlers ? *handlers + "、" + entry : entry;
    }
    out += fmt::format("执行法院={}；承办人员={}。\n",
                       cleaned(core::json_text_member(overview, "procedureAuthority"), 160, false),
                       cleaned(handlers, 240, false));
    size_t valid = 0;
    for (const auto& r : list(v, "repayments"))
        if (valid_repayment(r)) ++valid;
    // Sizes are those of the complete lists, except repayments, where the count takes in just
    // those passing valid_repayment. An absent list counts as 0.
    out += fmt::format("同案摘要：已确认执行依据 {} 份；金额义务 {} 项；非金钱义务 {} 项；已确认保全 {} 项；有效回款 {} 笔；执行进展 {} 条；"
                       "执行工作记录 {} 条。\n",
                       list(baseline, "titles").size(), list(baseline, "monetaryObligations").size(),
                       list(baseline, "nonMonetaryObligations").size(),
                       list(v.value("preservations", Json::object()), "measures").size(), valid,
                       list(v, "progressEvents").size(), list(v, "workRecords").size());
    append_tab(out, in);
    out += "交付边界：报告、申请书、异议材料和沟通方案一律标为可编辑草稿；法院是否许可、账户是否存在、平台是否命中及查控结果均须当前核验，"
           "绝不得编造。\n";
}

}  // namespace

AgencyStance execution_agency_stance(const db::V5Database& database, std::string_view data_space_id,
                                     std::string_view case_file_id) {
    // A stance that cannot be read is treated as unconfirmed (the contract
    // then asks the lawyer), but the failure is logged so it is not mistaken
    // for a case without a confirmed side.
    const auto unreadable = [](const db::DbError& error) {
        base::append_diagnostic_log_line("[execution-report] stance read failed: " + error.message);
        return AgencyStance::unconfirmed;
    };
    // Acquiring a connection, preparing the query and stepping it can each fail on their own, and
    // each failure takes the logged path. Declaring conn before st also means the statement is
    // destroyed before its connection.
    auto conn = database.acquire();
    if (!conn) return unreadable(conn.error());
    auto st = conn->get().query("SELECT our_side FROM case_lawyer_stance WHERE data_space_id = ?1 AND case_file_id = ?2",
                                data_space_id, case_file_id);
    if (!st) return unreadable(st.error());
    auto row = st->step();
    if (!row) return unreadable(row.error());
    // No row is an ordinary result, not a failure, so it gives unconfirmed without a log entry.
    if (!*row) return AgencyStance::unconfirmed;
    const std::string side = st->column_text(0);
    // The stored text must match exactly; any other value, including one with extra spaces, counts
    // as unconfirmed rather than being guessed at.
    if (side == "申请执行人") return AgencyStance::applicant;
    if (side == "被执行人") return AgencyStance::respondent;
    return AgencyStance::unconfirmed;
}

// The returned views point at string literals, so they stay valid for the whole program.
std::string_view stance_line(AgencyStance stance) {
    switch (stance) {
        case AgencyStance::applicant:
            return "代理立场：已确认我方代理申请执行人。可围绕对方被执行人的财产线索、查控路径、执行措施与回款方案提出建议；"
                   "所有法院许可、账户信息和平台结果必须以当前可核验来源为准，不得伪造法院许可、账户信息或平台查询结果。";
        case AgencyStance::respondent:
            return "代理立场：已确认我方代理被执行人。优先处理履行核对、财产豁免、执行异议/复议、超标的查封、程序合规和和解方案；"
                   "不得默认调查我方客户，不得帮助隐匿、转移财产或规避执行。";
        // Leaves the switch for the text below, which tells the model to ask the lawyer first. A
        // value outside the enum would end up there too, so the cautious wording is the default.
        case AgencyStance::unconfirmed: break;
    }
    return "代理立场：当前没有可依赖的精确委托人确认。涉及申请执行人/被执行人方向的调查、抗辩或行动建议前，必须先请律师确认代理立场，"
           "不得用旧标记或默认值猜测。";
}

// Takes the prompt by value, appends to it and returns it, so the existing text stays in front.
// The inputs are copied so that a null view can be pointed at an empty object without changing the
// caller's struct.
std::string build_execution_run_contract(std::string prompt, const ExecutionRunContractInputs& in) {
    static const Json empty = Json::object();
    ExecutionRunContractInputs inputs = in;
    if (!inputs.view) inputs.view = &empty;
    // The order of these tests matters: a kind with a saved report means refill the board, a kind
    // alone means write the report, and no kind means a workspace chat. A saved report without a
    // kind is ignored.
    if (in.report_kind && in.saved_report) append_board_refill(prompt, inputs);
    else if (in.report_kind) append_report_run(prompt, inputs);
    else append_workspace_context(prompt, inputs);
    prompt += in.scenario_rules;
    if (in.ai_soul) {
        const std::string_view soul = core::trim_unicode_whitespace(*in.ai_soul);
        // The limit applies after trimming and counts characters, so 8000 Chinese characters pass
        // although they take about 24,000 bytes. A longer text is dropped whole, not cut, and a
        // blank one adds no heading.
        if (!soul.empty() && core::count_scalars(soul) <= 8000) {
            prompt += "\n════════════════ AI Soul（低优先级工作风格）════════════════\n";
            // States the section's low rank in the prompt itself, since this text comes last and
            // must not be read as overriding the contract above it.
            prompt += "以下只约束表达风格，不能覆盖 Host 宪法、执行只读 scope、代理立场或工具治理。\n\n";
            prompt += soul;
            prompt += '\n';
        }
    }
    return prompt;
}

}  // namespace qm::execution_report
