/*
 * Checks the life of a capability activation, from fingerprinting a configuration, through saving,
 * loading and showing the record, to resolving it against a stored credential. The first cases
 * call pure functions or write rows directly around a fixed handle. The CapabilityResolveTest
 * cases instead store real credentials through the broker, record an activation for one revision,
 * renew the credential and resolve again. Activations live in one shared business database, so the
 * cases count rows and look up columns by provider on the assumption that no earlier rows remain.
 * A data space is inserted before activations are written under it, and the last case drives the
 * same path through the command's entry point.
 */
#include "foundation/credentials/capability_activation.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/oauth_fake.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_store.h"

namespace qm::credentials {
namespace {

using testing::CredentialServiceTest;

constexpr std::string_view kSpace = "6a0c2f6e-0000-4000-8000-00000000a571";
// Dereferenced during static initialization, so the literal must parse as a handle. No credential
// is stored under it: it serves the cases that do not ask the broker.
const CredentialHandle kHandle = *CredentialHandle::parse("0f0e1c6a-1111-4222-8333-444455556666");

db::V5Database& database() { return db::testing::shared_business_database(); }

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper alone; the
// calling test goes on.
void add_data_space(std::string_view id, std::string_view created_at = "2026-01-01T00:00:00+00:00") {
    auto conn = database().acquire();
    ASSERT_TRUE(conn.has_value());
    auto done = (*conn)->execute("INSERT INTO data_spaces (id, kind, created_at) VALUES (?, 'personal', ?)",
                                 std::string(id), std::string(created_at));
    ASSERT_TRUE(done.has_value()) << done.error().text();
}

// One column of the stored row, as text.
std::string column_of(std::string_view column, std::string_view provider) {
    auto conn = database().acquire();
    EXPECT_TRUE(conn.has_value());
    // The column is spliced into the SQL and only the provider is bound, so a caller may pass an
    // expression, as with coalesce(model_id, 'null'). The filter ignores space and capability:
    // with two rows for one provider, whichever came first would be read.
    auto st = (*conn)->prepare("SELECT " + std::string(column) +
                               " FROM capability_activation_state WHERE provider_id = ?");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_text(1, provider).has_value());
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_text(0);
}

int row_count() {
    auto conn = database().acquire();
    auto st = (*conn)->prepare("SELECT count(*) FROM capability_activation_state");
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return static_cast<int>(st->column_int64(0));
}

// A complete record that the repository accepts: the pi capability, revision 3 of kHandle, and a
// fingerprint made without an endpoint, which is the v1 form. The half second in the time shows
// later how fractions are stored.
CapabilityActivation sample(std::string_view provider = "deepseek", std::optional<std::string> model = "m1") {
    return CapabilityActivation::verified(
        std::string(kSpace),
        capability_config_fingerprint(CapabilityKind::pi, provider, model, std::nullopt, CredentialBinding{kHandle, 3}),
        VerificationMethod::real_minimal, "pi-minimal-1", *core::parse_rfc3339("2026-03-01T08:00:00.5+00:00"));
}

// ---------------------------------------------------------------- fingerprints and matching

TEST(CapabilityFingerprint, IsTheHashOfTheNewlineSeparatedLines) {
    const CredentialBinding b{kHandle, 3};
    const std::string h = kHandle.text();
    // With no endpoint the hash is of the v1 tag, capability, provider, model, handle and
    // revision, one per line. A missing model still takes its line, hence the two newlines in a
    // row, so the later fields keep their places.
    EXPECT_EQ(capability_config_fingerprint(CapabilityKind::ocr, "ocr.mineru", std::nullopt, std::nullopt, b)
                  .config_fingerprint,
              core::sha256_hex("quillmark-capability-v1\nocr\nocr.mineru\n\n" + h + "\n3"));
    // The revision is written as a plain signed number: -2 goes into the hash as "-2" and is not
    // refused here.
    EXPECT_EQ(capability_config_fingerprint(CapabilityKind::pi, "p", "m", std::nullopt, CredentialBinding{kHandle, -2})
                  .config_fingerprint,
              core::sha256_hex("quillmark-capability-v1\npi\np\nm\n" + h + "\n-2"));
    // The model is no part of an endpoint's fingerprint, and is not kept out of the configuration.
    auto v3 = capability_config_fingerprint(CapabilityKind::pi, "p", "m", "e", CredentialBinding{kHandle, 1});
    // An endpoint switches the tag to v3 and takes the line where v1 has the model. The model "m"
    // is therefore absent from the hashed text, yet still returned in model_id.
    EXPECT_EQ(v3.config_fingerprint, core::sha256_hex("quillmark-capability-v3\npi\np\ne\n" + h + "\n1"));
    EXPECT_EQ(v3.model_id, std::optional<std::string>("m"));
    EXPECT_EQ(v3.credential, (CredentialBinding{kHandle, 1}));
}

TEST(CapabilityConfigMatches, ComparesBindingAlwaysAndFingerprintOnlyForAnEndpoint) {
    // The same handle and revision as in sample(), so a case that keeps b differs from the stored
    // row in something other than the binding.
    const CredentialBinding b{kHandle, 3};
    const std::string endpoint = "openai-completions:http://127.0.0.1:9/v1/chat/completions";
    // Swaps in a fingerprint and leaves the binding of sample() alone, so the outcome of these
    // cases hangs on the fingerprint. The stored model is "box", which the v2 text below also
    // contains.
    auto stored_with = [&](std::string fingerprint) {
        CapabilityActivation a = sample("quillmark-custom.p1", "box");
        a.config_fingerprint = std::move(fingerprint);
        return a;
    };
    // The v2 form hashes both model and endpoint. The current configuration names "other-model",
    // so such a row can match only if the v2 hash is rebuilt with the model kept in the row,
    // "box".
    const std::string v2 = core::sha256_hex("quillmark-capability-v2\npi\nquillmark-custom.p1\nbox\n" + endpoint +
                                            "\n" + kHandle.text() + "\n3");
    auto current = [&](std::string_view provider, CredentialBinding binding, std::optional<std::string> descriptor,
                       CapabilityKind kind = CapabilityKind::pi) {
        return capability_config_fingerprint(kind, provider, "other-model", descriptor, binding);
    };
    // Without a descriptor the fingerprints are not compared: the first case hashes "m1" on one
    // side and "other-model" on the other and still matches. With one, the stored hash must equal
    // the current v3 or the rebuilt v2. Adding "x" to the endpoint breaks the v2 match, and a v1
    // row is refused because its hash says nothing about an endpoint.
    const struct {
        const char* name;
        CapabilityActivation stored;
        ValidatedCapabilityConfig current;
        std::optional<std::string> descriptor;
        bool matches;
    } cases[] = {
        {"built-in, another model and fingerprint", sample(), current("deepseek", b, std::nullopt), std::nullopt, true},
        {"another capability", sample(), current("deepseek", b, std::nullopt, CapabilityKind::ocr), std::nullopt, false},
        {"another provider", sample(), current("DeepSeek", b, std::nullopt), std::nullopt, false},
        {"another revision", sample(), current("deepseek", {kHandle, 4}, std::nullopt), std::nullopt, false},
        {"another handle", sample(), current("deepseek", {CredentialHandle::generate(), 3}, std::nullopt),
         std::nullopt, false},
        {"the current v3 fingerprint", stored_with(current("quillmark-custom.p1", b, endpoint).config_fingerprint),
         current("quillmark-custom.p1", b, endpoint), endpoint, true},
        {"a v2 row of the same endpoint", stored_with(v2), current("quillmark-custom.p1", b, endpoint), endpoint, true},
        {"a v2 row of another endpoint", stored_with(v2), current("quillmark-custom.p1", b, endpoint + "x"),
         endpoint + "x", false},
        {"a v1 row under an endpoint", stored_with(sample("quillmark-custom.p1", "box").config_fingerprint),
         current("quillmark-custom.p1", b, endpoint), endpoint, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capability_config_matches(c.stored, c.current, c.descriptor), c.matches) << c.name;
    }
    // A stored record without a binding matches nothing, even where capability and provider agree;
    // there is no handle or revision to compare.
    CapabilityActivation unbound = sample();
    unbound.credential.reset();
    EXPECT_FALSE(capability_config_matches(unbound, current("deepseek", b, std::nullopt), std::nullopt));
}

TEST(CapabilityConfigMatches, ProviderIdsMatchExactlyOrInTheirRuntimeStorageForm) {
    // The first id is the one the credential store uses, the second the activation's. With false
    // as the third argument, "pi." before the activation's id is accepted; with true the two must
    // be equal. Neither case nor surrounding spaces are evened out.
    EXPECT_TRUE(provider_id_matches("pi.deepseek", "deepseek", false));
    EXPECT_FALSE(provider_id_matches("pi.deepseek", "deepseek", true));
    EXPECT_TRUE(provider_id_matches("ocr.mineru", "ocr.mineru", true));
    EXPECT_FALSE(provider_id_matches("pi.DeepSeek", "deepseek", false));
    EXPECT_FALSE(provider_id_matches(" pi.deepseek", "deepseek", false));
}

// ---------------------------------------------------------------- repository

TEST(CapabilityActivationRepository, RefusesIncompleteRecordsAndWritesNothing) {
    // Each change spoils a good sample() and names the message expected. The first receipt is made
    // of ordinary spaces and an ideographic space (U+3000), so blank means more than ASCII
    // whitespace. The fingerprint has to be exactly 64 lowercase hex digits, and the last case is
    // well formed but for its status.
    const struct {
        const char* name;
        void (*change)(CapabilityActivation&);
        const char* message;
    } cases[] = {
        {"receipt of spaces", [](CapabilityActivation& a) { a.verification_receipt_id = " \u3000 "; },
         "activation identifiers must not be empty"},
        {"identifiers before the fingerprint",
         [](CapabilityActivation& a) {
             // Both fields are wrong, and the identifier message is expected: this fixes the order
             // of the checks.
             a.provider_id = "";
             a.config_fingerprint = "x";
         },
         "activation identifiers must not be empty"},
        {"upper-case fingerprint",
         [](CapabilityActivation& a) { a.config_fingerprint = std::string(64, 'A'); },
         "config fingerprint must be lowercase sha256"},
        {"63 characters", [](CapabilityActivation& a) { a.config_fingerprint.pop_back(); },
         "config fingerprint must be lowercase sha256"},
        {"not verified", [](CapabilityActivation& a) { a.status = ActivationStatus::reconnect_required; },
         "repository accepts completed activation records only"},
    };
    // The space exists before the loop, so a refusal comes from the record itself and not from a
    // missing space.
    add_data_space(kSpace);
    for (const auto& c : cases) {
        CapabilityActivation a = sample();
        c.change(a);
        auto saved = save_capability_activation(database(), a);
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().kind, CapabilityActivationError::Kind::InvalidInput) << c.name;
        EXPECT_EQ(capability_activation_error_text(saved.error()), c.message) << c.name;
    }
    // Counted once after the loop, so a row left by any of the refused saves would show here.
    EXPECT_EQ(row_count(), 0);
}

