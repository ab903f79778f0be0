/*
 * Checks how the two collaboration tables are planned, created and configured in a joined Feishu
 * Base, together with helpers for payload files, redaction, review matching and write values. The
 * fixture tests run against a fake command-line tool and a shared database; the plain TEST cases
 * call helpers directly. In the setup tests a preview yields a fingerprint, an apply takes it
 * back, and stored_base() shows what was created. Expected refusal texts are compared in full, so
 * rewording a message in the code means changing it here too.
 */
#include "projects/bankruptcy/collab_tables/collab_tables.h"

#include <gtest/gtest.h>

#include <fstream>

#include "projects/bankruptcy/collab_tables/collab_test_base.h"
#include "foundation/base/log_test_support.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/read_folder.h"

namespace qm::bankruptcy {
namespace {

using CollabSetup = CollabBase;

std::vector<std::string> table_names(const Json& base) {
    std::vector<std::string> out;
    for (const Json& t : base["tables"]) out.push_back(t["name"].get<std::string>());
    return out;
}

// The Base starts with the business tables alone, so both collaboration tables are planned, the
// management table first. An apply with another fingerprint must be refused before it creates
// anything.
TEST_F(CollabSetup, TwoMissingTablesArePlannedCreatedAndThenNoLongerPlanned) {
    auto preview = preview_collaboration_setup_for(database.pool(), locate, inst, token);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ((*preview)["actions"].size(), 2u);
    EXPECT_EQ((*preview)["actions"][0]["tableName"], "管理事项");
    EXPECT_EQ((*preview)["actions"][0]["fields"].size(), 13u);
    EXPECT_EQ((*preview)["actions"][1]["tableName"], "办理提交记录");
    EXPECT_EQ((*preview)["actions"][1]["fields"].size(), 16u);
    EXPECT_EQ((*preview)["compatible"], true);
    EXPECT_EQ((*preview)["fingerprint"].get<std::string>().size(), 64u);

    auto stale = apply_collaboration_setup(database.pool(), locate, inst, token, std::string(64, '0'));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "飞书表结构或当前用户已变化，请重新查看配置预览。");
    EXPECT_EQ(table_names(stored_base()), (std::vector<std::string>{"项目表", "任务表"}));

    // A successful apply answers a plan of its own, now without actions. Its fingerprint equals
    // that of the next preview, so it stays the same while nothing in the Base changes.
    auto applied = apply_collaboration_setup(database.pool(), locate, inst, token, (*preview)["fingerprint"]);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE((*applied)["actions"].empty());
    EXPECT_EQ((*applied)["compatible"], true);
    EXPECT_EQ(table_names(stored_base()), (std::vector<std::string>{"项目表", "任务表", "管理事项", "办理提交记录"}));
    auto again = preview_collaboration_setup_for(database.pool(), locate, inst, token);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE((*again)["actions"].empty());
    EXPECT_EQ((*again)["fingerprint"], (*applied)["fingerprint"]);
}

// One table exists but lacks an option and a field, the other does not exist at all. The existing
// one is reported through issues and gets no action, while the missing one is still planned.
TEST_F(CollabSetup, AnIncompatibleTableIsReportedInOrderAndLeftAlone) {
    Json fields = collab_test::listed(management_item_field_specs("tblP", "tblT"), "fM");
    Json kept = Json::array();
    for (Json f : fields) {
        if (f["name"] == "受阻") continue;
        if (f["name"] == "类型") f["options"] = Json::parse(R"([{"name":"重大疑难"},{"name":"个别提醒"}])");
        kept.push_back(f);
    }
    add_table("tblM", "管理事项", kept, Json::array());
    save_base();
    auto preview = preview_collaboration_setup_for(database.pool(), locate, inst, token);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["issues"], Json::array({"管理事项的「类型」缺少选项「协调」。", "管理事项缺少字段「受阻」。"}));
    EXPECT_EQ((*preview)["compatible"], false);
    ASSERT_EQ((*preview)["actions"].size(), 1u);
    EXPECT_EQ((*preview)["actions"][0]["tableName"], "办理提交记录");
    // The fingerprint is current here, so the refusal comes from the incompatibility. One unfit
    // table stops the whole apply: the missing 办理提交记录 is not created either.
    auto applied = apply_collaboration_setup(database.pool(), locate, inst, token, (*preview)["fingerprint"]);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "现有协作表字段不兼容，请库维护者在原库核对；没有修改现有表。");
    EXPECT_EQ(table_names(stored_base()), (std::vector<std::string>{"项目表", "任务表", "管理事项"}));
}

