/*
 * Runs the contact search against a fake command-line tool that records its invocations. One test
 * shows that bad input is refused with the right sentence, error state and log line while the tool
 * is never started. The other checks the largest accepted inputs, the data returned and the exact
 * arguments the tool received.
 */
#include "foundation/feishu_base/feishu_contacts.h"

#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::feishu_base {
namespace {

using testing::FakeLarkCli;

struct Contacts : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Must stay below the fake: members are initialised in declaration order, and this one asks
    // the fake for its path.
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    void SetUp() override {
        fake.sign_in();
        fake.write("contacts.json",
                   R"([{"open_id":"ou_li","name":"李四","email":"li@firm.cn"},{"open_id":"ou_wang","name":"王五","email":"wang@firm.cn"}])");
    }
    std::expected<Json, FeishuCliError> search(std::optional<std::string> query, std::optional<std::string> ids) {
        return search_feishu_contacts(ctx, fake.work(), query, ids);
    }
};

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST_F(Contacts, RefusesABadSearchBeforeTheToolStarts) {
    const std::string choose = "请选择姓名或邮箱搜索，或者核对已选飞书身份。";
    const std::string length = "姓名或邮箱搜索内容须为1至50个字符。";
    const std::string ids = "所选飞书身份无效，请重新选择联系人。";
    // Ids ou_0 to ou_100, one more than the limit of 100.
    std::string hundred_and_one = "ou_0";
    for (int i = 1; i <= 100; ++i) hundred_and_one += ",ou_" + std::to_string(i);
    // Both length limits are passed by one: 51 characters of query, and an id of 3 + 126 = 129
    // characters against 128. U+0085 is a control character above ASCII, so a check of the low
    // range alone would miss it.
    const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> cases[] = {
        {"李四", "ou_li", choose},
        {std::nullopt, std::nullopt, choose},
        {"  ", std::nullopt, length},
        {"", std::nullopt, length},
        {repeat("张", 51), std::nullopt, length},
        {"李\t四", std::nullopt, length},
        {"李\u0085四", std::nullopt, length},
        {std::nullopt, "ou_li,,ou_wang", ids},
        {std::nullopt, "", ids},
        {std::nullopt, "ou_li,", ids},
        {std::nullopt, "on_li", ids},
        {std::nullopt, "ou_" + std::string(126, 'a'), ids},
        {std::nullopt, "ou_l i", ids},
        {std::nullopt, hundred_and_one, ids},
    };
    for (const auto& [query, open_ids, sentence] : cases) {
        // Created anew for each case, so the count below covers only the line logged by this
        // search.
        base::testing::LogMark mark;
        auto r = search(query, open_ids);
        ASSERT_FALSE(r) << query.value_or("-") << " " << open_ids.value_or("-");
        EXPECT_EQ(r.error().message, sentence);
        EXPECT_EQ(r.error().phase, RequestPhase::NotLaunched);
        EXPECT_EQ(r.error().error_class, ReadStatus::Failed);
        EXPECT_EQ(mark.lines_with("request_not_launched message=" + sentence).size(), 1u);
    }
    EXPECT_TRUE(fake.invocations().empty());
}

TEST_F(Contacts, SearchesByNameOrByIdsAndAnswersTheData) {
    // Fifty characters pass, untrimmed; the ids pass unchanged.
    auto long_query = search(" " + repeat("张", 49), std::nullopt);
    ASSERT_TRUE(long_query) << long_query.error().message;
    auto by_name = search("李", std::nullopt);
    ASSERT_TRUE(by_name) << by_name.error().message;
    // The name matches one of the two contacts written in SetUp.
    ASSERT_EQ((*by_name)["users"].size(), 1u);
    EXPECT_EQ((*by_name)["users"][0]["open_id"], "ou_li");
    // Ids ou_0 to ou_99, exactly the 100 allowed.
    std::string hundred = "ou_0";
    for (int i = 1; i < 100; ++i) hundred += ",ou_" + std::to_string(i);
    EXPECT_TRUE(search(std::nullopt, hundred));
    auto by_ids = search(std::nullopt, "ou_li,ou_wang");
    ASSERT_TRUE(by_ids) << by_ids.error().message;
    EXPECT_EQ((*by_ids)["users"].size(), 2u);
    const auto runs = fake.invocations();
    // The order is the long query, the name, the hundred ids and the two ids, hence the indexes 0
    // and 3 below.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"contact", "+search-user", "--query", " " + repeat("张", 49),
                                                      "--as", "user", "--format", "json"}));
    EXPECT_EQ(runs[3].args, (std::vector<std::string>{"contact", "+search-user", "--user-ids", "ou_li,ou_wang", "--as",
                                                      "user", "--format", "json"}));
    // Never cached: the same search runs again.
    EXPECT_TRUE(search("李", std::nullopt));
    // One run comes from the first search by this name, the other from the repeat just above.
    EXPECT_EQ(fake.count({"contact", "+search-user", "--query", "李"}), 2u);
}

}  // namespace
}  // namespace qm::feishu_base
