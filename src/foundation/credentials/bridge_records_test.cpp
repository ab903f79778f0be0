/*
 * Checks the bridge credential records from validation to use: field checks, parsing of states and
 * owner scopes, consumer access rules, conversion of database rows, and leases that give up their
 * secret once. The parsing and policy tests are tables of inputs with exact expected errors, so
 * wording and check order are part of what is fixed here. Row tests go through BridgeRowTest,
 * which lets SQLite evaluate literal columns instead of creating tables. Lease tests go through
 * BridgeLeaseTest, whose manual clock moves only when a test advances it.
 */
#include "foundation/credentials/bridge_records.h"

#include <gtest/gtest.h>

#include "fs_test_support.h"

namespace qm::credentials {
namespace {

using Kind = CredentialBridgeError::Kind;
using namespace std::chrono_literals;

TEST(BridgeBoundedText, LengthAndControlCharacters) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The limit is 512: a text of that length passes and one more character fails. The non-ASCII
    // rows tell C1 controls (U+0085, U+009F) from U+00A0, which must pass. The split literal after
    // \x7f stops the hex escape from swallowing the b, and the explicit length 3 keeps the
    // embedded NUL, which would otherwise end the string at "a".
    const std::vector<Case> cases = {
        {std::string(512, 'h'), true},
        {std::string(513, 'h'), false},
        {"", false},
        {"a\tb", false},
        {"a\u0085b", false},       // C1 control
        {"a\u00a0b", true},        // no-break space is not a control
        {"a\x7f" "b", false},
        {"a\u009fb", false},
        {"\xe5\x8d\xb7宗", true},
        {"bad\xff", false},        // not UTF-8
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        auto r = check_bridge_handle(c.text);
        EXPECT_EQ(r.has_value(), c.valid) << c.text;
        if (!r) {
            EXPECT_EQ(r.error().kind, Kind::InvalidField);
            EXPECT_EQ(r.error().text(), "凭据字段无效: handle");
        }
    }
    // The consumer check reports the same error shape, with its own field name after the colon.
    EXPECT_EQ(check_bridge_consumer_name("").error().text(), "凭据字段无效: consumer");
}

TEST(BridgeStates, AllNamesRoundTripAndUnknownIsCorrupt) {
    // Casting the counter visits the states from 0 up to legacy_system_failed. A state placed
    // after that one in the enum would not be visited unless this bound moves too.
    for (int i = 0; i <= static_cast<int>(BridgeCredentialState::legacy_system_failed); ++i) {
        const auto s = static_cast<BridgeCredentialState>(i);
        auto parsed = parse_bridge_credential_state(bridge_credential_state_text(s));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, s);
    }
    // Matching is case-sensitive, and the rejected text is repeated in the error.
    auto bad = parse_bridge_credential_state("Valid");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "凭据 metadata 损坏: unknown credential state: Valid");
}

TEST(BridgeOwnerScopeText, ParsingCases) {
    using S = BridgeOwnerScope::Scope;
    struct Case {
        std::string text;
        std::optional<S> scope;
        // Holds the expected id when scope is set, otherwise the expected error text.
        std::string id_or_error;
    };
    // The text splits at the first colon, so "connector:mcp:a:b" gives the id "mcp:a:b" with its
    // own colons intact. Three failures are kept apart: no colon and not "global", a known prefix
    // with an empty or control-character id, and an unknown prefix. "global:x" falls in the last
    // group because global takes no id.
    const std::vector<Case> cases = {
        {"global", S::Global, ""},
        {"provider:pi.deepseek", S::Provider, "pi.deepseek"},
        {"connector:mcp:a:b", S::Connector, "mcp:a:b"},
        {"workspace:w", S::Workspace, "w"},
        {"case:c1", S::Case, "c1"},
        {"device_group:g", S::DeviceGroup, "g"},
        {"team:t", S::Team, "t"},
        {"Global", std::nullopt, "invalid owner scope"},
        {"", std::nullopt, "invalid owner scope"},
        {"provider:", std::nullopt, "invalid owner scope id"},
        {"provider:a\nb", std::nullopt, "invalid owner scope id"},
        {"device:x", std::nullopt, "unknown owner scope"},
        {"Provider:x", std::nullopt, "unknown owner scope"},
        {"global:x", std::nullopt, "unknown owner scope"},
    };
    for (const Case& c : cases) {
        auto r = parse_bridge_owner_scope(c.text);
        if (c.scope) {
            // The streamed r.error() is evaluated only when the assertion fails, so it is not
            // reached on a result that holds a value.
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
            EXPECT_EQ(r->scope, *c.scope) << c.text;
            EXPECT_EQ(r->id, c.id_or_error) << c.text;
            // Formatting the parsed scope must give back the exact input, which matters because
            // scopes are stored as text.
            EXPECT_EQ(bridge_owner_scope_text(*r), c.text);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().kind, Kind::MetadataCorrupt) << c.text;
            // text_value is the bare reason; the prefix seen in other tests is added by text().
            EXPECT_EQ(r.error().text_value, c.id_or_error) << c.text;
        }
    }
}

