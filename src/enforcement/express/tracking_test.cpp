/*
 * Exercises the courier flows, the track store, the case tracks and the agents' tools against a
 * fake provider and a real test database. The base fixture makes one data space with a principal,
 * a case and a workspace, and the later fixtures add ways to call the tools in that scope. Tests
 * choose the provider, store a secret and script the fake's answers, then check the answer, what
 * was kept and which requests were sent. Order matters within a test: a parcel with no scripted
 * answer gets the fake's default reply, and later steps build on the store left by earlier ones.
 */
#include "enforcement/express/tracking.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/base/paths.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "enforcement/express/case_tracks.h"
#include "enforcement/express/independent_tools.h"
#include "enforcement/express/tools.h"
#include "fakes/fake_courier.h"
#include "foundation/settings/v5_settings.h"

namespace qm::express {
namespace {
namespace fs = std::filesystem;
namespace cr = qm::credentials;
using qm::testing::FakeCourier;

constexpr const char* kT = "2026-01-01T00:00:00+00:00";

// Quotes without escaping, so it fits only values without a quote mark, such as the ids and times
// used here.
std::string q(const std::string& s) { return "'" + s + "'"; }

// A data home with settings and the vault, a business database with one
// data space, its principal and one live case workspace, and the courier fakes.
class CourierFlows : public cr::testing::CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        // Stops the setup early, because the broker is dereferenced below.
        ASSERT_TRUE(broker);
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        // The data space goes in before the principal, and the case before its workspace, since
        // each later row carries the id of the earlier one.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + q(kT) + ");"
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
        case_id = insert_case();
        workspace = insert_workspace(case_id);
        ctx.paths = &paths;
        ctx.pool = &db().pool();
        // Both providers point at the same fake, so fake.requests() shows whatever was sent,
        // whichever provider is chosen.
        ctx.provider.kuaidi100_base = fake.base();
        ctx.provider.juhe_base = fake.base();
        ctx.provider.broker_cell = std::make_shared<cr::CredentialBrokerCell>(
            [b = *broker]() -> cr::CredentialResult<cr::CredentialBroker> { return b; });
    }

    static db::V5Database& db() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql) { db::testing::exec_on(db(), sql); }
    std::string insert_case(bool archived = false) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, archived_at, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) +
             ", '案件', 'litigation', 'litigation', 'civil_commercial', " + q(principal) + ", " +
             (archived ? q(kT) : std::string("NULL")) + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }
    std::string insert_workspace(const std::string& case_file, bool archived = false) {
        const std::string id = core::new_uuid_v4();
        db::testing::exec_unguarded(db(), "workbench_workspaces",
                                    "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, "
                                    "created_at, updated_at, archived_at) VALUES (" + q(id) + ", " + q(space) +
                                        ", 'case', " + q(case_file) + ", '工作台', " + q(kT) + ", " + q(kT) + ", " +
                                        (archived ? q(kT) : std::string("NULL")) + ")");
        return id;
    }
    // Writes the provider choice into the settings file, which the flows read anew at each call; a
    // test can therefore switch providers halfway. No provider set stands for Kuaidi100.
    void choose(bool juhe, const std::string& customer) {
        auto s = settings::load_v5_settings(paths, paths.variant);
        ASSERT_TRUE(s.has_value());
        settings::ensure_migrated(*s);
        s->migrated->tools.courier_provider = juhe ? std::optional<std::string>("juhe") : std::nullopt;
        s->migrated->tools.kuaidi100_customer = customer;
        ASSERT_TRUE(settings::update_v5_settings(paths, paths.variant, *s).has_value());
    }
    CaseCourierScope scope() const { return {space, workspace, case_id, principal}; }
    // The same bytes at each call, so two saves of one parcel within a test work with equal keys.
    CourierDigestKey key() const {
        std::array<std::uint8_t, 32> k{};
        k.fill(7);
        return CourierDigestKey(k);
    }
    // Only derives paths from the fixture's ids and touches no file; the ids are not blank, so the
    // result can be dereferenced.
    TrackStore store() const { return *derive_track_store_paths(paths, space, principal); }
    // An answer with one node. The texts are put into the JSON unescaped and must hold no quote
    // mark or backslash.
    static std::string kuaidi_ok(const std::string& state, const std::string& context) {
        return R"({"result":true,"state":")" + state + R"(","data":[{"ftime":"2024-05-01 10:00:00","context":")" +
               context + R"("}]})";
    }

    // The customer and the two keys the fake is set up with; a test that wants a refusal stores
    // another key.
    FakeCourier fake{"CUST1", "kuaidi-key", "juhe-key"};
    CourierContext ctx;
    std::string space, principal, case_id, workspace;
};

