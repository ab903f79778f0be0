/*
 * Runs a CredentialBroker against a metadata store and vault opened for the test, with time
 * supplied by a clock that the test moves by hand. A test builds requests through the fixture,
 * saves them, and feeds the handle and revision that come back into the next compare-and-set,
 * verify or revoke. The steps inside a test therefore depend on their order: a skipped save shifts
 * the revisions that later lines expect. Refusals are checked twice where it matters, once for the
 * error and once by reading the store again to show that nothing changed. GoogleTest builds a new
 * fixture for each test, so handles and revisions do not carry over.
 */
#include "foundation/credentials/credential_broker.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/credentials/credential_test_support.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::secret_of;

// Member order matters here. The environment override reads the path of the temporary directory,
// so the directory must be declared first. Destruction runs in reverse: the broker and store go
// before the variable is restored and the directory object is destroyed.
class CredentialBrokerTest : public ::testing::Test {
protected:
    // If the helper leaves no opened store, the broker stays empty. The test bodies dereference it
    // unchecked, so they rely on the helper to have stopped the test by then; GoogleTest does not
    // run a body after a fatal failure or a skip in SetUp.
    void SetUp() override {
        std::optional<OpenedCredentialStore> opened;
        testing::open_stable_test_store(paths, opened, &clock);
        if (!opened) return;
        // Kept beside the broker so that a test can reach the database directly and alter a stored
        // row behind the broker's back.
        store = opened->metadata;
        broker.emplace(opened->metadata, opened->vault, &clock);
    }

    // The request carries no handle, which makes it a new credential in the global scope. Tests
    // that want to update an existing record set the handle themselves.
    BrokerSaveRequest request(std::string provider, CredentialKind kind = CredentialKind::api_key,
                              std::string_view secret = "sk-test") {
        BrokerSaveRequest r;
        r.owner_scope = CredentialOwnerScope::global();
        r.provider_or_connector_id = std::move(provider);
        r.kind = kind;
        r.secret = secret_of(secret);
        return r;
    }

    // Unwraps a result that must succeed. The failure is non-fatal, so the test goes on with
    // default metadata, and later expectations may fail as a consequence; look at the first one.
    // The streamed error text is evaluated just on failure, so error() is not read from a
    // successful result.
    CredentialMetadata ok(CredentialResult<CredentialMetadata> r) {
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return r.value_or(CredentialMetadata{});
    }

    // The lookup has two layers: the outer result reports a failed read, the inner optional an
    // unknown handle. Either one fails the test and yields missing, so the caller's comparison
    // still has a value to work with.
    CredentialState state_of(const CredentialHandle& h) {
        auto m = broker->get_credential_metadata(h);
        EXPECT_TRUE(m.has_value() && m->has_value());
        return (m && *m) ? (*m)->state : CredentialState::missing;
    }

    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    // Stands still until advance() is called. Saves made without an advance in between get equal
    // timestamps, which the ordering tests depend on.
    core::ManualClock clock;
    base::V5Paths paths;
    std::shared_ptr<CredentialMetadataStore> store;
    std::optional<CredentialBroker> broker;
};

