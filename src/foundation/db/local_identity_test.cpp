/*
 * Checks the creation, reuse, correction and refusal of the local identity, then the installation
 * id check alone, and last the whole bootstrap. The fixture tests work on a small database with
 * just the identity tables and call ensure_local_identity directly. They compare a text dump of
 * both tables before and after, which shows that refusals and failures write nothing. The
 * bootstrap test uses a real directory layout and opens the same database twice.
 */
#include "foundation/db/local_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/db_test_support.h"
#include "foundation/db/host_scope.h"

namespace qm::db {
namespace {

using Kind = V5BootstrapError::Kind;

// A version 4 id already in lower-case hyphenated form. The other spellings in these tests are
// meant to normalise to exactly this text.
constexpr const char* kInstallation = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Must equal the logged text byte for byte, full-width comma included, or the counts below stay at
// zero.
constexpr const char* kCorrectionLine = "[v5-db] local principal installation_id 与 settings 不一致，已按 settings 修正";

// The recent log belongs to the process and may hold lines from earlier tests, so callers compare
// a count taken before with one taken after. Matching the end of a line allows for a prefix added
// by the logger.
std::size_t correction_lines() {
    const auto lines = base::recent_log_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(kCorrectionLine); }));
}

class LocalIdentityTest : public ::testing::Test {
protected:
    // Every test gets its own file, so rows and triggers do not carry over. Only the identity
    // tables are created; no migration runs here.
    void SetUp() override {
        auto db = testing::open_test_pool(dir_ / "identity.db");
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(std::move(*db));
        exec(testing::kIdentityTablesSql);
    }
    void exec(const std::string& sql) { testing::exec_on(*db_, sql); }
    // Every row of both tables, as text, for before/after comparisons.
    std::vector<std::string> dump() {
        std::vector<std::string> out;
        auto conn = db_->acquire();
        EXPECT_TRUE(conn);
        for (const char* sql : {"SELECT id || '|' || kind || '|' || created_at FROM data_spaces ORDER BY id",
                                "SELECT id || '|' || data_space_id || '|' || kind || '|' || installation_id || '|' "
                                "|| created_at FROM execution_principals ORDER BY id"}) {
            auto st = conn.value()->prepare(sql);
            EXPECT_TRUE(st);
            while (st->step().value_or(false)) out.push_back(st->column_text(0));
            // Marks the end of each table, so a row cannot be mistaken for one of the other table.
            // One pair gives four entries: the space at 0, a marker, the principal at 2, a marker.
            out.push_back("--");
        }
        return out;
    }
    // The values are joined into the SQL as they are, so they must not contain a single quote. The
    // space goes in first because the principal refers to it.
    void add_pair(const std::string& space, const std::string& principal, const std::string& installation,
                  const std::string& at = "2026-01-01T00:00:00+00:00") {
        exec("INSERT INTO data_spaces VALUES ('" + space + "', 'personal', '" + at + "')");
        exec("INSERT INTO execution_principals VALUES ('" + principal + "', '" + space + "', 'local_user', '" +
             installation + "', '" + at + "')");
    }
    Pool& pool() { return db_->pool(); }

    // Declared before db_ and therefore destroyed after it, so the database is closed before its
    // directory goes.
    testing::TempDir dir_;
    std::optional<V5Database> db_;
    // The 250 milliseconds are there to show that the fraction survives formatting and parsing;
    // the first test expects .250 in the stored text.
    core::ManualClock clock_{core::SystemTime{std::chrono::milliseconds{1'767'225'600'250}}};
};