// What the inspection and the creation refuse is written to the diagnostic log.
TEST_F(CollabSetup, RefusalsOfTheInspectionAndTheCreationAreLogged) {
    Json fields = collab_test::listed(management_item_field_specs("tblP", "tblT"), "fM");
    // The definitions already hold a 标题, so this is a second field of that name under its own id.
    // The clash makes the preview itself fail, unlike a missing field, which becomes an entry in
    // issues.
    fields.push_back({{"field_id", "fMx"}, {"name", "标题"}, {"type", "text"}});
    add_table("tblM", "管理事项", fields, Json::array());
    save_base();
    {
        base::testing::LogMark mark;
        auto preview = preview_collaboration_setup_for(database.pool(), locate, inst, token);
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error(), "飞书表存在重名字段或重复字段标识，无法安全写入。");
        EXPECT_EQ(mark.lines_with("[bankruptcy] remote_error message=" + preview.error()).size(), 1u);
    }
    base["tables"] = Json::array({base["tables"][0], base["tables"][1]});
    save_base();
    auto preview = preview_collaboration_setup_for(database.pool(), locate, inst, token);
    ASSERT_TRUE(preview) << preview.error();
    // A creation that completes with a message answers that message.
    fake.faults(Json::array({{{"match", Json::array({"base", "+table-create"})},
                              {"exit", 0},
                              {"times", 1},
                              {"stdout", R"({"ok":true,"identity":"user","data":{"message":"表名已被占用"}})"}}}));
    // Set after the preview, so that the count covers the apply. The faked answer has exit code 0
    // and ok true; the refusal rests on the message in its data alone.
    base::testing::LogMark mark;
    auto applied = apply_collaboration_setup(database.pool(), locate, inst, token, (*preview)["fingerprint"]);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "表名已被占用");
    EXPECT_EQ(mark.lines_with("[bankruptcy] remote_error message=表名已被占用").size(), 1u);
}

TEST_F(CollabSetup, WhatHappensBetweenPreviewAndCreationIsNeverOverwritten) {
    struct Case {
        const char* what;
        Json fault;
        std::string refusal;
    };
    // The table list once somebody else has made 管理事项 as tblX. With after 1 the first list call of
    // the apply is let through and the second gets this answer, so the table appears midway
    // through the apply.
    const Json other_list = {{"ok", true},
                             {"identity", "user"},
                             {"data",
                              {{"tables", Json::array({{{"table_id", "tblP"}, {"name", "项目表"}},
                                                       {{"table_id", "tblT"}, {"name", "任务表"}},
                                                       {{"table_id", "tblX"}, {"name", "管理事项"}}})}}}};
    // In the second case the tool hangs although the creation lands, so the outcome is unknown.
    // The expected text asks for a new preview instead of a second creation.
    const std::vector<Case> cases = {
        {"a table made by someone else",
         Json::array({{{"match", {"base", "+table-list"}}, {"after", 1}, {"times", 1}, {"stdout", other_list.dump()}}}),
         "协作表已由其他操作创建，请重新核对预览；没有覆盖原表。"},
        {"a creation whose answer never comes",
         Json::array({{{"match", {"base", "+table-create"}}, {"hang", true}, {"land", true}}}),
         "创建协作表结果尚未核实，请重新预览回查；不要直接重复创建。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Tables created by an apply are not added to base, so saving it again puts the fake tool
        // back to two tables for each case. Faults of the previous case are cleared too, or they
        // could strike the preview.
        save_base();
        fake.faults(Json::array());
        auto preview = preview_collaboration_setup_for(database.pool(), locate, inst, token);
        ASSERT_TRUE(preview) << preview.error();
        fake.faults(c.fault);
        // Drops the count kept for the first fault, since a count left from earlier calls could
        // use up after or times before the apply begins.
        std::filesystem::remove(fake.state() / "fault-0.count");
        // locate hands out ctx as it is at each call, so the apply runs with a 40 ms second and
        // soon gives up on the hanging tool. The value is put back before the assertions because a
        // failing ASSERT leaves the test at once.
        ctx.second = std::chrono::milliseconds(40);
        auto applied = apply_collaboration_setup(database.pool(), locate, inst, token, (*preview)["fingerprint"]);
        ctx.second = std::chrono::milliseconds(1000);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), c.refusal);
        // Nothing more than the one creation that may have landed.
        EXPECT_LE(stored_base()["tables"].size(), 3u);
    }
}

