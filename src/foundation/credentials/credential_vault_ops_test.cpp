/*
 * Drives the vault's saves, state marks, deletion and lease reads against a store opened under a
 * temporary home, and checks each outcome twice where it can: in the returned value and in the
 * rows behind it. The fixture holds one store, one vault and one manual clock. A test builds a
 * request, saves it, and passes the returned metadata on, since its handle and revision are what
 * later calls are guarded by. Secrets are read back through a lease that is opened and consumed
 * with the same binding. Time moves only when a test advances the clock, so stored times can be
 * compared exactly.
 */
#include "foundation/credentials/credential_vault_ops.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/core/time.h"
#include "foundation/credentials/master_key.h"
#include "foundation/db/connection.h"
#include "foundation/credentials/credential_test_support.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::secret_of;

class CredentialVaultOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<OpenedCredentialStore> opened;
        testing::open_stable_test_store(paths, opened, &clock);
        if (!opened) return;
        // Shared ownership keeps both objects alive after the local `opened` is destroyed at the
        // end of this function.
        store = opened->metadata;
        vault = opened->vault;
    }

    // The default handle is generated anew on each call, so two calls to request() name two
    // credentials. A test that wants a second revision of one credential keeps the request and
    // saves it again.
    CredentialSaveRequest request(std::string provider = "research.exa",
                                  CredentialHandle handle = CredentialHandle::generate()) {
        CredentialSaveRequest r;
        r.owner_scope = CredentialOwnerScope::global();
        r.provider_or_connector_id = std::move(provider);
        r.handle = std::move(handle);
        r.state = CredentialState::unverified;
        return r;
    }

    // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. After a
    // failed save the caller gets default metadata, and the test runs on with the failure
    // recorded.
    CredentialMetadata save(const CredentialSaveRequest& r, std::string_view secret = "sk-test") {
        auto m = save_credential(*vault, r, secret_of(secret), clock);
        EXPECT_TRUE(m.has_value()) << m.error().text();
        return m.value_or(CredentialMetadata{});
    }

    SecretLeaseBinding binding(const CredentialMetadata& m) {
        SecretLeaseBinding b;
        b.provider_or_connector_id = m.provider_or_connector_id;
        // Measured from the manual clock that is also passed to the vault, at the moment of the
        // call, so advancing the clock before building a binding does not shorten its lease.
        b.deadline = clock.steady_now() + 30s;
        b.handle = m.handle.text();
        b.revision = m.revision;
        return b;
    }

    // The secret a lease read hands out, or the read's error text.
    std::string read_secret(const CredentialMetadata& m) {
        auto b = binding(m);
        auto lease = open_secret_for_lease(*vault, b, clock);
        if (!lease) return "error: " + lease.error().text();
        // Consuming takes the same binding the lease was opened with. The callback copies the
        // bytes into a string, because the lease's own buffer is wiped by the time the next check
        // runs.
        auto text = consume_secret_lease(
            *lease, b, [](std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }, clock);
        EXPECT_TRUE(lease->secret_wiped());
        return text.value_or("consume failed");
    }

    // Returns the first column of the first row, so it reads any single integer, not just a count:
    // the stale revision test uses it to fetch a stored revision.
    int64_t count(std::string_view sql) {
        auto conn = store->pool().acquire();
        auto st = (*conn)->prepare(sql);
        EXPECT_TRUE(st.has_value() && st->step_row().has_value());
        return st->column_int64(0);
    }

    void run(std::string_view sql, const std::vector<std::uint8_t>& blob) {
        auto conn = store->pool().acquire();
        ASSERT_TRUE((*conn)->execute(sql, blob).has_value());
    }

    // Declaration order matters here. `data_home` takes its value from `home`, so `home` must be
    // built first. Destruction runs in reverse: vault and store go before the clock whose address
    // SetUp handed out, and before the directory and the environment setting.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    core::ManualClock clock;
    base::V5Paths paths;
    std::shared_ptr<CredentialMetadataStore> store;
    std::shared_ptr<CredentialVault> vault;
};

