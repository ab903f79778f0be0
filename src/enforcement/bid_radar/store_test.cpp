/*
 * Exercises the radar's store against a real database: each case feeds drafts, detail results or
 * settings through the store's functions, then reads the rows back with plain SQL. The helpers at
 * the top build a minimal draft and fetch one number or one text. The cases share one database
 * handle and several count whole tables, so each of them relies on starting without rows left by
 * another. Within a case the order of calls matters, as later steps update, merge into or link
 * what earlier ones stored.
 */
#include "enforcement/bid_radar/store.h"

#include <gtest/gtest.h>

#include "enforcement/bid_radar/records_json.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::bid_radar {
namespace {

// Serves as first-seen, last-seen, checked-at and last-run time, so a test that must show a time
// was kept has to pass a different one, as the later award does.
constexpr const char* kRun = "2025-03-10T09:00:00+08:00";

db::V5Database& database() { return db::testing::shared_business_database(); }

// The least a notice needs: project number, purchaser, budget and deadline stay unset until a test
// fills them. The source is ggzy unless a test replaces it.
BidNoticeDraft draft(std::string id, std::string title, std::string published = "2025-03-05T10:00:00+08:00") {
    BidNoticeDraft d;
    d.id = std::move(id);
    d.source_id = "ggzy";
    d.source_url = "https://example.test/" + d.id;
    d.title = std::move(title);
    d.published_at = std::move(published);
    // The hash covers only the address and the title, and the address contains the id. A test that
    // changes another field keeps the same hash unless it sets one itself.
    d.raw_hash = short_text_hash(d.source_url + d.title);
    d.first_seen_at = kRun;
    d.last_seen_at = kRun;
    return d;
}

// Reads the first column of the first row, so it serves for amounts as well as for counts. The
// connection is held in a local because the statement runs on it. A query without a row fails the
// test.
std::int64_t count(const std::string& sql) {
    auto conn = database().acquire();
    auto s = conn.value()->prepare(sql);
    EXPECT_TRUE(s->step().value());
    return s->column_int64(0);
}

// A NULL column comes back as nothing, while a missing row fails the expectation on step, so the
// two cannot be confused.
std::optional<std::string> text_of(const std::string& sql) {
    auto conn = database().acquire();
    auto s = conn.value()->prepare(sql);
    EXPECT_TRUE(s->step().value());
    return s->column_optional_text(0);
}

TEST(BidRadarStore, SettingsRowIsMadeOnFirstReadAndKeepsTheLastRun) {
    auto first = load_bid_radar_settings(database());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, BidRadarSettings{});
    // Stored before the save below, whose settings carry no last run: the save must leave these
    // two columns alone instead of clearing them.
    ASSERT_TRUE(store_last_run(database(), kRun, "ok"));
    BidRadarSettings s;
    s.enabled = true;
    s.regions = {"北京市"};
    s.min_budget_cents = 100;
    ASSERT_TRUE(save_bid_radar_settings(database(), s));
    auto back = load_bid_radar_settings(database());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->enabled);
    EXPECT_EQ(back->regions, std::vector<std::string>{"北京市"});
    EXPECT_EQ(back->min_budget_cents, 100);
    EXPECT_EQ(back->last_run_at, kRun);
    EXPECT_EQ(back->last_run_result, "ok");
    EXPECT_EQ(count("SELECT count(*) FROM bid_radar_settings"), 1);
}

TEST(BidRadarStore, SettingsNormalisation) {
    BidRadarSettings s;
    // Trimming makes the first two entries equal, so one is dropped as a repeat, and the empty one
    // goes too: three entries become one.
    s.regions = {" 北京市 ", "北京市", ""};
    auto n = normalize_bid_radar_settings(s);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->regions, std::vector<std::string>{"北京市"});
    s.min_budget_cents = -1;
    EXPECT_EQ(normalize_bid_radar_settings(s).error(), "最低金额不能为负数");
}

TEST(BidRadarStore, SettingsJsonRefusesMissingRequiredKeys) {
    // Leaves out cities and minBudgetCents, which may be absent and read as an empty list and
    // null. The lists of regions and excluded keywords are given.
    const Json full = {{"enabled", true}, {"regions", Json::array()}, {"excludeKeywords", Json::array()}};
    auto ok = core::decode_json<BidRadarSettings>(full);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->cities.empty());
    // Compares the whole text, so the order of the keys and the explicit nulls are part of what is
    // checked.
    EXPECT_EQ(settings_to_json(*ok).dump(),
              R"({"enabled":true,"regions":[],"cities":[],"minBudgetCents":null,"excludeKeywords":[],)"
              R"("lastRunAt":null,"lastRunResult":null})");
    Json missing = full;
    missing.erase("regions");
    auto refused = core::decode_json<BidRadarSettings>(missing);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("missing field"), std::string::npos);
}