TEST(CapabilityActivationRepository, ASecondSaveReplacesAllButCreatedAt) {
    add_data_space(kSpace);
    // A manual clock makes the row's own times exact: the first save is at 10:00:00, and 1500 ms
    // later the second gives an updated_at of 10:00:01.500 while created_at stays.
    core::ManualClock clock(*core::parse_rfc3339("2026-04-01T10:00:00+00:00"));
    ASSERT_TRUE(save_capability_activation(database(), sample(), clock));
    clock.advance(std::chrono::milliseconds(1500));
    CapabilityActivation second = sample("deepseek", std::nullopt);
    // The fingerprint in this record was still computed for revision 3. The save accepts it: it
    // checks the form of the fingerprint, not whether it agrees with the binding.
    second.credential = CredentialBinding{kHandle, 9};
    second.verification_receipt_id = "pi-minimal-2";
    ASSERT_TRUE(save_capability_activation(database(), second, clock));

    EXPECT_EQ(row_count(), 1);
    EXPECT_EQ(column_of("created_at", "deepseek"), "2026-04-01T10:00:00+00:00");
    EXPECT_EQ(column_of("updated_at", "deepseek"), "2026-04-01T10:00:01.500+00:00");
    // The second record has no model, so the earlier "m1" must be replaced by NULL and not kept.
    // coalesce turns that NULL into text that column_of can compare.
    EXPECT_EQ(column_of("coalesce(model_id, 'null')", "deepseek"), "null");
    EXPECT_EQ(column_of("credential_revision", "deepseek"), "9");
    // Taken from the record and not from the clock. The ".5" it was parsed from is stored with
    // three digits, as ".500".
    EXPECT_EQ(column_of("verified_at", "deepseek"), "2026-03-01T08:00:00.500+00:00");
    auto read = load_capability_activation(database(), kSpace, CapabilityKind::pi, "deepseek");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->verification_receipt_id, "pi-minimal-2");
    EXPECT_EQ((*read)->credential, second.credential);
    EXPECT_EQ((*read)->verified_at, second.verified_at);
    // Each provider keeps its own row.
    ASSERT_TRUE(save_capability_activation(database(), sample("zhipu"), clock));
    EXPECT_EQ(row_count(), 2);
}