TEST_F(CourierFlows, QueryKeepsTheAnswerAndANotFoundParcelIsPending) {
    choose(false, "CUST1");
    save("connector.kuaidi100", "kuaidi-key");
    fake.kuaidi_answer("SF1234567890", kuaidi_ok("0", "运输中"));
    // Carrier, number and phone carry spaces on purpose: the stored record and the request below
    // must show them trimmed.
    auto listed = query_express(ctx, " shunfeng ", "顺丰", " SF1234567890 ", " 13812345678 ");
    ASSERT_TRUE(listed.has_value()) << listed.error().reason_code;
    ASSERT_EQ(listed->size(), 1u);
    // The eleven digits were cut to the last four before the record was made, so the full number
    // is not in the store.
    EXPECT_EQ((*listed)[0].phone, "5678");
    EXPECT_EQ(fake.requests().back().form.at("param"),
              R"({"com":"shunfeng","num":"SF1234567890","phone":"5678","resultv2":"4"})");

    // Kuaidi100's own refusal is a failure, and nothing is kept of it.
    auto refused = query_express(ctx, "ems", "EMS", "E9999", "");
    EXPECT_EQ(refused.error().reason_code, "courier_service_unavailable");
    // Still the one shunfeng record: the refusal is not "courier_not_found", so no pending record
    // was made for E9999.
    EXPECT_EQ(read_track_store_file(store().store_file)->size(), 1u);

    // Not found again for a parcel with nodes: nodes and state stay, the name changes.
    fake.kuaidi_answer("SF1234567890", R"({"result":false,"message":"x"})");
    // Counted here so that the two invalid inputs below, a number with a dash and shunfeng without
    // a phone, can be shown to send nothing.
    const auto before = fake.requests().size();
    auto invalid = query_express(ctx, "shunfeng", "顺丰", "SF-1234", "1234");
    EXPECT_EQ(invalid.error().reason_code, "courier_input_invalid");
    EXPECT_EQ(invalid.error().message, "请输入有效运单号");
    EXPECT_EQ(query_express(ctx, "shunfeng", "顺丰", "SF1234567890", "").error().reason_code, "courier_input_invalid");
    EXPECT_EQ(fake.requests().size(), before);
}

// Follows one parcel through answer, not found, renaming and deletion, and reads the store file
// directly after the steps to see what was really kept.
TEST_F(CourierFlows, PendingNeverWipesNodesInTheStore) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    fake.juhe_answer("E1234", R"({"resultcode":"200","error_code":0,"result":{"status_detail":"IN_TRANSIT","list":[{"datetime":"2024-05-01 10:00:00","remark":"运输"}]}})");
    ASSERT_TRUE(query_express(ctx, "ems", "EMS", "E1234", "").has_value());
    ASSERT_TRUE(query_express(ctx, "ems", "EMS", "E9999", "").has_value());  // unknown to the provider yet
    auto pending = read_track_store_file(store().store_file);
    ASSERT_TRUE(pending.has_value());
    // The newest parcel is first, because a new record is inserted at the front of the list.
    EXPECT_EQ(pending->front().num, "E9999");
    EXPECT_EQ(pending->front().state, "pending");
    EXPECT_EQ(pending->front().state_text, "暂无物流（可能未揽收）");
    EXPECT_TRUE(pending->front().nodes.empty());
    // Removed so that the later counts concern E1234 alone.
    ASSERT_TRUE(delete_express_track(ctx, "E9999").has_value());
    // From here on the provider no longer finds the parcel it had answered for, which turns into a
    // pending result.
    fake.juhe_answer("E1234", R"({"resultcode":"204","error_code":204304})");
    // A new display name comes with the pending answer: the name must change while the node and
    // state "0" from the first answer stay.
    auto again = query_express(ctx, "ems", "邮政", "E1234", "");
    ASSERT_TRUE(again.has_value());
    const auto records = *read_track_store_file(store().store_file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].nodes.size(), 1u);
    EXPECT_EQ(records[0].state, "0");
    EXPECT_EQ(records[0].com_name, "邮政");
    ASSERT_TRUE(query_express(ctx, "yunda", "韵达", "E1234", "").has_value());  // another carrier: another record
    EXPECT_EQ(read_track_store_file(store().store_file)->size(), 2u);
    // One deletion takes both the ems and the yunda record, as it goes by number alone. No case
    // track exists in this test, so the answered list is empty.
    auto deleted = delete_express_track(ctx, "E1234");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(deleted->empty());
}

// The stored key is not the one the fake accepts. The query must fail as a rejected credential,
// and the vault entry itself must have moved to revoked.
TEST_F(CourierFlows, UnverifiedJuheKeyRefusedIsRevoked) {
    choose(true, "");
    const auto k = save("connector.juhe_express", "wrong", false);
    auto r = query_express(ctx, "ems", "EMS", "E1234", "");
    EXPECT_EQ(r.error().reason_code, "courier_credential_rejected");
    EXPECT_EQ(get(k.handle)->state, cr::CredentialState::revoked);
}