TEST(BridgeConsumerPolicy, TableOfCases) {
    using C = BridgeConsumer;
    struct Case {
        C consumer;
        const char* sid;
        const char* pid;
        bool allowed;
    };
    // A row is allowed only if both the inventory id and the provider id suit the consumer. For
    // example, llm_provider accepts "settings:openai_key" with "llm.openai" but refuses the same
    // key with "ocr.openai". Some consumers match by prefix and others by exact value, which the
    // near misses such as "settings:yuandian_api_key2" and "team.x" pin down. For mcp_transport
    // the inventory id must end in headers or env; "settings:mcp:headers" passes although it has
    // no server segment.
    const std::vector<Case> cases = {
        {C::llm_provider, "settings:openai_key", "llm.openai", true},
        {C::llm_provider, "settings:openai_key", "ocr.openai", false},
        {C::llm_provider, "Settings:openai_key", "llm.openai", false},
        {C::ocr_provider, "settings:ocr", "ocr.textin", true},
        {C::ocr_provider, "pi:ocr", "ocr.textin", false},
        {C::yuandian_connector, "settings:yuandian_api_key", "connector.yuandian", true},
        {C::yuandian_connector, "settings:yuandian_api_key2", "connector.yuandian", false},
        {C::yuandian_connector, "settings:yuandian_api_key", "connector.yuandian.x", false},
        {C::courier_connector, "settings:kuaidi100_key", "connector.kuaidi100", true},
        {C::courier_connector, "settings:kuaidi100_key", "connector.yuandian", false},
        {C::feishu_connector, "settings:feishu_webhook_url", "feishu.bot", true},
        {C::feishu_connector, "settings:feishu_app_token", "feishu.app", true},
        {C::feishu_connector, "settings:feishu_app_secret", "feishu.app", false},
        {C::feishu_connector, "settings:feishu_webhook_url", "lark.bot", false},
        {C::mcp_transport, "settings:mcp:server1:headers", "mcp:server1", true},
        {C::mcp_transport, "settings:mcp:a:b:c:env", "mcp:a", true},
        {C::mcp_transport, "settings:mcp:headers", "mcp:x", true},
        {C::mcp_transport, "settings:mcp:server1:args", "mcp:server1", false},
        {C::mcp_transport, "settings:mcp:server1:headers:x", "mcp:server1", false},
        {C::mcp_transport, "settings:mcp:server1:Headers", "mcp:server1", false},
        {C::mcp_transport, "settings:mcp:server1:env", "mcp.server1", false},
        {C::pi_provider_auth, "pi:deepseek", "pi.deepseek", true},
        {C::pi_provider_run, "pi:deepseek", "pi.deepseek", true},
        {C::pi_provider_run, "pi:deepseek", "llm.deepseek", false},
        {C::network_research, "network_research:tavily", "research.tavily", true},
        {C::network_research, "network_research:tavily", "pi.tavily", false},
        {C::team_transport, "settings:team:key", "team", true},
        {C::team_transport, "settings:team:key", "team.x", false},
        {C::team_transport, "settings:team:key", "teams", false},
        {C::team_transport, "settings:teamkey", "team", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bridge_consumer_may_access(c.consumer, c.sid, c.pid), c.allowed)
            << bridge_consumer_name(c.consumer) << " " << c.sid << " " << c.pid;
    }
    // The checked form turns a refusal into an error naming the consumer and the provider id; the
    // inventory id is left out of the text.
    auto denied = check_bridge_consumer_access(C::team_transport, "settings:team:key", "team.x");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().text(), "凭据消费方 team_transport 不允许访问 team.x");
    EXPECT_TRUE(check_bridge_consumer_access(C::team_transport, "settings:team:key", "team").has_value());
}