TEST_F(CredentialBrokerTest, CanonicalIsNewestThenHighestRevisionWhateverItsState) {
    // Same instant on the manual clock: the revision decides.
    auto a = ok(broker->save_new_verified_credential(request("connector.qcc")));
    auto b = ok(broker->save_new_verified_credential(request("connector.qcc")));
    // Bumps the record whose handle text is smaller. A resolver that ranked equal times by the
    // larger handle would pick the other record and fail below.
    auto lower = std::min(a, b, [](auto& x, auto& y) { return x.handle.text() < y.handle.text(); });
    auto bumped = ok(broker->save_verified_credential_cas(
        [&] {
            // The handle turns the request into an update of that record, and the trailing 1 is
            // the revision it must still have.
            auto r = request("connector.qcc");
            r.handle = lower.handle;
            return r;
        }(),
        1));
    // Checks the setup before the ranking is judged: the two records now hold revisions 2 and 1 at
    // the same updated_at, so the revision alone separates them.
    ASSERT_EQ(bumped.revision, 2);
    ASSERT_EQ(bumped.updated_at, a.updated_at);

    const CredentialKind api[] = {CredentialKind::api_key};
    auto canonical = broker->resolve_canonical_credential(CredentialOwnerScope::global(), "connector.qcc", api);
    ASSERT_TRUE(canonical.has_value() && canonical->has_value());
    EXPECT_EQ((*canonical)->handle, lower.handle);
    auto lines = base::recent_log_lines();
    // Searches the recent lines instead of taking the last one, since other code may log too. The
    // count of 2 covers both API keys, the winner included.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[credential] canonical resolver provider=connector.qcc duplicate_count=2") != std::string::npos;
    }));

    // A newer bundle of the same provider: only an empty kind list takes it.
    clock.advance(1s);
    auto bundle = ok(broker->save_new_verified_credential(request("connector.qcc", CredentialKind::pi_credential_bundle)));
    auto any = broker->resolve_canonical_credential(CredentialOwnerScope::global(), "connector.qcc", {});
    ASSERT_TRUE(any.has_value() && any->has_value());
    EXPECT_EQ((*any)->handle, bundle.handle);
    // The kind filter applies before the ranking: the bundle is one second newer, yet the API key
    // at revision 2 still wins among API keys.
    canonical = broker->resolve_canonical_credential(CredentialOwnerScope::global(), "connector.qcc", api);
    ASSERT_TRUE(canonical.has_value() && canonical->has_value());
    EXPECT_EQ((*canonical)->handle, lower.handle);

    // Revoked but newest: still canonical; the caller looks at the state.
    clock.advance(1s);
    ok(broker->revoke_credential(bundle.handle, bundle.revision));
    any = broker->resolve_canonical_credential(CredentialOwnerScope::global(), "connector.qcc", {});
    ASSERT_TRUE(any.has_value() && any->has_value());
    EXPECT_EQ((*any)->handle, bundle.handle);
    EXPECT_EQ((*any)->state, CredentialState::revoked);

    // Bytewise provider match; another provider has none.
    auto none = broker->resolve_canonical_credential(CredentialOwnerScope::global(), "Connector.qcc", {});
    // No match is a successful answer with an empty optional, not an error.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto listed = broker->list_provider_credentials(CredentialOwnerScope::global(), "connector.qcc");
    ASSERT_TRUE(listed.has_value());
    // Two API keys and the bundle. Revocation does not take a record out of the listing, and the
    // newest still comes first.
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(listed->front().handle, bundle.handle);
}

// The state comes from which save method is called, not from the request: the same kind of request
// ends up unverified through one and valid through the other.
TEST_F(CredentialBrokerTest, SavesWriteTheirFixedStateAndVerificationTime) {
    auto unverified = ok(broker->save_unverified_credential(request("connector.a")));
    EXPECT_EQ(unverified.state, CredentialState::unverified);
    EXPECT_FALSE(unverified.verified_at.has_value());
    EXPECT_EQ(unverified.origin, CredentialOrigin::user_entered);

    auto valid = ok(broker->save_broker_credential(request("connector.b")));
    EXPECT_EQ(valid.state, CredentialState::valid);
    // Exact equality works because the clock has not moved since the save.
    EXPECT_EQ(valid.verified_at, clock.now());

    // A compare-and-set save needs a handle before anything else.
    auto refused = broker->save_unverified_credential_cas(request("connector.a"), 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CredentialError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().detail, "CAS save requires a handle");

    // Builds a new request for every attempt, because a save takes its request by value, secret
    // included.
    auto cas_request = [&] {
        auto r = request("connector.a");
        r.handle = unverified.handle;
        return r;
    };
    EXPECT_EQ(ok(broker->save_unverified_credential_cas(cas_request(), 1)).revision, 2);
    // The stored revision is now 2, so expecting 1 again is stale. This attempt uses the verified
    // save on purpose: had it written anything, the state would have become valid, which the check
    // on state_of would catch.
    auto stale = broker->save_verified_credential_cas(cas_request(), 1);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind, CredentialError::Kind::RevisionStale);
    EXPECT_EQ(state_of(unverified.handle), CredentialState::unverified);
}