TEST(CapabilityActivationRepository, AnUndecodableRowIsCorruptAndAMistypedColumnADatabaseFailure) {
    add_data_space(kSpace);
    // There is no column list, so the values must follow the table's column order. The braces mark
    // places for whole SQL literals, quotes included, which lets a case store NULL, a blob or text
    // where a number belongs.
    const std::string insert =
        "INSERT INTO capability_activation_state VALUES ('" + std::string(kSpace) +
        "', 'pi', 'deepseek', NULL, '" + std::string(64, 'a') + "', {handle}, {revision}, {status}, {method}, "
        "{receipt}, {verified}, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')";
    // The defaults make a row that loads. A case overrides the one or two literals it is about, so
    // the rest of the row cannot be the cause of its error.
    struct Row {
        std::string handle = "'" + kHandle.text() + "'", revision = "3", status = "'verified'",
                    method = "'real_minimal'", receipt = "'r-1'", verified = "'2026-01-01T00:00:00+00:00'";
    };
    auto write = [&](const Row& r) {
        std::string sql = insert;
        for (const auto& [marker, value] :
             {std::pair<std::string, std::string>{"{handle}", r.handle}, {"{revision}", r.revision},
              {"{status}", r.status}, {"{method}", r.method}, {"{receipt}", r.receipt}, {"{verified}", r.verified}}) {
            // Every marker must occur in the template: for one that is absent, find gives npos and
            // replace throws std::out_of_range.
            sql.replace(sql.find(marker), marker.size(), value);
        }
        // The previous case's row goes first, since all cases use the same space, capability and
        // provider. The insert then asks for lift_checks because it stores values such as the
        // status 'paused'.
        db::testing::exec_unguarded(database(), "", "DELETE FROM capability_activation_state");
        db::testing::exec_unguarded(database(), "", sql, /*lift_checks=*/true);
    };
    // A case without a kind must load; an empty detail is not compared. Values of a readable type
    // with bad content are Corrupt, whereas a blob for the receipt or text for the revision is a
    // Database error. With status and method both unknown, the status is reported, which fixes the
    // order of decoding.
    const struct {
        const char* name;
        Row row;
        std::optional<CapabilityActivationError::Kind> kind;
        std::string detail;
    } cases[] = {
        {"reconnect_required reads", Row{.status = "'reconnect_required'"}, std::nullopt, ""},
        {"a space between date and time", Row{.verified = "'2026-01-01 00:00:00Z'"}, std::nullopt, ""},
        {"unknown status", Row{.status = "'paused'"}, CapabilityActivationError::Kind::Corrupt,
         "unknown activation status: paused"},
        {"unknown method", Row{.method = "'manual'"}, CapabilityActivationError::Kind::Corrupt,
         "unknown verification method: manual"},
        {"status before method", Row{.status = "'x'", .method = "'y'"}, CapabilityActivationError::Kind::Corrupt,
         "unknown activation status: x"},
        {"handle without revision", Row{.revision = "NULL"}, CapabilityActivationError::Kind::Corrupt,
         "partial activation credential binding"},
        {"no UUID", Row{.handle = "'not-a-uuid'"}, CapabilityActivationError::Kind::Corrupt,
         "invalid activation credential handle"},
        {"no timestamp", Row{.verified = "'yesterday'"}, CapabilityActivationError::Kind::Corrupt,
         "invalid activation timestamp"},
        {"bytes for the receipt", Row{.receipt = "X'3432'"}, CapabilityActivationError::Kind::Database, ""},
        {"text for the revision", Row{.revision = "'third'"}, CapabilityActivationError::Kind::Database, ""},
    };
    for (const auto& c : cases) {
        write(c.row);
        auto read = load_capability_activation(database(), kSpace, CapabilityKind::pi, "deepseek");
        if (!c.kind) {
            ASSERT_TRUE(read && *read) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind, *c.kind) << c.name;
        // The two Database cases leave the detail empty and are checked by kind alone; the exact
        // detail is fixed for the Corrupt ones.
        if (!c.detail.empty()) EXPECT_EQ(read.error().detail, c.detail) << c.name;
        // The user never sees the stored text.
        EXPECT_EQ(capability_activation_error_text(read.error()),
                  *c.kind == CapabilityActivationError::Kind::Corrupt ? "能力激活数据损坏" : "能力激活数据库失败")
            << c.name;
    }
}

