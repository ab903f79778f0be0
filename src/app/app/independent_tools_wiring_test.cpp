// The independent agent's host tools as the started program composes them:
// the armed names a turn offers and the case reads behind them.
#include "app/app/independent_tools_wiring.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/app/setup_hook.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "tools/connector_road/assembly.h"
#include "tools/connector_road/road.h"
#include "law/yuandian/yuandian.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "foundation/db/db_test_support.h"
#include "foundation/db/host_scope.h"
#include "fs_test_support.h"
#include "channels/firm_collab/pending.h"
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/turn.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Gives each test a data home of its own. Members are built in declaration order, so dir_ has to
// stay above data_home_, whose initialiser reads it; destruction runs the other way, so the
// directory outlives the override.
class IndependentToolsWiringTest : public ::testing::Test {
protected:
    testing::TempDir dir_;
    testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "share").string()};
};

// Starts the program through its setup hook, pins the full list of offered names, then calls two
// case tools through the same dispatch a turn uses and checks how a document read words its
// refusals.
TEST_F(IndependentToolsWiringTest, TheStartedProgramOffersTheCaseToolsOverItsOwnReads) {
    // XDG_DATA_HOME already names this directory, so it is made before the setup hook runs.
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    ASSERT_TRUE(run_setup_hook(state));
    auto tools = state.shared<independent_pi::IndependentHostTools>();
    ASSERT_NE(tools, nullptr);
    // This compares two vectors, so order and repeats count as well as membership: arming a new
    // tool, dropping one or composing the modules in another order has to be matched here.
    EXPECT_EQ(tools->names, (std::vector<std::string>{"web_search", "web_fetch", "exa_search", "exa_contents",
                                                      "firecrawl_search", "firecrawl_scrape",
                                                      "yuandian_enterprise_search", "yuandian_enterprise_dataset",
                                                      "yuandian_search_laws", "yuandian_get_law_article",
                                                      "yuandian_search_regulations", "yuandian_get_regulation_detail",
                                                      "yuandian_search_cases", "yuandian_search_cases_authority",
                                                      "yuandian_get_case_detail", "yuandian_law_vector_search",
                                                      "yuandian_case_vector_search", "yuandian_verify_legal_citations",
                                                      "ocr_extract", "docx_inspect_annotations", "docx_read", "docx_revise", "inspect_word_template",
                                                      "fill_word_template", "read_document", "docx_write", "xlsx_write", "export_document", "print_html_pdf", "enforcement_person_lookup", "list_my_cases", "get_case_brief",
                                                      "get_courier_tracks",
                                                      "query_and_track_courier", "list_case_docs",
                                                      "read_case_doc", "find_in_case_doc", "export_case_doc_texts", "list_case_workspace_docs",
                                                      "read_case_workspace_doc", "list_dingtalk_minutes", "fetch_dingtalk_minute", "render_antu_diagram", "legal_period_deadline", "adversarial_review", "get_diligence_checklist_status", "read_diligence_section_template",
                                                      "search_case_docs", "request_manual_lookup",
                                                      "read_diligence_playbook", "save_diligence_section_draft",
                                                      "propose_diligence_profile", "propose_diligence_round_resolution",
                                                      "append_diligence_playbook_rule", "extract_diligence_section_table", "firm_collab_inbox",
                                                      "firm_collab_status", "firm_collab_history", "firm_collab_pull",
                                                      "firm_collab_send", "firm_collab_push_revision"}));
    auto* database = state.get<db::V5Database>();
    ASSERT_NE(database, nullptr);
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    // The case row inserted below names its creator in created_by_principal_id, so the host
    // principal is resolved first.
    auto principal = db::resolve_host_principal(database->pool(), *space);
    ASSERT_TRUE(principal) << principal.error();
    const std::string case_id = core::new_uuid_v4();
    const std::string t = "2026-01-01T00:00:00+00:00";
    // The row carries the same data space that the turn is given below, which is the scope the
    // listing is expected to find it under.
    db::testing::exec_on(*database,
                         "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                         "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + *space +
                             "', '赵六租赁案', 'litigation', 'litigation', 'civil_commercial', '" + *principal + "', '" +
                             t + "', '" + t + "')");

    // The session id is freshly made and no row is written for it. The case reads in this test
    // answer without one, whereas the courier tools refuse a session they cannot find.
    agent_runtime::NativeHostToolContext turn;
    turn.session_id = core::new_uuid_v4();
    turn.data_space_id = *space;
    turn.database = state.shared<db::V5Database>();
    // Each call goes out with an empty run binding. The case reads do not need a run; the
    // legal-data tools refuse the same empty binding.
    const auto ask = [&](const std::string& tool, Json args) {
        return tools->dispatch(turn, {"c1", "c1", tool, std::move(args), true}, {});
    };
    const auto list = ask("list_my_cases", Json::object());
    ASSERT_FALSE(list.is_error) << list.content;
    EXPECT_NE(list.content.find("赵六租赁案"), std::string::npos);

    const auto docs = ask("list_case_workspace_docs", {{"case_id", case_id}});
    ASSERT_FALSE(docs.is_error) << docs.content;
    // The default of -1 keeps an answer that lacks the total from passing as an empty list.
    EXPECT_EQ(Json::parse(docs.content).value("total", -1), 0);
    EXPECT_EQ(Json::parse(docs.content).value("note", ""),
              "工作区文稿正文只能用 read_case_workspace_doc 读取，不要去磁盘上找镜像文件改。");

    // One refused read: the arguments sent and the opening of the answer expected for them.
    struct Case {
        Json args;
        std::string text;
    };
    // Well formed but owned by no document, so a row using it gets past the id's shape and can
    // only fail on a later check or on the lookup.
    const std::string uuid = core::new_uuid_v4();
    // Rows two and three sit just outside the range 1 to 30000 and use an id no workspace holds,
    // yet the length is what gets reported, so the range is checked before the document is looked
    // up. A length of -3 is not stopped by the range check and is answered on the document id. A
    // case_id of two blanks counts as missing.
    for (const Case& c : std::vector<Case>{
             {{{"case_id", case_id}, {"document_id", "a/b"}},
              "read_case_workspace_doc 失败：document_id 必须是 list_case_workspace_docs 返回的文稿 id"},
             {{{"case_id", case_id}, {"document_id", uuid}, {"length", 0}},
              "read_case_workspace_doc 失败：length 必须在 1 到 30000 之间"},
             {{{"case_id", case_id}, {"document_id", uuid}, {"length", 30001}},
              "read_case_workspace_doc 失败：length 必须在 1 到 30000 之间"},
             {{{"case_id", case_id}, {"document_id", uuid}, {"length", -3}},
              "read_case_workspace_doc 失败：document_id「" + uuid + "」不属于本案的任何活动工作区"},
             {{{"case_id", "  "}, {"document_id", uuid}}, "read_case_workspace_doc 失败：case_id 必填"},
         }) {
        const auto answer = ask("read_case_workspace_doc", c.args);
        EXPECT_TRUE(answer.is_error) << c.args.dump();
        // Only the opening is pinned; the tool may add further text after it.
        EXPECT_TRUE(answer.content.starts_with(c.text)) << answer.content;
    }
}

