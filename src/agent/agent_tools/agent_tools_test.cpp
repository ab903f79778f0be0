/*
 * Runs the agent's tool layer against scripted tools and checks the exact texts it produces. A
 * call goes through dispatch_host_tool_call, which turns a tool's answer or error into the text
 * for the model and an optional preview; shape_tool_result_preview is also tested alone. Hook
 * tests wrap that call with checks before and bookkeeping after, the monthly ledger test doing so
 * against the shared test database. The remaining tests pin tool declarations, argument schemas
 * and the answers of the task plan and question tools. Expected JSON is often compared as text, so
 * key order counts as well as values.
 */
#include "tools/workspace_tools/artifact_tools.h"
#include "agent/agent_tools/catalog.h"
#include "models/agent_protocol/native_host_tools.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "casework/criminal_stages/criminal_tools.h"
#include "casework/element_documents/element_documents.h"
#include "enforcement/judge_appeals/judge_appeals.h"
#include "agent/agent_tools/chat_hooks.h"
#include "agent/agent_tools/dispatcher.h"
#include "agent/agent_tools/shaping.h"
#include "agent/agent_tools/tool_definitions.h"
#include "agent/web_research/web_research.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include "foundation/db/business_db_test_support.h"
#include "foundation/db/credits_ledger.h"
#include "foundation/db/db_test_support.h"

namespace qm::agent_tools {
namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Ignores its arguments and context and gives back a copy of the stored result on each call, so
// one instance can be called repeatedly. The result may hold an error, which is how the tests make
// a tool fail without a real failing tool.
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

// Keeps the entries in the order given, and the tests on listed tool names depend on that order.
// Names are not checked for duplicates.
host_tools::ToolSet tools_of(std::vector<std::pair<std::string, ToolResult<ToolOutput>>> entries) {
    host_tools::ToolSet set;
    for (auto& [name, answer] : entries) set.push_back(std::make_unique<ScriptedTool>(name, std::move(answer)));
    return set;
}

// Leaves effects and credits_used at their defaults; tests that need them set the fields
// afterwards.
ToolOutput text_output(std::string content) {
    ToolOutput out;
    out.content = std::move(content);
    return out;
}

// ---------------------------------------------------------------------------
// Dispatcher and shaping

TEST(Dispatcher, UnknownToolNamesTheAvailableOnes) {
    // Both names must come back in registration order, joined by a slash, in the error that the
    // model reads.
    auto set = tools_of({{"read_case_doc", text_output("{}")}, {"list_case_docs", text_output("[]")}});
    auto out = dispatch_host_tool_call("c1", "foo", Json::object(), set, {});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.error_code, "invalid_arguments");
    EXPECT_EQ(out.content, core::to_json_text(Json{{"error", "参数错误:工具未注册/不可用，可用工具是 "
                                                              "read_case_doc/list_case_docs；请求工具:foo"}}));
    EXPECT_FALSE(out.result_preview);

    EXPECT_EQ(available_tool_names_text({}), "无");
    std::vector<std::pair<std::string, ToolResult<ToolOutput>>> ten;
    // Ten names go in, t0 to t9, and eight come out, so the list is capped by count as well as by
    // length.
    for (int i = 0; i < 10; ++i) ten.emplace_back("t" + std::to_string(i), text_output("{}"));
    EXPECT_EQ(available_tool_names_text(tools_of(ten)), "t0/t1/t2/t3/t4/t5/t6/t7");
    // A name of 130 characters does not fit the length budget and is left out whole, not cut, so
    // the list counts as empty. The check after this one sits exactly on the limit: 60 + 1 + 59 is
    // 120 and fits, while "/c" would need two more.
    EXPECT_EQ(available_tool_names_text(tools_of({{std::string(130, 'a'), text_output("")}})), "无");
    // The 120-character budget counts the separators.
    EXPECT_EQ(available_tool_names_text(tools_of({{std::string(60, 'a'), text_output("")},
                                                  {std::string(59, 'b'), text_output("")},
                                                  {"c", text_output("")}})),
              std::string(60, 'a') + "/" + std::string(59, 'b'));
}

