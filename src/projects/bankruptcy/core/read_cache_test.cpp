/*
 * Checks the bankruptcy display cache together with the code around it that decides whose copies
 * may stay. The identity tests sign in through a fake Lark CLI and then read the cache and
 * identity tables directly, so both the returned value and the stored rows are verified. The frame
 * tests compare what a caller receives with what reaches the diagnostic log. The cache tests
 * follow one order: bind an account, take an epoch, save under that epoch, then count rows. Rows
 * are kept apart by installation id, because the tests work on a shared database.
 */
#include "projects/bankruptcy/core/read_cache.h"

#include <gtest/gtest.h>

#include "foundation/feishu_base/feishu_identity_test_support.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/base/log_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

using qm::testing::FakeLarkCli;

const CliArgs& kVerified = feishu_base::testing::kVerifiedStatus;

using Identity = feishu_base::testing::FeishuIdentityFixture;

// Covers failure and success on one context. The seeded row belongs to fpA, which is not the
// account the fake signs in, so a successful check has to remove it and record the new
// fingerprint.
TEST_F(Identity, TheCheckAnswersTheBareFingerprintOrTheTextTheUserSees) {
    ctx.second = std::chrono::milliseconds(5);
    fake.sign_in();
    // The fault applies to two matching calls. The first check uses up both, as the count of 2
    // below confirms, so the second check gets a real answer without any reset.
    fake.faults(Json::parse(R"([{"match":["auth","status","--json","--verify"],"times":2,"hang":true}])"));
    auto& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-0000000000c1";
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,payload_json,read_at) "
        "VALUES ('" + inst + "','fpA','b1','workspace','{}','2027-01-01T00:00:00Z')");
    // Two time-outs: the time-out sentence, never the diagnostic.
    auto failed = check_identity_and_bind(ctx, &database.pool(), inst);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "飞书调用超时，写入结果须先回查，不能直接重复提交。");
    EXPECT_EQ(fake.count(kVerified), 2u);
    auto ok = check_identity_and_bind(ctx, &database.pool(), inst);
    ASSERT_TRUE(ok) << ok.error();
    // The expected value is recomputed from the brand, app id and open id of the fake's signed-in
    // user, so changing the fake's defaults means changing these three arguments too.
    EXPECT_EQ(*ok, compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice"));
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE installation_id='" + inst + "'"), 0);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT account_fingerprint FROM bankruptcy_read_cache_identity WHERE installation_id='" + inst + "'"), *ok);
}

// The same failure text has two destinations. The caller must get it unchanged, organisation name
// included, while the log line carries the fixed word project_access_context in its place.
TEST(BankruptcyFrame, KeepsTheOrganisationOutOfTheLog) {
    base::testing::LogMark mark;
    const std::string text = "当前登录的组织是「某某律师事务所」，项目表不在这个组织。";
    auto r = run_bankruptcy_command("check_identity", false, [&]() -> std::expected<Json, std::string> {
        return std::unexpected(text);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
    const auto lines = mark.lines_with("[bankruptcy] command_failed op=check_identity");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("error_class=host_error message=project_access_context")) << lines[0];
    // Here the organisation sentence follows a prefix, and the flag is true. The whole message
    // must still be replaced, prefix included, which is why the search for the prefixed text has
    // to come back empty.
    auto later = run_bankruptcy_command("x", true, [&]() -> std::expected<Json, std::string> {
        return std::unexpected("说明：" + text);
    });
    // Anywhere in the text, not only at its start.
    EXPECT_TRUE(mark.lines_with("message=说明：当前登录的组织是「").empty());
    EXPECT_EQ(mark.lines_with("op=x elapsed_ms=").size(), 1u);
    EXPECT_TRUE(mark.lines_with("op=x elapsed_ms=")[0].ends_with("message=project_access_context"));
    // With the flag false, a successful command leaves no log line at all.
    auto ok = run_bankruptcy_command("y", false, []() -> std::expected<Json, std::string> { return Json("fp"); });
    EXPECT_TRUE(mark.lines_with("op=y").empty());
}

// The array mixes a bare number, a record whose id is the number 7, and two records sharing r1.
// Elements that are not objects are passed over, the first of the duplicates wins (n is 1, not 2),
// and the text "7" does not match the numeric id.
TEST(BankruptcyFrame, FindsARecordById) {
    const Json records = Json::parse(R"([1,{"record_id":7},{"record_id":"r1","n":1},{"record_id":"r1","n":2}])");
    const Json* found = find_base_record_by_id(records, "r1");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["n"], 1);
    EXPECT_EQ(find_base_record_by_id(records, "7"), nullptr);
}

// Binding fpB must delete the copy held for fpA, keep fpB's own copy and record fpB as the
// installation's account. The two counts filter by account alone, so rows under these fingerprints
// from another installation would change them.
TEST(ReadCacheBinding, PurgesOtherAccountsCopies) {
    auto& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-000000000001";
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,payload_json,read_at) "
        "VALUES ('" + inst + "','fpA','b1','workspace','{}','2027-01-01T00:00:00Z'),"
        "('" + inst + "','fpB','b1','workspace','{}','2027-01-01T00:00:00Z')");
    bind_read_cache_account(database.pool(), inst, "fpB");
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE account_fingerprint='fpA'"), 0);
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE account_fingerprint='fpB'"), 1);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT account_fingerprint FROM bankruptcy_read_cache_identity WHERE installation_id='" + inst + "'"), "fpB");
}

