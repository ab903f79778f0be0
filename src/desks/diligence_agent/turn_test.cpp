// A diligence project's agent on our runtime, answering through the fake
// model: the project's six tools in its own session, none elsewhere.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_tools/card_receipts.h"
#include "desks/diligence_agent/access.h"
#include "desks/diligence_agent/query_snapshots.h"
#include "desks/diligence_agent/questions.h"
#include "desks/diligence_agent/section_extract.h"
#include "desks/diligence_agent/tools.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/independent_pi/turn_fixture.h"
#include "workspace/workbench/workspaces.h"
#include "law/yuandian/yuandian.h"
#include "fakes/fake_yuandian.h"

namespace qm::diligence_agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
using independent_pi::testing::kT;
using qm::testing::FakeAnswer;

// The first test holds this list against the tools offered in a request twice: each name must be
// there in the project's session and missing in the free one. The proposal tools and the table
// extraction are checked by tests of their own.
constexpr const char* kSix[] = {"get_diligence_checklist_status", "read_diligence_section_template",
                                "search_case_docs",               "request_manual_lookup",
                                "read_diligence_playbook",        "save_diligence_section_draft"};

// Extraction in these turns never reaches a model.
struct NoModel final : SectionExtractModel {
    std::expected<std::string, std::string> complete(const base::V5Paths&, std::string_view,
                                                     std::string_view) const override {
        // An error and not an empty string, so that an extraction which did get this far could not
        // pass for an answer.
        return std::unexpected(std::string("not asked"));
    }
};