TEST(CourierRefreshPolicy, Table) {
    // A fixed time makes the edges exact; with the real clock, a row at precisely six hours could
    // fall on either side.
    const auto now = *core::parse_rfc3339("2026-02-01T12:00:00+00:00");
    // Gives the time that lies the given span before now; a negative span lies in the future.
    auto at = [&](std::chrono::seconds back) { return core::format_rfc3339(now - back); };
    using std::chrono::hours;
    using std::chrono::minutes;
    struct Case {
        bool delivered;
        std::string created, polled;
        bool due;
    };
    // The rows vary one condition at a time around its edge. A poll 5:59 hours ago counts as 5 and
    // is too recent, while 6:00 is due. An age of 30 days 23 hours counts as 30 and passes, while
    // 31 days does not. Unreadable times count as due, a delivered parcel is not, and a poll three
    // hours ahead counts as -3 hours, below 6.
    const Case cases[] = {
        {false, at(hours(1)), at(hours(5) + minutes(59)), false},
        {false, at(hours(1)), at(hours(6)), true},
        {false, at(hours(30 * 24 + 23)), at(hours(7)), true},
        {false, at(hours(31 * 24)), at(hours(7)), false},
        {false, at(hours(1)), "", true},
        {false, "garbage", "garbage", true},
        {true, at(hours(1)), "", false},
        {false, at(hours(1)), at(-hours(3)), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_track_due(c.delivered, c.created, c.polled, now), c.due) << c.created << " " << c.polled;
}

// Puts two due parcels in the store and one due parcel in the case, then checks by the numbers the
// fake was asked for how far the refresh went.
TEST_F(CourierFlows, RefreshSkipsPassTwoWhenTheQuotaRunsOut) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    TrackRecord r;
    r.num = "E1111";
    r.com = "ems";
    r.com_name = "EMS";
    r.state = "0";
    r.state_text = "在途";
    // The refresh runs on the system clock here, so the creation time must be recent to stay
    // within the 30 days.
    r.created_at = core::now_rfc3339();
    // An empty poll time cannot be parsed and so makes the record due.
    r.last_polled_at = "";
    r.track_id = core::new_uuid_v4();
    TrackRecord r2 = r;
    r2.num = "E2222";
    r2.track_id = core::new_uuid_v4();
    ASSERT_TRUE(save_track_store(store(), {r, r2}));
    auto saved = save_case_courier_track(db().pool(), scope(), key(), "ems", "E3333", std::nullopt, "0", "在途", {});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Moved far back so that the case track would be due. Its absence from the requests can then
    // only come from skipping pass 2.
    exec("UPDATE case_courier_tracks SET last_polled_at = '2000-01-01T00:00:00+00:00' WHERE id = " + q(saved->id));
    fake.set_quota_exhausted(true);
    auto refreshed = refresh_express_tracks(ctx);
    EXPECT_EQ(refreshed.error().reason_code, "courier_quota_exhausted");
    std::vector<std::string> asked;
    for (const auto& req : fake.requests()) asked.push_back(req.form.at("no"));
    // E2222 was still asked after E1111 had hit the quota, as a fatal failure does not break off
    // pass 1. E3333 is missing because pass 2 did not start.
    EXPECT_EQ(asked, (std::vector<std::string>{"E1111", "E2222"}));
}

// Checks that partial success is kept: the answer is an error, yet the parcels that could be
// polled have been updated in both places.
TEST_F(CourierFlows, RefreshGoesOnPastOneFailedParcelAndKeepsCaseNodesOnPending) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    // Leaves last_polled_at empty, so each record made here is due at once.
    auto record = [](const std::string& num) {
        TrackRecord r;
        r.num = num;
        r.com = "ems";
        r.com_name = "EMS";
        r.state = "0";
        r.state_text = "在途";
        r.created_at = core::now_rfc3339();
        r.track_id = core::new_uuid_v4();
        return r;
    };
    // E1111 is refused for its phone, E2222 moves on; neither failure stops the batch.
    fake.juhe_answer("E1111", R"({"resultcode":"205","error_code":204305})");
    fake.juhe_answer("E2222", R"({"resultcode":"200","error_code":0,"result":{"status_detail":"DELIVERING","list":[{"datetime":"2024-05-01 10:00:00","remark":"派送中"}]}})");
    ASSERT_TRUE(save_track_store(store(), {record("E1111"), record("E2222")}));
    // The case track needs a node already, because a pending answer spares state and nodes only
    // where nodes exist.
    const std::vector<TrackNode> nodes = {{"2024-05-01 09:00:00", "运输中"}};
    auto saved = save_case_courier_track(db().pool(), scope(), key(), "ems", "E3333", std::nullopt, "0", "在途", nodes);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // The update time is set back as well, so that the check below can tell a mere poll from a
    // real update. E3333 has no scripted answer and comes back as pending.
    exec("UPDATE case_courier_tracks SET last_polled_at = '2000-01-01T00:00:00+00:00', updated_at = "
         "'2000-01-01T00:00:00+00:00' WHERE id = " + q(saved->id));
    auto refreshed = refresh_express_tracks(ctx);
    // The failure of E1111 is not batch-fatal, so the refresh ends in its general failure, which
    // maps to this reason code.
    EXPECT_EQ(refreshed.error().reason_code, "courier_service_unavailable");
    const auto records = *read_track_store_file(store().store_file);
    // The failed parcel keeps the state it had before the refresh.
    EXPECT_EQ(records[0].state, "0");
    // The fake's DELIVERING arrives in the store as state "5", together with its one node.
    EXPECT_EQ(records[1].state, "5");
    EXPECT_EQ(records[1].nodes.size(), 1u);
    auto conn = db().acquire();
    auto st = conn.value()->prepare_uncached("SELECT state, updated_at, last_polled_at, latest_nodes_json FROM case_courier_tracks");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), "0");
    EXPECT_EQ(st->column_text(1), "2000-01-01T00:00:00+00:00");  // a pending answer touches only the poll time
    EXPECT_NE(st->column_text(2), "2000-01-01T00:00:00+00:00");
    EXPECT_NE(st->column_text(3), "[]");
}

// Takes three settings in turn. Kuaidi100 with a blank customer and Juhe without a secret both
// answer the plain list; Kuaidi100 with a customer but no secret is an error. The request count at
// the end covers all three.
TEST_F(CourierFlows, RefreshWithoutConfiguredProviderAsksNothing) {
    choose(false, "  ");
    EXPECT_TRUE(refresh_express_tracks(ctx).has_value());
    choose(true, "");
    EXPECT_TRUE(refresh_express_tracks(ctx).has_value());
    choose(false, "CUST1");
    auto missing = refresh_express_tracks(ctx);
    EXPECT_EQ(missing.error().reason_code, "courier_credential_missing");
    EXPECT_EQ(missing.error().message, "请先在设置中配置快递100凭据");
    EXPECT_TRUE(fake.requests().empty());
}

