/*
 * Runs the consultation functions against the fixture's database and checks both the returned
 * values and the stored rows, which it reads back with plain SQL. Each test makes its own
 * consultation, then leads it through edits, turns, marks or archiving, so the order of steps
 * inside a test matters: revisions and turn numbers build on the calls before. Refused calls are
 * mixed with accepted ones, and later counts or revisions show that the refusals left nothing
 * behind. The last test goes through the command table instead, to see which calls are counted as
 * use.
 */
#include <gtest/gtest.h>

#include "foundation/commands/feature_usage.h"
#include "desks/consultation/commands.h"
#include "desks/consultation/consultation_test_support.h"
#include "foundation/core/utf8.h"

namespace qm::consultation {
namespace {

using testing::ConsultationTest;
using K = ConsultationError::Kind;

// Runs one table of inputs through creation. An accepted row is followed into the summary,
// profile, state, first round and workspace; a refused one is checked by its error code.
TEST_F(ConsultationTest, CreationTrimsAndRefusesBadTexts) {
    struct Case {
        std::string client;
        std::optional<std::string> opposing, background;
        // Unset means the creation must succeed. The loop looks only at whether it is set and then
        // expects consultation_invalid_input, so a row with another kind would need that
        // comparison changed too.
        std::optional<K> error;
    };
    // An absent optional is fine, but one that is given must hold text: "" and "   " are both
    // refused. Ideographic spaces (U+3000) count as whitespace, so a name made of two of them
    // trims to nothing. A tab or line break inside a text is refused, not trimmed away.
    const Case cases[] = {
        {"  张三  ", std::nullopt, std::nullopt, std::nullopt},
        {"李四", "  王五公司 ", "借款三十万", std::nullopt},
        {"李四", "", std::nullopt, K::InvalidInput},
        {"李四", "   ", std::nullopt, K::InvalidInput},
        {"李四", std::nullopt, "第一行\n第二行", K::InvalidInput},
        {"\u3000\u3000", std::nullopt, std::nullopt, K::InvalidInput},
        {"赵\t六", std::nullopt, std::nullopt, K::InvalidInput},
    };
    for (const auto& c : cases) {
        CreateConsultationInput in;
        in.client_name = c.client;
        in.opposing_party = c.opposing;
        in.background = c.background;
        // Given on each row because creation carries it into the state under another name,
        // provisional_legal_relationship, which is checked below.
        in.legal_relationship = "民间借贷";
        auto made = create_consultation(pool(), space, principal, in);
        if (c.error) {
            ASSERT_FALSE(made) << c.client;
            EXPECT_EQ(made.error().code_text(), "consultation_invalid_input");
            continue;
        }
        ASSERT_TRUE(made) << made.error().code_text();
        // The one trimmed name, "张三" for "  张三  ", has to turn up in four places: the case title,
        // the profile, the state and the workspace title.
        const std::string trimmed(core::trim_unicode_whitespace(c.client));
        EXPECT_EQ(made->summary.title, trimmed);
        EXPECT_EQ(made->profile.client_name, trimmed);
        EXPECT_EQ(made->state.client_name, trimmed);
        EXPECT_EQ(made->summary.revision, 1);
        EXPECT_EQ(made->state.revision, 1);
        EXPECT_EQ(made->state.provisional_legal_relationship.value_or(""), "民间借贷");
        ASSERT_EQ(made->sessions.size(), 1u);
        EXPECT_EQ(made->sessions[0].title, "首轮接谈");
        EXPECT_EQ(made->sessions[0].round_seq, 1);
        EXPECT_FALSE(made->sessions[0].ended_at);
        EXPECT_TRUE(made->turns.empty());
        EXPECT_EQ(text("SELECT title FROM workbench_workspaces WHERE case_id = '" + made->summary.consultation_id + "'"),
                  trimmed);
        // Of the two accepted rows only the second names an opposing party, stored without its
        // outer spaces; for the first the field has to stay absent rather than become an empty
        // text.
        if (c.opposing) EXPECT_EQ(made->profile.opposing_party.value_or(""), "王五公司");
        else EXPECT_FALSE(made->profile.opposing_party);
        const Json view = to_json(*made);
        EXPECT_TRUE(view["profile"]["engagementConfirmedAt"].is_null());
        // The JSON view lists the flags that are off as well, so a flag added to that view changes
        // this number.
        EXPECT_EQ(view["state"]["manualEditFlags"].size(), 11u);
    }
    // Nothing of a refused creation stays.
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE matter_kind = 'consultation'"), 2);
}

// Tells a malformed id from one that matches no row, then checks how archiving affects the list
// and how a bad stored value affects a read.
TEST_F(ConsultationTest, ReadingByIdFormsAndList) {
    const auto made = create();
    const std::string id = made.summary.consultation_id;
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The upper-case id still has the form of a UUID, so it gets as far as the lookup and finds no
    // row; ids are matched by exact case. The trailing space and "abc" below already fail on form.
    EXPECT_EQ(load_consultation_detail(pool(), space, upper).error().kind, K::NotFound);
    EXPECT_EQ(load_consultation_detail(pool(), space, id + " ").error().kind, K::InvalidInput);
    EXPECT_EQ(load_consultation_detail(pool(), space, "abc").error().kind, K::InvalidInput);
    const auto second = create("李四");
    // Setting archived_at on the workspace row alone is enough to drop the consultation from the
    // live list; passing true brings it back, giving 2.
    exec("UPDATE workbench_workspaces SET archived_at = '" + std::string(testing::kT) + "' WHERE case_id = '" +
         second.summary.consultation_id + "'");
    auto live = list_consultation_summaries(pool(), space, false);
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ(live->at(0).consultation_id, id);
    EXPECT_EQ(list_consultation_summaries(pool(), space, true)->size(), 2u);
    // A stored speaker outside the seven values makes the whole read fail.
    turn(id, ConsultationSpeaker::client, "我借给他三十万");
    // Written by SQL because the enum in the turn input has no way to express such a speaker.
    db::testing::exec_unguarded(database(), "consultation_turns",
                                "UPDATE consultation_turns SET speaker = 'robot' WHERE case_id = '" + id + "'", true);
    EXPECT_EQ(load_consultation_detail(pool(), space, id).error().kind, K::PersistenceFailed);
}

// Follows the turn number across a change of round, then covers the texts a turn refuses and the
// way its label and snapshot are stored.
TEST_F(ConsultationTest, TurnsAreNumberedAcrossRoundsAndOpenRoundsWhenNoneIsOpen) {
    const std::string id = create().summary.consultation_id;
    // The outer spaces and the line break are there on purpose: a statement is kept verbatim,
    // unlike names and labels, which are trimmed.
    const auto t1 = turn(id, ConsultationSpeaker::client, "  他欠我钱\n");
    const auto t2 = turn(id, ConsultationSpeaker::lawyer, "多少钱？");
    EXPECT_EQ(t1.turn_seq, 1);
    EXPECT_EQ(t2.turn_seq, 2);
    EXPECT_EQ(t1.statement, "  他欠我钱\n");
    EXPECT_EQ(t1.session_id, t2.session_id);
    // Every round ended: the next turn opens round 2.
    const std::string doc = document(load_consultation_detail(pool(), space, id)->summary.workspace_id);
    // Ends the round directly in the table. With ended_at set on the only round none is open, so
    // the next append has to make one.
    exec("UPDATE consultation_sessions SET ended_at = '" + std::string(testing::kT) + "', summary_artifact_id = '" + doc +
         "' WHERE case_id = '" + id + "'");
    const auto t3 = turn(id, ConsultationSpeaker::client, "还有利息");
    // The number goes on from 2 to 3 although the turn is the first of its round; it does not
    // restart with the round.
    EXPECT_EQ(t3.turn_seq, 3);
    EXPECT_NE(t3.session_id, t1.session_id);
    auto detail = load_consultation_detail(pool(), space, id);
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->sessions.size(), 2u);
    EXPECT_EQ(detail->sessions[1].title, "第 2 轮接谈");
    EXPECT_EQ(detail->sessions[1].round_seq, 2);

