// Supplement rounds, interview questions and the interview outline, on a
// project of each test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

using Err = DiligenceChecklistError;

// The tests share one database. They stay apart because the fixture gives each test a new project
// id, so a query that looks beyond a known row id has to filter by case_id.
db::V5Database& database() { return db::testing::shared_business_database(); }

// Returns the first column of the first row as text, with SQL NULL spelled "NULL" so that it can
// be compared like any other value. A query that yields no row counts as a failure and prints its
// SQL.
std::string text_of(const std::string& sql) {
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
}

// Errors are compared by their text code, so a failed expectation prints "stale_revision" rather
// than an enum number.
std::string code(Err e) { return std::string(diligence_checklist_error_code(e)); }

// Folds success into the same string space as the errors. One table column can then hold either
// "ok" or an error code, whatever type the call returns on success.
template <class T>
std::string code_of(const std::expected<T, Err>& r) {
    return r ? "ok" : code(r.error());
}

// Gives each test a project with an untouched first round, plus helpers that move rounds along by
// writing SQL directly. Those writes change only the columns they name, so a round's revision
// stays as it was unless a helper sets it.
class Followup : public ::testing::Test {
protected:
    // The steps depend on one another: the local identity has to exist before the data space and
    // principal are resolved, and the project row needs both of their ids.
    void SetUp() override {
        ASSERT_TRUE(db::ensure_local_identity(database().pool(), core::new_uuid_v4()));
        space = db::resolve_host_data_space(database().pool()).value();
        principal = db::resolve_host_principal(database().pool(), space).value();
        project = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + project + "', '" + space +
             "', '甲公司', 'diligence', 'diligence', NULL, '" + principal +
             "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        // No round has been inserted for the new project, so round 1 comes out of this load. It is
        // stored as well as returned, since the helpers below update its rows by id.
        auto view = load_latest_diligence_checklist_view(database().pool(), space, project);
        ASSERT_TRUE(view);
        first = *view;
    }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // The count is limited to this test's project and comes back as text, so it is compared with
    // "30" and not 30. The extra condition is spliced in as raw SQL, and the default "1" is true
    // for every row.
    std::string count(const std::string& table, const std::string& where = "1") {
        return text_of("SELECT COUNT(*) FROM " + table + " WHERE case_id = '" + project + "' AND " + where);
    }
    // Round 1 came back: `closed` of its requests were received and settled.
    void receive_first_round(std::size_t closed) {
        // The counter runs across all groups in view order. Round 1 holds 34 requests, so closed =
        // 4 settles the first four and leaves 30 open, while 34 leaves nothing to carry over.
        std::size_t n = 0;
        for (const auto& g : first.groups)
            for (const auto& r : g.items)
                if (n++ < closed)
                    exec("UPDATE diligence_round_item SET request_status = 'received', resolution = 'closed' WHERE "
                         "id = '" + r.round_item_id + "'");
        // Only the state changes. The revision stays at 1, which is why supplement() can default
        // to revision 1 after this helper.
        exec("UPDATE diligence_round SET state = 'received' WHERE id = '" + first.round.id + "'");
    }
    // Asks for a supplement to round 1. Calling it twice with the same arguments is how the tests
    // exercise a repeated request.
    std::expected<DiligenceChecklistView, Err> supplement(std::vector<CustomDiligenceChecklistItemInput> custom = {},
                                                          std::int64_t revision = 1) {
        return create_diligence_supplement_round(database().pool(), space, principal,
                                                 {project, first.round.id, revision, std::move(custom)});
    }
    // A received supplement round holding only these requests.
    DiligenceChecklistView interview_round(const std::vector<std::string>& requests) {
        // Settling all 34 requests means nothing is carried over, so the new round holds just the
        // custom requests passed in.
        receive_first_round(34);
        std::vector<CustomDiligenceChecklistItemInput> custom;
        for (const auto& r : requests) custom.push_back({"访谈", "问题", r});
        auto view = supplement(custom);
        EXPECT_TRUE(view) << code_of(view);
        // The revision becomes 2 along with the state, so callers that act on this round pass 2.
        // The returned view was read before this update and still shows the earlier state; the
        // tests take only the round's id from it.
        exec("UPDATE diligence_round SET state = 'received', revision = 2 WHERE id = '" + view->round.id + "'");
        return *view;
    }
    // Records a file that could not be read. Path, reason and message go into the SQL as they are,
    // so a backslash in a path is stored unchanged.
    void plant_unreadable(const std::string& path, const std::string& reason, const std::string& message = "无法识别") {
        exec("INSERT INTO diligence_unindexed_materials (id, data_space_id, case_id, material_root_id, relative_path, "
             "reason_code, message, created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space +
             "', '" + project + "', 'root-1', '" + path + "', '" + reason + "', '" + message +
             "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    }
    // Flattens the groups in view order. The pointers refer into the view, so the view has to
    // outlive the returned vector.
    std::vector<const DiligenceChecklistRow*> rows(const DiligenceChecklistView& v) {
        std::vector<const DiligenceChecklistRow*> out;
        for (const auto& g : v.groups)
            for (const auto& r : g.items) out.push_back(&r);
        return out;
    }
    std::string space, principal, project;
    // Round 1 as it was first loaded. Later SQL changes do not show up here, so use it for ids and
    // not for current states.
    DiligenceChecklistView first;
};

// ---------------------------------------------------------------- supplement rounds

TEST_F(Followup, ASupplementCarriesTheOpenRequestsAndARepeatWritesNothing) {
    // Four of the 34 requests are settled, which leaves the 30 expected below.
    receive_first_round(4);
    auto view = supplement();
    ASSERT_TRUE(view) << code_of(view);
    EXPECT_EQ(view->round.round_no, 2);
    EXPECT_EQ(view->round.kind, "supplement");
    EXPECT_EQ(view->round.state, "draft");
    EXPECT_EQ(rows(*view).size(), 30u);
    // The new round names the one it follows, which is the link that makes it a supplement of
    // round 1.
    EXPECT_EQ(text_of("SELECT supersedes_round_id FROM diligence_round WHERE id = '" + view->round.id + "'"),
              first.round.id);
    // Each carried request has to point back to a request of round 1 that is still open. Counting
    // by that link catches copies with no origin as well as copies of settled requests.
    EXPECT_EQ(count("diligence_round_item", "round_id = '" + view->round.id +
                                                "' AND carry_from_round_item_id IN (SELECT id FROM "
                                                "diligence_round_item WHERE round_id = '" + first.round.id +
                                                "' AND resolution = 'open')"),
              "30");
    // Revision and state are joined into one string: creating the supplement must not touch the
    // round it follows.
    EXPECT_EQ(text_of("SELECT revision || state FROM diligence_round WHERE id = '" + first.round.id + "'"),
              "1received");

    // Both tables are counted before the repeat, because a repeat that returned the same round
    // could still have added rows.
    const std::string items = count("diligence_checklist_item"), requests = count("diligence_round_item");
    auto again = supplement();
    ASSERT_TRUE(again) << code_of(again);
    EXPECT_EQ(again->round.id, view->round.id);
    EXPECT_EQ(count("diligence_checklist_item"), items);
    EXPECT_EQ(count("diligence_round_item"), requests);
    // The supplement exists already, and this call asks for different custom items, so it is a
    // conflict and not a repeat.
    EXPECT_EQ(code_of(supplement({{"其他", "社保", "请提供社保缴纳记录"}})), "state_conflict");
}

TEST_F(Followup, CustomItemsAreStoredTrimmedAndARepeatComparesTheTrimmedTexts) {
    receive_first_round(34);
    // After trimming, the two inputs are identical. Spaces and a tab are both stripped, from the
    // group name as well as from the title and the request text.
    auto view = supplement({{"  其他  ", " 社保 ", "\t请提供社保缴纳记录 "}, {"其他", "社保", "请提供社保缴纳记录"}});
    ASSERT_TRUE(view) << code_of(view);
    const auto all = rows(*view);
    ASSERT_EQ(all.size(), 2u);  // identical items stay two items
    EXPECT_EQ(all[0]->title, "社保");
    EXPECT_EQ(all[0]->requested_text, "请提供社保缴纳记录");
    EXPECT_EQ(view->groups[0].title, "其他");
    // Nothing carried: the new items start at 1.
    EXPECT_EQ(text_of("SELECT group_concat(sort_order) FROM diligence_checklist_item WHERE case_id = '" + project +
                      "' AND source = 'custom'"),
              "1,2");
    // The repeat sends the texts already trimmed while the first call sent one of them padded. It
    // is accepted because the comparison uses the trimmed form.
    EXPECT_EQ(code_of(supplement({{"其他", "社保", "请提供社保缴纳记录"}, {"其他", "社保", "请提供社保缴纳记录"}})), "ok");
}

TEST_F(Followup, SupplementRefusals) {
    // One character over the accepted length of a request text.
    const std::string long_text(4001, 'x');
    struct Case {
        std::string name;
        std::function<void()> arrange;
        CreateDiligenceSupplementRoundInput input;
        std::string expected;
    };
    // One more custom item than a single call may carry; the items themselves are well formed, so
    // only their number can be refused.
    std::vector<CustomDiligenceChecklistItemInput> many(101, {"其他", "社保", "请提供"});
    // The rows share one project and run from top to bottom, so each inherits the state left by
    // the rows before it. "draft round" needs the untouched round, "sent round" relies on the
    // update made one row earlier, and "nothing to ask" comes last because it settles all
    // requests. In "stale before state" both checks would fail, since the round is sent and
    // revision 2 is wrong, and the stale revision has to win.
    std::vector<Case> cases = {
        {"101 custom items", [] {}, {project, first.round.id, 1, many}, "invalid_input"},
        {"blank title", [] {}, {project, first.round.id, 1, {{"其他", "  ", "请提供"}}}, "invalid_input"},
        {"4001 characters", [] {}, {project, first.round.id, 1, {{"其他", "社保", long_text}}}, "invalid_input"},
        {"revision 0", [] {}, {project, first.round.id, 0, {}}, "invalid_input"},
        {"padded project id", [] {}, {" " + project, first.round.id, 1, {}}, "invalid_input"},
        {"unknown round", [] {}, {project, core::new_uuid_v4(), 1, {}}, "not_found"},
        {"draft round", [] {}, {project, first.round.id, 1, {}}, "state_conflict"},
        {"stale before state", [&] { exec("UPDATE diligence_round SET state = 'sent' WHERE id = '" + first.round.id + "'"); },
         {project, first.round.id, 2, {}}, "stale_revision"},
        {"sent round", [] {}, {project, first.round.id, 1, {}}, "state_conflict"},
        {"nothing to ask", [&] { receive_first_round(34); }, {project, first.round.id, 1, {}}, "state_conflict"},
    };
    for (auto& c : cases) {
        c.arrange();
        EXPECT_EQ(code_of(create_diligence_supplement_round(database().pool(), space, principal, c.input)), c.expected)
            << c.name;
    }
    // Round 1 is still the only round, so none of the refusals left a half-made supplement behind.
    EXPECT_EQ(count("diligence_round"), "1");
}

TEST_F(Followup, OnlyTheLatestRoundCanBeSupplemented) {
    // With nothing settled, all requests stay open, so both supplements below have something to
    // ask.
    receive_first_round(0);
    auto second = supplement();
    ASSERT_TRUE(second);
    // A new supplement starts as a draft, and a draft cannot be followed by another round. Its
    // revision is still 1, the value passed in the next call.
    exec("UPDATE diligence_round SET state = 'received' WHERE id = '" + second->round.id + "'");
    auto third = create_diligence_supplement_round(database().pool(), space, principal,
                                                   {project, second->round.id, 1, {}});
    ASSERT_TRUE(third) << code_of(third);
    EXPECT_EQ(third->round.round_no, 3);
    // Round 1 without a supplement of its own is no longer the latest round.
    exec("UPDATE diligence_round SET supersedes_round_id = NULL, kind = 'interview' WHERE id = '" +
         second->round.id + "'");
    EXPECT_EQ(code_of(supplement()), "state_conflict");
}

TEST_F(Followup, UnreadableFilesBecomeFollowUpsNamedByTheirFileName) {
    // All requests are settled, so whatever the supplement holds comes from the unreadable files.
    receive_first_round(34);
    plant_unreadable("合同/2023/租赁合同.pdf", "ocr_password_required");
    plant_unreadable("会议:纪要.pdf", "ocr_deterministic_reject", "文件损坏");
    // The literal stands for two backslashes. They belong to the file name, because only a forward
    // slash separates folders.
    plant_unreadable("扫描\\\\旧档.pdf", "ocr_failed");
    // This path and the next have no usable last part, one being empty and the other "..", so they
    // produce no request at all.
    plant_unreadable("空目录/", "ocr_failed");
    plant_unreadable("资料/..", "ocr_failed");
    auto view = supplement();
    ASSERT_TRUE(view) << code_of(view);
    ASSERT_EQ(view->groups.size(), 1u);
    // The file requests share a single group of their own, whatever folder each file came from.
    EXPECT_EQ(view->groups[0].title, "以下文件需重新提供（无法读取）");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto* r : rows(*view)) got.emplace_back(r->title, r->requested_text);
    // The order follows the stored path and not the insertion order: the path starting with 会
    // sorts before 合同, and that before 扫描. The titles alone would not show that the folder takes
    // part in the sorting.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"会议:纪要.pdf", "请重新提供「会议:纪要.pdf」。原因：文件损坏。"},
                       {"租赁合同.pdf", "请重新提供「租赁合同.pdf」。原因：设了打开密码。"},
                       {"扫描\\\\旧档.pdf", "请重新提供「扫描\\\\旧档.pdf」。原因：多次识别失败。"},
                   }));
}

