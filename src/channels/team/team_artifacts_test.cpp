/*
 * Runs the artifact version code against the databases of test installations, from the signature
 * of a header to the delayed publish of a saved document. An Author signs a header, ingest checks
 * it against a roster and answers stored, unchanged, deferred or rejected, and the tests then read
 * the tables back with plain SQL. The publish tests go the other way and make signed versions
 * locally, one of which is fed to a second Store as a peer would receive it. Log lines and
 * remembered refusals belong to the whole process, not to one Store, so the refusal tests need
 * bodies of their own and read the log right after the call.
 */
#include "channels/team/team_artifacts.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_events.h"
#include "channels/team/team_store.h"
#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;
using namespace testing::artifacts;

// Gives an empty string for success, so comparing with an expected message fails cleanly when the
// call unexpectedly succeeded, without reading an error that is not there.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

// Walks all recent lines without stopping, so the last match wins and an earlier test's refusal
// does not hide the current one. It returns the text after the marker, or an empty string when
// nothing was refused. Call it straight after the ingest in question, since the next refusal
// replaces the answer.
std::string last_rejection() {
    std::string found;
    for (const auto& line : base::recent_log_lines())
        if (auto at = line.find("[team-artifacts] rejected "); at != std::string::npos)
            found = line.substr(at + std::string_view("[team-artifacts] rejected ").size());
    return found;
}

// The receiving side: a database plus a roster that knows both authors. The authors stand before
// the roster because members are initialised in declaration order and roster_of reads them. Tests
// may assign a new roster between calls, and the next ingest uses it.
struct Store {
    Installation in;
    Author l{"member-L", "device-L"};
    Author m1{"member-M1", "device-M1"};
    TeamRoster roster = roster_of({&l, &m1});
    db::Pool& pool() { return in.db().pool(); }
    // The sender is the device that delivered the header, not necessarily its author. It defaults
    // to L's device, so a header by M1 needs "device-M1" passed unless forwarding is what the test
    // is about.
    std::expected<ArtifactIngestOutcome, std::string> ingest(const ArtifactVersionHeader& h,
                                                             std::optional<std::string> body = std::nullopt,
                                                             std::string_view sender = "device-L") {
        return ingest_remote_artifact_version(pool(), roster, sender, h, body);
    }
    // Everything is compared as text; a query without a value reads as "NULL", which no expected
    // count or body equals.
    std::string q(const std::string& sql) { return in.scalar(sql).value_or("NULL"); }
    // SUM over no rows is NULL in SQL, so COALESCE is what makes a table without refusals read as
    // "0".
    std::string rejected() { return q("SELECT COALESCE(SUM(rejected_count), 0) FROM premium_team_rejected_counts"); }
};

// --- signature ---

