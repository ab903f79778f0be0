/*
 * Checks the layer between the model and the host tools with GoogleTest. A tool call passes the
 * pre hooks and the dispatcher, and its result is split into text for the model and a preview for
 * the interface; hand-built tools with fixed answers drive that path. Case-material tools run
 * against a shared database plus a temporary folder, and the web tools against loopback servers,
 * so no outside service is called. The remaining tests feed tables of inputs straight to argument
 * schemas, the URL guard, the draft and reply gates and the article-number helpers. Many
 * assertions compare whole strings, so changing a message or key order breaks them.
 */
#include "law_tools/article_numerals.h"
#include "workspace_tools/artifact_tools.h"
#include "agent_tools/catalog.h"
#include "tool_sets/run_tool_sets.h"
#include "cross_review/review_progress.h"
#include "agent_tools/chat_hooks.h"
#include "agent_tools/dispatcher.h"
#include "execution_tools/execution_tools.h"
#include "output_gates/output_gates.h"
#include "agent_tools/shaping.h"
#include "agent_tools/tool_definitions.h"
#include "web_research/url_guard.h"
#include "web_research/web_research.h"
#include "web_research/web_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/diagnostic_log.h"
#include "commands/command_table.h"
#include "core/ids.h"
#include "materials/visual_annotation.h"
#include "material_access/material_access.h"
#include "material_actions/reocr_request.h"
#include "db/business_db_test_support.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "case_domain/feature_records.h"
#include "db/credits_ledger.h"
#include "db/db_test_support.h"
#include "loopback_http_server.h"
#include "materials/candidate_text.h"
#include "materials/source_view_activation.h"
#include "materials/source_view_test_support.h"

namespace qm::agent_tools {
namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Gives back the same stored answer whatever the arguments and context are, so a test sees only
// what the dispatcher makes of that answer. The call is const and copies the answer, which lets
// one instance be called repeatedly.
class ScriptedTool final : public host_tools::HostTool {
public:
    ScriptedTool(std::string name, ToolResult<ToolOutput> answer) : name_(std::move(name)), answer_(std::move(answer)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "测试工具"; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    ToolResult<ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override { return answer_; }

private:
    std::string name_;
    ToolResult<ToolOutput> answer_;
};

// Takes the entries by value so that the answers can be moved into the tools. The order of the
// entries becomes the order of the set, and the tests on the joined tool names depend on it.
host_tools::ToolSet tools_of(std::vector<std::pair<std::string, ToolResult<ToolOutput>>> entries) {
    host_tools::ToolSet set;
    for (auto& [name, answer] : entries) set.push_back(std::make_unique<ScriptedTool>(name, std::move(answer)));
    return set;
}

// Leaves effects and credits at their defaults; a test that needs them sets them on the returned
// object.
ToolOutput text_output(std::string content) {
    ToolOutput out;
    out.content = std::move(content);
    return out;
}

// ---------------------------------------------------------------------------
// Dispatcher and shaping

TEST(Dispatcher, UnknownToolNamesTheAvailableOnes) {
    // The refusal below lists the names in the order they are registered here, not alphabetically:
    // read_case_doc comes before list_case_docs.
    auto set = tools_of({{"read_case_doc", text_output("{}")}, {"list_case_docs", text_output("[]")}});
    auto out = dispatch_host_tool_call("c1", "foo", Json::object(), set, {});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error_code, "invalid_arguments");
    // The expected text goes through the same serializer as the real one, so this compares the
    // message and not the details of JSON escaping.
    EXPECT_EQ(out.content, core::to_json_text(Json{{"error", "参数错误:工具未注册/不可用，可用工具是 "
                                                              "read_case_doc/list_case_docs；请求工具:foo"}}));
    EXPECT_FALSE(out.result_preview);

    // With nothing registered the list must still read as a word, because it is placed in the
    // middle of the refusal sentence.
    EXPECT_EQ(available_tool_names_text({}), "无");
    // Ten names, t0 to t9, go in and the first eight come out, so the list is capped by count as
    // well as by length.
    std::vector<std::pair<std::string, ToolResult<ToolOutput>>> ten;
    for (int i = 0; i < 10; ++i) ten.emplace_back("t" + std::to_string(i), text_output("{}"));
    EXPECT_EQ(available_tool_names_text(tools_of(ten)), "t0/t1/t2/t3/t4/t5/t6/t7");
    // One name of 130 characters exceeds the 120 budget and is dropped whole, not cut, which
    // leaves nothing to list and gives the same word as an empty set. In the next check 60 + 1 +
    // 59 = 120 just fits, while adding "/c" would make 122.
    EXPECT_EQ(available_tool_names_text(tools_of({{std::string(130, 'a'), text_output("")}})), "无");
    // The 120-character budget counts the separators.
    EXPECT_EQ(available_tool_names_text(tools_of({{std::string(60, 'a'), text_output("")},
                                                  {std::string(59, 'b'), text_output("")},
                                                  {"c", text_output("")}})),
              std::string(60, 'a') + "/" + std::string(59, 'b'));
}

// Runs the four ways of building an error through the dispatcher. A coded error keeps its own code
// and repeats it in the model's text; an invalid argument and an internal error get a Chinese
// prefix instead, and the internal one surfaces as runtime_failed.
TEST(Dispatcher, FailuresCarryTheirCodesAndValidJson) {
    struct Case {
        HostToolError error;
        std::string code;
        std::string content;
        // Whether the failure also yields a preview. In this table just the coded error does, and
        // its preview holds the code without the message.
        bool preview;
    };
    const std::vector<Case> cases = {
        {HostToolError::coded("deepseek_key_missing", "未配置"), "deepseek_key_missing",
         R"({"error":"未配置","error_code":"deepseek_key_missing"})", true},
        {HostToolError::case_scope_missing(), "case_scope_missing",
         R"({"error":"当前对话没绑定案件,本工具需要 case_id"})", false},
        {HostToolError::invalid_arguments_with_hint("甲", "乙"), "invalid_arguments", R"({"error":"参数错误:甲乙"})",
         false},
        {HostToolError::internal("带\"引号"), "runtime_failed", R"({"error":"内部错误:带\"引号"})", false},
    };
    for (const auto& c : cases) {
        // The tool answers with the error itself, so the dispatcher has to turn the unexpected
        // value into a finished outcome.
        auto set = tools_of({{"t", std::unexpected(c.error)}});
        auto out = dispatch_host_tool_call("id", "t", Json{{"a", 1}}, set, {});
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.error_code, c.code);
        EXPECT_EQ(out.content, c.content);
        // The last case has a quotation mark in its message; unless it is escaped, the text handed
        // to the model would no longer parse.
        EXPECT_TRUE(core::parse_json(out.content).has_value());
        EXPECT_EQ(out.result_preview.has_value(), c.preview);
        if (c.preview) {
            EXPECT_EQ(*out.result_preview, Json({{"error_code", c.code}}));
        }
        // The arguments come back on a failed call too, so the outcome can be shown or recorded
        // without keeping the request beside it.
        EXPECT_EQ(out.args, Json({{"a", 1}}));
    }
}

// Keys meant for the host travel inside the tool's JSON. The dispatcher takes them out of the text
// the model reads and carries what is needed into the preview.
TEST(Dispatcher, HostKeysLeaveTheModelTextAndReachThePreview) {
    // An ordinal and a read citation.
    auto set = tools_of({{"read_case_doc",
                          text_output(R"({"_host_read_ordinal":3,"doc_id":"L1","source_view_revision":2,"title":"起诉状"})")}});
    auto out = dispatch_host_tool_call("id", "read_case_doc", Json::object(), set, {});
    ASSERT_TRUE(out.success);
    EXPECT_EQ(out.content, R"({"doc_id":"L1","source_view_revision":2,"title":"起诉状"})");
    ASSERT_TRUE(out.result_preview);
    // The ordinal that vanished from the model's text turns up here, and doc_id is renamed to
    // document_link_id. The citation therefore has to be built from the raw text, before the host
    // keys are stripped.
    EXPECT_EQ((*out.result_preview)["citation"]["_host_read_ordinal"], 3);
    EXPECT_EQ((*out.result_preview)["citation"]["document_link_id"], "L1");

    struct Case {
        std::string raw, visible;
    };
    // Stripping is narrow. An ordinal given as the string "3" is no host ordinal and stays, text
    // that is not JSON passes untouched, and a receipt key is removed at the top level but kept
    // inside an article. Where a receipt key occurs in JSON the text is written anew, so {"b": 1,
    // "a": 2, ...} becomes {"a":2,"b":1}; the array [1, 2] keeps its space.
    const std::vector<Case> cases = {
        {R"({"_host_read_ordinal":"3","x":1})", R"({"_host_read_ordinal":"3","x":1})"},
        {R"(plain _quillmark_cite_receipt text)", R"(plain _quillmark_cite_receipt text)"},
        {R"({"b": 1, "a": 2, "_quillmark_cite_receipt": {}})", R"({"a":2,"b":1})"},
        {R"({"articles":[{"_quillmark_cite_receipt":1,"z":1,"a":0}]})",
         R"({"articles":[{"_quillmark_cite_receipt":1,"a":0,"z":1}]})"},
        {R"([1, 2])", R"([1, 2])"},
    };
    for (const auto& c : cases) EXPECT_EQ(model_visible_tool_text(c.raw).text, c.visible) << c.raw;
}

// A preview can come from the effects a tool reports, not just from its text.
TEST(Dispatcher, EffectsShapeThePreview) {
    // The content is deliberately not JSON, so the written_document_id in the preview can have no
    // other source than the effect.
    ToolOutput written = text_output("not json");
    written.effects.push_back(host_tools::WrittenDocumentId{"doc-9"});
    written.credits_used = 4;
    auto out = dispatch_host_tool_call("id", "save_artifact", Json::object(), tools_of({{"save_artifact", written}}), {});
    ASSERT_TRUE(out.result_preview);
    EXPECT_EQ(*out.result_preview, Json({{"written_document_id", "doc-9"}}));
    EXPECT_EQ(out.credits_used, 4u);
    EXPECT_EQ(out.content, "not json");

    ToolOutput gated = text_output(R"({"yuandian_unavailable":true,"provider":"yuandian"})");
    // A finding is filled with the detail first and the code second, while the serialized preview
    // prints the code first because its keys are sorted.
    gated.effects.push_back(host_tools::DeliveryGateFindings{{{"缺少引用", "citations_missing"}}});
    auto g = dispatch_host_tool_call("id", "x", Json::object(), tools_of({{"x", gated}}), {});
    ASSERT_TRUE(g.result_preview);
    // Findings and the provider's unavailability share one object here: neither source of preview
    // data may overwrite the other.
    EXPECT_EQ(core::to_json_text(*g.result_preview),
              R"({"delivery_gate_findings":[{"code":"citations_missing","detail":"缺少引用"}],"provider":"yuandian",)"
              R"("status":"unavailable","yuandian_unavailable":true})");
}