// The stages build on one another and cannot be reordered freely: a session without a case, a
// second session with an unbound case, queued notes for the first session, and last the row that
// turns the first session into a diligence one.
TEST_F(IndependentToolsWiringTest, CollaborationToolsKnowTheSessionAndNameTheirFailuresCode) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    ASSERT_TRUE(run_setup_hook(state));
    auto tools = state.shared<independent_pi::IndependentHostTools>();
    ASSERT_NE(tools, nullptr);
    auto* database = state.get<db::V5Database>();
    ASSERT_NE(database, nullptr);
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    const std::string session = core::new_uuid_v4();
    const std::string t = "2026-01-01T00:00:00+00:00";
    // The case_id column is left out, so this session has no linked case, which the first inbox
    // call relies on.
    db::testing::exec_on(*database,
                         "INSERT INTO independent_pi_sessions (id, data_space_id, title, cwd_path, session_file, "
                         "created_at, updated_at, pinned, archived) VALUES ('" + session + "', '" + *space +
                             "', '新会话', '" + (dir_ / "work").string() + "', '', '" + t + "', '" + t + "', 0, 0)");
    agent_runtime::NativeHostToolContext turn;
    turn.session_id = session;
    turn.data_space_id = *space;
    turn.cwd = dir_ / "work";
    turn.database = state.shared<db::V5Database>();
    // A session with no case bound to a collaboration project.
    const auto inbox = tools->dispatch(turn, {"c1", "c1", "firm_collab_inbox", Json::object(), true}, {});
    EXPECT_TRUE(inbox.is_error);
    // The answer ends with a stable code in brackets after the sentence for the reader. This same
    // content is the baseline for the two later inbox calls.
    EXPECT_EQ(inbox.content, "团队协同暂时不可用：这个会话没有关联已绑定协同项目的案件（firm_collab_unavailable）");
    // A session linked to a case is known to the collaboration road as the
    // program composes it; this case is not bound yet.
    const std::string linked = core::new_uuid_v4();
    // The row is written after the setup hook has finished, so the session's case has to be looked
    // up when the tool is called. The linked id has no row in case_files, and the answer is still
    // that the case is not bound.
    db::testing::exec_on(*database,
                         "INSERT INTO independent_pi_sessions (id, data_space_id, title, cwd_path, session_file, "
                         "created_at, updated_at, pinned, archived, case_id) VALUES ('" + linked + "', '" + *space +
                             "', '新会话', '" + (dir_ / "work").string() + "', '', '" + t + "', '" + t + "', 0, 0, '" +
                             core::new_uuid_v4() + "')");
    // Only the session id differs from the first turn, so the change of answer comes from the link
    // alone.
    agent_runtime::NativeHostToolContext linked_turn = turn;
    linked_turn.session_id = linked;
    EXPECT_EQ(tools->dispatch(linked_turn, {"c5", "c5", "firm_collab_inbox", Json::object(), true}, {}).content,
              "这个案件还没有绑定协同项目，请让主人先在团队协同里绑定（firm_collab_not_bound）");
    // The lawyer's decision on an earlier pending item of this session is
    // put in front of the next collaboration answer, once; another
    // session's stays queued for it.
    const std::string other = core::new_uuid_v4();
    // Two outcomes are queued, one for the session under test and one for a stranger, so that a
    // note handed to the wrong session would show up below.
    for (const auto& [owner, target] : {std::pair{session, std::string("代理意见.docx")}, std::pair{other, std::string("起诉状.docx")}}) {
        firm_collab::FirmPendingEntry entry;
        entry.item.session_id = owner;
        entry.item.kind = "push_revision";
        // The revision is optional, so it has to be given a value before target_rel is written
        // through it.
        entry.item.revision = firm_collab::FirmPendingRevision{};
        entry.item.revision->target_rel = target;
        // The call takes no ManagedState, so the queue lives outside the started program's state
        // and is keyed by the entry's session id.
        firm_collab::record_pending_outcome(entry, "主人取消了，没有回传");
    }
    const auto noted = tools->dispatch(turn, {"c3", "c3", "firm_collab_inbox", Json::object(), true}, {});
    EXPECT_TRUE(noted.is_error);
    // The note is a prefix: its heading, one line per outcome, a reminder, a blank line, then the
    // tool's usual answer unchanged. It is delivered even though the call itself fails, and the
    // answer stays marked as an error.
    EXPECT_EQ(noted.content,
              "卷宗台提示：你之前提交的待确认，主人已经处理——\n- 你提交的「代理意见.docx」回传修订稿：主人取消了，没有回传\n"
              "以上以卷宗台为准；对主人说待确认或版本情况时，不要凭自己记得的提交过程推断。\n\n" +
                  inbox.content);
    // The same call again gives the bare baseline, which shows that the note was used up by the
    // call before.
    EXPECT_EQ(tools->dispatch(turn, {"c4", "c4", "firm_collab_inbox", Json::object(), true}, {}).content, inbox.content);
    // The three inbox calls made for the first session since the start left the other session's
    // single note in place.
    EXPECT_EQ(firm_collab::take_pending_notes(other).size(), 1u);
    // A bound session never reaches the collaboration road.
    db::testing::exec_on(*database,
                         "INSERT INTO diligence_agent_sessions (session_id, installation_id, data_space_id, case_id, "
                         "created_at) VALUES ('" + session + "', 'inst', '" + *space + "', '" + core::new_uuid_v4() +
                             "', '" + t + "')");
    // The arguments are empty, yet the answer is about the kind of session and not about what is
    // absent from the call, so the gate also comes ahead of argument checks.
    const auto bound = tools->dispatch(turn, {"c2", "c2", "firm_collab_send", Json::object(), true}, {});
    EXPECT_TRUE(bound.is_error);
    // The collaboration gate answers first, before the binding is read.
    EXPECT_EQ(bound.content, "团队协同工具只在普通会话里可用。");
}