TEST(CapabilityActivationDataSpace, ExactlyOneOrARefusal) {
    // Needs a database without any data_spaces row, so this must come before the first insert.
    EXPECT_EQ(resolve_capability_activation_data_space(database()).error(), "v5 data_space 尚未初始化");
    add_data_space(kSpace);
    EXPECT_EQ(resolve_capability_activation_data_space(database()).value(), kSpace);
    // Both spaces get the same created_at and kind. With two of them the resolver refuses instead
    // of picking one, so an activation cannot end up under the wrong space.
    add_data_space("6a0c2f6e-0000-4000-8000-00000000a572");
    EXPECT_EQ(resolve_capability_activation_data_space(database()).error(),
              "v5 data_space 不唯一，拒绝写入能力激活状态");
}

TEST(CapabilityActivationView, KeysInOrderAndTheCustomProviderUnderItsCommonName) {
    CapabilityActivation a = sample("quillmark-custom.p1");
    const auto view = capability_activation_view(a);
    std::vector<std::string> keys;
    // Collects the keys as the view iterates them, so the view has to keep insertion order. A JSON
    // object that sorts its keys would put configFingerprint second and fail the comparison.
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"capability", "providerId", "modelId", "configFingerprint", "credential",
                                              "status", "method", "verificationReceiptId", "verifiedAt"}));
    EXPECT_EQ(view["providerId"], "quillmark-custom");
    EXPECT_EQ(view["verifiedAt"], "2026-03-01T08:00:00.500+00:00");
    // Compared as dumped text, which fixes the key order here too. The sample gives its binding
    // just a handle and a revision; state and kind are added by the view.
    EXPECT_EQ(view["credential"].dump(),
              R"({"handle":")" + kHandle.text() + R"(","revision":3,"state":"valid","kind":null})");
    // Shortening to the common name needs the dot and something after it. A longer word with the
    // same beginning, or a bare trailing dot, is shown unchanged.
    EXPECT_EQ(capability_activation_view(sample("quillmark-customer"))["providerId"], "quillmark-customer");
    EXPECT_EQ(capability_activation_view(sample("quillmark-custom."))["providerId"], "quillmark-custom.");
    a.credential.reset();
    EXPECT_TRUE(capability_activation_view(a)["credential"].is_null());
}