TEST_F(Followup, NineHundredUnreadableFilesGiveTheEightHundredFirstByPath) {
    receive_first_round(34);
    std::string sql;
    // Four digits with leading zeros make text order equal to number order, so the first 800 paths
    // are exactly f0000 to f0799.
    for (int i = 0; i < 900; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.pdf", i);
        sql += "INSERT INTO diligence_unindexed_materials (id, data_space_id, case_id, material_root_id, "
               "relative_path, reason_code, message, created_at, updated_at) VALUES ('" + core::new_uuid_v4() +
               "', '" + space + "', '" + project + "', 'root-1', 'd/" + name + "', 'ocr_failed', '识别失败', "
               "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');";
    }
    // All 900 inserts go to the database as one string of statements.
    exec(sql);
    auto view = supplement();
    ASSERT_TRUE(view) << code_of(view);
    const auto all = rows(*view);
    // The last 100 files are left out without an error, and the cut falls after sorting, as the
    // first and last titles show.
    ASSERT_EQ(all.size(), 800u);
    EXPECT_EQ(all.front()->title, "f0000.pdf");
    EXPECT_EQ(all.back()->title, "f0799.pdf");
}

TEST(UnreadableMaterials, DisplayNamesAndReasonPhrases) {
    struct Name {
        std::string path;
        std::optional<std::string> name;
    };
    // Longer than the 180 characters a display name may have.
    const std::string long_name(200, 'a');
    // The name is what follows the last forward slash, trimmed at its ends but not inside, so " 租赁
    // 合同.pdf " keeps its middle space. Colons and backslashes are ordinary characters. A last part
    // that is empty, "." or ".." gives no name, and 200 characters are cut to 180.
    for (const auto& c : std::vector<Name>{{"合同/2023/租赁合同.pdf", "租赁合同.pdf"},
                                           {" 合同/ 租赁 合同.pdf ", "租赁 合同.pdf"},
                                           {"会议:纪要.pdf", "会议:纪要.pdf"},
                                           {"a\\b.pdf", "a\\b.pdf"},
                                           {"目录/", std::nullopt},
                                           {"目录/.", std::nullopt},
                                           {"目录/..", std::nullopt},
                                           {"d/" + long_name, std::string(180, 'a')}})
        EXPECT_EQ(unreadable_file_display_name(c.path), c.name) << c.path;

    struct Reason {
        std::string code, message, phrase;
    };
    // The password code decides by itself, even behind the "excluded:user:" prefix or with a
    // message about encryption. For the other codes the message is searched: encryption wins over
    // damage when both words appear, and damage counts even inside a longer text. Only with an
    // empty message does the code matter, giving encryption for the deterministic reject and
    // repeated failure for ocr_failed.
    for (const auto& c : std::vector<Reason>{{"ocr_password_required", "加密", "设了打开密码"},
                                             {"excluded:user:ocr_password_required", "", "设了打开密码"},
                                             {"ocr_deterministic_reject", "文件损坏", "文件损坏"},
                                             {"ocr_deterministic_reject", "损坏且加密", "被加密软件加密"},
                                             {"ocr_deterministic_reject", "", "被加密软件加密"},
                                             {"ocr_failed", "已损坏", "文件损坏"},
                                             {"ocr_failed", "加密损坏", "被加密软件加密"},
                                             {"ocr_failed", "", "多次识别失败"}})
        EXPECT_EQ(unreadable_reason_phrase(c.code, c.message), c.phrase) << c.code << " " << c.message;
}