TEST(TeamArtifactSignature, SignedBytesCoverTheHeaderButNotSizeOrBody) {
    Author a{"member-L", "device-L"};
    const ArtifactVersionHeader h = a.header("正文", 1, 0);
    // The untouched header must verify first; otherwise each failure below could come from a bad
    // fixture and not from the edit.
    ASSERT_TRUE(verify_artifact_version_signature(a.pubkey(), kTeam, h));

    // A case without an error must still verify after its edit. The key is a separate field so
    // that the last cases can leave the header intact and vary only the key.
    struct Case {
        std::string name;
        std::function<void(ArtifactVersionHeader&)> edit;
        std::string pubkey;
        std::optional<std::string> error;
    } cases[] = {
        {"size is not signed", [](auto& x) { x.byte_size = 99; }, a.pubkey(), std::nullopt},
        {"upper-case signature", [](auto& x) {
             for (auto& c : x.signature_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }, a.pubkey(), std::nullopt},
        {"title", [](auto& x) { x.title = "尽调报告2"; }, a.pubkey(), "成果版本签名无效"},
        {"sequence", [](auto& x) { x.artifact_seq = 2; }, a.pubkey(), "成果版本签名无效"},
        {"parent added", [](auto& x) { x.parent_sha256 = std::string(64, 'a'); }, a.pubkey(), "成果版本签名无效"},
        {"time", [](auto& x) { x.authored_at = "2026-03-01T08:00:01+00:00"; }, a.pubkey(), "成果版本签名无效"},
        // The signature's form is checked before the key is looked at.
        {"127 digits", [](auto& x) { x.signature_hex.pop_back(); }, "31", "成果版本签名无效"},
        {"129 digits", [](auto& x) { x.signature_hex += "0"; }, a.pubkey(), "成果版本签名无效"},
        {"a g", [](auto& x) { x.signature_hex[0] = 'g'; }, a.pubkey(), "成果版本签名无效"},
        {"31-byte key", {}, a.pubkey().substr(2), "成果设备公钥无效"},
        {"another device's key", {}, Author{"x", "y"}.pubkey(), "成果版本签名无效"},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh copy, so changes do not pile up from one case to the next.
        ArtifactVersionHeader x = h;
        // The key cases have no edit, and calling an empty std::function would throw.
        if (c.edit) c.edit(x);
        auto checked = verify_artifact_version_signature(c.pubkey, kTeam, x);
        if (c.error) EXPECT_EQ(err(checked), *c.error) << c.name;
        else EXPECT_TRUE(checked) << c.name;
    }
    // The team id is not a header field here but an argument, and still part of what was signed:
    // the unedited header fails under another team.
    EXPECT_EQ(err(verify_artifact_version_signature(a.pubkey(), "another-team", h)), "成果版本签名无效");
}

// --- ingest ---

// The process remembers counted refusals by fingerprint: every test body is
// its own, so repeated runs count again.
std::string own_body(const Installation& in) { return "正文 " + in.home.path().string(); }

TEST(TeamArtifactIngest, EachRefusalNamesItsReasonStoresNothingAndCounts) {
    // An edit in `before` is covered by a valid signature, so the refusal has to come from the
    // check of that field. An edit in `after` breaks the signature or removes it. The body is
    // passed only where the fault shows by comparison: a well-formed fingerprint of other content,
    // or a length of 1 for a longer body.
    struct Case {
        std::string reason;
        std::function<void(ArtifactVersionHeader&)> before;  // the author signed this
        std::function<void(ArtifactVersionHeader&)> after;   // changed on the way
        bool with_body = false;
        std::string author = "L";
    } cases[] = {
        {"团队项目标识无效", [](auto& h) { h.team_project_id = "xyz"; }, {}, false},
        {"团队成果标识无效", [](auto& h) { h.team_artifact_id = std::string(41, 'a'); }, {}, false},
        {"成果版本指纹无效", [](auto& h) { h.version_sha256.pop_back(); }, {}, false},
        {"拒绝无签名成果版本", {}, [](auto& h) { h.signature_hex = "  "; }, false},
        {"成果父版本指纹无效", [](auto& h) { h.parent_sha256 = "abc"; }, {}, false},
        {"成果标题为空", [](auto& h) { h.title = " \n "; }, {}, false},
        {"成果类型无效", [](auto& h) { h.kind = "a-b"; }, {}, false},
        {"成果正文超过 1MB", [](auto& h) { h.byte_size = kArtifactBodyMaxBytes + 1; }, {}, false},
        {"成果正文指纹不符", [](auto& h) { h.version_sha256 = core::sha256_hex(h.version_sha256); }, {}, true},
        {"成果正文长度不符", [](auto& h) { h.byte_size = 1; }, {}, true},
        {"成果版本序号无效", [](auto& h) { h.artifact_seq = 0; }, {}, false},
        {"成果版本前驱序号无效", [](auto& h) { h.prev_artifact_seq = h.artifact_seq; }, {}, false},
        {"成果版本前驱序号无效", [](auto& h) { h.prev_artifact_seq = -1; }, {}, false},
        {"成果版本时间无效", [](auto& h) { h.authored_at = "昨天"; }, {}, false},
        {"作者已移出，拒收新版本", {}, {}, false, "stranger"},
        {"成果作者设备不属于该成员", [](auto& h) { h.author_device_id = "device-M1"; }, {}, false},
        {"成果版本签名无效", {}, [](auto& h) { h.title = "M1 改过的标题"; }, false},
    };
    for (const auto& c : cases) {
        // A new Store for each case lets the row count start at 0 and the refusal count show
        // exactly this case.
        Store s;
        const std::string body = own_body(s.in);
        Author stranger{"member-X", "device-X"};
        // The stranger signs correctly but is not on the roster, so only the membership check can
        // turn the header away.
        const Author& who = c.author == "stranger" ? stranger : s.l;
        ArtifactVersionHeader h = who.header(body, 1, 0, c.before);
        if (c.after) c.after(h);
        auto outcome = s.ingest(h, c.with_body ? std::optional<std::string>(body) : std::nullopt);
        // A refusal is a normal outcome inside the expected, not its error, so the peer's bad data
        // must not surface as a failed call.
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, ArtifactIngestOutcome::rejected) << c.reason;
        EXPECT_EQ(last_rejection(), c.reason);
        EXPECT_EQ(s.q("SELECT count(*) FROM premium_team_artifact_versions"), "0") << c.reason;
        // The bad project id is remembered but cannot be counted.
        EXPECT_EQ(s.rejected(), c.reason == "团队项目标识无效" ? "0" : "1") << c.reason;
    }
}