// Only the signed-in user changes between preview and apply. A preview holds for the account that
// asked for it, and nothing is created for another one.
TEST_F(CollabSetup, AnotherSignedInUserMakesThePreviewStale) {
    auto preview = preview_collaboration_setup_for(database.pool(), locate, inst, token);
    ASSERT_TRUE(preview) << preview.error();
    fake.sign_in({{"openId", "ou_bob"}, {"userName", "李四"}});
    auto applied = apply_collaboration_setup(database.pool(), locate, inst, token, (*preview)["fingerprint"]);
    ASSERT_FALSE(applied);
    EXPECT_EQ(table_names(stored_base()), (std::vector<std::string>{"项目表", "任务表"}));
}

using CollabConfig = CollabBase;

// Names are trimmed before they are compared, so the first case is a duplicate: both names end up
// as 管理事项. The refused cases share one message; the accepted ones state the trimmed pair that must
// come back.
TEST_F(CollabConfig, NamesAreTrimmedDistinctAndFreeOfBusinessTables) {
    struct Case {
        std::string management, submissions;
        std::optional<CollaborationConfig> saved;  // none: refused
    };
    // The limit counts characters, not bytes: longest has 100 characters of three UTF-8 bytes each
    // and is accepted, while 101 characters are refused.
    std::string longest, too_long;
    for (int i = 0; i < 100; ++i) longest += "事";
    too_long = longest + "项";
    const std::vector<Case> cases = {
        {" 管理事项 ", "管理事项", std::nullopt},
        {"项目表", "办理提交记录", std::nullopt},
        {"", "办理提交记录", std::nullopt},
        {"-管理", "办理提交记录", std::nullopt},
        {"管\t理", "办理提交记录", std::nullopt},
        {too_long, "办理", std::nullopt},
        {"\u3000\u3000", "办理", std::nullopt},
        {longest, "办理", CollaborationConfig{longest, "办理"}},
        {"\u3000协调事项\u3000", "\u3000提交记录 ", CollaborationConfig{"协调事项", "提交记录"}},
        {" 协调事项 ", " 提交记录 ", CollaborationConfig{"协调事项", "提交记录"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.management + "|" + c.submissions);
        auto saved = save_collaboration_config(database.pool(), locate, inst, token,
                                               CollaborationConfig{c.management, c.submissions});
        if (!c.saved) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), "两张协作表须使用不同的有效名称，且不能占用既有业务表。");
            continue;
        }
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, *c.saved);
    }
    // The cases write to the same joined row, so this reads what the last accepted one left.
    // Adding a case with another pair at the end changes the value expected here.
    auto got = get_collaboration_config(database.pool(), locate, inst, token);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Json::parse(R"({"managementTableName":"协调事项","submissionsTableName":"提交记录"})"));
}

// The result matches as plain text or as a list of exactly that one text. An empty expected
// comment is met by a missing or null cell, whereas a written comment needs its text.
TEST(CollabReview, AWrittenReviewIsRecognisedInTheRecord) {
    struct Case {
        const char* what;
        Json fields;
        std::string comment;
        bool match;
    };
    const std::vector<Case> cases = {
        {"text and comment", {{"审查结果", "通过"}, {"审查意见", "可以"}}, "可以", true},
        {"a one-text list", {{"审查结果", {"通过"}}, {"审查意见", "可以"}}, "可以", true},
        {"a two-text list", {{"审查结果", {"通过", "退回"}}, {"审查意见", "可以"}}, "可以", false},
        {"no comment for an empty one", {{"审查结果", "通过"}}, "", true},
        {"a null comment for an empty one", {{"审查结果", "通过"}, {"审查意见", nullptr}}, "", true},
        {"no comment for a written one", {{"审查结果", "通过"}}, "可以", false},
        {"another result", {{"审查结果", "退回"}, {"审查意见", "可以"}}, "可以", false},
        {"no result", {{"审查意见", ""}}, "", false},
        {"a null result", {{"审查结果", nullptr}, {"审查意见", ""}}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(review_values_match(c.fields, "通过", c.comment), c.match);
    }
}

// A joined Base without a stored configuration reads as null, not as an error. The current-table
// check then takes the defaults as the configuration in force, so another submissions name is
// refused as a change.
TEST_F(CollabConfig, NothingStoredReadsAsNullAndTheDefaultsArePlanned) {
    auto got = get_collaboration_config(database.pool(), locate, inst, token);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    auto none = require_joined_project_table(database.pool(), inst, alice, token);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_TRUE(require_current_project_table(database.pool(), inst, alice, token, connection(),
                                              default_collaboration_config()));
    auto renamed = require_current_project_table(database.pool(), inst, alice, token, connection(),
                                                 CollaborationConfig{"管理事项", "提交"});
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "这张飞书项目表的连接或协作配置已变化，请重新读取。");
}