TEST(BidRadarStore, NoticeDraftsInsertUpdateAndSkip) {
    SourceOutcome first;
    first.source_id = "ggzy";
    auto a = draft("ggzy:a", "某局法律顾问服务采购");
    auto repeat = a;
    // The list repeats a notice within itself: three drafts give two inserts and one skip.
    store_notice_drafts(database(), {a, repeat, draft("ggzy:b", "某区常年法律顾问")}, first);
    EXPECT_EQ(first.inserted, 2u);
    EXPECT_EQ(first.skipped_already_seen, 1u);
    EXPECT_TRUE(first.failures.empty());

    // Next run: the same notice under another id with padded title is the
    // same notice; an unchanged one is passed over, a changed one updated.
    SourceOutcome second;
    // After the four assignments below only the id differs from the stored notice. The match must
    // therefore come from source, title and day, and with nothing to change the draft counts as
    // already seen.
    auto same = draft("ggzy:a2", "  某局法律顾问服务采购 ", "2025-03-05T18:00:00+08:00");
    same.raw_hash = a.raw_hash;
    same.source_url = a.source_url;
    same.title = a.title;
    same.published_at = a.published_at;
    auto changed = draft("ggzy:b", "某区常年法律顾问");
    // The hash is the same as that of the stored row, so an equal hash alone must not cause a
    // skip: the new budget still has to be written.
    changed.budget_amount_cents = 5'000'000;
    store_notice_drafts(database(), {same, changed}, second);
    EXPECT_EQ(second.inserted, 0u);
    EXPECT_EQ(second.updated, 1u);
    EXPECT_EQ(second.skipped_already_seen, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM bid_notices"), 2);
    EXPECT_EQ(count("SELECT budget_amount_cents FROM bid_notices WHERE id = 'ggzy:b'"), 5'000'000);

    // A padded title on the same day under a new id updates the stored row.
    SourceOutcome third;
    // Here the address, and with it the hash, differs as well. Trimmed title and the day
    // 2025-03-05 still match, so the row is updated and the table stays at two rows.
    auto padded = draft("ggzy:a3", " 某局法律顾问服务采购", "2025-03-05T08:00:00+08:00");
    store_notice_drafts(database(), {padded}, third);
    EXPECT_EQ(third.updated, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM bid_notices"), 2);
}

TEST(BidRadarStore, AListDraftKeepsWhatTheDetailPassFilled) {
    SourceOutcome o;
    store_notice_drafts(database(), {draft("ggzy:c", "某法律服务项目")}, o);
    BidNoticeDetail detail;
    detail.purchaser_name = " 某市司法局 ";
    ASSERT_TRUE(update_notice_details(database(), "ggzy:c", kRun, detail, false).value());
    SourceOutcome again;
    auto d = draft("ggzy:c", "某法律服务项目");
    // A new hash forces the update path. The draft has no purchaser, and that gap must not erase
    // the name the detail pass stored.
    d.raw_hash = "changed";
    store_notice_drafts(database(), {d}, again);
    EXPECT_EQ(again.updated, 1u);
    EXPECT_EQ(text_of("SELECT purchaser_name FROM bid_notices WHERE id = 'ggzy:c'"), "某市司法局");
    EXPECT_EQ(text_of("SELECT first_seen_at FROM bid_notices WHERE id = 'ggzy:c'"), kRun);
}

TEST(BidRadarStore, DetailMergeRules) {
    SourceOutcome o;
    auto stored = draft("zcy-sh:1", "某法律服务采购");
    stored.source_id = "zcy-sh";
    stored.bid_deadline = "2025-03-20T09:30:00+08:00";
    stored.agency_name = std::nullopt;
    stored.budget_amount_cents = 100;
    store_notice_drafts(database(), {stored}, o);
    ASSERT_EQ(o.inserted, 1u);

    BidNoticeDetail detail;
    detail.agency_name = "上海市政府采购中心";  // a platform, not an agency
    // The stored budget of 100 stays: a detail page fills an empty budget but does not replace one
    // that is there.
    detail.budget_amount_cents = 999;
    // Midnight stands for a date without a time, so it is stored as the end of that day, 23:59:59.
    // The flag passed below is false, yet the deadline is replaced, which for this source does not
    // depend on it.
    detail.bid_deadline = "2025-03-18T00:00:00+08:00";
    detail.region = "上海市";
    ASSERT_TRUE(update_notice_details(database(), "zcy-sh:1", "2025-03-11T10:00:00+08:00", detail, false).value());
    EXPECT_EQ(text_of("SELECT agency_name FROM bid_notices WHERE id = 'zcy-sh:1'"), std::nullopt);
    EXPECT_EQ(count("SELECT budget_amount_cents FROM bid_notices WHERE id = 'zcy-sh:1'"), 100);
    // The list's date was the opening time; the detail's deadline replaces it.
    EXPECT_EQ(text_of("SELECT bid_deadline FROM bid_notices WHERE id = 'zcy-sh:1'"), "2025-03-18T23:59:59+08:00");
    EXPECT_EQ(text_of("SELECT open_time FROM bid_notices WHERE id = 'zcy-sh:1'"), "2025-03-20T09:30:00+08:00");
    EXPECT_EQ(text_of("SELECT region FROM bid_notices WHERE id = 'zcy-sh:1'"), "上海市");
    EXPECT_EQ(text_of("SELECT details_checked_at FROM bid_notices WHERE id = 'zcy-sh:1'"), "2025-03-11T10:00:00+08:00");
    // Nothing new: checked again, no change reported.
    EXPECT_FALSE(update_notice_details(database(), "zcy-sh:1", kRun, detail, false).value());

    // An unknown id is an error and not false, because false means that the row was found and
    // nothing in it changed.
    auto missing = update_notice_details(database(), "nope", kRun, detail, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "招标雷达数据库操作失败：没有找到公告 nope");
}

TEST(BidRadarStore, ABlankRegionComesFromThePurchaserFirst) {
    SourceOutcome o;
    store_notice_drafts(database(), {draft("ggzy:region", "某法律服务")}, o);
    BidNoticeDetail detail;
    detail.purchaser_name = "广州市司法局";
    // Disagrees with the city in the purchaser's name. The purchaser wins, and the city is stored
    // with its province in front.
    detail.region = "北京市";
    ASSERT_TRUE(update_notice_details(database(), "ggzy:region", kRun, detail, false).value());
    EXPECT_EQ(text_of("SELECT region FROM bid_notices WHERE id = 'ggzy:region'"), "广东广州市");
}

TEST(BidRadarStore, ChangedDeadlineFlagReplacesForOtherSources) {
    SourceOutcome o;
    auto stored = draft("ggzy:d", "某顾问服务");
    stored.bid_deadline = "2025-03-20T09:30:00+08:00";
    store_notice_drafts(database(), {stored}, o);
    BidNoticeDetail detail;
    detail.bid_deadline = "2025-03-25T09:30:00+08:00";
    // Without the flag a stored deadline of this source stays, and as the detail holds nothing
    // else, no change is reported. The same detail with the flag set replaces it.
    EXPECT_FALSE(update_notice_details(database(), "ggzy:d", kRun, detail, false).value());
    EXPECT_EQ(text_of("SELECT bid_deadline FROM bid_notices WHERE id = 'ggzy:d'"), "2025-03-20T09:30:00+08:00");
    EXPECT_TRUE(update_notice_details(database(), "ggzy:d", kRun, detail, true).value());
    EXPECT_EQ(text_of("SELECT bid_deadline FROM bid_notices WHERE id = 'ggzy:d'"), "2025-03-25T09:30:00+08:00");
}

TEST(BidRadarStore, AwardsUpsertLinkAndDetails) {
    auto notice = draft("ggzy:e", "某市律师服务采购项目招标公告");
    notice.project_no = "ZB-2025-001";
    SourceOutcome o;
    store_notice_drafts(database(), {notice}, o);

    auto result = draft("ggzy:r", "某市律师服务采购项目中标公告", "2025-03-08T10:00:00+08:00");
    AwardPart part;
    part.winner_name = "某某律师事务所";
    // The part names no package, so the number falls back to "1". The id is built from source,
    // address hash and package, which lets a later run find the same row again.
    auto award = award_from_notice(result, part, std::string("  中标：某某律师事务所  "));
    EXPECT_EQ(award.package_no, "1");
    EXPECT_EQ(award.id, "ggzy:" + short_text_hash(result.source_url) + ":1");
    EXPECT_EQ(award.award_date, result.published_at);
    EXPECT_EQ(award.raw_summary, "中标：某某律师事务所");
    EXPECT_FALSE(award.notice_id);
    EXPECT_TRUE(upsert_award_draft(database(), award).value());

    // The same award from a later list: not new, first-seen time kept, the
    // detail pass's amount kept.
    ASSERT_TRUE(update_award_details(database(), award.id, kRun,
                                     {std::nullopt, "91110000ABCDEFGH1X", 50'000, std::nullopt})
                    .value());
    // This copy has no amount or credit code, so the update must keep the 50,000 cents that the
    // detail pass wrote.
    auto later = award;
    later.first_seen_at = "2025-03-12T09:00:00+08:00";
    later.last_seen_at = "2025-03-12T09:00:00+08:00";
    EXPECT_FALSE(upsert_award_draft(database(), later).value());
    EXPECT_EQ(text_of("SELECT first_seen_at FROM bid_awards WHERE id = '" + award.id + "'"), kRun);
    EXPECT_EQ(count("SELECT award_amount_cents FROM bid_awards WHERE id = '" + award.id + "'"), 50'000);

    // The award has no project number, so the link comes from the titles: without 招标公告 and 中标公告
    // both read 某市律师服务采购项目.
    ASSERT_TRUE(link_awards_to_notices(database(), "ggzy"));
    EXPECT_EQ(text_of("SELECT notice_id FROM bid_awards WHERE id = '" + award.id + "'"), "ggzy:e");

    auto missing = update_award_details(database(), "nope", kRun, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "招标雷达数据库操作失败：没有找到中标记录 nope");
}

TEST(BidRadarStore, AwardLinksByProjectNumber) {
    auto notice = draft("ggzy:f", "甲项目");
    // Full-width lower-case letters against the award's plain "ZB-7": the numbers match only after
    // folding and upper-casing. The titles share nothing, so the number alone can make this link.
    notice.project_no = "ｚｂ-7";
    SourceOutcome o;
    store_notice_drafts(database(), {notice}, o);
    auto result = draft("ggzy:g", "完全不同的结果标题");
    result.project_no = "ZB-7";
    auto award = award_from_notice(result, AwardPart{std::nullopt, "2", "乙公司", std::nullopt}, std::nullopt);
    EXPECT_EQ(award.package_no, "2");
    ASSERT_TRUE(upsert_award_draft(database(), award));
    ASSERT_TRUE(link_awards_to_notices(database(), "ggzy"));
    EXPECT_EQ(text_of("SELECT notice_id FROM bid_awards WHERE id = '" + award.id + "'"), "ggzy:f");
}

TEST(BidRadarStore, DiagnosticCountsDeadlinesAsInstants) {
    SourceOutcome o;
    auto open = draft("ggzy:o", "一");
    // 08:30 Beijing is 00:30 UTC: still open at 00:10 UTC.
    open.bid_deadline = "2025-03-10T08:30:00+08:00";
    auto passed = draft("ggzy:p", "二");
    passed.bid_deadline = "2025-03-10T08:00:00+08:00";
    auto none = draft("ggzy:n", "三");
    store_notice_drafts(database(), {open, passed, none}, o);
    ASSERT_TRUE(set_notice_flag(database(), "ggzy:n", "ignored", true).value());
    // This is 08:10 in Beijing. The 08:00 deadline has passed by ten minutes, though compared as
    // plain text it would sort after 00:10 and look open.
    const auto now = *core::parse_rfc3339("2025-03-10T00:10:00+00:00");
    const BidRadarDiagnostic d = collect_bid_radar(database(), now);
    EXPECT_TRUE(d.errors.empty());
    ASSERT_TRUE(d.settings);
    EXPECT_EQ(d.notices_total, 3);
    // Counts the 08:30 notice and the one without a deadline, which is open although it is
    // ignored. Only the 08:00 notice drops out.
    EXPECT_EQ(d.notices_open, 2);
    EXPECT_EQ(d.notices_ignored, 1);
    EXPECT_EQ(d.awards_total, 0);
    EXPECT_EQ(diagnostic_to_json(d)["noticesOpen"], 2);
}

}  // namespace
}  // namespace qm::bid_radar
