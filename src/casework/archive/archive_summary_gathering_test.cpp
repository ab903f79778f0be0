/*
 * Drives the gathering and the form preview commands against a test case with its own database,
 * folders and managed state. The gathering tests place materials, seal the case and then call the
 * function through draft(), so argument reading is covered as well. The preview tests go through a
 * command table and follow a session from opening through serving to closing. The managed objects
 * are set up once per test in SetUp and shared by the calls made in it.
 */
#include "casework/archive/archive_summary_gathering.h"

#include <gtest/gtest.h>

#include <ctime>

#include "casework/archive/archive.h"
#include "archive_summary_fixture.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "case/material_access/material_access.h"
#include "case/material_access/material_access_test_support.h"
#include "casework/archive/archive_commands.h"

namespace qm::material_access {
namespace {

using core::Json;

// The call decodes these entries before they are validated, so the members the tests do not care
// about are given fixed values too.
Json assignment(const std::string& rel, const std::string& code) {
    return Json{{"relPath", rel},        {"code", code},          {"confidence", 0.9}, {"reason", "manual"},
                {"normalizedName", rel}, {"procedureStage", "unknown"}, {"categorySource", ""},
                {"stageSource", ""},     {"suggestedStage", ""}};
}

class ArchiveSummaryGathering : public MaterialAccessTest {
protected:
    void SetUp() override {
        MaterialAccessTest::SetUp();
        // Set before the paths are copied into the managed state below; a later change to the
        // member would not reach that copy.
        paths.v5_dir = dir.path() / "v5";
        // The fixture keeps ownership of the database, so the shared pointer gets a deleter that
        // does nothing. The default one would delete an object it does not own.
        state.manage(std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {}));
        state.manage(std::make_shared<base::V5Paths>(paths));
        // The same object the tests later ask to serve routes, so they see what the commands have
        // registered in it.
        state.manage(allowed);
    }
    // Builds a fresh request and call for each draft over the shared state. No table is involved,
    // so a refusal comes back as the function's own text.
    std::expected<LocalArchiveSummary, std::string> draft(Json args) {
        commands::CommandRequest request{"archive_draft_summary", commands::CommandPayload::json(std::move(args)), {}};
        commands::CommandCall call(request, state);
        return draft_local_archive_summary(call);
    }
    commands::ManagedState state;
    std::shared_ptr<AllowedOriginals> allowed = std::make_shared<AllowedOriginals>();
};

TEST_F(ArchiveSummaryGathering, TextsByPathNotesAndNumbers) {
    place("判决书.pdf", "judgment", qm::testing::kFixtureJudgment);
    place("授权委托书.pdf", "poa", qm::testing::kFixturePowerOfAttorney);
    place("起诉状.pdf", "complaint", qm::testing::kFixtureComplaint);
    // Unlike the three above, this one is added without a recognised text, yet it is on disk and
    // so needs its entry in the sorting.
    qm::testing::write_file(root / "笔录.pdf", "notes");
    add_material("笔录.pdf", "notes");
    seal(1);
    const Json assignments = Json::array({assignment("判决书.pdf", "lt_17"), assignment("授权委托书.pdf", "lt_20"),
                                          assignment("起诉状.pdf", "lt_7"), assignment("笔录.pdf", "lt_16")});
    auto local = draft({{"caseId", case_id}, {"retention", "long20"}, {"assignments", assignments}, {"units", nullptr}});
    ASSERT_TRUE(local) << local.error();
    const Json& d = local->draft;
    EXPECT_EQ(d["retention"], "long20");
    const std::string note = d["archiveNote"];
    // A material of the volume without a recognised text is named once.
    const std::size_t named = note.find("笔录.pdf：");
    ASSERT_NE(named, std::string::npos) << note;
    // The gathering has already named the file, so the drafting must not add its own general note
    // for the same path.
    EXPECT_EQ(named, note.rfind("笔录.pdf："));
    EXPECT_NE(local->excerpt_text.find("【授权委托书.pdf】"), std::string::npos);
    // A material without a text has no excerpt, and therefore no heading in the text for the
    // model.
    EXPECT_EQ(local->excerpt_text.find("【笔录.pdf】"), std::string::npos);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    const std::string number = d["formFields"]["internal_no"];
    EXPECT_TRUE(number.starts_with(std::to_string(tm.tm_year + 1900) + "-")) << number;
    // Shows that the number was recorded under the managed data folder and not merely written into
    // the form.
    EXPECT_TRUE(std::filesystem::exists(paths.v5_dir / "archives" / "numbering.json"));
}

TEST_F(ArchiveSummaryGathering, ArgumentsAndSortingAreChecked) {
    place("判决书.pdf", "judgment", qm::testing::kFixtureJudgment);
    seal(1);
    const Json one = Json::array({assignment("判决书.pdf", "lt_17")});
    // Refused while the arguments are being read, before the sorting is looked at.
    auto bad_retention = draft({{"caseId", case_id}, {"retention", "forever"}, {"assignments", one}});
    ASSERT_FALSE(bad_retention);
    EXPECT_NE(bad_retention.error().find("unknown variant `forever`"), std::string::npos) << bad_retention.error();
    // An empty list decodes without trouble; the refusal comes later, when the sorting is compared
    // with the files found in the folder.
    auto missing = draft({{"caseId", case_id}, {"retention", "permanent"}, {"assignments", Json::array()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "归档分类缺少材料：判决书.pdf");
    // Neither refusal got as far as the numbering step, so no record was created and no number was
    // used.
    EXPECT_FALSE(std::filesystem::exists(paths.v5_dir / "archives" / "numbering.json"));
}

// A recognised text that cannot be read is named with the fixed sentence,
// not with the read's internal reason.
TEST_F(ArchiveSummaryGathering, AnUnreadableRecognisedTextIsNoted) {
    place("判决书.pdf", "judgment", qm::testing::kFixtureJudgment);
    seal(1);
    // Done after sealing, so the material is still listed as having a text and only the read of it
    // fails.
    std::filesystem::remove_all(paths.source_views_dir);
    const Json one = Json::array({assignment("判决书.pdf", "lt_17")});
    auto local = draft({{"caseId", case_id}, {"retention", "long20"}, {"assignments", one}, {"units", nullptr}});
    // One unreadable text costs a note, not the draft.
    ASSERT_TRUE(local) << local.error();
    const std::string note = local->draft["archiveNote"];
    EXPECT_NE(note.find("判决书.pdf：原件校验未通过"), std::string::npos) << note;
    EXPECT_EQ(note.find("case_material_access"), std::string::npos) << note;
}

}  // namespace
}  // namespace qm::material_access

namespace qm::material_access {
namespace {

// Covers the answers that need no open preview: a bad date, an unknown document name, an unknown
// session and the closing of a session that was never opened.
TEST_F(ArchiveSummaryGathering, FormPreviewCommandsRefuseBeforeRendering) {
    commands::CommandTable table;
    register_archive_form_preview_commands(table);
    state.manage(std::make_shared<archive::ArchiveFormPreviewStore>());
    auto run = [&](const std::string& name, Json args) {
        return commands::call_command(table, state, commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    };
    const Json summary = archive::summary_draft_to_json(archive::SummaryDraft{.retention = "permanent"});
    // Slashes are not accepted in the closing date. An empty string is, as the next test shows.
    auto bad_date = run("archive_preview_forms",
                        {{"caseId", case_id}, {"summary", summary}, {"closedOn", "2024/01/02"}, {"retention", "permanent"}});
    ASSERT_FALSE(bad_date.ok());
    EXPECT_EQ(bad_date.error()->text(), "结案日期无效，请修正或留空后预览");
    // The session "s" does not exist either, yet the error is about the document name, so the name
    // is checked before the session is looked up.
    auto directory = run("archive_read_form_preview", {{"caseId", case_id}, {"sessionId", "s"}, {"document", "directory"}});
    ASSERT_FALSE(directory.ok());
    EXPECT_NE(directory.error()->text().find("unknown variant `directory`"), std::string::npos);
    // A valid name gets past that check and fails on the unknown session instead.
    auto stale = run("archive_read_form_preview", {{"caseId", case_id}, {"sessionId", "s"}, {"document", "memo"}});
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error()->text(), "表件预览已失效，请重新预览");
    // Closing a session that is not there succeeds, so a window can close its preview without
    // first asking whether it is still open.
    EXPECT_TRUE(run("archive_close_form_preview", {{"caseId", case_id}, {"sessionId", "s"}}).ok());
}

// Each form is served to the window from its own address until the session
// is closed; then the addresses answer 404 and the folder is gone.
TEST_F(ArchiveSummaryGathering, TheWindowLoadsEachFormUntilThePreviewCloses) {
    commands::CommandTable table;
    register_archive_form_preview_commands(table);
    state.manage(std::make_shared<archive::ArchiveFormPreviewStore>());
    auto run = [&](const std::string& name, Json args) {
        return commands::call_command(table, state, commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    };
    const Json summary = archive::summary_draft_to_json(archive::SummaryDraft{.retention = "permanent"});
    auto opened = run("archive_preview_forms",
                      {{"caseId", case_id}, {"summary", summary}, {"closedOn", ""}, {"retention", "permanent"}});
    ASSERT_TRUE(opened.ok()) << opened.error()->text();
    const Json answer = *opened.json();
    ASSERT_EQ(answer["documents"].size(), 5u);
    std::vector<std::string> routes;
    for (const Json& document : answer["documents"]) {
        const std::string url = document.value("previewUrl", std::string());
        ASSERT_TRUE(url.starts_with("quillmark://localhost/material-original/")) << url;
        // serve() takes the path alone, so the scheme and host are cut off. The routes are kept
        // because they are tried again after the session closes.
        routes.push_back(url.substr(std::string_view("quillmark://localhost").size()));
        auto served = allowed->serve(routes.back(), "GET", std::nullopt);
        EXPECT_EQ(served.status, 200) << document["id"];
        EXPECT_EQ(served.content_type, "application/pdf");
        EXPECT_TRUE(served.body.starts_with("%PDF")) << document["id"];
        // The served bytes must equal the file on disk, not merely look like a PDF.
        EXPECT_EQ(served.body, *core::read_file(document["sourcePath"].get<std::string>()));
    }
    // Taken from the first document while the session is open, so that the removal of the folder
    // can be checked after closing.
    const std::filesystem::path folder = std::filesystem::path(answer["documents"][0]["sourcePath"].get<std::string>()).parent_path();
    EXPECT_TRUE(folder.filename().string().starts_with("quillmark-archive-preview-"));
    const Json close = {{"caseId", case_id}, {"sessionId", answer["sessionId"]}};
    // Another case's close is refused and the forms stay served.
    EXPECT_FALSE(run("archive_close_form_preview", {{"caseId", "another"}, {"sessionId", answer["sessionId"]}}).ok());
    EXPECT_EQ(allowed->serve(routes[0], "GET", std::nullopt).status, 200);
    ASSERT_TRUE(run("archive_close_form_preview", close).ok());
    for (const std::string& route : routes) EXPECT_EQ(allowed->serve(route, "GET", std::nullopt).status, 404);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // A repeated close is accepted although the session and its folder are already gone.
    EXPECT_TRUE(run("archive_close_form_preview", close).ok());
}

// Pins the limit of eight open previews as the command enforces it, and that a refusal leaves the
// store as it was.
TEST_F(ArchiveSummaryGathering, TheNinthPreviewThroughTheCommandIsRefused) {
    commands::CommandTable table;
    register_archive_form_preview_commands(table);
    auto store = std::make_shared<archive::ArchiveFormPreviewStore>();
    state.manage(store);
    auto run = [&](const std::string& name, Json args) {
        return commands::call_command(table, state, commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    };
    // Fills seven places directly with empty folders and no documents, which spares rendering the
    // forms seven times.
    for (int i = 0; i < 7; ++i) {
        auto folder = archive::PreviewFolder::create();
        ASSERT_TRUE(folder) << folder.error();
        // The folder is moved in, so the store owns it from here on.
        ASSERT_TRUE(store->add({case_id, std::move(*folder), {}}));
    }
    const Json summary = archive::summary_draft_to_json(archive::SummaryDraft{.retention = "permanent"});
    const Json args = {{"caseId", case_id}, {"summary", summary}, {"closedOn", ""}, {"retention", "permanent"}};
    auto eighth = run("archive_preview_forms", args);
    ASSERT_TRUE(eighth.ok()) << eighth.error()->text();
    // The eighth is still allowed and is counted together with the seven added by hand.
    EXPECT_EQ(store->size(), 8u);
    auto ninth = run("archive_preview_forms", args);
    ASSERT_FALSE(ninth.ok());
    EXPECT_EQ(ninth.error()->text(), "请先关闭其他表件预览，再重新预览");
    // The refused preview must leave no entry behind, or later previews would be blocked by a
    // session nobody can close.
    EXPECT_EQ(store->size(), 8u);
}

}  // namespace
}  // namespace qm::material_access