// Walks through the ways a verification can end: stale revision, unknown handle, success, revoked
// record and damaged ciphertext. The refusals differ in what they leave behind; just the damaged
// one changes the stored state.
TEST_F(CredentialBrokerTest, VerifyMarksValidOnlyWhenTheCurrentEnvelopeOpens) {
    auto first = ok(broker->save_unverified_credential(request("connector.v")));
    auto r = request("connector.v", CredentialKind::api_key, "sk-second");
    r.handle = first.handle;
    auto second = ok(broker->save_unverified_credential_cas(std::move(r), first.revision));

    // The second save made revision 2, so this asks for revision 1. The secret would open, but the
    // caller is talking about an older one, and the state must stay unverified.
    auto outdated = broker->verify_credential(second.handle, second.revision - 1);
    ASSERT_FALSE(outdated.has_value());
    EXPECT_EQ(outdated.error().kind, CredentialError::Kind::RevisionStale);
    EXPECT_EQ(state_of(second.handle), CredentialState::unverified);

    auto unknown = broker->verify_credential(CredentialHandle::generate(), 1);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, CredentialError::Kind::NotFound);

    auto verified = ok(broker->verify_credential(second.handle, second.revision));
    EXPECT_EQ(verified.state, CredentialState::valid);

    // A revoked credential may not lease, so it is not verified back to valid.
    auto revoked = ok(broker->revoke_credential(verified.handle, verified.revision));
    // Passes the revision returned by the revocation, so the refusal comes from the state and not
    // from a stale revision.
    auto refused = broker->verify_credential(revoked.handle, revoked.revision);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CredentialError::Kind::Storage);
    EXPECT_EQ(state_of(revoked.handle), CredentialState::revoked);

    // Tampered ciphertext: refused, and the credential is left unreadable.
    auto other = ok(broker->save_unverified_credential(request("connector.t")));
    {
        // The inner scope ends the statement and the connection handle before the broker is asked
        // to verify.
        auto conn = store->pool().acquire();
        auto st = (*conn)->prepare("SELECT ciphertext FROM credential_envelopes WHERE handle = ?");
        ASSERT_TRUE(st->bind_text(1, other.handle.text()).has_value());
        ASSERT_TRUE(st->step_row().has_value());
        auto blob = st->column_blob(0);
        // One flipped bit is enough to fail authenticated decryption, and it leaves the length of
        // the blob unchanged.
        blob[0] ^= 0x01;
        ASSERT_TRUE((*conn)
                        ->execute("UPDATE credential_envelopes SET ciphertext = ? WHERE handle = '" +
                                      other.handle.text() + "'",
                                  blob)
                        .has_value());
    }
    // The direct UPDATE touched just the ciphertext, so the revision still matches and
    // verification gets as far as the decryption.
    auto tampered = broker->verify_credential(other.handle, other.revision);
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(tampered.error().kind, CredentialError::Kind::AuthenticatedDecrypt);
    EXPECT_EQ(state_of(other.handle), CredentialState::unreadable);
}