    struct Bad {
        std::string statement;
        std::optional<std::string> label;
    };
    // The explicit length 3 keeps the zero byte inside the text; without it the string would end
    // at "a" and be a valid statement. The last two rows have a good statement and a bad label:
    // blank, or with a line break, which a statement may contain but a label may not.
    for (const Bad& b : {Bad{" \n ", std::nullopt}, Bad{std::string("a\0b", 3), std::nullopt}, Bad{"好", "  "},
                         Bad{"好", "张\n三"}}) {
        AppendConsultationTurnInput in{id, ConsultationSpeaker::client, b.label, b.statement, nullptr, std::nullopt};
        EXPECT_EQ(append_consultation_turn(pool(), space, in).error().kind, K::InvalidInput);
    }
    AppendConsultationTurnInput labelled{id, ConsultationSpeaker::other, " 证人甲 ", "我看见了", Json{{"b", 1}, {"a", 2}},
                                         std::nullopt};
    auto t = append_consultation_turn(pool(), space, labelled);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->speaker_label.value_or(""), "证人甲");
    // Pins the stored text: compact, with the keys sorted, so the snapshot given as b, a is saved
    // as a, b.
    EXPECT_EQ(text("SELECT prompt_snapshot_json FROM consultation_turns WHERE id = '" + t->turn_id + "'"),
              "{\"a\":2,\"b\":1}");
}