// One altered header arrives through two devices. Both calls answer rejected, but the sender does
// not make it a new refusal, so the stored count stays at 1 and not 2.
TEST(TeamArtifactIngest, TheSameRefusalFromTwoPeersCountsOnce) {
    Store s;
    ArtifactVersionHeader h = s.l.header(own_body(s.in), 1, 0);
    h.title = "被改的标题";
    ASSERT_EQ(s.ingest(h, std::nullopt, "device-L"), ArtifactIngestOutcome::rejected);
    ASSERT_EQ(s.ingest(h, std::nullopt, "device-M1"), ArtifactIngestOutcome::rejected);
    EXPECT_EQ(s.q("SELECT rejected_count FROM premium_team_rejected_counts WHERE team_project_id = '" + kProject + "'"),
              "1");
}

TEST(TeamArtifactIngest, NormalisedIdsAndTimesAreStoredAndChecked) {
    Store s;
    const std::string body = "第一版";
    std::string upper = core::sha256_hex(body);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Unlike the version fingerprint, the parent is expected back in the case it was sent: the
    // stored row below still holds the capital B's.
    const std::string parent(64, 'B');
    // Signed over the normalised forms; sent padded and in upper case.
    ArtifactVersionHeader h = s.l.header(body, 1, 0, [&](auto& x) {
        x.parent_sha256 = parent;
        x.title = "尽调 报告";
        x.authored_at = core::format_rfc3339(core::system_clock_instance().now() + std::chrono::minutes(10));
    });
    // These edits come after signing and the header must still be accepted, which works only if
    // ingest normalises the fields before it checks the signature.
    h.team_project_id = "  " + kProject + " ";
    h.version_sha256 = upper;
    h.title = "尽调\n  报告";
    ASSERT_EQ(s.ingest(h), ArtifactIngestOutcome::stored);
    // One joined string checks all columns of the single row at once. The final 1 says that the
    // body is NULL, as only a header was sent.
    EXPECT_EQ(s.q("SELECT team_project_id || '|' || version_sha256 || '|' || parent_sha256 || '|' || title || '|' || "
                  "origin || '|' || (body IS NULL) FROM premium_team_artifact_versions"),
              kProject + "|" + core::sha256_hex(body) + "|" + parent + "|尽调 报告|remote|1");
    // Ten minutes ahead of this clock: stored as the receipt time.
    EXPECT_EQ(s.q("SELECT authored_at = received_at FROM premium_team_artifact_versions"), "1");
}

