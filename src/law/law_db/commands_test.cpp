/*
 * Exercises the law-database commands through the command table, against a temporary settings
 * store and a copy of the sample corpus. The fixture registers the commands anew for each test and
 * offers helpers that unwrap an answer or its error text. The tests follow the stored path across
 * calls, so the order of the calls inside each one matters.
 */
#include "law/law_db/commands.h"

#include "law/law_db/law_db_test_support.h"

namespace qm::law_db {
namespace {

using core::Json;
using testing::LawDbTest;
namespace fs = std::filesystem;

class LawDbCommandsTest : public LawDbTest {
protected:
    void SetUp() override {
        LawDbTest::SetUp();
        register_law_db_commands(table);
    }
    commands::CommandAnswer call(const std::string& name, Json args = Json::object()) {
        commands::CommandRequest request{name, commands::CommandPayload::json(std::move(args)), {}};
        return commands::call_command(table, state, std::move(request));
    }
    // EXPECT_TRUE records a failure without ending the test, so a failed command still needs a
    // value to return: a null Json, on which the later comparisons fail too.
    static Json ok(const commands::CommandAnswer& answer) {
        EXPECT_TRUE(answer.ok()) << error_text(answer);
        return answer.json() ? *answer.json() : Json();
    }
    static std::string error_text(const commands::CommandAnswer& answer) {
        return answer.error() ? answer.error()->text() : std::string();
    }
    commands::CommandTable table;
    commands::ManagedState state;
};

TEST_F(LawDbCommandsTest, ASavedPathIsReportedWithTheCorpusFactsOrWhyItCannotServe) {
    create_settings();
    EXPECT_EQ(ok(call("load_v5_law_db_status"))["state"], "unconfigured");
    const std::string path = sample_copy();
    // The path is wrapped in blanks and double quotes, as a pasted path may be; the answer must
    // show it bare.
    Json saved = ok(call("save_v5_law_db_path", {{"path", "  \"" + path + "\" "}}));
    EXPECT_EQ(saved, (Json{{"state", "available"}, {"path", path}, {"corpus_version", "sample-2026.1"},
                           {"data_cutoff", "2024-07-01"}, {"reason", nullptr}}));
    EXPECT_EQ(ok(call("load_v5_law_db_status")), saved);

    // An unusable path is still stored: the save answers "unavailable" with the reason, and the
    // next load returns the same path so the user can correct it.
    Json relative = ok(call("save_v5_law_db_path", {{"path", "law_data.db"}}));
    EXPECT_EQ(relative["state"], "unavailable");
    EXPECT_EQ(relative["reason"], "路径必须是完整的绝对路径");
    EXPECT_EQ(ok(call("load_v5_law_db_status"))["path"], "law_data.db");

    // Null and blank both clear the setting, which the following load confirms.
    EXPECT_EQ(ok(call("save_v5_law_db_path", {{"path", nullptr}}))["state"], "unconfigured");
    EXPECT_EQ(ok(call("save_v5_law_db_path", {{"path", "  "}}))["state"], "unconfigured");
    EXPECT_EQ(ok(call("load_v5_law_db_status"))["state"], "unconfigured");
    EXPECT_EQ(error_text(call("save_v5_law_db_path", {{"path", std::string(2049, 'a')}})), "路径无效");
}

TEST_F(LawDbCommandsTest, DetectionLooksOnlyAtTheDefaultPlace) {
    create_settings();
    const fs::path place = base_ / "home" / "lexdepot" / "data" / "law_data.db";
    // Creates a directory where the file is expected, so that a name that exists but is not a
    // regular file must count as not found.
    fs::create_directories(place);
    EXPECT_EQ(ok(call("detect_v5_law_db")), (Json{{"found", false}, {"status", {{"state", "unconfigured"}, {"path", nullptr},
                                                                               {"corpus_version", nullptr},
                                                                               {"data_cutoff", nullptr}, {"reason", nullptr}}}}));
    // The empty directory has to go before the sample file can be copied to the same name.
    fs::remove(place);
    fs::copy_file(QM_LAW_SAMPLE_DB, place);
    Json found = ok(call("detect_v5_law_db"));
    EXPECT_EQ(found["found"], true);
    EXPECT_EQ(found["status"]["state"], "available");
    EXPECT_EQ(found["status"]["path"], place.string());
    // Detection proposes; it stores nothing.
    EXPECT_EQ(ok(call("load_v5_law_db_status"))["state"], "unconfigured");
}

}  // namespace
}  // namespace qm::law_db