// Tables the preview built from a tool's name and raw text. The same JSON can give different
// previews under different names, so the name selects the family of rules, while notices such as
// authorization_required are recognised under a name no rule knows.
TEST(Shaping, PreviewFamilies) {
    struct Case {
        std::string tool, raw;
        // No value means that the result gets no preview at all, which is different from an empty
        // object.
        std::optional<std::string> preview;
    };
    // Longer than the excerpt may be: the matching row expects the first 800 of these 1000
    // characters.
    const std::string long_excerpt(1000, 'x');
    // In the citation rows a document_link_id of the wrong type (5) falls back to doc_id, but a
    // blank string does not and cancels the citation. The revision must be a positive whole
    // number, so 0 and 2.5 give none. Attachment ids and names are trimmed, and the id "a.b" is
    // refused.
    const std::vector<Case> cases = {
        {"read_case_doc", R"({"document_link_id":5,"doc_id":"L","source_view_revision":1})",
         R"({"citation":{"_host_read_ordinal":null,"document_id":null,"document_link_id":"L","excerpt":null,)"
         R"("page_number":null,"source_missing":false,"source_view_revision":1,"title":null}})"},
        {"read_case_doc", R"({"document_link_id":"  ","doc_id":"L","source_view_revision":1})", std::nullopt},
        {"find_in_document", R"({"doc_id":"L","source_view_revision":0})", std::nullopt},
        {"find_in_document", R"({"doc_id":"L","source_view_revision":2.5})", std::nullopt},
        {"read_case_doc", R"({"doc_id":"L","source_view_revision":1,"page_number":-1,"excerpt":")" + long_excerpt + R"("})",
         R"({"citation":{"_host_read_ordinal":null,"document_id":null,"document_link_id":"L","excerpt":")" +
             std::string(800, 'x') +
             R"(","page_number":-1,"source_missing":false,"source_view_revision":1,"title":null}})"},
        {"read_workspace_attachment", R"({"attachment_id":"a.b","display_name":"x","content":"c"})", std::nullopt},
        {"read_workspace_attachment", R"({"attachment_id":" att-1 ","display_name":" 合同 ","content":"正文"})",
         R"({"citation":{"document_link_id":"att-1","excerpt":"正文","title":"合同","workspace_attachment":true}})"},
        {"enterprise_search", R"({"source":"QCC"})", std::nullopt},
        {"enterprise_search", R"({"fallback_reason":"qcc_not_configured"})",
         R"({"fallback_from":"qcc","fallback_reason":"qcc_not_configured"})"},
        {"verify_legal_citations", R"({"verify_unavailable":true})",
         R"({"status":"unavailable","verify_unavailable":true})"},
        {"get_case_detail", R"({"yuandian_unavailable":true,"data":[{"jbdw":"法院"}]})",
         R"({"status":"unavailable","yuandian_unavailable":true})"},
        {"get_law_article", R"({"_quillmark_execution_summary":{"external_call_count":0,"yuandian_credits_used":2}})",
         R"({"retrieval_source":"external"})"},
        {"get_law_article", R"({"_quillmark_execution_summary":{},"data":[{"local_source":" raw/yuandian-cache/a"}]})",
         R"({"retrieval_source":"cache"})"},
        {"get_case_detail", R"({"data":[{"jbdw":"甲"},{"jbdw":"乙"}]})", std::nullopt},
        // The articles a legal-data detail returned travel with it.
        {"get_regulation_detail", R"({"data":[{"fgmc":"某法","ftnum":"12","content":"条文","fgid":"f1"}]})",
         R"({"laws":[{"article":"12","excerpt":"条文","law":"某法","non_current":false,"regulation_id":"f1",)"
         R"("version":null}],"truncated":false})"},
        {"get_case_detail", R"({"data":[{"jbdw":" 某法院 ","content":"摘要","zyjd":"要旨"}],"_quillmark_case_library":"qwal"})",
         R"({"court":"某法院","gist":"要旨","gist_field":"zyjd","status":"authority_text"})"},
        {"any_tool", R"({"status":"authorization_required","reason_code":"credit_confirmation","estimatedCredits":5})",
         R"({"estimatedCredits":5,"reason_code":"credit_confirmation","status":"authorization_required"})"},
        {"any_tool", "not json", std::nullopt},
        // The connector road's own notices.
        {"search_laws", R"({"status":"unavailable","yuandian_unavailable":true,"reason_code":"all_keys_exhausted","reason":"r"})",
         R"({"reason_code":"all_keys_exhausted","status":"unavailable","yuandian_unavailable":true})"},
        {"search_laws", R"({"yuandian_unavailable":true,"reason_code":"same_query"})",
         R"({"status":"unavailable","yuandian_unavailable":true})"},
        {"search_laws", R"({"action":"ask_user","reason":"r","status":"authorization_required"})",
         R"({"monthly_limit":true,"status":"authorization_required"})"},
        {"search_laws",
         R"({"action":"ask_user","reason":"r","status":"authorization_required","unknown_reserved_calls":1,"unknown_reserved_units":5})",
         R"({"monthly_limit":true,"status":"authorization_required","unknown_reserved_calls":1,"unknown_reserved_units":5})"},
    };
    // In the legal-data rows, two credits used mark a result as external although the call count
    // is 0, and a local_source under raw/yuandian-cache marks it as cached even with a leading
    // space. A case detail gives a court and gist for one entry; with two entries it gives
    // nothing.
    for (const auto& c : cases) {
        auto preview = shape_tool_result_preview(c.tool, c.raw);
        // Stops the test on a mismatch, since the next step reads both optionals. The tool and raw
        // text are printed because the table rows have no names.
        ASSERT_EQ(preview.has_value(), c.preview.has_value()) << c.tool << " " << c.raw;
        if (preview) {
            // Comparing the serialized text also fixes the key order and the explicit nulls, which
            // a comparison of JSON values would treat less strictly.
            EXPECT_EQ(core::to_json_text(*preview), *c.preview) << c.tool << " " << c.raw;
        }
    }
    // Eleven articles: the first ten, marked as cut.
    Json many = Json::array();
    // The article numbers are strings, as in the detail row of the table above, so these entries
    // take the same path into the laws list.
    for (int i = 1; i <= 11; ++i) many.push_back(Json{{"fgmc", "某法"}, {"ftnum", std::to_string(i)}, {"content", "条文"}});
    auto cut = shape_tool_result_preview("get_law_article", core::to_json_text(Json{{"data", many}}));
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["laws"].size(), 10u);
    EXPECT_EQ((*cut)["truncated"], true);
}

TEST(Definitions, SpecsDefinitionsAndFingerprint) {
    auto tools = tool_sets::unavailable_catalog_tools();
    ASSERT_FALSE(tools.empty());
    const auto defs = tool_definitions(tools);
    ASSERT_EQ(defs.size(), tools.size());
    // The serializer sorts keys, so "function" precedes "type", and "description" comes first
    // inside it. Checking both ends of the text fixes the outer shape without repeating any tool's
    // schema.
    for (const auto& d : defs) {
        const std::string text = core::to_json_text(d);
        EXPECT_TRUE(text.starts_with(R"({"function":{"description":)")) << text;
        EXPECT_TRUE(text.ends_with(R"("type":"function"})")) << text;
    }
    const auto specs = host_tool_specs(tools);
    // Reads the first entry, so this also depends on the order in which the catalogue lists its
    // tools.
    EXPECT_EQ(specs.front()["name"], "drafting_export_word");
    EXPECT_EQ(specs.front()["mutating"], true);
    // The fingerprint is a prefix of at most twelve characters: an empty hash stays empty, one of
    // exactly twelve is unchanged, and 64 characters are cut to 12.
    EXPECT_EQ(short_cache_fingerprint(""), "");
    EXPECT_EQ(short_cache_fingerprint("0123456789ab"), "0123456789ab");
    EXPECT_EQ(short_cache_fingerprint(std::string(64, 'f')), std::string(12, 'f'));
}

// Calls the catalogue tools whose features are not connected. They must refuse with a code and
// message of their own instead of looking unregistered, so the model can tell a missing feature
// from a wrong name.
TEST(Definitions, UnavailableToolsAnswerPlainly) {
    auto tools = tool_sets::unavailable_catalog_tools();
    const auto names = tool_sets::unavailable_catalog_tool_names();
    // The list of names and the set of tools are two separate functions; equal sizes guard against
    // one gaining an entry that the other lacks.
    ASSERT_EQ(names.size(), tools.size());
    for (const auto& name : names) {
        if (name == "list_element_templates") continue;  // the catalogue listing is built
        auto out = dispatch_host_tool_call("id", name, Json::object(), tools, {});
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.error_code, "tool_unavailable");
        EXPECT_EQ(out.error_message, "本工具所属的功能尚未接入（" + name + "）");
    }
    // Whether a tool changes something stays readable even though calling it is refused, because
    // the flag belongs to the declaration and not to the result.
    EXPECT_TRUE(host_tools::find_tool_by_name(tools, "drafting_export_word")->mutates());
    EXPECT_EQ(host_tools::find_tool_by_name(tools, "edit_artifact"), nullptr);
    EXPECT_EQ(host_tools::find_tool_by_name(tools, "list_installed_skills"), nullptr) << "the skill library's own";
    const std::string element = host_tools::find_tool_by_name(tools, "generate_element_document")->description();
    // This description must carry no carriage return and no final newline. The ask_user tool
    // tested further down is the opposite and must end with both, so text handling cannot be made
    // uniform for the two.
    EXPECT_EQ(element.find('\r'), std::string::npos);
    EXPECT_FALSE(element.ends_with("\n"));
    // A tool without parameters still declares an empty properties object, not a missing key or
    // null.
    EXPECT_EQ(host_tools::find_tool_by_name(tools, "list_element_templates")->input_schema()["properties"], Json::object());
    const auto research = web_research::web_research_tools({}, true, true);
    // The schema leaves out additionalProperties altogether; setting it to false would change the
    // declaration the model receives.
    EXPECT_FALSE(host_tools::find_tool_by_name(research, "exa_search")->input_schema().contains("additionalProperties"));
    EXPECT_TRUE(host_tools::find_tool_by_name(tools, "query_and_track_courier")->mutates());
    EXPECT_FALSE(host_tools::find_tool_by_name(tools, "read_case_overview_change_set")->mutates());

    // A tool made to explain one missing precondition. It gives its own code and text whatever the
    // arguments are, and its JSON holds the message alone, without the error_code key that a coded
    // error adds.
    host_tools::ToolSet visual;
    visual.push_back(unavailable_visual_material_tool("visual_no_candidate", "当前工作台没有可识图的材料"));
    auto out = dispatch_host_tool_call("id", "inspect_visual_material", Json{{"anything", 1}}, visual, {});
    EXPECT_EQ(out.error_code, "visual_no_candidate");
    EXPECT_EQ(out.content, R"({"error":"当前工作台没有可识图的材料"})");
}

// ---------------------------------------------------------------------------
// Chat hooks

class RecordingHook final : public ChatHook {
public:
    // The log is borrowed and must outlive the hook. Several hooks can write to the same log,
    // which makes the order between them visible.
    RecordingHook(std::string name, std::optional<std::string> refusal, std::vector<std::string>* log)
        : name_(std::move(name)), refusal_(std::move(refusal)), log_(log) {}
    std::string name() const override { return name_; }
    std::optional<std::string> pre_tool_call(std::string_view, const Json&, const HookContext&) const override {
        // Logged before the answer is returned, so a hook that refuses still leaves its trace.
        log_->push_back("pre:" + name_);
        return refusal_;
    }
    void post_tool_call(std::string_view, const HookToolOutcome&, bool, const HookContext&) const override {
        log_->push_back("post:" + name_);
    }

private:
    std::string name_;
    std::optional<std::string> refusal_;
    std::vector<std::string>* log_;
};

// The database belongs to the test support and is used by many tests, so the pointer gets a
// deleter that does nothing. With the default deleter, releasing the last copy would delete an
// object this pointer does not own.
std::shared_ptr<const db::V5Database> shared_db() {
    return std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(), [](const auto*) {});
}

// Hooks run in list order and the first refusal ends the chain, so the order is behaviour and not
// presentation.
TEST(ChatHooks, DefaultListOrder) {
    auto hooks = default_chat_hooks();
    std::vector<std::string> names;
    for (const auto& h : hooks) names.push_back(h->name());
    EXPECT_EQ(names, (std::vector<std::string>{"credits_guard", "kb_hit_ratio", "cost_estimate", "cache_stats"}));
}

// A refusal from a pre hook becomes the outcome of the call: the tool is not run, and the hook's
// words serve as both the error message and the model's text.
TEST(ChatHooks, RefusalStopsTheChainAndTheCall) {
    std::vector<std::string> log;
    ChatHookList hooks;
    hooks.push_back(std::make_unique<RecordingHook>("a", "不行", &log));
    hooks.push_back(std::make_unique<RecordingHook>("b", std::nullopt, &log));
    auto set = tools_of({{"t", text_output("{}")}});
    HookContext ctx;
    auto out = run_hooked_tool_call(hooks, ctx, "id", "t", Json::object(), set, {});
    // Just one entry: the second hook was not asked, and the refusing hook got no post call
    // either.
    EXPECT_EQ(log, (std::vector<std::string>{"pre:a"}));
    EXPECT_EQ(out.error_code, "policy_denied");
    EXPECT_EQ(out.error_message, "不行");
    EXPECT_EQ(out.content, R"({"error":"不行"})");
    // Nothing ran between the two times, so a refused call takes the same moment as its start and
    // its end.
    EXPECT_EQ(out.started_at_ms, out.finished_at_ms);

    log.clear();
    ChatHookList passing;
    passing.push_back(std::make_unique<RecordingHook>("a", std::nullopt, &log));
    auto failing = tools_of({{"t", std::unexpected(HostToolError::internal("x"))}});
    out = run_hooked_tool_call(passing, ctx, "id", "t", Json::object(), failing, {});
    // Post hooks also run after a tool that failed. They get the success flag as a parameter and
    // must decide for themselves what a failure counts for.
    EXPECT_EQ(log, (std::vector<std::string>{"pre:a", "post:a"}));
    EXPECT_FALSE(out.success);
    EXPECT_TRUE(run_pre_hooks({}, "t", Json::object(), ctx) == std::nullopt);
}

