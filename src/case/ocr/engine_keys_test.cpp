/*
 * Checks when an engine key may be used, against a shared test database and the credential
 * fixture. A table pairs states of the stored credential with states of its activation row and
 * asks both resolve_ocr_engine_secret and ready_ocr_key_stamp, which must agree. A separate test
 * covers the broker cell: a failed opening is retried, and concurrent first users share one
 * context. SetUp installs an opener that leads to the test database, and TearDown takes it away
 * again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/core/hash.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "case/ocr/engine_keys.h"

namespace qm::ocr {
namespace {

namespace cr = credentials;

constexpr std::string_view kDataSpace = "6a0c2f6e-0000-4000-8000-0000000000c1";
constexpr std::string_view kKey = "ocr.paddle_vl";

class EngineKeys : public cr::testing::CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        auto conn = database().acquire();
        ASSERT_TRUE(conn.has_value());
        // The database is shared between tests, so the row may be there already; OR IGNORE keeps
        // that from failing.
        ASSERT_TRUE((*conn)->execute("INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES (?, 'personal', "
                                     "'2026-01-01T00:00:00+00:00')",
                                     std::string(kDataSpace)));
        // Removes activations left by an earlier test, which would otherwise make a "none" case
        // look bound.
        ASSERT_TRUE((*conn)->execute("DELETE FROM capability_activation_state WHERE capability_id = 'ocr'"));
        // Also empties the process-wide cell, so no context from an earlier test is reused.
        set_default_ocr_broker_opener([this]() -> std::expected<OcrBrokerContext, std::string> {
            ++opened;
            return OcrBrokerContext{database(), std::string(kDataSpace)};
        });
    }
    // The opener captures this fixture, so it has to go before the fixture is destroyed.
    void TearDown() override { set_default_ocr_broker_opener(nullptr); }

    static db::V5Database& database() { return db::testing::shared_business_database(); }

    // Stores an activation that matches the credential unless told otherwise: other_handle binds
    // it to a freshly generated handle, and revision_delta shifts the revision, so 1 binds it to
    // the one after the stored credential's.
    void activate(const cr::CredentialMetadata& c, std::string status = "verified", bool other_handle = false,
                  std::int64_t revision_delta = 0) {
        auto a = cr::testing::verified_activation(std::string(kDataSpace), cr::CapabilityKind::ocr, kKey, std::nullopt,
                                                  std::nullopt, c, "receipt-1", "2026-01-01T00:00:00+00:00");
        a.config_fingerprint = core::sha256_hex("ocr");
        a.credential = cr::CredentialBinding{other_handle ? cr::CredentialHandle::generate() : c.handle,
                                             c.revision + revision_delta};
        cr::testing::store_activation(database(), a);
        // The row is first stored as verified and then changed, so a case with another status
        // differs from the good one in that respect alone.
        if (status != "verified") cr::testing::set_activation_status(database(), kDataSpace, cr::CapabilityKind::ocr, kKey, status);
    }

    std::atomic<int> opened{0};
};

enum class Stored { None, Unverified, Verified };
// One good binding and the ways to miss it: no row, the wrong handle, the wrong revision, or a
// right binding whose status is no longer verified.
enum class Row { None, Bound, OtherHandle, OtherRevision, Reconnect };
struct KeyCase {
    const char* name;
    Stored stored;
    Row row;
    std::string_view resolved;  // the secret, or the failure's beginning
    bool ready;
};

class EngineKeyCases : public EngineKeys, public ::testing::WithParamInterface<KeyCase> {};

// The key and its activation against what the engines may use: the secret
// through a lease only when the "ocr" row is verified and bound to exactly
// the stored credential; readiness (the route's flags, the breaker's key)
// says the same.
TEST_P(EngineKeyCases, TheSecretNeedsAVerifiedActivationBoundToTheCredential) {
    const KeyCase& c = GetParam();
    ASSERT_TRUE(broker.has_value());
    if (c.stored != Stored::None) {
        // The blanks and the line feed around the key are deliberate: the expected secret has
        // none, so this also covers the trimming.
        const auto saved = save(kKey, "  sk-paddle-secret\n", c.stored == Stored::Verified);
        switch (c.row) {
            case Row::None: break;
            case Row::Bound: activate(saved); break;
            case Row::OtherHandle: activate(saved, "verified", true); break;
            case Row::OtherRevision: activate(saved, "verified", false, 1); break;
            case Row::Reconnect: activate(saved, "reconnect_required"); break;
        }
    }
    // The null cell selects the process-wide one, and so the opener from SetUp.
    auto secret = resolve_ocr_engine_secret(OcrCredentialSource{std::string(kKey), nullptr});
    if (c.ready) {
        ASSERT_TRUE(secret.has_value()) << secret.error().message;
        EXPECT_EQ(*secret, c.resolved);
    } else {
        ASSERT_FALSE(secret.has_value());
        EXPECT_TRUE(secret.error().message.starts_with(c.resolved)) << secret.error().message;
        // A failure message must not carry any part of the stored key.
        EXPECT_EQ(secret.error().message.find("sk-paddle"), std::string::npos);
    }
    auto stamp = ready_ocr_key_stamp(kKey);
    // Not being ready is an answer and not an error, so the call itself succeeds in every row of
    // the table.
    ASSERT_TRUE(stamp.has_value()) << stamp.error();
    EXPECT_EQ(stamp->has_value(), c.ready);
    if (c.ready) {
        // The time given to the activation in activate, which shows that the stamp is taken from
        // the activation.
        EXPECT_EQ((*stamp)->verified_at, "2026-01-01T00:00:00+00:00");
        // A second resolution takes a lease of its own.
        EXPECT_EQ(resolve_ocr_engine_secret(OcrCredentialSource{std::string(kKey), nullptr}).value_or(""),
                  "sk-paddle-secret");
    }
}

// In the failing rows the text is only the beginning of the message. Each row but the last breaks
// one condition, in the order in which the resolution checks them.
const KeyCase kKeyCases[] = {
    {"NoKeyStored", Stored::None, Row::None, "credential_missing: ocr.paddle_vl", false},
    {"KeyNeverProven", Stored::Unverified, Row::None, "credential_not_ready: ocr.paddle_vl", false},
    {"ProvenNeverActivated", Stored::Verified, Row::None, "activation_required: ocr.paddle_vl", false},
    {"ActivationOfAnotherCredential", Stored::Verified, Row::OtherHandle, "activation_required: ocr.paddle_vl", false},
    {"ActivationOfAnotherRevision", Stored::Verified, Row::OtherRevision, "activation_required: ocr.paddle_vl",
     false},
    {"ActivationWaitingForReconnect", Stored::Verified, Row::Reconnect, "activation_required: ocr.paddle_vl", false},
    {"BoundActivation", Stored::Verified, Row::Bound, "sk-paddle-secret", true},
};
INSTANTIATE_TEST_SUITE_P(Table, EngineKeyCases, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST_F(EngineKeys, AFailedContextIsNotKeptAndConcurrentFirstUsersBuildItOnce) {
    // Counts the openings: the first one fails, and later ones succeed after a pause long enough
    // for the other threads to arrive while the cell is still being filled.
    std::atomic<int> calls{0};
    auto cell = std::make_shared<OcrBrokerCell>([&]() -> std::expected<OcrBrokerContext, std::string> {
        if (calls.fetch_add(1) == 0) return std::unexpected(std::string("打开 OCR v5 数据库失败: 没有数据库"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return OcrBrokerContext{database(), std::string(kDataSpace)};
    });
    // Carries its own cell, so the opener from SetUp plays no part here.
    const OcrCredentialSource source{std::string(kKey), cell};
    auto first = resolve_ocr_engine_secret(source);
    ASSERT_FALSE(first.has_value());
    // No key is stored either, yet the database error is reported, because the context is opened
    // before the credential is looked up.
    EXPECT_EQ(first.error().message, "打开 OCR v5 数据库失败: 没有数据库");
    EXPECT_FALSE(cell->filled());

    std::vector<std::thread> users;
    std::atomic<int> missing{0};
    for (int i = 0; i < 4; ++i)
        users.emplace_back([&] {
            auto r = resolve_ocr_engine_secret(source);
            // This message can only come after the context was obtained, so four of them show that
            // each thread got past the cell.
            if (!r && r.error().message.starts_with("credential_missing: ")) ++missing;
        });
    for (auto& t : users) t.join();
    EXPECT_TRUE(cell->filled());
    EXPECT_EQ(calls.load(), 2);  // the failed build, then one for all four
    EXPECT_EQ(missing.load(), 4);
}

}  // namespace
}  // namespace qm::ocr