// The first call takes the creating path and the second the reading path on the same tables. Both
// ids of the new pair are random, so the test checks their form and their relation rather than
// their values.
TEST_F(LocalIdentityTest, FirstRunCreatesOnePairAndLaterRunsReuseIt) {
    auto first = ensure_local_identity(pool(), kInstallation, clock_);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(core::is_canonical_uuid(first->data_space.id));
    EXPECT_TRUE(core::is_canonical_uuid(first->principal.id));
    EXPECT_NE(first->data_space.id, first->principal.id);
    EXPECT_EQ(first->principal.data_space_id, first->data_space.id);
    EXPECT_EQ(first->data_space.kind, "personal");
    EXPECT_EQ(first->principal.kind, "local_user");
    EXPECT_EQ(first->principal.installation_id, kInstallation);
    // The returned time comes from the stored text, so equality with the clock means that no
    // precision was lost on the way.
    EXPECT_EQ(first->data_space.created_at, clock_.now());

    const std::string at = core::now_rfc3339(clock_);
    EXPECT_EQ(at, "2026-01-01T00:00:00.250+00:00");
    const auto rows = dump();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], first->data_space.id + "|personal|" + at);
    EXPECT_EQ(rows[2], first->principal.id + "|" + first->data_space.id + "|local_user|" + kInstallation + "|" + at);

    const auto logged = correction_lines();
    // Moves the clock so that a second creation or a refreshed created_at would show as a
    // different dump.
    clock_.advance(std::chrono::hours(5));
    auto second = ensure_local_identity(pool(), kInstallation, clock_);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->data_space.id, first->data_space.id);
    EXPECT_EQ(second->principal.id, first->principal.id);
    EXPECT_EQ(second->principal.created_at, first->principal.created_at);
    EXPECT_EQ(dump(), rows);
    EXPECT_EQ(correction_lines(), logged);
}

// Stored and configured ids are varied separately. A stored value that differs only in letter case
// is corrected and logged, because stored text is compared as it stands. A configured value in
// another spelling is normalised first, matches the row, and causes neither a write nor a log
// line.
TEST_F(LocalIdentityTest, TheStoredInstallationIdFollowsTheSettingsInCanonicalForm) {
    const std::string space = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    const std::string principal = "6ba7b811-9dad-41d1-80b4-00c04fd430c8";
    struct Case {
        const char* stored;
        const char* settings;
        bool corrected;
    };
    const Case cases[] = {
        {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", kInstallation, true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", kInstallation, true},  // byte for byte
        {kInstallation, "{0F8FAD5B-D9CB-469F-A165-70867728950E}", false},
        {kInstallation, "urn:uuid:0F8FAD5B-d9cb-469f-a165-70867728950e", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " <- " + c.settings);
        // Principals are removed before the spaces they refer to; add_pair inserts in the opposite
        // order.
        exec("DELETE FROM execution_principals");
        exec("DELETE FROM data_spaces");
        add_pair(space, principal, c.stored);
        const auto logged = correction_lines();
        auto identity = ensure_local_identity(pool(), c.settings, clock_);
        ASSERT_TRUE(identity) << identity.error().text();
        EXPECT_EQ(identity->principal.installation_id, kInstallation);
        EXPECT_EQ(identity->principal.id, principal);
        EXPECT_EQ(correction_lines(), logged + (c.corrected ? 1 : 0));
        const auto rows = dump();
        ASSERT_EQ(rows.size(), 4u);
        // The correction touches the installation id alone: the ids and the creation time are
        // still those that add_pair wrote.
        EXPECT_EQ(rows[2], principal + "|" + space + "|local_user|" + kInstallation + "|2026-01-01T00:00:00+00:00");
    }
}

TEST_F(LocalIdentityTest, MoreThanOnePairIsRefusedAndNothingChanges) {
    const std::string space = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    // A failed ASSERT leaves only this lambda, so the test goes on to its second arrangement;
    // SCOPED_TRACE tells which of the two failed.
    auto refused = [&] {
        const auto before = dump();
        auto identity = ensure_local_identity(pool(), kInstallation, clock_);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error().kind, Kind::SchemaDamage);
        EXPECT_EQ(identity.error().text(), "v5 数据库 schema 损坏：expected exactly one personal/local_user pair");
        EXPECT_EQ(dump(), before);
    };
    // "old-id" differs from the configured id and would be rewritten if a pair were accepted, so
    // an unchanged dump shows that the refusal comes before the update.
    add_pair(space, "6ba7b811-9dad-41d1-80b4-00c04fd430c8", "old-id");
    exec("INSERT INTO execution_principals VALUES ('6ba7b812-9dad-41d1-80b4-00c04fd430c8', '" + space +
         "', 'local_user', 'old-id', '2026-01-02T00:00:00+00:00')");
    {
        SCOPED_TRACE("two principals in one data space");
        refused();
    }
    // Back to one valid pair, so the second arrangement is refused because of the added space and
    // not because of the leftover principal.
    exec("DELETE FROM execution_principals WHERE id = '6ba7b812-9dad-41d1-80b4-00c04fd430c8'");
    add_pair("7ba7b810-9dad-41d1-80b4-00c04fd430c8", "7ba7b811-9dad-41d1-80b4-00c04fd430c8", "old-id");
    {
        SCOPED_TRACE("two data spaces, each with its principal");
        refused();
    }
}

