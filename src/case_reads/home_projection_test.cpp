/*
 * Checks the card rules on hand-made rows first, without a database, then the query on a test
 * database of its own. The pure tests cover the fallback texts and the handling of confirmed,
 * unconfirmed and malformed projection values; the last one covers which cases the source lists
 * and when it fails.
 */
#include "case_reads/home_projection.h"

#include <gtest/gtest.h>

#include "case_reads/case_reads_test_support.h"

namespace qm::case_reads {
namespace {

// Both tables mix known values with an absent one and an unknown one, since the last two must give
// the same fallback.
TEST(HomeCaseCardTest, EligibilityAndBackgroundTexts) {
    struct Case {
        std::optional<std::string> in;
        const char* want;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "unknown"}, {"active", "active"},
                                           {"ended_mediated", "ended_mediated"}, {"closed", "unknown"}})
        EXPECT_EQ(home_case_eligibility(c.in), c.want) << c.in.value_or("<none>");

    struct Bg {
        std::optional<std::string> in;
        const char* state;
        const char* label;
    };
    // "succeeded" is the state whose name changes on the way, and "waiting_for_user" is outside
    // the mapping, so it reads like a case without a job.
    for (const auto& c : std::vector<Bg>{{std::nullopt, "not_started", "尚未开始材料分析"},
                                         {"succeeded", "ready", "材料分析完成"},
                                         {"paused", "paused", "分析已暂停"},
                                         {"waiting_for_user", "not_started", "尚未开始材料分析"}}) {
        const auto got = home_background_state(c.in);
        EXPECT_EQ(got.state, c.state) << c.in.value_or("<none>");
        EXPECT_EQ(got.label, c.label) << c.in.value_or("<none>");
    }
}

// One projection carries a confirmed court with blanks around it, a case number that is only a
// candidate, and a blank client name: the first is trimmed, the second withheld, the third dropped
// from the summary.
TEST(HomeCaseCardTest, ProjectionFieldsOnlyFromConfirmedTexts) {
    HomeCaseRow row;
    row.case_id = "c1";
    row.title = "张三诉某某公司";
    row.classification = "civil_commercial";
    row.projection_json = R"({
      "scalarFields": {
        "case.authority": {"value": "  北京市朝阳区人民法院 ", "state": "confirmed"},
        "case.case_number": {"value": "（2026）京0105民初1号", "state": "candidate"}
      },
      "representedParties": {
        "clients": [{"name": "张三"}, {"name": "  "}],
        "opponents": [{"name": "某某公司"}]
      }
    })";
    const HomeCaseCard card = build_home_case_card(row);
    EXPECT_EQ(card.classification, "civil_commercial");
    EXPECT_EQ(card.eligibility, "unknown");
    EXPECT_EQ(card.court_label, "北京市朝阳区人民法院");
    EXPECT_FALSE(card.case_number);
    EXPECT_EQ(card.party_summary, "张三、某某公司");

    // A number where a text belongs, and a projection that does not parse, give nothing.
    row.projection_json = R"({"scalarFields": {"case.authority": {"value": 5, "state": "confirmed"}}})";
    EXPECT_FALSE(build_home_case_card(row).court_label);
    row.projection_json = "{not json";
    // The title comes from the row and not from the projection, so it survives the broken text.
    const HomeCaseCard broken = build_home_case_card(row);
    EXPECT_FALSE(broken.court_label);
    EXPECT_FALSE(broken.party_summary);
    EXPECT_EQ(broken.title, "张三诉某某公司");
}

// The archived case shares the data space with the kept one, so only the archive filter can
// account for the single card.
TEST(HomeCaseProjectionSourceTest, ListsUnarchivedCasesOfTheDataSpace) {
    testing::OwnBusinessDatabase db;
    const std::string kept = db.add_case("保留的案件");
    db.archive(db.add_case("已归档的案件"));
    const auto source = database_home_case_projection();

    auto cards = source->load_home_case_projection({db.handle(), db.space}, std::chrono::system_clock::now());
    ASSERT_TRUE(cards) << cards.error();
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ((*cards)[0].case_id, kept);
    EXPECT_EQ((*cards)[0].title, "保留的案件");
    EXPECT_EQ((*cards)[0].analysis_status_label, "尚未开始材料分析");

    // A data space without cases is an empty list, not an error.
    auto other = source->load_home_case_projection({db.handle(), "another-space"}, std::chrono::system_clock::now());
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->empty());

    // Without a database the source returns an error, which keeps "cannot read" apart from "no
    // cases".
    auto none = source->load_home_case_projection({nullptr, db.space}, std::chrono::system_clock::now());
    EXPECT_FALSE(none);
}

}  // namespace
}  // namespace qm::case_reads