// SetUp registers the tools, the scope hooks and the question commands, then seeds one diligence
// project. A test scripts the model's answers first, drives the session with turn(), and
// afterwards reads the recorded requests through offered() and last_tool_answer().
struct DiligenceTurns : independent_pi::testing::TurnFixture {
    void SetUp() override {
        TurnFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the seeding below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        auto arms = std::make_shared<independent_pi::IndependentToolArms>();
        register_diligence_tool_arms(*arms);
        // The paths are copied into a shared const object, so the extraction arm does not refer to
        // the fixture's own member.
        register_section_extract_arm(*arms, std::make_shared<const base::V5Paths>(paths),
                                     std::make_shared<NoModel>());
        // The company search of the session's legal-data tools, answered by
        // the service a test names.
        ASSERT_TRUE(arms->add("yuandian_enterprise_search",
                              with_project_card_receipt("yuandian_enterprise_search",
                                                        [this](const Json& args,
                                                               const independent_pi::IndependentToolContext&) {
                                                            // The lambda looks at legal_data when the tool is
                                                            // called and not when it is registered, so a test
                                                            // can put its service in place after SetUp.
                                                            return search_companies(args);
                                                        }),
                              search_definition()));
        // The arms are filled before the host tools are made from them. The tools share ownership
        // of the arms but get only the address of state.
        state.manage(independent_pi::make_independent_host_tools(arms, &state));
        // The hooks are made with "inst", the same value each test here passes to
        // start_diligence_session; keep the two equal when changing either.
        independent_pi::set_diligence_scope_hooks(make_diligence_scope_hooks("inst"));
        register_session_question_commands(table);

        // The folder has to exist on disk, since the last test calls fs::canonical on it and that
        // throws for a missing path. No files are put into it.
        folder = base / "work" / "甲公司材料";
        fs::create_directories(folder);
        project = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES (" + q(project) + ", " + q(space) +
             ", '甲公司股权收购尽职调查', 'diligence', 'diligence', NULL, " + q(principal) + ", " + q(kT) + ", " + q(kT) + ")");
        add_material_root(project, folder);
        // Only the target's name is filled in. The deal type stays unset, which lets a later test
        // show that the lawyer's answer wrote it.
        exec("INSERT INTO diligence_profile (case_id, data_space_id, target_name, created_at, updated_at) VALUES (" +
             q(project) + ", " + q(space) + ", '甲公司', " + q(kT) + ", " + q(kT) + ")");
        // OR IGNORE keeps a revision row that is already there for the case, where a plain insert
        // would fail on the duplicate.
        exec("INSERT OR IGNORE INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) "
             "VALUES (" + q(project) + ", " + q(space) + ", 1, " + q(kT) + ")");
        // The workspace is made on the transaction's own connection, and a failed assertion before
        // the commit leaves SetUp without keeping it.
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        ASSERT_TRUE(workbench::create_workbench_workspace(txn->conn(), "尽调台", space, principal,
                                                          workbench::WorkspaceScope::for_case(project)));
        ASSERT_TRUE(txn->commit());
    }
    // Sends one message and waits until the model has been asked `requests`
    // times in all and the session's run has ended.
    void turn(const std::string& session, const std::string& message, size_t requests) {
        // The command answers before the run is over, which is why the model and the runtime are
        // polled below.
        auto answer = call("independent_pi_send_message", {{"sessionId", session}, {"message", message}});
        // A fatal assertion here ends turn() only, and the calling test goes on. Callers that
        // index the requests by position therefore assert their number first.
        ASSERT_TRUE(answer.ok()) << answer.body();
        // Both conditions are needed: the run may not have started yet when it is first looked at,
        // and the last request may be recorded while the run is still finishing. The count runs
        // over the whole test, so a second turn adds to the first. The wait gives up after 12000
        // steps of 10 ms, about two minutes.
        for (int i = 0; i < 12000 && (model.requests().size() < requests || runtime->is_running(session)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // After a timeout this catches a run that still goes on; a number of requests that stayed
        // too low is for the caller to check.
        ASSERT_FALSE(runtime->is_running(session));
    }
    static std::vector<std::string> offered(const qm::testing::FakeRequest& request) {
        std::vector<std::string> names;
        // at() throws when the request carries no tool list, so a missing list fails the test and
        // does not read as "none offered".
        for (const auto& t : request.body.at("tools")) names.push_back(t.at("function").at("name"));
        return names;
    }
    // The text the model got back for its last tool call.
    static std::string last_tool_answer(const qm::testing::FakeRequest& request) {
        const auto& messages = request.body.at("messages");
        // A request repeats the conversation so far, earlier tool answers included, so the search
        // runs from the end to find the newest.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->value("role", "") == "tool") {
                const auto& content = it->at("content");
                // The content may be a plain string or a list of parts. In a list the text parts
                // are joined, and a part without text adds nothing.
                if (content.is_string()) return content.get<std::string>();
                std::string joined;
                for (const auto& part : content) joined += part.value("text", "");
                return joined;
            }
        // With no tool message the result is empty, and looking for an expected answer in it fails
        // as it should.
        return {};
    }

    // One company search sent to the legal-data service, its answer as the
    // model is told it.
    independent_pi::IndependentToolOutcome search_companies(const Json& args) {
        // Only the public-query test sets up a service. In the others a search would come back as
        // a tool error and not follow a null pointer. The second field of the outcome marks the
        // error.
        if (!legal_data) return {"本轮元典不可用。", true};
        auto request = yuandian::build_yuandian_request("enterprise_search", args);
        if (!request) return {"参数不合法", true};
        auto transport = yuandian::make_yuandian_transport(legal_data->url(), std::nullopt);
        if (!transport) return {transport.error(), true};
        // The key has to be the one the test registers with the fake service, hence the shared
        // constant. The token is one that does not cancel, so the search ends only with an answer
        // or a failure.
        auto answer = yuandian::send_yuandian_request(*transport, *request, kLegalDataKey, core::CancelToken::never());
        // A failure at the service, such as the scripted 503, becomes an error the model is told,
        // so the turn carries on to its closing message.
        if (!answer) return {"元典查询失败", true};
        return {answer->data.dump(), false};
    }
    static constexpr const char* kLegalDataKey = "yd-project-query-key-0123";
    static agent_protocol::PiToolDefinition search_definition() {
        agent_protocol::PiToolDefinition d;
        d.name = "yuandian_enterprise_search";
        d.description = "按名称检索企业工商信息。";
        // The name is declared as a string but not listed as required.
        d.parameters.value = Json::parse(R"({"type":"object","properties":{"name":{"type":"string"}}})");
        return d;
    }

    fs::path folder;
    std::string project;
    // Null until a test creates it, and search_companies checks for that.
    std::unique_ptr<qm::testing::FakeYuandian> legal_data;
};

TEST_F(DiligenceTurns, TheProjectsSessionCallsItsSixToolsAndAFreeSessionNone) {
    auto started = start_diligence_session(database(), "inst", *runtime, project);
    ASSERT_TRUE(started) << started.error().message;
    const std::string session = started->session["id"].get<std::string>();

    // Even the project's own id is not taken as an argument.
    const std::string own_case = Json{{"case_id", project}}.dump();
    // The order of the rows is the order in which the model makes the calls, and the row number
    // gives the call id: the third row, request_manual_lookup, becomes call-3, which the card
    // check below relies on.
    struct Call {
        const char* tool;
        std::string args;
        std::string answer;  // a part of what the model is told
    } calls[] = {
        {"get_diligence_checklist_status", "{}", "读取尽调清单失败:not_found"},
        {"search_case_docs", R"({"query":"合同","mode":"semantic"})",
         "mode 目前只接受 \"keyword\"，\"semantic\" 尚未实现"},
        {"request_manual_lookup", R"({"site_key":"gsxt","subject":"甲公司","items":["股东"]})",
         "https://www.gsxt.gov.cn/"},
        {"read_diligence_playbook", own_case, "尽调工具已绑定当前项目，不接受另传案件。"},
        {"read_diligence_section_template", "{}", "\"truncated\":false"},
        {"save_diligence_section_draft", R"({"node_key":"incorporation.s01","kind":"Fact","content":"x"})",
         "kind 必须是 fact 或 evaluation"},
    };
    int n = 0;
    // The answers are queued before the message is sent, because the run starts asking the model
    // at once.
    for (const auto& c : calls) model.script(FakeAnswer::call("call-" + std::to_string(++n), c.tool, c.args));
    // An answer without a tool call ends the run. Six calls and this one make seven requests.
    model.script(FakeAnswer::say({"已核对。"}));
    turn(session, "看看项目进展", std::size(calls) + 1);
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), std::size(calls) + 1);
    for (const char* name : kSix) {
        const auto names = offered(requests[0]);
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // The first request holds only the lawyer's message, so the answer to calls[i] shows up one
    // request later: that of calls[0] in requests[1], that of calls[5] in requests[6].
    for (size_t i = 0; i < std::size(calls); ++i)
        EXPECT_NE(last_tool_answer(requests[i + 1]).find(calls[i].answer), std::string::npos)
            << calls[i].tool << ": " << last_tool_answer(requests[i + 1]);
    // The calls that answered leave their cards under the model's own call
    // ids (those the project page hears); a refused call leaves none.
    struct Card {
        // call-1 is the checklist that was not found. call-5 is the template read, which does
        // answer but has no card to leave either.
        const char* call;
        const char* kind;  // none: no card
    } cards[] = {{"call-1", nullptr}, {"call-3", "manual_lookup"}, {"call-5", nullptr}};
    for (const auto& c : cards) {
        auto card = agent_tools::read_diligence_card_receipt(database(), space, project, c.call);
        // Reading a receipt that does not exist succeeds with a JSON null. An error here means the
        // read itself failed, which is kept apart from "no card".
        ASSERT_TRUE(card) << c.call << ": " << card.error();
        if (!c.kind) {
            EXPECT_TRUE(card->is_null()) << c.call << ": " << card->dump();
            continue;
        }
        ASSERT_TRUE(card->is_object()) << c.call;
        EXPECT_EQ(card->value("cardKind", ""), c.kind);
        EXPECT_EQ(card->at("payload").value("site_url", ""), "https://www.gsxt.gov.cn/");
        EXPECT_EQ(card->at("payload").at("items"), Json::array({"股东"}));
    }
    // The ledger said the checklist was not read; the check wrote no round.
    EXPECT_NE(requests[0].body.dump().find("清单核对：未读取"), std::string::npos);
    EXPECT_EQ(number("SELECT COUNT(*) FROM diligence_round WHERE case_id = " + q(project)), 0);

    // A free session is offered none of them, and one named anyway is unknown.
    const std::string free = insert_session(folder);
    // The free session works on the same folder as the project, so sharing the material folder
    // does not by itself bring the tools. The scripted call names one that was not offered.
    model.script(FakeAnswer::call("call-free", "get_diligence_checklist_status", "{}"));
    model.script(FakeAnswer::say({"好的。"}));
    turn(free, "清单怎么样了", std::size(calls) + 3);
    const auto later = model.requests();
    // requests is the copy taken after the first turn and still holds seven entries. The free turn
    // adds two, making nine, and later[7] is its first request.
    ASSERT_EQ(later.size(), requests.size() + 2);
    const auto names = offered(later[requests.size()]);
    for (const char* name : kSix) EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_NE(last_tool_answer(later.back()).find("这个工具在本次运行中不可用：get_diligence_checklist_status"),
              std::string::npos)
        << last_tool_answer(later.back());
}