// Follows one month's ledger from empty to overdrawn. The steps build on each other: the sums at
// the end include the 95 credits recorded near the start, so neither the order nor the amounts can
// change alone.
TEST(ChatHooks, CreditsGuardAgainstTheMonthlyLedger) {
    core::ManualClock clock;
    // The second argument is the monthly limit, 100, which the refusal text below quotes.
    HookContext ctx = new_hook_context(shared_db(), 100, clock);
    ctx.year_month = "2031-" + std::to_string(10 + ::getpid() % 3);  // a month no other test writes
    // The month is derived from the process id and can repeat in a later run against the same
    // database, so any earlier row is removed first.
    db::testing::exec_on(db::testing::shared_business_database(),
                         "DELETE FROM yuandian_credits_monthly WHERE year_month = '" + ctx.year_month + "'");
    auto hooks = default_chat_hooks();
    // Makes an estimator that returns a fixed number. The number is captured by value because the
    // lambda outlives this call inside the context.
    auto estimate = [](uint32_t n) { return [n](std::string_view, const Json&) { return n; }; };

    // Nothing used yet: no row counts as 0.
    ctx.estimate_credits = estimate(100);
    // 0 used + 100 estimated = 100, exactly the limit, and is allowed: the guard refuses what
    // would go over the cap, not what reaches it.
    EXPECT_FALSE(run_pre_hooks(hooks, "search_laws", Json::object(), ctx));
    ASSERT_TRUE(db::record_paid_call(db::testing::shared_business_database(), ctx.year_month, 95, "2031-01-01T00:00:00+00:00"));
    ctx.estimate_credits = estimate(5);
    // Again the border: 95 + 5 = 100 still passes.
    EXPECT_FALSE(run_pre_hooks(hooks, "search_laws", Json::object(), ctx));
    ctx.estimate_credits = estimate(10);
    // 95 + 10 = 105 is over the cap of 100, so the call is refused, with 5 left and 10 expected
    // named in the text.
    EXPECT_EQ(run_pre_hooks(hooks, "search_laws", Json::object(), ctx),
              "本月元典积分余额不足以执行本工具(剩余 5,预计最多 10 分,月度上限 100)。请先用本地 KB 工具"
              "(search_local_kb / read_kb_file)；如需调整月度上限，到「设置 → 外部服务 → 元典积分」改。");
    // The same estimate of 10 does not block this tool, so the guard's decision depends on the
    // tool's name as well as on the sum.
    EXPECT_FALSE(run_pre_hooks(hooks, "get_law_article", Json::object(), ctx));
    ctx.estimate_credits = estimate(0);
    // An estimate of 0 passes however little is left.
    EXPECT_FALSE(run_pre_hooks(hooks, "search_laws", Json::object(), ctx));
    ctx.estimate_credits = estimate(10);
    // Without a limit there is nothing to compare with, so the estimate of 10 that was refused
    // before now goes through.
    ctx.yuandian_monthly_credit_limit.reset();
    EXPECT_FALSE(run_pre_hooks(hooks, "search_laws", Json::object(), ctx));

    // After calls: a failure changes nothing, a hit counts as a hit only.
    run_post_hooks(hooks, "search_laws", {"{}", 7, false}, false, ctx);
    // The outcome fields are the text, the credits, whether it was a local hit, and optionally
    // whether the credits are already settled. The success flag that follows is a separate
    // argument.
    run_post_hooks(hooks, "search_laws", {"{}", 5, true}, true, ctx);
    run_post_hooks(hooks, "search_laws", {"{}", 0, false}, true, ctx);
    run_post_hooks(hooks, "search_laws", {"{}", 3, false}, true, ctx);
    // Credits the connector ledger settled are in the month already.
    run_post_hooks(hooks, "search_laws", {"{}", 4, false, true}, true, ctx);
    auto month = db::read_credits_month(db::testing::shared_business_database(), ctx.year_month);
    ASSERT_TRUE(month && *month);
    // 95 + 3 = 98. The 7 belonged to a failed call, the 5 to a hit, the 0 adds nothing, and the 4
    // was already settled, so adding it again would count it twice.
    EXPECT_EQ((*month)->credits_used, 98);
    EXPECT_EQ((*month)->kb_hits, 1);
    const HookStats s = ctx.stats->snapshot();
    // These statistics cover this context alone and not the month, so the 95 is missing. Four
    // calls succeeded, one of them a hit; two were paid, 3 + 4 = 7 credits. The settled 4 counts
    // here although the ledger skipped it.
    EXPECT_EQ(s.successful_calls, 4u);
    EXPECT_EQ(s.kb_hits, 1u);
    EXPECT_EQ(s.paid_calls, 2u);
    EXPECT_EQ(s.credits_used, 7u);

    // Lowered cap: the remaining credits show as 0.
    ctx.yuandian_monthly_credit_limit = 50;
    // 98 are used against a cap of 50, which would leave less than nothing. The subtraction must
    // stop at 0, or a negative or wrapped number would reach the user.
    auto refusal = run_pre_hooks(hooks, "search_laws", Json::object(), ctx);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("剩余 0,"), std::string::npos);
}