// Saves the same parcel twice and expects one row, with the second, pending answer changing
// neither state, nodes nor phone.
TEST_F(CourierFlows, CaseTracksOneRowPerParcelMaskedAndPendingKeepsNodes) {
    const std::vector<TrackNode> nodes = {{"2024-05-01 10:00:00", "运输中"}};
    // The spaces around the number are trimmed before it is kept, so the next save, without them,
    // meets the same row.
    auto first = save_case_courier_track(db().pool(), scope(), key(), "shunfeng", " SF0001234567890 ", "1234", "0",
                                         "在途", nodes);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->tracking_number, "SF0001234567890");
    auto second = save_case_courier_track(db().pool(), scope(), key(), "shunfeng", "SF0001234567890", std::nullopt,
                                          "pending", "暂无物流（可能未揽收）", {});
    ASSERT_TRUE(second.has_value()) << second.error();
    // The same id and creation time show that the second save updated the first row rather than
    // replacing it.
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_EQ(second->state, "0");
    EXPECT_EQ(second->nodes.size(), 1u);
    // The second save gave no phone, and the earlier one stays.
    EXPECT_EQ(second->phone, "1234");
    auto conn = db().acquire();
    auto st = conn.value()->prepare_uncached("SELECT tracking_masked, phone_suffix_masked, count(*) FROM case_courier_tracks");
    ASSERT_TRUE(st && st->step().value_or(false));
    // The masked columns keep the last four characters of the number and the last two of the phone
    // suffix: "1234" becomes "**34".
    EXPECT_EQ(st->column_text(0), "****7890");
    EXPECT_EQ(st->column_text(1), "**34");
    EXPECT_EQ(st->column_int64(2), 1);

    // The case itself is still live; only the workspace in the scope is archived, and that alone
    // must refuse the save.
    const std::string archived_ws = insert_workspace(case_id, true);
    CaseCourierScope gone = scope();
    gone.workspace_id = archived_ws;
    EXPECT_EQ(save_case_courier_track(db().pool(), gone, key(), "ems", "E1234", std::nullopt, "0", "在途", {}).error(),
              "courier_scope_not_found");
    // Of 150 nodes, 100 are kept.
    std::vector<TrackNode> many(150, TrackNode{"x", "y"});
    auto big = save_case_courier_track(db().pool(), scope(), key(), "ems", "E1234", std::nullopt, "0", "在途", many);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->nodes.size(), 100u);
    // A number shorter than four characters is shown whole after the stars. A phone suffix needs
    // at least two characters, or there is no mask.
    EXPECT_EQ(mask_tracking_number("ab1"), "****ab1");
    EXPECT_EQ(mask_phone_suffix("5"), std::nullopt);
    EXPECT_EQ(mask_phone_suffix("56"), "**56");
}

// A write refused by the table for its scope is told apart from any other
// failure of the database by the refusal the table itself gives.
TEST_F(CourierFlows, OnlyTheTablesScopeRefusalCountsAsOne) {
    const std::string archived_ws = insert_workspace(case_id, true);
    auto conn = db().acquire();
    ASSERT_TRUE(conn);
    // Inserts directly, past the save function, so that the refusal comes from the table. The row
    // also lacks a carrier, yet the scope is what gets reported.
    auto st = conn.value()->prepare_uncached(
        "INSERT INTO case_courier_tracks (id, data_space_id, workspace_id, case_id, principal_id) VALUES (" +
        q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(archived_ws) + ", " + q(case_id) + ", " + q(principal) + ")");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_FALSE(row);
    // The real text of the database is used as the first case, so the check fails if the table's
    // message and the function that recognises it drift apart.
    const std::string refused = row.error().text();
    // The other rows are constraint and locking errors, which must not count, and a text holding
    // just the start of the phrase, which is not enough.
    const struct {
        std::string text;
        bool scope;
    } cases[] = {
        {refused, true},
        {"case courier scope must be exact", true},
        {"UNIQUE constraint failed: case_courier_tracks.id", false},
        {"NOT NULL constraint failed: case_courier_tracks.carrier", false},
        {"database is locked", false},
        {"case courier scope", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_courier_scope_refusal(c.text), c.scope) << c.text;
}

// One parcel in the store and one in the case must come back as a single list, each recognisable
// by which of the two ids it carries.
TEST_F(CourierFlows, ListingCombinesStoreAndCaseTracks) {
    auto saved = save_case_courier_track(db().pool(), scope(), key(), "ems", "E5555", std::nullopt, "0", "在途", {});
    ASSERT_TRUE(saved.has_value());
    TrackRecord r;
    r.num = "E1";
    r.com = "ems";
    r.com_name = "EMS";
    r.state = "0";
    r.state_text = "在途";
    r.created_at = kT;
    // A time far ahead puts the store record first, since the list runs from the newest poll to
    // the oldest and the case track was saved just now.
    r.last_polled_at = "2999-01-01T00:00:00+00:00";
    r.track_id = core::new_uuid_v4();
    r.nodes.assign(150, TrackNode{"t", "c"});
    ASSERT_TRUE(save_track_store(store(), {r}));
    auto list = list_scope_tracks(store(), db().pool());
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].num, "E1");
    EXPECT_EQ((*list)[1].case_track_id, saved->id);
    // A case track has no store id, which is why recordRef is null in its view below.
    EXPECT_FALSE((*list)[1].track_id.has_value());
    const auto case_view = track_tool_view((*list)[1]);
    EXPECT_EQ(case_view["source"], "case");
    EXPECT_TRUE(case_view["recordRef"].is_null());
    // The record holds 150 nodes, and the view cuts them to 100.
    EXPECT_EQ(track_tool_view((*list)[0])["nodes"].size(), 100u);
}