// One Store is walked through a fixed sequence, and each step relies on the rows left by the steps
// before it. L's stream ends up with numbers 3 and 4, M1's with number 1, so steps cannot be
// reordered or dropped on their own.
TEST(TeamArtifactIngest, ChainHeldRowsAndBodies) {
    Store s;
    const std::string one = "第一版", two = "第二版";
    // Forwarded by M1 with a gap: deferred and not stored; from its author: stored.
    const auto gap = s.l.header(two, 3, 2);
    EXPECT_EQ(s.ingest(gap, std::nullopt, "device-M1"), ArtifactIngestOutcome::deferred);
    EXPECT_EQ(s.q("SELECT count(*) FROM premium_team_artifact_versions"), "0");
    EXPECT_EQ(s.rejected(), "0");
    EXPECT_EQ(s.ingest(gap, std::nullopt, "device-L"), ArtifactIngestOutcome::stored);
    // Not above the highest number of the device in the project.
    EXPECT_EQ(s.ingest(s.l.header(one, 2, 0)), ArtifactIngestOutcome::unchanged);
    // Forwarded and continuing the chain.
    EXPECT_EQ(s.ingest(s.l.header(one, 4, 3), std::nullopt, "device-M1"), ArtifactIngestOutcome::stored);

    // Held without body: a header alone changes nothing, the body fills it.
    EXPECT_EQ(s.ingest(gap), ArtifactIngestOutcome::unchanged);
    // Filling in a missing body counts as stored, although no row is added.
    EXPECT_EQ(s.ingest(gap, two), ArtifactIngestOutcome::stored);
    EXPECT_EQ(s.q("SELECT body FROM premium_team_artifact_versions WHERE artifact_seq = 3"), two);

    // M1 published the same body: its new header takes the held body at once.
    EXPECT_EQ(s.ingest(s.m1.header(two, 1, 0), std::nullopt, "device-M1"), ArtifactIngestOutcome::stored);
    EXPECT_EQ(s.q("SELECT body FROM premium_team_artifact_versions WHERE author_device_id = 'device-M1'"), two);

    // A held body is copied to other rows of its fingerprint; nothing new.
    s.in.exec("UPDATE premium_team_artifact_versions SET body = NULL WHERE author_device_id = 'device-M1'");
    EXPECT_EQ(s.ingest(gap, two), ArtifactIngestOutcome::unchanged);
    EXPECT_EQ(s.q("SELECT body FROM premium_team_artifact_versions WHERE author_device_id = 'device-M1'"), two);

    // The author leaves: its held version stays as it is, a new one is refused.
    s.roster = roster_of({&s.m1});
    // The body sent here matches the held header of number 4, whose body is still missing, yet it
    // is not taken because its author is no longer on the roster.
    EXPECT_EQ(s.ingest(s.l.header(one, 4, 3), one), ArtifactIngestOutcome::unchanged);
    EXPECT_EQ(s.q("SELECT body IS NULL FROM premium_team_artifact_versions WHERE artifact_seq = 4 AND "
                  "author_device_id = 'device-L'"),
              "1");
    // Number 5 after 4 continues the chain properly, so the missing membership is the only ground
    // for this refusal.
    EXPECT_EQ(s.ingest(s.l.header("第三版", 5, 4)), ArtifactIngestOutcome::rejected);
}

// The limit is inclusive: 1,048,576 bytes are stored with their body. The second body is longer,
// and its header is otherwise in order as number 2 after 1, so the size alone decides.
TEST(TeamArtifactIngest, ABodyOfExactlyOneMebibyteIsKept) {
    Store s;
    const std::string body(static_cast<std::size_t>(kArtifactBodyMaxBytes), 'x');
    EXPECT_EQ(s.ingest(s.l.header(body, 1, 0), body), ArtifactIngestOutcome::stored);
    EXPECT_EQ(s.q("SELECT length(body) FROM premium_team_artifact_versions"), "1048576");
    const std::string over = body + own_body(s.in);
    EXPECT_EQ(s.ingest(s.l.header(over, 2, 1), over), ArtifactIngestOutcome::rejected);
    EXPECT_EQ(last_rejection(), "成果正文超过 1MB");
}

// --- bodies and quota ---

// `n` bodied versions of distinct fingerprints, received one second apart.
void insert_versions(Store& s, int n, bool bodies, int seq_from = 1) {
    // Writes rows straight into the table, past ingest, so the signatures and bodies need not be
    // valid. The recursion runs from seq_from to seq_from + n - 1: n = 2 from 5000 gives 5000 and
    // 5001. The number i also sets the fingerprint and the receipt time, so a higher number is
    // always the newer version.
    s.in.exec("WITH RECURSIVE k(i) AS (SELECT " + std::to_string(seq_from) + " UNION ALL SELECT i + 1 FROM k WHERE i < " +
              std::to_string(seq_from + n - 1) +
              ") INSERT INTO premium_team_artifact_versions (team_id, team_project_id, team_artifact_id, "
              "version_sha256, title, kind, body, byte_size, author_member_id, author_device_id, authored_at, "
              "received_at, signature_hex, origin, artifact_seq, prev_artifact_seq) SELECT '" +
              std::string(kTeam) + "', '" + kProject + "', '" + kArtifact +
              "', printf('%064x', i), 't', 'k', " + (bodies ? "'b' || i" : "NULL") +
              ", 1, 'member-L', 'device-L', '2026-01-01T00:00:00Z', strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i, "
              "'unixepoch'), printf('%0128d', 0), 'remote', i, i - 1 FROM k");
}