TEST(ChatHooks, CostEstimateAndSaturation) {
    HookContext ctx;
    auto hooks = default_chat_hooks();
    // One million input tokens and a quarter of a million output tokens together cost 2.0 with the
    // default estimate.
    run_summary_hooks(hooks, {1'000'000, 250'000}, ctx);
    EXPECT_DOUBLE_EQ(ctx.stats->snapshot().estimated_cost, 2.0);
    // Token counts that are not known must leave the totals alone and not reset them to zero.
    run_summary_hooks(hooks, {std::nullopt, std::nullopt}, ctx);
    EXPECT_EQ(ctx.stats->snapshot().input_tokens, 1'000'000u);

    // Sets the counter 15 below the 32-bit maximum, so adding 100 would wrap round to a small
    // number; the sum has to stay at the maximum instead.
    ctx.stats->update([](HookStats& s) { s.credits_used = 0xFFFFFFF0u; });
    HookContext shared;
    // Two contexts share one statistics object through the pointer, so the update made through the
    // second is read back through the first.
    shared.stats = ctx.stats;
    run_post_hooks(hooks, "x", {"", 100, false}, true, shared);
    EXPECT_EQ(ctx.stats->snapshot().credits_used, 0xFFFFFFFFu);

    // An exception inside an update does not reach the caller. It marks the statistics as broken;
    // from then on the snapshot shows zeros and later hooks add nothing, so the expected token
    // count is 0 and not 1,000,005.
    ctx.stats->update([](HookStats&) { throw std::runtime_error("broken"); });
    EXPECT_TRUE(ctx.stats->broken());
    run_summary_hooks(hooks, {5, 5}, ctx);
    EXPECT_EQ(ctx.stats->snapshot().input_tokens, 0u);
}

// The estimate depends on the arguments too: the same enterprise search costs 10 in profile mode
// and 1 without a mode. A tool that costs nothing gives 0, which the credits guard lets pass.
TEST(ChatHooks, CreditEstimates) {
    EXPECT_EQ(default_tool_credit_estimate("enterprise_search", Json{{"mode", "profile"}}), 10u);
    EXPECT_EQ(default_tool_credit_estimate("enterprise_search", Json::object()), 1u);
    EXPECT_EQ(default_tool_credit_estimate("get_case_detail", Json::object()), 10u);
    EXPECT_EQ(default_tool_credit_estimate("read_case_doc", Json::object()), 0u);
}

// ---------------------------------------------------------------------------
// The case-material tools over source views

class CaseTools : public materials::testing::SourceViewFixture {
protected:
    // Owns the folder under which the case files, the source views and the decoy files of the
    // tests are placed.
    testing::TempDir files;
    base::V5Paths paths;
    // Ids of the two materials: the contract has page markers, the plain one has none, so the page
    // functions can be tested both ways.
    std::string contract_id, plain_id;

    // The base fixture is set up first, because the helpers use the space and case it provides.
    // The source-view folder must be set before the first add_view, which writes into it.
    void SetUp() override {
        SourceViewFixture::SetUp();
        paths = db::testing::fresh_layout(files);
        paths.source_views_dir = files.path() / "source-views";
        // Three pages with markers. The word 借款 occurs once on page 1 and once on page 2, and "ABC
        // abc" gives a query two matches that differ in case; later tests count on both.
        contract_id = add_view("证据/合同.pdf",
                               "--- 第 1 页 ---\n\n借款合同 甲方张三\n\n--- 第 2 页 ---\n\n乙方李四 借款金额 ABC abc\n\n"
                               "--- 第 3 页 ---\n\n还款期限");
        plain_id = add_view("起诉状.docx", "原告诉称被告拖欠借款。");
    }

    std::string add_view(const std::string& relative_path, const std::string& text) {
        return add_readable_view(paths.source_views_dir, files.path(), relative_path, text);
    }

    std::shared_ptr<const db::V5Database> db_handle() { return shared_db(); }

    // Builds the tools as a run on this case would get them. They are bound to one space and one
    // case, and a new set is made on each request.
    host_tools::ToolSet tools() { return tool_sets::case_run_tool_set({db_handle(), paths, space, case_id}); }
    // Carries no managed state, so tools that look there for a vision model or a round starter
    // find none unless a test sets it.
    host_tools::ToolCallContext context() {
        host_tools::ToolCallContext c;
        c.database = db_handle();
        c.case_id = case_id;
        return c;
    }
    // Goes through the real dispatcher, so the tests see what the model would see, including the
    // stripped host keys and the error prefixes. No tool object lives on between two calls.
    HostToolCallOutcome call(const std::string& name, Json args) {
        auto set = tools();
        return dispatch_host_tool_call("call-1", name, std::move(args), set, context());
    }
};

// Walks through the tools in one go with plausible arguments. The order of the rows matters for
// the sticky note, which is read before it is written and read again after the loop.
TEST_F(CaseTools, EveryBuiltToolAnswersOnce) {
    struct Case {
        std::string tool;
        Json args;
        std::string expect;  // a piece of the model's text
    };
    // The row for 借款 expects 2: one match on page 1, one on page 2, and 还款期限 on page 3 does not
    // match. An empty piece is found in any text, so those rows check success alone. The question
    // tool accepts a string where its questions should be an array.
    const std::vector<Case> cases = {
        {"list_case_docs", Json::object(), "\"relative_path\": \"证据/合同.pdf\""},
        {"read_case_doc", Json{{"doc_id", plain_id}}, "原告诉称被告拖欠借款。"},
        {"find_in_document", Json{{"doc_id", contract_id}, {"query", "借款"}}, "\"total_match_count\":2"},
        {"read_case_sticky_note", Json::object(), ""},
        {"write_case_sticky_note", Json{{"content", "要点：借条原件"}}, ""},
        {"request_case_doc_reocr", Json{{"doc_id", plain_id}}, R"("request_status":"queued")"},
        {"ask_user", Json{{"questions", "不是数组"}}, "正在等待用户"},
        {"update_task_plan", Json{{"items", Json::array({Json{{"title", "读材料"}, {"status", "doing"}}})}},
         R"({"accepted":1,"done":0,"note":)"},
    };
    for (const auto& c : cases) {
        auto out = call(c.tool, c.args);
        EXPECT_TRUE(out.success) << c.tool << ": " << out.content;
        EXPECT_NE(out.content.find(c.expect), std::string::npos) << c.tool << ": " << out.content;
        // Reading tools emit this ordinal for the host; it must not reach the model from any tool
        // in the table.
        EXPECT_EQ(out.content.find("_host_read_ordinal"), std::string::npos) << c.tool;
    }
    auto list = core::parse_json(call("list_case_docs", Json::object()).content);
    ASSERT_TRUE(list && list->is_array());
    ASSERT_EQ(list->size(), 2u);
    // By path in byte order: 证 (E8 AF) before 起 (E8 B5).
    EXPECT_EQ((*list)[0]["relative_path"], "证据/合同.pdf");
    EXPECT_EQ((*list)[1]["relative_path"], "起诉状.docx");
    // The note written inside the loop is read here by a newly built tool, so it must have been
    // stored and not just kept in an object.
    EXPECT_EQ(call("read_case_sticky_note", Json::object()).content.find("要点：借条原件") != std::string::npos, true);
}

TEST_F(CaseTools, ReadsByCharactersAndPages) {
    // Fills in the contract's id and returns the parsed text together with the whole outcome,
    // since the preview is not part of the text.
    auto read = [&](Json args) {
        args["doc_id"] = contract_id;
        auto out = call("read_case_doc", args);
        EXPECT_TRUE(out.success) << out.content;
        return std::make_pair(*core::parse_json(out.content), out);
    };
    auto [plain, plain_out] = read(Json{{"offset", 2}, {"length", 3}});
    // Offsets count characters and not bytes. The text opens with "--- 第 1 页 ---", so starting at
    // 2 and taking 3 gives the third dash, the space and 第, which alone takes three bytes.
    EXPECT_EQ(plain["content"], "- 第");
    EXPECT_EQ(plain["has_more"], true);
    EXPECT_EQ(plain["page_boundary"], "markers");
    ASSERT_TRUE(plain_out.result_preview);
    EXPECT_EQ((*plain_out.result_preview)["citation"]["document_link_id"], contract_id);
    // The ordinal missing from the model's text is present in the citation, where the first read
    // has the number 0.
    EXPECT_EQ((*plain_out.result_preview)["citation"]["_host_read_ordinal"], 0);

    // page_from without page_to reads that single page, which is why page_to comes back as 2. The
    // page's marker belongs to its content, while the blank lines before the next marker are
    // dropped.
    auto [page, _] = read(Json{{"page_from", 2}});
    EXPECT_EQ(page["content"], "--- 第 2 页 ---\n\n乙方李四 借款金额 ABC abc");
    EXPECT_EQ(page["pages_returned"], Json::array({2}));
    EXPECT_EQ(page["page_to"], 2);
    EXPECT_EQ(page["page_number"], 2);
    EXPECT_EQ(page["truncated"], false);

    // The marker of page 1 has 13 characters, the blank line adds 2 and the text 9, making 24.
    // With a limit of 20 the cut falls inside page 1 although three pages were asked for.
    auto [cut, __] = read(Json{{"page_from", 1}, {"page_to", 3}, {"length", 20}});
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["truncated_at_page"], 1);
    EXPECT_EQ(cut["note"], "已截断：字数上限，读到第 1 页");

    auto [beyond, ___] = read(Json{{"offset", 100000}});
    // An offset past the end is no error. The empty text with has_more false tells the model that
    // it has read everything.
    EXPECT_EQ(beyond["content"], "");
    EXPECT_EQ(beyond["has_more"], false);

    // The query is trimmed, and a maximum of 0 still returns one hit.
    auto found = call("find_in_document", Json{{"doc_id", contract_id}, {"query", " abc "}, {"max_results", 0}});
    auto hits = *core::parse_json(found.content);
    EXPECT_EQ(hits["query"], "abc");
    EXPECT_EQ(hits["match_count"], 1);
    // Upper and lower case count as the same: ABC and abc both match. The total counts both while
    // one hit is returned, so hits_truncated is true.
    EXPECT_EQ(hits["total_match_count"], 2);
    EXPECT_EQ(hits["hits_truncated"], true);
    EXPECT_EQ(hits["page_number"], 2);
    // Takes three bytes, which cannot split a character here because the context starts with plain
    // dashes.
    EXPECT_EQ(hits["hits"][0]["context"].get<std::string>().substr(0, 3), "---");

    // A file name names its material; an unknown id answers the list.
    auto by_name = call("read_case_doc", Json{{"doc_id", "起诉状.docx"}});
    EXPECT_NE(by_name.content.find("原告诉称"), std::string::npos);
    auto unknown = call("read_case_doc", Json{{"doc_id", "prelink:zzz"}});
    // An unknown id counts as a successful call that offers the list of materials, so the model
    // can correct itself in its next step instead of handling an error.
    EXPECT_TRUE(unknown.success);
    auto payload = *core::parse_json(unknown.content);
    EXPECT_EQ(payload["doc_id_invalid"], true);
    EXPECT_EQ(payload["available_docs"].size(), 2u);

    std::vector<host_tools::HostTool*> labelled;
    auto set = tools();
    // The label shows the file name without its folder; a tool that works on no single material
    // has no label.
    EXPECT_EQ(host_tools::tool_activity_label(set, "read_case_doc", Json{{"doc_id", contract_id}}, context()), "合同.pdf");
    EXPECT_EQ(host_tools::tool_activity_label(set, "list_case_docs", Json::object(), context()), std::nullopt);
}

// Arguments are checked before anything is looked up. Rows with the id "x" show it: the id names
// no material, yet they report the page or query mistake and not an unknown document.
TEST_F(CaseTools, SchemasRefuseWithTheirTexts) {
    struct Case {
        std::string tool;
        Json args;
        std::string error;
    };
    const std::string big(1025, 'a');
    // Blank means blank after Unicode trimming, so a query of spaces and U+3000 is missing. An id
    // of 1025 characters or a query of 501 gets the same text as an absent one. The blank id for
    // visual annotation is refused although this context has no vision model, so the argument
    // check precedes the model check.
    const std::vector<Case> cases = {
        {"read_case_doc", Json::object(), "参数错误:缺少有效 doc_id"},
        {"read_case_doc", Json{{"doc_id", "   "}}, "参数错误:缺少有效 doc_id"},
        {"read_case_doc", Json{{"doc_id", big}}, "参数错误:缺少有效 doc_id"},
        {"read_case_doc", Json{{"doc_id", 5}}, "参数错误:缺少有效 doc_id"},
        {"read_case_doc", Json{{"doc_id", "x"}, {"page_to", 2}}, "参数错误:提供 page_to 时必须同时提供 page_from"},
        {"read_case_doc", Json{{"doc_id", "x"}, {"page_from", 0}}, "参数错误:page_from 必须是从 1 起的整数"},
        {"read_case_doc", Json{{"doc_id", "x"}, {"page_from", 1}, {"page_to", "2"}},
         "参数错误:page_to 必须是从 1 起的整数"},
        {"find_in_document", Json{{"doc_id", "x"}}, "参数错误:缺少有效 query"},
        {"find_in_document", Json{{"doc_id", "x"}, {"query", " \u3000 "}}, "参数错误:缺少有效 query"},
        {"find_in_document", Json{{"doc_id", "x"}, {"query", std::string(501, 'q')}}, "参数错误:缺少有效 query"},
        {"find_in_document", Json{{"query", "q"}}, "参数错误:缺少有效 doc_id"},
        {"write_case_sticky_note", Json::object(), ""},
        {"request_case_doc_reocr", Json::object(), "参数错误:缺少有效 doc_id"},
        {"request_case_doc_reocr", Json{{"doc_id", big}}, "参数错误:缺少有效 doc_id"},
        {"annotate_case_doc_visually", Json{{"doc_id", " "}}, "参数错误:缺少有效 doc_id"},
    };
    for (const auto& c : cases) {
        auto out = call(c.tool, c.args);
        EXPECT_FALSE(out.success) << c.tool << " " << c.args.dump();
        // A row with no text checks the failure and its code but leaves the wording open.
        if (!c.error.empty()) {
            EXPECT_EQ(out.error_message, c.error) << c.tool << " " << c.args.dump();
        }
        EXPECT_EQ(out.error_code, "invalid_arguments");
    }
    // Page errors that need the text.
    const std::vector<Case> page_cases = {
        {"read_case_doc", Json{{"doc_id", contract_id}, {"page_from", 3}, {"page_to", 2}}, "参数错误:page_from 不能大于 page_to"},
        {"read_case_doc", Json{{"doc_id", contract_id}, {"page_from", 7}, {"page_to", 8}},
         "参数错误:本件没有第 7–8 页（现有页码：1、2、3）"},
        {"read_case_doc", Json{{"doc_id", plain_id}, {"page_from", 1}},
         "参数错误:本件无页边界，请用 offset / length 或 find_in_document"},
    };
    for (const auto& c : page_cases) EXPECT_EQ(call(c.tool, c.args).error_message, c.error);
}

// The tools reach a material only by the checked road: the list marks every
// exclusion that covers a material (one the analysis only suggested too),
// a read warns when the original changed since the analysis, and a
// recognised text is read only inside the source-view folder.
TEST_F(CaseTools, MaterialsAreListedAndReadThroughTheCheckedRoad) {
    add_exclusion("document", plain_id, "suggested", "ai_suggest", "ai_noise");
    auto list = core::parse_json(call("list_case_docs", Json::object()).content);
    ASSERT_TRUE(list && list->is_array() && list->size() == 2u);
    // Index 1 is the plain document, because the list is ordered by path bytes and the contract
    // comes first.
    const Json& suggested = (*list)[1];
    EXPECT_EQ(suggested["doc_id"], plain_id);
    EXPECT_EQ(suggested["excluded"], true);
    EXPECT_EQ(suggested["excluded_by"], "ai_suggest");
    EXPECT_EQ(suggested["exclude_reason"], "ai_noise");
    // A suggestion is reported as an exclusion but kept apart from one the lawyer has confirmed,
    // so the model can weigh the two differently.
    EXPECT_EQ(suggested["exclusion_confirmed_by_lawyer"], false);
    EXPECT_EQ((*list)[0]["excluded"], false);

    auto read = call("read_case_doc", Json{{"doc_id", plain_id}});
    // The suggested exclusion marks the document in the list but does not stop it from being read.
    ASSERT_TRUE(read.success) << read.content;
    EXPECT_FALSE(core::parse_json(read.content)->contains("original_changed_after_analysis"));

    // The lawyer edits the original after the analysis: still read, with the warning.
    const auto original = files.path() / "case" / "起诉状.docx";
    // The random id makes the new content differ from the original in any run, so the change is
    // certain to be noticed.
    const std::string edited = "edited " + core::new_uuid_v4();
    ASSERT_TRUE(core::atomic_replace_file(original, edited));
    // Both reading tools must add the warning themselves, so each is called on the changed
    // document.
    for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
             {"read_case_doc", Json{{"doc_id", plain_id}}},
             {"find_in_document", Json{{"doc_id", plain_id}, {"query", "借款"}}}}) {
        auto out = call(tool, args);
        ASSERT_TRUE(out.success) << tool << ": " << out.content;
        auto result = core::parse_json(out.content);
        ASSERT_TRUE(result) << out.content;
        EXPECT_EQ((*result)["original_changed_after_analysis"], std::string(material_access::kOriginalChangedWarning))
            << tool;
    }

    // A recognised text swapped for a link out of the folder is not read;
    // nor is anything once the original is gone.
    const std::string ref = text("SELECT markdown_ref FROM source_views WHERE state = 'active' AND document_link_id = '" +
                                 contract_id + "'");
    // The stored reference is relative to the source-view folder, so the two are joined to find
    // the file on disk.
    const auto view = paths.source_views_dir / ref;
    // The decoy lies in the test's own folder but outside the source-view folder, which is the
    // border being tested.
    ASSERT_TRUE(core::atomic_replace_file(files.path() / "elsewhere.md", "不该读到的文本"));
    // The real file has to go first, since a symbolic link cannot be created where a file already
    // exists.
    std::filesystem::remove(view);
    std::filesystem::create_symlink(files.path() / "elsewhere.md", view);
    auto linked = call("read_case_doc", Json{{"doc_id", contract_id}});
    EXPECT_FALSE(linked.success);
    // The contract's original is untouched at this point, so the refusal comes from where the
    // recognised text leads and not from the source document.
    EXPECT_EQ(linked.error_message, "内部错误:case_material_access_SourceView_scope_rejected");
    // Removes the original of the plain document while its recognised text stays in place. The
    // read below must still fail, so that text alone is not enough.
    std::filesystem::remove(original);
    auto gone = call("read_case_doc", Json{{"doc_id", plain_id}});
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.error_message, "内部错误:case_material_access_source_unavailable");
}