// ---------------------------------------------------------------- interview items

TEST_F(Followup, InterviewQuestionsAreKeptOncePerRound) {
    // The single request asks for a document and is no question, so the questions in this round
    // come from the calls below.
    const auto round = interview_round({"请提供营业执照"});
    // The id of the round is a parameter so that the same helper can also aim at round 1.
    const auto create = [&](std::string round_id, std::string question, std::optional<std::string> owner = {}) {
        return create_diligence_interview_item(database().pool(), space, principal,
                                               {project, std::move(round_id), std::move(question), std::move(owner)});
    };
    struct Case {
        std::string name, round_id, question;
        std::optional<std::string> owner;
        std::string expected;
    };
    // The rows run in order against one round. "？？" is refused because nothing remains once the
    // closing marks are gone. Round 1 is not a supplement and therefore counts as not found. "same
    // key" depends on the row before it: the two questions differ only by the final mark, so they
    // share a key.
    const std::vector<Case> cases = {
        {"4000 characters", round.round.id, std::string(4000, 'q'), std::nullopt, "ok"},
        {"4001 characters", round.round.id, std::string(4001, 'q'), std::nullopt, "invalid_input"},
        {"question marks only", round.round.id, "？？", std::nullopt, "invalid_input"},
        {"blank owner", round.round.id, "谁负责", std::string("  "), "invalid_input"},
        {"initial round", first.round.id, "是否有对外担保", std::nullopt, "not_found"},
        {"first asking", round.round.id, "是否有未决诉讼？", std::string(" 张律师 "), "ok"},
        {"same key", round.round.id, "是否有未决诉讼", std::nullopt, "state_conflict"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(create(c.round_id, c.question, c.owner)), c.expected) << c.name;

    auto item = create(round.round.id, "公司是否存在对外担保？");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->status, "draft");
    EXPECT_FALSE(item->answer);
    // A question entered by hand has no request behind it, unlike one drawn by the outline.
    EXPECT_TRUE(item->origin_round_item_ids.empty());
    // The row is found by its key, which has lost the question mark, and the owner was stored
    // without its surrounding spaces.
    EXPECT_EQ(text_of("SELECT owner FROM diligence_interview_item WHERE normalized_question = '是否有未决诉讼' AND "
                      "case_id = '" + project + "'"),
              "张律师");

    // Each call sends the whole item again, so the question defaults to the current one and the
    // owner is always cleared.
    const auto update = [&](std::string status, std::optional<std::string> answer, std::int64_t revision,
                            std::string question = "公司是否存在对外担保？") {
        return update_diligence_interview_item(database().pool(), space, principal,
                                               {project, item->id, std::move(question), std::move(status),
                                                std::move(answer), std::nullopt, revision});
    };
    // The status "answered" needs an answer with it.
    EXPECT_EQ(code_of(update("answered", std::nullopt, 1)), "invalid_input");
    // Status names are matched exactly, capitals included.
    EXPECT_EQ(code_of(update("Draft", std::nullopt, 1)), "invalid_input");
    EXPECT_EQ(code_of(update("asked", std::nullopt, 0)), "invalid_input");
    // Renaming to a question that another item of the round holds is a conflict. The failed update
    // leaves the revision at 1, so the next call can still use it.
    EXPECT_EQ(code_of(update("asked", std::nullopt, 1, "是否有未决诉讼")), "state_conflict");
    auto answered = update("answered", std::string("有一笔"), 1);
    ASSERT_TRUE(answered) << code_of(answered);
    EXPECT_EQ(answered->revision, 2);
    // The successful update raised the revision to 2, so the old value no longer matches.
    EXPECT_EQ(code_of(update("asked", std::nullopt, 1)), "stale_revision");

    const auto remove = [&](std::string project_id, std::int64_t revision) {
        return delete_diligence_interview_item(database().pool(), space, principal,
                                               {std::move(project_id), item->id, revision});
    };
    EXPECT_EQ(code_of(remove(" " + project, 2)), "invalid_input");
    EXPECT_EQ(code_of(remove(project, 2)), "ok");
    // Deleting takes one conditional update, so an item that is already gone looks the same as a
    // wrong revision.
    EXPECT_EQ(code_of(remove(project, 2)), "stale_revision");
    // Updating looks the item up first and so can report not_found. Revision 3 is the item's true
    // revision after the delete, which rules out a stale revision as the cause.
    EXPECT_EQ(code_of(update("asked", std::nullopt, 3)), "not_found");
    // The deleted row still holds its key, so the question cannot be entered again in this round.
    EXPECT_EQ(code_of(create(round.round.id, "公司是否存在对外担保")), "state_conflict");
    // The next question still comes after the deleted one.
    auto next = create(round.round.id, "还有什么");
    ASSERT_TRUE(next);
    // The deleted row can still be read, so its position can be compared directly with that of the
    // new question.
    EXPECT_EQ(text_of("SELECT sort_order > (SELECT sort_order FROM diligence_interview_item WHERE id = '" + item->id +
                      "') FROM diligence_interview_item WHERE id = '" + next->id + "'"),
              "1");
}