TEST(TeamArtifactBodies, TheNewestFiftyFingerprintsKeepTheirBodies) {
    Store s;
    // An artifact without rows must be accepted as it is.
    trim_team_artifact_bodies(s.pool(), kTeam, kArtifact);  // nothing to trim
    insert_versions(s, 51, true);
    // Another author's row of the oldest fingerprint is older still.
    s.in.exec("INSERT INTO premium_team_artifact_versions SELECT team_id, team_project_id, team_artifact_id, "
              "version_sha256, parent_sha256, title, kind, body, byte_size, 'member-M1', 'device-M1', authored_at, "
              "'2020-01-01T00:00:00Z', signature_hex, origin, artifact_seq, prev_artifact_seq FROM "
              "premium_team_artifact_versions WHERE artifact_seq = 2");
    // There are now 52 rows but 51 fingerprints, and the limit counts fingerprints, each ranked by
    // its newest row. Numbers 2 to 51 are kept and number 1 loses its body. Ranking single rows by
    // receipt time would strip M1's copy of number 2 as well, since it dates from 2020.
    trim_team_artifact_bodies(s.pool(), kTeam, kArtifact);
    EXPECT_EQ(s.q("SELECT group_concat(artifact_seq) FROM premium_team_artifact_versions WHERE body IS NULL"), "1");
    // A kept fingerprint keeps its body in every row.
    EXPECT_EQ(s.q("SELECT count(*) FROM premium_team_artifact_versions WHERE artifact_seq = 2 AND body IS NOT NULL"),
              "2");
    // No row carries this fingerprint; having nothing to fill is still a success.
    EXPECT_TRUE(fill_same_fingerprint_bodies(s.pool(), kTeam, kArtifact, std::string(64, '0'), ""));
}

TEST(TeamArtifactQuota, TheLowestNumbersMakeRoomForTheNewVersion) {
    Store s;
    insert_versions(s, 4999, false);
    // The quota runs before an insert and leaves room for one row. With 4,999 rows there is room
    // already, so nothing is deleted.
    ASSERT_TRUE(enforce_artifact_version_quota(s.pool(), kTeam, kProject, kArtifact, "member-L", "device-L"));
    EXPECT_EQ(s.q("SELECT min(artifact_seq) || '/' || count(*) FROM premium_team_artifact_versions"), "1/4999");
    // Adds numbers 5000 and 5001, which makes 5,001 rows. Getting back to 4,999 takes two
    // deletions, and the lowest numbers, 1 and 2, go first, so the minimum becomes 3.
    insert_versions(s, 2, false, 5000);
    ASSERT_TRUE(enforce_artifact_version_quota(s.pool(), kTeam, kProject, kArtifact, "member-L", "device-L"));
    EXPECT_EQ(s.q("SELECT min(artifact_seq) || '/' || count(*) FROM premium_team_artifact_versions"), "3/4999");
    // Another device of the same member is not touched.
    EXPECT_TRUE(enforce_artifact_version_quota(s.pool(), kTeam, kProject, kArtifact, "member-L", "device-2"));
    EXPECT_EQ(s.q("SELECT count(*) FROM premium_team_artifact_versions"), "4999");
}

// --- share status ---