TEST_F(CredentialVaultOpsTest, SavesAddRevisionsAndKeepOlderEnvelopes) {
    auto r = request();
    auto first = save(r, "sk-first");
    EXPECT_EQ(first.revision, 1);
    EXPECT_TRUE(first.secret_present);
    // Gives the second save a time of its own; without this step the updated_at check below would
    // also pass on a time left over from the first save.
    clock.advance(1s);
    auto second = save(r, "sk-second");
    EXPECT_EQ(second.revision, 2);
    EXPECT_EQ(second.handle, first.handle);
    EXPECT_EQ(count("SELECT count(*) FROM credential_envelopes"), 2);
    EXPECT_EQ(read_secret(second), "sk-second");

    auto stored = get_by_handle(*store, second.handle);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->revision, 2);
    EXPECT_EQ((*stored)->updated_at, second.updated_at);
    // The key file is read for each operation, nothing is kept in the clear.
    EXPECT_EQ(count("SELECT count(*) FROM credential_envelopes WHERE instr(ciphertext, 'sk-second') > 0"), 0);
}

TEST_F(CredentialVaultOpsTest, RefusedInputWritesNothing) {
    auto revoked = request();
    revoked.state = CredentialState::revoked;
    auto blank = request("  ");
    struct Case {
        CredentialResult<CredentialMetadata> result;
        std::string_view text;
    };
    // The four saves run while this array is built, so all of them are over before the first
    // check. An empty text skips the message comparison; that case is checked by kind through
    // index 3, so a new case belongs after it.
    Case cases[] = {
        {save_credential(*vault, revoked, secret_of("s"), clock),
         "凭据输入无效：credential state cannot hold secret material"},
        {save_credential(*vault, blank, secret_of("s"), clock),
         "凭据输入无效：provider_or_connector_id must not be empty"},
        {save_credential_at_revision(*vault, request(), secret_of("s"), 0, clock),
         "凭据输入无效：expected_revision must be positive"},
        {save_credential_at_revision(*vault, request(), secret_of("s"), 1, clock),
         ""},  // no row yet: not found
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.result.has_value());
        if (!c.text.empty()) {
            EXPECT_EQ(c.result.error().text(), c.text);
        }
    }
    EXPECT_EQ(cases[3].result.error().kind, CredentialError::Kind::NotFound);
    EXPECT_EQ(count("SELECT count(*) FROM credential_envelopes"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM credential_metadata"), 0);
}

TEST_F(CredentialVaultOpsTest, SingleKeyProvidersReuseTheirHandle) {
    save(request("connector.kuaidi100"));
    clock.advance(1s);
    // This request carries a new handle, yet the result is revision 2: the save went to the handle
    // of the first one. The same pair of saves under connector.other below leaves two rows.
    auto second = save(request("connector.kuaidi100"));
    EXPECT_EQ(second.revision, 2);
    EXPECT_EQ(count("SELECT count(*) FROM credential_metadata WHERE provider_or_connector_id = 'connector.kuaidi100'"),
              1);

    save(request("connector.other"));
    save(request("connector.other"));
    EXPECT_EQ(count("SELECT count(*) FROM credential_metadata WHERE provider_or_connector_id = 'connector.other'"), 2);

    // Exact saves never reuse.
    auto exact = save_credential_exact(*vault, request("connector.kuaidi100"), secret_of("s"), clock);
    ASSERT_TRUE(exact.has_value());
    // Revision 1 shows a new record under the request's own handle, although this provider already
    // has one at revision 2.
    EXPECT_EQ(exact->revision, 1);
}

TEST_F(CredentialVaultOpsTest, StaleRevisionRefusedAndNothingChanged) {
    auto r = request();
    CredentialMetadata m;
    for (int i = 0; i < 4; ++i) m = save(r);
    ASSERT_EQ(m.revision, 4);
    auto stale = save_credential_at_revision(*vault, r, secret_of("sk-late"), 3, clock);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().text(), "凭据 revision 已过期（requested 3, current 4）");
    EXPECT_EQ(credential_error_user_message(stale.error()), "凭据已在其他操作中更新，请刷新后重新填写");
    EXPECT_EQ(count("SELECT count(*) FROM credential_envelopes"), 4);
    // Reads the revision itself; one row exists, because the four saves shared a handle.
    EXPECT_EQ(count("SELECT revision FROM credential_metadata"), 4);

    auto fresh = save_credential_at_revision(*vault, r, secret_of("sk-now"), 4, clock);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
    EXPECT_EQ(fresh->revision, 5);
    EXPECT_EQ(read_secret(*fresh), "sk-now");
}

