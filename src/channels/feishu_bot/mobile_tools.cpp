/*
 * Builds the tools through which an agent serves a lawyer's phone: finding cases, reading
 * summaries, to-dos, materials and documents, and queuing a file to be sent. A call enters
 * MobileTool, which hands the arguments to the tool's closure and writes the JSON it returns as
 * canonical text. Closures for a single case first turn the typed case name into a reference with
 * resolve_case, so the name is searched again inside the current scope on every call. They then
 * check their other arguments, run the remote read or send, and map its failure to a short code.
 * The closures share one set of ports and keep copies of the database handle and authority.
 */
#include "channels/feishu_bot/mobile_tools.h"

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::feishu_bot {

namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Used by the tools whose only argument is case_query; the others declare a maxLength for it
// instead.
constexpr std::string_view kCaseQueryText = "案件名称或足以唯一定位案件的关键词。";

// Only the code is passed on, for example "remote_mobile_query_failed:scope_violation"; any
// further detail in the error stays behind. The tests compare this text, so the prefix and the
// codes are part of what callers see.
HostToolError query_error(const RemoteBridgeError& e) {
    return HostToolError::internal("remote_mobile_query_failed:" + std::string(e.code()));
}

// One text form for all answers, so equal values give equal text and can be compared character by
// character.
ToolOutput json_output(const Json& value) {
    ToolOutput out;
    out.content = core::canonical_json_text(value);
    return out;
}

// "required" is left out when there is nothing to require, as for the tool without parameters. The
// schema only describes the arguments: MobileTool does not check them against it, so each closure
// has to repeat the limits that matter.
Json schema(Json properties, std::vector<std::string> required) {
    Json s{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) s["required"] = required;
    return s;
}

// Keeps the order of the search and yields an empty array, not null, when there are no cases.
Json case_entries(const std::vector<RemoteCaseEntry>& cases) {
    Json list = Json::array();
    for (const auto& c : cases)
        list.push_back(Json{{"case_ref", c.reference}, {"title", c.title}, {"primary_classification", c.primary_classification}});
    return list;
}

// Cases whose title holds the query, else its normal form.
BindingResult<std::vector<RemoteCaseEntry>> find_cases(const db::V5Database& database, const RemoteAuthority& a,
                                                       const std::string& query) {
    // The text as typed goes first, so a title that really contains 案 or a closing mark can still
    // be matched exactly.
    auto found = search_remote_cases(database, a, query);
    // A failed search is returned as it is; only a successful but empty one leads to the second
    // attempt.
    if (!found || !found->empty()) return found;
    const std::string normal = normal_case_query(query);
    // An empty form names nothing, and an unchanged one would only repeat the search that has just
    // found nothing.
    if (normal.empty() || normal == query) return found;
    return search_remote_cases(database, a, normal);
}

// The one case a `case_query` names, or the answer that asks for a better name.
using CaseResolution = std::variant<std::string, Json>;
// Has three outcomes the caller must tell apart: an error for bad arguments or a failed search, a
// reference when exactly one case matches, and a JSON answer when none or several do. With two
// matches the answer has status case_ambiguous and both titles.
ToolResult<CaseResolution> resolve_case(const db::V5Database& database, const RemoteAuthority& a, const Json& arguments) {
    // Arguments that are no object, a missing member and a value that is no string all end as an
    // empty query, and so get the same error as a blank name.
    const Json* q = arguments.is_object() && arguments.contains("case_query") ? &arguments["case_query"] : nullptr;
    std::string query;
    if (q && q->is_string()) query = std::string(core::trim_unicode_whitespace(q->get_ref<const std::string&>()));
    // Characters are counted, not bytes: a name of 100 Chinese characters passes although it takes
    // 300 bytes.
    const auto n = core::count_scalars(query);
    if (n < 1 || n > 100) return std::unexpected(HostToolError::invalid_arguments("case_query 必须为 1 至 100 字的案件名称"));
    auto cases = find_cases(database, a, query);
    if (!cases) return std::unexpected(query_error(cases.error()));
    if (cases->size() == 1) return CaseResolution((*cases)[0].reference);
    Json candidates = Json::array();
    // Gives titles without references, since the user answers with a name, and at most 30 of them
    // so a broad query stays short.
    for (std::size_t i = 0; i < cases->size() && i < 30; ++i) candidates.push_back((*cases)[i].title);
    return CaseResolution(Json{{"status", cases->empty() ? "case_not_found" : "case_ambiguous"},
                               {"candidates", std::move(candidates)},
                               {"note", "请用户提供或选择更准确的案件名称，不要猜测。"}});
}

// Absent (or no argument object): the default; a JSON non-negative integer: its value.
ToolResult<std::uint64_t> optional_u64_argument(const Json& arguments, const char* name, std::uint64_t fallback) {
    // Only an absent member takes the default. One that is present but null is not a number and
    // falls through to the error.
    if (!arguments.is_object() || !arguments.contains(name)) return fallback;
    const Json& v = arguments[name];
    // Non-negative integers parsed from JSON text are stored as unsigned and end here.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A value built in C++ from an int, such as the 3 in a test's arguments, is stored as signed
    // even though it is not negative. Without this branch it would be refused. Testing the sign
    // first keeps -1 from turning into a huge offset in the cast.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::unexpected(HostToolError::invalid_arguments(std::string(name) + " 必须是非负整数"));
}

// One class serves all the tools; what differs is the descriptor and the body. The call context is
// not used, so whatever a body needs must be captured when the tool is built.
class MobileTool final : public host_tools::DescribedTool {
public:
    using Body = std::function<ToolResult<Json>(const Json& arguments)>;
    MobileTool(host_tools::HostToolDescriptor d, Body body) : DescribedTool(std::move(d)), body_(std::move(body)) {}
    // An error from the body goes out unchanged, so bodies must word it for the caller themselves.
    ToolResult<ToolOutput> call(const Json& arguments, const ToolCallContext&) const override {
        auto answer = body_(arguments);
        if (!answer) return std::unexpected(answer.error());
        return json_output(*answer);
    }

private:
    // Run again on each call and may outlive build_mobile_navigation_tools, so it must own what it
    // captures and not refer to that function's locals.
    Body body_;
};

}  // namespace