// Each case spoils one value and keeps the rest valid, so the message can be traced to that value.
// The expected parser messages are taken from the parsers themselves, which keeps this test
// independent of their wording.
TEST_F(LocalIdentityTest, AnUndecodableRowIsSchemaDamageAndIsLeftAlone) {
    const std::string good_space = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    const std::string good_principal = "6ba7b811-9dad-41d1-80b4-00c04fd430c8";
    struct Case {
        std::string space, space_kind, principal, principal_kind, principal_at, expected;
    };
    const std::string bad_uuid = "space-1";
    const std::string bad_time = "2026-01-01 00:00";
    const Case cases[] = {
        {bad_uuid, "personal", good_principal, "local_user", "2026-01-01T00:00:00+00:00",
         core::parse_uuid_detailed(bad_uuid).error().text()},
        {good_space, "shared", good_principal, "local_user", "2026-01-01T00:00:00+00:00",
         "invalid local identity row"},
        {good_space, "personal", good_principal, "remote_user", "2026-01-01T00:00:00+00:00",
         "invalid local identity row"},
        {good_space, "personal", "p-1", "local_user", "2026-01-01T00:00:00+00:00",
         core::parse_uuid_detailed("p-1").error().text()},
        {good_space, "personal", good_principal, "local_user", bad_time,
         core::parse_rfc3339_detailed(bad_time).error().text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        exec("DELETE FROM execution_principals");
        exec("DELETE FROM data_spaces");
        exec("INSERT INTO data_spaces VALUES ('" + c.space + "', '" + c.space_kind + "', '2026-01-01T00:00:00Z')");
        // The principal points at the same text as the space, even when that is no UUID. The join
        // therefore finds the row, and the failure comes from decoding and not from a missing
        // pair.
        exec("INSERT INTO execution_principals VALUES ('" + c.principal + "', '" + c.space + "', '" +
             c.principal_kind + "', 'old-id', '" + c.principal_at + "')");
        // The stored installation id is stale in each case, so an equal dump also shows that no
        // correction was made before the row was refused.
        const auto before = dump();
        auto identity = ensure_local_identity(pool(), kInstallation, clock_);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error().kind, Kind::SchemaDamage);
        EXPECT_EQ(identity.error().text(), "v5 数据库 schema 损坏：" + c.expected);
        EXPECT_EQ(dump(), before);
    }
}

// The join finds no row for a space without a principal, so this counts as having no pair. The old
// space is neither adopted nor removed.
TEST_F(LocalIdentityTest, ADataSpaceWithoutPrincipalGetsANewPairBesideIt) {
    exec("INSERT INTO data_spaces VALUES ('6ba7b810-9dad-41d1-80b4-00c04fd430c8', 'personal', "
         "'2026-01-01T00:00:00+00:00')");
    auto identity = ensure_local_identity(pool(), kInstallation, clock_);
    ASSERT_TRUE(identity) << identity.error().text();
    EXPECT_NE(identity->data_space.id, "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
    EXPECT_EQ(dump().size(), 5u);  // two spaces, one principal
}

// The trigger lets the data space insert succeed and fails the principal insert after it. Finding
// no space afterwards shows that both inserts share one transaction and that the first was rolled
// back.
TEST_F(LocalIdentityTest, AFailedCreationLeavesNoDataSpaceBehind) {
    exec("CREATE TRIGGER refuse_principal BEFORE INSERT ON execution_principals "
         "BEGIN SELECT RAISE(ABORT, 'principal refused'); END");
    auto identity = ensure_local_identity(pool(), kInstallation, clock_);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind, Kind::Database);
    EXPECT_TRUE(identity.error().text().starts_with("v5 数据库失败：")) << identity.error().text();
    EXPECT_NE(identity.error().text().find("principal refused"), std::string::npos);
    // Both tables are empty, so only the two end markers are left.
    EXPECT_EQ(dump(), (std::vector<std::string>{"--", "--"}));

    exec("DROP TRIGGER refuse_principal");
    // A second attempt on the same pool succeeds, so the failed one left no open transaction in
    // the way.
    auto retried = ensure_local_identity(pool(), kInstallation, clock_);
    ASSERT_TRUE(retried) << retried.error().text();
}