TEST(Dispatcher, FailuresCarryTheirCodesAndValidJson) {
    // The flag preview says whether a preview is expected next to the error text.
    struct Case {
        HostToolError error;
        std::string code;
        std::string content;
        bool preview;
    };
    // Only the coded error repeats its code inside the JSON text and gets a preview. The missing
    // case scope has a code in the outcome but not in the text. The hint is joined straight to the
    // message, 甲 and 乙 giving 甲乙, and the quote in the last row must come out escaped.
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
        auto set = tools_of({{"t", std::unexpected(c.error)}});
        auto out = dispatch_host_tool_call("id", "t", Json{{"a", 1}}, set, {});
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.error_code, c.code);
        EXPECT_EQ(out.content, c.content);
        // Parsing the text as well catches an expected literal that is itself not valid JSON,
        // which the comparison above would let through if the output had the same flaw.
        EXPECT_TRUE(core::parse_json(out.content).has_value());
        EXPECT_EQ(out.result_preview.has_value(), c.preview);
        if (c.preview) {
            // The preview of a failure carries the code alone; the message stays in the content.
            EXPECT_EQ(*out.result_preview, Json({{"error_code", c.code}}));
        }
        // The arguments are returned with the outcome even when the call fails.
        EXPECT_EQ(out.args, Json({{"a", 1}}));
    }
}

