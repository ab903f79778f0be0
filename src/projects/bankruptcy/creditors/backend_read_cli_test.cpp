/*
 * Runs read_creditor_rows end to end against a fake command-line tool, so that paging, decoding
 * and the choice of tool command are tested together. The fixture signs the tool in before each
 * test; put() then stores a Base under the fixture's token, which the table context also carries.
 * fake.count gives the number of calls of one kind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "projects/bankruptcy/creditors/backend_read.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy::creditors {
namespace {

using qm::testing::FakeLarkCli;

// The table as a Base on the tool's stand-in: three fields, and records.
struct CreditorsOnTheTool : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    // Process id and fixture address go into the token, so that tests in parallel processes do not
    // share a Base.
    std::string token = "bsc" + std::to_string(::getpid()) + "x" + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000);
    CreditorsTableContext table{token, "tblC", {{"序号", {"fS", "text"}}, {"债权人名称", {"fN", "text"}},
                                                {"初审人", {"fI", "user"}}, {"其他", {"fO", "text"}}}};

    void SetUp() override { fake.sign_in(); }
    void put(Json records, Json extra = Json::object()) {
        Json base{{"tables", Json::array({Json{{"table_id", "tblC"}, {"name", "债权人总表"}}})},
                  {"fields", {{"tblC", Json::array({Json{{"field_id", "fS"}, {"name", "序号"}, {"type", "text"}},
                                                    Json{{"field_id", "fN"}, {"name", "债权人名称"}, {"type", "text"}},
                                                    Json{{"field_id", "fI"}, {"name", "初审人"}, {"type", "user"}},
                                                    Json{{"field_id", "fO"}, {"name", "其他"}, {"type", "text"}}})}}},
                  {"records", {{"tblC", std::move(records)}}}};
        // A key in extra replaces the whole top-level entry of that name, or adds one such as
        // page_size.
        for (auto& [k, v] : extra.items()) base[k] = v;
        fake.base(token, base);
    }
};

// Three records at page size 2 take two list calls, 2 + 1. rec3 holds the number 3 in a text
// column, so its row stays while the cell counts as an unreadable key cell.
TEST_F(CreditorsOnTheTool, ReadsEveryPage) {
    put(Json::array({Json{{"record_id", "rec1"}, {"序号", "1"}, {"债权人名称", "甲"}, {"初审人", Json::array({Json{{"id", "ou_me"}, {"name", "我"}}})}},
                     Json{{"record_id", "rec2"}, {"债权人名称", Json::array({Json{{"text", "乙"}}})}},
                     Json{{"record_id", "rec3"}, {"债权人名称", 3}}}),
        Json{{"page_size", 2}});
    const auto read = read_creditor_rows(ctx, table, "ou_me");
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->rows.size(), 3u);
    EXPECT_TRUE(read->rows[0].mine);
    EXPECT_EQ(read->rows[1].cells.at("债权人名称"), CellValue(std::string("乙")));
    EXPECT_EQ(read->unreadable_key_cells, 1u);
    EXPECT_EQ(fake.count({"base", "+record-list"}), 2u);
}

// The third record forces a second page, which reports rev-8 after rev-7; rows of two revisions
// must not end up in one result.
TEST_F(CreditorsOnTheTool, ARevisionChangeBetweenPagesFailsTheRead) {
    put(Json::array({Json{{"record_id", "rec1"}}, Json{{"record_id", "rec2"}}, Json{{"record_id", "rec3"}}}),
        Json{{"page_size", 2}, {"revs", {{"tblC", Json::array({"rev-7", "rev-8"})}}}});
    EXPECT_EQ(read_creditor_rows(ctx, table, "ou_me").error(), "分页期间债权来源或读取范围已变化，请刷新后重试。");
}

TEST_F(CreditorsOnTheTool, OneRecordIsAskedForAlone) {
    put(Json::array({Json{{"record_id", "rec1"}, {"债权人名称", "甲"}}, Json{{"record_id", "rec2"}, {"债权人名称", "乙"}}}),
        Json{{"page_size", 1}});
    // A list read would reach rec2 only on its second page; asking by id takes one get call and no
    // list call.
    const auto one = read_creditor_rows(ctx, table, "ou_me", std::string("rec2"));
    ASSERT_TRUE(one.has_value()) << one.error();
    ASSERT_EQ(one->rows.size(), 1u);
    EXPECT_EQ(one->rows[0].id, "rec2");
    EXPECT_EQ(one->rows[0].cells.at("债权人名称"), CellValue(std::string("乙")));
    EXPECT_EQ(fake.count({"base", "+record-get"}), 1u);
    EXPECT_EQ(fake.count({"base", "+record-list"}), 0u);

    // An id the table does not hold gives a successful read without rows, not an error.
    const auto gone = read_creditor_rows(ctx, table, "ou_me", std::string("rec9"));
    ASSERT_TRUE(gone.has_value()) << gone.error();
    EXPECT_TRUE(gone->rows.empty());
    // A bad id is refused before the tool runs.
    EXPECT_EQ(read_creditor_rows(ctx, table, "ou_me", std::string("rec 1")).error(), "债权记录标识无效。");
    EXPECT_EQ(fake.count({"base", "+record-get"}), 2u);
}

// put() is not called here, so the tool has no Base under this token.
TEST_F(CreditorsOnTheTool, AnUnknownBaseIsAFailedRead) {
    EXPECT_EQ(read_creditor_rows(ctx, table, "ou_me").error(), "无法读取债权人总表，请刷新后重试。");
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