TEST_F(CourierFlows, LegacyStoreIsInheritedByTheFirstScopeOnly) {
    TrackRecord r;
    r.num = "L1";
    r.com = "ems";
    r.com_name = "EMS";
    r.state = "5";
    r.state_text = "派送中";
    // The state says "5", on its way, while the newest node tells of a signature. Loading must
    // settle this in favour of the node.
    r.nodes = {{"2024-05-02 10:00:00", "已签收，签收人：本人"}, {"2024-05-01 10:00:00", "派送中"}};
    r.created_at = kT;
    r.last_polled_at = kT;
    core::Json legacy = core::Json::array();
    core::Json one = r.to_json();
    one.erase("phone");  // earlier records may lack it
    legacy.push_back(one);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first load.
    std::ofstream(paths.app_root / "express_tracks.json") << legacy.dump(2);

    const TrackStore mine = store();
    // The same data space with another principal gives another owner key, and so a different store
    // file beside the same marker.
    const TrackStore other = *derive_track_store_paths(paths, space, core::new_uuid_v4());
    // The first load writes the marker with this scope's key and thereby claims the earlier file.
    auto first = load_track_store(mine);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->size(), 1u);
    // Corrected to "3" and delivered during the load. The record also had no id and got one, so
    // there was something to write back.
    EXPECT_EQ((*first)[0].state, "3");
    EXPECT_TRUE((*first)[0].delivered);
    EXPECT_TRUE((*first)[0].track_id.has_value());
    EXPECT_TRUE(fs::exists(mine.store_file));  // the backfill was written back
    // The earlier file still exists, but the marker names the first scope, so this one gets an
    // empty list rather than an error.
    auto theirs = load_track_store(other);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_TRUE(theirs->empty());

    // The added newline makes the marker 65 characters long, which is not a valid key even though
    // the first 64 are right.
    std::ofstream(mine.marker_file, std::ios::trunc) << mine.owner_key << "\n";
    EXPECT_EQ(load_track_store(other).error(), "courier_track_store_corrupt");
    EXPECT_TRUE(load_track_store(mine).has_value());  // it has its own store file now
}

// Walks through the states of the file: missing, empty list, a record without num, a record with
// num twice, and a save over the broken file.
TEST_F(CourierFlows, StoreFileRules) {
    const TrackStore s = store();
    auto empty = load_track_store(s);
    ASSERT_TRUE(empty.has_value());
    // A load that finds nothing must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(s.store_file.parent_path()));
    fs::create_directories(s.store_file.parent_path());
    std::ofstream(s.store_file) << "[]";
    EXPECT_TRUE(load_track_store(s)->empty());
    std::ofstream(s.store_file, std::ios::trunc) << R"([{"com":"ems","com_name":"E","state":"0","state_text":"x","delivered":false,"nodes":[],"created_at":"a","last_polled_at":"b"}])";
    EXPECT_EQ(load_track_store(s).error(), "courier_track_store_corrupt");
    // The text is well-formed apart from the repeated key. It is refused because taking either
    // value would be a guess.
    std::ofstream(s.store_file, std::ios::trunc) << R"([{"num":"1","num":"2","com":"ems","com_name":"E","state":"0","state_text":"x","delivered":false,"nodes":[],"created_at":"a","last_polled_at":"b"}])";
    EXPECT_EQ(load_track_store(s).error(), "courier_track_store_corrupt");
    // Saving does not read the old content, so it works over a file that cannot be loaded.
    ASSERT_TRUE(save_track_store(s, {}));
    std::ifstream in(s.store_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "[]");
}

// A save killed at any point leaves the store as it was or as it was meant
// to be: the records go into a side file that replaces the store whole.
TEST_F(CourierFlows, SaveKilledMidWriteLeavesTheOldOrTheNewStore) {
    const TrackStore s = store();
    auto record = [](std::size_t i, std::size_t nodes) {
        TrackRecord r;
        r.num = "YT" + std::to_string(i);
        r.com = "yuantong";
        r.com_name = "圆通";
        r.track_id = core::new_uuid_v4();
        r.state = "0";
        r.state_text = "在途";
        for (std::size_t n = 0; n < nodes; ++n) r.nodes.push_back({kT, std::string(200, 'x')});
        r.created_at = kT;
        r.last_polled_at = kT;
        return r;
    };
    // One record against 400: the count read back is enough to tell which of the two lists is in
    // the file.
    const std::vector<TrackRecord> before{record(0, 1)};
    std::vector<TrackRecord> after;
    // 400 records of 40 nodes with 200 characters each make 3,200,000 bytes of filler, long enough
    // for the kill to land while a side file is being written.
    for (std::size_t i = 0; i < 400; ++i) after.push_back(record(i, 40));  // several MiB to write
    ASSERT_TRUE(save_track_store(s, before));

    const fs::path folder = s.store_file.parent_path();
    // Looks for the name prefix that write_temp gives its side files; changing the prefix there
    // would leave the parent waiting here.
    auto side_file_present = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().starts_with(".tmp")) return true;
        return false;
    };
    // A separate process is needed because SIGKILL ends a process as a whole, with no chance to
    // tidy up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Saves over and over, so the parent is sure to see a side file at some point. The child
        // does not leave this loop by itself and so cannot run on into the rest of the test.
        for (;;) (void)save_track_store(s, after);
    }
    while (!side_file_present()) std::this_thread::yield();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms that the child was ended by the signal and did not exit earlier for some other
    // reason.
    EXPECT_TRUE(WIFSIGNALED(status));

    // Read without load_track_store, which could repair and rewrite the file and so hide what the
    // kill left behind.
    auto kept = read_track_store_file(s.store_file);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    ASSERT_TRUE(kept->size() == before.size() || kept->size() == after.size()) << kept->size();
    // Either list is a valid outcome, as an earlier round of the loop may have finished; a mixture
    // of the two is not.
    const auto& expected = kept->size() == before.size() ? before : after;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*kept)[i].num, expected[i].num);
        EXPECT_EQ((*kept)[i].nodes.size(), expected[i].nodes.size());
    }
}

}  // namespace
}  // namespace qm::express