TEST(Dispatcher, HostKeysLeaveTheModelTextAndReachThePreview) {
    // An ordinal and a read citation.
    auto set = tools_of({{"read_case_doc",
                          text_output(R"({"_host_read_ordinal":3,"doc_id":"L1","source_view_revision":2,"title":"起诉状"})")}});
    // The answer holds no document_link_id, so the citation must take "L1" from doc_id. The
    // ordinal has to vanish from the content and turn up in the citation, while
    // source_view_revision stays visible to the model.
    auto out = dispatch_host_tool_call("id", "read_case_doc", Json::object(), set, {});
    ASSERT_TRUE(out.success);
    EXPECT_EQ(out.content, R"({"doc_id":"L1","source_view_revision":2,"title":"起诉状"})");
    ASSERT_TRUE(out.result_preview);
    EXPECT_EQ((*out.result_preview)["citation"]["_host_read_ordinal"], 3);
    EXPECT_EQ((*out.result_preview)["citation"]["document_link_id"], "L1");

    struct Case {
        std::string raw, visible;
    };
    // An ordinal given as a string is not taken as a host key and stays. Text that is not JSON
    // passes unchanged even when it mentions a host key. A receipt at the top level is removed and
    // the remaining keys come out sorted; one nested inside articles stays, though the keys around
    // it are sorted too. The array keeps its inner space, so it was not written out again.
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

TEST(Dispatcher, EffectsShapeThePreview) {
    // The text is deliberately not JSON: the preview must then come from the effect alone, and the
    // content must pass through unchanged.
    ToolOutput written = text_output("not json");
    written.effects.push_back(host_tools::WrittenDocumentId{"doc-9"});
    written.credits_used = 4;
    auto out = dispatch_host_tool_call("id", "save_artifact", Json::object(), tools_of({{"save_artifact", written}}), {});
    ASSERT_TRUE(out.result_preview);
    EXPECT_EQ(*out.result_preview, Json({{"written_document_id", "doc-9"}}));
    EXPECT_EQ(out.credits_used, 4u);
    EXPECT_EQ(out.content, "not json");

    ToolOutput gated = text_output(R"({"yuandian_unavailable":true,"provider":"yuandian"})");
    // Each finding is built as detail first, then code, but is printed with its code first. The
    // preview joins this effect with the provider and unavailable fields read from the text, and
    // adds a status that the text did not have.
    gated.effects.push_back(host_tools::DeliveryGateFindings{{{"缺少引用", "citations_missing"}}});
    auto g = dispatch_host_tool_call("id", "x", Json::object(), tools_of({{"x", gated}}), {});
    ASSERT_TRUE(g.result_preview);
    EXPECT_EQ(core::to_json_text(*g.result_preview),
              R"({"delivery_gate_findings":[{"code":"citations_missing","detail":"缺少引用"}],"provider":"yuandian",)"
              R"("status":"unavailable","yuandian_unavailable":true})");
}

// Feeds raw answers straight to the shaper, without dispatch, so no effects take part. The tool
// name matters as much as the text: the same fields may give a citation, a list of laws, a status
// or nothing at all.
TEST(Shaping, PreviewFamilies) {
    struct Case {
        std::string tool, raw;
        // No value means that the answer must yield no preview.
        std::optional<std::string> preview;
    };
    // Longer than the 800 characters that a citation excerpt keeps, so the matching row proves the
    // cut.
    const std::string long_excerpt(1000, 'x');
    // For citations, a document_link_id of the wrong type (5) falls back to doc_id, but a blank
    // string does not and gives no preview. Revisions 0 and 2.5 are refused, while page number -1
    // is passed on as it is. An attachment id with a dot is refused and one with outer spaces is
    // trimmed. A local_source under raw/yuandian-cache/ reads as cache, and two judgments in one
    // answer give no case preview. Of the two reason codes sent with an unavailable notice,
    // all_keys_exhausted is kept and same_query is dropped.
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
        // A judgment's cited articles travel beside its receipt and case fields.
        {"get_case_detail",
         R"({"_quillmark_cite_receipt":{"k":"r1"},"data":[{"jbdw":"某法院","yyft":[{"fgmc":"民法典","ftnum":"585"}]}]})",
         R"({"court":"某法院","detail_citation":{"k":"r1"},"laws":[{"article":"585","excerpt":null,"law":"民法典",)"
         R"("non_current":false,"regulation_id":null,"version":null}],"truncated":false})"},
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
    for (const auto& c : cases) {
        auto preview = shape_tool_result_preview(c.tool, c.raw);
        // Stopping here on a mismatch is what makes the dereference of c.preview below valid: once
        // both sides agree, a present preview implies a present expectation.
        ASSERT_EQ(preview.has_value(), c.preview.has_value()) << c.tool << " " << c.raw;
        if (preview) {
            EXPECT_EQ(core::to_json_text(*preview), *c.preview) << c.tool << " " << c.raw;
        }
    }
    // Eleven articles: the first ten, marked as cut.
    Json many = Json::array();
    // Eleven is one more than the shaper keeps, the smallest input that sets the truncated mark.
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
    // Checking the start and the end of each text pins the key order: description opens the
    // function object and type closes the definition. Comparing parsed values would not notice a
    // change of order.
    for (const auto& d : defs) {
        const std::string text = core::to_json_text(d);
        EXPECT_TRUE(text.starts_with(R"({"function":{"description":)")) << text;
        EXPECT_TRUE(text.ends_with(R"("type":"function"})")) << text;
    }
    const auto specs = host_tool_specs(tools);
    // The catalog order is part of what is tested: the first spec has to be read_kb_file.
    EXPECT_EQ(specs.front()["name"], "read_kb_file");
    EXPECT_EQ(specs.front()["mutating"], false);
    // The fingerprint is the first 12 characters of its input. An empty or exactly 12 character
    // input comes back whole, and 64 characters are cut to 12.
    EXPECT_EQ(short_cache_fingerprint(""), "");
    EXPECT_EQ(short_cache_fingerprint("0123456789ab"), "0123456789ab");
    EXPECT_EQ(short_cache_fingerprint(std::string(64, 'f')), std::string(12, 'f'));
}

TEST(Definitions, UnavailableToolsAnswerPlainly) {
    auto tools = tool_sets::unavailable_catalog_tools();
    const auto names = tool_sets::unavailable_catalog_tool_names();
    // The loop goes over the names, so equal counts guard against a tool that has no entry in the
    // name list and would otherwise go untested.
    ASSERT_EQ(names.size(), tools.size());
    for (const auto& name : names) {
        auto out = dispatch_host_tool_call("id", name, Json::object(), tools, {});
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.error_code, "tool_unavailable");
        EXPECT_EQ(out.error_message, "本工具所属的功能尚未接入（" + name + "）");
    }
    // A placeholder keeps the declaration of the real tool: calling it merely answers
    // tool_unavailable, yet it still reports that it mutates.
    EXPECT_TRUE(host_tools::find_tool_by_name(tools, "submit_case_overview_projection")->mutates());
    EXPECT_EQ(host_tools::find_tool_by_name(tools, "drafting_export_word"), nullptr) << "the writing workspaces' own";
    EXPECT_EQ(host_tools::find_tool_by_name(tools, "edit_artifact"), nullptr);
    EXPECT_EQ(host_tools::find_tool_by_name(tools, "list_installed_skills"), nullptr) << "the skill library's own";
    // Built tools are offered by their own tool sets, never by a second
    // definition here.
    for (const char* built : {"trace_judge_appeals", "scout_opposing_lawyer", "record_criminal_stage",
                              "record_custody_measure", "record_custody_deadline", "list_element_templates"})
        EXPECT_EQ(host_tools::find_tool_by_name(tools, built), nullptr) << built;
    // The manual lookup reads the same in the workbench and in the
    // independent runtime.
    const auto* lookup = host_tools::find_tool_by_name(tools, "request_manual_lookup");
    // Both lookups return pointers that are null for an unknown name, so each is asserted before
    // its description is read.
    ASSERT_TRUE(lookup);
    const auto* runtime_lookup = agent_protocol::find_native_host_tool("request_manual_lookup");
    ASSERT_TRUE(runtime_lookup);
    EXPECT_EQ(lookup->description(), runtime_lookup->description);
    // The same schema, whatever order each table writes its keys in.
    EXPECT_EQ(nlohmann::json::parse(lookup->input_schema().dump()),
              nlohmann::json::parse(runtime_lookup->parameters.value.dump()));
    // So does the material index search of a diligence project.
    const auto diligence_entry = std::ranges::find_if(
        catalog_entries_json(), [](const Json& e) { return e.at("name") == "search_case_docs"; });
    // The iterator from the search above is compared with the end of a second call, which works
    // only while catalog_entries_json returns a reference to one lasting table.
    ASSERT_NE(diligence_entry, catalog_entries_json().end());
    const auto* runtime_search = agent_protocol::find_native_host_tool("search_case_docs");
    ASSERT_TRUE(runtime_search);
    EXPECT_EQ(diligence_entry->at("description").get<std::string>(), runtime_search->description);
    // Parsing both dumps into nlohmann::json, which keeps object keys sorted, takes key order out
    // of the comparison. The descriptions above are compared as exact text instead.
    EXPECT_EQ(nlohmann::json::parse(diligence_entry->at("input_schema").dump()),
              nlohmann::json::parse(runtime_search->parameters.value.dump()));
    // The carriage returns belong to this description. Normalizing line endings where the text is
    // defined would break these two checks.
    EXPECT_NE(lookup->description().find("信用中国等**没有稳定接口或拦程序化访问**的官方站点\r\n"), std::string::npos);
    EXPECT_TRUE(lookup->description().ends_with("\r\n- 只在尽调场景可见\r\n"));
    // Here the rule is the reverse of the manual lookup: no carriage return anywhere and no final
    // newline.
    const std::string element = host_tools::find_tool_by_name(tools, "generate_element_document")->description();
    EXPECT_EQ(element.find('\r'), std::string::npos);
    EXPECT_FALSE(element.ends_with("\n"));
    // Built with no value and false, the tool declares an empty properties object; the key must be
    // present all the same.
    EXPECT_EQ(element_documents::element_document_tool(std::nullopt, false)->input_schema()["properties"], Json::object());
    const auto research = web_research::web_research_tools({}, true, true);
    EXPECT_FALSE(host_tools::find_tool_by_name(research, "exa_search")->input_schema().contains("additionalProperties"));
    EXPECT_TRUE(host_tools::find_tool_by_name(tools, "query_and_track_courier")->mutates());
    EXPECT_FALSE(host_tools::find_tool_by_name(tools, "read_case_overview_change_set")->mutates());

    host_tools::ToolSet visual;
    // This tool is given its own code and message. The code shows up in the outcome, but the JSON
    // text for the model holds the message alone, and the unexpected argument does not change the
    // answer.
    visual.push_back(unavailable_visual_material_tool("visual_no_candidate", "当前工作台没有可识图的材料"));
    auto out = dispatch_host_tool_call("id", "inspect_visual_material", Json{{"anything", 1}}, visual, {});
    EXPECT_EQ(out.error_code, "visual_no_candidate");
    EXPECT_EQ(out.content, R"({"error":"当前工作台没有可识图的材料"})");
}