// One turn value is used throughout while the session's row goes from absent to live to archived.
// The changing answers show that the row is read again on every call and is not remembered from an
// earlier one.
TEST_F(IndependentToolsWiringTest, CourierToolsWorkOnTheSessionsOwnScope) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    ASSERT_TRUE(run_setup_hook(state));
    auto tools = state.shared<independent_pi::IndependentHostTools>();
    ASSERT_NE(tools, nullptr);
    auto* database = state.get<db::V5Database>();
    ASSERT_NE(database, nullptr);
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    // Chosen before any row exists, so the first call meets an unknown session and the later
    // insert makes the same turn valid.
    const std::string session = core::new_uuid_v4();
    const std::string t = "2026-01-01T00:00:00+00:00";
    agent_runtime::NativeHostToolContext turn;
    turn.session_id = session;
    turn.data_space_id = *space;
    turn.cwd = dir_ / "work";
    turn.database = state.shared<db::V5Database>();
    const auto ask = [&](const std::string& tool, Json args) {
        return tools->dispatch(turn, {"c1", "c1", tool, std::move(args), true}, {});
    };
    // No such session: nothing is read.
    auto unknown = ask("get_courier_tracks", Json::object());
    EXPECT_TRUE(unknown.is_error);
    // These refusals are JSON objects, so the message is read out of the parsed content and not
    // compared with the whole text.
    EXPECT_EQ(Json::parse(unknown.content).value("message", ""), "当前会话或关联案件已变化，请重新打开后重试");
    db::testing::exec_on(*database,
                         "INSERT INTO independent_pi_sessions (id, data_space_id, title, cwd_path, session_file, "
                         "created_at, updated_at, pinned, archived) VALUES ('" + session + "', '" + *space +
                             "', '新会话', '" + (dir_ / "work").string() + "', '', '" + t + "', '" + t + "', 0, 0)");
    auto listed = ask("get_courier_tracks", Json::object());
    ASSERT_FALSE(listed.is_error) << listed.content;
    // The raw text is compared, which pins the key order and spacing along with the values. The
    // scope is the data space, since this session has no case linked.
    EXPECT_EQ(listed.content, R"({"items":[],"liveQuery":false,"scope":"current_data_space"})");
    auto bad = ask("query_and_track_courier", {{"carrier", "shunfeng"}, {"trackingNumber", "SF1234567890"}});
    EXPECT_TRUE(bad.is_error);
    // A refused input is told apart by reasonCode, so a caller need not match on the wording.
    EXPECT_EQ(Json::parse(bad.content).value("reasonCode", ""), "courier_input_invalid");
    // A session archived since is refused.
    db::testing::exec_on(*database, "UPDATE independent_pi_sessions SET archived = 1 WHERE id = '" + session + "'");
    // Only the archived column has changed since the listing that succeeded, so the refusal can
    // come from nothing else in the row.
    EXPECT_TRUE(ask("get_courier_tracks", Json::object()).is_error);
}