// The agent is told truthfully whether a round will take its request up:
// none is started while the case's analysis is open, or where the program
// cannot start one; otherwise the answer is what starting one came to.
TEST_F(CaseTools, AReRecognitionRequestSaysWhetherARoundWillTakeItUp) {
    using Start = material_actions::ReocrRoundStart;
    // Counts how often the starter is asked, because several checks below are about not asking it
    // at all.
    int starts = 0;
    // What the starter will answer. It is set before a request that reaches the starter, since the
    // callback reads it without checking.
    std::optional<Start> answer;
    // Declared outside the request helper because the contexts hold a plain pointer to it.
    commands::ManagedState state;
    state.manage(std::make_shared<material_actions::ReocrRoundStarter>(material_actions::ReocrRoundStarter{
        [&](std::string_view data_space_id, std::string_view case_file_id) {
            // Checked on each start: the round must be for the case of the running conversation,
            // with ids taken from the context and not from the model's arguments.
            EXPECT_EQ(data_space_id, space);
            EXPECT_EQ(case_file_id, case_id);
            ++starts;
            return *answer;
        }}));
    // With false the managed state stays unset, which stands for a program that has no way to
    // start a round.
    auto request = [&](bool with_starter) {
        auto c = context();
        if (with_starter) c.managed_state = &state;
        auto set = tools();
        return dispatch_host_tool_call("c", "request_case_doc_reocr", Json{{"doc_id", contract_id}}, set, c);
    };
    const struct {
        const char* name;
        std::optional<Start> start;  // none: no starter in the program
        std::string note;
        bool round_started;
    } cases[] = {
        {"no way to start a round", std::nullopt,
         "已排队；当前环境无法自动启动分析。请在案件页点一次「重新分析」，跑完再读这份材料。", false},
        {"no credential service", Start{Start::Kind::no_credential_broker, {}},
         "已排队；当前环境拿不到凭据服务。请在案件页点一次「重新分析」，跑完再读这份材料。", false},
        {"no model credential", Start{Start::Kind::no_model_credential, {}},
         "已排队；当前没有可用的分析模型凭据。请在「设置 → AI」配好模型，或在案件页点一次「重新分析」。", false},
        {"the reanalysis refused", Start{Start::Kind::start_failed, "case_reanalysis_scope_invalid"},
         "已排队，但本轮没能启动重新分析（case_reanalysis_scope_invalid）。请在案件页点一次「重新分析」。", false},
        {"an analysis already running", Start{Start::Kind::already_running, {}},
         "已排队；当前分析正在进行中。若这一轮没有重跑这份材料，请在案件页再点一次「重新分析」。", false},
        {"a round started", Start{Start::Kind::started, {}},
         "已排队并已开始新一轮重新分析；被点名的这份材料会强制重跑，跑完后重新读它就能看到新正文。", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.start;
        const int before = starts;
        // A row without a start value runs without the starter, so the empty answer is not read.
        auto out = request(c.start.has_value());
        ASSERT_TRUE(out.success) << out.content;
        auto j = core::parse_json(out.content);
        ASSERT_TRUE(j) << out.content;
        EXPECT_EQ((*j)["doc_id"], contract_id);
        EXPECT_EQ((*j)["title"], "证据/合同.pdf");
        EXPECT_EQ((*j)["note"], c.note);
        // True for the started row alone. The refused and already-running rows still succeed as
        // calls, because the request itself was queued; the note tells the user what to do next.
        EXPECT_EQ((*j)["round_started"], c.round_started);
        EXPECT_EQ((*j)["will_run_after_current_round"], false);
        // One question to the starter per request, whatever it answers, and none where there is no
        // starter.
        EXPECT_EQ(starts, before + (c.start ? 1 : 0));
    }
    // Six requests for the same document leave a single row: a request that is still waiting is
    // reused and not queued again.
    EXPECT_EQ(text("SELECT count(*) FROM material_reocr_requests WHERE data_space_id = '" + space + "'"), "1");

    // The one start result tested here that makes the call fail instead of being explained in a
    // note.
    answer = Start{Start::Kind::principal_unavailable, {}};
    auto no_principal = request(true);
    EXPECT_FALSE(no_principal.success);
    EXPECT_EQ(no_principal.error_message, "内部错误:读取执行主体失败");

    // An open analysis of the case will take the request up: no round is
    // started for it.
    answer = Start{Start::Kind::started, {}};
    // Holds the time with its SQL quotes, so it can be joined straight into the statements below.
    const std::string t = "'" + core::now_rfc3339() + "'";
    // Inserts an analysis of this case in the state 'paused'. A paused analysis still counts as
    // open, although nothing is running at that moment.
    db::testing::exec_unguarded(
        database(), "analysis_jobs",
        "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
        "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, revision, created_at, updated_at) "
        "VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'task', 'case_file', '" + case_id + "', '" + root_id +
            "', 1, 'initial_case_analysis', 'skills', '{}', 'paused', 1, " + t + ", " + t + ")");
    int before = starts;
    auto open = request(true);
    ASSERT_TRUE(open.success) << open.content;
    EXPECT_NE(open.content.find("已排队；当前分析正在进行中。"), std::string::npos) << open.content;
    // The answer was set to started, so asking would have raised the count; an equal count proves
    // that the open analysis was noticed first.
    EXPECT_EQ(starts, before);

    // A request being worked on already is not queued again.
    exec("UPDATE material_reocr_requests SET state = 'claimed', claimed_at = " + t + " WHERE data_space_id = '" + space +
         "'");
    // The waiting request has just been set to claimed, which means that a round is already
    // working on it. The reply changes from queued to in_flight, and again no start is tried.
    before = starts;
    auto in_flight = request(true);
    ASSERT_TRUE(in_flight.success) << in_flight.content;
    EXPECT_NE(in_flight.content.find(R"("request_status":"in_flight")"), std::string::npos) << in_flight.content;
    EXPECT_NE(in_flight.content.find("这份材料正在重新识别中，跑完后重新读这份材料就能看到新正文。"), std::string::npos);
    EXPECT_EQ(starts, before);
}

// Stands for a vision model that is present but must not be used. If it were called, the
// observation would fail with this text instead of giving the answer the test expects.
class NoVision final : public materials::VisionObserver {
public:
    std::expected<materials::VisionObservation, std::string> observe_image(const std::string&, std::string_view,
                                                                           std::string_view) override {
        return std::unexpected(std::string("不应调用"));
    }
};

TEST_F(CaseTools, MaterialActionsStayInTheCase) {
    // Re-recognition: queued once, then seen as waiting; an id that is no
    // material of this case gets the list to choose from.
    auto again = call("request_case_doc_reocr", Json{{"doc_id", contract_id}});
    EXPECT_NE(again.content.find(R"("request_status":"queued")"), std::string::npos) << again.content;
    again = call("request_case_doc_reocr", Json{{"doc_id", contract_id}});
    EXPECT_NE(again.content.find(R"("request_status":"already_queued")"), std::string::npos) << again.content;
    auto foreign = call("request_case_doc_reocr", Json{{"doc_id", core::new_uuid_v4()}});
    EXPECT_TRUE(foreign.success);
    EXPECT_NE(foreign.content.find(R"("doc_id_invalid":true)"), std::string::npos) << foreign.content;
    // Three requests were made and one row exists: the repeat found the waiting request, and the
    // foreign id was turned away before anything was stored.
    EXPECT_EQ(text("SELECT count(*) FROM material_reocr_requests WHERE data_space_id = '" + space + "'"), "1");

    // Visual annotation: needs a vision model, and the material of this case.
    auto no_model = call("annotate_case_doc_visually", Json{{"doc_id", contract_id}});
    // The default context has no managed state, so no vision model is found although the document
    // is valid.
    EXPECT_EQ(no_model.error_code, "vision_unavailable");
    commands::ManagedState state;
    // Stored under the interface type named in the template argument, not under NoVision, so that
    // code asking for a VisionObserver finds it.
    state.manage<materials::VisionObserver>(std::make_shared<NoVision>());
    auto with_model = context();
    with_model.managed_state = &state;
    auto set = tools();
    // The id is newly made and so names no material in any case; with a model present, the
    // document check is what decides the answer.
    auto other = dispatch_host_tool_call("c", "annotate_case_doc_visually", Json{{"doc_id", core::new_uuid_v4()}}, set,
                                         with_model);
    // An id that names no material of this case is answered with the
    // case's own list; the model is not asked.
    EXPECT_TRUE(other.success) << other.content;
    EXPECT_NE(other.content.find(R"("doc_id_invalid":true)"), std::string::npos) << other.content;
    // An id that names nothing gives no label, as for the reading tools.
    EXPECT_EQ(host_tools::tool_activity_label(set, "request_case_doc_reocr", Json{{"doc_id", "x"}}, context()),
              std::nullopt);
    EXPECT_EQ(host_tools::tool_activity_label(set, "annotate_case_doc_visually", Json{{"doc_id", contract_id}},
                                              context()),
              "合同.pdf");
    auto names = tool_sets::unavailable_catalog_tool_names();
    // A tool that is built must not also appear among the unavailable ones, or the model could be
    // offered two tools with one name.
    EXPECT_EQ(std::count(names.begin(), names.end(), "request_case_doc_reocr"), 0);
}

}  // namespace
}  // namespace qm::agent_tools

namespace qm::agent_tools {
namespace {

// ---------------------------------------------------------------------------
// Public URL guard

std::optional<std::vector<std::string>> fixed_addresses(std::vector<std::string> a, int* calls) {
    // Counts the lookups, which lets a test prove that a refused URL was not resolved.
    ++*calls;
    return a;
}

// The guard checks the URL's own text first and the resolved addresses afterwards. A name that
// looks public is still refused when it leads to a private address.
TEST(UrlGuard, RefusesLocalAndPrivateTargets) {
    int calls = 0;
    // Builds a resolver with a fixed answer. The addresses are captured by value because the
    // vector ends with this call; the counter is shared by reference.
    auto resolver = [&](std::vector<std::string> a) {
        return [&calls, a](const std::string&, uint16_t) { return fixed_addresses(a, &calls); };
    };
    auto ok = web_research::check_public_web_url("  https://Example.COM/a?b=1  ", resolver({"93.184.216.34"}));
    ASSERT_TRUE(ok) << ok.error().text();
    // The result is the normalized form: spaces are trimmed, the host is in lower case, and the
    // path and query are kept. The port is 443 because https names none.
    EXPECT_EQ(ok->text, "https://example.com/a?b=1");
    EXPECT_EQ(ok->port, 443);

    struct Case {
        std::string url, text;
    };
    const std::string local = "参数错误:拒绝读取 localhost、内网、link-local 或保留地址";
    const std::vector<Case> cases = {
        {"ftp://example.com/", "参数错误:仅支持公开 http(s) URL，不支持 file:// 或其它协议"},
        {"file:///etc/passwd", "参数错误:仅支持公开 http(s) URL，不支持 file:// 或其它协议"},
        {"not a url", "参数错误:URL 无效：relative URL without a base"},
        {"http://LocalHost:8080/", local},
        {"http://printer.local/", local},
        {"http://metadata.internal/", local},
        {"http://a.localhost/", local},
    };
    for (const char* ip : {"127.0.0.2", "10.1.2.3", "172.31.0.1", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                           "0.0.0.0", "224.0.0.1", "255.255.255.255", "[::1]", "[fe80::1]", "[fd00::1]",
                           "[::ffff:127.0.0.1]"}) {
        auto refused = web_research::check_public_web_url(std::string("http://") + ip + "/", resolver({"1.1.1.1"}));
        ASSERT_FALSE(refused) << ip;
        EXPECT_EQ(refused.error().text(), local) << ip;
    }
    for (const auto& c : cases) {
        auto refused = web_research::check_public_web_url(c.url, resolver({"1.1.1.1"}));
        ASSERT_FALSE(refused) << c.url;
        EXPECT_EQ(refused.error().text(), c.text) << c.url;
    }
    EXPECT_EQ(calls, 1);  // only the accepted URL was looked up
    for (const char* ip : {"172.32.0.1", "100.128.0.1", "0.1.2.3"}) EXPECT_FALSE(web_research::is_non_public_ip(ip)) << ip;

    // One private address among several is enough to refuse the host, because a later connection
    // could use any of them.
    auto mixed = web_research::check_public_web_url("https://example.com/", resolver({"93.184.216.34", "10.0.0.5"}));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().text(), "参数错误:拒绝读取解析到 localhost、内网、link-local 或保留地址的 URL");
    // No value means that the lookup failed, which is reported as a passing failure and not as a
    // mistake in the arguments. An empty list, tested next, means that the lookup worked but gave
    // nothing to connect to, and has its own text.
    auto unresolved = web_research::check_public_web_url("https://example.com/", [](const std::string&, uint16_t) {
        return std::optional<std::vector<std::string>>{};
    });
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().code(), "connector_transient_failure");
    EXPECT_TRUE(unresolved.error().text().starts_with("网页域名暂时无法解析。本次失败"));
    auto empty = web_research::check_public_web_url("https://example.com/", resolver({}));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text().starts_with("网页域名暂时没有可用解析结果。"));
}