TEST(TeamArtifactShareStatus, LinkWithAndWithoutVersions) {
    Store s;
    // With neither a link nor a version the artifact is unknown, which is an error and not an
    // empty status.
    EXPECT_EQ(err(load_team_artifact_share_status(s.pool(), kTeam, kArtifact)), "找不到这份团队成果");
    // A link alone is enough for a status. It names a document this test never creates, so the
    // local revision is expected to be null while the id is still reported.
    s.in.exec("INSERT INTO premium_team_artifact_links (team_id, team_artifact_id, team_project_id, "
              "local_document_id, sharing_enabled, created_at, updated_at) VALUES ('" +
              std::string(kTeam) + "', '" + kArtifact + "', '" + kProject +
              "', 'doc-gone', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    auto empty = load_team_artifact_share_status(s.pool(), kTeam, kArtifact);
    ASSERT_TRUE(empty) << empty.error();
    // The whole JSON text is compared, so the order of the keys and the explicit nulls are part of
    // what is checked. Without versions the title is empty and the kind falls back to its default.
    EXPECT_EQ(team_artifact_share_status_json(*empty),
              "{\"teamArtifactId\":\"" + kArtifact + "\",\"teamProjectId\":\"" + kProject +
                  "\",\"localDocumentId\":\"doc-gone\",\"localRevision\":null,\"sharingEnabled\":true,\"title\":\"\","
                  "\"kind\":\"workbench_document\",\"versionCount\":0,\"latestAuthorMemberId\":null,"
                  "\"latestAuthorDisplayName\":null,\"latestAuthoredAt\":null}");
    ASSERT_EQ(s.ingest(s.l.header("一", 1, 0)), ArtifactIngestOutcome::stored);
    ASSERT_EQ(s.ingest(s.m1.header("二", 1, 0, [](auto& h) { h.title = "新标题"; }), std::nullopt, "device-M1"),
              ArtifactIngestOutcome::stored);
    // Fixes which row is the newest by receipt time, so the result does not depend on how quickly
    // the two ingests followed each other.
    s.in.exec("UPDATE premium_team_artifact_versions SET received_at = '2030-01-01T00:00:00Z' WHERE "
              "author_member_id = 'member-M1'");
    auto two = load_team_artifact_share_status(s.pool(), kTeam, kArtifact).value();
    EXPECT_EQ(two.version_count, 2);
    EXPECT_EQ(two.title, "新标题");
    EXPECT_EQ(two.latest_author_member_id, "member-M1");
}

// --- publish ---

TEST(TeamArtifactPublish, RefusalsWriteNothing) {
    Publisher p;
    // 349,526 three-byte characters are 1,048,578 bytes.
    std::string chinese;
    // The limit is in bytes: this text has far fewer characters than 1,048,576 and is still two
    // bytes over.
    for (int i = 0; i < 349'526; ++i) chinese += "字";
    const std::string too_large(kArtifactTooLargeToShare);
    struct Case {
        std::string body, title, kind, error;
    } cases[] = {
        {std::string(static_cast<std::size_t>(kArtifactBodyMaxBytes) + 1, 'x'), "t", "", too_large},
        {chinese, "t", "", too_large},
        {"正文", " \n\t ", "", "成果标题为空"},
        {"正文", "t", "a-b", "成果类型无效"},
        {"正文", "t", std::string(65, 'k'), "成果类型无效"},
    };
    // All cases share one Publisher, so the zero counts must hold after every refusal.
    for (const auto& c : cases) {
        EXPECT_EQ(err(p.publish(c.body, c.title, c.kind)), c.error) << c.error;
        EXPECT_EQ(p.q("SELECT count(*) FROM premium_team_artifact_versions"), "0");
        // A refused publish must not use up a number either, or the author's chain would begin
        // with a gap.
        EXPECT_EQ(p.q("SELECT count(*) FROM premium_team_artifact_seq"), "0");
    }
    auto other = publish_local_artifact_version(p.pool(), {"another-team", kProject, kArtifact, "t", "", "b"});
    EXPECT_EQ(err(other), "团队不匹配");
    // This installation belongs to no team, which is reported differently from naming the wrong
    // team.
    Installation outsider;
    EXPECT_EQ(err(publish_local_artifact_version(outsider.db().pool(), {std::string(kTeam), kProject, kArtifact, "t", "", "b"})
                  ),
              "尚未加入团队");
}

TEST(TeamArtifactPublish, VersionsChainSignAndCarryTheirParent) {
    Publisher p;
    const std::string exact(static_cast<std::size_t>(kArtifactBodyMaxBytes), 'x');
    // A body of exactly the limit is accepted. Runs of white space in the title shrink to one
    // space and its ends are trimmed; a blank kind becomes the default kind.
    auto first = p.publish(exact, "尽调\n  报告  ", "   ");
    ASSERT_TRUE(first) << first.error();
    // Two layers are checked: the outer one says that the call worked, the inner one that a
    // version was made. An empty inner value means that the body was already held.
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->parent_sha256, std::nullopt);
    EXPECT_EQ((*first)->prev_artifact_seq, 0);
    EXPECT_EQ((*first)->title, "尽调 报告");
    EXPECT_EQ((*first)->kind, "workbench_document");
    EXPECT_EQ((*first)->byte_size, kArtifactBodyMaxBytes);
    EXPECT_TRUE(verify_artifact_version_signature(p.me.pubkey(), kTeam, **first));

    // The fingerprint covers the body alone: same body, new title → held.
    EXPECT_EQ(p.publish(exact, "另一个标题", "memo").value(), std::nullopt);
    // next_seq is the number the next version will get. It is 2 after version 1, so the held
    // publish took none.
    EXPECT_EQ(p.q("SELECT next_seq FROM premium_team_artifact_seq"), "2");

    auto second = p.publish("第二版").value();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->parent_sha256, (*first)->version_sha256);
    EXPECT_EQ(second->artifact_seq, 2);
    EXPECT_EQ(second->prev_artifact_seq, 1);

    // A later adoption becomes the parent; at the same instant the local one stays.
    const std::string adopted(64, 'c');
    // The adoption below copies this stored time, which makes the tie exact whatever the clock
    // says.
    const std::string local_at = p.q("SELECT received_at FROM premium_team_artifact_versions WHERE artifact_seq = 2");
    p.in.exec("INSERT INTO premium_team_artifact_adoptions VALUES ('" + std::string(kTeam) + "', '" + kArtifact +
              "', 'doc-1', 3, 'member-M1', '" + adopted + "', '" + local_at + "')");
    EXPECT_EQ(p.publish("第三版").value()->parent_sha256, second->version_sha256);
    // A date far in the future places the adoption after every local version, the third one
    // included, so it becomes the parent of the fourth.
    p.in.exec("UPDATE premium_team_artifact_adoptions SET adopted_at = '9999-01-01T00:00:00Z'");
    EXPECT_EQ(p.publish("第四版").value()->parent_sha256, adopted);

    // Numbers continue from the allocator after the quota took rows away.
    p.in.exec("DELETE FROM premium_team_artifact_versions");
    EXPECT_EQ(p.publish("第五版").value()->artifact_seq, 5);
    EXPECT_EQ(p.publish("第六版").value()->prev_artifact_seq, 5);

    // What L published, M1 stores after checking it against the roster.
    Store m1;
    m1.roster = roster_of({&p.me});
    // The second version arrives without the first, a gap of the kind that is deferred when
    // forwarded. Here the default sender is its author's own device, so it is stored.
    EXPECT_EQ(m1.ingest(*second), ArtifactIngestOutcome::stored);
}

