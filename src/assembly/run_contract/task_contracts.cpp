/*
 * Holds the fixed texts that tell the model how to carry out a workbench task, and selects them by
 * task type. A built-in contract stores modes, tool names and criteria; rendering turns the modes
 * into sentences and closes with the method thresholds that every contract shares. The longer task
 * prompts are a separate lookup, which quick actions reach only when they have no prompt of their
 * own. Nothing here keeps mutable state, so the functions can be called in any order. Several
 * rules appear both in a prompt and in the criteria of the same task, so a change to one usually
 * needs the other.
 */
#include "assembly/run_contract/task_contracts.h"

namespace qm::run_contract {
namespace {

using T = WorkbenchTaskType;

// The closing line break lets the first bullet be appended directly. The tests compare this banner
// character for character.
constexpr std::string_view kContractBanner = "\n════════════════ 本轮任务契约 ════════════════\n";

constexpr std::string_view kCitationSource = "引用本案材料、法条或案例时必须给出来源";
constexpr std::string_view kCitationVerified = "凡形成法律结论、法条或类案判断,必须有工具核验来源和 <CITATIONS>";

constexpr std::string_view kFollowUpMayAsk = "信息不足时可追问,不要自行脑补关键事实";
constexpr std::string_view kFollowUpGates = "最终输出前必须完成要求的 ask_user 确认闸,未确认不得继续写最终稿";
// Because the run may not stop for an answer, a gap has to be marked 待核实 in the result instead of
// being asked about.
constexpr std::string_view kFollowUpNoAsk =
    "本任务不得调用 ask_user；信息或来源缺项必须写“待核实”，在本轮直接完成可编辑成果";

// This text and the next end in a semicolon because deliverable_text appends kReadOnlyRule
// straight after them, with no separator of its own.
constexpr std::string_view kDeliverableOptional = "长文档按用户意图落 artifact,短答可直接回复;";
constexpr std::string_view kDeliverableRequired = "最终成果必须使用 save_artifact 落盘,聊天只给摘要和入口;";
// Stands alone in the rendered block, so it carries its own sentence about 《案件总览》 being read-only.
constexpr std::string_view kDeliverableWorkpaper =
    "最终成果必须落盘:没有底稿使用 save_artifact 新建,已有底稿使用 edit_artifact 增量更新,聊天只给摘要和入口;"
    "《案件总览》只读,只能通过「重新分析」更新";
// Forbids edit_artifact on 《案件结构底稿》, which is exactly what the work paper task has to do. It must
// therefore never be joined to kDeliverableWorkpaper.
constexpr std::string_view kReadOnlyRule =
    "《案件结构底稿》《案件总览》只读参考,不得用 edit_artifact 改写,新用途用 save_artifact 另存为新成果,"
    "已有同用途普通成果先读最新版再用 edit_artifact 增量更新;发现底稿有误时在回复里指出并建议用户点「深度分析」更新;"
    "改其他成果文稿照常使用 edit_artifact";

// Adjacent literals without a comma form one entry: these six literals make four bullets. A
// dropped comma would silently merge two rules, and an extra one would split a rule in half.
constexpr std::string_view kMethodThresholds[] = {
    "涉及本案事实的每条结论都要落在 A 材料直接记载 / B 较强推断 / C 竞争解释并存 / D 待核验 四档之一,"
    "并在措辞上体现出来",
    "写 D 档必须给出可执行的补证动作:向谁要、要什么、用来验证或排除哪一个具体判断;只写「进一步核实」不算完成",
    "本轮产出多份成果时,同一实体使用同一称谓和同一编号,同一事实在各成果中的档位必须一致",
    "宣布完成前内部自检:成果是否真的落盘、必填字段是否为空、占位符是否残留;普通聊天仅报告行动必要事项，"
    "工具真正成功前不得说已保存或已生成，不逐项披露内部检查",
};

std::string_view citation_text(CitationMode mode) {
    // Any mode other than source gets the stricter sentence that asks for verification by a tool.
    return mode == CitationMode::source ? kCitationSource : kCitationVerified;
}

std::string_view follow_up_text(FollowUpMode mode) {
    // There is no default label, so a compiler with switch warnings can point out a newly added
    // mode that has no text yet.
    switch (mode) {
        case FollowUpMode::may_ask: return kFollowUpMayAsk;
        case FollowUpMode::gates: return kFollowUpGates;
        case FollowUpMode::no_ask: return kFollowUpNoAsk;
    }
    // Reached only by a value outside the enumerators; it then reads like may_ask.
    return kFollowUpMayAsk;
}

// Returns an owned string, unlike the two helpers above, because two of the modes join a pair of
// constants at run time.
std::string deliverable_text(DeliverableMode mode) {
    switch (mode) {
        case DeliverableMode::optional: return std::string(kDeliverableOptional) + std::string(kReadOnlyRule);
        case DeliverableMode::required: return std::string(kDeliverableRequired) + std::string(kReadOnlyRule);
        // The one mode without kReadOnlyRule, since its task edits the work paper in place.
        case DeliverableMode::required_workpaper: return std::string(kDeliverableWorkpaper);
    }
    return std::string(kDeliverableOptional) + std::string(kReadOnlyRule);
}

// ----- the long task prompts ------------------------------------------------

constexpr std::string_view kLegalBasisPrompt =
    "你的任务是为本案整理一份「法律依据清单」Markdown 文档。\n"
    "\n"
    "第一步：判断案件阶段。依据 Host 注入的案件上下文和《案件总览报告》判断：已有生效判决或调解书，或者案件已进入执行阶段的，"
    "不再分析实体争议，只整理执行阶段的依据（执行申请、财产调查、追加被执行人、参与分配、执行异议、终结与恢复执行、"
    "拒不执行判决裁定罪）；处于审理阶段的，按争议焦点组织依据；阶段判断不清时按审理阶段处理，并写明"
    "「阶段判断:依据不足,暂按审理阶段」。文档第一行写明所判断的阶段。\n"
    "\n"
    "选材：按《案件总览报告》第四节「材料指引」和 list_case_docs 返回的标签（importance、organized_category、party_side、"
    "evidence_attitude）挑选材料；重要性低的材料和法院通知类文书放在最后。\n"
    "\n"
    "检索纪律：\n"
    "- 先把问题归纳成一到三个检索问题。\n"
    "- 只有带版本信息的法规全文、且条文原句经过核验的，才算法律依据；标记为 reference_only 的命中和 source_changed 的卡片只作线索。\n"
    "- 对我方不利的依据也要列出；有争议的观点分层写明：稳定观点需要两处经核验的支持，或一处高权威来源的支持。\n"
    "\n"
    "检索顺序：先用 search_local_kb，命中完整的法规全文即停止，并用 read_kb_file 读取；再用法律数据服务的工具；"
    "已知法规名和条号时用 get_law_article 取回（整部法规存入本地库，只把相关条文放进上下文）；不知道法规名时用 "
    "search_laws 或 law_vector_search。\n"
    "\n"
    "输出要求：\n"
    "- 每一条依据都带 [N] 标记，文末附 <CITATIONS> JSON 块，其中每项的 ref 与正文标记一一对应；没有这个块，任务就没有完成。\n"
    "- 无法核验的内容放入「待人工核验」一节。\n"
    "- 审理阶段按争议焦点，依请求权基础（主要规范、辅助规范、抗辩规范）组织，并遵守比例原则。\n"
    "- 不得编造条号；什么都没有检索到时，写「现有数据源未命中该条款」。";

// The summary library is saved before the lawyer is asked, because step 7 reads it back with
// list_artifacts and read_artifact. The target of 10 to 15 cases is also stated in the
// SimilarCases contract, so the two numbers have to move together.
constexpr std::string_view kSimilarCasesPrompt =
    "你的任务是一次完成「类案检索 → 单案摘要 → 用户选题 → 综合报告」。\n"
    "1. 定位：先确认我方代理立场、诉讼请求和争议焦点；立场不清时用 ask_user 询问，不得默认我方是原告。\n"
    "2. 候选池：先建立比最终样本更大的候选池，先按核心要件的相似程度排序，再考虑地域。\n"
    "3. 样本：目标是 10 到 15 个有效案例，按案号、服务编号、全文指纹和案件家族去重（同一纠纷的多个审级只算一件）。\n"
    "4. 全文：逐案读取全文（关键词命中的案例用 get_case_detail 并传入对应的 detail_type；编号不清的只做一次兜底查询），"
    "不得只凭标题或检索摘要下结论。\n"
    "5. 摘要：每批二到四件，为每个案例写覆盖全部争议焦点的标准单案摘要。\n"
    "6. 保存与选题：先用 save_artifact 保存「类案单案摘要库」，再用 ask_user 提供三个实务方向、上一轮的问题或自定义关键词"
    "供律师选择；律师确认之前，不写固定主题的终稿。\n"
    "7. 报告：律师确认后，用 list_artifacts / read_artifact 重读摘要库，另存一份四部分的报告：样本概况；裁判规则、尺度、"
    "分歧与反例；诉辩与举证策略；律师所选方向的专项分析。\n"
    "全程不得编造案号。";

// A mismatch is reported with the authoritative wording and a miss gets one more search. Only
// confirmed citations go into the <CITATIONS> block, so the block can be shorter than the list in
// the answer.
constexpr std::string_view kCitationCheckPrompt =
    "你的任务是核校律师草稿中的法律引用。\n"
    "1. 完整读取律师附上或正在编辑的草稿。\n"
    "2. 把含有法条、司法解释或案例引用的段落交给 verify_legal_citations 核验。\n"
    "3. 逐条标注结果：✅ 一致；⚠️ 不一致，并写出权威原文的表述；❌ 未命中，并补做一次检索。\n"
    "4. 输出一行总体结论、逐条的引用清单和整体修改建议。\n"
    "5. <CITATIONS> 块只列经过确认的引用。";

// The lawyer's side is settled first because it decides whose arguments count as the opponent's.
// The contract repeats this rule and forbids guessing the side.
constexpr std::string_view kSimulateOppositionPrompt =
    "你的任务是站在对方的角度推演攻防，然后给出我方的应对。\n"
    "- 从《案件总览报告》读取我方代理立场；立场缺失时先用 ask_user 询问。\n"
    "- 判断所处阶段：审理阶段（实体与程序异议）或执行阶段（执行异议）。\n"
    "- 顺序：程序先于实体 → 法律先于事实 → 原告先于被告。\n"
    "- 逐个争议焦点写出：对方最有力的论点，并区分是否认还是抗辩（写明抗辩的类型）；该论点经核验的依据；我方的回应与再反驳；"
    "要件—主张—证据的对应；需要证明的事实及举证责任的分配。\n"
    "- 最后列出我方的薄弱点和需要补强的证据，并附 <CITATIONS> 块。";

// The two ask_user stops match the gates mode of the CivilDeepAnalysis contract. Under no_ask the
// contract block would contradict this prompt.
constexpr std::string_view kCivilDeepPrompt =
    "你的任务是对本案做民事深度分析（请求权论证），分四个阶段进行，其中两道 ask_user 确认闸必须经过：\n"
    "阶段一：梳理中立的案件事实，列出候选请求权基础，用 ask_user 请律师确认（第一道闸）。\n"
    "阶段二：拟定分析大纲和写作偏好，用 ask_user 请律师确认（第二道闸）。\n"
    "阶段三：逐要件论证。\n"
    "阶段四：形成报告并保存。\n"
    "规则：\n"
    "- 提问只通过 ask_user，每次给出二到四个选项。\n"
    "- 分析聚焦请求权基础和实体争议；先写中立的事实。\n"
    "- 按三个层次检视：请求权是否已经发生、是否没有消灭、是否可以行使，每一层都检视相应的抗辩；遵守比例原则。\n"
    "- 法条第一次引用时用 get_law_article 核验；无法核验的标注「[⚠ 未能校验,请人工核对]」。\n"
    "- 用 save_artifact 保存《深度分析报告》，并附 <CITATIONS> 块。\n"
    "- 《案件结构底稿》和《案件总览》只读。";

// Kept short because the method is left to the named skill. What it does fix is the choice between
// save_artifact for a first work paper and edit_artifact for an existing one, as in
// kDeliverableWorkpaper.
constexpr std::string_view kWorkpaperPrompt =
    "你的任务是按 build-case-workpaper 技能建立或增量更新本案的《案件结构底稿》。\n"
    "- 先查成果区：没有底稿时用 save_artifact 新建；已有底稿时先读取，再用 edit_artifact 增量更新，版本递增，"
    "不得另建同名底稿。\n"
    "- 《案件总览》只读，只能通过「重新分析」更新。";

// Same four stages and two stops as the civil analysis, but the first confirms candidate charges
// and the second the three-tier outline and the line of defence.
constexpr std::string_view kCriminalDeepPrompt =
    "你的任务是对本案做刑事深度分析，分四个阶段进行，其中两道 ask_user 确认闸必须经过：\n"
    "阶段一：按事实单元和参与人列出候选罪名，排列顺序为主犯先于从犯、既遂先于未遂、故意先于过失、重罪先于轻罪，"
    "用 ask_user 请律师确认（第一道闸）。\n"
    "阶段二：拟定三阶层检视大纲（构成要件该当性、违法性、有责性），写明罪数与竞合，并用 ask_user 询问辩护论证的方向"
    "（第二道闸）。\n"
    "阶段三：逐要件论证。\n"
    "阶段四：保存《刑事深度分析报告》。\n"
    "规则：禁止类推；事实存疑时作有利于被告人的认定。报告用 save_artifact 保存；聊天里只回复一句话，并列出需要律师把关的事项。";

// Repeats the no_ask rule of its contract, so missing details are written as 待核实. The headings are
// given literally, and a test looks for the fourth one word for word.
constexpr std::string_view kCrossExaminationPrompt =
    "你的任务是完成《辩方审查报告（整合质证意见）》。本任务不调用 ask_user，也不设确认闸，在本轮直接完成可编辑的成果。\n"
    "按起诉书指控的起数分别撰写，每一起严格使用以下标题：\n"
    "## 第X起...\n"
    "### 一、控方指控概述\n"
    "### 二、相关证据逐份摘录\n"
    "（每份证据放在「#### 证据...」标题下，并写来源行「来源：材料名：…；卷宗/文件：…；页码：…；日期：…」，缺项写「待核实」）\n"
    "### 三、三性质证意见\n"
    "### 四、围绕构成要件的辩方分析论证\n"
    "规则：\n"
    "- 未经核验的法律依据只写「法律依据待核实」。\n"
    "- 引用的每一部法律、每一个案例，都要带上一次成功工具调用的 tool_call_id。\n"
    "- 全文最后写「## 全案附录」，下设「### 跨事实证据链」「### 非法证据排除建议」「### 通用书证」三节。\n"
    "- 写完后用 save_artifact 保存为《辩方审查报告（整合质证意见）》。";

// The 1 and 0 marks speak about the documents, not about the world: a 0 means that this batch
// gives no clear basis. The contract criteria state the same reading, so keep both in step.
constexpr std::string_view kDiligenceQaPrompt =
    "你的任务是回答尽调材料问题。\n"
    "- 先用 search_case_docs 定位候选材料，再用 read_case_doc 或 find_in_document 读取原文后回答。\n"
    "- 每项事实标 1（材料有明确依据）或 0（本批材料尚无明确依据），并写出本轮读取的来源；0 不代表事实不存在。\n"
    "- 不使用诉讼案件的分析方法。";

// Two conditions end the work early: without an angle from the lawyer it asks, and without a fact
// draft it stops. A run can therefore finish properly without an evaluation text.
constexpr std::string_view kDiligenceEvaluationPrompt =
    "你的任务是为尽调报告的一节写法律评价。评价角度由律师给出，你只负责撰写。\n"
    "- 律师没有给出评价角度时不写评价正文，先用 ask_user 询问角度；提问只通过 ask_user。\n"
    "- 先在成果里找到本节的事实稿；没有事实稿时，提示律师先写事实稿，然后停下。\n"
    "- 结构固定为：事实触发点 → 风险归类 → 交易文件落点建议；每个判断都回指事实稿里的具体事实。\n"
    "- 用 save_diligence_section_draft 保存（传 node_key、kind=evaluation，默认标题「<节> · 法律评价」），不得覆盖事实稿。";

}  // namespace

// The braces fill TaskContract by position: name, tools, citation, follow-up, deliverable,
// criteria. Tools and criteria have the same type, so swapping them would still compile and only
// show up in the rendered text.
TaskContract builtin_task_contract(WorkbenchTaskType type) {
    using C = CitationMode;
    using F = FollowUpMode;
    using D = DeliverableMode;
    // The name comes from the same function that default_task_type compares against, so the
    // rendered name and the lookup cannot drift apart.
    const std::string_view name = workbench_messages::task_type_name(type);
    switch (type) {
        // The empty tool list is meaningful: render_task_contract prints 按需使用工具 for it.
        case T::FreeQa:
            return {name, {}, C::source, F::may_ask, D::optional,
                    {"涉及本案事实时必须先基于 Host 注入的案件上下文、引用文件或工具结果;证据不足时明确说不确定",
                     "涉及法条、案例、法院口径时必须先用工具核验,不能凭训练记忆编条号或案号",
                     "用户要求起草、改写、生成长文档时优先落 artifact,聊天里只给摘要和待确认点"}};
        case T::LegalBasisList:
            return {name,
                    {"search_local_kb", "read_kb_file", "search_laws", "get_law_article", "law_vector_search"},
                    C::verified, F::may_ask, D::optional,
                    {"先判断案件阶段,执行阶段和审理阶段分别组织法律依据",
                     "每一条法律依据都必须有工具核验过的法规名、条号和原文要点",
                     "正文每条具体依据必须有 [N] 标记,末尾必须有对应 <CITATIONS> JSON 块",
                     "必须列出对方可能援引的不利依据或争议观点,不能只堆我方有利条文"}};
        // Every contract in gates mode also lists ask_user, because the run cannot pass its
        // confirmation stop without that tool. Keep the two together when changing a mode.
        case T::SimilarCases:
            return {name,
                    {"search_local_kb", "read_kb_file", "search_cases_authority", "search_cases_normal",
                     "case_vector_search", "get_case_detail", "ask_user", "save_artifact", "list_artifacts",
                     "read_artifact"},
                    C::verified, F::gates, D::required,
                    {"最终形成 10-15 个通过全文质量门并按案件家族去重的有效案例;不足时如实说明,不得凑数",
                     "每个有效案例先生成覆盖全部争议焦点的标准单案摘要,不得只根据标题或搜索摘要下结论",
                     "摘要完成后必须先用 save_artifact 保存类案单案摘要库,再用 ask_user 提供三个实务方向和自定义入口,"
                     "确认前不生成固定主题终稿",
                     "用户确认专项后必须重读类案单案摘要库,最终四部分报告必须另落 artifact,并逐项回链案号、原文、"
                     "积分账和本地写回结果",
                     "类案支持度必须锚定我方代理立场;地域相似性只是排序因素,不能替代核心要件相似性"}};
        case T::CitationCheck:
            return {name, {"read_case_doc", "verify_legal_citations"}, C::verified, F::may_ask, D::optional,
                    {"必须读取用户引用或正在编辑的草稿全文,逐条核校法条和案号",
                     "只把工具确认存在且内容一致的引用标为可放心使用",
                     "未命中或不一致的引用必须给出可操作的修正建议或人工核对提示"}};
        case T::SimulateOpposition:
            return {name,
                    {"list_case_docs", "read_case_doc", "search_local_kb", "read_kb_file", "search_laws",
                     "get_law_article", "search_cases_normal"},
                    C::verified, F::may_ask, D::optional,
                    {"攻防方向必须锚定我方代理立场;立场未知时先询问,不得猜测",
                     "每个对方主张都要区分否认、抗辩、反抗辩和举证责任",
                     "必须列出我方最需要补强的证据缺口和对方最可能突破的薄弱点"}};
        // The deliverable stays optional because the visual goes into the answer itself and is
        // stored only when the user clicks save. This type has no long prompt, so the checkpoint
        // rule reaches the model through these criteria.
        case T::CaseVisualization:
            return {name, {"list_case_docs", "read_case_doc", "ask_user"}, C::source, F::gates, D::optional,
                    {"必须先读取案件材料并用 ask_user 完成一次 checkpoint 确认；确认前不得输出最终可视化",
                     "checkpoint 确认后在正文输出 quillmark-visual 语义块，由应用渲染；只有用户点击保存时才写入案情可视化工作台"}};
        case T::CivilDeepAnalysis:
            return {name,
                    {"list_case_docs", "read_case_doc", "search_local_kb", "read_kb_file", "search_laws",
                     "get_law_article", "ask_user", "save_artifact"},
                    C::verified, F::gates, D::required,
                    {"必须经过候选请求权基础确认和分析大纲确认两道闸,不能跳步直接写全文",
                     "逐要件论证必须遵守请求权基础检视顺序和比例原则",
                     "最终深度分析报告必须落 artifact,聊天里只返回摘要、入口和律师需把关事项"}};
        // The only contract that lists edit_artifact and the only one with the work paper
        // deliverable. The two belong together, since an existing paper is updated in place and
        // not created again.
        case T::CaseWorkpaper:
            return {name,
                    {"list_artifacts", "read_artifact", "list_case_docs", "read_case_doc", "search_local_kb",
                     "read_kb_file", "search_laws", "get_law_article", "ask_user", "save_artifact", "edit_artifact"},
                    C::verified, F::gates, D::required_workpaper,
                    {"先查成果区已有《案件结构底稿》或既往工作底稿;已有则读取后仅增量更新新材料、变化事实和受影响的行,没有才新建",
                     "在同一份底稿中建立或维护主体账、角色账、标的账、时间账、文件版本账五本账,以及大事记、证据链两张表",
                     "请求权矩阵必须分开主体/诉讼地位轴、命题轴和证明责任,并标注每条候选主张的主张状态",
                     "主分析必须完成陌生行业五步诊断、对抗性自我批判、报告重心随阶段三项动作,并分别使用事实档位、"
                     "法源核验状态和主张状态",
                     "新建时使用 save_artifact;已有时使用 edit_artifact 在原底稿上按版本递增不覆盖方式保存,禁止另建同名底稿,"
                     "更新处注明日期;聊天只返回摘要、入口、未核验事项和待律师确认项",
                     "《案件总览》只读参考,只能通过「重新分析」更新,本任务不得修改"}};
        case T::CriminalDeepAnalysis:
            return {name,
                    {"list_case_docs", "read_case_doc", "search_local_kb", "read_kb_file", "search_laws",
                     "get_law_article", "ask_user", "save_artifact"},
                    C::verified, F::gates, D::required,
                    {"必须经过候选罪名确认和三阶层检视大纲确认两道闸,不能跳步直接写全文",
                     "逐要件论证必须按构成要件该当性、违法性、有责性展开",
                     "最终刑事深度分析报告必须落 artifact,并明确事实存疑和律师需把关事项"}};
        // ask_user is left out of the tools to agree with no_ask, and save_artifact is present
        // because the deliverable is required in the same turn.
        case T::CrossExamination:
            return {name, {"list_case_docs", "read_case_doc", "save_artifact"}, C::verified, F::no_ask, D::required,
                    {"按起诉书指控起数分别完成控方指控概述、相关证据逐份摘录、三性质证意见、围绕构成要件的辩方分析论证四段,"
                     "不得混写各起证据",
                     "每份证据须以材料名、卷宗/文件、页码、日期定位,并分别给出真实性、合法性、关联性意见",
                     "程序问题须区分证据能力、证明力和救济路径；如实际援引法条、案例或提出法律结论,须真实核验并附引用",
                     "完成标题为《辩方审查报告（整合质证意见）》的可编辑 artifact,并含跨事实证据链、非法证据排除建议、"
                     "通用书证三项全案附录"}};
        case T::DiligenceMaterialQa:
            return {name, {"list_case_docs", "read_case_doc", "find_in_document"}, C::verified, F::may_ask,
                    D::optional,
                    {"先用 search_case_docs 定位候选材料，再真实读取原文后回答",
                     "每项事实按 1=材料有明确依据、0=本批材料尚无明确依据表达；0 不得推导为事实不存在",
                     "每项事实都必须给出本轮读取来源；无来源时明确标为待核验，不得借用诉讼案件总览"}};
        // Sets an order of work: first the lawyer's angle, then the fact draft, then the
        // evaluation saved under a title of its own so that the fact draft survives.
        case T::DiligenceLegalEvaluation:
            return {name, {"list_artifacts", "read_artifact", "ask_user", "save_artifact"}, C::verified, F::gates,
                    D::required,
                    {"没有律师给出的评价角度时必须先 ask_user，不得跳步写评价正文",
                     "先在成果里确认已有对应节事实稿；没有就提示先写事实稿并停下",
                     "评价只围绕律师给出的角度，结构为事实触发点 → 风险归类 → 交易文件落点建议",
                     "每个判断回指事实稿里的具体事实与来源；不新增未经事实稿支撑的事实",
                     "最终成果必须 save_artifact 为独立标题「<节> · 法律评价（律师角度：…）」，不得覆盖事实稿"}};
    }
    // Only a value outside the enumerators gets here. The recursion ends after one step because
    // FreeQa returns from its own case.
    return builtin_task_contract(T::FreeQa);
}

std::string render_task_contract(const TaskContract& contract) {
    std::string out(kContractBanner);
    out += "- 任务: ";
    out += contract.name;
    out += "\n- 必要工具: ";
    // Without this branch a contract with no tools would leave the bullet blank.
    if (contract.required_tools.empty()) {
        out += "按需使用工具";
    } else {
        for (std::size_t i = 0; i < contract.required_tools.size(); ++i) {
            // The separator goes before each tool except the first, so two tools give
            // "read_case_doc / verify_legal_citations" with nothing trailing.
            if (i) out += " / ";
            out += contract.required_tools[i];
        }
    }
    out += "\n- 引用要求: ";
    out += citation_text(contract.citation);
    out += "\n- 追问要求: ";
    out += follow_up_text(contract.follow_up);
    out += "\n- 成果形态: ";
    out += deliverable_text(contract.deliverable);
    // From here on each line ends with its own break, while the bullets above begin with one. That
    // is why the thresholds heading below needs no leading break, even if the criteria are empty.
    out += "\n- 成功标准:\n";
    for (const auto criterion : contract.success_criteria) {
        out += "  - ";
        out += criterion;
        out += '\n';
    }
    out += "- 方法论门槛(所有任务通用):\n";
    // Added for every contract regardless of type, so a task's own criteria do not need to repeat
    // these rules.
    for (const auto threshold : kMethodThresholds) {
        out += "  - ";
        out += threshold;
        out += '\n';
    }
    return out;
}

std::string task_contract_for(WorkbenchTaskType type) { return render_task_contract(builtin_task_contract(type)); }

// The views point at string literals and stay valid for the whole program, so callers may keep
// them.
std::optional<std::string_view> task_prompt_for(WorkbenchTaskType type) {
    switch (type) {
        case T::FreeQa:
        // An empty result means that the task is described by its contract block alone.
        case T::CaseVisualization: return std::nullopt;
        case T::LegalBasisList: return kLegalBasisPrompt;
        case T::SimilarCases: return kSimilarCasesPrompt;
        case T::CitationCheck: return kCitationCheckPrompt;
        case T::SimulateOpposition: return kSimulateOppositionPrompt;
        case T::CivilDeepAnalysis: return kCivilDeepPrompt;
        case T::CaseWorkpaper: return kWorkpaperPrompt;
        case T::CriminalDeepAnalysis: return kCriminalDeepPrompt;
        case T::CrossExamination: return kCrossExaminationPrompt;
        case T::DiligenceMaterialQa: return kDiligenceQaPrompt;
        case T::DiligenceLegalEvaluation: return kDiligenceEvaluationPrompt;
    }
    return std::nullopt;
}

std::optional<std::string_view> quick_action_prompt(workbench_messages::WorkbenchQuickAction action) {
    // The action's own prompt wins, even if its task type has one too.
    if (auto own = workbench_messages::quick_action_own_prompt(action)) return own;
    // Tells actions that borrow the task prompt from those that send nothing; criminal_case_review
    // ends up with no prompt.
    if (!workbench_messages::quick_action_takes_task_prompt(action)) return std::nullopt;
    const auto type = workbench_messages::task_type_for_quick_action(action);
    // Empty in two cases: the action maps to no task type, or that type has no prompt. For
    // example, compile_legal_basis maps to LegalBasisList and returns kLegalBasisPrompt.
    return type ? task_prompt_for(*type) : std::nullopt;
}

// Looks the contract's type up by name, so its text has to equal a task_type_name result exactly.
WorkbenchTaskType default_task_type(const std::optional<promptvault::ScenarioContract>& contract) {
    if (!contract) return T::FreeQa;
    // Counting from 0 requires the enumerators to be contiguous and the count constant to cover
    // them all; a type beyond it would never be found.
    for (int i = 0; i < workbench_messages::kWorkbenchTaskTypeCount; ++i) {
        const auto type = static_cast<WorkbenchTaskType>(i);
        if (workbench_messages::task_type_name(type) == contract->default_task_type) return type;
    }
    // An unknown name is not reported as an error but treated as a free question, so a renamed
    // type would quietly lose its scenario default.
    return T::FreeQa;
}

}  // namespace qm::run_contract