TEST_F(Followup, TheSameQuestionIsAcceptedInAnotherRound) {
    const auto round = interview_round({"请提供营业执照"});
    ASSERT_TRUE(create_diligence_interview_item(database().pool(), space, principal,
                                                {project, round.round.id, "是否有未决诉讼？", std::nullopt}));
    // The helper left the round at revision 2, so that is the value to pass.
    auto third = create_diligence_supplement_round(database().pool(), space, principal,
                                                   {project, round.round.id, 2, {{"其他", "补充", "请提供补充材料"}}});
    ASSERT_TRUE(third) << code_of(third);
    // A question is unique within its round only. The new round is still a draft, which does not
    // matter when adding a question.
    EXPECT_EQ(code_of(create_diligence_interview_item(database().pool(), space, principal,
                                                      {project, third->round.id, "是否有未决诉讼", std::nullopt})),
              "ok");
}

// ---------------------------------------------------------------- interview outline

TEST_F(Followup, TheOutlineAsksWhatTheRoundLeftOpen) {
    // Seven requests cover the cases: one question asked twice with and without its mark, three
    // that get a negative response, one whose response only begins like a negative one, and one
    // with neither 是否 nor 请说明 in it.
    const auto round = interview_round({"公司是否存在对外担保？", "请说明无 答复", "是否有 诉讼", "请说明 原因",
                                        "是否拖欠工资", "请提供营业执照", "公司是否存在对外担保"});
    // The request is found by its exact stored text, inner spaces included.
    const auto respond = [&](const std::string& request, const std::string& response) {
        exec("UPDATE diligence_round_item SET response_text = '" + response + "' WHERE round_id = '" +
             round.round.id + "' AND requested_text = '" + request + "'");
    };
    respond("请说明无 答复", "无");
    respond("是否有 诉讼", "无。");
    respond("请说明 原因", "不 适 用");
    // This begins with 无 but says more than "none", so the question stays in the outline.
    respond("是否拖欠工资", "无法提供");
    const auto generate = [&](std::int64_t revision, std::string round_id) {
        return generate_interview_outline(database().pool(), space, principal, project, std::move(round_id), revision);
    };
    auto items = generate(2, round.round.id);
    ASSERT_TRUE(items) << code_of(items);
    // The two askings of one question share an item.
    std::map<std::string, std::size_t> origins;
    // Items are collected by key, so the result does not depend on which of the two wordings was
    // kept.
    for (const auto& i : *items) {
        origins[interview_question_key(i.question)] = i.origin_round_item_ids.size();
        EXPECT_TRUE(std::is_sorted(i.origin_round_item_ids.begin(), i.origin_round_item_ids.end()));
    }
    // Three requests lead to two items: the guarantee question has two origins, and the unpaid
    // wages question has one.
    EXPECT_EQ(origins, (std::map<std::string, std::size_t>{{"公司是否存在对外担保", 2}, {"是否拖欠工资", 1}}));

    // Here this reads "2/3", two items and three origin links. Running the outline again must
    // leave both numbers alone.
    const std::string written = count("diligence_interview_item") + "/" + count("diligence_interview_origins");
    auto again = generate(2, round.round.id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), items->size());
    EXPECT_EQ(count("diligence_interview_item") + "/" + count("diligence_interview_origins"), written);

    EXPECT_EQ(code_of(generate(0, round.round.id)), "invalid_input");
    EXPECT_EQ(code_of(generate(2, round.round.id + " ")), "invalid_input");
    EXPECT_EQ(code_of(generate(1, round.round.id)), "stale_revision");
    // The revision is left at 2, so the refusal below can only come from the state.
    exec("UPDATE diligence_round SET state = 'sent' WHERE id = '" + round.round.id + "'");
    EXPECT_EQ(code_of(generate(2, round.round.id)), "state_conflict");
    // Round 1 is received and its revision is right, but it is not a supplement. The outline calls
    // that a state conflict, whereas creating a question there gives not_found.
    EXPECT_EQ(code_of(generate(1, first.round.id)), "state_conflict");
}