// Shares one installation id among the cache tests. The condition given to rows() is pasted into
// the SQL as it stands; the default "1" is true for every row and so counts the whole
// installation.
struct DisplayCache : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-000000000002";
    std::int64_t rows(const std::string& where = "1") {
        return db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE installation_id='" +
                                                        inst + "' AND " + where);
    }
};

// Walks through the ways a save can be refused. The epoch must be taken before the data is read,
// so that an invalidation arriving in between makes the later save a no-op instead of bringing
// back outdated data.
TEST_F(DisplayCache, SavesOnlyUnderTheGenerationAndAccountTakenBefore) {
    bind_read_cache_account(database.pool(), inst, "fpA");
    auto gen = begin_read_cache_epoch(database.pool(), inst);
    ASSERT_TRUE(gen);
    save_read_cache_entry(database.pool(), inst, "fpA", "b1", CacheKind::Workspace, "", Json{{"n", 1}}, gen);
    EXPECT_EQ(rows(), 1);
    // An invalidation between the epoch and the save wins.
    auto stale = begin_read_cache_epoch(database.pool(), inst);
    invalidate_bankruptcy_read_cache_rows(database.pool(), inst, std::string("b2"));
    base::testing::LogMark mark;
    save_read_cache_entry(database.pool(), inst, "fpA", "b2", CacheKind::Collaboration, "", Json{{"n", 2}}, stale);
    EXPECT_EQ(mark.lines_with("read_cache_skipped reason=scope_changed").size(), 1u);
    EXPECT_EQ(rows("base_token='b2'"), 0);
    // Without an epoch nothing is stored, silently.
    save_read_cache_entry(database.pool(), inst, "fpA", "b3", CacheKind::Workspace, "", Json{{"n", 3}}, std::nullopt);
    EXPECT_EQ(rows("base_token='b3'"), 0);
    // Invalidating one Base also drops the rows without a Base and the project-Base lists.
    auto now = begin_read_cache_epoch(database.pool(), inst);
    save_read_cache_entry(database.pool(), inst, "fpA", "", CacheKind::ProjectBases, "", Json::array(), now);
    save_read_cache_entry(database.pool(), inst, "fpA", "b4", CacheKind::Workspace, "", Json::object(), now);
    invalidate_bankruptcy_read_cache_rows(database.pool(), inst, std::string("b1"));
    // Three rows could be present before this invalidation: b1, the list with an empty Base token,
    // and b4. A total of 1 together with the b4 check shows that exactly the first two went.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(rows("base_token='b4'"), 1);
}

TEST_F(DisplayCache, StoresEightMebibytesAndSkipsOneByteMore) {
    bind_read_cache_account(database.pool(), inst, "fpA");
    auto gen = begin_read_cache_epoch(database.pool(), inst);
    // The limit applies to the serialized text, and a JSON string gains two quotes. Limit - 2
    // characters therefore give exactly the limit, and limit - 1 give one byte too many. The
    // letter x needs no escaping, so nothing else adds to the length.
    const Json exact(std::string(kReadCachePayloadLimit - 2, 'x'));
    const Json over(std::string(kReadCachePayloadLimit - 1, 'x'));
    base::testing::LogMark mark;
    save_read_cache_entry(database.pool(), inst, "fpA", "big", CacheKind::Workspace, "", exact, gen);
    save_read_cache_entry(database.pool(), inst, "fpA", "bigger", CacheKind::Workspace, "", over, gen);
    EXPECT_EQ(rows("base_token='big'"), 1);
    EXPECT_EQ(rows("base_token='bigger'"), 0);
    EXPECT_EQ(mark.lines_with("reason=payload_too_large").size(), 1u);
}

// The fake is signed in as alice while the installation is still bound to fpOld. Expecting alice
// succeeds; expecting fpOld fails with the sentence that asks for a new read. The stored state is
// inspected after both calls, so it shows the final binding, not which call made it.
TEST_F(DisplayCache, ADifferentSignedInAccountRejectsTheResult) {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    fake.sign_in();
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    bind_read_cache_account(database.pool(), inst, "fpOld");
    auto gen = begin_read_cache_epoch(database.pool(), inst);
    save_read_cache_entry(database.pool(), inst, "fpOld", "b1", CacheKind::Workspace, "", Json::object(), gen);
    EXPECT_TRUE(verify_display_identity(database.pool(), inst, ctx, alice));
    auto changed = verify_display_identity(database.pool(), inst, ctx, "fpOld");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "飞书账号已变化，请重新读取。");
    EXPECT_EQ(rows("account_fingerprint='fpOld'"), 0);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT account_fingerprint FROM bankruptcy_read_cache_identity WHERE installation_id='" + inst + "'"), alice);
}

}  // namespace
}  // namespace qm::bankruptcy