TEST_F(CollabConfig, ASaveAgainstAnotherStoredConnectionChangesNothing) {
    // The stored connection is not the one the save re-writes: the
    // compare-and-set finds no row, as when the connection changed meanwhile.
    join(R"({"baseUrl":")" + link() + R"(","tableNames":{"projects":"项目表","tasks":"任务表"},"dueSoonDays":null})");
    // Both names are valid and distinct, so the refusal has to come from the store and not from
    // the name rules.
    auto saved = save_collaboration_config(database.pool(), locate, inst, token, CollaborationConfig{"甲", "乙"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "项目表已退出或连接变化，请重新读取。");
    EXPECT_FALSE(db::testing::scalar_text_on(database, "SELECT collaboration_config_json FROM bankruptcy_joined_bases "
                                                       "WHERE base_token='" + token + "'"));
}

TEST_F(CollabConfig, TheInstallationWideConfigIsOnlyRead) {
    auto none = load_bankruptcy_collaboration_config(database.pool(), inst);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    // This row holds only one of the two names. It is refused with an error and not filled up with
    // a default, whereas no row at all reads as an empty optional.
    exec("INSERT INTO bankruptcy_collaboration_config VALUES ('" + inst + R"(','{"managementTableName":"甲"}','x'))");
    auto bad = load_bankruptcy_collaboration_config(database.pool(), inst);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "协作配置格式无效。");
}

using CollabContext = CollabBase;

TEST_F(CollabContext, TheContextNeedsBothTablesReadyForTheSameAccount) {
    auto missing = require_remote_project_context(database.pool(), locate, inst, alice, token);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "管理事项表尚未配置。");
    with_collaboration_tables();
    auto ready = require_remote_project_context(database.pool(), locate, inst, alice, token);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->tables.management.table_id, "tblM");
    EXPECT_EQ(ready->tables.submissions.table_id, "tblS");
    EXPECT_EQ(ready->tables.base_url, link());
    // Both tables are ready by now, but no row was joined under this fingerprint, so the account
    // alone causes the refusal.
    auto other = require_remote_project_context(database.pool(), locate, inst, std::string(64, 'b'), token);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "此账号已退出这张飞书项目表，请重新加入。");
}

TEST(CollabHelpers, PayloadFilesAreNewAndBounded) {
    struct Case {
        std::size_t text_bytes;  // of a JSON string value: two quotes more on disk
        bool present_before;
        std::string refusal;
    };
    // The text is plain x characters, so nothing is escaped and the file is two bytes longer than
    // text_bytes. With kPayloadFileCap - 2 it lands exactly on the cap and is accepted; one byte
    // more is refused.
    const std::vector<Case> cases = {{kPayloadFileCap - 2, false, ""},
                                     {kPayloadFileCap - 1, false, "提交内容超过安全大小。"},
                                     {10, true, "无法创建受保护的提交载荷。"}};
    for (const Case& c : cases) {
        auto folder = create_protected_read_dir();
        ASSERT_TRUE(folder);
        // The stream is a temporary that closes at the end of this statement, so the old content
        // is on disk before the write is tried.
        if (c.present_before) std::ofstream(folder->path() / "payload.json") << "old";
        auto written = write_payload_file(folder->path(), Json(std::string(c.text_bytes, 'x')));
        if (c.refusal.empty()) {
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(*written, "@payload.json");
            EXPECT_EQ(std::filesystem::file_size(folder->path() / "payload.json"), kPayloadFileCap);
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), c.refusal);
        }
        if (c.present_before) {
            std::ifstream in(folder->path() / "payload.json");
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, "old");
        }
    }
}