// The command form of the save reports failures as plain sentences instead of CredentialError, so
// the texts are compared exactly. Changing a sentence in the broker means changing it here.
TEST_F(CredentialBrokerTest, CommandSaveAnswersWithTheUsersSentence) {
    auto first = ok(broker->save_unverified_credential(request("connector.cmd")));
    // Another save lands after the user opened revision 1.
    auto bump = request("connector.cmd");
    bump.handle = first.handle;
    auto existing = ok(broker->save_unverified_credential_cas(std::move(bump), 1));
    // An empty handle asks for a new credential; an empty expected revision means that the caller
    // named none.
    struct Case {
        const char* name;
        std::string provider;
        std::string secret;
        std::optional<std::string> handle;
        CredentialKind kind;
        std::optional<int64_t> expected;
        std::string message;
    };
    // The record under test is connector.cmd, an API key at revision 2. The blank provider mixes a
    // space, a tab and U+3000, so trimming ASCII whitespace alone would let it through. The last
    // case expects revision 1, the one that the user had opened.
    const std::vector<Case> cases = {
        {"blank provider", " \t\u3000", "sk", std::nullopt, CredentialKind::api_key, std::nullopt,
         "provider_or_connector_id 不能为空"},
        {"empty secret", "connector.cmd", "", std::nullopt, CredentialKind::api_key, std::nullopt,
         "secret must not be empty"},
        {"unknown handle", "connector.cmd", "sk", CredentialHandle::generate().text(), CredentialKind::api_key,
         std::nullopt, "v5 凭据不存在"},
        {"changed kind", "connector.cmd", "sk", existing.handle.text(), CredentialKind::password, std::nullopt,
         "不能改变既有 v5 凭据的 provider 或 kind"},
        {"changed provider", "connector.other", "sk", existing.handle.text(), CredentialKind::api_key, std::nullopt,
         "不能改变既有 v5 凭据的 provider 或 kind"},
        {"stale revision", "connector.cmd", "sk", existing.handle.text(), CredentialKind::api_key, 1,
         "凭据已在其他操作中更新，请刷新后重新填写"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message. The ASSERT in the loop ends the whole test, so
        // cases after a failing one are not run.
        SCOPED_TRACE(c.name);
        CommandSaveRequest r;
        r.provider_id = c.provider;
        r.secret = secret_of(c.secret);
        r.handle = c.handle;
        r.kind = c.kind;
        r.expected_revision = c.expected;
        auto saved = broker->save_credential_from_command(std::move(r));
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), c.message);
    }
    CommandSaveRequest bad;
    bad.provider_id = "connector.cmd";
    bad.secret = secret_of("sk");
    // Text that does not parse as a handle gets its own sentence, different from that for a
    // well-formed handle that matches no record.
    bad.handle = "not-a-uuid";
    auto bad_handle = broker->save_credential_from_command(std::move(bad));
    ASSERT_FALSE(bad_handle.has_value());
    EXPECT_EQ(bad_handle.error(), "v5 凭据 handle 无效");

    // Nothing was written by the refusals.
    auto stored = broker->get_credential_metadata(existing.handle);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    // Still the revision left by the second save; a refusal that had written would have raised it
    // to 3.
    EXPECT_EQ((*stored)->revision, 2);

    // Without a handle: a new unverified credential under the trimmed id.
    CommandSaveRequest fresh;
    fresh.provider_id = "\u3000 connector.new \n";
    fresh.secret = secret_of("sk-new");
    auto created = broker->save_credential_from_command(std::move(fresh));
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->provider_or_connector_id, "connector.new");
    EXPECT_EQ(created->state, CredentialState::unverified);

    // With a handle and no revision: the stored revision is the expected one.
    CommandSaveRequest update;
    update.provider_id = "connector.cmd";
    update.secret = secret_of("sk-2");
    update.handle = existing.handle.text();
    update.mark_valid = true;
    update.owner_scope = CredentialOwnerScope::connector("ignored");
    auto updated = broker->save_credential_from_command(std::move(update));
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(updated->revision, 3);
    EXPECT_EQ(updated->state, CredentialState::valid);
    EXPECT_EQ(updated->owner_scope.scope, CredentialOwnerScope::Scope::Global);
}

TEST_F(CredentialBrokerTest, AuthSessionFindsTheOneNewValidRevision) {
    auto before = ok(broker->save_broker_credential(request("pi.openai")));
    // The snapshot taken before sign-in: what counts as new is judged against these pairs of
    // handle and revision.
    const std::vector<SeenCredentialRevision> seen = {{before.handle, before.revision}};

    auto same = broker->find_auth_session_credential(CredentialOwnerScope::global(), "pi.openai", seen);
    ASSERT_FALSE(same.has_value());
    EXPECT_EQ(same.error().detail, "auth session did not produce a new valid credential revision");

    // Refreshing the same handle is enough. The pair with revision 2 is not in the snapshot, even
    // though its handle is.
    auto r = request("pi.openai");
    r.handle = before.handle;
    auto refreshed = ok(broker->save_verified_credential_cas(std::move(r), before.revision));
    auto found = broker->find_auth_session_credential(CredentialOwnerScope::global(), "pi.openai", seen);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->handle, refreshed.handle);
    EXPECT_EQ(found->revision, 2);

    // Now both the refreshed record at revision 2 and this new one at revision 1 are unseen and
    // valid. The lookup refuses to choose between them instead of taking the newest.
    ok(broker->save_new_verified_credential(request("pi.openai")));
    auto two = broker->find_auth_session_credential(CredentialOwnerScope::global(), "pi.openai", seen);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().detail, "auth session produced multiple valid credential revisions");
}