// The proposals reach the model of the project's session through our
// runtime: each answers a question for the lawyer and writes nothing.
TEST_F(DiligenceTurns, TheProposalsAnswerTheProjectsSessionWithTheLawyersQuestion) {
    auto started = start_diligence_session(database(), "inst", *runtime, project);
    ASSERT_TRUE(started) << started.error().message;
    const std::string session = started->session["id"].get<std::string>();
    // The rows mix proposals that go through with ones turned back: 41 characters are one over the
    // limit of 40 for deal_type, and a round cannot be resolved because SetUp creates none. The
    // first row shows deal type and side joined into one text.
    struct Call {
        const char* tool;
        std::string args;
        std::string answer;  // a part of what the model is told
    } calls[] = {
        {"propose_diligence_profile", R"({"deal_type":"股权投资","represent_side":"投资人"})", "股权投资（投资人）"},
        {"propose_diligence_profile", Json{{"deal_type", std::string(41, 'x')}}.dump(), "deal_type 最长 40 字"},
        {"append_diligence_playbook_rule", R"({"rule":"以后做风险定级"})", "铁律"},
        {"append_diligence_playbook_rule", R"({"rule":"实缴一律看会计凭证"})", "\"status\":\"pending_confirmation\""},
        {"propose_diligence_round_resolution", R"({"note":"看一下"})", "第 1 轮清单还没发出。"},
    };
    int n = 0;
    for (const auto& c : calls) model.script(FakeAnswer::call("call-" + std::to_string(++n), c.tool, c.args));
    model.script(FakeAnswer::say({"已发出确认。"}));
    turn(session, "请确认开案信息", std::size(calls) + 1);
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), std::size(calls) + 1);
    const auto names = offered(requests[0]);
    for (const char* name :
         {"propose_diligence_profile", "propose_diligence_round_resolution", "append_diligence_playbook_rule"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    for (size_t i = 0; i < std::size(calls); ++i)
        EXPECT_NE(last_tool_answer(requests[i + 1]).find(calls[i].answer), std::string::npos)
            << calls[i].tool << ": " << last_tool_answer(requests[i + 1]);
    // Even the rule answered with pending_confirmation has not been written as a playbook
    // document; it waits for the lawyer.
    EXPECT_EQ(number("SELECT COUNT(*) FROM workbench_documents WHERE kind = 'diligence_playbook'"), 0);
}

// A proposal's question waits on the project page; the lawyer's answer is
// carried out and reaches the session as its next message.
TEST_F(DiligenceTurns, TheLawyersAnswerToAProposalIsCarriedOutAndToldToTheSession) {
    // The project commands take their arguments at the top level.
    const auto command = [&](const std::string& name, Json args) {
        commands::CommandRequest request{name, commands::CommandPayload::json(std::move(args)), {}};
        return commands::call_command(table, state, std::move(request));
    };
    auto started = start_diligence_session(database(), "inst", *runtime, project);
    ASSERT_TRUE(started) << started.error().message;
    const std::string session = started->session["id"].get<std::string>();
    model.script(FakeAnswer::call("call-1", "propose_diligence_profile", R"({"deal_type":"股权投资","represent_side":"投资人"})"));
    model.script(FakeAnswer::say({"已发出开案确认。"}));
    // Two requests: one answered by the proposal, one by the closing message.
    turn(session, "请确认开案信息", 2);

    auto listed = command("list_diligence_agent_questions_v5", {{"projectId", project}});
    ASSERT_TRUE(listed.ok()) << listed.body();
    const Json pending = Json::parse(listed.body());
    // The size is checked first because the lines below index pending[0] directly.
    ASSERT_TRUE(pending.is_array() && pending.size() == 1) << listed.body();
    EXPECT_EQ(pending[0]["tool"], "propose_diligence_profile");
    EXPECT_EQ(pending[0]["sessionId"], session);
    // The deal type is the second question, index 1, which is why the answer below is numbered
    // "2.".
    EXPECT_EQ(pending[0]["questions"][1]["question"], "交易类型与我方代表谁？");

    const std::string answer = "2. 交易类型与我方代表谁？ → 股权投资（投资人）";
    // Answering the question starts a run in the session without a further message from the test,
    // so the model's reply must be queued beforehand.
    model.script(FakeAnswer::say({"好的，已按确认的交易类型继续。"}));
    auto answered = command("answer_diligence_agent_question_v5",
                         {{"projectId", project}, {"requestId", pending[0]["requestId"]}, {"answer", answer}});
    ASSERT_TRUE(answered.ok()) << answered.body();
    EXPECT_EQ(Json::parse(answered.body())["forwarded"], answer) << answered.body();
    // The same wait as in turn(), which cannot be used here because it would send a message of its
    // own. Two requests came from the first turn, so the third is the one the answer caused.
    for (int i = 0; i < 12000 && (model.requests().size() < 3 || runtime->is_running(session)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.at("messages").dump().find("股权投资（投资人）"), std::string::npos);
    // SetUp left this column unset, so the value can only come from carrying out the answer.
    EXPECT_EQ(text("SELECT deal_type FROM diligence_profile WHERE case_id = " + q(project)), "股权投资（投资人）");

    // Answered once: the page's second press claims nothing.
    auto again = command("answer_diligence_agent_question_v5",
                      {{"projectId", project}, {"requestId", pending[0]["requestId"]}, {"answer", answer}});
    EXPECT_FALSE(again.ok());
    EXPECT_NE(again.body().find("这个确认已回答或已失效"), std::string::npos) << again.body();
}

// The table extraction is offered in the project's session and answers
// there with the project's own candidates.
TEST_F(DiligenceTurns, TheTableExtractionAnswersInTheProjectsSession) {
    auto started = start_diligence_session(database(), "inst", *runtime, project);
    ASSERT_TRUE(started) << started.error().message;
    const std::string session = started->session["id"].get<std::string>();
    // Each row is turned back before any text would be extracted: no filter at all, a max_docs of
    // 2.5 that is not a whole number, and a document id with no indexed material behind it.
    // NoModel is therefore not reached.
    struct Call {
        std::string args, answer;
    } calls[] = {
        {R"({"node_key":"incorporation.s02"})",
         "参数错误:请至少指定 material_type、subject 或 doc_ids 之一，避免对全库逐份抽取"},
        {R"({"node_key":"incorporation.s02","subject":"甲公司","max_docs":2.5})", "参数错误:max_docs 必须是正整数"},
        {R"({"node_key":"incorporation.s02","doc_ids":["doc-1"]})",
         "参数错误:没有符合条件的已索引材料（status=ok）。筛选：doc_ids=1 个。请换筛选条件或先完成材料索引。"},
    };
    int n = 0;
    for (const auto& c : calls)
        model.script(FakeAnswer::call("call-" + std::to_string(++n), "extract_diligence_section_table", c.args));
    model.script(FakeAnswer::say({"材料还没索引。"}));
    turn(session, "把沿革表抽出来", std::size(calls) + 1);
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), std::size(calls) + 1);
    const auto names = offered(requests[0]);
    EXPECT_NE(std::find(names.begin(), names.end(), "extract_diligence_section_table"), names.end());
    for (size_t i = 0; i < std::size(calls); ++i)
        EXPECT_NE(last_tool_answer(requests[i + 1]).find(calls[i].answer), std::string::npos)
            << last_tool_answer(requests[i + 1]);
    // None of the refused extractions may leave a table document behind.
    EXPECT_EQ(number("SELECT COUNT(*) FROM workbench_documents WHERE title LIKE '%要素表%'"), 0);

    // A free session is not offered it.
    const std::string free = insert_session(folder);
    model.script(FakeAnswer::say({"好的。"}));
    // Three calls and a closing message made four requests, so the free session's single one is
    // the fifth and the last in the list.
    turn(free, "抽表", std::size(calls) + 2);
    const auto later = offered(model.requests().back());
    EXPECT_EQ(std::find(later.begin(), later.end(), "extract_diligence_section_table"), later.end());
}