// Covers both ways to set a mark, while appending a turn and afterwards on a stored one, and then
// the refusal of both once the consultation is archived.
TEST_F(ConsultationTest, InterruptMarks) {
    const std::string id = create().summary.consultation_id;
    const auto client = turn(id, ConsultationSpeaker::client, "他一直不还");
    const auto lawyer = turn(id, ConsultationSpeaker::lawyer, "等一下");
    const auto later_client = turn(id, ConsultationSpeaker::client, "后来他跑了");
    const std::string unknown = core::new_uuid_v4();
    struct Append {
        ConsultationSpeaker speaker;
        std::string target;
        bool ok;
    };
    // Taken before four appends of which one is valid; the count may rise by exactly 1, so a
    // refused mark must not leave its turn behind.
    const std::size_t before = static_cast<std::size_t>(count("SELECT COUNT(*) FROM consultation_turns"));
    // In order: a client turn cannot carry a mark, a lawyer turn cannot be the target, an unknown
    // id is refused, and spaces around a valid id are trimmed off.
    for (const Append& a : {Append{ConsultationSpeaker::client, client.turn_id, false},
                            Append{ConsultationSpeaker::lawyer, lawyer.turn_id, false},
                            Append{ConsultationSpeaker::lawyer, unknown, false},
                            Append{ConsultationSpeaker::lawyer, " " + client.turn_id + " ", true}}) {
        AppendConsultationTurnInput in{id, a.speaker, std::nullopt, "插话", nullptr, a.target};
        auto r = append_consultation_turn(pool(), space, in);
        EXPECT_EQ(r.has_value(), a.ok) << a.target;
        if (r) EXPECT_EQ(r->interrupts_turn_id.value_or(""), client.turn_id);
    }
    EXPECT_EQ(static_cast<std::size_t>(count("SELECT COUNT(*) FROM consultation_turns")), before + 1);

    // The first argument is the lawyer turn that interrupts, the second the client turn it cut
    // off; swapping them is the first refusal below.
    const auto mark = [&](const std::string& turn_id, const std::string& target) {
        return mark_consultation_turn_interrupt(pool(), space, {id, turn_id, target});
    };
    EXPECT_EQ(mark(client.turn_id, lawyer.turn_id).error().kind, K::InvalidInput);        // a client turn
    EXPECT_EQ(mark(lawyer.turn_id, later_client.turn_id).error().kind, K::InvalidInput);  // not earlier
    EXPECT_EQ(mark(lawyer.turn_id, lawyer.turn_id).error().kind, K::InvalidInput);
    // Works only because the three refused marks above stored nothing: the lawyer turn is still
    // unmarked here.
    auto marked = mark(lawyer.turn_id, client.turn_id);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->interrupts_turn_id.value_or(""), client.turn_id);
    EXPECT_TRUE(mark(lawyer.turn_id, " " + client.turn_id));  // the same mark again passes
    const auto second_client = turn(id, ConsultationSpeaker::client, "再说一遍");
    const auto second_lawyer = turn(id, ConsultationSpeaker::lawyer, "好");
    // The target need not be the nearest client turn. This mark skips second_client, which is
    // itself an earlier client turn of the round, so the refusal on the next line can only come
    // from the mark already set.
    ASSERT_TRUE(mark(second_lawyer.turn_id, client.turn_id));
    EXPECT_EQ(mark(second_lawyer.turn_id, second_client.turn_id).error().kind, K::InvalidInput);  // once only
    // An ended round's turns can still be marked, an archived consultation cannot.
    exec("UPDATE case_files SET archived_at = '" + std::string(testing::kT) + "' WHERE id = '" + id + "'");
    // Repeats the mark already stored, which is no conflict, so NotFound here is due to the
    // archived case alone.
    EXPECT_EQ(mark(second_lawyer.turn_id, client.turn_id).error().kind, K::NotFound);
    EXPECT_EQ(append_consultation_turn(pool(), space, {id, ConsultationSpeaker::client, std::nullopt, "x", nullptr,
                                                       std::nullopt})
                  .error()
                  .kind,
              K::NotFound);
}

