// The definitions of the law tools: the four keyword tools over the law
// database and the two forms of the meaning-based search. Their descriptions
// name the law source they work on and what its library holds, fixed when
// the run's tools are built. The calls are handed in by whoever builds the
// run's tools; a tool built without one answers that plainly.
#include <algorithm>

#include "tools/law_tools/law_tools.h"

namespace qm::law_tools {

using core::Json;

namespace {

// Closes the coverage note in both of its forms, and so ends the description of each keyword tool.
constexpr std::string_view kCoverageFixedText =
    "不收部门规章和部门规范性文件；司法解释和批复不全。库内查不到不等于不存在，须改用元典或本地知识库。";

// One class serves every tool built here: the name, description and schema are fixed at
// construction and the behaviour is the function handed in. A new tool therefore needs a schema
// and a text, not a new class.
class LawTool final : public host_tools::HostTool {
public:
    LawTool(std::string name, std::string description, Json schema, LawToolCall run = {})
        : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)),
          run_(std::move(run)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    // The arguments go to the function as they came; they are not compared with the schema here.
    // An empty std::function would throw std::bad_function_call if invoked, so it is tested first
    // and turned into a coded error that names the tool.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& args,
                                                        const host_tools::ToolCallContext& context) const override {
        if (run_) return run_(args, context);
        return std::unexpected(
            host_tools::HostToolError::coded("tool_unavailable", "本工具所属的功能尚未接入（" + name_ + "）"));
    }

private:
    std::string name_, description_;
    Json schema_;
    LawToolCall run_;
};

Json string_prop(std::string_view description) { return Json{{"description", description}, {"type", "string"}}; }
Json bool_prop(std::string_view description) { return Json{{"description", description}, {"type", "boolean"}}; }
// Both bounds are inclusive.
Json int_prop(std::string_view description, int min, int max) {
    return Json{{"description", description}, {"maximum", max}, {"minimum", min}, {"type", "integer"}};
}
// Accepts 82 as well as "第八十二条", so the function behind the tool has to handle a JSON number and a
// string.
Json article_number_prop(std::string_view description) {
    return Json{{"description", description}, {"type", Json::array({"string", "integer"})}};
}

// With additionalProperties false an argument missing from properties is invalid under JSON
// Schema, so a new argument has to be declared here before a model can send it. The names in
// required must match keys of properties; an empty list leaves every argument optional.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    schema["required"] = required;
    schema["type"] = "object";
    return schema;
}

// The defaults, 10 results and no history, stand in the description text and not as schema
// defaults. The search call has to apply them when the arguments are absent.
Json search_schema() {
    return object_schema(
        Json{{"query", string_prop("关键词或规范短语（建议 3 字以上，2 字词结果较泛）")},
             {"limit", int_prop("最多返回几条，默认 10", 1, 20)},
             {"law_name", string_prop("只在名称包含它的法规里检索")},
             {"include_history", bool_prop("默认 false。true 时也检索已废止 / 被新版取代的旧版本")}},
        {"query"});
}

// The limit of 30 counts the strings sent. A string citing several articles is split later, as its
// description says, so the results can outnumber the citations.
Json verify_schema() {
    Json citations = Json{{"description", "引文列表，如“《劳动合同法》第八十二条”；并列引文会自动拆开分别核"},
                          {"items", Json{{"type", "string"}}},
                          {"maxItems", 30},
                          {"minItems", 1},
                          {"type", "array"}};
    return object_schema(Json{{"citations", citations}}, {"citations"});
}

// The date format and the rule that as_of_date implies include_history are told to the model in
// words; the schema itself would accept any string as the date.
Json get_article_schema() {
    return object_schema(
        Json{{"law_name", string_prop("法规名，如“劳动合同法”或“中华人民共和国劳动合同法”，书名号可带可不带")},
             {"article_number", article_number_prop("条号，如“第八十二条”“82”“第一百三十三条之一”")},
             {"include_history",
              bool_prop("默认 false。true 时连同已废止 / 被新版取代的旧版本条文一并返回，但首选仍是现行版本、旧版本在 "
                        "other_versions 里（同一条号的旧版可能是不同内容）")},
             {"as_of_date",
              string_prop("按日期取版本（YYYY-MM-DD，隐含 include_history）：取同名法规该条施行日不晚于该日的最近一版作 "
                          "article，该日是否适用此版本由律师判断；缺施行日的版本不参与选择；不做跨法名承继")}},
        {"law_name", "article_number"});
}