// Gives each test a fresh database in its own temporary folder, used only to evaluate SELECT
// expressions into rows.
class BridgeRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db::Connection::open(dir / "rows.sqlite", db::OpenMode{});
        ASSERT_TRUE(c.has_value());
        conn.emplace(std::move(*c));
    }
    // One row whose columns are the given SQL expressions.
    db::Statement select(const std::string& columns) {
        // The statement is stepped once before it is returned, so it already stands on its single
        // row and the converters can read columns directly. EXPECT is used because gtest's ASSERT
        // macros cannot return from a function that has a result.
        auto stmt = conn->prepare_uncached("SELECT " + columns);
        EXPECT_TRUE(stmt.has_value()) << columns;
        auto stepped = stmt->step();
        EXPECT_TRUE(stepped.has_value() && *stepped);
        return std::move(*stmt);
    }
    // Members are destroyed in reverse order, so conn goes before the folder that holds its file.
    qm::testing::TempDir dir;
    std::optional<db::Connection> conn;
};

// Arguments are SQL expressions, not values: text needs its own single quotes, and an expression
// such as char(10) can build characters that are awkward to write in a literal.
std::string metadata_columns(const std::string& handle, const std::string& kind, const std::string& scope,
                             const std::string& state, const std::string& secret_present = "1") {
    return handle + " AS handle, 'feishu.bot' AS provider_or_connector_id, " + kind + " AS kind, " + scope +
           " AS owner_scope, 2 AS revision, " + state + " AS state, " + secret_present +
           " AS secret_present, 1000 AS created_at_ms, 2000 AS updated_at_ms";
}

TEST_F(BridgeRowTest, MetadataRowConverts) {
    auto row = select(metadata_columns("'h-1'", "'webhook_secret'", "'connector:feishu.bot'", "'valid'"));
    auto rec = bridge_record_from_row(row);
    ASSERT_TRUE(rec.has_value()) << rec.error().text();
    EXPECT_EQ(rec->handle, "h-1");
    EXPECT_EQ(rec->provider_or_connector_id, "feishu.bot");
    EXPECT_EQ(rec->kind, BridgeCredentialKind::webhook_secret);
    EXPECT_EQ(rec->owner_scope.scope, BridgeOwnerScope::Scope::Connector);
    EXPECT_EQ(rec->owner_scope.id, "feishu.bot");
    EXPECT_EQ(rec->revision, 2);
    EXPECT_EQ(rec->state, BridgeCredentialState::valid);
    EXPECT_TRUE(rec->secret_present);
    EXPECT_EQ(rec->created_at_ms, 1000);
    EXPECT_EQ(rec->updated_at_ms, 2000);

    // Only the value 1 counts as present; 2 converts without error but reads as false.
    auto not_one = select(metadata_columns("'h-1'", "'api_key'", "'global'", "'valid'", "2"));
    EXPECT_FALSE(bridge_record_from_row(not_one)->secret_present);
}