TEST_F(CredentialVaultOpsTest, OfTwoRacingCompareAndSetSavesOneWins) {
    auto r = request("connector.other");
    // Puts the record at revision 1, which both writers expect. Whichever commits first moves it
    // to 2, and the other then finds 2 instead of 1.
    save(r);
    std::atomic<int> won{0}, stale{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&] {
            auto out = save_credential_at_revision(*vault, r, secret_of("sk-race"), 1, clock);
            // Any other error is counted in neither total, so a writer failing for a different
            // reason breaks the checks below.
            if (out) ++won;
            else if (out.error().kind == CredentialError::Kind::RevisionStale) ++stale;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(stale.load(), 1);
    // One envelope from the first save and one from the winner; the loser must leave none behind.
    EXPECT_EQ(count("SELECT count(*) FROM credential_envelopes"), 2);
}

// Walks one record from unverified to valid, reconnect required, unverified again and revoked.
// Revision 1 is accepted throughout, because marks change the state and leave the revision alone.
TEST_F(CredentialVaultOpsTest, StateMarksFollowTheirGuards) {
    auto m = save(request());
    const auto& h = m.handle;
    clock.advance(5s);

    auto reconnect = mark_credential_valid(*vault, h, 1, clock);
    ASSERT_TRUE(reconnect.has_value());
    EXPECT_EQ(reconnect->state, CredentialState::valid);
    EXPECT_EQ(reconnect->verified_at, clock.now());

    EXPECT_EQ(reopen_credential(*vault, h, 1, clock).error().text(),
              "凭据存储失败：credential state valid cannot be reopened");
    ASSERT_TRUE(mark_reconnect_required(*vault, h, 1, clock).has_value());
    auto reopened = reopen_credential(*vault, h, 1, clock);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->state, CredentialState::unverified);

    auto rejected = reject_unverified_credential(*vault, h, 1, clock);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->state, CredentialState::revoked);
    // The time set by the first mark survives the reconnect, reopen and reject steps.
    EXPECT_EQ(rejected->verified_at, reconnect->verified_at);

    EXPECT_EQ(mark_credential_valid(*vault, h, 1, clock).error().text(),
              "凭据存储失败：credential state revoked cannot become valid");
    EXPECT_EQ(confirm_unverified_credential(*vault, h, 1, clock).error().text(),
              "凭据存储失败：credential state revoked cannot transition from unverified");
    // The record is revoked as well, but the stale revision is what gets reported, so the revision
    // guard takes precedence over the state.
    EXPECT_EQ(mark_credential_valid(*vault, h, 0, clock).error().kind, CredentialError::Kind::RevisionStale);

    clock.advance(1s);
    auto again = revoke_credential(*vault, h, 1, clock);  // revoking a revoked one only refreshes the time
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->updated_at, clock.now());
    EXPECT_EQ(revoke_credential(*vault, CredentialHandle::generate(), 1, clock).error().kind,
              CredentialError::Kind::NotFound);
}

TEST_F(CredentialVaultOpsTest, RevokedCredentialIssuesNoLeaseUntilSavedAgain) {
    auto r = request();
    auto m = save(r);
    ASSERT_TRUE(revoke_credential(*vault, m.handle, 1, clock).has_value());
    EXPECT_EQ(read_secret(m), "error: 凭据存储失败：credential state revoked cannot issue a lease");
    EXPECT_EQ(count("SELECT count(*) FROM credential_envelopes"), 1);  // revoking keeps the envelope
    // Saving the same request again replaces the revoked state with the request's unverified one,
    // which may issue leases.
    auto resaved = save(r, "sk-new");
    EXPECT_EQ(read_secret(resaved), "sk-new");
}

