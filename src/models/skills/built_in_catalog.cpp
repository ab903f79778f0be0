// The texts of the built-in skills. Each becomes a SKILL.md with CR LF line
// ends; the bytes built here are what is hashed and stored.
#include "models/skills/built_ins.h"

namespace qm::skills {
namespace {

// One built-in skill as written in the table. The views point at string literals, which last for
// the whole program, so entries and views taken from them can be handed around freely. The name,
// description, title, body and version flag shape the SKILL.md that skill_md() builds, so editing
// one of them changes the stored bytes; shown_description affects only the label.
struct Entry {
    // Both the manifest's name and the key that built_in_skill_label() searches by. Keep it
    // unique, as that search stops at the first match.
    std::string_view name;
    // Written into the front matter as it stands, without quotes, so it has to stay on one line.
    // It also serves as the library's summary when shown_description is empty.
    std::string_view description;
    // Becomes the heading of the SKILL.md and the title in the library label. It need not equal
    // the words before the colon in the description: simulate-opposition has a longer title than
    // that opening.
    std::string_view title;
    // Lines are separated by a bare \n, and the last one has no line end, because skill_md() adds
    // the blank line and the closing sentence itself.
    std::string_view body;
    // Chooses where the manifest carries its version: as a top-level key when true, nested under
    // metadata when false. Only ocr-material-processing sets it, so both layouts occur among the
    // built-ins.
    bool top_level_version = false;
    // What the skill library shows where the manifest's description is
    // English; the manifest itself stays as written.
    std::string_view shown_description = {};
};

// The order here is the order of built_in_skills(), and the tests pick entries 0 and 1 by
// position. Fields are filled by position too, which is why an entry with a shown_description must
// spell out false for the version flag before it. A new entry needs a unique name, bare \n line
// ends and, if its description is English, a Chinese text to show.
constexpr Entry kEntries[] = {
    {"administrative-case-analysis", "行政案件分析：梳理行政行为、起诉条件、审查标准与证据。", "行政案件分析",
     "1. 用 get_case_brief 读取案情，确认被诉行政行为、作出机关与作出时间。\n"
     "2. 逐项检查起诉期限、原告资格、复议前置与管辖。\n"
     "3. 用 search_laws 与 get_law_article 核对职权依据、程序规定与法律适用。\n"
     "4. 结论分列：事实认定、程序、法律适用、可主张的判决类型；每项注明依据出处。"},
    {"administrative-litigation-docs", "行政诉讼文书：起诉状、答辩状、代理词的结构与要点。", "行政诉讼文书",
     "1. 先读 list_case_docs 给出的案件材料，确认当事人与诉讼请求。\n"
     "2. 文书按\"当事人—诉讼请求—事实与理由—证据清单\"组织；理由部分紧扣合法性审查。\n"
     "3. 引用法条前用 get_law_article 取得原文，不凭记忆引用。"},
    {"adversarial-review", "对抗式审查：从对方立场逐条挑战我方论证与证据。", "对抗式审查",
     "1. 列出我方每一项主张及其支撑证据。\n"
     "2. 对每一项写出对方最可能的反驳，以及法官可能的追问。\n"
     "3. 标出证据链的薄弱环节，给出补强建议；不确定处明确写\"待核实\"。"},
    {"build-case-workpaper", "案件工作底稿：把材料整理为事实、证据、争点、法律依据四栏。", "案件工作底稿",
     "1. 用 search_case_docs 与 read_case_doc 通读材料，摘录关键事实并注明出处页码。\n"
     "2. 按时间顺序排列事实；每条事实对应证据名称。\n"
     "3. 归纳争点，每个争点下列出双方观点与法律依据。"},
    {"business-substance-clues", "经营实质线索：从公开信息与材料中识别企业真实经营状况。", "经营实质线索",
     "1. 汇总材料中的合同、发票、流水与社保等记录。\n"
     "2. 对照工商登记信息，找出人员、场所、资金往来不一致之处。\n"
     "3. 每条线索注明来源与可信度，不作超出材料的推断。"},
    {"compile-legal-basis", "法律依据汇编：按争点整理法律、司法解释与地方规定原文。", "法律依据汇编",
     "1. 明确每个争点需要的规范类型。\n"
     "2. 用 search_laws 检索，用 get_law_article 取原文，记录效力状态与施行日期。\n"
     "3. 按争点分组输出，原文在前、适用说明在后。"},
    {"construction-case-method", "建设工程案件方法：工程款、质量、工期纠纷的审查路径。", "建设工程案件办案方法",
     "1. 先确认合同效力与承包主体资格。\n"
     "2. 再分别审查工程价款结算依据、质量责任与工期顺延的证据。\n"
     "3. 涉及鉴定时列明鉴定事项与申请时机。"},
    {"construction-casework", "建设工程实务：施工合同纠纷的材料整理与主张计算。", "建设工程实务",
     "1. 整理合同、签证、会议纪要、结算资料，形成对照表。\n"
     "2. 分项计算已完工程款、已付款与欠付款，注明计算依据。\n"
     "3. 利息与违约金分别列示起算日与标准。"},
    {"construction-engineering-literacy", "工程常识：帮助理解施工术语、计价方式与工程文件。", "工程常识",
     "遇到不熟悉的工程术语时，先解释其含义，再说明它在本案材料中的作用。\n"
     "计价方式（固定总价、固定单价、可调价）要结合合同条款说明对结算的影响。"},
    {"construction-evidence-review", "工程证据审查：签证、变更、验收与结算文件的证明力。", "工程证据审查",
     "1. 对每份工程文件核对签章主体、日期与授权。\n"
     "2. 区分原件、复印件与电子数据，说明各自的证明力。\n"
     "3. 指出缺失的关键文件与补证途径。"},
    {"counterparty-asset-clues", "对方财产线索：整理可供执行的财产信息与查询途径。", "对方财产线索",
     "1. 汇总材料中出现的账户、不动产、车辆、股权与债权信息。\n"
     "2. 每条线索注明出处与核实方式。\n"
     "3. 提示可申请的保全与调查令，不臆测未出现的财产。"},
    {"criminal-case-analysis", "刑事案件分析：构成要件、证据与辩护方向。", "刑事案件分析",
     "1. 用 get_case_brief 读取指控事实，拆分为构成要件。\n"
     "2. 对每个要件列出控方证据与可质疑之处。\n"
     "3. 归纳辩护方向：无罪、罪轻、程序违法，分别列明依据。"},
    {"criminal-case-review", "刑事阅卷：按卷宗顺序摘录并标注疑点。", "刑事阅卷",
     "1. 按卷宗顺序用 read_case_doc 阅读，逐份摘录要点并注明卷号页码。\n"
     "2. 同一事实的不同证据对照阅读，标出矛盾。\n"
     "3. 形成阅卷笔录与疑点清单。"},
    {"criminal-evidence-review", "刑事证据审查：合法性、真实性、关联性逐项审查。", "刑事证据审查",
     "1. 对每份证据审查取证主体、程序与形式要件。\n"
     "2. 言词证据对照讯问时间、地点与同步录音录像。\n"
     "3. 可申请排除的非法证据单独列出，并附理由。"},
    {"criminal-procedural-docs", "刑事程序文书：取保候审、羁押必要性审查等申请书。", "刑事程序文书",
     "1. 确认当前诉讼阶段与办案机关。\n"
     "2. 申请书写明申请事项、事实与理由、法律依据。\n"
     "3. 法律依据先用 get_law_article 取得原文。"},
    {"criminal-sentencing", "量刑分析：法定与酌定情节、量刑幅度测算。", "量刑分析",
     "1. 列出全部法定与酌定量刑情节及其证据。\n"
     "2. 依据量刑指导意见说明基准刑与调节比例。\n"
     "3. 给出区间判断并说明不确定因素。"},
    {"criminal-trial-prep", "刑事庭审准备：发问提纲、质证意见与辩护词要点。", "刑事庭审准备",
     "1. 按庭审阶段准备发问提纲与质证意见。\n"
     "2. 辩护词要点与证据一一对应。\n"
     "3. 预判控方观点并准备回应。"},
    {"court-delivery-intake", "Court delivery intake: record served court documents and their deadlines.",
     "法院送达登记",
     "1. 读取送达文书，记录文书名称、送达日期与送达方式。\n"
     "2. 计算上诉、举证、答辩等期限，注明起算规则。\n"
     "3. 需要寄递时，用 get_case_courier_tracks 查看已有寄递记录。", false, "法院送达登记：登记收到的法院文书及其期限。"},
    {"courier-tracking", "Courier tracking: look up and record the tracks of case mail.", "寄递跟踪",
     "1. 用 get_case_courier_tracks 读取本案已登记的寄递单号与轨迹。\n"
     "2. 需要新查询时使用 query_and_track_courier，并把签收时间记入案件。\n"
     "3. 签收时间关系期限时，提醒律师核对。", false, "寄递跟踪：查询并记录案件邮件的寄递轨迹。"},
    {"deep-case-analysis", "深度案件分析：多角度拆解案情、争点与策略。", "深度案件分析",
     "1. 先写出一句话案情，再展开时间线与主体关系。\n"
     "2. 每个争点分析请求权基础、抗辩与举证责任。\n"
     "3. 策略建议分主次，并写明风险。"},
    {"diligence-checklist", "Diligence checklist: work through the due-diligence checklist item by item.", "尽调清单",
     "1. 用 get_diligence_checklist_status 查看清单进度。\n"
     "2. 逐项核对材料，未取得的材料列入补充清单。\n"
     "3. 每项结论注明依据材料。", false, "尽调清单：逐项完成尽职调查清单。"},
    {"diligence-legal-evaluation", "Diligence legal evaluation: assess legal risks found in due diligence.",
     "尽调法律评价",
     "1. 对每项发现说明其法律性质与可能后果。\n"
     "2. 风险分为高、中、低三级，并给出处理建议。\n"
     "3. 法律依据用 get_law_article 取原文。", false, "尽调法律评价：评估尽职调查中发现的法律风险。"},
    {"diligence-public-compare", "Diligence public compare: compare provided material with public records.",
     "尽调公开信息比对",
     "1. 把目标公司提供的材料与公开登记信息逐项对照。\n"
     "2. 列出一致、不一致与无法核实的项目。\n"
     "3. 不一致项写明双方来源。", false, "尽调公开信息比对：把提供的材料与公开登记信息对照。"},
    {"diligence-section-facts", "Diligence section facts: draft the facts of one report section.", "尽调章节事实",
     "1. 用 read_diligence_section_template 读取章节模板。\n"
     "2. 按模板栏目填写事实，每条注明材料出处。\n"
     "3. 事实与评价分开写，本技能只写事实。", false, "尽调章节事实：起草报告某一章节的事实部分。"},
    {"dingtalk-minutes", "钉钉会议纪要：把会议记录整理为结构化纪要。", "会议纪要整理",
     "1. 提取会议时间、参会人、议题。\n"
     "2. 每个议题写明讨论要点、结论与待办（负责人、期限）。\n"
     "3. 原文含糊处标注\"待确认\"。"},
    {"element-document", "要素式文书：按要素模板填写起诉状、答辩状。", "要素式文书",
     "1. 用 list_element_templates 选择对应案由的要素模板。\n"
     "2. 逐项从材料中取值，缺失项留空并提示。\n"
     "3. 填写完成后核对金额与日期。"},
    {"enforcement-person-lookup", "被执行人查询：核对当事人的执行与失信记录。", "被执行人查询",
     "1. 确认当事人全称与证件号码。\n"
     "2. 查询结果按案号、执行法院、标的、状态整理。\n"
     "3. 同名情况需提醒律师人工核实。"},
    {"find-similar-cases", "类案检索：寻找相似案例并比较裁判要点。", "类案检索",
     "1. 先提炼本案关键事实与争点作为检索条件。\n"
     "2. 用 search_cases 检索，按相似度与法院层级排序。\n"
     "3. 每个案例写明案号、裁判要点及与本案的异同。"},
    {"hearing-quick-lookup", "庭审速查：庭上快速查找法条、证据与笔录。", "庭审速查",
     "1. 回答要短，先给结论再给出处。\n"
     "2. 法条用 get_law_article，证据与笔录用 search_case_docs。\n"
     "3. 找不到时直接说明，不作猜测。"},
    {"judge-reference", "法官裁判参考：整理承办法官或法院的裁判倾向。", "法官裁判参考",
     "1. 检索同一法院、同类案由的裁判文书。\n"
     "2. 归纳支持与驳回的常见理由。\n"
     "3. 结论仅供参考，注明样本数量。"},
    {"labor-case-validator", "劳动案件校验：核对仲裁时效、请求项目与计算。", "劳动案件校验",
     "1. 检查仲裁时效与前置程序。\n"
     "2. 逐项核对请求项目的依据与计算公式。\n"
     "3. 列出错误与遗漏。"},
    {"labor-claims-procedure", "劳动争议程序：仲裁、诉讼与执行的流程要点。", "劳动争议程序",
     "1. 说明当前阶段与下一步程序及期限。\n"
     "2. 列出需要准备的材料。\n"
     "3. 一裁终局的情形单独提示。"},
    {"labor-dispute-casework", "劳动争议实务：解除、工资、工伤等常见案件办理。", "劳动争议实务",
     "1. 确认劳动关系与用工事实。\n"
     "2. 针对解除、工资、加班、工伤等分别审查证据。\n"
     "3. 计算各项金额并写明依据。"},
    {"labor-document-drafting", "劳动文书起草：仲裁申请书、答辩书与证据目录。", "劳动文书起草",
     "1. 按仲裁委要求的格式起草。\n"
     "2. 请求事项逐项列明金额与计算期间。\n"
     "3. 证据目录写明证明目的。"},
    {"labor-evidence-burden", "劳动举证责任：分配规则与举证策略。", "劳动举证责任",
     "1. 对每项请求说明由谁举证。\n"
     "2. 用人单位掌握的证据可申请责令提交。\n"
     "3. 给出补证建议。"},
    {"labor-issue-matrix", "劳动争点矩阵：请求项目 × 事实 × 证据 × 依据。", "劳动争点矩阵",
     "把每项请求列为一行，列出事实、证据、法律依据与风险评估，形成表格。"},
    {"labor-local-rules", "劳动地方规定：检索案件所在地的地方性规定与裁判口径。", "劳动地方规定",
     "1. 确认仲裁或诉讼所在地。\n"
     "2. 用 search_regulations 检索地方规定，用 get_regulation_detail 取原文。\n"
     "3. 注明效力状态与适用期间。"},
    {"labor-practice-notes", "劳动实务笔记：常见问题的处理经验与注意事项。", "劳动实务笔记",
     "回答时区分法律规定与实务做法；实务做法注明地域差异，并建议律师结合本地口径判断。"},
    {"lawyer-power", "律师权能：阅卷、调查取证、会见等执业权利的行使。", "律师执业权利",
     "1. 说明所需手续与法律依据。\n"
     "2. 受阻时可采取的救济途径。\n"
     "3. 相关文书的写法要点。"},
    {"legal-document-writing", "法律文书写作：结构、语言与格式规范。", "法律文书写作",
     "1. 先列提纲，确认结构后再成文。\n"
     "2. 语言准确简洁，事实有出处，法条引原文。\n"
     "3. 完成后检查当事人名称、金额、日期的一致性。"},
    {"legal-question-brief", "法律问题简报：针对具体问题给出结论、依据与风险。", "法律问题简报",
     "1. 重述问题，确认前提事实。\n"
     "2. 先给结论，再给依据（search_laws、get_law_article、search_local_kb）。\n"
     "3. 写明不确定之处与进一步核实的方向。"},
    {"litigation-visualization", "诉讼可视化：时间线、关系图与金额图表。", "诉讼可视化",
     "1. 从材料中提取时间、主体与金额。\n"
     "2. 选择合适的图表形式：时间线、关系图或柱状图。\n"
     "3. 图中每个数据点都应可追溯到材料。"},
    {"ocr-material-processing", "OCR 材料处理：识别扫描件文字并校对关键信息。", "OCR 材料处理",
     "1. 识别结果先整体浏览，标出识别质量差的页。\n"
     "2. 人名、金额、日期、案号逐项与原图核对。\n"
     "3. 无法辨认的内容标注\"[无法识别]\"，不作补全。",
     true},
    {"research-overseas-law", "域外法研究：检索与整理境外法律规定与案例。", "域外法研究",
     "1. 明确法域与问题。\n"
     "2. 资料注明来源、版本与日期，译文标注为参考译文。\n"
     "3. 与我国法律的差异单独说明。"},
    {"simulate-opposition", "模拟对方：以对方律师身份预演主张与抗辩。", "模拟对方律师",
     "1. 以对方立场写出其最强的主张与证据组织方式。\n"
     "2. 针对我方证据给出质证意见。\n"
     "3. 最后总结我方应对要点。"},
    {"trial-confrontation", "庭审对抗：质证、辩论环节的应对准备。", "庭审对抗准备",
     "1. 按证据目录逐份准备质证意见（三性）。\n"
     "2. 辩论提纲围绕争点，每点附证据与法条。\n"
     "3. 准备对突发问题的简短回应。"},
    {"wechat-article-research", "公众号文章研究：整理与核实实务文章的观点与出处。", "公众号文章研究",
     "1. 提取文章观点，区分作者观点与引用的规范、案例。\n"
     "2. 引用的法条与案例需另行核实原文。\n"
     "3. 注明文章来源与发布日期。"},
};

// Puts a \r before each \n, so "a\nb" grows from 3 bytes to 4. The input must have bare \n ends:
// an existing \r\n would come out as \r\r\n. Going byte by byte does not harm Chinese text, since
// no byte of a multi-byte UTF-8 character equals \n.
std::string crlf(std::string_view text) {
    std::string out;
    // Leaves room for one line break in 16 bytes, so 1600 bytes of text reserve 1700. This is only
    // an estimate; a text with more breaks still works, as the string grows.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Puts together the front matter, a heading, the body and a closing sentence shared by all the
// skills. The text is a pure function of the entry, so an unchanged entry gives the same bytes and
// the same hash each time. A change to the fixed parts alters every built-in at once.
std::string skill_md(const Entry& e) {
    // The views are turned into std::string because the + operator does not join a string and a
    // string_view here.
    std::string text = "---\nname: " + std::string(e.name) + "\ndescription: " + std::string(e.description) + "\n";
    // Both forms carry the same version and differ only in nesting. The number is fixed in the
    // code, so a changed text does not get a new version by itself.
    text += e.top_level_version ? "version: \"1.0.0\"\n" : "metadata:\n  version: \"1.0.0\"\n";
    // Closes the front matter; the blank line keeps the heading apart from it. The closing
    // sentence supplies the only line end after the body.
    text += "---\n\n# " + std::string(e.title) + "\n\n" + std::string(e.body) +
            "\n\n只依据案件材料与检索结果作答；引用须注明出处，无法确认的内容明确说明。\n";
    // Converted once at the very end, so the pieces above can use plain \n and none is converted
    // twice.
    return crlf(text);
}

}  // namespace

// Finds a built-in by its exact name and returns its title with a summary for display. This reads
// the table directly and builds no SKILL.md, so it does not depend on built_in_skills() having
// run.
std::optional<BuiltInSkillLabel> built_in_skill_label(std::string_view name) {
    for (const Entry& e : kEntries) {
        if (e.name != name) continue;
        // Takes the Chinese text where one is given, otherwise the description itself. The cut
        // below adds 3 because the full-width colon is three bytes in UTF-8. For courier-tracking
        // the four characters before it take 12 bytes, so find returns 12 and 15 bytes go, leaving
        // the sentence after the colon. A text without that colon is kept whole; an ASCII colon
        // does not count.
        std::string_view summary = e.shown_description.empty() ? e.description : e.shown_description;
        // The descriptions open with the skill's name ("行政案件分析：…").
        if (auto colon = summary.find("："); colon != std::string_view::npos) summary.remove_prefix(colon + 3);
        return BuiltInSkillLabel{e.title, summary};
    }
    // The name belongs to no built-in, so the caller has to find a label elsewhere.
    return std::nullopt;
}

// Builds the full list on the first call and returns the same one from then on. The language makes
// the initialisation of a local static run once even when several threads arrive together, and the
// returned reference stays valid until the program ends.
const std::vector<BuiltInSkillSource>& built_in_skills() {
    static const auto* catalogue = [] {
        // Allocated and never deleted on purpose of lifetime: no destructor runs at exit, so code
        // that runs during shutdown can still read the list.
        auto* out = new std::vector<BuiltInSkillSource>();
        // Keeps the table's order and turns each entry into its finished SKILL.md here, so callers
        // share one set of texts and do not build them again.
        for (const Entry& e : kEntries) out->push_back({std::string(e.name), skill_md(e)});
        return out;
    }();
    return *catalogue;
}

}  // namespace qm::skills