TEST(UrlGuard, SecretsAndSites) {
    // Resolves any name to a public address, so the refusals below come from the URL's text.
    auto pass = [](const std::string&, uint16_t) { return std::optional<std::vector<std::string>>{{"8.8.8.8"}}; };
    const std::string secret = "参数错误:URL 含疑似访问令牌或签名参数；不得发送给第三方读取服务";
    const std::string user = "参数错误:URL 不得包含用户名或密码；请提供公开网页地址";
    struct Case {
        std::string url, error;
    };
    // Parameter names are compared as whole words, without regard to case and after decoding:
    // Token matches, and api%5Fkey becomes api_key. The names tokens and my_key merely contain
    // such a word and pass. A password without a user name is refused like a user name without a
    // password.
    const std::vector<Case> cases = {
        {"https://user@example.com/", user},
        {"https://:pw@example.com/", user},
        {"https://example.com/?Token=1", secret},
        {"https://example.com/?a=1&X-Amz-Signature=2", secret},
        {"https://example.com/?api%5Fkey=3", secret},
        {"https://example.com/?tokens=1&my_key=2", ""},
    };
    for (const auto& c : cases) {
        auto r = web_research::check_url_for_third_party_reader(c.url, pass);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error().text(), c.error) << c.url;
        }
    }
    EXPECT_TRUE(web_research::check_site_domain("court.gov.cn"));
    // A site must be a bare domain, because it is later written into the query as "site:" plus the
    // name; a scheme, path, port or space would change that query.
    for (const char* bad : {"https://a.cn", "a.cn/path", "a.cn:80", "a .cn", "a\u3000.cn", "localhost"}) {
        auto r = web_research::check_site_domain(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "参数错误:site 只接受公开域名，不要包含协议、端口或路径");
    }
}

}  // namespace
}  // namespace qm::agent_tools

namespace qm::agent_tools {
namespace {

// ---------------------------------------------------------------------------
// Delivery gate

std::string codes_and_details(const std::vector<host_tools::DeliveryGateFinding>& findings) {
    std::string out;
    // Flattens the findings into one line each, in the order they were reported. A draft without
    // findings gives an empty string, so the tables can compare plain text.
    for (const auto& f : findings) out += f.code + "=" + f.detail + "\n";
    return out;
}

TEST(DeliveryGate, FindingsAsTheChecksSay) {
    struct Case {
        std::string title, body, expect;
    };
    // The two rows add up to 300 while the total row says 310, which triggers the mismatch
    // finding.
    const std::string table = "| 项目 | 金额 |\n|---|---:|\n| 本金 | 100 |\n| 利息 | 200 |\n| 合计 | 310 |\n";
    // In the placeholder row XXXX counts once, and "____" and "＿_＿" are the two underscore runs,
    // so "__" is too short. A heading followed by one of the same level is empty, but a subheading
    // or even an empty code block counts as content. A total of 300.005 against 300 is tolerated,
    // and a table with a single data row is not checked.
    const std::vector<Case> cases = {
        {"标题", "正文", ""},
        {"", "", "empty_title=成果标题为空\n"},
        {"标题", "XXXX TODO TODO ____ __ ＿_＿ [占位]",
         "placeholder_left=正文仍有占位符未处理：[占位]×1、XXX×1、TODO×2、连续下划线×2。请补齐，或在回复中点名告诉律师这几处需要他补\n"},
        {"标题", "## 甲\n## 乙\n内容\n", "empty_section=以下章节有标题但没有正文：甲\n"},
        {"标题", "# 一\n## 二\n内容\n", ""},
        {"标题", "## 代码\n```\n\n```\n", ""},
        {"标题", "    ## 不是标题\n", ""},
        {"标题", "# 尾\n", "empty_section=以下章节有标题但没有正文：尾\n"},
        {"标题", table, "table_total_mismatch=表格合计对不上：各行相加为 300.00，合计行写的是 310.00，请核对\n"},
        {"标题", "| a | b |\n| 1 | 100 |\n| 2 | 200 |\n| 合计 | 300.005 |\n", ""},
        {"标题", "| a | b |\n| x | 100 |\n| 合计 | 310 |\n", ""},
        {"标题", "| a | b |\n| x | 100 |\n| y | 1,200.50元 |\n| 小计 | 5 |\n| 合计 | 1300.5 |\n| 总计 | 1 |\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codes_and_details(output_gates::check_delivery_draft(c.title, c.body)), c.expect) << c.body;
    }
}

TEST(DeliveryGate, CitationMarks) {
    struct Case {
        std::string body, expect;
    };
    // Marks are counted by different number: [1], [2], [1] make 2. The references 1 and 2 are
    // found with or without a space after the colon, but an array such as [9] is none, so [3]
    // dangles. A reference to 12 does not cover [1], and [1,2] and [a] are not marks.
    const std::vector<Case> cases = {
        {"见[1]与[2]，又见[1]。", "citations_block_missing=正文有 2 处 [N] 引用标记，但结尾没有 <CITATIONS> 块，引用无法回溯\n"},
        {"见[1][2][3]\n<CITATIONS>[{\"ref\":1},{\"ref\": 2},{\"ref\":[9]}]",
         "citation_ref_dangling=以下引用标记在 <CITATIONS> 块里找不到对应来源：[3]\n"},
        {"见[1,2]与[a]", ""},
        {"见[01]\n<CITATIONS>{\"ref\":1}", ""},
        {"见[1]\n<CITATIONS>{\"ref\":12}", "citation_ref_dangling=以下引用标记在 <CITATIONS> 块里找不到对应来源：[1]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(codes_and_details(output_gates::check_citations_block("标题", c.body)), c.expect) << c.body;
}

}  // namespace
}  // namespace qm::agent_tools

namespace qm::agent_tools {
namespace {

// Compares arguments with the declared schemas without running any tool, so an unavailable tool's
// limits can be tested as well.
TEST(Definitions, CatalogSchemasRefuseWhatTheyShould) {
    auto tools = tool_sets::unavailable_catalog_tools();
    // Built with a null argument, which is enough because the test reads nothing but their names
    // and schemas.
    tools.push_back(workspace_tools::read_artifact_tool(nullptr));
    tools.push_back(workspace_tools::save_artifact_tool(nullptr));
    struct Case {
        std::string tool;
        Json args;
        bool fits;
    };
    // Many rows sit just past a limit: 250001 characters of markdown, 31 articles, 21 results, six
    // items, or a budget of 5001. Others have an unknown extra key, a value outside the allowed
    // list or a missing required key. Article numbers may mix strings and integers in one list.
    const std::vector<Case> cases = {
        {"write_case_overview_report", Json{{"markdown", "# 总览"}}, true},
        {"write_case_overview_report", Json{{"markdown", ""}}, false},
        {"write_case_overview_report", Json{{"markdown", std::string(250001, 'm')}}, false},
        {"write_case_overview_report", Json::object(), false},
        {"write_case_overview_report", Json{{"markdown", "x"}, {"extra", "y"}}, false},
        {"read_case_overview_change_set", Json::object(), true},
        {"read_case_overview_change_set", Json{{"any", "x"}}, false},
        {"query_and_track_courier", Json{{"carrier", "ems"}, {"trackingNumber", "AB1234"}}, true},
        {"query_and_track_courier", Json{{"carrier", "dhl"}, {"trackingNumber", "AB1234"}}, false},
        {"query_and_track_courier", Json{{"carrier", "ems"}, {"trackingNumber", "AB-1234"}}, false},
        {"query_and_track_courier", Json{{"carrier", "ems"}, {"trackingNumber", "AB1234"}, {"recipientPhoneSuffix", "12a4"}}, false},
        {"read_kb_file", Json{{"relative_path", "a.md"}}, true},
        {"read_kb_file", Json{{"relative_path", ""}}, false},
        {"read_artifact", Json{{"document_id", std::string(65, 'd')}}, false},
        {"save_artifact", Json{{"title", "t"}}, false},
        {"save_diligence_section_draft", Json{{"node_key", "3.1"}, {"kind", "opinion"}, {"content_md", "x"}}, false},
        {"save_diligence_section_draft", Json{{"node_key", "3.1"}, {"kind", "fact"}, {"content_md", "x"}}, true},
        {"read_diligence_section_template", Json::object(), true},
        {"inspect_court_delivery", Json{{"smsText", ""}}, false},
        {"generate_element_document", Json{{"template_id", "civil_loan"}}, true},
        {"record_custody_measure", Json{{"action", "start"}, {"measureKind", "released"}}, false},
        {"list_mobile_cases", Json::object(), true},
        {"request_manual_lookup", Json{{"site_key", "gsxt"}, {"subject", "某公司"}, {"items", Json::array({"股东"})}}, true},
        {"request_manual_lookup", Json{{"site_key", "https://gsxt.gov.cn"}, {"subject", "某公司"}, {"items", Json::array({"股东"})}}, false},
        {"adversarial_review", Json{{"goal", "找漏洞"}}, false},
        {"list_mobile_cases", Json{{"query", "x"}}, false},
        {"read_mobile_case_file", Json{{"case_query", "张三"}, {"file_query", "借条"}, {"source", "photo"}}, false},
        {"request_manual_lookup", Json{{"site_key", "zxgk"}, {"subject", "某公司"}, {"items", Json::array({"1", "2", "3", "4", "5", "6"})}}, false},
        {"request_manual_lookup", Json{{"site_key", "zxgk"}, {"subject", "某公司"}, {"items", Json::array({std::string(41, 'x')})}}, false},
        {"trace_judge_appeals", Json{{"judge_name", "王"}, {"trial_court", "某院"}, {"cause", "借款"}, {"mode", "run"}, {"budget_credits", 4}}, false},
        {"trace_judge_appeals", Json{{"judge_name", "王"}, {"trial_court", "某院"}, {"cause", "借款"}, {"mode", "run"}, {"budget_credits", 5001}}, false},
        {"trace_judge_appeals", Json{{"judge_name", "王"}, {"trial_court", "某院"}, {"cause", "借款"}, {"mode", "estimate"}}, true},
        {"law_db_get_articles", Json{{"law_name", "民法典"}, {"articles", Json(std::vector<int>(31, 1))}}, false},
        {"law_db_get_articles", Json{{"law_name", "民法典"}, {"articles", Json::array({"第一条", 2})}}, true},
        {"law_db_verify", Json{{"citations", Json::array()}}, false},
        {"law_semantic_search", Json{{"query", "欠款"}, {"k", 21}}, false},
    };
    for (const auto& c : cases) {
        auto* tool = host_tools::find_tool_by_name(tools, c.tool);
        // Stops on an unknown name, since the tool is used next; a renamed tool therefore shows up
        // as its own failure and not as a schema result.
        ASSERT_TRUE(tool) << c.tool;
        const auto problem = check_arguments_against_schema(tool->input_schema(), c.args);
        // The arguments are cut to 80 bytes in the message, because one row holds a quarter of a
        // million characters.
        EXPECT_EQ(!problem.has_value(), c.fits) << c.tool << " " << c.args.dump().substr(0, 80) << " "
                                               << problem.value_or("");
    }
}

TEST(Definitions, ExecutionReportToolsFollowTheRun) {
    struct Case {
        std::string tool;
        Json args;
        bool fits;
    };
    // These tools are built for one run, so their schemas carry that run's values. With a draft
    // the set has four tools, including the correction tool; without one it has three, including
    // save_artifact.
    auto leads = execution_tools::execution_report_tools({"leads", true, true, std::string("draft-1")});
    auto plain = execution_tools::execution_report_tools({"report", false, false, std::nullopt});
    ASSERT_EQ(leads.size(), 4u);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_TRUE(host_tools::find_tool_by_name(leads, "save_execution_report_correction")->mutates());
    // A run that corrects an existing draft must not be able to save a new document instead, so
    // save_artifact is left out.
    EXPECT_EQ(host_tools::find_tool_by_name(leads, "save_artifact"), nullptr);
    EXPECT_EQ(host_tools::find_tool_by_name(plain, "read_artifact"), nullptr);
    // The set is held by pointer, so both sets must live as long as the table. For the first run
    // section leads fits and report does not, revision 2 fits and 1 does not, and draft-2 is
    // refused because the run is bound to draft-1. In the second run the title decides whether
    // saving is allowed, and a board value may be null but not a number.
    const std::vector<std::pair<const host_tools::ToolSet*, Case>> cases = {
        {&leads, {"get_execution_workspace_context", Json{{"section", "leads"}}, true}},
        {&leads, {"get_execution_workspace_context", Json{{"section", "report"}}, false}},
        {&leads, {"save_execution_report_correction",
                  Json{{"title", "执行线索核验报告"}, {"expected_revision", 2},
                       {"changes", Json::array({Json{{"find", "旧"}, {"replace", ""}}})}}, true}},
        {&leads, {"save_execution_report_correction",
                  Json{{"title", "执行线索核验报告"}, {"expected_revision", 1}, {"changes", Json::array({Json{{"find", "旧"}, {"replace", ""}}})}}, false}},
        {&leads, {"save_execution_report_correction",
                  Json{{"title", "执行线索核验报告"}, {"expected_revision", 2}, {"content_md", "x"},
                       {"changes", Json::array({Json{{"find", "旧"}, {"replace", ""}}})}}, false}},
        {&leads, {"read_artifact", Json{{"document_id", "draft-2"}}, false}},
        {&plain, {"save_artifact", Json{{"title", "执行工作报告"}, {"content_md", "正文"}}, true}},
        {&plain, {"save_artifact", Json{{"title", "执行线索核验报告"}, {"content_md", "正文"}}, false}},
        {&plain, {"submit_execution_board_projection", Json{{"board", Json{{"申请执行人", nullptr}}}, {"zero_reason", nullptr}}, true}},
        {&plain, {"submit_execution_board_projection", Json{{"board", Json{{"申请执行人", 5}}}}, false}},
    };
    for (const auto& [set, c] : cases) {
        auto* tool = host_tools::find_tool_by_name(*set, c.tool);
        ASSERT_TRUE(tool) << c.tool;
        const auto problem = check_arguments_against_schema(tool->input_schema(), c.args);
        EXPECT_EQ(!problem.has_value(), c.fits) << c.tool << " " << c.args.dump() << " " << problem.value_or("");
    }
    using P = cross_review::AdversarialReviewProgress;
    // Tool names are turned into a general phrase, so the user does not see the internal name; the
    // name of a model is shown as it is.
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::tool_used, "web_search"}), "审查中 · 正在查阅材料");
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::tool_used, "list_case_docs"}), "审查中 · 正在翻看材料清单");
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::model_known, "k3"}), "审查中 · 模型 k3");
}

}  // namespace
}  // namespace qm::agent_tools

