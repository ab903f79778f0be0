/*
 * Sends import requests through a command table with the import's services and a usage counter in
 * managed state, then checks the JSON or error body that comes back. SetUp wires callbacks that
 * count wake-ups and collect feature keys, and these show how far a request got: the key is
 * recorded once the arguments are decoded, the outbox is woken only after a successful
 * registration. Path grants are kept outside the fixture, so they are cleared before each test.
 */
#include "workspace/case_import/import_test_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"

namespace qm::case_import {
namespace {

using commands::CommandPayload;
using commands::CommandRequest;

class ImportCommandTest : public testing::ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        register_case_import_commands(table);
        auto services = std::make_shared<CaseImportServices>();
        services->database = database;
        services->runtime = std::make_shared<AnalysisRuntimeRegistry>();
        services->runtime->set(runtime);
        services->wake_outbox = [this] { ++outbox_wakeups; };
        services->analysis_wakeup = [this] { ++wakeups; };
        state.manage(services);
        state.manage(std::make_shared<commands::FeatureUsageCounter>(
            commands::FeatureUsageCounter{[this](std::string_view key) { counted.emplace_back(key); }}));
        // The grants are reached through a free function and not through `state`, so a new fixture
        // does not reset them. Without this, a folder granted in one test could pass the window
        // check in another.
        commands::path_grants().clear();
    }
    // Without headers the call is not marked as coming from the window, so the handler skips the
    // grant check.
    commands::CommandAnswer call(core::Json args, commands::CommandHeaders headers = {}) {
        return commands::call_command(table, state,
                                      CommandRequest{"import_case_folder_v5", CommandPayload::json(std::move(args)),
                                                     std::move(headers)});
    }

    commands::CommandTable table;
    commands::ManagedState state;
    int outbox_wakeups = 0;
    std::vector<std::string> counted;  // feature uses, for the usage reports
};

TEST_F(ImportCommandTest, ImportsAFolderAndAnswersTheResultRecord) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "赵六案" / "起诉状.txt", "原告诉称被告拖欠借款十万元，请求判令归还。");
    auto answer = call({{"input", {{"path", (home.path() / "赵六案").string()}, {"primaryClassification", "civil_commercial"}}},
                        {"ourSide", "被告"}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    const auto& j = *answer.json();
    EXPECT_EQ(j["existing"], false);
    EXPECT_EQ(j["scanCompleteness"], "complete");
    EXPECT_EQ(j["analysisHandoffStatus"], "queued");
    EXPECT_EQ(outbox_wakeups, 1);
    // The argument 被告 is stored in its longer form 被告方, which is why the row is read back.
    EXPECT_EQ(count("SELECT count(*) FROM case_lawyer_stance WHERE our_side = '被告方'"), 1);
    EXPECT_EQ(counted, std::vector<std::string>{"action:case_import"});
}

TEST_F(ImportCommandTest, ANonUtf8FolderTravelsByItsBytes) {
    qm::testing::TempDir home;
    const std::string name("\xD5\xD4\xC1\xF9", 4);  // GBK "赵六"
    qm::testing::write_file(home.path() / name / "起诉状.txt", "原告诉称被告拖欠借款十万元，请求判令归还。");
    const std::string bytes = (home.path() / name).string();
    // The bytes D5 D4 are not valid UTF-8, so the name cannot be sent as JSON text; Base64 carries
    // it unchanged.
    auto answer = call({{"input", {{"path", {{"codec", "unix_bytes"}, {"bytes", core::base64_encode(bytes)}}},
                                   {"primaryClassification", "criminal"}}}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    EXPECT_EQ((*answer.json())["processableCount"], 1);
}

TEST_F(ImportCommandTest, DecodingFailuresAndRefusalsAnswerTheirTexts) {
    EXPECT_EQ(call(core::Json::object()).body(), "\"command import_case_folder_v5 missing required key input\"");
    EXPECT_EQ(call({{"input", {{"path", "/x"}}}}).body(),
              "\"invalid args `input` for command `import_case_folder_v5`: missing field `primaryClassification`\"");
    // A relative path decodes without error and is refused later, after the use was counted.
    auto relative = call({{"input", {{"path", "案件"}, {"primaryClassification", "criminal"}}}});
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ((*relative.error()).to_json()["code"], "case_import_directory_invalid");
    EXPECT_EQ((*relative.error()).to_json()["message"], std::string(kRelativeFolderText));
    // Decoding accepts any string as the classification, so the capital C is caught only by the
    // registration, and this call is counted as well.
    auto wrong = call({{"input", {{"path", "/tmp"}, {"primaryClassification", "Criminal"}}}});
    EXPECT_EQ((*wrong.error()).to_json()["code"], "case_import_classification_invalid");
    EXPECT_EQ(outbox_wakeups, 0);
    // A request that could not be read is no use of the feature; a refused
    // folder is one.
    EXPECT_EQ(counted, (std::vector<std::string>{"action:case_import", "action:case_import"}));
}

TEST_F(ImportCommandTest, InTheWindowOnlyAFolderChosenInTheFolderChooserIsImported) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "案件" / "起诉状.txt", "原告诉称被告拖欠借款十万元，请求判令归还。");
    const core::Json args = {{"input", {{"path", (home.path() / "案件").string()}, {"primaryClassification", "criminal"}}}};
    const commands::CommandHeaders window{{std::string(kWindowHostHeader), "window"}};
    auto refused = call(args, window);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ((*refused.error()).to_json()["message"], std::string(kFolderNotGrantedText));
    // The refusal comes before the registration, so not even a partial case may exist.
    EXPECT_EQ(count("SELECT count(*) FROM case_files WHERE data_space_id = '" + space + "'"), 0);
    commands::path_grants().grant_read(home.path() / "案件");
    EXPECT_TRUE(call(args, window).ok());
}

}  // namespace
}  // namespace qm::case_import