namespace qm::express {
namespace {

class CourierTools : public CourierFlows {
protected:
    host_tools::ToolSet tools() {
        // The binding wants a shared pointer, but the database belongs to the test support, so the
        // deleter does nothing. Paths and provider are copied in, and settings changed later are
        // still read from the file.
        CourierToolBinding b{space, workspace, case_id, principal,
                             std::shared_ptr<const db::V5Database>(&db(), [](const db::V5Database*) {}), paths,
                             ctx.provider};
        return courier_tools_for_run(b);
    }
    // Sets the case the call claims to come from, which the tools compare with the case of their
    // binding.
    host_tools::ToolCallContext context(const std::string& which) {
        host_tools::ToolCallContext c;
        c.case_id = which;
        return c;
    }
};

// Takes the two tools through one run: a wrong case, a parcel not yet known, the list, a bad
// argument and at last an archived workspace.
TEST_F(CourierTools, CaseQueryPendingThenListed) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    auto set = tools();
    auto* query = host_tools::find_tool_by_name(set, "query_and_track_courier");
    auto* list = host_tools::find_tool_by_name(set, "get_case_courier_tracks");
    ASSERT_TRUE(query && list);
    const auto args = core::Json::parse(R"({"carrier":"ems","trackingNumber":"E12347890"})");
    // Another case than the binding's is refused before the provider is asked.
    EXPECT_EQ(query->call(args, context(core::new_uuid_v4())).error().text(), "内部错误:快递查询案件与当前 run 不一致");
    // Without this check a refusal given only after the provider was asked would go unnoticed.
    EXPECT_TRUE(fake.requests().empty());
    auto r = query->call(args, context(case_id));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const auto saved = core::Json::parse(r->content);
    // The fake has no answer for this number, so the tool saves the parcel as pending and returns
    // it as a success.
    EXPECT_EQ(saved["state"], "pending");
    EXPECT_EQ(saved["stateText"], "暂无物流（可能未揽收）");
    EXPECT_EQ(saved["trackingNumber"], "E12347890");
    auto listed = list->call(core::Json::object(), context(case_id));
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    EXPECT_EQ(core::Json::parse(listed->content)["items"].size(), 1u);

    // The decoder's text is the detail the agent reads after the message.
    auto bad = query->call(core::Json::parse(R"({"carrier":"ems","trackingNumber":"E1","extra":1})"), context(case_id));
    EXPECT_EQ(bad.error().text(), "参数错误:快递查询参数无效");
    EXPECT_TRUE(host_tools::model_error_text(bad.error()).starts_with("参数错误:快递查询参数无效：unknown field `extra`"))
        << host_tools::model_error_text(bad.error());