// Reduces a spoken case name to the part likely to be in the title. 借款纠纷一案。 first loses 。 and then
// 一案, leaving 借款纠纷. Marks have to go before endings, because the text does not end in 一案 while 。
// still follows it.
std::string normal_case_query(std::string_view query) {
    static const std::string_view kClosing[] = {"。", "！", "!", "？", "?", "，", ",", "；", ";", "：", ":", "、", "~", "～"};
    // 一案 must stand before 案: with 案 tried first, 借款一案 would become 借款一 and the leftover 一 would
    // spoil the search.
    static const std::string_view kTails[] = {"案件", "一案", "案"};
    std::string s(core::trim_unicode_whitespace(query));
    // Repeats until a full pass removes nothing, so mixed runs such as ？！ go whatever their order
    // in the table. A mark is removed only while something stands before it, so a lone ？ stays.
    for (bool again = true; again;) {
        again = false;
        for (auto p : kClosing)
            if (s.size() > p.size() && s.ends_with(p)) {
                // Sizes are in bytes, and ends_with has matched the whole UTF-8 mark, so the cut
                // falls between characters.
                s.resize(s.size() - p.size());
                again = true;
            }
    }
    for (bool again = true; again;) {
        again = false;
        for (auto t : kTails) {
            if (!s.ends_with(t)) continue;
            // Trims again after the cut, so 借款 案件 becomes 借款 without the space that stood before
            // the ending.
            std::string shorter(core::trim_unicode_whitespace(std::string_view(s).substr(0, s.size() - t.size())));
            // An ending that is the entire text is not removed: 案件 stays 案件 and does not become an
            // empty query.
            if (shorter.empty()) continue;
            s = std::move(shorter);
            again = true;
            // Starts again from the first ending after each cut, so 借款案一案 loses 一案, then 案, and
            // ends as 借款.
            break;
        }
    }
    return s;
}

// Makes the key under which a repeated send finds its first row. Same request, case and trimmed
// name give the same key; a new request id gives a new one, so the lawyer can have a file sent
// again later. Without a request id a fixed word takes its place, and then all such sends of one
// name in one case share a key. The name counts as typed: 借条 and 借条.jpg give two keys even if both
// find the same file.
std::string mobile_send_key(std::string_view request_id, std::string_view case_ref, std::string_view file_query) {
    std::string material(request_id.empty() ? std::string_view("remote-mobile") : request_id);
    // The zero byte keeps the parts apart, so "ab" with "c" and "a" with "bc" hash differently. It
    // is pushed as a character because appending the literal "\0" would add nothing.
    material.push_back('\0');
    material += case_ref;
    material.push_back('\0');
    material += core::trim_unicode_whitespace(file_query);
    return "remote-file:" + core::sha256_hex(material);
}