// All five spellings denote one UUID and must give one stored form. Otherwise a change of spelling
// in the settings would look like a new id.
TEST(CheckInstallationId, AcceptsEveryParsedFormOfVersionFour) {
    const char* accepted[] = {
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8fad5bd9cb469fa16570867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
    };
    for (const char* text : accepted) {
        auto id = check_installation_id(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(*id, kInstallation);
    }
    // The variant bits are not looked at.
    auto odd_variant = check_installation_id("0f8fad5b-d9cb-469f-0165-70867728950e");
    ASSERT_TRUE(odd_variant);
    EXPECT_EQ(*odd_variant, "0f8fad5b-d9cb-469f-0165-70867728950e");
}

// The first two are well-formed and fail on the version digit alone, 1 and 7 at index 14. The
// error repeats the caller's text unchanged, not a normalised form.
TEST(CheckInstallationId, RefusesOtherTextsWithTheTextAsReceived) {
    const char* refused[] = {
        "6ba7b810-9dad-11d1-80b4-00c04fd430c8",   // version 1
        "017f22e2-79b0-7cc3-98c4-dc0c0c07398f",   // version 7
        "not-a-uuid",
        " 0f8fad5b-d9cb-469f-a165-70867728950e",  // nothing is trimmed
        "",
    };
    for (const char* text : refused) {
        auto id = check_installation_id(text);
        ASSERT_FALSE(id) << text;
        EXPECT_EQ(id.error().kind, Kind::InstallationId);
        EXPECT_EQ(id.error().text(), std::string("installation_id 不是 UUID v4：") + text);
    }
}

// Runs the full path from a fresh layout. The ids found by the host scope lookups must be the pair
// that ensure_local_identity returns, so both sides agree on the same rows.
TEST(BootstrapV5Database, CreatesTheHostScopeAndRefusesABadInstallationIdLater) {
    testing::TempDir dir;
    const auto paths = testing::fresh_layout(dir);
    core::ManualClock clock;
    std::string space;
    std::string principal;
    {
        // The database lives in this block only and is closed before the same paths are opened
        // again below.
        auto db = bootstrap_v5_database(paths, "{0F8FAD5B-D9CB-469F-A165-70867728950E}", clock);
        ASSERT_TRUE(db) << db.error().text();
        auto resolved_space = resolve_host_data_space(db->pool());
        ASSERT_TRUE(resolved_space) << resolved_space.error();
        auto resolved_principal = resolve_host_principal(db->pool(), *resolved_space);
        ASSERT_TRUE(resolved_principal) << resolved_principal.error();
        space = *resolved_space;
        principal = *resolved_principal;
        // Uses the plain spelling where the bootstrap got a braced upper-case one; getting the
        // same pair back shows that the two are taken as one installation.
        auto again = ensure_local_identity(db->pool(), kInstallation, clock);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->data_space.id, space);
        EXPECT_EQ(again->principal.id, principal);
        EXPECT_EQ(again->principal.installation_id, kInstallation);
    }
    // The check comes after the open, and refuses even over an existing pair.
    auto refused = bootstrap_v5_database(paths, "6ba7b810-9dad-11d1-80b4-00c04fd430c8", clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "installation_id 不是 UUID v4：6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

}  // namespace
}  // namespace qm::db
