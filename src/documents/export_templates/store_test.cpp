/*
 * Exercises saving, listing, renaming, updating and deleting templates against a fresh copy of the
 * business database for each test, with a clock that moves only when a test moves it. Most calls
 * go through the command table, so argument decoding and the data space lookup are covered too;
 * direct store calls are used where a test must choose the data space or the profile itself. The
 * crash test starts this same binary again: a static initializer sees an environment variable,
 * begins a save and kills the process before the commit. The parent then reopens the database file
 * and counts the rows.
 */
#include "documents/export_templates/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "documents/export_templates/commands.h"
#include "fs_test_support.h"
#include "test_scope.h"

namespace qm::export_templates {
namespace {

// The refusal text, or empty when it passed.
template <class T>
std::string error_text(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

using core::Json;

// Its presence alone turns a process into the crash child, so only the forked process may set it.
constexpr const char* kKillDbEnv = "QM_EXPORT_TEMPLATE_KILL_DB";
// Must be set together with the database path: the child passes it on as a string without a null
// check.
constexpr const char* kKillSpaceEnv = "QM_EXPORT_TEMPLATE_KILL_SPACE";

// Keeps the schema version and presentation as the conversion gives them, while the fixture's
// profile_json sets version 2 and a presentation.
StoredStyleProfile plain_profile() {
    return stored_profile_from_template(*exports::find_word_template("legal_presentation"));
}

// In the child: a save that dies inside its transaction, after the insert.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs during static initialization, before main and so before any test is chosen. In a
    // normal run the variable is absent and the initializer returns at once.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    // Exit codes tell the parent how far the child came: 3 the database did not open, 4 the save
    // succeeded, 5 it was refused, 6 the exec failed. None of them is a death by signal, so each
    // fails the parent's check.
    if (!pool) std::_Exit(3);
    SaveTemplateHooks hooks;
    // SIGKILL cannot be caught and runs no destructors, so no code gets to roll the transaction
    // back. What remains is what SQLite recovers from the file.
    hooks.before_commit = [] { ::raise(SIGKILL); };
    // The clock is spelled out only because the hooks parameter comes after it.
    auto saved = save_export_template(*pool, std::getenv(kKillSpaceEnv), "甲", std::nullopt, plain_profile(),
                                      std::nullopt, core::system_clock_instance(), hooks);
    // Reached only if the hook did not kill the process. _Exit ends it here, so main and the test
    // runner never start in the child.
    std::_Exit(saved ? 4 : 5);
}();

// Keeps the database and the clock as shared pointers, since the managed state receives the same
// objects that the tests read, alter and advance directly.
class TemplateStoreFixture : public ::testing::Test {
protected:
    TemplateStoreFixture() : table_(&queue()) {}
    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir_));
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on
        // a missing database.
        ASSERT_TRUE(opened) << opened.error().text();
        db_ = std::make_shared<db::V5Database>(std::move(*opened));
        // The commands refuse to work without a data space, so one is added when the copied
        // database has none.
        if (db::testing::scalar_int_on(*db_, "SELECT count(*) FROM data_spaces") == 0)
            db::testing::exec_on(*db_, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                                           "', 'personal', '2026-01-01T00:00:00+00:00')");
        space_ = db::testing::scalar_text_on(*db_, "SELECT id FROM data_spaces").value_or("");
        // A fixed start time makes the order of the list depend on how far each test advances the
        // clock.
        clock_->set_now(core::parse_rfc3339("2026-03-01T02:00:00Z").value());
        state_.manage(db_);
        state_.manage(std::shared_ptr<core::Clock>(clock_));
        register_export_templates_commands(table_);
    }
    // A function-local static outlives each fixture's command table, which is given a pointer to
    // it.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    commands::CommandAnswer call(std::string name, Json args) {
        return commands::call_command(
            table_, state_, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    // Builds a version 2 profile with a presentation. Passing true imitates a caller that claims a
    // trusted header, which admission must switch off.
    static Json profile_json(bool trusted = false) {
        StoredStyleProfile p = stored_profile_from_template(*exports::find_word_template("legal_presentation"));
        p.schema_version = 2;
        p.presentation = builtin_presentation();
        p.has_trusted_header = trusted;
        return style_profile_json_value(p);
    }
    // Success becomes a visible marker, so one equality check covers both outcomes and a failure
    // prints the refusal text.
    std::string error_of(const commands::CommandAnswer& a) {
        return a.error() ? a.error()->text() : "<ok>";
    }
    // Counts across all data spaces, so a row written to the wrong one would show as well.
    int64_t rows() { return db::testing::scalar_int_on(*db_, "SELECT count(*) FROM export_style_templates"); }
    // Returns the id with its "custom:" prefix. A refused save is recorded as a failure but does
    // not stop the test.
    std::string save(const std::string& name) {
        auto a = call("save_export_template", {{"name", name}, {"profile", profile_json()}});
        EXPECT_EQ(error_of(a), "<ok>");
        return a.json() ? a.json()->value("id", "") : "";
    }

    qm::testing::TempDir dir_;
    std::shared_ptr<db::V5Database> db_;
    std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
    std::string space_;
    commands::CommandTable table_;
    commands::ManagedState state_;
};