// A company search of the project's session leaves its public-query card
// under the model's call id, and the card can be kept as a document; a
// failed search and one of a free session leave none.
TEST_F(DiligenceTurns, APublicQueryOfTheProjectsSessionLeavesACardToKeep) {
    legal_data = std::make_unique<qm::testing::FakeYuandian>();
    legal_data->add_key(kLegalDataKey);
    const Json args = {{"name", "甲公司"}};
    // Built here only to learn the path. search_companies builds its request from the same
    // arguments, so the fake service is set up and counted on the path the tool really uses.
    auto request = yuandian::build_yuandian_request("enterprise_search", args);
    ASSERT_TRUE(request);
    // The second company has neither a legal representative nor a founding date, to show how the
    // card fills those gaps.
    legal_data->set_data(request->path,
                         Json::array({Json{{"企业名称", "甲公司"}, {"法定代表人", "张三"}, {"成立日期", "2001-05-06"}},
                                      Json{{"企业名称", "甲公司分公司"}, {"登记状态", "存续"}}}));
    // The first search is answered, the second fails at the service.
    legal_data->script(request->path, {});
    legal_data->script(request->path, qm::testing::FakeYuandian::Scripted::status_only(503));
    auto started = start_diligence_session(database(), "inst", *runtime, project);
    ASSERT_TRUE(started) << started.error().message;
    const std::string session = started->session["id"].get<std::string>();
    // Both calls carry the same arguments and differ only in their id, so the cards can be told
    // apart by nothing but the id.
    model.script(FakeAnswer::call("call-query", "yuandian_enterprise_search", args.dump()));
    model.script(FakeAnswer::call("call-bad", "yuandian_enterprise_search", args.dump()));
    model.script(FakeAnswer::say({"查到了。"}));
    turn(session, "查一下甲公司的工商信息", 3);
    // Exactly two: the failed search did reach the service, and it was not tried again.
    ASSERT_EQ(legal_data->count(request->path), 2u);

    auto card = agent_tools::read_diligence_card_receipt(database(), space, project, "call-query");
    ASSERT_TRUE(card) << card.error();
    ASSERT_TRUE(card->is_object()) << card->dump();
    EXPECT_EQ(card->value("cardKind", ""), "public_query_result");
    const Json& payload = card->at("payload");
    EXPECT_EQ(payload.value("source_label", ""), "元典·企业工商");
    EXPECT_EQ(payload.value("subject", ""), "甲公司");
    // The founding date becomes date, and 张三, the legal representative, becomes summary. The
    // second company lacks both, so its date is empty and its summary is the registration status
    // 存续. The keys come out in alphabetical order, which the literal has to follow.
    EXPECT_EQ(payload.at("items").dump(), R"([{"date":"2001-05-06","summary":"张三","title":"甲公司"},)"
                                          R"({"date":"","summary":"存续","title":"甲公司分公司"}])");
    auto none = agent_tools::read_diligence_card_receipt(database(), space, project, "call-bad");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null()) << none->dump();

    auto saved = save_diligence_query_snapshot(database(), nullptr, space, project, "call-query");
    ASSERT_TRUE(saved) << saved.error();
    // The title ends with the day of the query, the first ten characters of queried_at.
    EXPECT_EQ(saved->value("title", ""),
              "公开查询 · 元典·企业工商 · 甲公司 · " + payload.value("queried_at", "").substr(0, 10));
    // A missing document gives an empty text and fails the check without throwing. Looking for the
    // second company shows that more than the first item was kept.
    EXPECT_NE(text("SELECT current_body FROM workbench_documents WHERE id = " + q(saved->value("documentId", "")))
                  .value_or("")
                  .find("甲公司分公司"),
              std::string::npos);

    // The same search in a free session reaches the service and keeps nothing.
    const std::string free = insert_session(folder);
    model.script(FakeAnswer::call("call-free", "yuandian_enterprise_search", args.dump()));
    model.script(FakeAnswer::say({"好的。"}));
    turn(free, "查一下甲公司", 5);
    // The third hit shows that the free search was really sent, so a missing card is not due to a
    // call that never went out.
    EXPECT_EQ(legal_data->count(request->path), 3u);
    // group_concat joins the ids of the whole table, so this one comparison rules out a row for
    // call-bad and for call-free alike.
    EXPECT_EQ(text("SELECT group_concat(tool_call_id) FROM diligence_card_receipts"), "call-query");
}