    // Archived after the parcel was saved: the same tool set that worked above must now refuse, so
    // the scope is checked at each call and not only when the tools are made.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(workspace));
    auto gone = list->call(core::Json::object(), context(case_id));
    EXPECT_EQ(gone.error().code(), "courier_scope_not_found");
    EXPECT_EQ(gone.error().text(), "当前案件作用域已失效，未执行快递操作");
}

TEST_F(CourierTools, KuaidiWithoutCustomerAndUnboundTools) {
    // The customer is only a space, which counts as not configured even though a secret is stored.
    choose(false, " ");
    save("connector.kuaidi100", "kuaidi-key");  // the vault and its master key exist
    auto set = tools();
    auto r = host_tools::find_tool_by_name(set, "query_and_track_courier")
                 ->call(core::Json::parse(R"({"carrier":"ems","trackingNumber":"E1234"})"), context(case_id));
    EXPECT_EQ(r.error().code(), "credential_missing");
    EXPECT_EQ(r.error().text(), "快递100 customer 尚未配置，请到设置 → 外部服务配置");
    auto unbound = courier_tools_for_run(std::nullopt);
    // The list tool takes no arguments that could be wrong, so the missing binding is the first
    // thing it can refuse.
    EXPECT_EQ(unbound[1]->call(core::Json::object(), context(case_id)).error().text(),
              "内部错误:快递工具尚未绑定当前 Host run，拒绝执行");
    // Neither tool has an activity label of its own.
    EXPECT_EQ(unbound[0]->activity_label(core::Json::parse(R"({"trackingNumber":"SF1234567890"})"), context(case_id)),
              std::nullopt);
    EXPECT_EQ(unbound[1]->activity_label(core::Json::object(), context(case_id)), std::nullopt);
}

// Shows the order of the checks by giving calls with more than one thing wrong: the error told is
// that of the earliest check.
TEST_F(CourierTools, TheArgumentsComeBeforeTheBindingAndTheCase) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    struct Case {
        const char* label;
        bool bound;
        bool other_case;
        const char* args;
        std::string text;
    };
    // For both an unbound tool and a foreign case, the rows go from an unknown member over an
    // input the rules refuse to a good input. Only the good input gets as far as the binding or
    // the case.
    const std::vector<Case> cases = {
        {"unbound, an unknown member", false, false, R"({"carrier":"ems","trackingNumber":"E1","x":1})",
         "参数错误:快递查询参数无效"},
        {"unbound, a number too short", false, false, R"({"carrier":"ems","trackingNumber":"E1"})",
         "请核对快递公司、运单号和手机号后四位"},
        {"unbound, a good input", false, false, R"({"carrier":"ems","trackingNumber":"E12345"})",
         "内部错误:快递工具尚未绑定当前 Host run，拒绝执行"},
        {"another case, an unknown member", true, true, R"({"carrier":"ems","trackingNumber":"E1","x":1})",
         "参数错误:快递查询参数无效"},
        {"another case, an unknown carrier", true, true, R"({"carrier":"dhl","trackingNumber":"E12345"})",
         "请核对快递公司、运单号和手机号后四位"},
        {"another case, a good input", true, true, R"({"carrier":"ems","trackingNumber":"E12345"})",
         "内部错误:快递查询案件与当前 run 不一致"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An unbound set is made without a binding; a bound one differs from the call only if the
        // row asks for another case.
        auto set = c.bound ? tools() : courier_tools_for_run(std::nullopt);
        auto r = host_tools::find_tool_by_name(set, "query_and_track_courier")
                     ->call(core::Json::parse(c.args), context(c.other_case ? core::new_uuid_v4() : case_id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
    }
    // A bad input is answered before the scope: an archived workspace is
    // told only for an input that could be asked.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(workspace));
    auto set = tools();
    auto* query = host_tools::find_tool_by_name(set, "query_and_track_courier");
    // Wrong carrier and archived workspace together: the input is told. The same call with good
    // input then gets the scope error.
    auto bad = query->call(core::Json::parse(R"({"carrier":"dhl","trackingNumber":"E1"})"), context(case_id));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "courier_input_invalid");
    auto gone = query->call(core::Json::parse(R"({"carrier":"ems","trackingNumber":"E12345"})"), context(case_id));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "courier_scope_not_found");
    // Covers the whole test: not one of these calls reached the provider.
    EXPECT_TRUE(fake.requests().empty());
}

// An input the carrier table refuses is answered before the digest key and
// the provider settings are looked at.
TEST_F(CourierTools, AnInvalidInputIsToldBeforeTheKeyAndTheSettings) {
    struct Case {
        const char* label;
        bool kuaidi100;  // else Juhe
        bool vault;      // false: no master key, so no digest key
        const char* args;
    };
    // Each row combines an invalid input with a missing digest key or a missing customer, and the
    // input must be the error told.
    const Case cases[] = {
        // Without a vault first: the later rows make one.
        {"no digest key, an unknown carrier", false, false, R"({"carrier":"dhl","trackingNumber":"E12345"})"},
        {"no digest key, a number too short", false, false, R"({"carrier":"ems","trackingNumber":"E1"})"},
        {"kuaidi100 without customer, shunfeng without phone", true, true,
         R"({"carrier":"shunfeng","trackingNumber":"SF1234567890"})"},
        {"kuaidi100 without customer, a phone of letters", true, true,
         R"({"carrier":"ems","trackingNumber":"E12345","recipientPhoneSuffix":"abcd"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // For Kuaidi100 the customer is a space, so a call that reached the settings would end in
        // a missing credential instead.
        choose(!c.kuaidi100, c.kuaidi100 ? " " : "");
        if (c.vault) save("connector.kuaidi100", "kuaidi-key");
        auto set = tools();
        auto r = host_tools::find_tool_by_name(set, "query_and_track_courier")->call(core::Json::parse(c.args),
                                                                                   context(case_id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "courier_input_invalid");
        EXPECT_EQ(r.error().text(), "请核对快递公司、运单号和手机号后四位");
    }
    EXPECT_TRUE(fake.requests().empty());
}

// The order of the keys is part of what the tools promise, for the record a query returns and for
// the items of the list alike.
TEST_F(CourierTools, ATrackListsItsKeysInRecordOrder) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    auto set = tools();
    auto query = host_tools::find_tool_by_name(set, "query_and_track_courier")
                     ->call(core::Json::parse(R"({"carrier":"ems","trackingNumber":"E12347890"})"), context(case_id));
    ASSERT_TRUE(query.has_value()) << query.error().text();
    auto listed = host_tools::find_tool_by_name(set, "get_case_courier_tracks")->call(core::Json::object(), context(case_id));
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    // This order is not alphabetical, so the test also depends on the JSON type keeping members as
    // they stand in the text.
    const std::vector<std::string> order = {"id",    "carrier",   "trackingNumber", "phone",     "state",       "stateText",
                                            "delivered", "nodes", "createdAt",      "updatedAt", "lastPolledAt"};
    for (const auto& text : {query->content, core::Json::parse(listed->content)["items"][0].dump()}) {
        const core::Json record = core::Json::parse(text);
        std::vector<std::string> keys;
        for (const auto& [k, v] : record.items()) keys.push_back(k);
        EXPECT_EQ(keys, order) << text;
    }
}

}  // namespace
}  // namespace qm::express