TEST_F(TemplateStoreFixture, SaveAnswersTheStoredTemplate) {
    // Each input needs normalizing: blanks around the name and the file name go, a blank
    // description becomes null, and the trusted header is cleared.
    auto a = call("save_export_template", {{"name", "  律所模板 "},
                                           {"description", "  "},
                                           {"profile", profile_json(true)},
                                           {"sourceFileName", " 起诉状.docx "}});
    ASSERT_EQ(error_of(a), "<ok>");
    const Json t = *a.json();
    EXPECT_TRUE(t["id"].get<std::string>().starts_with("custom:"));
    EXPECT_EQ(t["name"], "律所模板");
    EXPECT_TRUE(t["description"].is_null());
    EXPECT_EQ(t["source_file_name"], "起诉状.docx");
    EXPECT_EQ(t["created_at"], t["updated_at"]);
    EXPECT_EQ(t["profile"]["has_trusted_header"], false);
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this also holds the answer to keeping its keys in
    // insertion order.
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "profile", "source_file_name", "created_at",
                                              "updated_at"}));
    // Stored admitted: listed and loaded with the trusted header off.
    auto list = call("list_export_templates", Json::object());
    ASSERT_TRUE(list.json());
    ASSERT_EQ(list.json()->size(), 1u);
    EXPECT_EQ((*list.json())[0]["profile"]["has_trusted_header"], false);
    auto loaded = load_export_style_template_profile(*db_, space_, t["id"].get<std::string>());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->has_trusted_header);
}