TEST_F(BridgeRowTest, CorruptMetadataTextsFirstFailureWins) {
    struct Case {
        std::string handle, kind, scope, state;
        std::string error;
    };
    // Each row leaves the later columns bad as well, so the error shows which check ran first:
    // handle, kind, owner scope, then state. The first row is wrong in all four columns and must
    // report only the handle.
    const std::vector<Case> cases = {
        {"''", "'bogus'", "'nope'", "'bad'", "凭据 metadata 损坏: invalid handle"},
        {"'a' || char(10) || 'b'", "'api_key'", "'global'", "'valid'", "凭据 metadata 损坏: invalid handle"},
        {"'h'", "'feishu_webhook_url'", "'nope'", "'bad'", "凭据 metadata 损坏: unknown credential kind: feishu_webhook_url"},
        {"'h'", "'api_key'", "'device:x'", "'bad'", "凭据 metadata 损坏: unknown owner scope"},
        {"'h'", "'api_key'", "'provider:'", "'bad'", "凭据 metadata 损坏: invalid owner scope id"},
        {"'h'", "'api_key'", "'global'", "'missing'", "凭据 metadata 损坏: unknown credential state: missing"},
    };
    for (const Case& c : cases) {
        auto row = select(metadata_columns(c.handle, c.kind, c.scope, c.state));
        auto rec = bridge_record_from_row(row);
        ASSERT_FALSE(rec.has_value()) << c.error;
        EXPECT_EQ(rec.error().kind, Kind::MetadataCorrupt);
        EXPECT_EQ(rec.error().text(), c.error);
    }
    // An absent column is a Database error, not MetadataCorrupt, because the read itself fails
    // before any text can be judged.
    auto missing = select("'h' AS handle");
    auto rec = bridge_record_from_row(missing);
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error().kind, Kind::Database);
}

TEST_F(BridgeRowTest, JournalRows) {
    // Ends with a comma so that each case can append the handle, revision and authenticated
    // columns it varies.
    const std::string base =
        "'settings:feishu_webhook_url' AS stable_inventory_id, 'feishu.bot' AS provider_or_connector_id, "
        "'webhook_secret' AS kind, 'global' AS owner_scope, ";
    // A NULL revision becomes an empty optional instead of 0 or an error.
    auto with_null = select(base + "'h' AS handle, NULL AS revision, 1 AS authenticated");
    auto entry = journal_entry_from_row(with_null);
    ASSERT_TRUE(entry.has_value()) << entry.error().text();
    EXPECT_EQ(entry->stable_inventory_id, "settings:feishu_webhook_url");
    EXPECT_FALSE(entry->revision.has_value());
    EXPECT_TRUE(entry->authenticated);
    EXPECT_EQ(entry->owner_scope.scope, BridgeOwnerScope::Scope::Global);

    auto with_rev = select(base + "'h' AS handle, 7 AS revision, 0 AS authenticated");
    // The same row is converted twice, which works only while the conversion leaves the statement
    // on its row.
    EXPECT_EQ(journal_entry_from_row(with_rev)->revision, 7);
    EXPECT_FALSE(journal_entry_from_row(with_rev)->authenticated);

    // The message says "journal handle", which tells this failure from a bad handle in a metadata
    // row.
    auto bad_handle = select(base + "'' AS handle, 7 AS revision, 0 AS authenticated");
    EXPECT_EQ(journal_entry_from_row(bad_handle).error().text(), "凭据 metadata 损坏: invalid journal handle");
}

TEST(BridgeLeaseRequestTest, InventoryIdBoundsAndCheckOrder) {
    const auto at = core::SteadyTime{} + 30s;
    // The inventory id may be 1024 characters long, twice the limit for handles.
    EXPECT_TRUE(new_bridge_lease_request(BridgeConsumer::feishu_connector, std::string(1024, 's'), "feishu.bot", "h",
                                         1, at)
                    .has_value());
    // The provider id is empty here too, yet the inventory id is the one reported, so it is
    // checked first.
    auto too_long = new_bridge_lease_request(BridgeConsumer::feishu_connector, std::string(1025, 's'), "", "h", 1, at);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().text(), "凭据字段无效: stable_inventory_id");
    auto bad_pid = new_bridge_lease_request(BridgeConsumer::feishu_connector, "settings:x", "", "h", 1, at);
    EXPECT_EQ(bad_pid.error().text(), "凭据字段无效: provider_or_connector_id");
}