// Checks what the runtime is told about the tools, then the conditions for a legal-data call: a
// run identity and a usable call id. The last step shows that a call meeting both gets as far as
// the connector road.
TEST_F(IndependentToolsWiringTest, LegalDataToolsRunOnlyUnderTheTurnsRunAndItsCallIds) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    ASSERT_TRUE(run_setup_hook(state));
    auto tools = state.shared<independent_pi::IndependentHostTools>();
    ASSERT_NE(tools, nullptr);
    // The runtime is told the legal-data tools as the connector describes
    // them, and the office writers, the web and research tools and the
    // courier, minutes, person-lookup and text-export tools as their arms do.
    ASSERT_EQ(tools->definitions.size(), 38u);
    const std::set<std::string> own = {"docx_revise",      "inspect_word_template", "fill_word_template",
                                       "xlsx_write",       "web_search",            "web_fetch",
                                       "exa_search",       "exa_contents",          "firecrawl_search",
                                       "firecrawl_scrape", "get_courier_tracks",    "query_and_track_courier",
                                       "enforcement_person_lookup", "export_case_doc_texts",
                                       "docx_read",        "docx_inspect_annotations", "docx_write",
                                       "export_document",  "print_html_pdf",        "legal_period_deadline",
                                       "render_antu_diagram", "read_document", "ocr_extract",
                                       "adversarial_review", "list_dingtalk_minutes", "fetch_dingtalk_minute"};
    // The loop catches a stray name but not an absent one; the count above covers that. Tools
    // outside both groups, such as list_my_cases, must not appear among the definitions.
    for (const auto& d : tools->definitions) {
        EXPECT_TRUE(d.name.starts_with("yuandian_") || own.contains(d.name)) << d.name;
        EXPECT_FALSE(d.description.empty()) << d.name;
        EXPECT_TRUE(d.parameters.value.is_object()) << d.name;
    }
    auto* database = state.get<db::V5Database>();
    ASSERT_NE(database, nullptr);
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    agent_runtime::NativeHostToolContext turn;
    turn.session_id = core::new_uuid_v4();
    turn.data_space_id = *space;
    turn.database = state.shared<db::V5Database>();
    // The identity is made for this turn's own data space and session, with a new id for the run,
    // and is stored through the same database the turn carries.
    auto identity = independent_pi::establish_yuandian_run_identity(*database, *space, turn.session_id,
                                                                    core::new_uuid_v4(),
                                                                    {"deepseek", "deepseek-chat", false, 64000});
    ASSERT_TRUE(identity) << identity.error();
    // A binding holds either an identity or the reason there is none. Here the first field is
    // filled; the failed binding below fills the second, and an empty binding has neither.
    independent_pi::HostToolRunBinding bound{std::make_shared<const independent_pi::IndependentRunIdentity>(*identity),
                                             std::nullopt};
    independent_pi::HostToolRunBinding failed{nullptr, std::string("无法为本轮建立运行身份（principal）")};
    // One refused call: its id, the run it is made under, and the exact text the model gets back.
    struct Case {
        std::string call_id;
        independent_pi::HostToolRunBinding run;
        std::string text;
    };
    // Each row breaks one condition only. The first two use a good call id with no run and with a
    // failed one, whose stored reason is passed on in the answer. The last two use a good run with
    // a bad id: 161 bytes is one over the limit, and the other contains a space.
    for (const Case& c : std::vector<Case>{
             {"c1", {}, "本轮元典不可用：本轮没有运行身份，Host 不会外调元典。"},
             {"c1", failed, "本轮元典不可用：无法为本轮建立运行身份（principal）"},
             {std::string(161, 'a'), bound, "本轮元典不可用：工具调用编号无效。"},
             {"call 1", bound, "本轮元典不可用：工具调用编号无效。"},
         }) {
        const auto answer = tools->dispatch(
            turn, {c.call_id, c.call_id, "yuandian_get_law_article", Json{{"law_name", "公司法"}}, true}, c.run);
        EXPECT_TRUE(answer.is_error);
        EXPECT_EQ(answer.content, c.text);
    }
    // Two of the rows above have their call id rejected, and one matching line is enough. The
    // search covers the recent log as a whole and stops at the tool name, so the rest of the line
    // is free to change.
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.find("[independent-pi] yuandian_call_id_rejected tool=yuandian_get_law_article") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
    // A 160-byte id passes the check and reaches the road, which answers
    // for itself (no key is stored here).
    const std::string longest(160, 'b');
    const auto answer = tools->dispatch(
        turn, {longest, longest, "yuandian_get_law_article", Json{{"law_name", "公司法"}}, true}, bound);
    EXPECT_TRUE(answer.is_error);
    // Reaching the message about the absent credential proves that both the run and the id were
    // accepted.
    EXPECT_NE(answer.content.find("元典法律检索凭据缺失"), std::string::npos) << answer.content;
}