// ---------------------------------------------------------------------------
// Chat hooks

class RecordingHook final : public ChatHook {
public:
    // The log is borrowed and has to outlive the hook. Several hooks can write to one log, which
    // makes their relative order visible.
    RecordingHook(std::string name, std::optional<std::string> refusal, std::vector<std::string>* log)
        : name_(std::move(name)), refusal_(std::move(refusal)), log_(log) {}
    std::string name() const override { return name_; }
    // Writes its entry before answering, so a hook that refuses still appears in the log.
    std::optional<std::string> pre_tool_call(std::string_view, const Json&, const HookContext&) const override {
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

// The database belongs to the test support, so the deleter does nothing; the shared pointer exists
// only to match the type that the hook context wants.
std::shared_ptr<const db::V5Database> shared_db() {
    return std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(), [](const auto*) {});
}

TEST(ChatHooks, DefaultListOrder) {
    auto hooks = default_chat_hooks();
    std::vector<std::string> names;
    for (const auto& h : hooks) names.push_back(h->name());
    // Hooks are asked in list order and the first refusal ends the chain, so moving an entry
    // changes which hooks run after a refusal.
    EXPECT_EQ(names, (std::vector<std::string>{"credits_guard", "kb_hit_ratio", "cost_estimate", "cache_stats"}));
}

TEST(ChatHooks, RefusalStopsTheChainAndTheCall) {
    std::vector<std::string> log;
    ChatHookList hooks;
    // The first hook refuses, so the second must not be asked at all.
    hooks.push_back(std::make_unique<RecordingHook>("a", "不行", &log));
    hooks.push_back(std::make_unique<RecordingHook>("b", std::nullopt, &log));
    auto set = tools_of({{"t", text_output("{}")}});
    HookContext ctx;
    auto out = run_hooked_tool_call(hooks, ctx, "id", "t", Json::object(), set, {});
    // A single entry proves three things: hook b was skipped, the tool did not run, and a refused
    // call gets no post hooks.
    EXPECT_EQ(log, (std::vector<std::string>{"pre:a"}));
    EXPECT_EQ(out.error_code, "policy_denied");
    EXPECT_EQ(out.error_message, "不行");
    EXPECT_EQ(out.content, R"({"error":"不行"})");
    // Nothing ran between start and finish, so a refusal carries one timestamp for both.
    EXPECT_EQ(out.started_at_ms, out.finished_at_ms);

    log.clear();
    ChatHookList passing;
    passing.push_back(std::make_unique<RecordingHook>("a", std::nullopt, &log));
    // A tool that fails is a different matter from a refusal: the call took place, so the post
    // hook has to run.
    auto failing = tools_of({{"t", std::unexpected(HostToolError::internal("x"))}});
    out = run_hooked_tool_call(passing, ctx, "id", "t", Json::object(), failing, {});
    EXPECT_EQ(log, (std::vector<std::string>{"pre:a", "post:a"}));
    EXPECT_FALSE(out.success);
    // With no hooks there is nobody to refuse, so the call may go ahead.
    EXPECT_TRUE(run_pre_hooks({}, "t", Json::object(), ctx) == std::nullopt);
}

TEST(ChatHooks, CreditsGuardAgainstTheMonthlyLedger) {
    core::ManualClock clock;
    // The limit for the month is 100 credits; the figures below are worked out from it.
    HookContext ctx = new_hook_context(shared_db(), 100, clock);
    // The remainder is 0, 1 or 2, so the month is always 10, 11 or 12 and keeps two digits. A
    // process id of 100 leaves 1 and gives 2031-11.
    ctx.year_month = "2031-" + std::to_string(10 + ::getpid() % 3);  // a month no other test writes
    // An earlier run with the same remainder may have left a row, and its credits would shift the
    // sums below.
    db::testing::exec_on(db::testing::shared_business_database(),
                         "DELETE FROM yuandian_credits_monthly WHERE year_month = '" + ctx.year_month + "'");
    auto hooks = default_chat_hooks();
    // Makes an estimator that answers n whatever the tool and arguments. The number is captured by
    // value because the returned function outlives the call that made it.
    auto estimate = [](uint32_t n) { return [n](std::string_view, const Json&) { return n; }; };

    // Nothing used yet: no row counts as 0.
    ctx.estimate_credits = estimate(100);
    EXPECT_FALSE(run_pre_hooks(hooks, "search_laws", Json::object(), ctx));
    ASSERT_TRUE(db::record_paid_call(db::testing::shared_business_database(), ctx.year_month, 95, "2031-01-01T00:00:00+00:00"));
    // 95 of 100 credits are used, so 5 remain and an estimate of 5 just fits. The next estimate,
    // 10, does not, and the refusal must name both figures and the limit.
    ctx.estimate_credits = estimate(5);
    EXPECT_FALSE(run_pre_hooks(hooks, "search_laws", Json::object(), ctx));
    ctx.estimate_credits = estimate(10);
    EXPECT_EQ(run_pre_hooks(hooks, "search_laws", Json::object(), ctx),
              "本月元典积分余额不足以执行本工具(剩余 5,预计最多 10 分,月度上限 100)。请先用本地 KB 工具"
              "(search_local_kb / read_kb_file)；如需调整月度上限，到「设置 → 外部服务 → 元典积分」改。");
    // The same estimate does not stop get_law_article, so the guard looks at the tool and not just
    // at the sum.
    EXPECT_FALSE(run_pre_hooks(hooks, "get_law_article", Json::object(), ctx));
    ctx.estimate_credits = estimate(0);
    EXPECT_FALSE(run_pre_hooks(hooks, "search_laws", Json::object(), ctx));
    ctx.estimate_credits = estimate(10);
    // Without a limit the guard lets through the very estimate that it refused before.
    ctx.yuandian_monthly_credit_limit.reset();
    EXPECT_FALSE(run_pre_hooks(hooks, "search_laws", Json::object(), ctx));

    // After calls: a failure changes nothing, a hit counts as a hit only.
    run_post_hooks(hooks, "search_laws", {"{}", 7, false}, false, ctx);
    // After the text come the credits, the hit flag and, where given, the flag for credits already
    // settled. A hit adds 1 to kb_hits and its 5 credits are not charged.
    run_post_hooks(hooks, "search_laws", {"{}", 5, true}, true, ctx);
    run_post_hooks(hooks, "search_laws", {"{}", 0, false}, true, ctx);
    run_post_hooks(hooks, "search_laws", {"{}", 3, false}, true, ctx);
    // Credits the connector ledger settled are in the month already.
    run_post_hooks(hooks, "search_laws", {"{}", 4, false, true}, true, ctx);
    auto month = db::read_credits_month(db::testing::shared_business_database(), ctx.year_month);
    ASSERT_TRUE(month && *month);
    // 95 recorded earlier plus the 3 of the one paid call that was not yet settled. The failed 7,
    // the hit's 5 and the settled 4 must not show up here.
    EXPECT_EQ((*month)->credits_used, 98);
    EXPECT_EQ((*month)->kb_hits, 1);
    const HookStats s = ctx.stats->snapshot();
    EXPECT_EQ(s.successful_calls, 4u);
    EXPECT_EQ(s.kb_hits, 1u);
    // The run's own counters do include the settled call: 3 + 4 makes 7 credits over 2 paid calls.
    // The call with 0 credits counts as successful but not as paid.
    EXPECT_EQ(s.paid_calls, 2u);
    EXPECT_EQ(s.credits_used, 7u);

    // Lowered cap: the remaining credits show as 0.
    ctx.yuandian_monthly_credit_limit = 50;
    // With 98 used and a cap of 50 the difference is negative, and the message must show 0. The
    // estimate is still the 10 set above, since 0 would not be refused.
    auto refusal = run_pre_hooks(hooks, "search_laws", Json::object(), ctx);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("剩余 0,"), std::string::npos);
}