// Steps the state from revision 1 to 3 with refused edits in between, then confirms the engagement
// twice.
TEST_F(ConsultationTest, StateEditUnderItsRevisionAndEngagementOnce) {
    const auto made = create();
    const std::string id = made.summary.consultation_id;
    UpdateConsultationStateInput in;
    in.consultation_id = id;
    in.expected_revision = 1;
    in.clarified_facts = {" 借款三十万 ", "约定月息一分"};
    in.checklist_state = Json{{"b", 1}, {"a", Json::array()}};
    in.statutes = Json::array();
    in.client_name = "  张三丰 ";
    in.manual_edit_flags.statutes = true;
    auto saved = update_consultation_state(pool(), space, in);
    ASSERT_TRUE(saved) << saved.error().code_text();
    EXPECT_EQ(saved->revision, 2);
    EXPECT_EQ(saved->clarified_facts.front(), "借款三十万");
    EXPECT_FALSE(saved->opposing_party);
    EXPECT_TRUE(saved->manual_edit_flags.statutes);
    EXPECT_EQ(text("SELECT checklist_state_json FROM consultation_state WHERE case_id = '" + id + "'"),
              "{\"a\":[],\"b\":1}");
    EXPECT_EQ(text("SELECT title FROM case_files WHERE id = '" + id + "'"), "张三丰");
    // The workspace row has a revision of its own, and mirroring the new title raises that to 2 as
    // well.
    EXPECT_EQ(text("SELECT title || '/' || revision FROM workbench_workspaces WHERE case_id = '" + id + "'"), "张三丰/2");
    // The same input still expects revision 1 while the state is now at 2, so it is stale even
    // though its content is unchanged.
    EXPECT_EQ(update_consultation_state(pool(), space, in).error().code_text(), "consultation_stale_revision");
    struct Bad {
        std::function<void(UpdateConsultationStateInput&)> edit;
        K kind;
    };
    // Each edit breaks one thing in a copy that would otherwise be accepted at revision 2. The
    // checklist has to be an object and the statutes an array, 21 facts are one too many, and an
    // unknown id of valid form gives NotFound.
    const Bad bads[] = {
        {[](auto& i) { i.expected_revision = 0; }, K::InvalidInput},
        {[](auto& i) { i.clarified_facts = std::vector<std::string>(21, "事实"); }, K::InvalidInput},
        {[](auto& i) { i.checklist_state = Json::array(); }, K::InvalidInput},
        {[](auto& i) { i.statutes = Json::object(); }, K::InvalidInput},
        {[](auto& i) { i.opposing_party = ""; }, K::InvalidInput},
        {[](auto& i) { i.clarified_facts = {"a\nb"}; }, K::InvalidInput},
        {[](auto& i) { i.consultation_id = core::new_uuid_v4(); }, K::NotFound},
    };
    for (const auto& b : bads) {
        auto copy = in;
        copy.expected_revision = 2;
        b.edit(copy);
        EXPECT_EQ(update_consultation_state(pool(), space, copy).error().kind, b.kind);
    }
    // Success at revision 2 shows that none of the refused edits moved the revision, and 20 facts
    // are the most that pass.
    in.expected_revision = 2;
    in.clarified_facts = std::vector<std::string>(20, "事实");
    EXPECT_TRUE(update_consultation_state(pool(), space, in));

    auto first = confirm_consultation_engagement(pool(), space, id);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->profile.engagement_confirmed_at);
    // The second confirmation has to keep the first time and also leave the profile revision
    // alone, so a repeated click is not an edit.
    auto again = confirm_consultation_engagement(pool(), space, id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->profile.engagement_confirmed_at, first->profile.engagement_confirmed_at);
    EXPECT_EQ(again->profile.revision, first->profile.revision);
}