namespace qm::agent_tools {
namespace {

// ---------------------------------------------------------------------------
// Reply quality gate

output_gates::TurnToolCall ok_call(std::string name, std::optional<Json> preview = std::nullopt) {
    // A successful call with an optional preview. The gate looks at the name, the success flag and
    // the preview, so the call id can be the same for all.
    output_gates::TurnToolCall c;
    c.name = std::move(name);
    c.call_id = "call-1";
    c.result_preview = std::move(preview);
    c.succeeded = true;
    return c;
}

// The receipt's status, its items and its document count are set independently, which lets a test
// build a receipt whose parts do not agree.
Json court_receipt(std::string status, Json items, int count = 1) {
    return Json{{"receipt", Json{{"receiptId", "r1"}, {"receiptKind", "court_delivery_inspection"},
                                 {"targetKind", "court_delivery"}, {"status", status}, {"caseMatch", "exact"},
                                 {"documentCount", count}, {"items", items}}}};
}

// The gate compares what a reply claims with the tool calls of the turn and returns one text per
// broken rule. Each row names its situation, and the order of the expected texts matters.
TEST(QualityGate, RulesAsTheyStand) {
    const std::string web = "操作证据不足: 回复声称已经联网检索，但本轮没有真实联网工具记录；相关网络结论不能视为已核验。";
    const std::string saved = "操作证据不足: 回复声称已经保存文稿，但本轮没有真实文稿写入记录；工作区文件未确认生成。";
    const std::string download = "法院送达下载回执不足: “已下载”需要匹配的逐文书 Host 成功回执。";
    const std::string wording = "法院送达仅部分完成: 必须明确使用“部分/其中”，并绑定回执中的安全文书或原因。";
    const std::string all_done = "法院送达仅部分完成: partial/failed 回执不得表述为“全部完成”或“均已完成”。";
    const std::string courier_wording = "快递凭据状态表述不准确: 必须使用 Host 返回的稳定安全提示，不得索取或猜测凭据。";
    const std::string privacy = "隐私回执无效: Host receipt 含凭据、原文、bearer、完整号码、签名 URL、内部错误或本机路径。";
    // The success flag is left at its default, so this is a failed call that carries just the
    // fixed notice the reply is expected to repeat.
    output_gates::TurnToolCall failed_courier;
    failed_courier.name = "query_and_track_courier";
    failed_courier.error_text = "快递服务凭据暂时无法验证，请稍后重试";
    struct Case {
        std::string what, reply;
        std::vector<output_gates::TurnToolCall> calls;
        std::vector<std::string> findings;
    };
    // A claim needs a matching successful call; one that returned unavailable does not count.
    // Conditions, plans, quotations and statements attributed to others are not claims. A bare
    // "保存成功" is backed by save_artifact, while "文稿已保存" is not backed by record_appeal_deadline. A
    // failed receipt breaks two rules at once, 51 documents exceed the limit of 50, and two failed
    // courier calls give two findings.
    const std::vector<Case> cases = {
        {"nothing", "好的，下面是分析。", {}, {}},
        {"web claim", "我联网查到了判例。", {}, {web}},
        {"web backed", "我联网查到了判例。", {ok_call("web_search", Json{{"links", Json::array()}})}, {}},
        {"web unavailable", "我联网查到了判例。", {ok_call("web_search", Json{{"yuandian_unavailable", true}})}, {web}},
        {"save then", "保存成功后再告诉你。", {}, {}},
        {"save hedged", "如果保存成功，就好。", {}, {}},
        {"save attributed", "原告称归档成功。", {}, {}},
        {"save quoted", "他说“保存成功", {}, {}},
        {"bare save", "保存成功。", {}, {saved}},
        {"bare save backed", "保存成功。", {ok_call("save_artifact")}, {}},
        {"saved phrase needs a document write", "文稿已保存。", {ok_call("record_appeal_deadline")}, {saved}},
        {"doc id", "已保存 doc-ab12c3d4e5", {}, {saved}},
        {"short doc id", "已保存 doc-abc", {}, {}},
        {"position", "成果区第 2 份《起诉状》", {}, {saved}},
        {"position suggested", "建议放在成果区第 2 份《起诉状》", {}, {}},
        {"download unbacked", "送达文书已下载",
         {ok_call("inspect_court_delivery", court_receipt("failed", Json::array({Json{{"status", "failed"}}})))},
         {download, wording}},
        {"partly failed, named", "送达文书其中判决书已下载，裁定书失败",
         {ok_call("inspect_court_delivery",
                  court_receipt("partial", Json::array({Json{{"status", "ingested"}, {"displayName", "判决书"}},
                                                        Json{{"status", "failed"}, {"displayName", "裁定书"}}})))},
         {}},
        {"download backed", "送达文书已下载",
         {ok_call("inspect_court_delivery",
                  court_receipt("ingested", Json::array({Json{{"status", "downloaded_pending_rescan"}}})))},
         {}},
        {"download negated", "送达文书尚未下载", {}, {}},
        {"count over 50", "送达文书已下载",
         {ok_call("inspect_court_delivery",
                  court_receipt("ingested", Json::array({Json{{"status", "ingested"}}}), 51))},
         {download}},
        {"partial all done", "法院送达全部完成", {ok_call("inspect_court_delivery", court_receipt("partial", Json::array()))},
         {all_done}},
        {"courier paraphrase", "快递凭据好像有问题", {failed_courier, failed_courier}, {courier_wording, courier_wording}},
        {"courier verbatim", "快递服务凭据暂时无法验证，请稍后重试", {failed_courier}, {}},
        {"privacy", "好的",
         {ok_call("query_and_track_courier", Json{{"receipt", Json{{"signed_url", "x"}}}})}, {privacy}},
        {"privacy digits", "好的",
         {ok_call("inspect_court_delivery", Json{{"receipt", Json{{"note", "13800138000"}}}})}, {privacy}},
        {"privacy windows path", "好的",
         {ok_call("inspect_court_delivery", Json{{"receipt", Json{{"note", "C:\\Users\\me"}}}})}, {privacy}},
        {"privacy clean id", "好的",
         {ok_call("inspect_court_delivery", Json{{"receipt", Json{{"receiptId", "rcpt_01"}}}})}, {}},
    };
    // The privacy rows reply with a neutral word, so their findings come from the receipt alone: a
    // signed_url key, an eleven-digit number or a Windows path is enough.
    for (const auto& c : cases) EXPECT_EQ(output_gates::check_reply_quality(c.reply, c.calls), c.findings) << c.what;
}

TEST(QualityGate, EvidenceAndWrites) {
    // A call in its default state has not succeeded, so it proves nothing.
    EXPECT_FALSE(output_gates::tool_result_counts_as_verified(output_gates::TurnToolCall{}));
    EXPECT_TRUE(output_gates::tool_result_counts_as_verified(ok_call("x")));
    // The call itself succeeded, but its preview says that permission was still needed, so no
    // result stands behind it.
    EXPECT_FALSE(output_gates::tool_result_counts_as_verified(
        ok_call("x", Json{{"status", "authorization_required"}, {"reason_code", "credit_declined"}})));
    EXPECT_TRUE(output_gates::verify_result_unavailable(ok_call("verify_legal_citations", Json{{"verify_unavailable", true}})));
    EXPECT_TRUE(output_gates::turn_has_host_write({ok_call("update_case_stage")}));
    EXPECT_FALSE(output_gates::turn_has_host_write({ok_call("read_case_doc")}));
    // Each word is judged by itself: 入案 follows a negation, 下载 does not, and one remaining claim
    // is enough for true.
    EXPECT_TRUE(output_gates::has_unnegated_claim("已经下载，未入案", {"入案", "下载"}));
    // The space between 尚未 and 下载 does not hide the negation.
    EXPECT_FALSE(output_gates::has_unnegated_claim("尚未 下载", {"下载"}));
}

}  // namespace
}  // namespace qm::agent_tools

namespace qm::agent_tools {
namespace {

TEST(OwnTools, TaskPlanChecks) {
    auto plan = update_task_plan_tool();
    // Makes a plan of n equal items, so a row can vary the number, the title or the status alone.
    auto items = [](size_t n, std::string title = "读材料", std::string status = "pending") {
        Json a = Json::array();
        for (size_t i = 0; i < n; ++i) a.push_back(Json{{"title", title}, {"status", status}});
        return Json{{"items", a}};
    };
    struct Case {
        Json args;
        std::string error;
    };
    // The number of items is checked against 1 to 12, so 13 and 0 fail. Items are numbered from 1,
    // and with two bad ones the first is reported. The status is compared exactly, so DONE is
    // refused while done is valid. The long title has 61 characters, one more than allowed.
    const std::vector<Case> cases = {
        {Json::object(), "参数错误:items 必须是数组"},
        {items(13), "参数错误:items 数量必须在 1-12 条之间,实际 13 条"},
        {items(0), "参数错误:items 数量必须在 1-12 条之间,实际 0 条"},
        {items(1, "   "), "参数错误:第 1 条缺少非空 title"},
        {items(1, std::string(61 * 3, 'a').substr(0, 61)), "参数错误:第 1 条 title 超过 60 字"},
        {items(2, "读", "DONE"), "参数错误:第 1 条 status 必须是 pending/doing/done"},
    };
    for (const auto& c : cases) {
        auto r = plan->call(c.args, {});
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error().text(), c.error);
    }
    // The other side of that border: exactly 60 characters are accepted.
    EXPECT_TRUE(plan->call(items(1, std::string(60, 'a')), {}));
    // Five items, of which the second and fourth are done, give accepted 5 and done 2 in the
    // reply.
    Json five = items(5);
    five["items"][1]["status"] = "done";
    five["items"][3]["status"] = "done";
    auto ok = plan->call(five, {});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->content, R"({"accepted":5,"done":2,"note":"清单已发布到用户界面;每完成一条请再次全量提交最新状态"})");