TEST_F(TemplateStoreFixture, RefusalsWriteNothing) {
    // Gives the duplicate case a name to collide with, and explains why one row is the expected
    // count after the refusals.
    save("甲");
    Json bad_size = profile_json();
    bad_size["roles"][4]["half_point"] = 0;
    // The presentation is removed so that the learning block alone triggers the version 1 refusal.
    Json old_with_learning = profile_json();
    old_with_learning["schema_version"] = 1;
    old_with_learning.erase("presentation");
    old_with_learning["learning"] = Json::object();
    // Two samples are one short of the three an inferred value needs.
    Json thin_evidence = profile_json();
    thin_evidence["learning"] = {{"sources", {{"body_alignment", "inferred"}}}, {"sample_counts", {{"body_alignment", 2}}}};
    std::string eighty, eighty_one;
    // The character takes three bytes in UTF-8, so 80 of them are 240 bytes: the limit has to
    // count characters, not bytes.
    for (int i = 0; i < 80; ++i) eighty += "名";
    eighty_one = eighty + "名";
    struct Case {
        Json args;
        std::string message;
    };
    // The name " 甲 " meets the stored "甲" only after trimming, so trimming must come before the
    // duplicate check.
    const Case cases[] = {
        {{{"name", " 甲 "}, {"profile", profile_json()}}, "保存自定义导出模板失败：模板名称已存在"},
        {{{"name", "  "}, {"profile", profile_json()}}, "模板名称不能为空"},
        {{{"name", eighty_one}, {"profile", profile_json()}}, "模板名称不能超过 80 个字符"},
        {{{"name", "乙"}, {"profile", profile_json()}, {"sourceFileName", "a/b.docx"}}, "来源文件名不能包含路径"},
        {{{"name", "乙"}, {"profile", profile_json()}, {"sourceFileName", "a\\b.docx"}}, "来源文件名不能包含路径"},
        {{{"name", "乙"}, {"profile", profile_json()}, {"sourceFileName", ".."}}, "来源文件名不能包含路径"},
        {{{"name", "乙"}, {"profile", bad_size}}, "导出模板字号超出允许范围"},
        {{{"name", "乙"}, {"profile", old_with_learning}}, "旧版导出模板不能携带 v2 呈现参数"},
        {{{"name", "乙"}, {"profile", thin_evidence}}, "推断字段缺少至少三个有效样本"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(call("save_export_template", c.args)), c.message) << c.args.dump();
    EXPECT_EQ(rows(), 1);
    // 80 characters pass.
    EXPECT_EQ(error_of(call("save_export_template", {{"name", eighty}, {"profile", profile_json()}})), "<ok>");
    // A profile that does not read is refused by the argument decoding.
    const std::string undecodable = error_of(call("save_export_template", {{"name", "丙"}, {"profile", {{"x", 1}}}}));
    EXPECT_TRUE(undecodable.starts_with("invalid args `profile` for command `save_export_template`")) << undecodable;
}

TEST_F(TemplateStoreFixture, IdsRenameUpdateDelete) {
    const std::string a = save("甲");
    clock_->advance(std::chrono::seconds(1));
    const std::string b = save("乙");
    // Seven is the length of "custom:"; the rest is the bare row id.
    const std::string bare_a = a.substr(7);
    for (const char* bad : {"custom:", "custom:a:b", "  ", "x:y"}) {
        EXPECT_EQ(error_of(call("delete_export_template", {{"id", bad}})), "自定义导出模板标识无效") << bad;
        EXPECT_EQ(error_of(call("rename_export_template", {{"id", bad}, {"name", "丁"}})), "自定义导出模板标识无效");
    }
    EXPECT_EQ(error_of(call("rename_export_template", {{"id", a}, {"name", "乙"}})),
              "重命名自定义导出模板失败：模板名称已存在");
    // Renaming to its own name moves it to the top.
    clock_->advance(std::chrono::seconds(1));
    // The bare id works like the prefixed one. The clock now stands at two seconds, one past the
    // save of b, so a is listed first.
    EXPECT_EQ(error_of(call("rename_export_template", {{"id", bare_a}, {"name", "甲"}})), "<ok>");
    const Json list = *call("list_export_templates", Json::object()).json();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], a);

    // Update without description clears it; name and file name stay.
    db::testing::exec_on(*db_, "UPDATE export_style_templates SET description = '说明', source_file_name = 's.docx'");
    EXPECT_EQ(error_of(call("update_export_template", {{"id", a}, {"profile", profile_json()}})), "<ok>");
    // In SQL, joining NULL to text gives NULL, so coalesce turns a cleared description into
    // something that can be compared.
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT coalesce(description, '<null>') || '|' || name || '|' || "
                                                "source_file_name FROM export_style_templates WHERE id = '" + bare_a + "'"),
              "<null>|甲|s.docx");

    // Another data space sees none of them.
    const std::string other_space = core::new_uuid_v4();
    // A foreign data space gets the same answer as an id that does not exist. Direct calls are
    // needed because the commands look up the space themselves.
    EXPECT_EQ(error_text(load_export_style_template_profile(*db_, other_space, b)), "自定义导出模板不存在");
    EXPECT_EQ(error_text(delete_export_template(*db_, other_space, b)), "自定义导出模板不存在");
    EXPECT_EQ(error_text(rename_export_template(*db_, other_space, b, "戊")), "自定义导出模板不存在");
    const StoredStyleProfile profile = *parse_style_profile(core::to_json_text(profile_json()));
    EXPECT_EQ(error_text(update_export_template(*db_, other_space, b, std::nullopt, profile)), "自定义导出模板不存在");
    EXPECT_TRUE(list_export_templates(*db_, other_space)->empty());
    // Succeeds only because the attempts from the other space left this row in place.
    EXPECT_TRUE(delete_export_template(*db_, space_, b));

    EXPECT_TRUE(delete_export_template(*db_, space_, a));
    // Deleting twice is an error, not a silent success.
    EXPECT_EQ(error_text(delete_export_template(*db_, space_, a)), "自定义导出模板不存在");
    EXPECT_TRUE(list_export_templates(*db_, space_)->empty());
}