// The program's legal-data family with a slow first step: each call waits
// there until a second call is inside too, or until `alone` has passed.
class RendezvousFamily final : public connector_road::ConnectorFamily {
public:
    // Takes the real family to forward to, and the longest time a call may wait for company.
    RendezvousFamily(std::shared_ptr<connector_road::ConnectorFamily> inner, std::chrono::milliseconds alone)
        : inner_(std::move(inner)), alone_(alone) {}
    // The peak number of calls that were in the first step together, not the number there now. It
    // takes the lock because calls may still be running on other threads.
    int most_inside() const {
        std::lock_guard g(mu_);
        return most_;
    }
    std::string_view connector_id() const override { return inner_->connector_id(); }
    const connectors::ConnectorRegistry& registry() const override { return inner_->registry(); }
    // The rendezvous sits in this step because each call passes it before the real family answers.
    // A lone call makes the peak 1 and waits out its time. If a second arrives, inside_ and most_
    // become 2 and both go on at once. The lock is dropped before forwarding, so the real family
    // is never called while it is held.
    std::optional<std::string> credential_provider() const override {
        {
            std::unique_lock g(mu_);
            most_ = std::max(most_, ++inside_);
            cv_.notify_all();
            // Waiting releases the lock, which is what lets a second call in. The test is on most_
            // and not inside_ because the peak never falls: the second call may already have left
            // and lowered inside_ by the time the first wakes.
            cv_.wait_for(g, alone_, [&] { return most_ >= 2; });
            --inside_;
        }
        return inner_->credential_provider();
    }
    // From here on the steps are passed straight to the real family, so an answer is the same as
    // without the wrapper.
    std::expected<std::optional<connector_calls::CreditReservationRequest>, host_tools::ToolResult<host_tools::ToolOutput>>
    credit_step(connector_road::AttemptContext& attempt) override {
        return inner_->credit_step(attempt);
    }
    connector_road::ConnectorAdapter& adapter(connector_road::AttemptContext& attempt) override {
        return inner_->adapter(attempt);
    }
    connector_calls::InputLimits input_limits() const override { return inner_->input_limits(); }
    connector_road::AttemptResult shape_outcome(connector_road::AttemptContext& attempt,
                                                connector_road::PipelineOutcome& outcome) override {
        return inner_->shape_outcome(attempt, outcome);
    }
    std::optional<host_tools::ToolResult<host_tools::ToolOutput>> keys_exhausted(
        connector_road::AttemptContext& attempt) override {
        return inner_->keys_exhausted(attempt);
    }

private:
    std::shared_ptr<connector_road::ConnectorFamily> inner_;
    std::chrono::milliseconds alone_;
    // The first step is const in the interface but has to count and wait, so the lock, the
    // condition and both counters are mutable.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable int inside_ = 0, most_ = 0;
};