// This save takes the secret through an optional that it empties, so the caller's holder shows
// whether the secret is spent. Without a handle it creates a record; with one it updates against
// the given revision.
TEST_F(CredentialBrokerTest, ProviderSaveTakesTheSecretOnce) {
    std::optional<SecretBytes> holder = secret_of("refresh-1");
    auto saved = broker->save_credential_cas(CredentialOwnerScope::global(), "pi.anthropic", std::nullopt,
                                             std::nullopt, CredentialKind::pi_credential_bundle, holder, std::nullopt);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_FALSE(holder.has_value());
    EXPECT_EQ(saved->state, CredentialState::unverified);

    // Handle and revision are both right, so the empty holder is the sole reason to refuse. The
    // listing then shows one record, still at revision 1.
    auto again = broker->save_credential_cas(CredentialOwnerScope::global(), "pi.anthropic", std::nullopt,
                                             saved->handle, CredentialKind::pi_credential_bundle, holder, 1);
    ASSERT_FALSE(again.has_value());
    auto listed = broker->list_credential_metadata(CredentialOwnerScope::global());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().revision, 1);

    // Refilling the holder makes the same call succeed, and revision 1 becomes 2.
    holder = secret_of("refresh-2");
    auto cas = broker->save_credential_cas(CredentialOwnerScope::global(), "pi.anthropic", std::nullopt,
                                           saved->handle, CredentialKind::pi_credential_bundle, holder, 1);
    ASSERT_TRUE(cas.has_value()) << cas.error().text();
    EXPECT_EQ(cas->revision, 2);
}

TEST_F(CredentialBrokerTest, StillCanonicalOnlyForTheCurrentValidNewest) {
    auto key = ok(broker->save_new_verified_credential(request("pi.deepseek")));
    // Separates a failed check, which fails the test, from an empty answer, which means that the
    // record no longer qualifies and is returned as false.
    auto check = [&](const CredentialMetadata& m, std::string_view expected, bool exact) {
        auto r = broker->check_credential_still_canonical(m.handle, m.revision, expected, exact);
        EXPECT_TRUE(r.has_value());
        return r && r->has_value();
    };
    EXPECT_TRUE(check(key, "pi.deepseek", true));
    // The loose form also accepts the name without its "pi." prefix. The exact form does not, and
    // a mere ending such as "seek" matches in neither case.
    EXPECT_TRUE(check(key, "deepseek", false));
    EXPECT_FALSE(check(key, "deepseek", true));
    EXPECT_FALSE(check(key, "seek", false));

    clock.advance(1s);
    auto newer = ok(broker->save_new_verified_credential(request("pi.deepseek")));
    // The older key is still valid and at its own revision; it loses its place just because a
    // newer record exists.
    EXPECT_FALSE(check(key, "deepseek", false));
    EXPECT_TRUE(check(newer, "deepseek", false));

    // Passes the revision after the revocation, so the record is current and newest but no longer
    // valid.
    auto revoked = ok(broker->revoke_credential(newer.handle, newer.revision));
    EXPECT_FALSE(check(revoked, "deepseek", false));
    // An unknown handle gives an empty answer here, not an error.
    CredentialMetadata gone = newer;
    gone.handle = CredentialHandle::generate();
    EXPECT_FALSE(check(gone, "deepseek", false));
}

}  // namespace
}  // namespace qm::credentials