// The allocator has no entry yet, but a row of the same author and artifact in another project
// already holds number 7. The new version therefore gets 8, while its predecessor counts within
// its own project only and is 0.
TEST(TeamArtifactPublish, NewStreamsStartAboveTheHighestStoredNumber) {
    Publisher p;
    p.in.exec("INSERT INTO premium_team_artifact_versions (team_id, team_project_id, team_artifact_id, version_sha256, "
              "title, kind, byte_size, author_member_id, author_device_id, authored_at, received_at, signature_hex, "
              "origin, artifact_seq, prev_artifact_seq) VALUES ('" +
              std::string(kTeam) + "', 'fedcba9876543210fedcba9876543210', '" + kArtifact + "', '" +
              std::string(64, 'e') + "', 't', 'k', 1, 'member-L', 'device-L', 'x', 'x', '" + std::string(128, '0') +
              "', 'local', 7, 0)");
    auto v = p.publish("新正文").value();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->artifact_seq, 8);
    EXPECT_EQ(v->prev_artifact_seq, 0);  // first in this project
    EXPECT_EQ(p.q("SELECT next_seq FROM premium_team_artifact_seq"), "9");
}

// The check for a held body comes before the signer is needed, so saving unchanged text does not
// report a missing key. A new body does need the key and must fail without leaving a row.
TEST(TeamArtifactPublish, WithoutASignerAnUnchangedBodyIsStillHeld) {
    Publisher p;
    ASSERT_TRUE(p.publish("正文").value());
    unregister_local_team_signer(p.file);
    EXPECT_EQ(p.publish("正文").value(), std::nullopt);
    EXPECT_EQ(err(p.publish("新正文")), "本机团队身份钥不可用，成果版本未外发");
    EXPECT_EQ(p.q("SELECT count(*) FROM premium_team_artifact_versions"), "1");
}