// Puts a counting wrapper in place of the legal-data family, sends two calls from two threads, and
// reads the largest number seen inside together: 1 when they share a run, 2 when they do not.
TEST_F(IndependentToolsWiringTest, OneRunsLegalDataCallsTakeTurnsAndTwoRunsDoNot) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    ASSERT_TRUE(run_setup_hook(state));
    auto tools = state.shared<independent_pi::IndependentHostTools>();
    auto road = state.shared<connector_road::ConnectorRoadHost>();
    ASSERT_NE(tools, nullptr);
    ASSERT_TRUE(road && road->families);
    // A reference into the program's own family map, so assigning to it changes which family the
    // road uses for later calls. The lookup throws if the connector is not registered.
    auto& slot = road->families->at(std::string(yuandian::kYuandianConnectorId));
    // A copy of the pointer, not a reference to the slot, so the real family stays alive and can
    // be wrapped twice and put back at the end.
    const auto real = slot;
    auto* database = state.get<db::V5Database>();
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    const auto run_of = [&](const agent_runtime::NativeHostToolContext& turn) {
        auto identity = independent_pi::establish_yuandian_run_identity(*database, *space, turn.session_id,
                                                                        core::new_uuid_v4(),
                                                                        {"deepseek", "deepseek-chat", false, 64000});
        // An ASSERT cannot be used here, since it returns nothing and this lambda has to return a
        // binding.
        EXPECT_TRUE(identity) << identity.error();
        return independent_pi::HostToolRunBinding{
            std::make_shared<const independent_pi::IndependentRunIdentity>(*identity), std::nullopt};
    };
    // Each call makes a new session id, so two turns from here belong to different sessions.
    const auto turn_of = [&] {
        agent_runtime::NativeHostToolContext turn;
        turn.session_id = core::new_uuid_v4();
        turn.data_space_id = *space;
        turn.database = state.shared<db::V5Database>();
        return turn;
    };
    // The wait is how long a call stays in the first step when no other joins it; most_inside is
    // the peak that proves the calls were kept apart or allowed together.
    struct Case {
        std::string name;
        bool same_run;
        std::chrono::milliseconds alone;
        int most_inside;
    };
    // For one run the wait is really spent, as no second call is let in, so 400 ms keeps the test
    // short while leaving time for an overlap to show. For two runs, 20 s is only a ceiling for a
    // slow machine: the wait ends once both are inside.
    for (const Case& c : std::vector<Case>{{"one run", true, std::chrono::milliseconds(400), 1},
                                           {"two runs", false, std::chrono::seconds(20), 2}}) {
        // A new wrapper per row starts its peak at zero; a reused one would carry the earlier
        // count over.
        auto family = std::make_shared<RendezvousFamily>(real, c.alone);
        slot = family;
        const auto first_turn = turn_of();
        // Sharing a run means sharing the turn and the binding too, so both calls carry the same
        // identity. Otherwise the second call gets its own session and its own run.
        const auto second_turn = c.same_run ? first_turn : turn_of();
        const auto first_run = run_of(first_turn);
        const auto second_run = c.same_run ? first_run : run_of(second_turn);
        // Each thread writes its own element, so the array needs no lock; it is read only after
        // the join.
        std::string answers[2];
        // The lambda captures the loop's locals by reference, so the thread has to be joined
        // before this pass ends.
        std::thread other([&] {
            answers[1] = tools->dispatch(second_turn, {"b1", "b1", "yuandian_get_law_article", Json{{"law_name", "公司法"}}, true},
                                         second_run).content;
        });
        answers[0] = tools->dispatch(first_turn, {"a1", "a1", "yuandian_get_law_article", Json{{"law_name", "公司法"}}, true},
                                     first_run).content;
        // After this both calls are finished, so the peak is final and the second answer is there
        // to read.
        other.join();
        EXPECT_EQ(family->most_inside(), c.most_inside) << c.name;
        // Both calls went the whole road, which answers for itself (no key here).
        for (const auto& a : answers) EXPECT_NE(a.find("元典法律检索凭据缺失"), std::string::npos) << c.name << a;
    }
    // The slot belongs to the started program, so the real family is restored before the state is
    // torn down. The loop checks with EXPECT only, so a failed check does not skip this line.
    slot = real;
}

