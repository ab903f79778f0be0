/*
 * Runs the law database commands through a real command table, the way a caller would, against a
 * copy of the sample database. Each test starts by creating the settings, since the commands read
 * the database path from there. The cases follow a path from being saved to being reported, check
 * what detection accepts, and then read articles over the configured file. Errors are compared by
 * their exact text.
 */
#include "law_db/commands.h"

#include "base/diagnostic_log.h"
#include "law_db/law_db_test_support.h"

namespace qm::law_db {
namespace {

using core::Json;
using testing::LawDbTest;
namespace fs = std::filesystem;

// Gives each test its own command table and state, registered after the base fixture has set up
// its surroundings.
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
    static Json ok(const commands::CommandAnswer& answer) {
        // A non-fatal check, because ASSERT macros cannot be used in a function that returns a
        // value. On an error the helper returns a null Json, and the test goes on with failing
        // comparisons.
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
    // The path is sent with blanks and double quotes around it, and the answer must hold the bare
    // path.
    Json saved = ok(call("save_v5_law_db_path", {{"path", "  \"" + path + "\" "}}));
    EXPECT_EQ(saved, (Json{{"state", "available"}, {"path", path}, {"corpus_version", "sample-2026.1"},
                           {"data_cutoff", "2024-07-01"}, {"reason", nullptr}}));
    EXPECT_EQ(ok(call("load_v5_law_db_status")), saved);

    // A relative path is stored although it cannot serve: the command succeeds, the state is
    // "unavailable", and the next load still returns the path.
    Json relative = ok(call("save_v5_law_db_path", {{"path", "law_data.db"}}));
    EXPECT_EQ(relative["state"], "unavailable");
    EXPECT_EQ(relative["reason"], "路径必须是完整的绝对路径");
    EXPECT_EQ(ok(call("load_v5_law_db_status"))["path"], "law_data.db");

    EXPECT_EQ(ok(call("save_v5_law_db_path", {{"path", nullptr}}))["state"], "unconfigured");
    EXPECT_EQ(ok(call("save_v5_law_db_path", {{"path", "  "}}))["state"], "unconfigured");
    EXPECT_EQ(ok(call("load_v5_law_db_status"))["state"], "unconfigured");
    // An overlong path, unlike the relative one, is a command error and yields no status.
    EXPECT_EQ(error_text(call("save_v5_law_db_path", {{"path", std::string(2049, 'a')}})), "路径无效");
}

TEST_F(LawDbCommandsTest, DetectionLooksOnlyAtTheDefaultPlace) {
    create_settings();
    const fs::path place = base_ / "home" / "lexdepot" / "data" / "law_data.db";
    // A directory is put where the database file would be, so mere existence at that place must
    // not count as found.
    fs::create_directories(place);
    EXPECT_EQ(ok(call("detect_v5_law_db")), (Json{{"found", false}, {"status", {{"state", "unconfigured"}, {"path", nullptr},
                                                                               {"corpus_version", nullptr},
                                                                               {"data_cutoff", nullptr}, {"reason", nullptr}}}}));
    // The directory has to go first, as the sample file is copied to the very same path.
    fs::remove(place);
    fs::copy_file(QM_LAW_SAMPLE_DB, place);
    Json found = ok(call("detect_v5_law_db"));
    EXPECT_EQ(found["found"], true);
    EXPECT_EQ(found["status"]["state"], "available");
    EXPECT_EQ(found["status"]["path"], place.string());
    // Detection proposes; it stores nothing.
    EXPECT_EQ(ok(call("load_v5_law_db_status"))["state"], "unconfigured");
}

TEST_F(LawDbCommandsTest, TheReaderCommandsAnswerOverTheConfiguredFile) {
    create_settings();
    // No path has been stored yet, so the error comes from opening the database and not from the
    // query.
    EXPECT_EQ(error_text(call("get_v5_law_outline", {{"lawName", "民法典"}})), "本机法条库未配置：请先在设置里选择 law_data.db。");
    ok(call("save_v5_law_db_path", {{"path", sample_copy()}}));

    Json outline = ok(call("get_v5_law_outline", {{"lawName", "民法典"}, {"focus", {{"articleNumber", "第五百八十五条"}}}}));
    EXPECT_EQ(outline["lawName"], "中华人民共和国民法典");
    // The index is a position in the sample's outline, not an article number. The page read below
    // starts at the same 8 and gets the same article, which shows that both commands count alike.
    EXPECT_EQ(outline["focusIndex"], 8);
    EXPECT_FALSE(ok(call("get_v5_law_outline", {{"lawName", "民法典"}})).contains("focusIndex"));

    Json page = ok(call("read_v5_law_articles", {{"lawName", "中华人民共和国民法典"}, {"start", 8}, {"limit", 1}}));
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["label"], "第五百八十五条");
    EXPECT_EQ(page["items"][0]["flag"], "current");

    Json within = ok(call("search_v5_law_within", {{"lawName", "民法典"}, {"query", "违约金"}, {"effectiveDate", nullptr}}));
    EXPECT_EQ(within["items"][0]["index"], 8);

    // The identity object uses snake_case keys, while the commands' own arguments are in
    // camelCase.
    Json mentions = ok(call("list_v5_law_mentions", {{"identity", {{"law_name", "中华人民共和国民事诉讼法"},
                                                                   {"article_number", "第一百二十二条"},
                                                                   {"article_suffix", ""},
                                                                   {"effective_date", nullptr}}}}));
    EXPECT_EQ(mentions["interpretations"]["items"].size(), 1u);

    const auto before = base::recent_log_lines().size();
    EXPECT_EQ(error_text(call("get_v5_law_outline", {{"lawName", "不存在法"}})), "库内没有找到《不存在法》这部法规。");
    const auto lines = base::recent_log_lines();
    // A new line must have been added, otherwise the check on the last line could match an older
    // entry.
    ASSERT_GT(lines.size(), before);
    EXPECT_NE(lines.back().find("[law-reader] 取全法目录失败"), std::string::npos);
}

}  // namespace
}  // namespace qm::law_db