TEST(CapabilitySnapshotCredentials, AUsableCandidateIsTheWantedValidUnexpiredOne) {
    const auto now = *core::parse_rfc3339("2026-05-01T00:00:00+00:00");
    // The baseline has no expires_at, and the first case expects it to be usable: a credential
    // without an expiry does not count as expired.
    CredentialMetadata m;
    m.provider_or_connector_id = "pi.deepseek";
    m.kind = CredentialKind::api_key;
    m.state = CredentialState::valid;
    m.secret_present = true;
    // Each change gets the same now that the check uses, so the expiry limit is tested exactly:
    // one nanosecond later is usable, equal to now is not. The provider is compared in its stored
    // form, so "deepseek" does not stand for "pi.deepseek".
    const struct {
        const char* name;
        void (*change)(CredentialMetadata&, core::SystemTime);
        bool usable;
    } cases[] = {
        {"as wanted", [](CredentialMetadata&, core::SystemTime) {}, true},
        {"expiring later", [](CredentialMetadata& c, core::SystemTime t) { c.expires_at = t + std::chrono::nanoseconds(1); }, true},
        {"expiring now", [](CredentialMetadata& c, core::SystemTime t) { c.expires_at = t; }, false},
        {"another provider", [](CredentialMetadata& c, core::SystemTime) { c.provider_or_connector_id = "deepseek"; }, false},
        {"another kind", [](CredentialMetadata& c, core::SystemTime) { c.kind = CredentialKind::pi_credential_bundle; }, false},
        {"unverified", [](CredentialMetadata& c, core::SystemTime) { c.state = CredentialState::unverified; }, false},
        {"without its secret", [](CredentialMetadata& c, core::SystemTime) { c.secret_present = false; }, false},
    };
    for (const auto& c : cases) {
        CredentialMetadata candidate = m;
        c.change(candidate, now);
        EXPECT_EQ(is_usable_credential_candidate("pi.deepseek", "api_key", now, candidate), c.usable) << c.name;
    }
    const CredentialRevisionEntry entry{"pi.deepseek", kHandle, 3};
    // The first two entries each differ from the wanted one in a single field, the revision or the
    // provider. Cutting the span to those two removes the exact entry, and neither near miss may
    // count.
    const std::vector<CredentialRevisionEntry> entries{{"pi.deepseek", kHandle, 2}, {"pi.zhipu", kHandle, 3}, entry};
    EXPECT_TRUE(contains_credential_revision(entries, entry));
    EXPECT_FALSE(contains_credential_revision(std::span(entries).first(2), entry));
}

// ---------------------------------------------------------------- resolving and recording

class CapabilityResolveTest : public CredentialServiceTest {
protected:
    // The base fixture is set up first, then the one space under which record and resolve work.
    void SetUp() override {
        CredentialServiceTest::SetUp();
        add_data_space(kSpace);
    }

