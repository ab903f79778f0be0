// The cross-examination opinion's acceptance gate over a settled run's
// record, the chain of two gates, and a real run held to the gate: our
// runtime against the fake model, settling with and without the reads.
#include "assembly/run_contract/acceptance_gates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_run/acceptance.h"
#include "agent/agent_run/controls.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_run/run_test_support.h"
#include "foundation/core/json.h"
#include "fakes/chat_completions_fake.h"

namespace qm::run_contract {
namespace {

using agent_run::SettledRunRecord;
using agent_run::SettledToolCall;
using core::Json;

// The gate compares the saved title with this exact text, book-title marks included; the row
// titled "质证意见" is rejected for it.
const std::string kTitle = "《辩方审查报告（整合质证意见）》";

// A report that satisfies the structure check: one charge with its four numbered sections, then
// the appendix with its three parts. It mentions no law or case, so it passes with doc citations
// alone. Text added here that cites a law would make the doc-only rows fail.
std::string report_body() {
    return "# 辩方审查报告（整合质证意见）\n\n## 第一起 盗窃\n### 一、控方指控概述\n指控内容。\n"
           "### 二、相关证据逐份摘录\n#### 证据1 询问笔录\n"
           "来源：材料名：询问笔录；卷宗/文件：卷一；页码：12；日期：2024-03-01\n摘录正文。\n"
           "### 三、三性质证意见\n真实性存疑。\n### 四、围绕构成要件的辩方分析论证\n分级结论：证据不足。\n"
           "## 全案附录\n### 跨事实证据链\n链条。\n### 非法证据排除建议\n建议。\n### 通用书证\n书证。\n";
}
// The report with `mention` in its first section's charge summary.
std::string report_citing(std::string_view mention) {
    // The sentence replaced must stay in report_body(): if find() missed it, replace() would throw
    // for a position past the end. With "根据刑法第二百六十四条" the sentence becomes "指控内容，根据刑法第二百六十四条。",
    // which leaves the headings and the source line untouched.
    std::string body = report_body();
    const std::string plain = "指控内容。";
    return body.replace(body.find(plain), plain.size(), "指控内容，" + std::string(mention) + "。");
}
// The items are the whole JSON array, brackets included, since nothing but the tags is added
// around them.
std::string with_citations(std::string body, std::string_view items) {
    return body + "<CITATIONS>" + std::string(items) + "</CITATIONS>";
}

// An empty id becomes no id at all, so a row can record a call that no citation could name.
SettledToolCall ok(std::string tool, std::string id = {}, Json args = Json::object()) {
    return {std::move(tool), true, std::move(args), id.empty() ? std::nullopt : std::optional<std::string>(id)};
}
SettledToolCall failed(std::string tool, std::string id = {}) {
    SettledToolCall c = ok(std::move(tool), std::move(id));
    c.success = false;
    return c;
}
// Two saves in one row share the id "call-save". That does no harm, because the gate picks the
// save by tool name and position, and no citation in these rows names that id.
SettledToolCall save(std::string content, bool success = true, std::string title = kTitle) {
    SettledToolCall c = ok("save_artifact", "call-save", Json{{"title", title}, {"content_md", content}});
    c.success = success;
    return c;
}

// The reads every opinion needs, then what a row adds.
SettledRunRecord run_of(std::vector<SettledToolCall> more, bool question_pending = false) {
    // The two reads come first and succeed, so a row built on this gets past the reading rules and
    // is judged on what it adds. Rows about the reads themselves build their record by hand.
    SettledRunRecord run;
    run.tool_calls = {ok("list_case_docs", "call-list"), ok("read_case_doc", "call-read")};
    for (auto& c : more) run.tool_calls.push_back(std::move(c));
    run.question_pending = question_pending;
    return run;
}

// Walks the gate's rules from first to last. Most rejected rows satisfy the rules before the one
// they test, so the exact text expected also pins the order of the checks.
TEST(CrossExaminationGate, EachRuleInItsOrder) {
    const std::string body = report_body();
    // The baseline that passes: a doc citation needs no call id, and the body cites no law. The
    // question, failed-save and wrong-title rows reuse it, so their rejection comes from the one
    // thing they change.
    const std::string doc_only = with_citations(body, R"([{"ref":1,"type":"doc","source":"询问笔录"}])");
    const std::string cites_law = report_citing("根据刑法第二百六十四条");
    // The extra text is spliced in before the closing brace, so it must be empty or begin with a
    // comma. An empty one gives a law citation with a source but no call id.
    auto law_citation = [&](std::string_view extra) {
        return with_citations(cites_law, std::string(R"([{"ref":1,"type":"law","source":"刑法第二百六十四条")") +
                                             std::string(extra) + "}]");
    };
    // The spaces around the id are deliberate: the row backed by search_laws passes only because
    // the gate trims them before comparing with "call-law".
    const std::string law_backed = law_citation(R"(,"tool_call_id":" call-law ")");
    struct Row {
        std::string name;
        SettledRunRecord run;
        std::optional<std::string> rejection;
    };
    // Here the listing failed while the read and the save succeeded, which shows that a failed
    // call does not count as a listing.
    SettledRunRecord unread;
    unread.tool_calls = {failed("list_case_docs"), ok("read_case_doc"), save(doc_only)};
    SettledRunRecord listed_only;
    // The saved text would break the structure rule too; expecting the missing read instead shows
    // that the content is not looked at until the reads are settled.
    listed_only.tool_calls = {ok("list_case_docs"), save("not even a report")};
    // The citation rows reuse one saved text and vary the call behind it. The padded "call-law"
    // citation is rejected as unlinked when that call failed, rejected as incompatible when it was
    // search_cases_normal, and accepted when it was search_laws. The case rows mirror this with
    // get_case_detail and get_law_article.
    const std::vector<Row> rows = {
        {"ended on a question", run_of({save(doc_only)}, true),
         "出质证意见不得以 ask_user 作为中间态结算；缺项必须标待核实并在本轮交付。"},
        {"the listing failed", unread, "缺少出质证意见材料目录读取: 应先成功调用 list_case_docs。"},
        {"listed, never read", listed_only, "缺少出质证意见材料深读: 应至少成功调用 read_case_doc。"},
        {"nothing saved", run_of({}),
         "未落 artifact: 出质证意见必须成功调用 save_artifact 保存《辩方审查报告（整合质证意见）》 。"},
        {"an earlier save does not stand for a failed last one", run_of({save(doc_only), save(doc_only, false)}),
         "最后一次 save_artifact 未成功：出质证意见不得以更早的保存结果代替本轮最终成果。"},
        {"no title", run_of({ok("save_artifact", "s", Json{{"content_md", doc_only}})}),
         "出质证意见 save_artifact 缺少 title。"},
        {"arguments not an object", run_of({ok("save_artifact", "s", Json::array({kTitle}))}),
         "出质证意见 save_artifact 缺少 title。"},
        {"no content", run_of({ok("save_artifact", "s", Json{{"title", kTitle}, {"content_md", 3}})}),
         "出质证意见 save_artifact 缺少 content_md。"},
        {"an unclosed citations block", run_of({save(body + "<CITATIONS>[]")}),
         "出质证意见的 <CITATIONS> 必须唯一且完整闭合。"},
        {"another title", run_of({save(doc_only, true, "质证意见")}),
         "出质证意见 artifact 标题必须精确为《辩方审查报告（整合质证意见）》。"},
        {"only doc citations and no law in the body", run_of({save(doc_only)}), std::nullopt},
        {"the body cites a law, only doc citations",
         run_of({save(with_citations(cites_law, R"([{"ref":1,"type":"doc","source":"询问笔录"}])"))}),
         "出质证意见实际援引法条或案例时，必须附来源非空的 law/case citation；doc citation 不替代法律引用。"},
        {"a law citation without a call id", run_of({ok("search_laws", "call-law"), save(law_citation(""))}),
         "出质证意见的 law citation 缺少非空 tool_call_id，无法关联成功回执。"},
        {"a blank call id", run_of({ok("search_laws", "call-law"), save(law_citation(R"(,"tool_call_id":"  ")"))}),
         "出质证意见的 law citation 缺少非空 tool_call_id，无法关联成功回执。"},
        {"the call it names failed", run_of({failed("search_laws", "call-law"), save(law_backed)}),
         "出质证意见的 law citation tool_call_id 未关联到成功工具回执。"},
        {"a law backed by a case search", run_of({ok("search_cases_normal", "call-law"), save(law_backed)}),
         "出质证意见的 law citation tool_call_id 对应工具与引用类型不相容。"},
        {"a law backed by a law search", run_of({ok("search_laws", "call-law"), save(law_backed)}), std::nullopt},
        {"a case backed by a case read",
         run_of({ok("get_case_detail", "call-case"),
                 save(with_citations(report_citing("参照指导性案例第27号"),
                                     R"([{"ref":1,"type":"case","source":"指导性案例27号","tool_call_id":"call-case"}])"))}),
         std::nullopt},
        {"a case backed by a law read",
         run_of({ok("get_law_article", "call-case"),
                 save(with_citations(report_citing("参照指导性案例第27号"),
                                     R"([{"ref":1,"type":"case","source":"指导性案例27号","tool_call_id":"call-case"}])"))}),
         "出质证意见的 case citation tool_call_id 对应工具与引用类型不相容。"},
    };
    for (const auto& row : rows) {
        // The free function and the gate object must give the same answer on each row, so a gate
        // that stopped delegating would show here. The row's name is printed because the loop
        // shares one line number.
        EXPECT_EQ(check_cross_examination_delivery(row.run), row.rejection) << row.name;
        EXPECT_EQ(cross_examination_acceptance_gate()->check(row.run), row.rejection) << row.name;
    }
}

// A gate that counts its checks and answers what it is told.
class CountingGate final : public agent_run::RunAcceptanceGate {
 public:
    explicit CountingGate(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    std::optional<std::string> check(const SettledRunRecord&) const override {
        // check() is const in the gate interface, so the counter has to be mutable to be raised
        // here.
        ++checks;
        return answer_;
    }
    mutable int checks = 0;

 private:
    std::optional<std::string> answer_;
};

// An empty record makes the opinion's gate answer with the missing listing, a text unlike the
// first gate's. The answer therefore tells which gate spoke, and the counter tells how often the
// first was asked.
TEST(CrossExaminationGate, ChainsAfterAnExistingGate) {
    const SettledRunRecord unlisted;  // no call at all
    const std::string missing_listing = "缺少出质证意见材料目录读取: 应先成功调用 list_case_docs。";

    // The existing gate runs first; its rejection ends the chain.
    auto refusing = std::make_shared<CountingGate>(std::string("先前的验收未通过"));
    auto chain = chain_acceptance_gates(refusing, cross_examination_acceptance_gate());
    EXPECT_EQ(chain->check(unlisted), "先前的验收未通过");
    EXPECT_EQ(refusing->checks, 1);

    // When it passes, the opinion's gate answers.
    auto passing = std::make_shared<CountingGate>(std::nullopt);
    chain = chain_acceptance_gates(passing, cross_examination_acceptance_gate());
    EXPECT_EQ(chain->check(unlisted), missing_listing);
    EXPECT_EQ(passing->checks, 1);
    // A full delivery passes both gates, so the chain answers nothing.
    const SettledRunRecord delivered =
        run_of({save(with_citations(report_body(), R"([{"ref":1,"type":"doc","source":"询问笔录"}])"))});
    EXPECT_EQ(chain->check(delivered), std::nullopt);
    // The counter has run on since the previous check of the same chain: one for the empty record
    // and one for the delivered run.
    EXPECT_EQ(passing->checks, 2);

    // Without an earlier gate the opinion's gate stands alone.
    EXPECT_EQ(chain_acceptance_gates(nullptr, cross_examination_acceptance_gate())->check(unlisted), missing_listing);
    // Compares pointers, not answers: a lone gate must come back as itself, without a wrapper
    // around it.
    EXPECT_EQ(chain_acceptance_gates(passing, nullptr), passing);
    EXPECT_EQ(chain_acceptance_gates(nullptr, nullptr), nullptr);
}

// ------------------------------------------------------------ a real run

using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
constexpr const char* kKey = "sk-acceptance-gate-0123456789";

// Reads the release record that lies beside the runtime executable. A file that cannot be opened
// leaves the text empty, and the parser's verdict on it is what the test reports.
agent_protocol::ExactRuntimeProvenance installed_provenance() {
    std::ifstream in(std::filesystem::path(QM_RUNTIME_EXE).parent_path() / "runtime-release.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto p = agent_protocol::parse_exact_runtime_provenance(ss.str());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The error text is read only when parsing failed, since error() is not valid
    // on a success.
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : agent_protocol::ExactRuntimeProvenance{};
}

// Every tool of the run answers success.
class AnsweringDispatcher final : public agent_run::HostToolDispatcher {
 public:
    // Knows any tool name and objects to no arguments, so in these runs a rejection about the
    // reads comes from the gate and not from the dispatcher.
    bool has_tool(std::string_view) const override { return true; }
    std::optional<std::string> activity_label(std::string_view, const Json&) const override { return std::nullopt; }
    std::optional<std::string> validate_arguments(std::string_view, const Json&) const override { return std::nullopt; }
    agent_run::HostToolCallOutcome dispatch(const core::CancelToken&, std::string_view, std::string_view,
                                            const Json&) override {
        agent_run::HostToolCallOutcome o;
        o.content = R"({"ok":true})";
        o.success = true;
        return o;
    }
};

// Holds the fake model server and the controller that the request refers to, so it must live until
// the run has ended; each test block keeps its own.
struct GatedRun {
    FakeChatCompletions fake;
    agent_run::RunController controller;

    agent_run::PiRunRequest request() {
        agent_run::PiRunRequest r;
        r.events = std::make_shared<agent_run::RunEventChannel>();
        r.controls = controller.share();
        r.runtime_provenance = installed_provenance();
        r.credential.kind = agent_run::RunCredential::Kind::Inline;
        r.credential.provider_id = "deepseek";
        r.credential.inline_payload = agent_protocol::encode_pi_credential(agent_protocol::PiCredentialApiKey{kKey, {}});
        r.known_secrets = {kKey};
        r.launch.program = QM_RUNTIME_EXE;
        // Points the runtime at the fake server's address, so the model's answers are the scripted
        // ones.
        r.launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                        {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                        {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "20000"},
                        {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"},
                        {"QUILLMARK_RUNTIME_PARENT_PID", std::to_string(::getpid())}};
        r.starter = std::make_shared<agent_run::testing::ChildRuntimeStarter>();
        r.system_prompt = "你是刑事辩护律师助手";
        r.user_message = "出质证意见";
        r.skills = std::vector<agent_protocol::PiFrozenSkill>{};
        r.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
        r.catalog_id = "test";
        // These three are the tools the gate asks for by name. No law or case search is offered,
        // which is enough because the saved report cites neither.
        for (std::string name : {"list_case_docs", "read_case_doc", "save_artifact"})
            r.tools.push_back({name, "测试工具",
                               agent_protocol::SortedJson{Json{{"type", "object"}, {"properties", Json::object()}}},
                               false});
        r.dispatcher = std::make_shared<AnsweringDispatcher>();
        // The same gate that the table checks directly is installed here, so the two blocks below
        // show what the run loop does with its answer.
        r.acceptance = cross_examination_acceptance_gate();
        return r;
    }
};

TEST(CrossExaminationGate, HoldsARealRunWhenItSettles) {
    {
        // The agent answers at once: the run settles, and the gate rejects it.
        GatedRun t;
        // The model replies with text and calls no tool, so the record holds no calls and the
        // first rule to break is the listing.
        t.fake.script(FakeAnswer::say({"质证意见如下：证据不足。"}));
        auto r = agent_run::drive_pi_sidecar_run(t.request());
        ASSERT_FALSE(r);
        // A rejected run comes back as an error of kind Incomplete whose message is the gate's
        // text unchanged.
        EXPECT_EQ(r.error().kind, agent_run::AgentLlmError::Kind::Incomplete);
        EXPECT_EQ(r.error().message, "缺少出质证意见材料目录读取: 应先成功调用 list_case_docs。");
    }
    {
        // Listed, read and saved: the same gate lets the run stand.
        GatedRun t;
        // The same title, body and doc citation that pass in the table, now travelling through the
        // runtime as tool arguments.
        const Json saved = {{"title", kTitle},
                            {"content_md", with_citations(report_body(), R"([{"ref":1,"type":"doc","source":"询问笔录"}])")}};
        // The answers are scripted in the order the run needs them: list, read, save, then the
        // closing words. Without that last one the run would have no final reply to settle with.
        t.fake.script(FakeAnswer::call("call-list", "list_case_docs", "{}"));
        t.fake.script(FakeAnswer::call("call-read", "read_case_doc", R"({"doc":"询问笔录"})"));
        t.fake.script(FakeAnswer::call("call-save", "save_artifact", core::to_json_text(saved)));
        t.fake.script(FakeAnswer::say({"已保存辩方审查报告。"}));
        auto r = agent_run::drive_pi_sidecar_run(t.request());
        // Must be fatal, because the lines below read the result, which does not exist when the
        // run was refused.
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->reply, "已保存辩方审查报告。");
        // Also guards the index below: with fewer than three calls, reading the third would run
        // past the end.
        ASSERT_EQ(r->tool_results.size(), 3u);
        // The gate ties a citation to a call through this id, so the id the model gave must
        // survive into the settled record. Index 2 is the save, after the listing and the read.
        EXPECT_EQ(agent_run::settled_run_record(*r).tool_calls[2].tool_call_id, std::optional<std::string>("call-save"));
    }
}

}  // namespace
}  // namespace qm::run_contract