TEST(ChatHooks, CostEstimateAndSaturation) {
    HookContext ctx;
    auto hooks = default_chat_hooks();
    run_summary_hooks(hooks, {1'000'000, 250'000}, ctx);
    EXPECT_DOUBLE_EQ(ctx.stats->snapshot().estimated_cost, 2.0);
    // Missing token counts add nothing, so the input total stays at the first figure.
    run_summary_hooks(hooks, {std::nullopt, std::nullopt}, ctx);
    EXPECT_EQ(ctx.stats->snapshot().input_tokens, 1'000'000u);

    // 16 below the top of the 32-bit range, so adding 100 would wrap around; the counter has to
    // stop at its maximum.
    ctx.stats->update([](HookStats& s) { s.credits_used = 0xFFFFFFF0u; });
    HookContext shared;
    // The second context holds the same stats object, so what is counted through it must be
    // visible through the first.
    shared.stats = ctx.stats;
    run_post_hooks(hooks, "x", {"", 100, false}, true, shared);
    EXPECT_EQ(ctx.stats->snapshot().credits_used, 0xFFFFFFFFu);

    // The exception must not leave update. It marks the stats as broken, and from then on the
    // snapshot reads zero and summaries add nothing.
    ctx.stats->update([](HookStats&) { throw std::runtime_error("broken"); });
    EXPECT_TRUE(ctx.stats->broken());
    run_summary_hooks(hooks, {5, 5}, ctx);
    EXPECT_EQ(ctx.stats->snapshot().input_tokens, 0u);
}

TEST(ChatHooks, CreditEstimates) {
    // For this tool the estimate depends on the arguments: 10 with the profile mode, 1 without a
    // mode. Reading a case document is estimated at 0.
    EXPECT_EQ(default_tool_credit_estimate("enterprise_search", Json{{"mode", "profile"}}), 10u);
    EXPECT_EQ(default_tool_credit_estimate("enterprise_search", Json::object()), 1u);
    EXPECT_EQ(default_tool_credit_estimate("get_case_detail", Json::object()), 10u);
    EXPECT_EQ(default_tool_credit_estimate("read_case_doc", Json::object()), 0u);
}

}  // namespace
}  // namespace qm::agent_tools