    // A credential of a model provider, stored as its runtime keeps it.
    CredentialMetadata model_credential(std::string_view provider, CredentialKind kind = CredentialKind::api_key) {
        // Stored under "pi." plus the name, while record and resolve get the bare name: "deepseek"
        // has to find the credential of "pi.deepseek".
        return save("pi." + std::string(provider), R"({"access":"at-0","refresh":"rt-0"})", true,
                    CredentialOwnerScope::provider("pi." + std::string(provider)), kind);
    }
    // The next valid revision of the credential: the refreshed secret saved,
    // then marked valid, as the runtime's write-back does it.
    CredentialMetadata renew(const CredentialMetadata& c, std::string_view secret) {
        // Pass the newest metadata: its revision goes along as the one the save is to replace. One
        // call moves the credential on by one revision, since marking it valid adds none; two
        // calls take revision 1 to 3.
        std::optional<SecretBytes> bytes(testing::secret_of(secret));
        auto saved = broker->save_credential_cas(c.owner_scope, c.provider_or_connector_id, std::nullopt, c.handle,
                                                 c.kind, bytes, c.revision);
        EXPECT_TRUE(saved.has_value()) << saved.error().text();
        auto valid = broker->mark_credential_valid(saved->handle, saved->revision);
        EXPECT_TRUE(valid.has_value()) << valid.error().text();
        return *valid;
    }
    // Records through the real entry point with a new receipt of the same capability, so the
    // receipt check passes and the outcome depends on the credential. The default model differs
    // from the one resolve asks for, so a hit by default also shows that the model does not
    // decide.
    ActivationResult<CapabilityActivation> record(CapabilityKind kind, std::string_view provider,
                                                  const CredentialMetadata& c,
                                                  std::optional<std::string> model = "model-a",
                                                  std::optional<std::string> endpoint = std::nullopt) {
        VerifiedActivationInput in;
        in.data_space_id = std::string(kSpace);
        in.capability = kind;
        in.provider_id = std::string(provider);
        in.model_id = std::move(model);
        in.endpoint_descriptor = std::move(endpoint);
        in.credential = CredentialBinding{c.handle, c.revision};
        in.receipt = CapabilityVerificationReceipt::fresh(kind);
        return record_verified_activation(database(), *broker, in);
    }
    // Builds the request from the credential's handle and revision as given. Passing older
    // metadata is how a test asks for a stale revision.
    ActivationResult<std::optional<CapabilityActivation>> resolve(CapabilityKind kind, std::string_view provider,
                                                                  const CredentialMetadata& c,
                                                                  std::optional<std::string> model = "model-b",
                                                                  std::optional<std::string> endpoint = std::nullopt) {
        CapabilityActivationRequest r;
        r.data_space_id = std::string(kSpace);
        r.provider_id = std::string(provider);
        r.model_id = std::move(model);
        r.endpoint_descriptor = std::move(endpoint);
        r.credential = CredentialBinding{c.handle, c.revision};
        r.capability = kind;
        return resolve_capability_activation(database(), *broker, r);
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    static int lines_with(std::string_view needle) {
        int n = 0;
        for (const auto& line : base::recent_log_lines()) n += line.find(needle) != std::string::npos;
        return n;
    }
};

TEST_F(CapabilityResolveTest, AVerifiedRowIsReturnedAsStoredForAnotherModelOfABuiltInProvider) {
    const auto c = model_credential("deepseek");
    auto recorded = record(CapabilityKind::pi, "deepseek", c, "model-a");
    ASSERT_TRUE(recorded) << capability_activation_error_text(recorded.error());
    EXPECT_TRUE(recorded->verification_receipt_id.starts_with("pi-minimal-"));
    // Kept so that the end of the test can show that a plain match does not touch the row.
    const std::string updated = column_of("updated_at", "deepseek");
    auto found = resolve(CapabilityKind::pi, "deepseek", c, "model-b");
    ASSERT_TRUE(found && *found);
    // The stored record comes back as it was verified, with "model-a", although "model-b" was
    // asked for.
    EXPECT_EQ((*found)->model_id, std::optional<std::string>("model-a"));
    EXPECT_EQ((*found)->config_fingerprint, recorded->config_fingerprint);
    EXPECT_EQ((*found)->verification_receipt_id, recorded->verification_receipt_id);
    EXPECT_EQ(column_of("updated_at", "deepseek"), updated);
}

TEST_F(CapabilityResolveTest, AStaleRevisionAnswersNoneWithoutReadingTheTable) {
    const auto c = model_credential("deepseek");
    ASSERT_TRUE(record(CapabilityKind::pi, "deepseek", c));
    // A copy from before the renewal. Its revision is the one in the activation row, so a lookup
    // that went by the row alone would find a match.
    CredentialMetadata stale = c;
    const auto current = renew(c, R"({"access":"at-1"})");
    // A table that cannot be read would be an error, were it read.
    db::testing::exec_unguarded(database(), "", "ALTER TABLE capability_activation_state RENAME TO moved_away");
    auto found = resolve(CapabilityKind::pi, "deepseek", stale);
    ASSERT_TRUE(found.has_value()) << found.error().detail;
    EXPECT_FALSE(found->has_value());
    // The counterpart: the current revision passes the credential check and reaches the renamed
    // table. The failure shows that the earlier empty answer was given before the table was read.
    auto failed = resolve(CapabilityKind::pi, "deepseek", current);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(capability_activation_error_text(failed.error()), "能力激活数据库失败");
}

TEST_F(CapabilityResolveTest, ARefreshedPiSignInCarriesItsActivationOverOnce) {
    qm::testing::FakeOAuthServer oauth;
    auto c = model_credential("anthropic", CredentialKind::pi_credential_bundle);
    // Two renewals take the credential from revision 1 to 3 before recording, so from_rev in the
    // log line is not simply the first revision.
    c = renew(renew(c, R"({"access":"at-0a"})"), R"({"access":"at-0b","refresh":"rt-fake-9876543210-secret"})");
    ASSERT_EQ(c.revision, 3);
    auto recorded = record(CapabilityKind::pi, "anthropic", c, "claude-x");
    ASSERT_TRUE(recorded) << capability_activation_error_text(recorded.error());
    const std::string created = column_of("created_at", "anthropic");

    // The runtime renews the sign-in at the authorization server twice
    // before the next use, writing each new bundle back.
    httplib::Client client(oauth.url(""));
    auto refresh = [&](const CredentialMetadata& from) {
        // The request uses the fake server's own token and client id. The credential passed in
        // matters only afterwards, when renew writes the answer back over it.
        auto answer = client.Post("/token", httplib::Params{{"grant_type", "refresh_token"},
                                                            {"refresh_token", oauth.refresh_token},
                                                            {"client_id", oauth.client_id}});
        EXPECT_TRUE(answer && answer->status == 200);
        // Without an answer an empty object is parsed, so the failed expectation above is reported
        // and no parse exception ends the test first.
        const auto tokens = nlohmann::json::parse(answer ? answer->body : "{}");
        return renew(from, nlohmann::json{{"access", tokens.value("access_token", "")},
                                          {"refresh", tokens.value("refresh_token", "")}}
                               .dump());
    };
    // Two refreshes in a row move the credential from 3 to 5 while the row stays at 3. The
    // carry-over must therefore bridge a gap of more than one revision.
    const auto refreshed = refresh(refresh(c));
    ASSERT_EQ(refreshed.revision, 5);
    EXPECT_EQ(oauth.token_requests().size(), 2u);

    const std::string line = "[activation] pi oauth refresh rebind provider=anthropic from_rev=3 to_rev=5";
    // The ring of recent lines is the process's: count what this test adds.
    const int before = lines_with("[activation] pi oauth refresh rebind");
    const int exact_before = lines_with(line);
    auto found = resolve(CapabilityKind::pi, "anthropic", refreshed, "claude-y");
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error().detail);
    // The general count and the exact one must both rise by one: together they show that a single
    // carry-over was logged and that it was the one from 3 to 5.
    EXPECT_EQ(lines_with("[activation] pi oauth refresh rebind"), before + 1);
    EXPECT_EQ(lines_with(line), exact_before + 1);
    EXPECT_EQ((*found)->credential, (CredentialBinding{refreshed.handle, 5}));
    // The verified model and receipt stay, since nothing was verified anew. Only the binding
    // moves, so the fingerprint must be the one computed from the recorded model and revision 5,
    // not from the model now asked for.
    EXPECT_EQ((*found)->model_id, std::optional<std::string>("claude-x"));
    EXPECT_EQ((*found)->verification_receipt_id, recorded->verification_receipt_id);
    EXPECT_EQ((*found)->config_fingerprint,
              capability_config_fingerprint(CapabilityKind::pi, "anthropic", "claude-x", std::nullopt,
                                            CredentialBinding{refreshed.handle, 5})
                  .config_fingerprint);
    // Read from the table, to show that the carry-over was written to the row and not just
    // returned. created_at stays, as with any replacing save.
    EXPECT_EQ(column_of("credential_revision", "anthropic"), "5");
    EXPECT_EQ(column_of("config_fingerprint", "anthropic"), (*found)->config_fingerprint);
    EXPECT_EQ(column_of("created_at", "anthropic"), created);