TEST_F(Followup, TheOutlineJoinsHandMadeQuestionsAndLeavesDeletedOnesDeleted) {
    const auto round = interview_round({"是否有未决诉讼？", "是否拖欠税款"});
    // Entered without the question mark that the request has, so the two can only meet through the
    // key.
    auto by_hand = create_diligence_interview_item(database().pool(), space, principal,
                                                   {project, round.round.id, "是否有未决诉讼", std::string("王律师")});
    auto deleted = create_diligence_interview_item(database().pool(), space, principal,
                                                   {project, round.round.id, "是否拖欠税款", std::nullopt});
    ASSERT_TRUE(by_hand && deleted);
    // A new item has revision 1, which is what the delete expects.
    ASSERT_TRUE(delete_diligence_interview_item(database().pool(), space, principal, {project, deleted->id, 1}));
    auto items = generate_interview_outline(database().pool(), space, principal, project, round.round.id, 2);
    ASSERT_TRUE(items) << code_of(items);
    // Both requests qualify for the outline, but the second one matches a deleted question, which
    // is neither restored nor entered anew.
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].id, by_hand->id);
    // The hand-made item keeps its owner and merely gains the request as an origin.
    EXPECT_EQ((*items)[0].owner, "王律师");
    EXPECT_EQ((*items)[0].origin_round_item_ids.size(), 1u);
}

TEST(InterviewOutline, NegativeResponses) {
    struct Case {
        std::optional<std::string> response;
        bool negative;
    };
    // Closing marks and spaces are ignored, and what is left has to be the whole of 无 or 不适用. No
    // response at all is not a negative one, and neither is 没有, although it also means "none".
    for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                           {"无", true},
                                           {" 无。", true},
                                           {"不 适 用", true},
                                           {"不适用！", true},
                                           {"无法提供", false},
                                           {"没有", false}})
        EXPECT_EQ(is_negative_response(c.response), c.negative) << c.response.value_or("(none)");
}

}  // namespace
}  // namespace qm::diligence
