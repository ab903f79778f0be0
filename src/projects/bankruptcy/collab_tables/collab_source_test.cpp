/*
 * Runs read_collaboration_source against a fake Base kept in the JSON object `base`, and
 * parse_feishu_field_map on literal answers. An edit to `base` reaches the fake through
 * save_base(), so that call has to come before the read meant to see it. Two tests hold the
 * management record page until the file "go" appears, which lets a second reader or a schema
 * change arrive while a read is still under way. Results are judged by exact error texts and by
 * how often the fake was asked for that page.
 */
#include "projects/bankruptcy/collab_tables/collab_source.h"

#include <gtest/gtest.h>

#include <thread>

#include "projects/bankruptcy/collab_tables/collab_test_base.h"
#include "foundation/base/log_test_support.h"

namespace qm::bankruptcy {
namespace {

// The extra field fSx goes last in tblS, and later tests lean on that: one renames it through
// back(), another adds a second field with the same name.
struct CollabSource : CollabBase {
    void SetUp() override {
        CollabBase::SetUp();
        with_collaboration_tables();
        base["fields"]["tblS"].push_back({{"field_id", "fSx"}, {"name", "备注"}, {"type", "text"}});
        base["records"]["tblM"] = Json::parse(R"([{"record_id":"recM1","标题":"甲"}])");
        save_base();
    }
    // The management page waits for the file "go" in the fake's state folder.
    void hold_management_page() {
        // The hold applies to one request only, so a later read in the same test is not blocked.
        fake.faults(Json::array({{{"match", {"base", "+record-list", "--base-token", token, "--table-id", "tblM"}},
                                  {"wait_for", "go"},
                                  {"land", true},
                                  {"times", 1}}}));
    }
    std::size_t management_pages() { return fake.count({"base", "+record-list", "--base-token", token, "--table-id", "tblM"}); }
    // Polls every 5 ms for up to 60 seconds. The fatal assertion leaves only this helper, so the
    // test still goes on to write "go" and join its threads.
    void wait_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(done());
    }
    std::expected<CollaborationSourceRead, std::string> read() {
        return read_collaboration_source(ctx, connection(), default_collaboration_config());
    }
};

TEST_F(CollabSource, OverlappingIdenticalReadsCostOneRead) {
    hold_management_page();
    // Both start as errors, so a thread that stored nothing fails the assertions below.
    std::expected<CollaborationSourceRead, std::string> first = std::unexpected(std::string()),
                                                        second = std::unexpected(std::string());
    std::thread a([&] { first = read(); });
    wait_until([&] { return management_pages() == 1; });
    std::thread b([&] { second = read(); });
    // The second reader must hold its slot before the page is released. Otherwise the first read
    // could finish alone and the second would fetch the page again.
    wait_until([&] { return collaboration_source_readers() >= 2; });
    fake.write("go", "");
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(first->collaboration && second->collaboration);
    EXPECT_EQ(second->collaboration->management_items, first->collaboration->management_items);
    EXPECT_EQ(second->collaboration->binding.fingerprint, first->collaboration->binding.fingerprint);
    EXPECT_EQ(management_pages(), 1u);
    EXPECT_EQ(first->collaboration->binding.management.table_id, "tblM");
    EXPECT_EQ(first->collaboration->source.tables.size(), 2u);

    // Sharing covers overlapping reads only: this one starts after both have ended, so the page
    // count goes from 1 to 2.
    auto third = read();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(management_pages(), 2u);
}

TEST_F(CollabSource, AFieldRenamedDuringTheReadIsCaughtByTheRecheck) {
    hold_management_page();
    std::expected<CollaborationSourceRead, std::string> result = std::unexpected(std::string());
    std::thread a([&] { result = read(); });
    wait_until([&] { return management_pages() == 1; });
    base["fields"]["tblS"].back()["name"] = "附注";
    save_base();
    // This is the signal that a change happened while the read was running; the id of the field
    // stays the same and only its name differs.
    invalidate_bankruptcy_source_cache(token);
    fake.write("go", "");
    a.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "读取期间飞书表字段结构已变化，请重新刷新。");
}

TEST_F(CollabSource, ABaseWithoutCollaborationTablesGivesTheUserOnly) {
    // Leaves the first two tables, so neither collaboration table is listed. That is a successful
    // read without records, not an error.
    base["tables"] = Json::array({base["tables"][0], base["tables"][1]});
    save_base();
    auto user_only = read();
    ASSERT_TRUE(user_only) << user_only.error();
    EXPECT_FALSE(user_only->collaboration);
    EXPECT_EQ(user_only->user.account_fingerprint, alice);
}

// The project list is read before the task list, so when neither can be
// read the project list's failure answers.
TEST_F(CollabSource, TheProjectFieldListIsCheckedFirst) {
    // The two lists are broken differently, one lacking a name and the other a type, so the error
    // text tells which was checked first.
    base["fields"]["tblP"].push_back({{"field_id", "fP9"}, {"type", "text"}});
    base["fields"]["tblT"].push_back({{"field_id", "fT9"}, {"name", "备注"}});
    save_base();
    auto unreadable = read();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "飞书字段名称无法识别。");
}

// A collaboration table whose field list cannot be used is refused with a
// line in the diagnostic log.
TEST_F(CollabSource, AnUnusableCollaborationFieldListIsLogged) {
    base["fields"]["tblS"].push_back({{"field_id", "fSy"}, {"name", "备注"}, {"type", "text"}});
    save_base();
    // The mark is set before the read, so the count of one covers this refusal alone.
    base::testing::LogMark mark;
    auto refused = read();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "飞书表存在重名字段或重复字段标识，无法安全写入。");
    EXPECT_EQ(mark.lines_with("[bankruptcy] remote_error message=" + refused.error()).size(), 1u);
}

TEST_F(CollabSource, AFieldMapRefusesRepeatedIds) {
    // One entry uses "field_id" and the other "id", yet both give f1 and collide. Below, a
    // "field_id" of 257 characters is refused although a usable "id" stands beside it.
    auto repeated = parse_feishu_field_map(Json::parse(R"({"fields":[{"field_id":"f1"},{"id":"f1"}]})"));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "飞书表存在重复字段标识，无法核实本次读取。");
    auto long_id = parse_feishu_field_map(Json::parse(R"([{"field_id":")" + std::string(257, 'a') + R"(","id":"f"}])"));
    ASSERT_FALSE(long_id);
    EXPECT_EQ(long_id.error(), "飞书字段标识无效。");
}

}  // namespace
}  // namespace qm::bankruptcy