// Only law_name is required, because the articles come either as from and to or as a list. That
// choice and the span of at most 30 numbers are stated in the descriptions alone, so the call has
// to check them; the list form has its own limit in maxItems.
Json get_articles_schema() {
    // The description is a raw string because its example holds double quotes; an ASCII closing
    // parenthesis followed by a quote would end it early.
    Json articles = Json{
        {"description",
         R"(条号清单（不连续的条文用它），如 ["第五百六十三条", 577, "第一百三十三条之一"]；与 from + to 二选一，最多 30 条)"},
        {"items", Json{{"type", Json::array({"string", "integer"})}}},
        {"maxItems", 30},
        {"minItems", 1},
        {"type", "array"}};
    return object_schema(
        Json{{"law_name", string_prop("法规名，如“民法典”或“中华人民共和国民法典”，书名号可带可不带")},
             {"from", article_number_prop("区间起点条号（含），如“第一百四十二条”“142”；与 to 一起用，不带“之X”")},
             {"to", article_number_prop("区间终点条号（含）；from 到 to 最多 30 个条号")},
             {"articles", articles},
             {"as_of_date", string_prop("按日期取版本（YYYY-MM-DD）：逐条取同名法规施行日不晚于该日的最近一版，该日是否适用"
                                        "由律师判断；缺施行日的版本不参与选择")}},
        {"law_name"});
}

// The 300-character limit of the question is text for the model; no maxLength backs it.
Json semantic_schema() {
    return object_schema(
        Json{{"query", string_prop("完整的一句话问法，最多 300 字；口语、行话都可以，写清情形比只给一个词更准")},
             {"k", int_prop("最多返回几条，默认 10", 1, 20)}},
        {"query"});
}

// The base texts are written for the local source. 本机法条库 and 不联网 are the exact phrases
// law_tool_description swaps for the NAS source, so a reworded phrase here would leave the NAS
// tool with the local claim.
constexpr std::string_view kSearchBase =
    "在本机法条库里按关键词检索条文（零积分、不联网）。适合法规名、条号或三字以上的规范短语；两字词也能用，但结果较泛。"
    "同一条只返回最优版本（现行 > 未生效 > 已废止），正文截到 800 字；要全文请用 law_db_get_article。回执带 data_version "
    "和 cutoff；查不到不等于法律没有规定。查询里有行话（如“背靠背”“砍头息”）时，主机还会按词表补查规范用语，回执的 "
    "glossary_expansions 写明替换了什么；补查的词只是检索词，不是依据。";

// Of the two swapped phrases this text has just 不联网; it calls the library 库内, which fits both
// sources.
constexpr std::string_view kVerifyBase =
    "逐条核验引文是否真实存在、是否现行（零积分、不联网）。citations 每项写成“《劳动合同法》第八十二条”；并列引文"
    "“第八十二条、第八十七条”会拆开逐条核验。每项给出 verdict：exists（存在且现行）、not_found（库内未找到，不能证明该条"
    "不存在）、repealed（已废止或只在旧版本中）、pending（已公布尚未施行）或 parse_failed，并附库内原文供比对；回执带 "
    "data_version 和 cutoff。法规名按 law_db_get_article 的规则解析：按别名命中的带 resolved_as；name_status 为 "
    "name_candidates 时只列候选、不做核验；law_not_in_library 与 article_not_in_law 的 verdict 仍是 not_found，主机从元典"
    "取回的条文放在该项的 yuandian 字段（来源“元典”，不是库内结论），仅供比对。";

