/*
 * Builds the connector manifest and translates between agent tool names and connector tool names.
 * Small helpers make JSON Schema fragments, closed() joins them into object schemas that refuse
 * unknown keys, and yuandian_priced_tool wraps each schema with the shared cost model and effects.
 * yuandian_connector_manifest collects these tools, adds the free balance tool and hands the list
 * to the connector builder. Dataset names, securities modes and the grouped dataset labels come
 * from the catalogs, so schemas and descriptions follow changes made there. The name lookups at
 * the end read a constant table and do not touch the manifest.
 */
#include "law/yuandian/manifest.h"

#include <array>

#include "foundation/core/json_text.h"
#include "foundation/core/panic.h"
#include "law/yuandian/catalogs.h"

namespace qm::yuandian {

namespace {

using connectors::BuiltinToolDescriptor;
using connectors::ConnectorTool;
using connectors::CostModel;

using L = std::vector<std::string>;

// The value lists are function-local statics: each is built on first use and then shared by
// reference, which avoids any dependence on initialization order between source files.
const L& kLevels() {
    static const L v{"宪法",           "法律",           "司法解释",       "行政法规",       "监察法规",
                "部门规章",       "党内法规",       "军事法规规章",   "立法机关工作文件", "行政机关工作文件",
                "行业/团体规范",  "地方性法规",     "自治条例和单行条例", "地方司法文件", "地方政府规章",
                "地方规范性文件", "地方律协规定"};
    return v;
}
const L& kValidity() {
    static const L v{"现行有效", "失效", "已被修改", "部分失效", "尚未生效"};
    return v;
}
// Differs from the court list below: this one has "中央", while the court list has "最高" and
// "新疆生产建设兵团" instead. They cannot stand in for each other.
const L& kLawRegions() {
    static const L v{"中央", "北京", "天津", "河北", "山西", "内蒙古", "辽宁", "吉林", "黑龙江", "上海", "江苏",
                    "浙江", "安徽", "福建", "江西", "山东", "河南", "湖北", "湖南", "广东", "广西", "海南",
                    "重庆", "四川", "贵州", "云南", "西藏", "陕西", "甘肃", "青海", "宁夏", "新疆"};
    return v;
}
const L& kCourtRegions() {
    static const L v{"北京", "天津", "河北", "山西", "内蒙古", "辽宁", "吉林", "黑龙江", "上海", "江苏", "浙江",
                      "安徽", "福建", "江西", "山东", "河南", "湖北", "湖南", "广东", "广西", "海南", "重庆",
                      "四川", "贵州", "云南", "西藏", "陕西", "甘肃", "青海", "宁夏", "新疆", "最高",
                      "新疆生产建设兵团"};
    return v;
}
// Document kinds as words, for the keyword case searches. The semantic case search takes the codes
// of kDocKindCodes for its field of the same name, wszl.
const L& kDocKinds() {
    static const L v{"判决书", "裁定书", "调解书", "决定书"};
    return v;
}
const L& kCaseCategories() {
    static const L v{"刑事案件",     "民事案件",         "行政案件",         "执行案件",     "管辖案件",
                        "国家赔偿与司法救助案件", "强制清算与破产案件", "国际司法协助案件", "非诉保全审查案件",
                        "其他案件"};
    return v;
}
const L& kAuthoritySources() {
    static const L v{"典型案例", "参考案例", "公报案例", "解纷案例", "参阅案例", "刑事参考案例", "指导性案例",
                          "检指导案例"};
    return v;
}
const L& kCourtLevels() {
    static const L v{"基层", "中级", "高级", "最高"};
    return v;
}
const L& kDocKindCodes() {
    static const L v{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
    return v;
}
const L& kMarkets() {
    static const L v{"深证A股", "上证A股", "北证A股"};
    return v;
}
// The announcement filter has its own region list, which adds "境外" and "香港" and has neither "中央"
// nor "最高".
const L& kAreas() {
    static const L v{"浙江", "北京", "广东", "江苏", "上海", "山东", "四川", "安徽", "福建", "湖北", "湖南",
               "河南", "重庆", "辽宁", "江西", "河北", "新疆", "陕西", "海南", "天津", "甘肃", "云南",
               "吉林", "黑龙江", "广西", "山西", "贵州", "西藏", "宁夏", "内蒙古", "青海", "境外", "香港"};
    return v;
}
const L& kMeasures() {
    static const L v{"监管函", "出具警示函", "通报批评", "公开谴责", "约见谈话"};
    return v;
}

// Accepts the empty string too; fields that must carry something use nonempty().
Json text() { return Json{{"type", "string"}}; }
Json nonempty() { return Json{{"minLength", 1}, {"type", "string"}}; }
Json date() { return Json{{"format", "date"}, {"type", "string"}}; }
Json choice(const L& l) { return Json{{"enum", l}, {"type", "string"}}; }
// One range for every result-size field, top_k and return_num alike: 1 and 50 pass, 0 and 51 do
// not.
Json count() { return Json{{"maximum", 50}, {"minimum", 1}, {"type", "integer"}}; }
Json flag() { return Json{{"type", "boolean"}}; }
// Sorts the keys again after the insertion, so "description" lands before "type" instead of
// wherever it was added.
Json described(Json shape, std::string_view description) {
    shape["description"] = description;
    return core::with_sorted_keys(shape);
}

// Makes an object schema that refuses any key not listed. Properties are sorted here, so callers
// may add them in any order. "required" is left out altogether when the list is empty, and a name
// put in it should also be among the properties, since an unlisted key is refused.
Json closed(Json properties, std::vector<std::string> required = {}) {
    Json s = Json::object();
    s["additionalProperties"] = false;
    s["properties"] = core::with_sorted_keys(properties);
    if (!required.empty()) s["required"] = required;
    s["type"] = "object";
    return s;
}

// Returns a copy of the properties alone, so the source schema's "required" list and its ban on
// extra keys are not carried along. Throws with `what` as its text when the schema has no
// properties; schemas made by closed() have them.
Json properties_of(const Json& schema, std::string_view what) {
    auto it = schema.find("properties");
    if (it == schema.end()) throw core::LocatedError(std::string(what));
    return *it;
}

}  // namespace

// Sets no bounds on the array, so an empty array or one holding empty strings passes.
Json string_array_schema() { return Json{{"items", text()}, {"type", "array"}}; }
Json enum_array_schema(const std::vector<std::string>& values) {
    return Json{{"items", choice(values)}, {"type", "array"}};
}

// The flag changes only whether keyword must be present; the fields are the same either way. A
// required keyword may still be an empty string, because text() sets no minimum length.
Json law_search_schema(bool require_keyword) {
    Json p = Json::object();
    p["keyword"] = text();
    // Upper case here and in the announcement search, lower case in the case search. Enum values
    // match exactly, so the spellings must not be unified.
    p["search_mode"] = choice({"AND", "OR"});
    p["fgmc"] = text();
    p["xljb_1"] = choice(kLevels());
    p["sxx"] = choice(kValidity());
    p["dy"] = choice(kLawRegions());
    p["fbbm"] = text();
    p["fbrq_start"] = date();
    p["fbrq_end"] = date();
    p["ssrq_start"] = date();
    p["ssrq_end"] = date();
    p["top_k"] = count();
    return closed(p, require_keyword ? std::vector<std::string>{"keyword"} : std::vector<std::string>{});
}

// Takes arrays for validity and level, where law_search_schema takes a single value from the same
// lists. The nested filter is closed too, so a misspelt filter key is refused rather than ignored.
Json law_vector_schema() {
    Json filter = Json::object();
    filter["sxx"] = enum_array_schema(kValidity());
    filter["effect1"] = enum_array_schema(kLevels());
    filter["law_start"] = date();
    filter["law_end"] = date();
    Json p = Json::object();
    p["query"] = nonempty();
    p["rewrite_flag"] = flag();
    p["fatiao_filter"] = closed(filter);
    p["return_num"] = count();
    return closed(p, {"query"});
}

// Covers both case searches: the shared fields come first, then those of one kind. Nothing is
// required, so an empty object fits the schema.
Json case_search_schema(bool authority) {
    Json p = Json::object();
    for (auto k : {"ah", "title", "qw"}) p[k] = text();
    for (auto k : {"ay", "jbdw"}) p[k] = string_array_schema();
    p["xzqh_p"] = enum_array_schema(kCourtRegions());
    p["wszl"] = enum_array_schema(kDocKinds());
    p["ajlb"] = choice(kCaseCategories());
    p["ja_start"] = date();
    p["ja_end"] = date();
    p["search_mode"] = choice({"and", "or"});
    p["top_k"] = count();
    // As the result is closed, fields of one kind are refused by the other: source fails on the
    // normal search, and lawyer or yyft fails on the authority search.
    if (authority) {
        p["source"] = enum_array_schema(kAuthoritySources());
    } else {
        for (auto k : {"ssqy", "fxgc", "lawyer", "lawfirm"}) p[k] = text();
        p["yyft"] = string_array_schema();
        p["ft_search_mode"] = choice({"and", "or"});
    }
    return closed(p);
}

Json enterprise_search_schema() {
    Json p = Json::object();
    p["name"] = nonempty();
    p["top_k"] = count();
    p["mode"] = choice({"candidates", "profile"});
    return closed(p, {"name"});
}

// Only dataset is required. The company may be named by id, name or tyshxydm, and the schema does
// not insist on any of them; that guidance stands in the tool's description.
Json enterprise_dataset_schema() {
    Json p = Json::object();
    p["id"] = text();
    p["name"] = nonempty();
    // Exactly 18 characters: the equal bounds refuse 17 as well as 19. Which characters they are
    // is not checked.
    p["tyshxydm"] = Json{{"maxLength", 18}, {"minLength", 18}, {"type", "string"}};
    p["dataset"] = choice(enterprise_dataset_names());
    p["page"] = Json{{"minimum", 1}, {"type", "integer"}};
    p["year"] = Json{{"maximum", 2100}, {"minimum", 1900}, {"type", "integer"}};
    return closed(p, {"dataset"});
}

Json listed_announcement_schema() {
    Json p = Json::object();
    for (auto k : {"title", "name", "jc", "content"}) p[k] = text();
    p["search_mode"] = choice({"AND", "OR"});
    p["fbrq_start"] = date();
    p["fbrq_end"] = date();
    p["market"] = choice(kMarkets());
    p["area"] = choice(kAreas());
    p["zsx_type"] = text();
    p["top_k"] = count();
    return closed(p);
}

// Writes one sentence from the catalog, shaped like "title：dataset label / dataset
// label；title：…。". It becomes the tail of the enterprise_dataset description, so a dataset added
// to the catalog shows up there by itself.
std::string qichacha_only_dimensions_text() {
    static constexpr std::string_view titles[] = {"股权与控制", "执行与限制", "资产与担保", "经营实质"};
    std::string out =
        "仅企查查提供的维度（无元典兜底；企查查未配置、不可用或积分用完时回执为 "
        "unavailable，请列入「本次未核验」，不要重复调用；只认 tyshxydm 或 name，不翻页）——";
    // The group number doubles as the index into titles, so the bound 4 must match the array. A
    // dataset whose group lies outside 0 to 3 would be left out, and a group without datasets
    // would still print its title.
    for (int g = 0; g < 4; ++g) {
        if (g > 0) out += "；";
        out += titles[g];
        out += "：";
        bool first = true;
        // Scans the whole catalog for each group, so the catalog need not be sorted by group;
        // inside a group its order is kept.
        for (const auto& d : qichacha_only_datasets()) {
            if (d.group != g) continue;
            if (!first) out += " / ";
            first = false;
            out += d.dataset;
            out += " ";
            out += d.label;
        }
    }
    out += "。";
    return out;
}

// Gives every tool built here the same cost model and effects; only the id, the texts and the
// schema vary. A tool that costs nothing must not be built with it, as it would be marked as paid
// usage.
ConnectorTool yuandian_priced_tool(std::string_view tool_id, std::string_view display_name,
                                   std::string_view description, Json input_schema) {
    CostModel cost;
    cost.unit = "yuandian_credit";
    auto estimator = connectors::CostEstimatorId::parse("yuandian_catalog_price");
    // The id is a literal, so a failed parse is a programming error and not bad input; throwing
    // stops the manifest from being built without an estimator.
    if (!estimator) throw core::LocatedError("static estimator id");
    cost.estimator_id = *estimator;
    cost.usage_field = "yuandian_credits_used";
    cost.credit_setting_a = 2;
    cost.credit_setting_b = 2;
    cost.metering_kind = connectors::MeteringKind::discrete_credit;
    BuiltinToolDescriptor d;
    d.cost_model = cost;
    d.input_schema = std::move(input_schema);
    d.tool_id = tool_id;
    d.display_name = display_name;
    d.description = description;
    d.effects = connectors::effect::network_egress | connectors::effect::paid_usage | connectors::effect::uses_credential;
    return connectors::build_summary_output_tool(d);
}

// Composes the schemas that have no function of their own, then the tools, then the manifest. It
// can throw from the static checks in properties_of and yuandian_priced_tool.
connectors::ConnectorManifest yuandian_connector_manifest() {
    Json article = Json::object();
    // No field of this schema is required, so the choice between id and the pair fgmc and ftnum
    // rests on these descriptions alone. They steer the caller to the name and number, which lets
    // the local text be tried first.
    article["id"] = described(text(), "仅在不知道法规名时使用元典法条 ID；已知法规名和条号时不要使用，以便先查本地主库。");
    article["fgmc"] = described(text(), "法规全名；已知法规名时与 ftnum 一起传入，优先本地全文抽条。");
    article["ftnum"] = described(text(), "条号，可传纯数字或“第五百八十五条”等完整条名；与 fgmc 一起使用。");
    article["fgid"] = text();
    // The schema accepts any date; that today and future dates are to be left out is said only in
    // the description.
    article["refer_date"] =
        described(date(), "仅当用户明确查询过去某日适用的历史版本时填写；查询现行法时不要填写今天或未来日期。");
    Json regulation = Json::object();
    regulation["id"] = text();
    regulation["fgmc"] = text();
    regulation["refer_date"] = date();
    Json case_detail = Json::object();
    case_detail["id"] = text();
    case_detail["ah"] = text();
    case_detail["type"] = choice({"ptal", "qwal"});
    Json wenshu = Json::object();
    wenshu["wenshu_type"] = choice(kCaseCategories());
    wenshu["ay"] = string_array_schema();
    wenshu["wszl"] = enum_array_schema(kDocKindCodes());
    wenshu["ja_start"] = date();
    wenshu["ja_end"] = date();
    wenshu["dianxing"] = flag();
    wenshu["fayuan"] = string_array_schema();
    wenshu["source"] = enum_array_schema(kAuthoritySources());
    wenshu["cj"] = choice(kCourtLevels());
    // A single region here, whereas case_search_schema takes an array for xzqh_p from the same
    // list. The document kind and source filters are arrays in both.
    wenshu["xzqh_p"] = choice(kCourtRegions());
    wenshu["xzqh_c"] = text();
    Json case_vector = Json::object();
    case_vector["query"] = nonempty();
    case_vector["rewrite_flag"] = flag();
    case_vector["wenshu_filter"] = closed(wenshu);
    case_vector["return_num"] = count();

    // Starts from the law search fields and merges the semantic search fields into them, so one
    // tool serves several modes. Only mode ends up required: the need for query is lost with the
    // copied properties, and the schema does not tie fields to a mode.
    Json sec_laws = properties_of(law_search_schema(false), "static law schema");
    sec_laws["mode"] = choice(securities_mode_names(0));
    // Kept in a named variable because begin() and end() below must come from the same object.
    const Json vector_properties = properties_of(law_vector_schema(), "static vector schema");
    // Assignment would overwrite a field of the same name. The two sets share none now: one limits
    // results by top_k and the other by return_num, and both stay in the merged schema.
    for (auto it = vector_properties.begin(); it != vector_properties.end(); ++it) sec_laws[it.key()] = it.value();
    // Builds on the announcement fields in the same way, adding the fields for regulatory cases.
    // Its mode list is the one for index 1, while the law tool takes index 0.
    Json sec_disc = properties_of(listed_announcement_schema(), "static announcement schema");
    sec_disc["mode"] = choice(securities_mode_names(1));
    for (auto k : {"company", "cfzt", "cfjg"}) sec_disc[k] = text();
    sec_disc["cfsj_start"] = date();
    sec_disc["cfsj_end"] = date();
    sec_disc["jglb"] = choice(kMeasures());
    Json citation = Json::object();
    citation["text"] = nonempty();

    // The prices and source rules in this text are written by hand; only the appended dimensions
    // follow the catalog. A price change therefore has to be made here as well.
    const std::string dataset_description =
        std::string(
            "企业数据（企查查优先，元典兜底）。按 dataset 读取企业任一维度：工商登记/变更/年报/对外投资、涉诉与执行、"
            "公告、处罚与异常、知产备案。主体锚传 tyshxydm（18 位统一社会信用代码）或 name（完整登记名）时先查企查查；"
            "只有元典 id 或 page>1 时直接走元典。回执里的 source 标明数据来自企查查还是元典，引用每个数字都要标来源，"
            "数值逐字引用、不自行换算；0 条写「未发现公开记录」。改用元典时需要 id 或 tyshxydm，单价随 dataset 变"
            "（5/10/20 积分）。") +
        qichacha_only_dimensions_text();

    std::vector<ConnectorTool> tools;
    // Shares its schema function with search_regulations, but passes true and so requires keyword;
    // the regulation search can run on filters alone.
    tools.push_back(yuandian_priced_tool("search_laws", "检索法律法规",
                                         "仅在 Host 已确认本地与合格缓存未命中后外调元典，并按真实积分结算。",
                                         law_search_schema(true)));
    tools.push_back(yuandian_priced_tool("get_law_article", "读取法条",
                                         "仅在本地全文未命中后外调指定法律条文，并按真实结果结算。", closed(article)));
    tools.push_back(yuandian_priced_tool("search_regulations", "检索行政法规", "检索法规并执行默认现行法门禁。",
                                         law_search_schema(false)));
    tools.push_back(yuandian_priced_tool("get_regulation_detail", "读取法规详情", "读取法规全文并保存合格的本地缓存。",
                                         closed(regulation)));
    tools.push_back(yuandian_priced_tool("law_vector_search", "法律语义检索", "调用元典法律语义检索并记录真实积分。",
                                         law_vector_schema()));
    tools.push_back(yuandian_priced_tool("search_cases_normal", "检索普通案例",
                                         "仅在 Host 已确认合格缓存未命中后外调普通裁判案例。", case_search_schema(false)));
    tools.push_back(yuandian_priced_tool("search_cases_authority", "检索权威案例", "检索指导性、典型等权威案例。",
                                         case_search_schema(true)));
    tools.push_back(yuandian_priced_tool("get_case_detail", "读取案例详情", "读取指定案例全文并保存合格缓存。",
                                         closed(case_detail)));
    // The query is required here, unlike in the other case searches, where every field is
    // optional.
    tools.push_back(yuandian_priced_tool("case_vector_search", "案例语义检索", "调用元典案例语义检索并记录真实积分。",
                                         closed(case_vector, {"query"})));
    tools.push_back(yuandian_priced_tool(
        "enterprise_search", "企业检索",
        "企业检索（企查查优先，元典兜底）。按企业名称找主体：mode=candidates 只给候选标识，mode=profile "
        "给候选详情；只查企业，不查个人。名称不是完整登记名时先用 candidates；出现多个候选必须让用户选，"
        "不要自动挑第一个。回执里的 source 标明数据来自企查查还是元典，引用每个数字都要标来源，数值逐字引用、"
        "不自行换算；0 条写「未发现公开记录」。企查查不可用时本次改用元典并按元典积分计费（candidates 1 积分、"
        "profile 10 积分）。",
        enterprise_search_schema()));
    tools.push_back(yuandian_priced_tool("enterprise_dataset", "企业信息取数", dataset_description,
                                         enterprise_dataset_schema()));
    // Passing mode as required is needed because the merged properties bring no "required" list of
    // their own.
    tools.push_back(yuandian_priced_tool("search_securities_laws", "证券法规检索",
                                         "按 mode 检索证券行业法规、法条或语义结果；默认执行现行法门禁。",
                                         closed(sec_laws, {"mode"})));
    tools.push_back(yuandian_priced_tool(
        "search_securities_disclosures", "证券监管与公告检索",
        "按 mode 检索监管案例或上市公司公告；结果是外部公开材料线索，不等于已认定事实。", closed(sec_disc, {"mode"})));
    tools.push_back(yuandian_priced_tool("search_listed_announcements", "上市公司公告检索",
                                         "检索上市公司公告，不用企业报告缓存冒充公告。", listed_announcement_schema()));
    tools.push_back(yuandian_priced_tool(
        "verify_legal_citations", "核验法律引用",
        "实时调用元典幻觉核验接口核验法律引用，不写入检索缓存。该接口是 VIP 专属、每次 50 积分，免费账号用不了；"
        "每轮最多调用一次，失败或超时也不要重复调用。不可用时回执会给出替代路径：法条改用 get_law_article "
        "逐条核对是否存在且现行有效，案号用 get_case_detail，并在回答里如实说明未使用元典幻觉核验。",
        closed(citation, {"text"})));
    // Built by hand since it is free: it has the free cost model, takes no arguments and lacks the
    // paid_usage effect, but still uses the network and the credential.
    BuiltinToolDescriptor balance;
    balance.cost_model = connectors::free_cost_model();
    balance.input_schema = connectors::empty_object_schema();
    balance.tool_id = "get_user_balance";
    balance.display_name = "读取元典余额";
    balance.description = "免费读取官方 pointBalance/countBalance 并形成带时间的本机快照。";
    balance.effects = connectors::effect::network_egress | connectors::effect::uses_credential;
    tools.push_back(connectors::build_summary_output_tool(balance));

    // Moves the tool list away, so every tool must be added before this call. The last argument
    // names the balance tool and must stay equal to its tool_id above.
    return connectors::build_builtin_connector_manifest(kYuandianConnectorId, "元典法律检索", std::move(tools),
                                                        {connectors::credential_requirement(kYuandianCredentialSlot)},
                                                        "get_user_balance");
}

namespace {

// The twelve legal-data tools and the connector tool each one calls.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kLegalDataTools{{
    {"yuandian_enterprise_search", "enterprise_search"},
    {"yuandian_enterprise_dataset", "enterprise_dataset"},
    {"yuandian_search_laws", "search_laws"},
    {"yuandian_get_law_article", "get_law_article"},
    {"yuandian_search_regulations", "search_regulations"},
    {"yuandian_get_regulation_detail", "get_regulation_detail"},
    {"yuandian_search_cases", "search_cases_normal"},
    {"yuandian_search_cases_authority", "search_cases_authority"},
    {"yuandian_get_case_detail", "get_case_detail"},
    {"yuandian_law_vector_search", "law_vector_search"},
    {"yuandian_case_vector_search", "case_vector_search"},
    {"yuandian_verify_legal_citations", "verify_legal_citations"},
}};

}  // namespace

// A linear search over the constant table. The returned view points at a string literal, so it
// stays valid for the whole run. A connector name such as "search_laws" finds nothing here,
// because only the agent-side column is compared.
std::optional<std::string_view> yuandian_connector_tool(std::string_view tool) {
    for (const auto& [name, connector] : kLegalDataTools)
        if (name == tool) return connector;
    return std::nullopt;
}

// The reverse search is unambiguous because no connector name occurs twice in the table. Four
// tools of the manifest have no row and give nullopt: the two securities searches, the listed
// announcement search and the balance tool.
std::optional<std::string_view> yuandian_tool_of_connector(std::string_view connector_tool) {
    for (const auto& [name, connector] : kLegalDataTools)
        if (connector == connector_tool) return name;
    return std::nullopt;
}

}  // namespace qm::yuandian