TEST(BridgeLeaseBindingTest, BuildAndCompare) {
    EXPECT_EQ(new_bridge_lease_binding("feishu_connector", "feishu.bot", "h", 0).error().text(),
              "凭据字段无效: revision must be positive");
    // Provider id, handle and revision are all invalid; the provider id must win.
    EXPECT_EQ(new_bridge_lease_binding("feishu_connector", "", "", 0).error().text(),
              "凭据字段无效: provider_or_connector_id");
    EXPECT_EQ(new_bridge_lease_binding("feishu_connector", "feishu.bot", "", 1).error().text(),
              "凭据字段无效: handle");
    EXPECT_EQ(new_bridge_lease_binding("", "feishu.bot", "h", 1).error().text(), "凭据字段无效: consumer");

    const BridgeLeaseBinding base = *new_bridge_lease_binding("feishu_connector", "feishu.bot", "h", 1);
    // Fields are compared in the order consumer, provider id, handle, revision. Each row but the
    // last also differs in later fields, so only the first difference may be named. The third row
    // shows that handles are compared with case.
    std::vector<std::pair<BridgeLeaseBinding, std::string>> cases = {
        {{"llm_provider", "x", "x", 9}, "consumer"},
        {{"feishu_connector", "feishu.bot2", "x", 9}, "provider_or_connector_id"},
        {{"feishu_connector", "feishu.bot", "H", 9}, "handle"},
        {{"feishu_connector", "feishu.bot", "h", 2}, "revision"},
    };
    for (const auto& [other, field] : cases) {
        auto r = check_bridge_lease_binding(base, other);
        ASSERT_FALSE(r.has_value()) << field;
        EXPECT_EQ(r.error().text(), "SecretLease binding 不匹配: " + field);
    }
    EXPECT_TRUE(check_bridge_lease_binding(base, base).has_value());
}

// Builds leases that share one binding and expire 30 seconds after the manual clock's current
// time.
class BridgeLeaseTest : public ::testing::Test {
protected:
    BridgeSecretLease make(std::string_view secret) {
        // The view's length is used, so the secret carries no terminating NUL.
        const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                                         secret.size());
        return BridgeSecretLease(binding, clock.steady_now() + 30s, SecretBytes(bytes));
    }
    core::ManualClock clock;
    BridgeLeaseBinding binding{"feishu_connector", "feishu.bot", "h", 3};
};

TEST_F(BridgeLeaseTest, ConsumedOnceAndMismatchLeavesItUsable) {
    BridgeSecretLease lease = make("https://open.feishu.cn/hook/x");
    BridgeLeaseBinding other = binding;
    other.revision = 4;
    // A wrong binding must not use up the lease, or one mistaken call would cost the rightful
    // holder its secret.
    auto mismatch = consume_bridge_lease(lease, other, clock);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().text(), "SecretLease binding 不匹配: revision");
    EXPECT_FALSE(lease.consumed());

    // At 29 of 30 seconds the lease is still good.
    clock.advance(29s);
    auto ok = consume_bridge_lease(lease, binding, clock);
    // Two results are nested: the outer one reports lease failures, the inner one whether the
    // secret was valid UTF-8.
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(ok->has_value());
    const auto text = (*ok)->bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), text.size()), "https://open.feishu.cn/hook/x");
    EXPECT_TRUE(lease.consumed());
    EXPECT_EQ(lease.secret_size(), 0u);

    auto twice = consume_bridge_lease(lease, binding, clock);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().text(), "SecretLease 已消费");
}

TEST_F(BridgeLeaseTest, ExpiryAtTheDeadlineConsumesAndWipes) {
    BridgeSecretLease lease = make("secret");
    // Exactly 30 seconds already counts as expired; the deadline itself is outside the valid time.
    clock.advance(30s);
    auto expired = consume_bridge_lease(lease, binding, clock);
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(expired.error().text(), "SecretLease 已过期");
    EXPECT_TRUE(lease.consumed());
    EXPECT_EQ(lease.secret_size(), 0u);
    // The second attempt reports consumed, not expired, so the consumed check comes before the
    // deadline check.
    EXPECT_EQ(consume_bridge_lease(lease, binding, clock).error().kind, Kind::LeaseConsumed);
}

TEST_F(BridgeLeaseTest, InvalidUtf8IsAFailureTextAndStillConsumes) {
    BridgeSecretLease lease = make("\xff\xfe");
    auto r = consume_bridge_lease(lease, binding, clock);
    // The lease itself was good, so the outer result succeeds and the bad bytes surface as the
    // inner error. The secret is spent and wiped all the same, so a retry cannot read it.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), "credential material 不是有效 UTF-8");
    EXPECT_TRUE(lease.consumed());
    EXPECT_EQ(lease.secret_size(), 0u);
}

}  // namespace
}  // namespace qm::credentials