// The authority and ports are fixed at build time, so a change of scope snapshot or request id
// needs a new set. Grants and case contents are looked up when a tool is called.
host_tools::ToolSet build_mobile_navigation_tools(const db::V5Database& database, const RemoteAuthority& a,
                                                  MobileToolPorts ports) {
    // The document reads take the database as a shared pointer, while the other reads take a
    // reference; hence this copy beside the ones in the closures.
    const auto shared = std::make_shared<const db::V5Database>(database);
    // Shared and const, so the closures need no copies of their own. The upload flag inside is
    // itself a pointer to an atomic, so its changes are still seen.
    const auto p = std::make_shared<const MobileToolPorts>(std::move(ports));
    host_tools::ToolSet tools;
    const Json case_query{{"case_query", {{"type", "string"}, {"description", std::string(kCaseQueryText)}}}};
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{
            "list_mobile_cases",
            "列出当前飞书授权范围内可见的诉讼案件（只读，仅远程可用）。返回案件标题、分类与案件引用。不需要参数。",
            schema(Json::object(), {}), false},
        [database, a](const Json&) -> ToolResult<Json> {
            // Arguments are ignored, so unexpected ones do no harm.
            auto cases = list_remote_cases(database, a);
            if (!cases) return std::unexpected(query_error(cases.error()));
            return Json{{"count", cases->size()}, {"cases", case_entries(*cases)}};
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"search_mobile_cases",
                                       "在当前飞书授权范围内按案名关键字搜索案件（只读，仅远程可用）。只接受受限查询词，返回匹配案件的标"
                                       "题、分类与案件引用；没有匹配时返回空列表。",
                                       schema(Json{{"query", {{"type", "string"}, {"description", "案名关键字，最长 100 字。"}}}},
                                              {"query"}),
                                       false},
        [database, a](const Json& args) -> ToolResult<Json> {
            // Read the same way as case_query in resolve_case, but here finding no case is a
            // normal result with count 0, and several are simply listed.
            const Json* q = args.is_object() && args.contains("query") ? &args["query"] : nullptr;
            std::string query;
            if (q && q->is_string()) query = std::string(core::trim_unicode_whitespace(q->get_ref<const std::string&>()));
            if (query.empty()) return std::unexpected(HostToolError::invalid_arguments("缺必填字段:query"));
            if (core::count_scalars(query) > 100) return std::unexpected(HostToolError::invalid_arguments("query 超过 100 字"));
            auto cases = find_cases(database, a, query);
            if (!cases) return std::unexpected(query_error(cases.error()));
            // Echoes the trimmed text the user typed, even when the cases were found by its normal
            // form.
            return Json{{"query", query}, {"count", cases->size()}, {"cases", case_entries(*cases)}};
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"read_mobile_case_summary",
                                       "按案件名称读取案件概览（只读，仅远程可用）。Host 会在当前范围内重新搜索案件；不要传 rbr_ 引用。",
                                       schema(case_query, {"case_query"}), false},
        [database, a](const Json& args) -> ToolResult<Json> {
            auto resolved = resolve_case(database, a, args);
            if (!resolved) return std::unexpected(resolved.error());
            // A case that is not found or not unique is returned as a successful answer, so the
            // agent sees the candidate titles and can ask the user instead of reporting a failure.
            if (auto* direct = std::get_if<Json>(&*resolved)) return *direct;
            auto summary = read_remote_case_summary(database, a, std::get<std::string>(*resolved));
            if (!summary) return std::unexpected(query_error(summary.error()));
            const bool available = summary->report_body.has_value();
            // Counts the characters of the body received; without a body the total is 0, and the
            // null overview with overview_available false tells this apart from an empty text.
            const std::size_t total = available ? core::count_scalars(*summary->report_body) : 0;
            // The body is passed on here without being cut. overview_truncated depends only on its
            // length: 7999 characters give false, 8000 give true.
            return Json{{"title", summary->title},
                        {"primary_classification", summary->primary_classification},
                        {"revision", summary->current_revision},
                        {"overview", available ? Json(*summary->report_body) : Json(nullptr)},
                        {"overview_available", available},
                        {"overview_truncated", total >= 8000},
                        {"overview_total_chars", total},
                        {"freshness_state", nullptr},
                        {"stale_reason", nullptr}};
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"list_mobile_case_todos",
                                       "按案件名称列出该案件的活动待办（只读，仅远程可用）。Host 会重新搜索案件；不要传 rbr_ 引用。",
                                       schema(case_query, {"case_query"}), false},
        [database, a](const Json& args) -> ToolResult<Json> {
            auto resolved = resolve_case(database, a, args);
            if (!resolved) return std::unexpected(resolved.error());
            if (auto* direct = std::get_if<Json>(&*resolved)) return *direct;
            auto todos = list_remote_case_todos(database, a, std::get<std::string>(*resolved));
            if (!todos) return std::unexpected(query_error(todos.error()));
            Json list = Json::array();
            // The due date goes out as the stored text, with no conversion; a to-do without one
            // gets an explicit null.
            for (const auto& t : *todos)
                list.push_back(Json{{"todo_ref", t.todo_ref},
                                    {"title", t.title},
                                    {"status", t.status},
                                    {"due_date", t.due_at_raw ? Json(*t.due_at_raw) : Json(nullptr)}});
            return Json{{"count", todos->size()}, {"todos", std::move(list)}};
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"list_mobile_case_materials",
                                       "按案件名称列出已经建立索引的材料与已保存成果（只读，仅远程可用）。按文件名读取正文用 "
                                       "read_mobile_case_file；不要传 rbr_ 引用。",
                                       schema(Json{{"case_query", {{"type", "string"}, {"maxLength", 100}}}}, {"case_query"}),
                                       false},
        [database, a, p, shared](const Json& args) -> ToolResult<Json> {
            auto resolved = resolve_case(database, a, args);
            if (!resolved) return std::unexpected(resolved.error());
            if (auto* direct = std::get_if<Json>(&*resolved)) return *direct;
            auto materials = list_remote_case_materials(database, a, std::get<std::string>(*resolved));
            if (!materials) return std::unexpected(query_error(materials.error()));
            Json list = Json::array();
            for (const auto& m : *materials)
                list.push_back(Json{{"material_ref", m.reference}, {"title", m.file_name}, {"quality_state", m.quality_state}});
            // Runs after the materials have been read, and an error here fails the whole answer.
            // Being unable to read documents in this scope is no error: the result then holds no
            // list.
            auto documents = list_mobile_case_documents(shared, p->paths, p->documents, a, std::get<std::string>(*resolved));
            if (!documents) return std::unexpected(query_error(documents.error()));
            // The count is that of the materials; documents are not included in it.
            Json answer{{"count", materials->size()}, {"materials", std::move(list)}};
            // The member is added only when a list exists, so its absence means documents cannot
            // be read here, not that the case has none. The two stars open the expected and then
            // the optional.
            if (*documents) answer["documents"] = std::move(**documents);
            return answer;
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"search_mobile_case_materials",
                                       "按案件名称在已索引材料正文中搜索关键词（只读，仅远程可用）。Host 会重新搜索案件；不要传 rbr_ "
                                       "引用。工具直接返回可回答的上下文。",
                                       schema(Json{{"case_query", {{"type", "string"}, {"maxLength", 100}}},
                                                   {"query", {{"type", "string"}, {"maxLength", 200}}}},
                                              {"case_query", "query"}),
                                       false},
        [database, a, p](const Json& args) -> ToolResult<Json> {
            auto resolved = resolve_case(database, a, args);
            if (!resolved) return std::unexpected(resolved.error());
            if (auto* direct = std::get_if<Json>(&*resolved)) return *direct;
            // A null pointer becomes an empty query and is refused below with the same message as
            // a blank one.
            const std::string* raw = core::json_text_member_ptr(args, "query");
            const std::string query = raw ? std::string(core::trim_unicode_whitespace(*raw)) : std::string();
            const auto n = core::count_scalars(query);
            if (n < 1 || n > 200) return std::unexpected(HostToolError::invalid_arguments("query 必须为 1 至 200 字"));
            // Asks for at most 50 lines, so a count of 50 may mean that more lines match.
            auto matches = search_remote_case_materials(database, a, p->read_recognised_text,
                                                        std::get<std::string>(*resolved), query, 50);
            if (!matches) return std::unexpected(query_error(matches.error()));
            Json list = Json::array();
            // A match is one line, so line_start and line_end carry the same number.
            for (const auto& m : *matches)
                list.push_back(Json{{"title", m.title},
                                    {"citation_ref", m.citation_ref},
                                    {"material_ref", m.material_ref},
                                    {"excerpt", m.excerpt},
                                    {"line_start", m.line},
                                    {"line_end", m.line}});
            return Json{{"query", query}, {"count", matches->size()}, {"matches", std::move(list)}};
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{
            "read_mobile_case_file",
            "按案件名和文件名读取材料识别稿或已保存成果正文，仅只读，不发送原文件。先列目录定位名称；同名会返回候选。"
            "source=material 为识别稿，document 为成果。长文使用 next_offset 继续读，不能把片段当全文。",
            schema(Json{{"case_query", {{"type", "string"}, {"maxLength", 100}}},
                        {"file_query", {{"type", "string"}, {"maxLength", 120}}},
                        {"source", {{"type", "string"}, {"enum", {"material", "document"}}}},
                        {"offset", {{"type", "integer"}, {"minimum", 0}}},
                        {"length", {{"type", "integer"}, {"minimum", 1}, {"maximum", 8000}}}},
                   {"case_query", "file_query", "source"}),
            false},
        [database, a, p, shared](const Json& args) -> ToolResult<Json> {
            // The case is settled before the other arguments are looked at, so an unknown case
            // answers with candidates even if file_query is missing.
            auto resolved = resolve_case(database, a, args);
            if (!resolved) return std::unexpected(resolved.error());
            if (auto* direct = std::get_if<Json>(&*resolved)) return *direct;
            // Only presence is checked for the name and the source here. The name goes on as
            // typed, and read_mobile_file refuses unusable names and unknown sources.
            const std::string* file_query = core::json_text_member_ptr(args, "file_query");
            if (!file_query) return std::unexpected(HostToolError::invalid_arguments("缺 file_query"));
            const std::string* source = core::json_text_member_ptr(args, "source");
            if (!source) return std::unexpected(HostToolError::invalid_arguments("缺 source"));
            auto offset = optional_u64_argument(args, "offset", 0);
            if (!offset) return std::unexpected(offset.error());
            // Defaults to 4000 characters. The maximum of 8000 is not tested here; 8001 goes on
            // and comes back as invalid_input.
            auto length = optional_u64_argument(args, "length", 4000);
            if (!length) return std::unexpected(length.error());
            // Gives one page. To go on, the caller passes the answer's next_offset as the new
            // offset: after offset 3 and length 5 that is 8.
            auto answer = read_mobile_file(shared, p->paths, p->documents, a, std::get<std::string>(*resolved), *file_query, *source,
                                           *offset, *length);
            if (!answer) return std::unexpected(query_error(answer.error()));
            return *answer;
        }));
    // The one tool here that causes something outside the conversation, and the one whose
    // descriptor ends in true.
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"send_mobile_case_file",
                                       "按案件名称和文件名把案件材料的原文件发送到当前本人飞书私聊。仅当用户明确说发送文件时调用；Host "
                                       "只允许当前授权案件目录内、唯一匹配、可访问且不超过 30 MB 的文件。",
                                       schema(Json{{"case_query", {{"type", "string"}, {"maxLength", 100}}},
                                                   {"file_query", {{"type", "string"}, {"maxLength", 120}}}},
                                              {"case_query", "file_query"}),
                                       true},
        [database, a, p](const Json& args) -> ToolResult<Json> {
            auto resolved = resolve_case(database, a, args);
            if (!resolved) return std::unexpected(resolved.error());
            // Unlike the reading tools, this one makes an unclear case an error. No file may be
            // chosen until exactly one case is known, and the error cannot be mistaken for a send
            // result.
            if (std::holds_alternative<Json>(*resolved))
                return std::unexpected(HostToolError::internal("case_not_found_or_ambiguous"));
            const std::string& case_ref = std::get<std::string>(*resolved);
            const std::string* raw = core::json_text_member_ptr(args, "file_query");
            // Trimmed once here, so the length check, the key and the file lookup all use the same
            // text.
            const std::string file_query = raw ? std::string(core::trim_unicode_whitespace(*raw)) : std::string();
            const auto n = core::count_scalars(file_query);
            if (n < 1 || n > 120) return std::unexpected(HostToolError::invalid_arguments("file_query 必须为 1 至 120 字"));
            // The key is made from the case reference and not the typed case name, so two ways of
            // naming one case count as a repeat as long as they yield the same reference. The
            // upload flag is read at each call, and an absent flag counts as permission not
            // missing.
            auto answer = send_remote_case_file(database, a, case_ref, file_query,
                                                mobile_send_key(p->request_id, case_ref, file_query),
                                                p->upload_permission_missing && p->upload_permission_missing->load());
            if (!answer) return std::unexpected(query_error(answer.error()));
            return *answer;
        }));
    return tools;
}

}  // namespace qm::feishu_bot