namespace qm::agent_tools {
namespace {

TEST(Definitions, CatalogSchemasRefuseWhatTheyShould) {
    auto tools = tool_sets::unavailable_catalog_tools();
    // Null databases are enough because the test reads schemas and never calls a tool.
    tools.push_back(workspace_tools::read_artifact_tool(nullptr));
    tools.push_back(workspace_tools::save_artifact_tool(nullptr));
    // The set is a temporary that the loop keeps alive, and its tools are moved out because a tool
    // set owns them through unique pointers.
    for (auto& tool : criminal_stages::criminal_write_tool_set(std::nullopt)) tools.push_back(std::move(tool));
    for (auto& tool : judge_appeals::judge_reference_tool_set(std::nullopt, nullptr)) tools.push_back(std::move(tool));
    struct Case {
        std::string tool;
        Json args;
        bool fits;
    };
    // The refused rows cover a missing field, an extra field, a wrong enumeration value, a
    // pattern, and lengths or counts out of range. For example, tracking number AB1234 passes and
    // AB-1234 does not. In run mode a budget of 4 is too low and 5001 too high, while estimate
    // mode needs no budget. An article list may mix names and numbers, but 31 entries are too
    // many.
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
        ASSERT_TRUE(tool) << c.tool;
        const auto problem = check_arguments_against_schema(tool->input_schema(), c.args);
        // The checker returns a problem or nothing, so having no problem means that the arguments
        // fit. The printed arguments are cut to 80 bytes because one row holds 250001 characters.
        EXPECT_EQ(!problem.has_value(), c.fits) << c.tool << " " << c.args.dump().substr(0, 80) << " "
                                               << problem.value_or("");
    }
}

}  // namespace
}  // namespace qm::agent_tools

