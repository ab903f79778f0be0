/*
 * Drives the diligence checklist commands through the command table and checks their answers,
 * error texts and, where it matters, the rows left in the database. The fixture gives a test its
 * own project in a shared database, registers the commands and places a database handle in the
 * managed state; its helpers build a request and wrap the answer. The tests cover the life of a
 * round, the follow-up round with its interview items, the start of a match, and the refusal of
 * malformed input. Steps inside a test pass ids and revisions on to later steps, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/commands/command_catalogue.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

// Hands out a reference to the one shared test database, so rows written by one test are still
// there for the next one. Tests stay apart by using fresh ids, not by starting from empty tables.
db::V5Database& database() { return db::testing::shared_business_database(); }

// The helpers here turn a command name and arguments into a wrapped answer. The managed state and
// the table are members, so what one test adds to them, such as a model source, is gone in the
// next test.
class ChecklistCommands : public ::testing::Test {
protected:
    // Order matters here: the local identity has to be in place before the space and principal are
    // resolved, and both ids are then written into the project row.
    void SetUp() override {
        ASSERT_TRUE(db::ensure_local_identity(database().pool(), core::new_uuid_v4()));
        space = db::resolve_host_data_space(database().pool()).value();
        principal = db::resolve_host_principal(database().pool(), space).value();
        // The commands find their database through the managed state. The tests also write through
        // database() directly and expect the commands to see those rows, so both handles must
        // reach the same data.
        state.manage(std::make_shared<db::V5Database>(database()));
        register_diligence_project_commands(table);
        // A new id for each test keeps the counts and revisions checked below independent of rows
        // that other tests left behind.
        project = core::new_uuid_v4();
        // Both matter_kind and scenario are 'diligence', which the start of a match filters on. No
        // material root is inserted, and the match test relies on that to get its not-found
        // answer.
        db::testing::exec_on(database(),
                             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, "
                             "primary_classification, created_by_principal_id, created_at, updated_at) VALUES ('" +
                                 project + "', '" + space + "', '甲公司', 'diligence', 'diligence', NULL, '" +
                                 principal + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    }
    // Wraps a command answer so that a test can compare an error as plain text and read a body as
    // JSON without first checking which of the two it holds.
    struct Answer {
        commands::CommandAnswer answer;
        // Gives an empty string when the command succeeded, the error's own string when it holds
        // one, and otherwise the answer body as text. An expected error compared with this
        // therefore also fails when the command unexpectedly succeeds.
        std::string error_text() const {
            const auto* e = answer.error();
            if (!e) return {};
            if (const auto* t = std::get_if<std::string>(&e->value)) return *t;
            return answer.body();
        }
        // An answer without a JSON body turns into a default JSON value instead of a null
        // dereference, so a wrong answer shows up as a failed comparison.
        core::Json json() const { return answer.json() ? *answer.json() : core::Json(); }
    };
    // Takes the arguments as a built JSON value. Such an object cannot hold the same key twice, so
    // tests for repeated keys go through call_text instead.
    Answer call(std::string name, core::Json args) {
        commands::CommandRequest request{std::move(name), commands::CommandPayload::json(std::move(args)), {}};
        return {commands::call_command(table, state, std::move(request))};
    }
    // The arguments as their text reads (a key given twice keeps its last
    // value and is marked).
    Answer call_text(std::string name, std::string_view text) {
        // The payload is an expected value: text that does not parse is reported here together
        // with the text itself, which tells a typo in a test apart from a refusal by the command.
        auto payload = commands::CommandPayload::from_json_text(text);
        EXPECT_TRUE(payload) << text;
        commands::CommandRequest request{std::move(name), std::move(*payload), {}};
        return {commands::call_command(table, state, std::move(request))};
    }
    // SetUp fills these three ids. They are pasted into SQL text by the tests, which works because
    // they are ids produced by the program and not free text.
    std::string space, principal, project;
    commands::ManagedState state;
    commands::CommandTable table;
};

// Follows one project from its first read to a sent round. Revisions are the thread through the
// test: a successful write is followed by an attempt with the old revision, which must be refused.
TEST_F(ChecklistCommands, TheChecklistPageReadsEditsAndStepsItsRound) {
    // A round id made only of spaces is accepted and treated as if none were given, unlike the
    // unknown id at the end of this test, which is not found.
    auto view = call("get_diligence_checklist_v5", {{"projectId", project}, {"roundId", "   "}});
    ASSERT_TRUE(view.answer.ok()) << view.error_text();
    const auto v = view.json();
    EXPECT_EQ(v["groups"].size(), 11u);
    // On a new project all requested rows are still missing: 26 + 8 + 0 = 34. The count of filled
    // priorities further down builds on this sum.
    EXPECT_EQ(v["missingCounts"], (core::Json{{"required", 26}, {"recommended", 8}, {"optional", 0}}));
    const std::string round = v["round"]["roundId"];
    const auto& row = v["groups"][0]["items"][0];
    // A row carries two ids with separate revisions: the round item holds the status, while the
    // checklist item holds the priority. That is why both updates below can expect revision 1.
    const std::string round_item = row["roundItemId"], item = row["checklistItemId"];

    // Succeeds at revision 1 and so moves the round item past it. The next call depends on that
    // change.
    auto updated = call("update_diligence_round_item_v5",
                        {{"input", {{"projectId", project}, {"roundItemId", round_item}, {"status", "provided"},
                                    {"expectedRevision", 1}}}});
    ASSERT_TRUE(updated.answer.ok()) << updated.error_text();
    EXPECT_EQ(updated.json()["status"], "provided");
    EXPECT_TRUE(updated.json()["note"].is_null());
    // The array form carries every value in order.
    auto stale = call("update_diligence_round_item_v5",
                      {{"input", core::Json::array({project, round_item, "pending", nullptr, nullptr, 1})}});
    EXPECT_EQ(stale.error_text(), "diligence_checklist_stale_revision");

    auto priority = call("set_diligence_checklist_item_priority_v5",
                         {{"input", {{"projectId", project}, {"checklistItemId", item}, {"priority", "optional"},
                                     {"expectedRevision", 1}}}});
    ASSERT_TRUE(priority.answer.ok()) << priority.error_text();
    EXPECT_EQ(priority.json()["effectivePriority"], "optional");
    EXPECT_TRUE(priority.json()["priorityOverridden"]);
    // Fills priorities from the template. Of the 34 rows counted at the start, one item now has
    // its priority set explicitly, so the expected number is 34 - 1 = 33.
    auto filled = call("apply_diligence_template_priorities_v5", {{"input", {{"projectId", project}}}});
    ASSERT_TRUE(filled.answer.ok()) << filled.error_text();
    EXPECT_EQ(filled.json(), (core::Json{{"filledCount", 33}}));

    // The round has a revision of its own, still 1 here although its items changed. Sending the
    // round raises it to 2, which the following two calls use to tell the two kinds of conflict
    // apart.
    auto sent = call("transition_diligence_round_v5",
                     {{"input", {{"projectId", project}, {"roundId", round}, {"transition", "sent"},
                                 {"expectedRevision", 1}}}});
    ASSERT_TRUE(sent.answer.ok()) << sent.error_text();
    EXPECT_EQ(sent.json()["state"], "sent");
    EXPECT_EQ(sent.json()["revision"], 2);
    // The revision is right but the step is not: a sent round may not go straight to closed, so
    // this is a state conflict.
    auto skipped = call("transition_diligence_round_v5",
                        {{"input", {{"projectId", project}, {"roundId", round}, {"transition", "closed"},
                                    {"expectedRevision", 2}}}});
    EXPECT_EQ(skipped.error_text(), "diligence_followup_state_conflict");
    // Revision 1 was used up by the change to sent, so this call is answered as stale.
    auto again = call("transition_diligence_round_v5",
                      {{"input", {{"projectId", project}, {"roundId", round}, {"transition", "received"},
                                  {"expectedRevision", 1}}}});
    EXPECT_EQ(again.error_text(), "diligence_followup_stale_revision");

    // A well-formed review of a match that does not exist passes decoding and is answered by the
    // body with not found.
    auto review = call("review_diligence_checklist_match_v5",
                       {{"input", {{"projectId", project}, {"matchId", core::new_uuid_v4()},
                                   {"disposition", "confirmed"}, {"expectedRevision", 1}}}});
    EXPECT_EQ(review.error_text(), "diligence_checklist_not_found");
    auto foreign = call("get_diligence_checklist_v5", {{"projectId", project}, {"roundId", core::new_uuid_v4()}});
    EXPECT_EQ(foreign.error_text(), "diligence_checklist_not_found");
}

// Builds a supplement round from a finished source round, then takes an interview item in it
// through create, update and delete, with the outline generated in between.
TEST_F(ChecklistCommands, TheFollowUpCommandsSupplementAndInterview) {
    auto view = call("get_diligence_checklist_v5", {{"projectId", project}});
    ASSERT_TRUE(view.answer.ok()) << view.error_text();
    const std::string round = view.json()["round"]["roundId"];
    // Puts the source round and its items directly into the received and closed states instead of
    // stepping through the commands. The SQL leaves the revision columns alone, so the source
    // round can still be addressed with revision 1.
    db::testing::exec_on(database(), "UPDATE diligence_round_item SET request_status = 'received', resolution = "
                                     "'closed' WHERE round_id = '" + round + "';UPDATE diligence_round SET state = "
                                     "'received' WHERE id = '" + round + "'");
    // Only the custom items vary between the attempts. The refused attempts leave the source
    // round's revision unchanged, which is why the same expected revision still works for the one
    // that succeeds.
    const auto supplement = [&](core::Json custom) {
        return call("create_diligence_supplement_round_v5",
                    {{"input", {{"projectId", project}, {"sourceRoundId", round}, {"expectedSourceRevision", 1},
                                {"customItems", std::move(custom)}}}});
    };
    // A custom item without requestedText is refused, and the next attempt shows that an extra key
    // is refused too: the nested records are as strict as the outer one.
    EXPECT_FALSE(supplement(core::Json::array({{{"groupName", "其他"}, {"title", "社保"}}})).answer.ok());
    EXPECT_FALSE(
        supplement(core::Json::array({{{"groupName", "其他"}, {"title", "社保"}, {"requestedText", "x"}, {"y", "z"}}}))
            .answer.ok());
    // An empty list is well formed, but with all source items closed and no custom item the
    // command answers with a state conflict.
    EXPECT_EQ(supplement(core::Json::array()).error_text(), "diligence_followup_state_conflict");
    // One custom item is given by key and the other by position, so both forms are shown to work
    // within a single list.
    auto created = supplement(core::Json::array(
        {{{"groupName", "其他"}, {"title", "担保"}, {"requestedText", "公司是否存在对外担保？"}},
         core::Json::array({"其他", "社保", "请提供社保缴纳记录"})}));
    ASSERT_TRUE(created.answer.ok()) << created.error_text();
    const std::string second = created.json()["round"]["roundId"];
    EXPECT_EQ(created.json()["round"]["kind"], "supplement");

    auto item = call("create_diligence_interview_item_v5",
                     {{"input", {{"projectId", project}, {"roundId", second}, {"question", "是否有未决诉讼？"}}}});
    ASSERT_TRUE(item.answer.ok()) << item.error_text();
    EXPECT_TRUE(item.json()["answer"].is_null());
    EXPECT_EQ(item.json()["originRoundItemIds"], core::Json::array());
    const std::string id = item.json()["interviewItemId"];
    // The same question without its closing question mark is still taken as a repeat of the one
    // above, so punctuation does not make a question new.
    auto again = call("create_diligence_interview_item_v5",
                      {{"input", {{"projectId", project}, {"roundId", second}, {"question", "是否有未决诉讼"}}}});
    EXPECT_EQ(again.error_text(), "diligence_followup_state_conflict");
    // The update expects revision 1 and leaves the item at 2, the revision that the delete at the
    // end of the test must name.
    auto updated = call("update_diligence_interview_item_v5",
                        {{"input", {{"projectId", project}, {"interviewItemId", id}, {"question", "是否有未决诉讼？"},
                                    {"status", "answered"}, {"answer", "无"}, {"expectedRevision", 1}}}});
    ASSERT_TRUE(updated.answer.ok()) << updated.error_text();
    EXPECT_EQ(updated.json()["status"], "answered");

    // The new round has not been received yet, so no outline may be generated. The same arguments
    // succeed once the state has been changed below.
    auto early = call("generate_diligence_interview_outline_v5",
                      {{"input", {{"projectId", project}, {"roundId", second}, {"expectedRoundRevision", 1}}}});
    EXPECT_EQ(early.error_text(), "diligence_followup_state_conflict");
    // Changes only the state. The round's revision stays at 1, so the outline call can repeat its
    // arguments unchanged.
    db::testing::exec_on(database(), "UPDATE diligence_round SET state = 'received' WHERE id = '" + second + "'");
    auto outline = call("generate_diligence_interview_outline_v5",
                        {{"input", {{"projectId", project}, {"roundId", second}, {"expectedRoundRevision", 1}}}});
    ASSERT_TRUE(outline.answer.ok()) << outline.error_text();
    // A fatal check, because the next line indexes the second entry. That entry takes its question
    // from the requested text of the custom item given by key.
    ASSERT_EQ(outline.json().size(), 2u);
    EXPECT_EQ(outline.json()[1]["question"], "公司是否存在对外担保？");

    auto removed = call("delete_diligence_interview_item_v5",
                        {{"input", {{"projectId", project}, {"interviewItemId", id}, {"expectedRevision", 2}}}});
    ASSERT_TRUE(removed.answer.ok()) << removed.error_text();
    EXPECT_TRUE(removed.json().is_null());
}

// Compares the registered commands with the catalogue in both directions: nothing unknown or in
// the wrong mode may be registered, and the names listed here may not be absent.
TEST_F(ChecklistCommands, EveryCommandIsKnownWithItsMode) {
    const auto check = commands::check_against_catalogue(table);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(check.not_in_catalogue.empty()) << check.not_in_catalogue.front();
    EXPECT_TRUE(check.wrong_mode.empty()) << check.wrong_mode.front();
    // Looks for each name in the list of unregistered ones instead of requiring that list to be
    // empty, since this table holds only the commands registered by the fixture.
    for (std::string_view name : {"get_diligence_checklist_v5", "update_diligence_round_item_v5",
                                  "set_diligence_checklist_item_priority_v5", "apply_diligence_template_priorities_v5",
                                  "review_diligence_checklist_match_v5", "transition_diligence_round_v5",
                                  "create_diligence_supplement_round_v5", "create_diligence_interview_item_v5",
                                  "update_diligence_interview_item_v5", "delete_diligence_interview_item_v5",
                                  "generate_diligence_interview_outline_v5", "init_diligence_plan_v5",
                                  "get_diligence_plan_v5", "add_diligence_plan_item_v5",
                                  "update_diligence_plan_item_v5", "toggle_diligence_plan_item_v5",
                                  "delete_diligence_plan_item_v5", "update_diligence_plan_node_v5",
                                  "start_diligence_checklist_match_v5"})
        EXPECT_EQ(std::count(check.not_registered.begin(), check.not_registered.end(), name), 0) << name;
}

// Pins the order of the checks at the start of a match: the model, then the shape of the input,
// then the project.
TEST_F(ChecklistCommands, TheMatchStartResolvesTheModelFirst) {
    // The round id is not a real one. That does no harm, because none of the calls below gets as
    // far as looking up the round.
    const core::Json input = {{"projectId", project}, {"roundId", "round"}, {"expectedRoundRevision", 1}};
    // No model source: nothing else is looked at.
    EXPECT_EQ(call("start_diligence_checklist_match_v5", {{"input", input}}).error_text(),
              "diligence_checklist_match_state_conflict");
    // Tool calls and strict tool sampling both have to be on; without either the start answers
    // with the same state conflict as with no model at all, and the later checks would not be
    // reached.
    analysis_jobs::FrozenPiCatalogModel model;
    model.provider_id = "deepseek";
    model.model_id = "deepseek-chat";
    model.supports_tool_calls = true;
    model.supports_strict_tool_sampling = true;
    model.context_window_tokens = 64000;
    // Added only after the first call, which needs the state to have no source. The inner lambda
    // keeps its own copy of the model.
    state.manage(std::make_shared<DiligenceMatchModelSource>(DiligenceMatchModelSource{[model] { return model; }}));
    struct Case {
        core::Json input;
        const char* answer;
    } cases[] = {
        {{{"projectId", project}, {"roundId", "round"}, {"expectedRoundRevision", 0}},
         "diligence_checklist_match_invalid_input"},
        {{{"projectId", "   "}, {"roundId", "round"}, {"expectedRoundRevision", 1}},
         "diligence_checklist_match_invalid_input"},
        // The project has no material folder.
        {input, "diligence_checklist_match_not_found"},
    };
    // The first two cases fail on the input check, since a revision must be at least 1 and a blank
    // id is empty after trimming. The third passes it and finds no project row, because the lookup
    // joins the material root.
    for (const auto& c : cases)
        EXPECT_EQ(call("start_diligence_checklist_match_v5", {{"input", c.input}}).error_text(), c.answer)
            << c.input.dump();
}

// Decoding has to fail before the command body is entered. The error must give the reason and the
// command, and the row count at the end shows that nothing was written.
TEST_F(ChecklistCommands, StrictInputsAreRefusedBeforeTheBodyRuns) {
    // A complete and well-typed input. Each case departs from it in one point, so the reason
    // reported can only come from that point.
    const core::Json base = {{"projectId", project}, {"roundItemId", "x"}, {"status", "provided"},
                             {"expectedRevision", 1}};
    struct Case {
        std::string name;
        core::Json input;
        std::string reason;
    };
    // Works on a copy of the base, so the cases do not influence one another. The key is added
    // when it is new and overwritten when it exists.
    auto with = [&](std::string key, core::Json value) {
        core::Json j = base;
        j[key] = std::move(value);
        return j;
    };
    core::Json without_revision = base;
    without_revision.erase("expectedRevision");
    const std::vector<Case> cases = {
        {"unknown key", with("extra", 1), "unknown field `extra`"},
        {"missing key", without_revision, "missing field `expectedRevision`"},
        {"wrong type", with("expectedRevision", "1"), "field `expectedRevision`, expected i64"},
        {"status outside its list", with("status", "done"), "unknown variant `done`"},
        {"short array", core::Json::array({project, "x"}), "invalid length 2"},
    };
    for (const auto& c : cases) {
        auto out = call("update_diligence_round_item_v5", {{"input", c.input}});
        ASSERT_FALSE(out.answer.ok()) << c.name;
        // Searches for the reason inside the text, because the wording around it is not the
        // subject of this test; the test on repeated keys below checks the start of the message
        // exactly.
        EXPECT_NE(out.error_text().find(c.reason), std::string::npos) << c.name << ": " << out.error_text();
        EXPECT_NE(out.error_text().find("update_diligence_round_item_v5"), std::string::npos) << c.name;
    }
    // The match start counts 'candidate' as a stored disposition, but a reviewer cannot submit it:
    // the review input has a narrower list of values.
    auto bad_disposition = call("review_diligence_checklist_match_v5",
                                {{"input", {{"projectId", project}, {"matchId", "m"}, {"disposition", "candidate"},
                                            {"expectedRevision", 1}}}});
    EXPECT_NE(bad_disposition.error_text().find("unknown variant `candidate`"), std::string::npos);
    auto bad_priority = call("set_diligence_checklist_item_priority_v5",
                             {{"input", {{"projectId", project}, {"checklistItemId", "i"}, {"priority", "urgent"},
                                         {"expectedRevision", 1}}}});
    EXPECT_NE(bad_priority.error_text().find("unknown variant `urgent`"), std::string::npos);
    // Nothing ran: the project still has no checklist.
    auto conn = database().acquire();
    // The first test shows that a successful read of a new project comes back with a round. Zero
    // rounds here therefore means that no checklist was set up along the way.
    auto st = conn.value()->prepare_uncached("SELECT COUNT(*) FROM diligence_round WHERE case_id = '" + project + "'");
    // A step that fails counts as false, so a database error fails the test and is not mistaken
    // for a count of zero.
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_int64(0), 0);
}

// Every input record of the project page's commands is strict: a key given
// twice or a key the record does not have is refused by the decoding, with
// the argument and the command named, and the body does not run.
TEST_F(ChecklistCommands, RepeatedAndUnknownKeysAreRefusedByEveryRecord) {
    // The id with its JSON quotes, ready to be pasted into the raw texts below. The texts are
    // written by hand because a key given twice cannot be expressed in a built object.
    const std::string p = "\"" + project + "\"";
    struct Case {
        std::string command, text, reason;
    } cases[] = {
        {"create_diligence_supplement_round_v5",
         R"({"input":{"projectId":)" + p + R"(,"projectId":)" + p +
             R"(,"sourceRoundId":"r","expectedSourceRevision":1,"customItems":[]}})",
         "duplicate field `projectId`"},
        {"update_diligence_round_item_v5",
         R"({"input":{"projectId":)" + p +
             R"(,"roundItemId":"x","status":"provided","status":"missing","expectedRevision":1}})",
         "duplicate field `status`"},
        {"skip_diligence_unread_materials_v5", R"({"input":{"projectId":)" + p + R"(,"relativePath":["a.pdf"]}})",
         "unknown field `relativePath`"},
        {"skip_diligence_unread_materials_v5", R"({"input":{"projectId":)" + p + R"(,"allUnread":true,"allUnread":true}})",
         "duplicate field `allUnread`"},
        {"restore_diligence_skipped_material_v5",
         R"({"input":{"projectId":)" + p + R"(,"relativePath":"a.pdf","extra":1}})", "unknown field `extra`"},
        {"list_diligence_index_cards_v5", R"({"input":{"projectId":)" + p + R"(,"pagesize":10}})",
         "unknown field `pagesize`"},
        {"list_diligence_index_cards_v5", R"({"input":{"projectId":)" + p + R"(,"documentLinkId":"d"}})",
         "unknown field `documentLinkId`"},
        {"locate_diligence_index_card_v5", R"({"input":{"projectId":)" + p + R"(,"documentLinkId":"d","page":2}})",
         "unknown field `page`"},
        {"count_diligence_index_card_facets_v5", R"({"input":{"projectId":)" + p + R"(,"subject":"甲"}})",
         "unknown field `subject`"},
        {"count_diligence_index_card_facets_v5", R"({"input":{"projectId":)" + p + R"(,"projectId":)" + p + "}}",
         "duplicate field `projectId`"},
    };
    // rfind with position 0 only matches at the very start, so this is a prefix test: the message
    // must open with the argument, the command and the reason, and may go on after that.
    for (const auto& c : cases) {
        auto out = call_text(c.command, c.text);
        ASSERT_FALSE(out.answer.ok()) << c.command << " " << c.text;
        EXPECT_EQ(out.error_text().rfind("invalid args `input` for command `" + c.command + "`: " + c.reason, 0), 0u)
            << c.command << ": " << out.error_text();
    }
    // Every key a record has is taken: the body runs and answers.
    const std::string stranger = "\"" + core::new_uuid_v4() + "\"";
    // Shared by the list and locate commands. The facet count is left out because it refuses
    // 'subject', as one of the cases above shows.
    const std::string filters =
        R"("subject":"甲","materialType":"assets","unreviewedOnly":true,"failedOnly":false,"partialOnly":false,)"
        R"("duplicateOnly":false,"skippedOnly":false)";
    struct Runs {
        std::string command, text;
    } runs[] = {
        {"list_diligence_index_cards_v5",
         R"({"input":{"projectId":)" + stranger + R"(,"page":1,"pageSize":10,)" + filters + "}}"},
        {"locate_diligence_index_card_v5",
         R"({"input":{"projectId":)" + stranger + R"(,"documentLinkId":"d","pageSize":10,)" + filters + "}}"},
        {"count_diligence_index_card_facets_v5", R"({"input":{"projectId":)" + stranger + "}}"},
    };
    for (const auto& r : runs)
        EXPECT_EQ(call_text(r.command, r.text).error_text(), "diligence_index_card_not_found") << r.command;
    // Nothing ran: the project still has no checklist.
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached("SELECT COUNT(*) FROM diligence_round WHERE case_id = '" + project + "'");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_int64(0), 0);
}

}  // namespace
}  // namespace qm::diligence_projects