// A publish killed after its version row is written and before the commit
// leaves the versions and the number allocator as they were; after the
// restart the same body publishes once, under the next number.
TEST(TeamArtifactPublish, AKillInsideThePublishLeavesNothingAndTheRetryPublishesOnce) {
    Publisher p;
    ASSERT_TRUE(p.publish("第一版").value());
    // Condenses everything a publish could touch into one string: number and byte size of each
    // version, the allocator's next number, and the count of events. One version of nine bytes
    // gives "1:9|2|" and then the event count. A failed read gives "unread", which cannot match
    // the expected texts below.
    const auto state = [](db::V5Database& database) {
        auto conn = database.acquire();
        auto st = (*conn)->query(
            "SELECT (SELECT group_concat(artifact_seq || ':' || byte_size, ',') FROM (SELECT * FROM "
            "premium_team_artifact_versions ORDER BY artifact_seq)) || '|' || (SELECT next_seq FROM "
            "premium_team_artifact_seq) || '|' || (SELECT count(*) FROM premium_team_events)");
        return st && st->step().value_or(false) ? st->column_text(0) : std::string("unread");
    };
    const std::string before = state(p.in.db());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only by the signal or by _exit. Returning would run the test framework and
    // the parent's destructors a second time, on files the parent still uses.
    if (child == 0) {
        // Connections of its own: none of the parent's crosses the fork.
        auto own = db::open_v5_pool(p.in.paths);
        // The exit codes tell the failures apart: 2 means that the pool did not open, 3 that the
        // publish finished and 4 that it failed first. In all three the hook did not end the
        // process.
        if (!own) ::_exit(2);
        ArtifactPublishHooks hooks;
        // SIGKILL cannot be caught, so no destructor or rollback runs in the child and the
        // database alone has to undo the open work.
        hooks.after_version_insert = [] { ::raise(SIGKILL); };
        auto published = publish_local_artifact_version(
            own->pool(), {std::string(kTeam), kProject, kArtifact, "尽调报告", "", "第二版"}, hooks);
        ::_exit(published ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // A new pool on the same paths stands for the restarted process and reads what is really on
    // disk.
    auto restarted = db::open_v5_pool(p.in.paths);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(state(*restarted), before);
    auto retry = publish_local_artifact_version(restarted->pool(),
                                                {std::string(kTeam), kProject, kArtifact, "尽调报告", "", "第二版"});
    ASSERT_TRUE(retry && *retry) << (retry ? "held" : retry.error());
    EXPECT_EQ((*retry)->artifact_seq, 2);
    EXPECT_EQ((*retry)->prev_artifact_seq, 1);
    // The same body once more is held, so the retry made one version and further retries make
    // none.
    EXPECT_EQ(publish_local_artifact_version(restarted->pool(),
                                             {std::string(kTeam), kProject, kArtifact, "尽调报告", "", "第二版"})
                  .value(),
              std::nullopt);
    EXPECT_EQ(before.substr(0, 6), "1:9|2|");
    // Both bodies are nine bytes, so the versions read "1:9,2:9" and the next number is 3. The
    // event count is taken over from `before`, as publishing a version adds no event.
    EXPECT_EQ(state(*restarted), "1:9,2:9|3|" + before.substr(before.rfind('|') + 1));
}

// --- coalesced publish ---

TEST(TeamArtifactCoalescing, APublishFollowsTheLastSaveOfAQuietMinute) {
    // A step moves the clock to its second, then saves or lets every task
    // (all due by then) finish.
    struct Step {
        int at;
        bool save;
    };
    // In the first case the saves at 0, 30 and 70 come 30 and 40 seconds apart, so each replaces
    // the one before and only "70" goes out, due at 130. In the second the save at 0 is due at 60
    // and is published before the save at 90, which gives two versions.
    struct Case {
        std::vector<Step> steps;
        std::string published;  // bodies, in order
    } cases[] = {
        {{{0, true}, {30, true}, {70, true}, {130, false}}, "70"},
        {{{0, true}, {60, false}, {90, true}, {150, false}}, "0,90"},
    };
    for (const auto& c : cases) {
        Publisher p;
        TestTimer timer;
        const core::SteadyTime start = timer.clock.steady_now();
        // The publisher waits through the test timer and not in real time. It is declared after
        // the timer and the database, so it is destroyed first, while the things it refers to
        // still exist.
        CoalescedArtifactPublisher publisher(timer.clock, [&](core::SteadyTime due) { timer.wait_until(due); });
        for (const Step& step : c.steps) {
            // The clock moves before the step acts, so a save counts its minute from its own
            // second and wait_idle finds its task due. Waiting first would block on a clock that
            // nobody moves.
            timer.advance_to(std::chrono::seconds(step.at), start);
            if (step.save)
                publisher.schedule(p.in.db(), "doc-1",
                                   {std::string(kTeam), kProject, kArtifact, "尽调报告", "", std::to_string(step.at)});
            else
                publisher.wait_idle();
        }
        // Each body is the second of its save, so the joined list shows which saves were published
        // and in what order.
        EXPECT_EQ(p.q("SELECT group_concat(body, ',') FROM (SELECT body FROM premium_team_artifact_versions "
                      "ORDER BY artifact_seq)"),
                  c.published);
    }
}

}  // namespace
}  // namespace qm::collaboration::team