// A runtime that names a call by the model's own id reports it to the page
// under that id: the card is kept under the same one.
TEST_F(DiligenceTurns, ACardIsKeptUnderTheIdThePageHearsTheCallBy) {
    auto started = start_diligence_session(database(), "inst", *runtime, project);
    ASSERT_TRUE(started) << started.error().message;
    // This test calls dispatch itself, without the scripted model, because it has to choose both
    // ids of a call. It needs only the diligence arms for that.
    auto arms = std::make_shared<independent_pi::IndependentToolArms>();
    register_diligence_tool_arms(*arms);
    const auto tools = independent_pi::make_independent_host_tools(arms, &state);
    agent_runtime::NativeHostToolContext turn;
    // The session id is the only link to the project in this context; the project's id itself is
    // not passed.
    turn.session_id = started->session["id"].get<std::string>();
    turn.data_space_id = space;
    turn.cwd = fs::canonical(folder);
    // An aliasing pointer with an empty owner: it holds the fixture's database without owning it,
    // so letting go of it deletes nothing. The database must outlive this context.
    turn.database = std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database());
    // The shown id wins when there is one, so host-1 with model-1 is kept under model-1. With an
    // empty shown id the host's own is used, so the second card is kept under host-2.
    struct Case {
        const char* host_id;
        const char* shown_id;
    } cases[] = {{"host-1", "model-1"}, {"host-2", ""}};
    for (const auto& c : cases) {
        const agent_runtime::NativeHostToolCall call{
            c.host_id, c.shown_id, "request_manual_lookup",
            Json{{"site_key", "zxgk"}, {"subject", "甲公司"}, {"items", Json::array({"失信"})}}};
        const auto answer = tools->dispatch(turn, call, {});
        ASSERT_FALSE(answer.is_error) << answer.content;
        const std::string kept = *c.shown_id ? c.shown_id : c.host_id;
        auto card = agent_tools::read_diligence_card_receipt(database(), space, project, kept);
        ASSERT_TRUE(card && card->is_object()) << kept;
        EXPECT_EQ(card->at("payload").value("site_url", ""), "https://zxgk.court.gov.cn/");
        // Only checked when the two ids differ: no second card may lie under the host's id. In the
        // other case that id is the one the card is rightly kept under.
        if (*c.shown_id) {
            auto other = agent_tools::read_diligence_card_receipt(database(), space, project, c.host_id);
            ASSERT_TRUE(other);
            EXPECT_TRUE(other->is_null()) << other->dump();
        }
    }
}

}  // namespace
}  // namespace qm::diligence_agent