// A consultation created and a turn recorded through the commands each
// count one use for the usage reports; a refused call counts nothing.
TEST_F(ConsultationTest, TheCommandsCountACreatedConsultationAndARecordedTurn) {
    commands::CommandTable table;
    register_consultation_commands(table);
    commands::ManagedState state;
    state.manage(std::make_shared<db::V5Database>(database()));
    std::vector<std::string> counted;
    // The counter's callback appends each key to counted, which it holds by reference, so the list
    // has to outlive the calls.
    state.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    auto call = [&](std::string name, Json input) {
        return commands::call_command(
            table, state,
            commands::CommandRequest{std::move(name), commands::CommandPayload::json(Json{{"input", std::move(input)}}), {}});
    };
    // Hides the fixture's turn helper within this test: it only builds the payload and records
    // nothing. The optional fields are sent as explicit nulls.
    auto turn = [](const Json& id) {
        return Json{{"consultationId", id}, {"speaker", "client"}, {"speakerLabel", nullptr}, {"statement", "他借了我三十万"},
                    {"promptSnapshot", nullptr}, {"interruptsTurnId", nullptr}};
    };

    // Two kinds of refusal, a bad text and a well-formed id of no consultation; counted has to be
    // empty after both.
    EXPECT_FALSE(call("create_consultation", {{"clientName", "赵\t六"}}).ok());
    EXPECT_FALSE(call("append_consultation_turn", turn(core::new_uuid_v4())).ok());
    EXPECT_TRUE(counted.empty());

    const auto created = call("create_consultation", {{"clientName", "张三"}, {"legalRelationship", "民间借贷"}});
    ASSERT_TRUE(created.ok()) << created.body();
    const Json id = (*created.json())["summary"]["consultationId"];
    const auto appended = call("append_consultation_turn", turn(id));
    ASSERT_TRUE(appended.ok()) << appended.body();
    // Compares the whole list, so a key counted twice or in another order fails as well.
    EXPECT_EQ(counted, (std::vector<std::string>{"action:consultation_create", "action:consultation_turn"}));
}

}  // namespace
}  // namespace qm::consultation