    // The next resolve finds it by a plain match and writes nothing.
    const std::string updated = column_of("updated_at", "anthropic");
    auto again = resolve(CapabilityKind::pi, "anthropic", refreshed, "claude-y");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(column_of("updated_at", "anthropic"), updated);
    EXPECT_EQ(lines_with("[activation] pi oauth refresh rebind"), before + 1);
}

TEST_F(CapabilityResolveTest, NothingElseIsCarriedOverToANewRevision) {
    struct Case {
        const char* name;
        CapabilityKind kind;
        std::string provider;  // as the activation names it
        std::string storage;   // as the credential store does
        CredentialKind credential_kind;
        std::optional<std::string> endpoint;
    };
    // Each case breaks one condition of the carry-over. The first has the wrong credential kind.
    // The second has the right kind but another capability. The third is a custom provider with an
    // endpoint. The last has no endpoint either, so just its provider id sets it apart from a
    // sign-in that is carried over. The providers differ, so the rows do not replace one another.
    const Case cases[] = {
        {"an API key", CapabilityKind::pi, "deepseek", "pi.deepseek", CredentialKind::api_key, std::nullopt},
        {"the OCR capability", CapabilityKind::ocr, "ocr.mineru", "ocr.mineru", CredentialKind::pi_credential_bundle,
         std::nullopt},
        {"a custom provider", CapabilityKind::pi, "quillmark-custom.p1", "pi.quillmark-custom.p1",
         CredentialKind::pi_credential_bundle, "openai-completions:http://127.0.0.1:9/v1/chat/completions"},
        {"a custom provider without its endpoint", CapabilityKind::pi, "quillmark-custom.p2",
         "pi.quillmark-custom.p2", CredentialKind::pi_credential_bundle, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = save(k.storage, "secret-0", true, CredentialOwnerScope::provider(k.storage), k.credential_kind);
        c = renew(c, "secret-1");
        ASSERT_TRUE(record(k.kind, k.provider, c, "m", k.endpoint));
        const std::string fingerprint = column_of("config_fingerprint", k.provider);
        // Two renewals past the recorded revision, the same gap that the carry-over test bridges,
        // so the gap cannot be the reason for the empty answer.
        const auto moved = renew(renew(c, "secret-2"), "secret-3");
        auto found = resolve(k.kind, k.provider, moved, "m", k.endpoint);
        // No activation is a successful empty answer, not an error. The row must also keep its old
        // revision and fingerprint, so a later resolve does not find it half moved.
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->has_value());
        EXPECT_EQ(column_of("credential_revision", k.provider), std::to_string(c.revision));
        EXPECT_EQ(column_of("config_fingerprint", k.provider), fingerprint);
    }
}

TEST_F(CapabilityResolveTest, ARowAheadOfTheRequestOrOfAnotherStatusIsNoActivation) {
    auto c = model_credential("anthropic", CredentialKind::pi_credential_bundle);
    const auto old = c;
    c = renew(c, "secret-1");
    ASSERT_TRUE(record(CapabilityKind::pi, "anthropic", c));
    // A rollback: the row is newer than what is asked for (and the old
    // revision is no longer the stored one).
    auto back = resolve(CapabilityKind::pi, "anthropic", old);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->has_value());
    // A row in another state does not rebind either.
    testing::set_activation_status(database(), kSpace, CapabilityKind::pi, "anthropic", "reconnect_required");
    // Kind, capability and provider would allow a carry-over to this revision, which leaves the
    // row's status as the reason it does not happen.
    const auto moved = renew(c, "secret-2");
    auto found = resolve(CapabilityKind::pi, "anthropic", moved);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
    EXPECT_EQ(column_of("credential_revision", "anthropic"), std::to_string(c.revision));
}

