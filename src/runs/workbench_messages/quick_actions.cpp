// The quick actions and detail pages as data, and the scenario checks over
// them.
#include "runs/workbench_messages/quick_actions.h"

#include <fmt/format.h>

#include <array>

namespace qm::workbench_messages {
namespace {

using QA = WorkbenchQuickAction;
using Page = CaseDetailPageContext;

// The matter kinds an action is offered for, as bits.
constexpr unsigned kCivil = 1u << static_cast<unsigned>(MatterKind::civil_commercial);
// Each bit is one shifted by the enumerator's value, and quick_action_allowed_for_matter_kind
// shifts the same way, so rows and lookup stay in step even if the enumerators are renumbered.
constexpr unsigned kCriminal = 1u << static_cast<unsigned>(MatterKind::criminal);
constexpr unsigned kAdministrative = 1u << static_cast<unsigned>(MatterKind::administrative);
// Set only in the rows for court delivery and courier tracking, so an enforcement matter is
// offered just those two.
constexpr unsigned kEnforcement = 1u << static_cast<unsigned>(MatterKind::enforcement);

// One action with everything the accessors below return for it. The views point at string
// literals, so they stay valid for the life of the program.
struct QuickActionRow {
    // Repeats the row's position as an enumerator, which lets rows_in_enum_order compare the two
    // and parse_quick_action return it.
    QA action;
    std::string_view key, label;
    // Empty only for criminal_case_review, which has no task type either.
    std::optional<std::string_view> skill;
    std::optional<WorkbenchTaskType> task_type;
    // Zero means that no matter kind offers the action. The diligence rows use it, because their
    // scenario runs without a kind and goes by is_diligence_action.
    unsigned matter_kinds;
    // The text an action brings itself. An empty one beside a task type marks an action that
    // relies on the task's prompt.
    std::optional<std::string_view> prompt;
};

// The key identifies a page outside the program's enum; the text is what append_page_context_block
// adds to a prompt for it.
struct PageRow {
    Page page;
    std::string_view key, text;
};

// Looked up by the enumerator's value, so a new row goes exactly where its enumerator stands. The
// diligence rows and the hearing rows must each stay together, since they are recognised by their
// first and last member. Labels are not unique: 出质证意见 stands in the civil, criminal and
// administrative cross-examination rows, so an action is identified by its key.
constexpr QuickActionRow kQuickActions[] = {
    {QA::compile_legal_basis, "compile_legal_basis", "法律依据", "compile-legal-basis", WorkbenchTaskType::LegalBasisList, kCivil,
     std::nullopt},
    {QA::simulate_opposition, "simulate_opposition", "模拟对抗", "simulate-opposition", WorkbenchTaskType::SimulateOpposition, kCivil | kAdministrative,
     std::nullopt},
    {QA::find_similar_cases, "find_similar_cases", "类案检索", "find-similar-cases", WorkbenchTaskType::SimilarCases, kCivil | kAdministrative,
     std::nullopt},
    {QA::build_case_workpaper, "build_case_workpaper", "深度分析", "build-case-workpaper", WorkbenchTaskType::CaseWorkpaper, kCivil,
     std::nullopt},
    {QA::deep_analysis, "deep_analysis", "请求权论证", "deep-case-analysis", WorkbenchTaskType::CivilDeepAnalysis, kCivil,
     std::nullopt},
    {QA::write_complaint, "write_complaint", "写起诉状", "legal-document-writing", WorkbenchTaskType::FreeQa, kCivil,
     "请根据本案已有材料,先按已整理的材料标签筛选我方起诉材料和我方证据,帮我起草一份民事起诉状。若本案成果区已有「承办法官裁判参考」,先用 read_artifact 读取,只把与本案对得上的攻防线索转写成法律论证;文书里不出现对法官的评价,也不提这份参考。"},
    {QA::write_defense, "write_defense", "写答辩状", "legal-document-writing", WorkbenchTaskType::FreeQa, kCivil,
     "请站在被告方/答辩人立场,根据本案已整理的材料标签筛选:对方起诉材料、对方证据、我方被告证据,先解析原告诉讼请求和事实理由,再起草一份有针对性的民事答辩状。若《案件总览报告》里的我方代理立场不是被告方,请先提醒我确认立场。若本案成果区已有「承办法官裁判参考」,先用 read_artifact 读取,只把与本案对得上的攻防线索转写成法律论证;文书里不出现对法官的评价,也不提这份参考。"},
    {QA::write_evidence_list, "write_evidence_list", "写证据目录", "legal-document-writing", WorkbenchTaskType::FreeQa, kCivil,
     "请根据本案已整理的材料标签,只选我方一侧的证据材料,并结合起诉状诉讼请求或答辩状抗辩意见,帮我起草一份证据目录(表格形式)。"},
    {QA::draft_cross_examination, "draft_cross_examination", "出质证意见", "legal-document-writing", WorkbenchTaskType::FreeQa, kCivil,
     "请根据本案已整理的材料标签,优先读取对方提交的证据材料、对方起诉状/证据目录,结合我方被告证据,为被告方出一份质证意见。请逐项围绕真实性、合法性、关联性、证明目的和证明力进行质证,并指出可用的我方反证或需补强材料。"},
    {QA::criminal_meeting_notes, "criminal_meeting_notes", "整理会见笔录", "criminal-procedural-docs", WorkbenchTaskType::FreeQa, kCriminal,
     "请读取本案已有会见记录及可用在卷材料,把会见内容整理成规范笔录；对被告人陈述与在卷指控和供述逐项比对,单列一致、矛盾和待核实事项并标明出处。不得补写记录中没有的回答。"},
    {QA::criminal_bail_application, "criminal_bail_application", "写取保申请", "criminal-procedural-docs", WorkbenchTaskType::FreeQa, kCriminal,
     "请读取本案现有材料,按照刑事诉讼法第67条的适用要件和社会危险性逐项论证,起草取保候审申请书；每项有利事实标明卷宗出处,材料不足处列为待补证,不得虚构事实。"},
    {QA::criminal_appeal_brief, "criminal_appeal_brief", "写上诉状", "criminal-procedural-docs", WorkbenchTaskType::FreeQa, kCriminal,
     "请读取一审裁判及本案现有材料,起草刑事上诉状；上诉理由按事实认定、证据采信、法律适用、程序违法四类组织,逐项标明卷宗或裁判出处,未核验的法条案号必须显式提示。"},
    {QA::criminal_trial_outline, "criminal_trial_outline", "庭审提纲", "criminal-trial-prep", WorkbenchTaskType::FreeQa, kCriminal,
     "请根据本案材料起草庭审提纲：每个事实单元的发问先开放后封闭,封闭问题的预期答案必须有固定卷宗或会见记录出处；辩论提纲先破控方证据体系,再立辩方事实主张。"},
    {QA::criminal_defense_brief, "criminal_defense_brief", "写辩护词", "criminal-trial-prep", WorkbenchTaskType::FreeQa, kCriminal,
     "请根据本案材料起草辩护词：先检验并攻击控方证据体系,再建立辩方事实与法律主张；分节完成后必须做全文一致性回读,核对金额、日期、案号和称谓,事实与依据均标明出处。"},
    {QA::criminal_sentencing_analysis, "criminal_sentencing_analysis", "量刑分析", "criminal-sentencing", WorkbenchTaskType::FreeQa, kCriminal,
     "请把量刑作为独立专项分析,根据在卷材料依次完成情节识别、量刑起点、基准刑、情节调节和宣告刑建议；缓刑要件与认罪认罚从宽单独论证,每项情节标明卷宗出处。"},
    {QA::criminal_deep_analysis, "criminal_deep_analysis", "刑事深度分析", "criminal-case-analysis", WorkbenchTaskType::CriminalDeepAnalysis, kCriminal,
     std::nullopt},
    {QA::criminal_case_review, "criminal_case_review", "刑事阅卷分析", std::nullopt, std::nullopt, kCriminal,
     std::nullopt},
    {QA::criminal_evidence_review, "criminal_evidence_review", "出质证意见", "criminal-evidence-review", WorkbenchTaskType::CrossExamination, kCriminal,
     std::nullopt},
    {QA::process_court_delivery, "process_court_delivery", "处理法院送达", "court-delivery-intake", WorkbenchTaskType::FreeQa, kCivil | kCriminal | kAdministrative | kEnforcement,
     "请粘贴本轮收到的完整法院短信。当前案件已由 Host 绑定，有效送达短信默认按本案处理并收入案件源文件夹的专用子目录、登记为正式材料；案号仅用于核对提示，不作为入库闸门，本案无案号时会自动登记短信案号。不会自动重新分析，入库后请自行点击「重新分析」。"},
    {QA::query_courier, "query_courier", "查询快递", "courier-tracking", WorkbenchTaskType::FreeQa, kCivil | kCriminal | kAdministrative | kEnforcement,
     "请提供明确快递单号以便为当前案件实时查询并跟踪，或者告诉我查看当前案件已有的本机跟踪记录。"},
    {QA::draw_comparison_table, "draw_comparison_table", "画争议对比表", "litigation-visualization", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请按诉讼可视化 Skill 画一张争议对比表:先读本案材料确定 A/B 两方与逐条对比的维度,然后**必须先按 Skill 的 checkpoint 提问(结构确认+重点标红)并等我回复,再输出 quillmark-visual 图形块**。原文誊录,不确定的列明待核对。"},
    {QA::draw_relation_tree, "draw_relation_tree", "画主体关系树", "litigation-visualization", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请按诉讼可视化 Skill 画一张主体关系树:先读本案材料提取主体与严格从属关系(实际控制人→公司→子公司,持股比例写边标签),然后**必须先按 Skill 的 checkpoint 提问(结构确认+重点标红)并等我回复,再输出 quillmark-visual 图形块**。发现交叉持股/循环持股等网络结构时如实说明画不了,不得硬画。"},
    {QA::draw_legal_relation, "draw_legal_relation", "画法律关系图", "litigation-visualization", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请按诉讼可视化 Skill 画一张法律关系图:先读本案材料,列出主体(当事人)与客体(合同、工程、股权、款项),用关系名照录原文连起来;模块不超过 9 个、关系不超过 12 条,超了先用 ask_user 请我定取舍。然后**必须先按 Skill 的 checkpoint 用 ask_user 一次问完结构确认与要不要标重点(不标也可以),等我回复再输出 quillmark-visual 图形块**。"},
    {QA::draw_trial_confrontation, "draw_trial_confrontation", "画庭审对抗图", "trial-confrontation", WorkbenchTaskType::FreeQa, kCivil,
     "请按庭审对抗图 Skill,依要件审判九步法把本案推成一张庭审对抗图:先固定诉请、拆请求权基础与构成要件、归类对方抗辩;**必须先用 ask_user 请我确认立场(原告向/被告向)、诉请清单与争议要件,等我回复再输出 quillmark-visual 图形块**。四段攻防照录起诉状、答辩状、代理意见原文,条号案号不确定的标【待核验】。这张图只供内部推演,不对法院出示。"},
    {QA::administrative_deep_analysis, "administrative_deep_analysis", "行政深度分析", "administrative-case-analysis", WorkbenchTaskType::FreeQa, kAdministrative,
     "请按行政案件深度分析 Skill 分析本案：先建行为账与主体账,确认我方立场;再按起诉条件逐项过关(程序先行);然后**先用 ask_user 请我确认『诉讼请求 × 被诉行为 × 诉讼类型』候选清单,再用 ask_user 确认分析大纲**,最后对每个被诉行为做六要素合法性审查与裁量/比例原则审查,推出判决方式与策略,用 save_artifact 落一份《行政案件深度分析报告》。条号和期限一律工具核验,核不到标待核验。"},
    {QA::administrative_complaint, "administrative_complaint", "写行政起诉状", "administrative-litigation-docs", WorkbenchTaskType::FreeQa, kAdministrative,
     "请按行政诉讼文书 Skill,根据本案材料为相对人一方起草一份行政起诉状:诉讼请求要指向具体被诉行为并与诉讼类型匹配,事实理由按主体职权、事实证据、法律适用、法定程序、滥用职权/明显不当组织并标材料出处;起诉条件有风险的在回复里单独提示我。"},
    {QA::administrative_defense, "administrative_defense", "写行政答辩状", "administrative-litigation-docs", WorkbenchTaskType::FreeQa, kAdministrative,
     "请按行政诉讼文书 Skill,站在被告行政机关一方起草行政答辩状:先程序抗辩,再按职权依据、认定事实与证据、适用法律、执法程序、处理结果逐项论证被诉行为合法,并逐条回应原告理由,同步列出证据与依据清单。若《案件总览报告》里的我方代理立场不是行政机关一方,请先提醒我确认立场。"},
    {QA::administrative_reconsideration, "administrative_reconsideration", "写复议申请书", "administrative-litigation-docs", WorkbenchTaskType::FreeQa, kAdministrative,
     "请按行政诉讼文书 Skill,根据本案材料起草一份行政复议申请书:先核对被申请行为、复议机关与申请期限(工具核验),复议请求可同时指向合法性与适当性,事实理由标明材料出处。"},
    {QA::administrative_cross_examination, "administrative_cross_examination", "出质证意见", "administrative-litigation-docs", WorkbenchTaskType::FreeQa, kAdministrative,
     "请按行政诉讼文书 Skill,根据本案材料和我方立场出一份行政诉讼质证意见(表格):逐项写证据名称、对方证明目的、真实性/合法性/关联性意见,对被告证据还要看是否作出行为时已收集、是否在举证期限内提交,并给出我方反证或补强建议。"},
    {QA::element_document, "element_document", "要素式文书", "element-document", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请按要素式文书技能处理：我点名了底稿就把那一份转成要素式，没点名就先问我一次是起草还是转换；模板拿不准先列候选问我。"},
    {QA::judge_reference, "judge_reference", "承办法官裁判参考", "judge-reference", WorkbenchTaskType::FreeQa, kCivil,
     "请按承办法官裁判参考技能处理：先确认我方立场、本案阶段、承办法官姓名与一审法院、案由（姓名只认本案材料，材料里没有就问我，不要外查）；再用 trace_judge_appeals 的 estimate 估算积分，并用 ask_user 把预计积分和查询范围告诉我，等我确认后才 run；只依据公开裁判文书整理，不评价法官个人。"},
    {QA::lawyer_power, "lawyer_power", "对方律师战力", "lawyer-power", WorkbenchTaskType::FreeQa, kCivil,
     "请按对方律师战力技能，找出本案对方代理律师，用 scout_opposing_lawyer 取数（include_self=true），然后用一两句话俏皮地点评，别复述数字。"},
    {QA::diligence_checklist_review, "diligence_checklist_review", "清单核对", "diligence-checklist", WorkbenchTaskType::DiligenceMaterialQa, 0,
     "请按尽调清单核对：先说明本轮要核对的是首轮清单还是补充清单,再用 `search_case_docs` 逐项定位对应材料,只判「有 / 无」,不判够不够。清单项一律来自内置固定模板,不得自拟或改写。核对结果以候选形式给我确认；可用 `get_diligence_checklist_status` 报五个计数,拿不准是否算收齐时用 `propose_diligence_round_resolution` 问我。"},
    {QA::diligence_section_facts, "diligence_section_facts", "写事实稿", "diligence-section-facts", WorkbenchTaskType::DiligenceMaterialQa, 0,
     "请写一节事实稿：先用 `read_diligence_section_template` 取本节的核查要求、撰写要求和表格字段(不知道章节 key 就先不传参数取目录),再用 `search_case_docs` 定位材料、`read_case_doc` / `find_in_document` 读原文,逐点标来源。只写事实,不写法律评价、不做风险定级。写完用 `save_diligence_section_draft` 带 node_key、kind=fact 分节保存。"},
    {QA::diligence_public_compare, "diligence_public_compare", "公开信息比对", "diligence-public-compare", WorkbenchTaskType::DiligenceMaterialQa, 0,
     "请做公开信息与公司提供材料的比对：先确认比对基准日,再按元典 → 云浏览器 → `request_manual_lookup` 请我手动查的顺序取公开信息,和本案材料逐项列差异。只列差异,不做评价、不下结论。"},
    {QA::diligence_legal_evaluation, "diligence_legal_evaluation", "法律评价", "diligence-legal-evaluation", WorkbenchTaskType::DiligenceLegalEvaluation, 0,
     std::nullopt},
    {QA::diligence_officer_enforcement, "diligence_officer_enforcement", "执行信息核查", "enforcement-person-lookup", WorkbenchTaskType::DiligenceMaterialQa, 0,
     "请做自然人执行信息核查，按技能 enforcement-person-lookup 的尽调一节执行。如果我已经给出姓名和身份证号，或点名了要查谁，不要先整理董监高，缺什么再用 ask_user 问我，齐了就逐个查。如果我要查目标公司的董事、监事、高级管理人员，或这次没有指定具体的人：先从本项目材料里整理董监高（姓名、职务、已有的身份证号），用 ask_user 让我选择要查哪些人，并允许我改口查名单以外的人；选中的人缺姓名或有效身份证号时，继续用 ask_user 向我要。信息齐了就逐个调用 enforcement_person_lookup，每次只查一个人，不要每查完一个再等我点一次。没有校验通过的证件号就不查。某一页没取到结果不得说成无记录。查完用几句话汇总每个人的失信、限高和被执行案件。"},
    {QA::hearing_locate_material, "hearing_locate_material", "定位材料", "hearing-quick-lookup", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请按最新的法官提问或对方说法，在本案材料里定位对应证据：材料名、页码、原文那句。按 hearing-quick-lookup 技能的共同规矩执行。"},
    {QA::hearing_prep_pack_lookup, "hearing_prep_pack_lookup", "翻备庭包", "hearing-quick-lookup", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请从本场锁定的备庭包里找已准备好的答法、预判问题或我方风险点，原样给出并注明出自哪一节；没写到的直说「备庭包未覆盖」并建议点「接新观点」。按 hearing-quick-lookup 技能的共同规矩执行。"},
    {QA::hearing_law_lookup, "hearing_law_lookup", "查法条", "hearing-quick-lookup", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请针对对方最新观点或法官问题查准法律和司法解释：search_laws / law_vector_search 找候选后，每一条都必须 get_law_article 取回原文核对，再给条号、关键句和对我方怎么用。按 hearing-quick-lookup 技能的共同规矩执行。"},
    {QA::hearing_counter_new_point, "hearing_counter_new_point", "接新观点", "hearing-quick-lookup", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请专对付备庭包没准备到的对方新观点：材料里找反证（材料名+页码+原文），配已核对原文的法条，给一句能当庭说的回应，并逐句标明「材料原文」/「法条原文」/「推论」。按 hearing-quick-lookup 技能的共同规矩执行。"},
    {QA::hearing_find_cases, "hearing_find_cases", "找有利类案", "hearing-quick-lookup", WorkbenchTaskType::FreeQa, kCivil | kAdministrative,
     "请最多找 3 件有利类案，search_cases_authority 优先、不足再 search_cases_normal；每件给案号、法院、一句裁判要旨和与本案的相同点。查不到就直说，不凑数。按 hearing-quick-lookup 技能的共同规矩执行。"},
};
// The order carries meaning: general case pages first, then the execution pages, then the
// diligence pages, and the predicates below compare positions. Keys are matched exactly, and the
// execution pages are spelled with hyphens while the diligence pages have underscores.
constexpr PageRow kPages[] = {
    {Page::overview, "overview", "用户正在查看案件概览。页面包含案件盖栏与概览三表；可核对信息，并按既有授权流程使用案件工具修改概览值。"},
    {Page::materials, "materials", "用户正在查看材料列表（源文件视图与 AI 视图）；可重新识别指定材料。"},
    {Page::timeline, "timeline", "用户正在查看案件时间轴。页面包含庭期、保全及其他时间事件；可对照材料核对日期与事件，发现缺漏或错误时告诉用户。"},
    {Page::reports, "reports", "用户正在查看成果文稿列表；可读取、起草、继续完善或保存案件文稿。"},
    {Page::visualization, "visualization", "用户正在查看案情可视化工作台；可基于本案材料生成严格校验的对比表、主体关系树、法律关系图或庭审对抗图语义地图（具体图种按案件类型开放）；时间轴与甘特图来自案件已确认数据，助手不生成。"},
    {Page::execution_overview, "execution-overview", "用户正在查看执行工作区总览；只解释本案已确认执行定位与当前摘要，不从审理材料推导缺失字段。"},
    {Page::execution_report, "execution-report", "用户正在查看执行报告；报告是可编辑草稿，未选中或未生成时必须如实说明。"},
    {Page::execution_leads, "execution-leads", "用户正在查看执行工作区的执行线索页；不得把未核验线索写入案件事实，不得默认扩大调查对象。"},
    {Page::execution_preservation, "execution-preservation", "用户正在查看执行保全；只使用已确认措施与其实际引用的同案来源。"},
    {Page::execution_progress, "execution-progress", "用户正在查看执行进展；只使用本案回款、进展和工作记录摘要，并保留来源属性。"},
    {Page::diligence_overview, "diligence_overview", "用户正在查看尽调概览；只解释确定性 profile、处理统计与摘要索引状态。"},
    {Page::diligence_checklist, "diligence_checklist", "用户正在查看尽调材料清单、缺料表与访谈提纲；可依据清单状态定位需核验材料，但不得自行改变人工确认状态。"},
    {Page::diligence_materials, "diligence_materials", "用户正在查看尽调材料；优先帮助定位材料和原文片段，回答必须给出本轮真实读取来源。"},
    {Page::diligence_results, "diligence_results", "用户正在查看尽调成果；当前只可基于已读取材料回答，不得把尚未生成的成果说成已经存在。"},
};

// Indexed by the task type's value, with no field in the entries to check the order against, so it
// has to be kept in step with the enum by hand. One name too many does not compile; one too few
// would leave an empty name at the end.
constexpr std::array<std::string_view, kWorkbenchTaskTypeCount> kTaskTypeNames = {
    "自由问答", "法律依据清单", "类案检索", "草稿引用核校", "模拟对抗", "案情可视化",
    "民事深度分析", "案件结构底稿", "刑事深度分析", "出质证意见", "尽调材料问答", "尽调法律评价",
};

// Starts with two line breaks because it is appended directly to the end of an existing prompt.
constexpr std::string_view kPageLayerHeading = "\n\n════════════════ 当前详情页场景（仅追加环境说明）════════════════\n";
// Tells the model that the page is only a description of the surroundings: it replaces none of the
// instructions before it and grants no further tools.
constexpr std::string_view kPageLayerRule =
    "本层不替换、不删减前述 Host 宪法、方法论、案件定位、任务契约、AI Soul 或工具治理。页面不是新增权限；只能使用 Host "
    "已注册的本案工具，并继续遵守原件只读、隐私与审计底线。\n";

// A plain array access without a range check, so the argument must be a real enumerator. A value
// that comes from outside has to pass parse_quick_action first.
const QuickActionRow& row_of(QA action) { return kQuickActions[static_cast<std::size_t>(action)]; }
// The page counterpart, chosen by the argument's type; the same precondition holds.
const PageRow& row_of(Page page) { return kPages[static_cast<std::size_t>(page)]; }

// Built at compile time by casting 0 up to the count minus one, which relies on the enumerators
// running from zero without gaps. The static checks below confirm that each of these values has
// its row.
constexpr auto kAllActions = [] {
    std::array<QA, kQuickActionCount> out{};
    for (int i = 0; i < kQuickActionCount; ++i) out[static_cast<std::size_t>(i)] = static_cast<QA>(i);
    return out;
}();
// Built in the same way and with the same reliance on a gapless enum.
constexpr auto kAllPages = [] {
    std::array<Page, kPageContextCount> out{};
    for (int i = 0; i < kPageContextCount; ++i) out[static_cast<std::size_t>(i)] = static_cast<Page>(i);
    return out;
}();

// The tables take their size from their initialisers, so without these two checks a missing row
// would surface only as a read past the end.
static_assert(std::size(kQuickActions) == kQuickActionCount);
static_assert(std::size(kPages) == kPageContextCount);
// Compares each row's own enumerator with its index. If the first two action rows changed places,
// index 0 would hold the value 1 and the build would stop, where otherwise row_of would hand out
// the wrong label and prompt.
constexpr bool rows_in_enum_order() {
    for (std::size_t i = 0; i < std::size(kQuickActions); ++i)
        if (static_cast<std::size_t>(kQuickActions[i].action) != i) return false;
    for (std::size_t i = 0; i < std::size(kPages); ++i)
        if (static_cast<std::size_t>(kPages[i].page) != i) return false;
    return true;
}
static_assert(rows_in_enum_order());

// Gives the position used by the range tests for diligence and hearing actions.
int index_of(QA action) { return static_cast<int>(action); }

// The actions that only a litigation workspace of a fitting case offers.
bool litigation_only(QA action) {
    return action == QA::judge_reference || action == QA::lawyer_power || is_hearing_quick_action(action);
}
// Tests a range with both ends included. An action placed between the two counts as a diligence
// action by itself; one added outside them needs the bounds moved.
bool is_diligence_action(QA action) {
    return index_of(action) >= index_of(QA::diligence_checklist_review) &&
           index_of(action) <= index_of(QA::diligence_officer_enforcement);
}

}  // namespace

// Takes a valid task type only, as the array is read without a range check.
std::string_view task_type_name(WorkbenchTaskType type) { return kTaskTypeNames[static_cast<std::size_t>(type)]; }

// Matches the exact spelling, without trimming or folding case. Anything else, the empty text
// included, gives no kind, which quick_action_allowed_in_scenario treats differently from a known
// one.
std::optional<MatterKind> parse_matter_kind(std::string_view text) {
    if (text == "civil_commercial") return MatterKind::civil_commercial;
    if (text == "criminal") return MatterKind::criminal;
    if (text == "administrative") return MatterKind::administrative;
    if (text == "enforcement") return MatterKind::enforcement;
    return std::nullopt;
}

// The span refers to a static array, so it may be kept for as long as the caller likes.
std::span<const WorkbenchQuickAction> all_quick_actions() { return kAllActions; }
std::string_view quick_action_key(WorkbenchQuickAction action) { return row_of(action).key; }
// Searches the table for an exact key and returns nothing for an unknown one, which makes it the
// way to turn outside text into a value that row_of can take.
std::optional<WorkbenchQuickAction> parse_quick_action(std::string_view key) {
    for (const auto& row : kQuickActions)
        if (row.key == key) return row.action;
    return std::nullopt;
}
std::string_view quick_action_label(WorkbenchQuickAction action) { return row_of(action).label; }
std::optional<std::string_view> quick_action_skill(WorkbenchQuickAction action) { return row_of(action).skill; }
// Empty for criminal_case_review, so a caller must not assume that each action leads to a task.
std::optional<WorkbenchTaskType> task_type_for_quick_action(WorkbenchQuickAction action) {
    return row_of(action).task_type;
}
std::optional<std::string_view> quick_action_own_prompt(WorkbenchQuickAction action) { return row_of(action).prompt; }
// True for compile_legal_basis, which has a task type but no text; false for write_complaint,
// which brings its own; false for criminal_case_review, which has neither and so no task to take a
// prompt from.
bool quick_action_takes_task_prompt(WorkbenchQuickAction action) {
    return !row_of(action).prompt && row_of(action).task_type.has_value();
}

// criminal_case_review is the single exception.
bool quick_action_sent_blank(WorkbenchQuickAction action) { return action != QA::criminal_case_review; }
// Works on the range from the first to the last hearing action, both included, so the enum must
// keep them side by side.
bool is_hearing_quick_action(WorkbenchQuickAction action) {
    return index_of(action) >= index_of(QA::hearing_locate_material) &&
           index_of(action) <= index_of(QA::hearing_find_cases);
}
// The equality works in both directions: a hearing action is refused in an ordinary conversation,
// and an ordinary action such as query_courier is refused in a hearing conversation.
bool quick_action_fits_conversation(WorkbenchQuickAction action, bool hearing_assistant_conversation) {
    return is_hearing_quick_action(action) == hearing_assistant_conversation;
}

// Tests the kind's bit in the row's mask. simulate_opposition has the civil and administrative
// bits, so a criminal matter gives zero and is refused. A mask of zero refuses every kind.
bool quick_action_allowed_for_matter_kind(WorkbenchQuickAction action, MatterKind kind) {
    return (row_of(action).matter_kinds & (1u << static_cast<unsigned>(kind))) != 0;
}

// Decides by scenario, by whether there is a matter kind, and by the action if one is given. An
// absent action asks whether the scenario and the kind go together at all.
bool quick_action_allowed_in_scenario(int scenario, std::optional<MatterKind> kind,
                                      std::optional<WorkbenchQuickAction> action) {
    // Must come before the switch, which would be more generous: judge_reference with a civil kind
    // passes in the litigation scenario, but under the enforcement scenario its civil bit would
    // let it through below, and here it is refused.
    if (action && litigation_only(*action))
        return kind && scenario == kScenarioLitigation && quick_action_allowed_for_matter_kind(*action, *kind);
    switch (scenario) {
        // A diligence project has no matter kind, so the presence of one is a refusal. The masks
        // are not consulted; they are zero for these actions.
        case kScenarioDiligence: return !kind && (!action || is_diligence_action(*action));
        // A consultation admits neither a matter kind nor a quick action.
        case kScenarioConsultation: return !kind && !action;
        case kScenarioLitigation:
        case kScenarioCriminal:
        case kScenarioEnforcement:
            // These three scenarios share one rule: a kind is required, and its mask bit, not the
            // scenario, decides which actions are open.
            if (!kind) return false;
            return !action || quick_action_allowed_for_matter_kind(*action, *kind);
        // An unknown scenario number is refused, so a new scenario offers nothing until it has a
        // case here.
        default: return false;
    }
}

std::span<const CaseDetailPageContext> all_page_contexts() { return kAllPages; }
std::string_view page_context_key(CaseDetailPageContext page) { return row_of(page).key; }
// An exact match against the table, with nothing returned for an unknown key.
std::optional<CaseDetailPageContext> parse_page_context(std::string_view key) {
    for (const auto& row : kPages)
        if (row.key == key) return row.page;
    return std::nullopt;
}
std::string_view page_context_text(CaseDetailPageContext page) { return row_of(page).text; }
// Everything up to the last execution page, so the execution pages are case pages too.
bool is_case_page(CaseDetailPageContext page) { return static_cast<int>(page) <= static_cast<int>(Page::execution_progress); }
// Adds a lower bound to is_case_page: timeline lies below it, diligence_overview fails the upper
// bound, and execution-report meets both.
bool is_execution_page(CaseDetailPageContext page) {
    return static_cast<int>(page) >= static_cast<int>(Page::execution_overview) && is_case_page(page);
}
// Defined as the remainder, so a page appended at the end of the enum counts as a diligence page
// without further change.
bool is_diligence_page(CaseDetailPageContext page) { return !is_case_page(page); }

// The three case scenarios share all case pages, the execution ones included. Consultation falls
// to the default and therefore has no page at all.
bool page_belongs_to_scenario(int scenario, CaseDetailPageContext page) {
    switch (scenario) {
        case kScenarioLitigation:
        case kScenarioCriminal:
        case kScenarioEnforcement: return is_case_page(page);
        case kScenarioDiligence: return is_diligence_page(page);
        default: return false;
    }
}

// Joins the page rule, the action rule and the limits on what else a request may carry. The first
// check that fails refuses the whole request.
bool page_and_action_allowed(int scenario, std::optional<MatterKind> kind, const PageActionRequest& request) {
    // A request without a page passes this check.
    if (request.page && !page_belongs_to_scenario(scenario, *request.page)) return false;
    if (!quick_action_allowed_in_scenario(scenario, kind, request.quick_action)) return false;
    // Asked apart from the quick action, since a request can carry a section task with no action
    // and would otherwise pass in a litigation scenario.
    if (request.has_diligence_section_task && scenario != kScenarioDiligence) return false;
    // Only a consultation is limited further. Its requests may not refer to an editing target, a
    // selected material, an inline quote or a reply to a question.
    if (scenario != kScenarioConsultation) return true;
    return !request.has_editing_target && !request.has_selected_material && !request.has_inline_quote &&
           !request.ask_user_reply;
}

// A page that is missing or foreign to the scenario leaves the prompt unchanged and reports
// nothing. Otherwise the block goes after the existing text, which is not altered, and closes with
// a line break so that more can follow.
std::string append_page_context_block(std::string prompt, std::optional<CaseDetailPageContext> page, int scenario) {
    if (!page || !page_belongs_to_scenario(scenario, *page)) return prompt;
    prompt += kPageLayerHeading;
    prompt += kPageLayerRule;
    prompt += page_context_text(*page);
    prompt += '\n';
    return prompt;
}

// Gives the key only for execution pages, so what it returns can be read back by
// parse_execution_page_key.
std::optional<std::string_view> execution_page_key(CaseDetailPageContext page) {
    if (!is_execution_page(page)) return std::nullopt;
    return page_context_key(page);
}
// "execution-report" is accepted, while "timeline" is a known page but not an execution page and
// gives nothing, just as an unknown key does.
std::optional<CaseDetailPageContext> parse_execution_page_key(std::string_view text) {
    auto page = parse_page_context(text);
    if (!page || !is_execution_page(*page)) return std::nullopt;
    return page;
}

// Finds the execution page a turn is tied to. A report generation decides the page by itself,
// whatever page the user has open; without one, the open page counts if it is an execution page.
std::optional<ExecutionPageBinding> execution_page_binding(std::optional<CaseDetailPageContext> page,
                                                           std::optional<ExecutionReportGenerationKind> report_kind,
                                                           const std::optional<std::string>& report_document_id) {
    std::optional<Page> bound;
    // With the kind execution_report and the page execution_progress the result is
    // "execution-report". Any other report kind leads to the leads page.
    if (report_kind)
        bound = *report_kind == ExecutionReportGenerationKind::execution_report ? Page::execution_report
                                                                                : Page::execution_leads;
    else if (page && is_execution_page(*page))
        bound = page;
    // Neither source named an execution page, so there is nothing to bind.
    if (!bound) return std::nullopt;
    // The key is copied into a string of its own, so the binding does not depend on the table's
    // view.
    ExecutionPageBinding out{std::string(page_context_key(*bound)), std::nullopt};
    // The document id is kept for the report page alone; for the leads page it is dropped even
    // when the caller passes one.
    if (*bound == Page::execution_report) out.report_document_id = report_document_id;
    return out;
}

// Works out the page for an answer from what was stored earlier, not from the page now open.
std::optional<AnswerTurnPage> answer_turn_page(bool confirms_execution_leads, std::string_view workspace_purpose,
                                               std::optional<std::string_view> stored_page_key,
                                               const std::optional<std::string>& report_document_id) {
    // Comes first, so a confirmation of leads gives the leads page even when the workspace has
    // another purpose or no stored key.
    if (confirms_execution_leads) return AnswerTurnPage{Page::execution_leads, std::nullopt};
    // The purpose must be exactly "execution"; "execution_report", which parse_workspace_purpose
    // also accepts, gives no page here.
    if (workspace_purpose != "execution" || !stored_page_key) return std::nullopt;
    auto page = parse_execution_page_key(*stored_page_key);
    // A stored key that is unknown or not an execution page is treated like a missing one, without
    // an error.
    if (!page) return std::nullopt;
    AnswerTurnPage out{*page, std::nullopt};
    // Follows the rule of execution_page_binding: only the report page carries a document id.
    if (*page == Page::execution_report) out.report_document_id = report_document_id;
    return out;
}

std::optional<std::string_view> parse_workspace_purpose(std::string_view text) {
    // Returns the literal and not the caller's view, so the result stays valid after the caller's
    // buffer is gone.
    for (std::string_view p : {"general", "execution", "execution_report"})
        if (text == p) return p;
    return std::nullopt;
}

// Returns the notice to show when a conversation is over a limit, and nothing while it may go on.
std::optional<std::string> conversation_cap_notice(std::int64_t message_count, std::int64_t content_bytes) {
    // Exactly at the cap is still allowed. The count is tested first, so a conversation beyond
    // both limits gets the message about the count.
    if (message_count > kConversationMessageCap)
        return fmt::format("本对话消息数已达上限（{} 条），无法继续发送。请新开一个对话继续；已有内容和成果不会丢失，仍可随时查看。",
                           kConversationMessageCap);
    // Counts bytes and not characters, so Chinese text in UTF-8 reaches the limit with about a
    // third as many characters as plain ASCII.
    if (content_bytes > kConversationContentByteCap)
        return fmt::format(
            "本对话累计内容已达上限（约 {} KB），无法继续发送。请新开一个对话继续；已有内容和成果不会丢失。"
            "长材料建议拖进工作区作为附件引用，而不是整段粘贴进对话。",
            kConversationContentByteCap / 1024);
    // Both totals are within their caps, so sending may continue.
    return std::nullopt;
}

}  // namespace qm::workbench_messages