TEST_F(TemplateStoreFixture, CommandsNeedTheOneDataSpace) {
    // The commands were registered while the row still existed, so the refusals show that the
    // space is looked up when a command runs.
    db::testing::exec_unguarded(*db_, "", "DELETE FROM data_spaces");
    EXPECT_EQ(error_of(call("list_export_templates", Json::object())), "v5 data_space 尚未初始化");
    EXPECT_EQ(error_of(call("save_export_template", {{"name", "甲"}, {"profile", profile_json()}})),
              "v5 data_space 尚未初始化");
    EXPECT_EQ(rows(), 0);
}

TEST_F(TemplateStoreFixture, ABrokenRowFailsTheWholeList) {
    save("甲");
    const std::string b = save("乙");
    // This profile still reads, but a size of 0 fails admission. The intact row beside it does not
    // save the list.
    db::testing::exec_on(*db_, "UPDATE export_style_templates SET profile_json = json_set(profile_json, "
                               "'$.roles[0].half_point', 0) WHERE id = '" + b.substr(7) + "'");
    EXPECT_EQ(error_of(call("list_export_templates", Json::object())), "导出模板字号超出允许范围");
    // An empty object fails earlier, while being read, so the message names the missing field
    // instead of a range.
    db::testing::exec_on(*db_, "UPDATE export_style_templates SET profile_json = '{}' WHERE id = '" + b.substr(7) + "'");
    const std::string broken = error_text(load_export_style_template_profile(*db_, space_, b));
    EXPECT_TRUE(broken.starts_with("自定义导出模板排版参数损坏: missing field `page_width`")) << broken;
}

// A kill before the commit leaves no row; after the restart the save
// goes through once.
TEST_F(TemplateStoreFixture, AKillBeforeTheCommitLeavesNothing) {
    // SQLite itself reports the file behind the connection; the child opens the same file by this
    // path.
    const std::string db_path =
        db::testing::scalar_text_on(*db_, "SELECT file FROM pragma_database_list WHERE name = 'main'").value_or("");
    const pid_t pid = ::fork();
    // The variables are set after the fork, so the parent's environment stays unchanged. Listing
    // the tests is a harmless fallback: if the initializer did not act, the child would print
    // names instead of running the suite again.
    if (pid == 0) {
        ::setenv(kKillDbEnv, db_path.c_str(), 1);
        ::setenv(kKillSpaceEnv, space_.c_str(), 1);
        ::execl("/proc/self/exe", "export-template-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by this signal proves that the child reached the hook, after the insert and before the
    // commit.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto restarted = db::testing::open_test_pool(db_path);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(db::testing::scalar_int_on(*restarted, "SELECT count(*) FROM export_style_templates"), 0);
    // The same name is accepted, so the killed save left nothing that would count as a duplicate.
    auto retried = save_export_template(*restarted, space_, "甲", std::nullopt, plain_profile(), std::nullopt);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(db::testing::scalar_int_on(*restarted, "SELECT count(*) FROM export_style_templates"), 1);
}

}  // namespace
}  // namespace qm::export_templates
