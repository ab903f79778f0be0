/*
 * Runs save_workbench_assistant_output against the fixture's database and compares the JSON or
 * error text it answers. A test plants a conversation, then a session, run, epoch and messages
 * with seed_run, turns the ids it gets back into a request and hands that to keep, which folds
 * success and refusal into one string. It then reads the stored rows and the collected events to
 * see what was written and announced. The title rule is tested alone, without a database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/core/ids.h"
#include "workspace/workbench/assistant_output.h"
#include "workspace/workbench/saves_test_fixture.h"

namespace qm::workbench {
namespace {

using testing::kT;

class AssistantOutputTest : public testing::SavesFixture {
protected:
    // The base goes first: conversation_of needs the data space and workspace ids that come from
    // it.
    void SetUp() override {
        SavesFixture::SetUp();
        conversation = conversation_of(workspace);
    }
    // `archived` fills archived_at with the fixture's time. Otherwise the bare SQL word NULL goes
    // in, not through q, which would store it as text.
    std::string conversation_of(const std::string& ws, bool archived = false) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, archived_at, created_at, "
             "updated_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(ws) + ", '新对话 1', " +
             (archived ? q(kT) : std::string("NULL")) + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }
    // A session of `conv` with one run in `state` whose epoch holds
    // `answers` as the assistant's messages (after the lawyer's question).
    struct Run {
        std::string session, run;
    };
    // A default argument cannot name a non-static member, so an empty `by` stands for the
    // fixture's own principal. Another principal gives a run that belongs to someone else although
    // its session and conversation are in place.
    Run seed_run(const std::string& conv, const std::string& state, const std::vector<std::string>& answers,
                 std::string by = {}) {
        if (by.empty()) by = principal;
        Run r{core::new_uuid_v4(), core::new_uuid_v4()};
        // The conversation is written twice, in the session row and in the link table. The attach
        // order is fixed at 1, so the tests give each further run a conversation of its own.
        exec("INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, created_at, updated_at) "
             "VALUES (" + q(r.session) + ", " + q(space) + ", " + q(conv) + ", 'active', 1, " + q(kT) + ", " + q(kT) +
             ");" + "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, "
             "attached_at) VALUES (" + q(conv) + ", " + q(r.session) + ", 1, " + q(kT) + ")");
        const std::string hex = q(std::string(64, 'f'));
        // The run is written straight into `state`, so a test can have a running, failed or
        // cancelled run without executing anything.
        db::testing::exec_unguarded(
            database(), "agent_runs",
            "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
            "state, created_at, updated_at) VALUES (" + q(r.run) + ", " + q(space) + ", " + q(by) + ", " + q(r.session) +
                ", 'cap', '{}', " + q(state) + ", " + q(kT) + ", " + q(kT) + ")");
        // Message rows carry no run id. They are tied to the run only through this row: the same
        // session and run_epoch 1.
        db::testing::exec_unguarded(
            database(), "agent_run_epochs",
            "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
            "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
            "workspace_fingerprint, source_fingerprint, created_at) VALUES (" + q(r.run) + ", " + q(r.session) +
                ", 1, 4, 'cap', 'prov', 0, 0, " + hex + ", " + hex + ", " + q(kT) + ")");
        // The question is there even when `answers` is empty, so the case without an answer also
        // shows that a user message is not taken for one.
        std::vector<std::pair<std::string, std::string>> messages = {{"user", "请分析"}};
        for (const auto& a : answers) messages.emplace_back("assistant", a);
        // Each message builds on the one before: two answers after the question give revisions 1,
        // 2, 3 on bases 0, 1, 2 with event-1 to event-3, which fits the epoch's starting revision
        // 0.
        for (size_t i = 0; i < messages.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            db::testing::exec_unguarded(
                database(), "agent_session_messages",
                "INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, event_id, "
                "role, content, created_at) VALUES (" + q(r.session) + ", 1, " + n + ", " + std::to_string(i) + ", " +
                    q("event-" + n) + ", " + q(messages[i].first) + ", " + q(messages[i].second) + ", " + q(kT) + ")");
        }
        return r;
    }
    // Builds a request that is right in every field for a run of the fixture's workspace, with
    // expected workspace revision 1. Refusal cases then spoil one field of it.
    SaveWorkbenchAssistantOutputRequest request(const Run& r, const std::string& request_id, std::string ws = {}) {
        if (ws.empty()) ws = workspace;
        // The request holds only string views, so the texts are stored first and the views are
        // taken from the stored copies, not from the parameters, which end with this call.
        owned.push_back(std::make_unique<Owned>(Owned{ws, r.session, r.run, "message:" + r.run + ":assistant", request_id}));
        const Owned& o = *owned.back();
        return SaveWorkbenchAssistantOutputRequest{o.ws, o.session, o.run, o.message, o.request, 1};
    }
    std::string keep(const SaveWorkbenchAssistantOutputRequest& r) {
        auto saved = save_workbench_assistant_output(database().pool(), &hub, space, r);
        return saved ? saved->to_json().dump() : saved.error();
    }
    struct Owned {
        std::string ws, session, run, message, request;
    };
    // Held by pointer so that the strings stay where they are when the vector grows. Moving a
    // short string moves its characters too, and views of earlier requests would dangle.
    std::vector<std::unique_ptr<Owned>> owned;
    std::string conversation;
};

TEST(AssistantOutputTitle, FirstNonBlankLineWithoutHeadingMarks) {
    // Built in a loop because the string constructor that repeats a character takes a single char,
    // and this one is three bytes in UTF-8.
    const std::string hundred = [] { std::string s; for (int i = 0; i < 100; ++i) s += "字"; return s; }();
    struct Case {
        std::string body, title;
    };
    // A line of marks only is still the first line that is not blank: its title falls back and the
    // next line is not tried. The cut counts characters, so 80 of these three-byte ones are 240
    // bytes. U+0085 is a control character beyond ASCII, and U+3000 is a blank of more than one
    // byte.
    const std::vector<Case> cases = {
        {"\n\n## 借款合同纠纷分析\n正文", "借款合同纠纷分析"},
        {"   \n### \n正文", "AI 文稿"},
        {"#####\n第二行", "AI 文稿"},
        {"", "AI 文稿"},
        {hundred + "\n", hundred.substr(0, 80 * 3)},
        {"标\u0001题\u0085一", "标题一"},
        {"\u3000# 标题 \r\n", "标题"},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_assistant_output_title(c.body), c.title) << c.body;
}

TEST_F(AssistantOutputTest, TheAnswerBecomesADocumentWithoutItsCitationLinks) {
    // Has both link forms: an inline one and a reference whose definition stands at the end. The
    // stored body keeps the label of each, loses the whole definition line and keeps the newlines
    // before it, the leading one included.
    const Run r = seed_run(conversation, "completed",
                           {"\n## 借款合同纠纷分析\n依据[《民法典》第667条](qm-law:law:667)，参见[判决][c1]。\n\n"
                            "[c1]: qm-case:case:9\n"});
    const std::string request_id = core::new_uuid_v4();
    std::string upper = request_id;
    // Sends the id in upper case while the answer and the stored row are expected in lower case.
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(keep(request(r, upper)),
              R"({"documentId":")" + request_id + R"(","title":"借款合同纠纷分析","version":1,"revision":2})");
    EXPECT_EQ(state(request_id), "1|2|\n## 借款合同纠纷分析\n依据《民法典》第667条，参见判决。\n\n|1|0|0|0|0");
    // The version row must name the run, the session and the principal the text came from, not
    // only hold the text.
    EXPECT_EQ(text("SELECT title || '|' || v.source_run_id || '|' || v.source_session_id || '|' || "
                   "v.author_principal_id FROM workbench_documents d JOIN workbench_document_versions v ON "
                   "v.document_id = d.id WHERE d.id = " + q(request_id)),
              "借款合同纠纷分析|" + r.run + "|" + r.session + "|" + principal);
    EXPECT_EQ(events_text(), "case-data-changed case=null workspace=" + workspace + " scope=artifacts");
    // A cancelled or failed run's one answer can be kept too.
    for (const std::string state_text : {"cancelled", "failed"}) {
        const Run ended = seed_run(conversation_of(workspace), state_text, {"答复"});
        // The first 14 characters are exactly the opening of the success JSON. A refusal starts
        // with its code instead, so this is enough to tell them apart without knowing the new id.
        EXPECT_EQ(keep(request(ended, core::new_uuid_v4())).substr(0, 14), R"({"documentId":)") << state_text;
    }
}

TEST_F(AssistantOutputTest, ARepeatReplaysUntilTheLawyerEditsTheDocument) {
    const Run r = seed_run(conversation, "completed", {"# 结论\n可以起诉"});
    const std::string id = core::new_uuid_v4();
    const std::string first = keep(request(r, id));
    ASSERT_EQ(first.substr(0, 14), R"({"documentId":)") << first;
    // Drops the announcement of the first save; the next read can then show that a replay
    // announces nothing.
    events_text();
    EXPECT_EQ(keep(request(r, id)), first);
    EXPECT_EQ(events_text(), "");
    // One document is the fixture's own, the other the saved answer, so the repeat added none.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_documents WHERE workspace_id = " + q(workspace)), 2);
    const std::string second = core::new_uuid_v4();
    // The request id decides what is a repeat, not the run: the same answer under a new id becomes
    // a further document.
    EXPECT_NE(keep(request(r, second)).find(second), std::string::npos);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_documents WHERE workspace_id = " + q(workspace)), 3);

    // The edit names version 1 and revision 2, the pair the first save answered. Afterwards the
    // document no longer holds what this request stored, so the repeat is a conflict and not a
    // replay.
    ASSERT_EQ(kind_of(save("# 结论\n律师改过", 1, 2, "edit", id)), "saved");
    EXPECT_EQ(keep(request(r, id)), "workbench_assistant_output_idempotency_conflict");
    // The fence comes before the replay.
    bump_workspace_revision(workspace);
    // `second` was never edited and would replay, but its request still expects workspace revision
    // 1, so the moved workspace refuses it first.
    EXPECT_EQ(keep(request(r, second)), "workbench_assistant_output_workspace_stale_or_rejected");
}

TEST_F(AssistantOutputTest, RefusalsNameWhatDoesNotBelongTogether) {
    const Run ok = seed_run(conversation, "completed", {"答复"});
    const Run running = seed_run(conversation_of(workspace), "running", {"答复"});
    const Run foreign = seed_run(conversation_of(workspace), "completed", {"答复"}, other_principal);
    const Run two = seed_run(conversation_of(workspace), "completed", {"一", "二"});
    const Run none = seed_run(conversation_of(workspace), "completed", {});
    const Run blank = seed_run(conversation_of(workspace), "completed", {" \n\t\n"});
    // One byte over the limit, and without links, so reducing links cannot bring it back under.
    const Run huge = seed_run(conversation_of(workspace), "completed", {std::string(kMaxDocumentBodyBytes + 1, 'x')});
    const std::string other_ws = committed_workspace();
    // request() names the fixture's workspace by default, so this run's session and the requested
    // workspace do not match.
    const Run elsewhere = seed_run(conversation_of(other_ws), "completed", {"答复"});
    const Run closed = seed_run(conversation_of(workspace, true), "completed", {"答复"});
    const std::string skill_ws = committed_workspace();
    exec("UPDATE workbench_workspaces SET workspace_purpose = 'skill_assistant' WHERE id = " + q(skill_ws));
    const Run skill = seed_run(conversation_of(skill_ws), "completed", {"答复"});

    // Each case gets a new request id, so none can be answered as the repeat of another.
    auto with = [&](const Run& r, auto change) {
        SaveWorkbenchAssistantOutputRequest req = request(r, core::new_uuid_v4());
        change(req);
        return keep(req);
    };
    auto same = [](SaveWorkbenchAssistantOutputRequest&) {};
    const std::string scope = "workbench_assistant_output_scope_rejected";
    // These are named variables because the request only views them: a string built inside a
    // case's lambda would be gone before keep reads it.
    const std::string other_message = "message:" + running.run + ":assistant";
    const std::string upper_message = "MESSAGE:" + ok.run + ":assistant";
    const std::string spaced_message = "message:" + ok.run + ":assistant ";
    const std::string tabbed_session = ok.session + "\t";
    struct Case {
        std::string name, answer, expected;
    };
    // The saves run while this list is built, before the first comparison. Message and session ids
    // must match exactly, unlike the request id, whose case does not matter. Revision 0 is refused
    // as scope, while 2 is a possible revision that is not the current one and so counts as stale.
    // The last case names its own workspace, so that only the purpose is wrong.
    const std::vector<Case> cases = {
        {"message of another run", with(ok, [&](auto& req) { req.message_id = other_message; }), scope},
        {"message in upper case", with(ok, [&](auto& req) { req.message_id = upper_message; }), scope},
        {"message with a blank", with(ok, [&](auto& req) { req.message_id = spaced_message; }), scope},
        {"session with a tab", with(ok, [&](auto& req) { req.session_id = tabbed_session; }), scope},
        {"workspace revision 0", with(ok, [](auto& req) { req.expected_workspace_revision = 0; }), scope},
        {"request id", with(ok, [](auto& req) { req.request_id = "req-1"; }), "request_id 不是合法 UUID"},
        {"workspace moved", with(ok, [](auto& req) { req.expected_workspace_revision = 2; }),
         "workbench_assistant_output_workspace_stale_or_rejected"},
        {"running run", with(running, same), "workbench_assistant_output_run_not_terminal_or_rejected"},
        {"run of another principal", with(foreign, same), "workbench_assistant_output_run_not_terminal_or_rejected"},
        {"two answers", with(two, same), "workbench_assistant_output_message_ambiguous_or_missing"},
        {"no answer", with(none, same), "workbench_assistant_output_message_ambiguous_or_missing"},
        {"blank answer", with(blank, same), "workbench_assistant_output_empty_rejected"},
        {"answer over 20 MiB", with(huge, same), "workbench_assistant_output_too_large_rejected"},
        {"session of another workspace", with(elsewhere, same), scope},
        {"archived conversation", with(closed, same), scope},
        {"run of another session", with(ok, [&](auto& req) { req.session_id = running.session; }), scope},
        {"not the lawyer's own standalone workspace", keep(request(skill, core::new_uuid_v4(), skill_ws)), scope},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected) << c.name;
    // Counted over the whole data space: only the fixture's document is left, so no refusal kept a
    // half-made one in either of the other workspaces.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_documents WHERE data_space_id = " + q(space)), 1);
    EXPECT_EQ(events_text(), "");
}

}  // namespace
}  // namespace qm::workbench