    auto ask = ask_user_tool();
    // Even a bare string is accepted, because the answer is a fixed text that tells the model to
    // wait and does not depend on the arguments.
    EXPECT_EQ(ask->call(Json("malformed"), {})->content,
              "(已向用户发起提问,正在等待用户从选项卡片中选择或输入答案。请勿继续凭空假设,等用户回答后再继续。)");
    EXPECT_FALSE(ask->input_schema().contains("additionalProperties"));
    EXPECT_TRUE(ask->description().ends_with("\r\n"));
    // The model reads the same declaration whichever road offers the tools.
    EXPECT_EQ(ask->description().size(), 5788u);
    // The size counts bytes, so a change of wording, line endings or encoding shows up here; the
    // number has to be updated together with the text.
    EXPECT_EQ(plan->description().size(), 1884u);
    EXPECT_EQ(ask->input_schema()["properties"]["questions"]["items"]["required"], Json::array({"question"}));
}

}  // namespace
}  // namespace qm::agent_tools


namespace qm::agent_tools {
namespace {

// ---------------------------------------------------------------------------
// Default web tools, against loopback stand-ins of the two services

std::optional<std::vector<std::string>> public_address(const std::string&, uint16_t) {
    // Replaces the name lookup with a fixed public address, so the URL guard passes example hosts
    // without any DNS access.
    return std::vector<std::string>{"93.184.216.34"};
}

// Sends a search to a loopback server and follows it both ways: what the request carried, and what
// was kept of the event stream that came back.
TEST(WebTools, SearchReadsTheEventStream) {
    qm::testing::LoopbackHttpServer<> exa;
    // Shared with the handler by reference: the test sets the answer before a search and reads the
    // body of the last request after it.
    std::string last_body, answer;
    exa->Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
        last_body = req.body;
        EXPECT_EQ(req.get_param_value("tools"), "web_search_exa");
        EXPECT_EQ(req.get_header_value("x-exa-source"), "quillmark");
        res.set_content(answer, "text/event-stream");
    });
    exa.start();
    auto tool = web_research::default_web_search_tool(exa.url());
    host_tools::ToolSet set;
    set.push_back(std::move(tool));
    auto search = [&](Json args) { return dispatch_host_tool_call("id", "web_search", std::move(args), set, {}); };

    // Three results arrive in one text block. The first has no URL and the last an ftp address, so
    // just the middle one is kept.
    Json content = {{"result", {{"content", Json::array({Json{{"type", "text"},
                                                              {"text", "Title: 无链接\nText: x\nTitle: 民法典\nURL: "
                                                                       "https://flk.npc.gov.cn/a\nText: 第五百八十五条 "
                                                                       "违约金\nTitle: 旧站\nURL: ftp://old/x"}}})}}}};
    // Before the useful event come the end marker and a line that is not JSON. Both must be
    // skipped, and the carriage returns must not end up in the data.
    answer = "event: message\r\ndata: [DONE]\r\ndata: not json\r\ndata: " + core::to_json_text(content) + "\r\n";
    auto out = search(Json{{"query", "  违约金 调整 "}, {"site", "flk.npc.gov.cn"}, {"max_results", "3"}});
    ASSERT_TRUE(out.success) << out.content;
    auto result = *core::parse_json(out.content);
    // The reply shows the trimmed query alone, while the request sent out has "site:flk.npc.gov.cn
    // " in front of it. The limit was given as the string "3" and is sent as the number 3.
    EXPECT_EQ(result["query"], "违约金 调整");
    ASSERT_EQ(result["results"].size(), 1u);
    EXPECT_EQ(result["results"][0]["url"], "https://flk.npc.gov.cn/a");
    EXPECT_EQ(result["results"][0]["snippet"], "第五百八十五条 违约金");
    auto sent = *core::parse_json(last_body);
    EXPECT_EQ(sent["params"]["arguments"]["query"], "site:flk.npc.gov.cn 违约金 调整");
    EXPECT_EQ(sent["params"]["arguments"]["numResults"], 3);
    // The text keeps its indented form with the note first, so the dispatcher did not write this
    // JSON anew.
    EXPECT_TRUE(out.content.starts_with("{\n  \"_note\""));

    // A stream holding nothing but the end marker counts as an empty answer and is reported as an
    // error, not as a search without results.
    answer = "data: [DONE]\n";
    EXPECT_EQ(search(Json{{"query", "违约金"}}).error_message, "内部错误:免配置 Exa MCP 返回空响应；可改用已配置的增强搜索");
    // The three checks from here on concern the arguments: a site that is no public domain, a
    // query of 4001 characters against a limit of 4000, and a query that is blank after trimming.
    EXPECT_EQ(search(Json{{"query", "违约金"}, {"site", "localhost"}}).error_message,
              "参数错误:site 只接受公开域名，不要包含协议、端口或路径");
    EXPECT_EQ(search(Json{{"query", std::string(4001, 'q')}}).error_message, "参数错误:query 超过 4000 字符上限");
    EXPECT_EQ(search(Json{{"query", "   "}}).error_message, "参数错误:缺必填字段:query");
    // An error object inside a well-formed event must surface with the service's own message and
    // not be taken for an empty result.
    answer = "data: {\"error\":{\"message\":\"quota\"}}\n";
    EXPECT_EQ(search(Json{{"query", "违约金"}}).error_message, "内部错误:免配置 Exa MCP 错误：quota");
}

TEST(WebTools, FetchGuardsTheTargetAndMapsReaderAnswers) {
    qm::testing::LoopbackHttpServer<> jina;
    // The handler reads status and body on each request, so the test switches the server's
    // behaviour by assigning them between calls.
    int status = 200;
    std::string body, path;
    jina->Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        path = req.path;
        res.status = status;
        res.set_content(body, "text/markdown");
    });
    jina.start();
    host_tools::ToolSet set;
    // The reader's base address is the loopback server, while the guard judges the page address
    // that the model gave; the two must not be confused.
    set.push_back(web_research::default_web_fetch_tool(jina.url("/"), public_address));
    auto fetch = [&](Json args) { return dispatch_host_tool_call("id", "web_fetch", std::move(args), set, {}); };

    // The first title line is empty and has to be passed over for the second one. The 1500 filler
    // characters make the text longer than any limit used here.
    body = "Title:\nTitle: 判决公告\n\n" + std::string(1500, 'x');
    auto out = fetch(Json{{"url", "https://Example.com/news?id=1"}, {"max_chars", 500}});
    ASSERT_TRUE(out.success) << out.content;
    auto result = *core::parse_json(out.content);
    EXPECT_EQ(result["title"], "判决公告");
    EXPECT_EQ(result["url"], "https://example.com/news?id=1");
    EXPECT_EQ(result["truncated"], true);
    // The 500 characters asked for are raised to a minimum of 1000, counted in characters and not
    // bytes, and the rest is marked as truncated.
    EXPECT_EQ(core::count_scalars(result["text"].get<std::string>()), 1000u);
    // The page address is appended to the reader's own URL. The server splits off everything from
    // the question mark on as its query, so id=1 is missing from this path.
    EXPECT_EQ(path, "/https://example.com/news");

    struct Case {
        int status;
        std::string code;
    };
    // A redirect is treated as a refusal by the service, 503 as a passing fault and 429 as a rate
    // limit. The status number must appear in the message as well.
    for (const Case& c : std::vector<Case>{{302, "connector_provider_rejected"}, {503, "connector_transient_failure"},
                                           {429, "connector_rate_limited"}}) {
        status = c.status;
        auto failed = fetch(Json{{"url", "https://example.com/"}});
        EXPECT_EQ(failed.error_code, c.code) << c.status;
        EXPECT_NE(failed.error_message->find(std::to_string(c.status)), std::string::npos);
    }
    status = 200;
    // A page of nothing but white space is a passing failure although the status is 200, so the
    // model does not take it for an empty document.
    body = "  \n";
    EXPECT_EQ(fetch(Json{{"url", "https://example.com/"}}).error_code, "connector_transient_failure");
    // The last two addresses are refused by the guard before the reader is asked, with the same
    // texts as in the guard's own tests.
    EXPECT_EQ(fetch(Json{{"url", "http://127.0.0.1/"}}).error_message,
              "参数错误:拒绝读取 localhost、内网、link-local 或保留地址");
    EXPECT_EQ(fetch(Json{{"url", "https://example.com/?token=1"}}).error_message,
              "参数错误:URL 含疑似访问令牌或签名参数；不得发送给第三方读取服务");
}

}  // namespace
}  // namespace qm::agent_tools

namespace qm::agent_tools {
namespace {

TEST(ArticleNumerals, WrittenAndCut) {
    // Covers the places where written numerals are irregular: 10 is 十 and not 一十, but 110 ends in
    // 一十; a gap takes a single 零, as in 1001 and 10001, while trailing zeros take none, as in
    // 1100.
    const std::vector<std::pair<uint32_t, std::string>> table = {
        {0, "零"}, {1, "一"}, {10, "十"}, {11, "十一"}, {19, "十九"}, {20, "二十"}, {21, "二十一"}, {100, "一百"},
        {101, "一百零一"}, {110, "一百一十"}, {119, "一百一十九"}, {200, "二百"}, {1000, "一千"}, {1001, "一千零一"},
        {1010, "一千零一十"}, {1100, "一千一百"}, {1234, "一千二百三十四"}, {2020, "二千零二十"},
        {9999, "九千九百九十九"}, {10000, "一万"}, {12345, "一万二千三百四十五"}, {10001, "一万零一"}};
    for (const auto& [n, text] : table) {
        EXPECT_EQ(law_tools::to_chinese_numeral(n), text) << n;
        // The way back is tested below 10000 alone; the larger numbers are checked just for
        // writing.
        if (n < 10000) EXPECT_EQ(law_tools::parse_article_number_value("第" + text + "条"), n) << text;
    }
    // Arabic digits are read with or without the surrounding 第 and 条, so the three ways of naming
    // an article give one number.
    EXPECT_EQ(law_tools::parse_article_number_value("第585条"), 585u);
    EXPECT_EQ(law_tools::parse_article_number_value("585"), 585u);
    EXPECT_EQ(law_tools::parse_article_number_value("第甲条"), std::nullopt);

    // A small law with traps: article 2 mentions article 1 at the start of a line, a chapter
    // heading follows it, article 3 is missing, and 附则 comes after the last article.
    const std::string law =
        "# 民法典\n\n第一编 总则\n\n第一条 为了保护民事主体的合法权益，制定本法。\n\n第二条 民法调整平等主体之间的关系。\n"
        "引用第一条的规定。\n\n第二章 自然人\n\n第四条 自然人的民事权利能力一律平等。\n\n第五条 自愿原则。\n\n附则\n";
    EXPECT_EQ(law_tools::extract_article_from_fulltext(law, "第1条"), "第一条 为了保护民事主体的合法权益，制定本法。");
    // The line that cites article 1 does not begin with an article number, so it stays part of
    // article 2. The chapter heading after it ends the article and is left out.
    EXPECT_EQ(law_tools::extract_article_from_fulltext(law, "2"), "第二条 民法调整平等主体之间的关系。\n引用第一条的规定。");
    EXPECT_EQ(law_tools::extract_article_from_fulltext(law, "第四条"), "第四条 自然人的民事权利能力一律平等。");
    // The closing 附则 ends the last article just as a following article or chapter does.
    EXPECT_EQ(law_tools::extract_article_from_fulltext(law, "第五条"), "第五条 自愿原则。");
    // A missing article gives no value. Returning a neighbour instead would put the wrong text
    // behind a citation.
    EXPECT_EQ(law_tools::extract_article_from_fulltext(law, "第三条"), std::nullopt);
    EXPECT_EQ(law_tools::extract_article_from_fulltext(law, "0"), std::nullopt);
    EXPECT_EQ(law_tools::extract_article_from_fulltext(law, "9999"), std::nullopt);
    // The number is looked for in its Chinese form, 第五百八十五条, so a text whose heading uses digits
    // has no match.
    EXPECT_EQ(law_tools::extract_article_from_fulltext("第585条 数字写法", "585"), std::nullopt);
}

}  // namespace
}  // namespace qm::agent_tools