// The web tools bind the turn's run to the web service; without a run the
// call is refused before any service is asked, and a key the tool does not
// know is refused whatever the run.
TEST_F(IndependentToolsWiringTest, WebToolsAnswerUnderTheTurnsRunAndRefuseUnknownKeys) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    ASSERT_TRUE(run_setup_hook(state));
    auto tools = state.shared<independent_pi::IndependentHostTools>();
    ASSERT_NE(tools, nullptr);
    auto* database = state.get<db::V5Database>();
    ASSERT_NE(database, nullptr);
    auto space = db::resolve_host_data_space(database->pool());
    ASSERT_TRUE(space) << space.error();
    agent_runtime::NativeHostToolContext turn;
    turn.session_id = core::new_uuid_v4();
    turn.data_space_id = *space;
    turn.database = state.shared<db::V5Database>();
    independent_pi::HostToolRunBinding no_run;
    // Only run_id is set and there is no identity. That is enough for the web tools, as the last
    // row below gets through to the service, while the legal-data tools ask for an identity.
    independent_pi::HostToolRunBinding run;
    run.run_id = core::new_uuid_v4();
    // An empty message means that only the code and the instruction are checked, because the
    // service words that failure itself.
    struct Case {
        std::string tool;
        independent_pi::HostToolRunBinding run;
        Json args;
        std::string code, message;
    };
    // The first row has good arguments but no run. The next two have a run and one key too many,
    // limit for the search and proxy for the fetch. The last is valid in both respects and so
    // reaches the service.
    for (const Case& c : std::vector<Case>{
             {"web_fetch", no_run, Json{{"url", "https://example.com/"}}, "web_service_unbound",
              "内部错误:web_service_unbound: 联网工具尚未绑定 Host 运行，拒绝执行"},
             {"web_search", run, Json{{"query", "民法典 违约金"}, {"limit", 3}}, "invalid_args",
              "内部错误:invalid_args: 联网工具参数无效或含不允许的字段"},
             {"web_fetch", run, Json{{"url", "https://example.com/"}, {"proxy", "x"}}, "invalid_args",
              "内部错误:invalid_args: 联网工具参数无效或含不允许的字段"},
             // No DeepSeek key is stored here: the default service says so.
             {"web_search", run, Json{{"query", "民法典 违约金"}}, "deepseek_key_missing", ""},
         }) {
        const auto answer = tools->dispatch(turn, {"w1", "w1", c.tool, c.args, true}, c.run);
        EXPECT_TRUE(answer.is_error) << c.tool;
        // Each of these failures carries the same instruction, telling the model to repeat the
        // message to the user and not to search another way or invent results.
        const std::string relay = "请把这句话原样告诉用户，不要改用其他方式自行搜索，也不要编造搜索结果";
        if (!c.message.empty()) {
            // The model reads this text as it stands: the keys in this order.
            EXPECT_EQ(answer.content,
                      R"({"code":")" + c.code + R"(","message":")" + c.message + R"(","instruction":")" + relay + R"("})");
            continue;
        }
        // Parsing with exceptions off turns malformed text into a value that is not an object, so
        // the next line fails with the content shown instead of throwing.
        const Json parsed = Json::parse(answer.content, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << answer.content;
        EXPECT_EQ(parsed.value("code", ""), c.code) << answer.content;
        EXPECT_EQ(parsed.value("instruction", ""), relay);
    }
    // The page readers never send a private address anywhere.
    for (const char* tool : {"exa_contents", "firecrawl_scrape"}) {
        // A loopback address stands for the private ones. The run is valid, so the refusal comes
        // from the address and not from the binding.
        const auto answer = tools->dispatch(turn, {"w2", "w2", tool, Json{{"url", "http://127.0.0.1:9/x"}}, true}, run);
        EXPECT_TRUE(answer.is_error);
        // These two tools answer in plain text opening with their own name, unlike the JSON object
        // that web_search and web_fetch return.
        EXPECT_TRUE(answer.content.starts_with(std::string(tool) + " 失败：")) << answer.content;
        EXPECT_NE(answer.content.find("拒绝读取"), std::string::npos) << answer.content;
    }
}