namespace qm::agent_tools {
namespace {

TEST(OwnTools, TaskPlanChecks) {
    auto plan = update_task_plan_tool();
    // Builds n identical items, so a case differs from a valid plan only in the parameter it
    // changes.
    auto items = [](size_t n, std::string title = "读材料", std::string status = "pending") {
        Json a = Json::array();
        for (size_t i = 0; i < n; ++i) a.push_back(Json{{"title", title}, {"status", status}});
        return Json{{"items", a}};
    };
    struct Case {
        Json args;
        std::string error;
    };
    // Item numbers in the messages count from 1, and when two items are wrong the first is the one
    // reported. Status is case sensitive, so DONE is refused. The title in the fifth row is 61
    // letters long, one above the limit.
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
    // The partner of the 61 letter case: exactly 60 is accepted.
    EXPECT_TRUE(plan->call(items(1, std::string(60, 'a')), {}));
    // Two of the five items are set to done, which the answer below must count.
    Json five = items(5);
    five["items"][1]["status"] = "done";
    five["items"][3]["status"] = "done";
    auto ok = plan->call(five, {});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->content, R"({"accepted":5,"done":2,"note":"清单已发布到用户界面;每完成一条请再次全量提交最新状态"})");

    auto ask = ask_user_tool();
    // Even a bare string as arguments gets the waiting text, so malformed arguments do not turn
    // into an error here.
    EXPECT_EQ(ask->call(Json("malformed"), {})->content,
              "(已向用户发起提问,正在等待用户从选项卡片中选择或输入答案。请勿继续凭空假设,等用户回答后再继续。)");
    EXPECT_FALSE(ask->input_schema().contains("additionalProperties"));
    EXPECT_TRUE(ask->description().ends_with("\r\n"));
    // The model reads the same declaration whichever road offers the tools.
    EXPECT_EQ(ask->description().size(), 5788u);
    // This size and the one above count bytes, not characters. A change of wording, or of line
    // endings, means that the number has to be updated too.
    EXPECT_EQ(plan->description().size(), 1884u);
    EXPECT_EQ(ask->input_schema()["properties"]["questions"]["items"]["required"], Json::array({"question"}));
}

}  // namespace
}  // namespace qm::agent_tools