// Holds the full rules for name resolution, version choice and the automatic lookup; the verify
// and multi-article texts refer back to it by tool name, so a rule removed here is lost for them
// too. The limits of 3 laws and 10 articles repeat those of the fallback's ledger and must change
// with it. 本机知识库 names a different layer from the law database and stays as it is for the NAS
// source.
constexpr std::string_view kGetArticleBase =
    "按法规名 + 条号从本机法条库取条文**逐字原文**（零积分、不联网）。返回的 status：effective（现行，可作现行依据）；"
    "pending（已公布未施行）和 repealed（已废止或被取代）都不能作现行依据。要行为时的法律请传 as_of_date（YYYY-MM-DD）："
    "取同名法规该条施行日不晚于该日的最近一版；该版本当日是否适用（溯及力、过渡规则）由律师判断，助手不得断言；只在同一"
    "法名内选版本，不做跨法名承继（如合同法→民法典）。include_history=true 时现行版本仍在最前，旧版本放进 other_versions"
    "（同一条号的旧版可能内容不同），不会选用旧版本。回执带 data_version 和 cutoff（库的数据截止日），引用时照此说明。"
    "常见简称只在库内能唯一对应一部现行法规时才解析，此时 resolved_as 写“按《X》取条（原写《Y》）”（引用请写全称）；"
    "name_status 为 name_candidates（多部命中，或名称带年份、文号、缺序号）时不取条，只列候选，请用全称重取。"
    "law_not_in_library（库内无此法）和 article_not_in_law（法在、条号不在；law_article_count 给出库内条数）时，主机按 "
    "法条库 → 本机知识库 → 元典 的顺序继续找：先在本机知识库找同一法规同一条（法名与条号都须一致，不花外部调用和额度），"
    "再自动查元典（每轮最多 3 部法规、每部最多 10 条，同一条不重复取，本机已存的不计，按元典积分计费）。结果放在 yuandian "
    "字段，layer / source 写明在哪一层找到（“本机知识库”带 source_kind 法规全文 / 元典缓存 / 来源卡 / 收录原文和 "
    "local_path，“元典”或“元典（本机缓存）”），searched 列出找过的地方；它不是库内条文，引用时须注明来源和效力，不得当作"
    "已核验的现行条文，来源卡和收录原文须先与原文比对再引用。yuandian 里的 status 不是 fetched 时，请把 reason 原样转告，"
    "按未找到处理：name_mismatch（元典返回了别的法名，见 returned_law_name）或 needs_confirmation（元典积分要律师在界面"
    "确认栏确认，或律师已拒绝；什么也没取；回执顶层另有 yuandianFallback；不要再调用；缺的内容写 [占位]）。";

// The limit of 30 per call is repeated in the schema's descriptions and its maxItems; change them
// together.
constexpr std::string_view kGetArticlesBase =
    "一次取同一部法规的多个条文**逐字原文**（零积分、不联网），比逐条调用省轮次。连续条文用 from + to（含两端），不连续的"
    "用 articles，二者只能选一；每次最多 30 条，更多请分几次取。可选 as_of_date 按 law_db_get_article 的规则逐条选版本。"
    "回执 articles[] 每项与单条回执同形（found / article / note）；不带 as_of_date 时 other_versions 只列已公布未施行的新版"
    "本，带了则不列其他版本（某一条的全部版本请用 law_db_get_article）。区间模式下没找到的条号汇总在 missing_numbers，"
    "不能证明它们不存在；清单模式下每个没找到的条号 found=false。区间内的带“之X”条文（第一百三十三条之一）给出正文但没有"
    "引用链接。每取一条就签发一个引用，与 law_db_get_article 和元典详情工具共用每轮 60 个的上限；超过后该项的 "
    "_quillmark_cite_receipt.issued=false，不是可点击的引用。回执带 data_version 和 cutoff。法规名解析、name_status 和自动"
    "查元典的规则同 law_db_get_article；查元典的结果放在 yuandian 数组（每轮最多 3 部法规、每部 10 条；没取到的条号连同原因"
    "列在 article_numbers，请用 get_law_article 逐条取），不计入 count，也不是库内条文。";

// The semantic tool has one whole text per source, since the two differ by more than the swapped
// phrases: the local receipt lists its unresolved candidates, the NAS one gives a count.
constexpr std::string_view kSemanticLocal =
    "按意思在本机法条库里找条文（零积分、不联网）。适合口语、行话，写成一句完整的问法（如“公司欠供应商的货款，能不能约定"
    "下游没付钱我就不用付”）；已知法规名、条号或确切术语请用 law_db_search 或 law_db_get_article。只覆盖法律、行政法规、"
    "司法解释、监察法规、宪法和法律解释的现行及未生效条文，不含地方性法规、部门规章和已废止版本。返回带相似度 score 的候选"
    "条文：相似不等于相关，也不保证完整，每个命中都须用 law_db_get_article 取原文，适用与否由律师判断；没有结果或结果不对，"
    "不代表法律没有规定。条文正文（最多 800 字）和效力状态取自本机法条库；status 不是 effective 的不能作现行依据；命中不签发"
    "引用（先取原文再引用）。回执里的 unresolved 列出服务给出、但本机法条库按身份找不到的候选：只是线索，不得引用。";

// Shares most of its rules with the local text above, so an edit to one usually belongs in both.
constexpr std::string_view kSemanticNas =
    "按意思在 NAS 法条库里找条文（零积分，只连用户自己的 NAS）。适合口语、行话，写成一句完整的问法（如“公司欠供应商的货款，"
    "能不能约定下游没付钱我就不用付”）；已知法规名、条号或确切术语请用 law_db_search 或 law_db_get_article。只覆盖法律、"
    "行政法规、司法解释、监察法规、宪法和法律解释的现行及未生效条文，不含地方性法规、部门规章和已废止版本。返回带相似度 "
    "score 的候选条文：相似不等于相关，也不保证完整，每个命中都须用 law_db_get_article 取原文，适用与否由律师判断；没有结果"
    "或结果不对，不代表法律没有规定。条文正文（最多 800 字）和效力状态从 NAS 法条库读回；status 不是 effective 的不能作现行"
    "依据；命中不签发引用（先取原文再引用）。回执里的 unresolved_count 是 NAS 给出、但法条库按身份找不到的候选数：只是线索。";