// The phrase alone is not enough: the name must stand in 「」 for the text to be redacted. The whole
// message then gives way to the fixed word, including anything before the phrase.
TEST(CollabHelpers, OnlyATextNamingTheOrganisationIsRedacted) {
    EXPECT_EQ(redact_org_message("当前登录的组织是「甲所」，无法读取"), "project_access_context");
    EXPECT_EQ(redact_org_message("读取失败：当前登录的组织是「甲所」"), "project_access_context");
    EXPECT_EQ(redact_org_message("当前登录的组织是甲所"), "当前登录的组织是甲所");
    // Every hint that names the organisation is caught, however it is wrapped.
    for (const bool mismatch : {false, true}) {
        const std::string hint = feishu_base::tenant_access_hint(std::string("乙所"), mismatch);
        EXPECT_EQ(redact_org_message(hint), "project_access_context") << hint;
        EXPECT_EQ(redact_org_message("读取失败：" + hint), "project_access_context") << hint;
    }
    const std::string unnamed = feishu_base::tenant_access_hint(std::nullopt, true);
    EXPECT_EQ(redact_org_message(unnamed), unnamed);
}

TEST(CollabHelpers, WriteValuesMustFitTheirFields) {
    FeishuWriteTable table;
    table.table_id = "tblM";
    table.table_name = "管理事项";
    // Turns the generated definitions into a write table, so the cases run against the real field
    // types and options. Keys that a definition lacks leave the defaults of FeishuWriteField in
    // place.
    for (const Json& f : collab_test::listed(management_item_field_specs("tblP", "tblT"), "fM")) {
        FeishuWriteField w;
        w.id = f["field_id"];
        w.name = f["name"];
        w.field_type = f["type"];
        if (f.contains("link_table")) w.link_table = f["link_table"].get<std::string>();
        if (f.contains("multiple")) w.multiple = f["multiple"].get<bool>();
        if (f.contains("options"))
            for (const Json& o : f["options"]) w.options.push_back(o["name"]);
        table.fields[w.name] = w;
    }
    // 事项说明 is not in this list, which is what the second case relies on.
    const std::vector<std::string> allowed = {"标题", "类型", "责任人", "所属项目", "跟进时间", "受阻"};
    struct Case {
        const char* what;
        Json values;
        std::string refusal;
    };
    // The text limit is tried from both sides: 100001 bytes are refused and 100000 pass. The
    // fitting case also shows that a select takes a one-element list and that null is accepted for
    // a checkbox.
    const std::vector<Case> cases = {
        {"empty", Json::object(), "没有可提交字段。"},
        {"not allowed", {{"事项说明", "x"}}, "提交包含未获授权的字段。"},
        {"two options on a single select", {{"类型", {"协调", "个别提醒"}}}, "提交字段值与实际飞书类型或选项不匹配。"},
        {"an unknown option", {{"类型", {"其他"}}}, "提交字段值与实际飞书类型或选项不匹配。"},
        {"a link element with a name", {{"所属项目", {{{"id", "x"}, {"name", "y"}}}}}, "提交字段值与实际飞书类型或选项不匹配。"},
        {"a text of 100001 bytes", {{"标题", std::string(100001, 'a')}}, "提交字段值与实际飞书类型或选项不匹配。"},
        {"a fractional time", {{"跟进时间", 1.5}}, "提交字段值与实际飞书类型或选项不匹配。"},
        {"a text checkbox", {{"受阻", "true"}}, "提交字段值与实际飞书类型或选项不匹配。"},
        {"fitting values", {{"标题", std::string(100000, 'a')}, {"类型", {"协调"}}, {"责任人", {{{"id", "ou_a"}}, {{"id", "ou_b"}}}},
                             {"跟进时间", "2026-03-01T09:30:00+08:00"}, {"受阻", nullptr}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto checked = validate_write_fields(table, c.values, allowed);
        if (c.refusal.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            // The checked values come back under field ids, not names, which is why 类型 is absent
            // although it was submitted.
            EXPECT_TRUE(checked->contains("fM1"));
            EXPECT_TRUE(checked->contains("fM5"));
            EXPECT_FALSE(checked->contains("类型"));
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace qm::bankruptcy