// The readers of the started program: the local reader, and recognition,
// which reads a file's own text before any engine is asked.
TEST_F(IndependentToolsWiringTest, TheReadersRunInTheStartedProgram) {
    fs::create_directories(dir_ / "share");
    commands::ManagedState state;
    ASSERT_TRUE(run_setup_hook(state));
    // The arms are taken straight from the state and called without dispatch, so this test has to
    // build the context a tool body receives.
    auto arms = state.shared<independent_pi::IndependentToolArms>();
    ASSERT_NE(arms, nullptr);
    // The result is a pointer, null when no arm has that name.
    const auto* read = arms->find("read_document");
    const auto* ocr = arms->find("ocr_extract");
    ASSERT_NE(read, nullptr);
    ASSERT_NE(ocr, nullptr);
    testing::write_file(dir_ / "work" / "短.txt", "一二三四五六七八九");
    independent_pi::IndependentToolContext context;
    // The context holds a plain pointer to the state, which therefore has to outlive both calls.
    context.application = &state;
    context.cwd = dir_ / "work";
    // One file and one set of arguments serve both readers, so the differing answers come from the
    // readers themselves.
    const core::Json args{{"path", (dir_ / "work" / "短.txt").string()}};
    const auto text = (*read)(args, context);
    EXPECT_FALSE(text.is_error);
    // The count is in characters and not bytes: the nine characters take 27 bytes in UTF-8, and
    // the heading says 9.
    EXPECT_EQ(text.text, "【本机读取 · 格式：txt · 共 9 字】\n\n一二三四五六七八九");
    const auto recognised = (*ocr)(args, context);
    EXPECT_TRUE(recognised.is_error);
    // The same nine characters that the local reader returned are too few for recognition, which
    // reports the count in its refusal. The check stops before the name of the channel, since that
    // depends on the settings.
    EXPECT_TRUE(recognised.text.starts_with("ocr_extract 失败：可识别文字太少(9 字符)（当前 OCR 通道：")) << recognised.text;
}

}  // namespace
}  // namespace qm::app