// The search resumes after the inserted text, so a replacement that contains the searched phrase
// cannot loop. The phrase must not be empty: it would match at every position and the text would
// grow without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Place of a kind in the fixed order, 0 for 宪法 to 7 for 修改决定. An unlisted kind gets 8 and sorts
// behind all of them.
int kind_rank(std::string_view kind) {
    static constexpr std::string_view kOrder[] = {"宪法",     "法律",     "行政法规", "监察法规",
                                                  "司法解释", "法律解释", "地方性法规", "修改决定"};
    for (size_t i = 0; i < std::size(kOrder); ++i)
        if (kOrder[i] == kind) return static_cast<int>(i);
    return static_cast<int>(std::size(kOrder));
}

}  // namespace

// Without coverage entries the caveat stands alone, even when a cutoff date is known.
std::string law_db_coverage_note(const std::optional<LawDatabaseInfo>& info) {
    if (!info || info->coverage.empty()) return std::string(kCoverageFixedText);
    auto entries = info->coverage;
    // Rank decides first: 宪法 with 1 entry comes before 法律 with 300. Count and then name settle
    // ties, which is how unlisted kinds, all of rank 8, get a fixed order; std::sort alone
    // promises none for equal elements.
    std::sort(entries.begin(), entries.end(), [](const LawCoverageEntry& a, const LawCoverageEntry& b) {
        const int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
        if (ra != rb) return ra < rb;
        if (a.count != b.count) return a.count > b.count;
        return a.kind < b.kind;
    });
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) joined += "、";
        joined += entries[i].kind + " " + std::to_string(entries[i].count);
    }
    std::string date = "按库内现行版本计";
    // An empty cutoff is treated like an absent one, so the note does not end in 数据截至 with no date
    // after it.
    if (info->data_cutoff && !info->data_cutoff->empty()) date = "按库内现行版本计，数据截至 " + *info->data_cutoff;
    return "本库现收：" + joined + "（" + date + "）。" + std::string(kCoverageFixedText);
}

// The swap runs after base and note are joined, so it reaches phrases in the note as well. For the
// local source the joined text is returned unchanged.
std::string law_tool_description(std::string_view base, LawSourceKind source, std::string_view coverage_note) {
    std::string text = std::string(base) + " " + std::string(coverage_note);
    if (source == LawSourceKind::nas) {
        replace_all(text, "本机法条库", "NAS 法条库");
        replace_all(text, "不联网", "只连用户自己的 NAS");
    }
    return text;
}

// The note is built once and shared by the four descriptions. The calls are taken by value so that
// each function can be moved into its tool; one left empty stays empty and gives tool_unavailable
// when called.
host_tools::ToolSet build_law_db_tools(LawSourceKind source, const std::optional<LawDatabaseInfo>& info,
                                       LawDbToolCalls calls) {
    const std::string note = law_db_coverage_note(info);
    host_tools::ToolSet tools;
    tools.push_back(std::make_unique<LawTool>("law_db_get_article", law_tool_description(kGetArticleBase, source, note),
                                              get_article_schema(), std::move(calls.get_article)));
    tools.push_back(std::make_unique<LawTool>("law_db_search", law_tool_description(kSearchBase, source, note),
                                              search_schema(), std::move(calls.search)));
    tools.push_back(std::make_unique<LawTool>("law_db_verify", law_tool_description(kVerifyBase, source, note),
                                              verify_schema(), std::move(calls.verify)));
    tools.push_back(std::make_unique<LawTool>("law_db_get_articles",
                                              law_tool_description(kGetArticlesBase, source, note),
                                              get_articles_schema(), std::move(calls.get_articles)));
    return tools;
}

// The text is chosen whole by source and gets no coverage note, as it states its own scope.
std::unique_ptr<host_tools::HostTool> law_semantic_search_tool(LawSourceKind source) {
    return std::make_unique<LawTool>("law_semantic_search",
                                     std::string(source == LawSourceKind::nas ? kSemanticNas : kSemanticLocal),
                                     semantic_schema());
}

}  // namespace qm::law_tools