TEST_F(CredentialVaultOpsTest, DeletingRemovesTheRecordAndEveryEnvelopeOfItsHandle) {
    auto r = request();
    save(r, "sk-first");
    auto m = save(r, "sk-second");
    auto other = save(request("connector.other"), "sk-other");
    EXPECT_EQ(delete_credential(*vault, m.handle, 1).error().kind, CredentialError::Kind::RevisionStale);
    EXPECT_EQ(read_secret(m), "sk-second");  // a refused deletion changes nothing
    ASSERT_TRUE(delete_credential(*vault, m.handle, 2).has_value());
    EXPECT_EQ(get_by_handle(*store, m.handle).value(), std::nullopt);
    // Filtered by handle, since the other credential's envelope must survive.
    EXPECT_EQ(count("SELECT count(*) FROM credential_envelopes WHERE handle = '" + m.handle.text() + "'"), 0);
    EXPECT_EQ(delete_credential(*vault, m.handle, 2).error().kind, CredentialError::Kind::NotFound);
    EXPECT_EQ(read_secret(other), "sk-other");
}

// Each case starts from a good binding and spoils one field, so the error can only come from that
// field.
TEST_F(CredentialVaultOpsTest, LeaseRequestChecks) {
    auto m = save(request());
    auto b = binding(m);
    // A deadline equal to the current time already counts as expired.
    b.deadline = clock.steady_now();
    EXPECT_EQ(open_secret_for_lease(*vault, b, clock).error().kind, CredentialError::Kind::LeaseExpired);
    b = binding(m);
    b.revision = 2;
    EXPECT_EQ(open_secret_for_lease(*vault, b, clock).error().text(), "凭据 revision 已过期（requested 2, current 1）");
    b = binding(m);
    // The trailing space must cause a mismatch: the identifier is compared exactly, without
    // trimming.
    b.provider_or_connector_id = "research.exa ";
    EXPECT_EQ(open_secret_for_lease(*vault, b, clock).error().text(),
              "SecretLease binding 不匹配：provider_or_connector_id");
    b = binding(m);
    b.handle = CredentialHandle::generate().text();
    EXPECT_EQ(open_secret_for_lease(*vault, b, clock).error().kind, CredentialError::Kind::NotFound);
}

TEST_F(CredentialVaultOpsTest, TamperedEnvelopeOrReplacedKeyMarksUnreadable) {
    for (bool replace_key : {false, true}) {
        SCOPED_TRACE(replace_key ? "replaced key" : "altered ciphertext");
        auto m = save(request("connector.other"));
        if (replace_key) {
            // The envelope was sealed under the old key just above. The new key has the right
            // length, so the failure shows up when the envelope is opened. The temporary stream
            // closes at the end of this statement, before the read.
            std::ofstream(vault->master_key_path(), std::ios::binary | std::ios::trunc)
                << std::string(kMasterKeyBytes, '\x5a');
        } else {
            // The lambda runs before run() is entered, so its connection is back in the pool when
            // run() acquires one.
            run("UPDATE credential_envelopes SET ciphertext = ? WHERE rowid = (SELECT max(rowid) FROM "
                "credential_envelopes)",
                [&] {
                    auto conn = store->pool().acquire();
                    auto st = (*conn)->prepare("SELECT ciphertext FROM credential_envelopes WHERE handle = ?");
                    EXPECT_TRUE(st->bind_text(1, m.handle.text()).has_value());
                    EXPECT_TRUE(st->step_row().has_value());
                    auto blob = st->column_blob(0);
                    // Flips a single bit, for example 0x40 to 0x41, which is enough to fail
                    // authentication.
                    blob[0] ^= 0x01;
                    return blob;
                }());
        }
        EXPECT_EQ(read_secret(m), "error: 凭据认证解密失败（handle " + m.handle.debug_text() + ", revision 1）");
        auto stored = get_by_handle(*store, m.handle);
        ASSERT_TRUE(stored.has_value() && stored->has_value());
        EXPECT_EQ((*stored)->state, CredentialState::unreadable);
        // The second read is refused for the stored state, no longer for the decryption.
        EXPECT_EQ(read_secret(m), "error: 凭据存储失败：credential state unreadable cannot issue a lease");
    }
}

}  // namespace
}  // namespace qm::credentials