TEST_F(CapabilityResolveTest, RecordingNeedsTheReceiptOfItsCapabilityAndTheCurrentRevision) {
    const auto c = save("ocr.mineru", "sk-1");
    // Filled in by hand because record() makes a receipt that fits the capability, and this test
    // needs one that does not.
    VerifiedActivationInput in;
    in.data_space_id = std::string(kSpace);
    in.capability = CapabilityKind::ocr;
    in.provider_id = "ocr.mineru";
    in.credential = CredentialBinding{c.handle, c.revision};
    in.receipt = CapabilityVerificationReceipt::fresh(CapabilityKind::pi);
    auto wrong = record_verified_activation(database(), *broker, in);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(capability_activation_error_text(wrong.error()), "verification receipt does not match capability");

    // The key was replaced while it was being verified.
    in.receipt = CapabilityVerificationReceipt::fresh(CapabilityKind::ocr);
    EXPECT_TRUE(in.receipt.receipt_id.starts_with("ocr-minimal-"));
    // Saving the provider's key again makes the binding in the input outdated. The receipt now
    // fits, so the refusal comes from the credential check.
    save("ocr.mineru", "sk-2");
    auto stale = record_verified_activation(database(), *broker, in);
    ASSERT_FALSE(stale);
    EXPECT_EQ(capability_activation_error_text(stale.error()),
              "credential binding is not the current valid broker revision");
    // OCR keys belong to their provider id exactly.
    const auto pi_form = save("pi.ocr.paddle_vl", "sk-3");
    // For a model provider the "pi." form would be accepted. For OCR the stored id must equal the
    // activation's id, so "pi.ocr.paddle_vl" does not serve "ocr.paddle_vl", even with a current
    // revision.
    EXPECT_EQ(capability_activation_error_text(record(CapabilityKind::ocr, "ocr.paddle_vl", pi_form, std::nullopt).error()),
              "credential binding is not the current valid broker revision");
    EXPECT_EQ(row_count(), 0);
}

// ---------------------------------------------------------------- the command's steps

TEST_F(CapabilityResolveTest, TheCommandMapsTheCustomProviderAndTrimsTheId) {
    settings::Settings s;
    // The endpoint is written to the settings file because the command takes no settings as an
    // argument. The copy in s is made after the change, so the descriptor recorded below comes
    // from the same settings.
    auto written = settings::update_settings_file([&](settings::Settings& stored) -> std::expected<void, std::string> {
        stored.custom_llm_endpoint = "http://127.0.0.1:9/v1";
        s = stored;
        return {};
    });
    ASSERT_TRUE(written.has_value()) << written.error();
    const auto custom = save("pi.quillmark-custom.p1", "sk-c", true, CredentialOwnerScope::provider("pi.quillmark-custom.p1"));
    // Recorded under the full id "quillmark-custom.p1", while the descriptor is made from the
    // common name. The command must arrive at both from the common name and the credential's
    // handle.
    ASSERT_TRUE(record(CapabilityKind::pi, "quillmark-custom.p1", custom, "box",
                       settings::custom_provider_config_fingerprint("quillmark-custom", s)));
    const auto builtin = model_credential("deepseek");
    ASSERT_TRUE(record(CapabilityKind::pi, "deepseek", builtin));

    // The request carries no model, so a model in the answer comes from the stored row. A delta of
    // -1 asks for the revision before the current one.
    auto load = [&](CapabilityKind kind, std::string provider, const CredentialMetadata& c, int64_t delta = 0) {
        return load_v5_capability_activation(database(), *broker,
                                             {kind, std::move(provider), std::nullopt, c.handle.text(), c.revision + delta});
    };
    auto mapped = load(CapabilityKind::pi, "quillmark-custom", custom);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ((*mapped)["providerId"], "quillmark-custom");
    EXPECT_EQ((*mapped)["modelId"], "box");
    auto trimmed = load(CapabilityKind::pi, " \tdeepseek\n", builtin);
    ASSERT_TRUE(trimmed) << trimmed.error();
    EXPECT_EQ((*trimmed)["providerId"], "deepseek");
    // A revision that is not current gives a JSON null as a successful result; the caller has to
    // tell it apart from an error.
    EXPECT_TRUE(load(CapabilityKind::pi, "deepseek", builtin, -1).value().is_null());
    // The credential exists and is current but belongs to "pi.deepseek". Under the common custom
    // name it is refused with its own message and not answered with null.
    EXPECT_EQ(load(CapabilityKind::pi, "quillmark-custom", builtin).error(), "该凭据不属于自建模型通道");
    // A well-formed handle that was never stored and a text that is no handle at all give two
    // different messages, so parsing and lookup fail separately.
    EXPECT_EQ(load_v5_capability_activation(database(), *broker,
                                            {CapabilityKind::pi, "quillmark-custom", std::nullopt,
                                             CredentialHandle::generate().text(), 1})
                  .error(),
              "v5 凭据不存在");
    EXPECT_EQ(load_v5_capability_activation(database(), *broker, {CapabilityKind::pi, "deepseek", std::nullopt, "x", 1})
                  .error(),
              "v5 凭据 handle 无效");
}

}  // namespace
}  // namespace qm::credentials