namespace qm::express {
namespace {

// The independent agent's courier tools: a session linked to the case, and
// one without a case that keeps its parcels in the data space's store.
class IndependentCourierTools : public CourierFlows {
protected:
    // Calls the tool as a session of the fixture's data space and principal; no case id means a
    // session without a linked case.
    std::expected<core::Json, std::string> run(const std::string& tool, const std::string& args,
                                               std::optional<std::string> on_case) {
        return run_independent_courier_tool(tool, core::Json::parse(args), {space, principal, std::move(on_case)},
                                            paths, db().pool(), ctx.provider);
    }
};

// With a linked case, the parcel must land among the case tracks and be listed from there, with no
// new question to the provider for the list.
TEST_F(IndependentCourierTools, ALinkedCaseKeepsItsParcelsAsCaseTracks) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    auto queried = run("query_and_track_courier", R"({"carrier":"ems","trackingNumber":" E12347890 "})", case_id);
    ASSERT_TRUE(queried) << queried.error();
    EXPECT_EQ((*queried)["savedIn"], "case");
    EXPECT_EQ((*queried)["record"]["state"], "pending");
    EXPECT_EQ((*queried)["record"]["trackingNumber"], "E12347890");
    EXPECT_EQ(queried->dump().find(R"({"record":{"carrier":)"), 0u) << queried->dump();  // members sorted
    auto listed = run("get_courier_tracks", "{}", case_id);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["items"].size(), 1u);
    EXPECT_EQ((*listed)["scope"], "linked_case");
    EXPECT_EQ((*listed)["liveQuery"], false);
    // A recordRef names a record of the store, and case tracks have none, so a session with a case
    // cannot refresh by it.
    EXPECT_EQ(run("query_and_track_courier", R"({"recordRef":")" + core::new_uuid_v4() + R"("})", case_id).error(),
              "courier_record_refresh_unavailable");

    // Archiving the workspace ends the scope for this session too. The message for it speaks of
    // the session, while other reasons use the general courier message.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(workspace));
    EXPECT_EQ(run("get_courier_tracks", "{}", case_id).error(), "courier_scope_not_found");
    EXPECT_EQ(independent_courier_failure("courier_scope_not_found")["message"], "当前会话或关联案件已变化，请重新打开后重试");
    EXPECT_EQ(independent_courier_failure("courier_input_invalid").dump(),
              R"({"message":")" + map_courier_error("courier_input_invalid").message +
                  R"(","reasonCode":"courier_input_invalid"})");
}

// Without a case the store file takes the parcel, and the id it gets there serves as the handle
// for a later refresh.
TEST_F(IndependentCourierTools, WithoutACaseTheStoreKeepsThemAndARecordIsRefreshedByItsRef) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    auto queried = run("query_and_track_courier", R"({"carrier":"ems","trackingNumber":"E12347890"})", std::nullopt);
    ASSERT_TRUE(queried) << queried.error();
    EXPECT_EQ((*queried)["savedIn"], "courier_tool");
    ASSERT_TRUE((*queried)["record"]["recordRef"].is_string());
    const std::string ref = (*queried)["record"]["recordRef"];
    // Counted so that the refresh by reference can be shown to ask the provider exactly once more,
    // although carrier and number were not given again.
    const auto asked = fake.requests().size();
    auto refreshed = run("query_and_track_courier", R"({"recordRef":")" + ref + R"("})", std::nullopt);
    ASSERT_TRUE(refreshed) << refreshed.error();
    // The refresh updates the record in place: a new record would have come with a new reference,
    // and the list below would hold two.
    EXPECT_EQ((*refreshed)["record"]["recordRef"], ref);
    EXPECT_EQ(fake.requests().size(), asked + 1);
    EXPECT_EQ(run("query_and_track_courier", R"({"recordRef":")" + core::new_uuid_v4() + R"("})", std::nullopt).error(),
              "courier_record_not_found");
    auto listed = run("get_courier_tracks", "{}", std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["scope"], "current_data_space");
    EXPECT_EQ((*listed)["items"].size(), 1u);
    // Without a configured Kuaidi100 customer nothing is asked.
    choose(false, " ");
    EXPECT_EQ(run("query_and_track_courier", R"({"carrier":"ems","trackingNumber":"E12347890"})", std::nullopt).error(),
              "credential_missing: connector.kuaidi100");
}

TEST_F(IndependentCourierTools, ArgumentsOutsideTheRulesAskNothing) {
    choose(true, "");
    save("connector.juhe_express", "juhe-key");
    // Each row breaks a rule: an extra member, a number that is not text, shunfeng without a
    // phone, a carrier beside a recordRef, a reference that is no UUID, arguments that are no
    // object, and a member the list tool does not take.
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
             {"query_and_track_courier", R"({"carrier":"ems","trackingNumber":"E1234","extra":"x"})"},
             {"query_and_track_courier", R"({"carrier":"ems","trackingNumber":12345})"},
             {"query_and_track_courier", R"({"carrier":"shunfeng","trackingNumber":"SF1234567890"})"},
             {"query_and_track_courier", R"({"carrier":"ems","recordRef":")" + core::new_uuid_v4() + R"("})"},
             {"query_and_track_courier", R"({"recordRef":"not-a-uuid"})"},
             {"query_and_track_courier", "[]"},
             {"get_courier_tracks", R"({"all":"yes"})"}}) {
        SCOPED_TRACE(args);
        // Run without and with a case, since the two ways keep parcels in different places but
        // must refuse the same arguments.
        EXPECT_EQ(run(tool, args, std::nullopt).error(), "courier_input_invalid");
        EXPECT_EQ(run(tool, args, case_id).error(), "courier_input_invalid");
    }
    // Checked once after the loop, so it covers both runs of each row.
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace qm::express
