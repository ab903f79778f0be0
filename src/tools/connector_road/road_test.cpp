/*
 * Exercises connector tool calls from the host tool's entry to the fake legal-data service and the
 * ledger tables, then the notes that an answer leaves in a knowledge base. Tests on RoadTest go
 * through `call` and compare the model's result, the requests the fake saw and the rows in SQLite.
 * Tests without that fixture drive the response store, the note builders and the write-back
 * directly. Two initialisers at namespace scope turn this same binary into a child process when an
 * environment variable is set, so a test can kill it with SIGKILL at a chosen point and look at
 * what was left behind.
 */
#include "tools/connector_road/road_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "fs_test_support.h"

#include "agent/agent_store/runs.h"
#include "tools/connector_road/legal_data_memory.h"
#include "foundation/credentials/credential_store.h"
#include "foundation/core/fs.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/regulation_writeback.h"
#include "foundation/core/utf8.h"

namespace qm::connector_road {
namespace {

using testing::RoadTest;
using Key = qm::testing::FakeYuandian::KeyState;
using Scripted = qm::testing::FakeYuandian::Scripted;

// Follows one paid call through its result, the request sent, the ledger and the key's balance,
// then repeats it. The figures must agree: 5 credits in the summary, 5 in `credits_used`, and a
// balance of 995 that the repeat leaves alone.
TEST_F(RoadTest, SearchLawsRunsThroughTheLedgerAndIsAnsweredFromMemoryTheSecondTime) {
    add_key("yd-key-one-0001");
    const Json args = {{"keyword", "违约责任"}};
    auto first = call("search_laws", args);
    const Json result = json(first);
    ASSERT_TRUE(result.contains("_quillmark_execution_summary")) << result.dump();
    EXPECT_EQ(result["_quillmark_execution_summary"]["yuandian_credits_used"], 5);
    EXPECT_EQ(result["_quillmark_execution_summary"]["external_call_count"], 1);
    // The cost travels twice, in the JSON the model reads and in the output's own field, so both
    // are checked.
    EXPECT_EQ(first->credits_used, 5u);
    EXPECT_FALSE(first->kb_hit);

    // What reached the service: the key, the currently-valid filter.
    ASSERT_EQ(fake.count("/rh_ft_search"), 1u);
    const auto seen = fake.seen().back();
    EXPECT_EQ(seen.api_key, "yd-key-one-0001");
    // The arguments held only `keyword`, so the road itself adds `sxx` on the way to the service.
    EXPECT_EQ(seen.json["sxx"], "现行有效");
    EXPECT_EQ(seen.json["keyword"], "违约责任");

    // The ledger: one invocation, authorized → started → terminal, both cost rows.
    const std::string id = scalar("SELECT id FROM connector_invocations WHERE run_id = '" + run_id + "'");
    EXPECT_EQ(scalar("SELECT state FROM connector_invocations WHERE id = '" + id + "'"), "succeeded");
    // The inner SELECT orders by rowid, which is the order of insertion here, before group_concat
    // joins the rows. The expected text therefore proves the sequence of the events and not just
    // their presence.
    EXPECT_EQ(scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM connector_audit_events "
                     "WHERE connector_invocation_id = '" + id + "' ORDER BY rowid)"),
              "authorized,started,terminal_persisted");
    // Both cost rows take the invocation id plus a suffix, and sorting by id puts ":reservation"
    // before ":terminal". A second reservation or a missing settlement would change the joined
    // text.
    EXPECT_EQ(scalar("SELECT group_concat(id, ',') FROM (SELECT id FROM connector_cost_records "
                     "WHERE connector_invocation_id = '" + id + "' ORDER BY id)"),
              id + ":reservation," + id + ":terminal");
    const std::string detail = scalar("SELECT detail_json FROM connector_audit_events WHERE connector_invocation_id = '" +
                                      id + "' ORDER BY rowid LIMIT 1");
    // Parsing the stored detail and writing it again in canonical form must give the same bytes. A
    // change in key order or spacing at the writing end breaks this even though the JSON would
    // still mean the same.
    EXPECT_EQ(detail, core::canonical_json_text(Json::parse(detail)));

    // The same call again: from memory, nothing sent, nothing charged.
    auto second = call("search_laws", args);
    const Json again = json(second);
    EXPECT_EQ(again["_quillmark_execution_summary"]["cache_hit_count"], 1);
    EXPECT_EQ(again["_quillmark_execution_summary"]["yuandian_credits_used"], 0);
    // The count is still 1 from the first call, which shows that the repeat sent no request,
    // whatever its summary claims.
    EXPECT_EQ(fake.count("/rh_ft_search"), 1u);
    EXPECT_EQ(fake.balance("yd-key-one-0001"), 995);
    EXPECT_TRUE(second->kb_hit);
}

// A successful answer is the one its data reference names in the response
// store; the completion says why when it cannot be.
TEST(LegalDataResponseStore, AStoredResultIsCompletedByItsDataReference) {
    LegalDataResponseStore store;
    const Json service = {{"code", 200}, {"data", Json::array({"a", "b"})}};
    const Json cached = {{"data", Json::array()},
                         {"_quillmark_execution_summary", {{"local_cache_hit_ratio", "2/5"}}}};
    // The entry leaves out its last member here, while the next one sets it to false. That flag
    // decides whether `find` may serve the answer to a later call; completion by reference reads
    // the entry either way.
    ASSERT_TRUE(store.put("rh_ft_search-0123456789ab", {service, "2026-03-01 08:00:00"}));
    ASSERT_TRUE(store.put("rh_ft_search-ba9876543210", {cached, "2026-03-01 08:00:00", false}));
    EXPECT_EQ(legal_data_ref("rh_ft_search-0123456789ab"), "local-kb.rh_ft_search-0123456789ab");
    struct Case {
        std::optional<std::string> ref;
        std::optional<std::vector<Json>> items;
        std::string error, text;
        std::uint32_t count;
        bool local;
    };
    // The first four rows are refusals: no reference at all, a foreign prefix, the right prefix
    // with no key after it, and a well-formed key that the store does not hold. The fifth passes
    // three items beside a stored answer of two, and the count comes out as 3: the count follows
    // the items handed in, while the text comes from the store.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "元典 Connector 成功但缺少数据引用", "", 0, false},
        {"qcc.0123", std::nullopt, "yuandian_data_ref_invalid", "", 0, false},
        {"local-kb.", std::nullopt, "yuandian_data_ref_invalid", "", 0, false},
        {"local-kb.rh_ft_search-ffffffffffff", std::nullopt, "元典 Connector 结果不可解析", "", 0, false},
        {"local-kb.rh_ft_search-0123456789ab", std::vector<Json>{Json("x"), Json("y"), Json("z")}, "",
         R"({"code":200,"data":["a","b"]})", 3, false},
        // An empty answer is never served again, but its reference still completes.
        {"local-kb.rh_ft_search-ba9876543210", std::nullopt, "",
         R"({"data":[],"_quillmark_execution_summary":{"local_cache_hit_ratio":"2/5"}})", 0, true},
    };
    // A row with an error text expects a refusal and skips the remaining checks, because there is
    // no completed value to read then.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref.value_or("<none>"));
        auto done = complete_stored_connector_result(store, c.ref, c.items);
        if (!c.error.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->text, c.text);
        EXPECT_TRUE(done->items.empty());
        EXPECT_EQ(done->item_count, c.count);
        EXPECT_EQ(done->local_cache, c.local);
    }
    // The dereference unwraps the lookup's own success; the value inside is an empty optional. The
    // entry that has just been completed by its reference is thus reported as not found to a
    // lookup by key.
    EXPECT_FALSE(*store.find("rh_ft_search-ba9876543210"));
}

// One arrangement of key slots and what must come of it. `sent_by_key` runs parallel to `keys` and
// is indexed without a check, so the two lists must have the same length; "no slot" leaves both
// empty.
struct KeyCase {
    std::string name;
    std::vector<Key> keys;
    std::string expect;  // a text the result holds
    std::vector<std::size_t> sent_by_key;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyProblems : public RoadTest, public ::testing::WithParamInterface<KeyCase> {};

// Saves the case's keys in order, makes one call and counts the requests by the key each carried.
// The blocks after that depend on the state of the first key, so a case that puts an exhausted or
// invalid key later does not get those extra checks for it.
TEST_P(KeyProblems, RotateLockOrEndTheCall) {
    const KeyCase& c = GetParam();
    std::vector<std::string> keys;
    std::vector<credentials::CredentialMetadata> saved;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
        // Each key text holds a fresh UUID, so the requests can be counted per key without two
        // slots sharing a text.
        keys.push_back("yd-" + core::new_uuid_v4());
        saved.push_back(add_key(keys.back(), c.keys[i]));
    }
    // The case's name serves as the keyword, which gives every case a query of its own.
    auto r = call("search_laws", {{"keyword", c.name}});
    EXPECT_NE(text(r).find(c.expect), std::string::npos) << text(r);
    const auto seen = fake.seen();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::size_t n = 0;
        for (const auto& s : seen)
            if (s.api_key == keys[i]) ++n;
        EXPECT_EQ(n, c.sent_by_key[i]) << "key " << i;
    }
    if (!c.keys.empty() && c.keys[0] == Key::out_of_credits) {
        const auto& k = saved[0];
        EXPECT_TRUE(credentials::is_slot_exhausted("connector.yuandian", k.handle.text(), k.revision, *clock));
        // Locked until the next 00:00 at UTC+8: 2026-03-11T00:00+08:00.
        clock->set_now(*core::parse_rfc3339("2026-03-10T15:59:00Z"));
        // 15:59:00Z is 23:59 at UTC+8, one minute before the lock ends. The next step moves to
        // 16:00:01Z, one second past midnight there, so the two checks enclose the boundary from
        // both sides.
        EXPECT_TRUE(credentials::is_slot_exhausted("connector.yuandian", k.handle.text(), k.revision, *clock));
        clock->set_now(*core::parse_rfc3339("2026-03-10T16:00:01Z"));
        EXPECT_FALSE(credentials::is_slot_exhausted("connector.yuandian", k.handle.text(), k.revision, *clock));
        // The exhaustion state is reached through free functions that take no fixture object, so
        // the test clears the slot itself and does not leave its lock to a later test.
        credentials::forget_slot_exhaustion("connector.yuandian", k.handle.text());
    }
    if (!c.keys.empty() && c.keys[0] == Key::invalid) {
        auto meta = broker->get_credential_metadata(saved[0].handle);
        ASSERT_TRUE(meta && *meta);
        // A rejected key is not just skipped for this call: its saved metadata changes state,
        // which is what later calls and the settings see.
        EXPECT_EQ((*meta)->state, credentials::CredentialState::reconnect_required);
    }
    // Every attempt that reached the service left its own invocation.
    std::size_t sent = 0;
    // The attempts are added up over the keys, because rotation opens a new invocation for each
    // one. Three bad keys give 1 + 1 + 1 = 3 rows for a single tool call.
    for (auto n : c.sent_by_key) sent += n;
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_invocations WHERE run_id = '" + run_id + "'"),
              static_cast<std::int64_t>(sent));
    // Each settled with a known cost (a refused key costs nothing), so the
    // run's end finds nothing left to reconcile.
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_invocations i WHERE i.run_id = '" + run_id +
                    "' AND i.state IN ('succeeded', 'failed') AND EXISTS (SELECT 1 FROM connector_cost_records k "
                    "WHERE k.connector_invocation_id = i.id AND k.metering_kind = 'discrete_credit') AND NOT EXISTS "
                    "(SELECT 1 FROM connector_cost_records k WHERE k.connector_invocation_id = i.id AND "
                    "k.metering_kind = 'discrete_credit' AND k.actual_units IS NOT NULL)"),
              0);
}

// The cases separate the ways a call can end. A second usable key rescues it; one exhausted key
// with no other gives `all_keys_exhausted`; a lone invalid key gives the reconnection text; and
// three failing keys use up the three attempts and give `key_switch_limit` instead of a text about
// the last key.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyProblems,
    ::testing::Values(
        KeyCase{"first out of credits, second used", {Key::out_of_credits, Key::ok}, "_quillmark_execution_summary", {1, 1}},
        KeyCase{"all out of credits", {Key::out_of_credits}, "all_keys_exhausted", {1}},
        KeyCase{"no slot", {}, "元典法律检索凭据缺失，请到「设置 → 必要设置」配置", {}},
        KeyCase{"invalid key", {Key::invalid}, "元典法律检索凭据需要重新连接，请到「设置 → 必要设置」处理", {1}},
        KeyCase{"three bad keys hit the switch limit", {Key::invalid, Key::out_of_credits, Key::invalid},
                "key_switch_limit", {1, 1, 1}}));

TEST_F(RoadTest, AMonthlyLimitBelowTheEstimateSendsNothing) {
    add_key("yd-key-limit-001");
    // A limit of 3 lies under the 5 credits estimated for this search, so the very first call of
    // the month is already too much.
    settings.migrated->knowledge.yuandian_monthly_credit_limit = 3;
    auto r = call("search_laws", {{"keyword", "合同"}});
    const Json n = json(r);
    EXPECT_EQ(n["status"], "authorization_required");
    EXPECT_EQ(n["action"], "ask_user");
    EXPECT_NE(n["reason"].get<std::string>().find("未发起外部调用"), std::string::npos);
    // No earlier call has an unknown outcome here, so the notice must leave out the figures on
    // unknown reservations. The kill test further down covers the notice that carries them.
    EXPECT_FALSE(n.contains("unknown_reserved_calls"));
    EXPECT_EQ(fake.count("/rh_ft_search"), 0u);
    // The budget refuses after authorization, so the invocation exists and is closed as failed.
    // Compare the schema violation in the next test, which leaves no row.
    EXPECT_EQ(invocation_states(), "failed");
}

// Runs four kinds of failure through one fixture, so the request counts and recorded waits add up
// from step to step; a step inserted in the middle shifts the numbers expected after it.
TEST_F(RoadTest, BadInputAndFailuresOfTheService) {
    add_key("yd-key-bad-0001");
    // A schema violation: the path, nothing sent, nothing in the ledger.
    auto bad = call("search_laws", {{"keyword", "x"}, {"top_k", 500}});
    ASSERT_FALSE(bad);
    // `rfind` from position 0 tests for a prefix: the message must begin with the path of the
    // offending argument.
    EXPECT_EQ(bad.error().text().rfind("参数错误:$/top_k", 0), 0u) << bad.error().text();
    EXPECT_EQ(invocation_states(), "");

    // A body that is no JSON.
    fake.script("/rh_ft_search", Scripted::raw_body("<html>oops</html>"));
    auto garbled = call("search_laws", {{"keyword", "garbled"}});
    ASSERT_FALSE(garbled);
    EXPECT_NE(garbled.error().text().find("元典响应解析失败:"), std::string::npos) << garbled.error().text();

    // 503 twice on the semantic search: one 250 ms wait, then the semantic text.
    fake.script("/law_vector_search", Scripted::status_only(503));
    // Two scripted failures are needed, one for the first request and one for its retry. With a
    // single one the retry would meet the fake's ordinary answer.
    fake.script("/law_vector_search", Scripted::status_only(503));
    auto semantic = call("law_vector_search", {{"query", "违约金过高"}});
    ASSERT_FALSE(semantic);
    EXPECT_NE(semantic.error().text().find("元典语义检索通道当前不可用（已重试 1 次）"), std::string::npos);
    EXPECT_EQ(fake.count("/law_vector_search"), 2u);
    // `waits` holds the pauses that the road asked for, so the length of the retry delay is
    // checked as a value and not measured.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], std::chrono::milliseconds(250));

    // A reset after the request was sent: never repeated, outcome unknown.
    fake.script("/law_vector_search", Scripted::reset_after_request());
    auto reset = call("law_vector_search", {{"query", "解除合同"}});
    const Json n = json(reset);
    // A lost answer comes back as a successful tool result with a notice, unlike the 503 case,
    // which is a tool error. The model can therefore read that the service was unavailable and go
    // on.
    EXPECT_EQ(n["yuandian_unavailable"], true);
    // Two requests from the 503 case plus one here make 3. A repeat after the reset would give 4,
    // and might charge the query twice, since the service had already received the request.
    EXPECT_EQ(fake.count("/law_vector_search"), 3u);
    EXPECT_EQ(waits.size(), 1u);
    // Earlier steps left their own invocations in this run, so the newest row is picked by
    // descending rowid.
    EXPECT_EQ(scalar("SELECT state FROM connector_invocations WHERE run_id = '" + run_id + "' ORDER BY rowid DESC LIMIT 1"),
              "unknown");
}

// Two resets are scripted for four calls. The first query goes unanswered; asking it again is
// stopped as `same_query`. A second, different query also goes unanswered, and with two distinct
// ones on record the third query is stopped as `connector_paused` although it was never asked
// before. The fake must have seen 2 requests in the end.
TEST_F(RoadTest, RepeatsOfUnansweredQueriesAreSuppressed) {
    add_key("yd-key-rep-0001");
    for (int i = 0; i < 2; ++i) fake.script("/rh_ft_search", Scripted::reset_after_request());
    EXPECT_EQ(json(call("search_laws", {{"keyword", "一"}}))["yuandian_unavailable"], true);
    auto same = json(call("search_laws", {{"keyword", "一"}}));
    EXPECT_EQ(same["repeat_suppressed"], "same_query");
    EXPECT_EQ(json(call("search_laws", {{"keyword", "二"}}))["yuandian_unavailable"], true);
    auto paused = json(call("search_laws", {{"keyword", "三"}}));
    EXPECT_EQ(paused["repeat_suppressed"], "connector_paused");
    EXPECT_EQ(fake.count("/rh_ft_search"), 2u);
}

// Reads one article twice in the same run with the text changed in between. The run's citation
// registry outlives a single call, so the second reading is compared with the first, and the
// conflict takes the citation out of the result.
TEST_F(RoadTest, ArticleReadsCarryTheirCitationAndADifferentTextWithdrawsIt) {
    add_key("yd-key-cite-001");
    const Json args = {{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百七十七条"}};
    const Json first = json(call("get_law_article", args));
    EXPECT_TRUE(first.contains("_quillmark_cite_receipt")) << first.dump();
    EXPECT_TRUE(first.contains("_quillmark_cite")) << first.dump();
    // Another text for the same article, read in the same run.
    fake.set_data("/rh_ft_detail", {{"id", "ft-577"},
                                    {"fgmc", "中华人民共和国民法典"},
                                    {"ftnum", "第五百七十七条"},
                                    {"sxx", "现行有效"},
                                    {"content", "另一段文字，与先前不同。"}});
    // Without this the second read would be answered from memory with the old text, and the two
    // readings could not differ.
    family->store()->evict_all();
    const Json second = json(call("get_law_article", args));
    EXPECT_FALSE(second.contains("_quillmark_cite")) << second.dump();
}

// Walks the confirmation through its states: blocked with a pending request, refused approvals,
// approval for one use, still blocked in the asking run, and let through in the next run. The same
// query is used throughout, so it is the approval and not the arguments that makes the difference.
TEST_F(RoadTest, TheLawyersConfirmationStopsAChargedCall) {
    add_key("yd-key-conf-001");
    settings.migrated->tools.yuandian_confirm_in_drafting = true;
    const Json blocked = json(call("search_laws", {{"keyword", "保证期间"}}));
    EXPECT_EQ(blocked["reason_code"], "credit_confirmation");
    EXPECT_EQ(blocked["estimatedCredits"], 5);
    EXPECT_EQ(fake.count("/rh_ft_search"), 0u);
    // The confirmation stops the call ahead of the pipeline, so there is no invocation, not even a
    // failed one as with the monthly limit.
    EXPECT_EQ(invocation_states(), "");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "workbench-yuandian-credit-confirmation");
    EXPECT_EQ(events[0].second["sessionId"], session_id);
    auto pending = yuandian::get_workbench_yuandian_pending(*approvals, session_id);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->blocked_calls, 1u);
    // The front end approves by this id, so the event must carry the id that the pending record
    // holds; an approval under another id is turned down below.
    EXPECT_EQ(events[0].second["pendingId"], pending->pending_id);

    // A word the bar does not offer; an id that is not the pending one.
    EXPECT_EQ(yuandian::approve_workbench_yuandian(*approvals, session_id, pending->pending_id, "ok").error(),
              "不认识的确认选项");
    EXPECT_EQ(yuandian::approve_workbench_yuandian(*approvals, session_id, core::new_uuid_v4(), "once").error(),
              std::string(yuandian::kConfirmationExpired));
    ASSERT_TRUE(yuandian::approve_workbench_yuandian(*approvals, session_id, pending->pending_id, "once"));

    // The asking run waits for the next turn; the next run passes.
    EXPECT_EQ(json(call("search_laws", {{"keyword", "保证期间"}}))["reason_code"], "credit_confirmation_next_turn");
    EXPECT_EQ(fake.count("/rh_ft_search"), 0u);
    // A new run is opened in place of the asking one. The approval takes effect here, and the fake
    // then sees its first request of the whole test.
    open_run();
    const Json passed = json(call("search_laws", {{"keyword", "保证期间"}}));
    EXPECT_TRUE(passed.contains("_quillmark_execution_summary"));
    EXPECT_EQ(fake.count("/rh_ft_search"), 1u);
}

TEST_F(RoadTest, ACallWithoutARunBindingTouchesNothing) {
    add_key("yd-key-none-001");
    // Leaves the optional binding empty, as for a tool that was built outside a run. A usable key
    // is present, so the refusal can come only from the missing binding.
    run.reset();
    auto r = call("search_laws", {{"keyword", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "内部错误:Connector 工具尚未绑定当前 Host run，拒绝执行");
    EXPECT_EQ(fake.seen().size(), 0u);
}

}  // namespace
}  // namespace qm::connector_road

namespace qm::connector_road {
namespace {

// Gives RoadTest a family that writes into a temporary knowledge base, so an ordinary `call` also
// runs the write-back. Tests then read the cache index, the cache folder and `raw/notes` from
// disk.
class WriteBackTest : public RoadTest {
protected:
    // The base SetUp has to run first, because the options take the registry, the fake's address
    // and the home folder from it. The new family is put both into `family` and into the map under
    // the connector id: calls go through the map, while tests reach the response store through
    // `family`, so the two must be the same object.
    void SetUp() override {
        RoadTest::SetUp();
        kb = home.path() / "kb";
        std::filesystem::create_directories(kb);
        // The family of this test writes into its own knowledge base.
        LegalDataFamilyOptions options;
        options.registry = registry;
        options.transport = [this]() { return yuandian::make_yuandian_transport(fake.url(), std::nullopt); };
        options.kb_root = [this]() -> std::optional<std::filesystem::path> { return kb; };
        family = std::make_shared<LegalDataFamily>(options);
        (*families)[std::string(yuandian::kYuandianConnectorId)] = family;
        add_key("yd-key-wb-0001");
    }
    std::filesystem::path index_path() const { return local_kb::cache_layout_for_root(kb).index_path; }
    // Counts the regular files among the promoted notes and answers 0 while the folder does not
    // exist yet, so a test can ask before anything has been promoted.
    std::size_t notes() const {
        std::size_t n = 0;
        std::error_code ec;
        if (std::filesystem::is_directory(kb / "raw" / "notes", ec))
            for (const auto& e : std::filesystem::directory_iterator(kb / "raw" / "notes")) n += e.is_regular_file();
        return n;
    }
    std::filesystem::path kb;
};

// Covers the count of running calls per key, the marking of changed keys and the errors in
// deriving a key. A lease hides the held answer but does not remove it: once the count is back at
// 0, `find` returns it again.
TEST(LegalDataResponseStore, RunningCallsAndChangedKeys) {
    auto store = std::make_shared<LegalDataResponseStore>();
    const Json args{{"id", "R1_585"}};
    const std::string key = *compute_response_key("get_law_article", args);
    const LegalDataResponseStore::Entry held{Json{{"data", {{"content", "条文"}}}}, "2026-03-01T00:00:00Z"};
    ASSERT_TRUE(store->put(key, held));

    // Two calls of one key in turn leave no count behind; one running hides the held answer.
    for (int i = 0; i < 2; ++i) {
        auto lease = lease_response_key(store, "get_law_article", args);
        ASSERT_TRUE(lease) << lease.error();
        EXPECT_EQ(lease->key(), key);
        EXPECT_EQ(store->in_flight_count(key), 1u);
        EXPECT_FALSE(*store->find(key));
        release_response_key(*lease);
        release_response_key(*lease);  // a second release changes nothing
        EXPECT_EQ(store->in_flight_count(key), 0u);
        EXPECT_TRUE(*store->find(key));
    }
    // Overlapping calls count up and down; a lease dropped unreleased gives its count back.
    {
        // The outer lease stays alive while the inner one goes out of scope, so the count runs 1,
        // 2, 1, 0. Neither is released by hand here, which leaves the counting down to the
        // destructor.
        auto a = lease_response_key(store, "get_law_article", args);
        {
            auto b = lease_response_key(store, "get_law_article", args);
            EXPECT_EQ(store->in_flight_count(key), 2u);
        }
        EXPECT_EQ(store->in_flight_count(key), 1u);
    }
    EXPECT_EQ(store->in_flight_count(key), 0u);
    store->end_call(key);  // never below 0
    EXPECT_EQ(store->in_flight_count(key), 0u);

    // Marking a key without a held answer only records it; with one, the answer goes.
    ASSERT_TRUE(mark_response_key_changed(*store, "search_laws-000000000000"));
    // The store still holds the one answer put in at the start; the key marked just above belonged
    // to no entry. Marking the held key next brings the size to 0, and both keys stay on the
    // changed list.
    EXPECT_EQ(store->size(), 1u);
    ASSERT_TRUE(mark_response_key_changed(*store, key));
    EXPECT_FALSE(*store->find(key));
    EXPECT_EQ(store->size(), 0u);
    EXPECT_EQ(store->changed_keys(), (std::set<std::string>{key, "search_laws-000000000000"}));

    struct Case {
        std::string tool;
        Json args;
        std::string error;
    };
    // The two long names stand on either side of the limit on a tool id: 129 characters fail as an
    // invalid id, while 128 pass that check and fail later because no cache key exists for such a
    // tool. An argument array instead of an object is refused for its shape.
    const Case refused[] = {
        {"", Json::object(), "yuandian_tool_id_invalid"},
        {"get law", Json::object(), "yuandian_tool_id_invalid"},
        {std::string(129, 'a'), Json::object(), "yuandian_tool_id_invalid"},
        {std::string(128, 'a'), Json::object(), "yuandian_cache_key_invalid"},
        {"get_law_article", Json::array(), "invalid_yuandian_input_shape"},
        {"no_such_tool", Json::object(), "yuandian_cache_key_invalid"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(compute_response_key(c.tool, c.args).error(), c.error) << c.tool;
        // Taking a lease derives the key first, so it must fail with the same code as the plain
        // computation.
        EXPECT_EQ(lease_response_key(store, c.tool, c.args).error(), c.error) << c.tool;
    }
    // The key is built from the normalized input and not from the raw arguments, and under
    // `rh_ft_search` in place of the tool's name. This line spells out the recipe, so the memory
    // and the files on disk agree on a key.
    EXPECT_EQ(*compute_response_key("search_laws", Json{{"keyword", "违约金"}}),
              local_kb::kb_cache_key("rh_ft_search",
                                     yuandian::yuandian_cache_key(
                                         "search_laws", *normalize_yuandian_input("search_laws", Json{{"keyword", "违约金"}}))
                                         ->second));
}

// Without a knowledge base the answer is still given; the log names the
// missing base by its class alone.
TEST_F(WriteBackTest, WithoutAKnowledgeBaseTheAnswerIsGivenAndTheGapLogged) {
    // Replaces the fixture's family with one whose knowledge-base callback yields none, while the
    // folder `kb` itself still exists on disk.
    LegalDataFamilyOptions options;
    options.registry = registry;
    options.transport = [this]() { return yuandian::make_yuandian_transport(fake.url(), std::nullopt); };
    options.kb_root = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
    family = std::make_shared<LegalDataFamily>(options);
    (*families)[std::string(yuandian::kYuandianConnectorId)] = family;
    // The diagnostic log is shared by the tests in this process. A mark that contains the
    // temporary path is unique, so the lines of this test can be told from earlier ones.
    const std::string mark = "[test] log mark " + home.path().string();
    base::append_diagnostic_log_line(mark);

    ASSERT_TRUE(call("search_laws", {{"keyword", "违约责任"}}));

    auto all = base::recent_log_lines();
    // The match is on the end of the line, since the log may put its own text in front of what was
    // appended.
    auto after = std::ranges::find_if(all, [&](const std::string& l) { return l.ends_with(mark); });
    ASSERT_NE(after, all.end());
    std::vector<std::string> gaps;
    for (const auto& line : std::ranges::subrange(std::next(after), all.end()))
        if (line.find("local_kb_unavailable") != std::string::npos) gaps.push_back(line);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_TRUE(gaps[0].ends_with("[yuandian-kb-writeback] operation=local_kb_unavailable failed:error_type=request_failed"))
        << gaps[0];
    EXPECT_FALSE(std::filesystem::exists(kb / "raw"));
}

// While a re-check asks the service for a key, the road answers it from the
// service, keeps the answer in memory and writes nothing into the knowledge base.
TEST_F(WriteBackTest, ARunningRecheckKeyGoesToTheServiceAndIsNotWrittenBack) {
    const Json args{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百七十七条"}};
    ASSERT_TRUE(call("get_law_article", args));
    const auto layout = local_kb::cache_layout_for_root(kb);
    const std::string key = *compute_response_key("get_law_article", args);
    // Keeps the bytes of the raw answer on disk, to compare them after the service has changed its
    // text.
    const std::string cached = core::read_file(layout.cache_dir / ("SEARCH-" + key + ".raw.json")).value_or("");
    ASSERT_FALSE(cached.empty());
    ASSERT_TRUE(call("get_law_article", args));
    EXPECT_EQ(fake.count("/rh_ft_detail"), 1u);  // the second from memory

    fake.set_data("/rh_ft_detail", {{"id", "ft-577"}, {"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百七十七条"},
                                    {"sxx", "现行有效"}, {"content", "修改后的第五百七十七条。"}});
    {
        // Stands for the running re-check. While it is held the stored answer is hidden, so the
        // next call for the same article must go to the service. The inner block ends the lease
        // before the last check.
        auto lease = lease_response_key(family->store(), "get_law_article", args);
        ASSERT_TRUE(lease);
        open_run();
        const Json fresh = json(call("get_law_article", args));
        EXPECT_EQ(fresh["data"]["content"], "修改后的第五百七十七条。");
        EXPECT_EQ(fake.count("/rh_ft_detail"), 2u);
        // The service gave a new text, yet the file keeps its old bytes: the road leaves the
        // knowledge base alone while a lease runs on the key.
        EXPECT_EQ(core::read_file(layout.cache_dir / ("SEARCH-" + key + ".raw.json")).value_or(""), cached);
    }
    // With the lease gone, memory serves the new text, although the file on disk still holds the
    // former one.
    EXPECT_EQ((*family->store()->find(key))->response["data"]["content"], "修改后的第五百七十七条。");
}

// Both calls return their answer to the model; the difference lies in what is kept. After the
// repealed regulation the index still has 1 entry and there is still 1 note, both from the first
// call.
TEST_F(WriteBackTest, ACurrentRegulationIsKeptARepealedOneIsNot) {
    ASSERT_TRUE(call("get_regulation_detail", {{"fgmc", "中华人民共和国民法典"}}));
    auto index = local_kb::load_yuandian_cache_index(local_kb::cache_layout_for_root(kb));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 1u);
    EXPECT_EQ(notes(), 1u);

    fake.set_data("/rh_fg_detail", {{"fgmc", "已废止的条例"}, {"sxx", "失效"}, {"content", "第一条 旧文。"}});
    ASSERT_TRUE(call("get_regulation_detail", {{"fgmc", "已废止的条例"}}));
    index = local_kb::load_yuandian_cache_index(local_kb::cache_layout_for_root(kb));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 1u);
    EXPECT_EQ(notes(), 1u);
}

// A repealed regulation asked for a past date is kept, marked as history.
TEST_F(WriteBackTest, ARepealedRegulationOfAPastDateIsKeptAsAHistoricalNote) {
    fake.set_data("/rh_fg_detail", {{"fgid", "fg-old-1"}, {"fgmc", "已废止的条例"}, {"sxx", "失效"},
                                    {"content", "第一条 旧文。"}});
    // The reference date is what turns the result around: without one, a repealed regulation is
    // dropped, as in the test before this.
    ASSERT_TRUE(call("get_regulation_detail", {{"fgmc", "已废止的条例"}, {"refer_date", "2020-01-01"}}));
    const auto layout = local_kb::cache_layout_for_root(kb);
    auto index = local_kb::load_yuandian_cache_index(layout);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    const auto& entry = index->begin()->second;
    // The file name carries the regulation's id, its name and the date asked for, so a historical
    // text cannot take the place of a note on the current one.
    EXPECT_EQ(entry.path, "法规-fg-old-1_已废止的条例_历史-2020-01-01.md");
    EXPECT_EQ(entry.query_type, "rh_fg_detail");
    EXPECT_EQ(entry.summary, "已废止的条例");
    const std::string note = core::read_file(layout.cache_dir / entry.path).value_or("");
    EXPECT_NE(note.find("# 已废止的条例\n\n> validity_scope: historical_research_only\n> 时效性：失效\n> 警告：仅供历史适用法研究"),
              std::string::npos)
        << note;
    EXPECT_TRUE(note.ends_with("第一条 旧文。\n"));
    // The raw answer is filed under the index key, which ties the readable note and the service's
    // own bytes together.
    EXPECT_TRUE(std::filesystem::exists(layout.cache_dir / ("SEARCH-" + index->begin()->first + ".raw.json")));
    // Its promoted note is the history note, never the current one.
    ASSERT_EQ(notes(), 1u);
    for (const auto& e : std::filesystem::directory_iterator(kb / "raw" / "notes"))
        EXPECT_NE(e.path().filename().string().find("_history_2020-01-01"), std::string::npos) << e.path();
}

// A case detail with the court's reasoning and result becomes a reviewable
// judgment note with one log line; a thin answer is cached only.
TEST_F(WriteBackTest, AFullJudgmentIsPromotedAndAThinOneIsNot) {
    fake.set_data("/rh_case_details",
                  {{"lst", Json::array({{{"ah", "(2023)京01民终1号"}, {"jbdw", "北京市第一中级人民法院"},
                                         {"id", "case-0123456789abcdef"}, {"ay", Json::array({"合同纠纷", "借款合同纠纷"})},
                                         {"cprq", "2023-06-01"},
                                         {"content", "本院认为，借款事实清楚。判决如下：驳回上诉，维持原判。"}}})}});
    ASSERT_TRUE(call("get_case_detail", {{"ah", "(2023)京01民终1号"}}));
    // The file name takes the first 12 characters of the id: "case-0123456789abcdef" becomes
    // "case-0123456". The full id stands inside the note.
    const auto note = kb / "raw" / "notes" / "[元典案例] (2023)京01民终1号_case-0123456.md";
    const std::string text = core::read_file(note).value_or("");
    ASSERT_FALSE(text.empty()) << "no judgment note";
    EXPECT_TRUE(text.starts_with("---\ntype: Raw Legal Material\nmaterial_kind: case_judgment\n")) << text;
    EXPECT_NE(text.find("yuandian_id: \"case-0123456789abcdef\"\ncase_no: \"(2023)京01民终1号\"\n"), std::string::npos);
    // The record has no trial stage, and the note says so with 未标注 instead of leaving a gap. The
    // next line does the same for two more missing members and joins the list of causes with 、.
    EXPECT_NE(text.find("> 法院：北京市第一中级人民法院 | 裁判日期：2023-06-01 | 审理程序：未标注\n"), std::string::npos);
    EXPECT_NE(text.find("> 案由：合同纠纷、借款合同纠纷 | 文书类型：未标注 | 案例类型：未标注\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("驳回上诉，维持原判。\n"));
    const std::string log = core::read_file(kb / "log.md").value_or("");
    EXPECT_NE(log.find("元典案例 `case-0123456789abcdef`（(2023)京01民终1号）→ `"), std::string::npos) << log;
    // The cache note of the answer.
    auto index = local_kb::load_yuandian_cache_index(local_kb::cache_layout_for_root(kb));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ(index->begin()->second.path, "案例-(2023)京01民终1号_(2023)京01民终1号.md");

    // The same judgment again writes the note, not a second log line.
    const Json answer = {{"data", {{"lst", Json::array({Json::parse(R"({"ah":"(2023)京01民终1号","jbdw":"北京市第一中级人民法院",
        "id":"case-0123456789abcdef","content":"本院认为，借款事实清楚。判决如下：驳回上诉。"})")})}}}};
    // Calls the promotion directly with the same case and a shorter text, so the memory of the
    // road plays no part.
    auto again = local_kb::promote_case_note(kb, answer);
    ASSERT_TRUE(again && *again);
    // The length is counted in Unicode characters; the byte length of this Chinese text would be
    // about three times as much.
    EXPECT_EQ((*again)->content_chars, core::count_scalars("本院认为，借款事实清楚。判决如下：驳回上诉。"));
    EXPECT_EQ(core::read_file(kb / "log.md").value_or(""), log);

    // A reasoning without a result: cached, not promoted.
    fake.set_data("/rh_case_details", {{"lst", Json::array({{{"ah", "(2024)沪02民初9号"}, {"jbdw", "上海市第二中级人民法院"},
                                                             {"content", "本院认为，原告主张缺乏依据。"}}})}});
    ASSERT_TRUE(call("get_case_detail", {{"ah", "(2024)沪02民初9号"}}));
    // The second case adds an index entry but no promoted note, so the two numbers part here: 1
    // note against 2 entries.
    EXPECT_EQ(notes(), 1u);
    index = local_kb::load_yuandian_cache_index(local_kb::cache_layout_for_root(kb));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 2u);
}

// The gate looks for both the court's reasoning and a result. They may stand in the full text, in
// the members `fxgc` and `pjjg`, or in the name of a section. The last row shows that the members
// do not help when the text itself is blank.
TEST(JudgmentQualityGate, ReasoningAndResultFromTextMembersOrSections) {
    struct Case {
        const char* record;
        bool passes;
    };
    const Case cases[] = {
        {R"({"content":"本院认为……判决如下：……"})", true},
        {R"({"content":"本院认为……"})", false},
        {R"({"content":"事实……","fxgc":"分析","pjjg":"驳回"})", true},
        {R"({"content":"全文","section":[{"name":"法院认为与裁判结果"}]})", true},
        {R"({"content":"裁判分析过程……裁定如下：……"})", true},
        {R"({"content":"  ","fxgc":"分析","pjjg":"驳回"})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_kb::case_has_reasoning_and_result(Json::parse(c.record)), c.passes) << c.record;
    const Json thin = Json::parse(R"({"content":"仅摘要"})");
    // An answer of one thin record fails the gate, while the same record twice does not: an answer
    // with several records is not judged as the full text of one case.
    EXPECT_TRUE(local_kb::case_fulltext_fails_quality_gate(Json{{"data", Json::array({thin})}}));
    EXPECT_FALSE(local_kb::case_fulltext_fails_quality_gate(Json{{"data", Json::array({thin, thin})}}));
}

// Checks how a note gets its name and file name from the answer. An article number given as "10"
// is written out as 第10条, one that already has that form is kept, and a blank content gives no
// note at all.
TEST(DetailNotes, TitlesNamesAndTheHistoricalWarning) {
    auto article = [](Json data) { return local_kb::detail_note_of("rh_ft_detail", Json{{"data", std::move(data)}}); };
    EXPECT_EQ(article({{"fgmc", "民法典"}, {"ftnum", "第十条"}, {"content", "x"}})->name, "民法典 第十条");
    EXPECT_EQ(article({{"fgmc", "民法典"}, {"ftnum", "10"}, {"content", "x"}})->name, "民法典 第10条");
    EXPECT_EQ(article({{"fgmc", "民法典"}, {"content", "x"}})->name, "民法典");
    EXPECT_FALSE(article({{"fgmc", "民法典"}, {"content", " "}}));
    auto regulation = local_kb::detail_note_of("rh_fg_detail", Json{{"data", {{"fgmc", "条例"}, {"content", "x"}}}});
    ASSERT_TRUE(regulation);
    EXPECT_EQ(regulation->id, "na");
    EXPECT_EQ(local_kb::detail_note_file_name(*regulation, Json::object()), "法规-na_条例.md");
    // A slash would split the path, so it becomes its full-width form, and a space becomes an
    // underscore. The cut is at 40 characters, not bytes: 甲／乙_丙 is 5 characters, which leaves room
    // for 35 of the 45 x.
    EXPECT_EQ(local_kb::cache_name_slug("甲/乙 丙" + std::string(45, 'x')), "甲／乙_丙" + std::string(35, 'x'));
    EXPECT_EQ(local_kb::cache_name_slug(std::string(50, 'a')), std::string(40, 'a'));
    EXPECT_FALSE(local_kb::detail_note_of("rh_fg_search", Json{{"data", {{"content", "x"}}}}));
    const Json historical = {{"_quillmark_validity_context", {{"mode", "historical_research_only"},
                                                              {"inactive_sources", Json::array({{{"validity", "已废止"}}})}}}};
    EXPECT_TRUE(local_kb::apply_historical_note(historical, "正文").starts_with(
        "> validity_scope: historical_research_only\n> 时效性：已废止\n"));
    // Without the validity context in the answer the text passes through unchanged, so notes on
    // current law get no warning.
    EXPECT_EQ(local_kb::apply_historical_note(Json::object(), "正文"), "正文");
}

// An index that cannot be parsed might still hold entries worth recovering, so a write-back must
// leave its bytes as they are. The call itself succeeds all the same.
TEST_F(WriteBackTest, AnUnreadableIndexIsNeverReplaced) {
    std::filesystem::create_directories(index_path().parent_path());
    const std::string garbage = "{\"not\": an index";
    ASSERT_TRUE(core::atomic_replace_file(index_path(), garbage));
    ASSERT_TRUE(call("search_laws", {{"keyword", "保全"}}));
    EXPECT_EQ(core::read_file(index_path()).value_or(""), garbage);
}

}  // namespace
}  // namespace qm::connector_road

namespace qm::connector_road {
namespace {

constexpr const char* kKillArgsEnv = "QM_CONNECTOR_ROAD_KILL_ARGS";

// In the child: one search_laws call on the parent's database, credential
// store and fake, which holds the answer until the parent kills us.
[[maybe_unused]] const bool road_kill_child_ran = [] {
    // This runs as a static initialiser, before GoogleTest's main. In an ordinary run the variable
    // is unset and the lambda returns at once; in the child it ends the process itself and no test
    // is started.
    const char* raw = std::getenv(kKillArgsEnv);
    if (!raw) return false;
    const Json a = Json::parse(raw);
    auto text = [&](const char* key) { return a.at(key).get<std::string>(); };
    // Each step that can fail leaves with its own exit code, so the status printed by the parent
    // tells how far the child got. `_Exit` skips static destructors and exit handlers.
    auto pool = db::testing::open_test_pool(text("db"));
    if (!pool) std::_Exit(3);
    // The environment is inherited across the exec, so the child resolves the same data root and
    // finds the key that the parent saved there.
    auto root = base::resolve_app_data_root(base::AppVariant::Stable);
    if (!root) std::_Exit(4);
    const auto paths = base::build_v5_paths(*root, base::AppVariant::Stable);
    auto store = credentials::open_credential_store(paths, &core::system_clock_instance());
    if (!store) std::_Exit(5);
    credentials::CredentialBroker broker(store->metadata, store->vault, &core::system_clock_instance());
    auto registry = std::make_shared<connectors::ConnectorRegistry>();
    if (!connectors::register_connector_manifest(*registry, yuandian::yuandian_connector_manifest(), true)) std::_Exit(6);
    connector_calls::ProductionConnectorHost host(*pool);
    LegalDataFamilyOptions options;
    options.registry = registry;
    const std::string url = text("url");
    options.transport = [url]() { return yuandian::make_yuandian_transport(url, std::nullopt); };
    ConnectorFamilies families;
    families[std::string(yuandian::kYuandianConnectorId)] = std::make_shared<LegalDataFamily>(options);
    RoadServices services;
    services.host = &host;
    services.database = *pool;
    services.broker = &broker;
    RunBinding run;
    run.run_id = text("run");
    run.turn_id = text("turn");
    run.session_id = text("session");
    run.principal_id = text("principal");
    // The child opens no run of its own. It takes the ids of the parent's live run, so its
    // invocation lands under a run that the parent can later reconcile.
    run.scope = connector_calls::StandaloneScope{text("space"), text("workspace")};
    RunState state;
    ConnectorToolSpec spec;
    spec.connector_id = std::string(yuandian::kYuandianConnectorId);
    spec.tool_name = "search_laws";
    spec.effects = 0x020C;
    host_tools::ToolCallContext ctx;
    (void)run_connector_tool_call(spec, Json{{"keyword", "被杀的查询"}}, run, state, families, services, ctx);
    // Reached only if the call returns, which means that the answer was not held. The parent
    // expects death by a signal, so this exit code makes the test fail.
    std::_Exit(7);
}();

// Lets a child process pay for a call, kills it while the answer is held back, and checks that the
// ledger neither forgets the credits nor sends the request again. A separate process is needed
// because SIGKILL leaves no chance for any cleanup code to run.
TEST_F(RoadTest, AProcessKilledWhileThePaidAnswerIsHeldLeavesItUnknownAndNeverResendsIt) {
    add_key("yd-key-kill-001");
    // The child works with the system clock, so the fixture's clock is moved to the same time.
    // Otherwise the reservation and the later budget check could fall in different months.
    clock->set_now(core::system_clock_instance().now());
    fake.script("/rh_ft_search", Scripted::held());
    const std::string path = scalar("SELECT file FROM pragma_database_list WHERE name = 'main'");
    const Json args{{"db", path},           {"url", fake.url()},         {"run", run_id},
                    {"turn", run->turn_id}, {"session", session_id},     {"principal", principal},
                    {"space", space},       {"workspace", workspace}};
    // The child replaces itself with a fresh copy of this binary, so it shares no open database or
    // thread with the parent. The flag `--gtest_list_tests` is a backstop: should the initialiser
    // not take over, the copy lists its tests and ends instead of running them.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kKillArgsEnv, args.dump().c_str(), 1);
        ::execl("/proc/self/exe", "connector-road-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(9);
    }
    // The request's arrival at the fake shows that the child is past authorization and
    // reservation. Killing it earlier would test another state.
    if (!fake.wait_for_requests("/rh_ft_search", 1)) {
        ::kill(pid, SIGKILL);
        int early = 0;
        ::waitpid(pid, &early, 0);
        FAIL() << "the child never sent its call; status " << early;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a child stopped by the signal from one that ended by itself with one of its exit
    // codes.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    fake.release();

    // The next start closes the run; the call's outcome is unknown.
    ASSERT_TRUE(agent_store::reconcile_live_runs(database()));
    EXPECT_EQ(invocation_states(), "unknown");

    // Its 5 reserved credits still count: a limit of 8 stops the next 5-credit call.
    session_id.clear();
    open_run();
    // The 5 credits of the killed call plus 5 for the next make 10, over the limit of 8. Had the
    // reservation been dropped, 5 would have fitted, so the refusal proves that it still counts.
    settings.migrated->knowledge.yuandian_monthly_credit_limit = 8;
    const Json n = json(call("search_laws", {{"keyword", "下一条"}}));
    EXPECT_EQ(n["status"], "authorization_required");
    EXPECT_EQ(n["unknown_reserved_calls"], 1);
    EXPECT_EQ(n["unknown_reserved_units"], 5);
    // The one request is the child's. Neither the reconciliation nor the refused call has added
    // another.
    EXPECT_EQ(fake.count("/rh_ft_search"), 1u);
}

}  // namespace
}  // namespace qm::connector_road

namespace qm::connector_road {
namespace {

constexpr const char* kIndexKillEnv = "QM_CONNECTOR_ROAD_INDEX_KILL";

// In the child: one regulation written back into the parent's knowledge
// base; with "hold" it stops once the new index is whole but not yet in
// place, otherwise once the write-back is done. It says so with a marker
// file and waits to be killed.
[[maybe_unused]] const bool index_kill_child_ran = [] {
    const char* raw = std::getenv(kIndexKillEnv);
    if (!raw) return false;
    const Json a = Json::parse(raw);
    const std::filesystem::path kb = a.at("kb").get<std::string>();
    const std::filesystem::path marker = a.at("marker").get<std::string>();
    auto stop = [&] {
        (void)core::atomic_replace_file(marker, "ready");
        // `pause` returns after a handled signal, hence the loop; the process stays put until
        // SIGKILL.
        for (;;) ::pause();
    };
    const Json response = {{"data", {{"fgid", "fg-new"}, {"fgmc", "新条例"}, {"sxx", "现行有效"}, {"content", "第一条 新文。"}}}};
    // An empty function means no stop in the middle. With "hold" the seam is `stop`, which does
    // not return, so the write-back is frozen at that point.
    std::function<void()> seam;
    if (a.at("hold").get<bool>()) seam = stop;
    write_back_legal_data_answer(kb, "get_regulation_detail", Json{{"fgmc", "新条例"}}, response,
                                 core::system_clock_instance(), seam);
    stop();
    return true;
}();

// Starts from a knowledge base with one regulation already indexed and keeps the bytes of that
// index in `before`. A child then adds a second regulation and is killed, either just ahead of the
// replacement of the index or after it.
class IndexKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        kb = dir.path() / "kb";
        std::filesystem::create_directories(kb);
        const Json first = {{"data", {{"fgid", "fg-old"}, {"fgmc", "旧条例"}, {"sxx", "现行有效"}, {"content", "第一条 旧文。"}}}};
        write_back_legal_data_answer(kb, "get_regulation_detail", Json{{"fgmc", "旧条例"}}, first);
        before = core::read_file(index_path()).value_or("");
        ASSERT_FALSE(before.empty());
    }
    std::filesystem::path index_path() const { return local_kb::cache_layout_for_root(kb).index_path; }
    // Starts the child, waits (bounded only so a broken child cannot hang
    // the suite) for its marker, kills it.
    void kill_child(bool hold) {
        const std::filesystem::path marker = dir.path() / "marker";
        const Json args{{"kb", kb.string()}, {"marker", marker.string()}, {"hold", hold}};
        // As in the other kill test, a fresh copy of the binary takes over and its initialiser
        // does the work. Exit code 9 would mean that the exec itself failed.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kIndexKillEnv, args.dump().c_str(), 1);
            ::execl("/proc/self/exe", "connector-road-index-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            std::_Exit(9);
        }
        bool ready = false;
        // 600 rounds of 50 ms bound the wait at about 30 seconds; normally the marker appears long
        // before.
        for (int i = 0; i < 600 && !ready; ++i) {
            ready = std::filesystem::exists(marker);
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        // The child is reaped before `ready` is checked, so a failed wait leaves no process
        // behind. An ASSERT here returns from this helper only, and the calling test goes on.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(ready) << "the child never reached its point; status " << status;
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
    }
    qm::testing::TempDir dir;
    std::filesystem::path kb;
    std::string before;
};

TEST_F(IndexKillTest, KilledBeforeTheNewIndexIsInPlaceTheOldOneStandsWhole) {
    kill_child(true);
    // Compared byte by byte, since a half-written index might still parse.
    EXPECT_EQ(core::read_file(index_path()).value_or(""), before);
    auto index = local_kb::load_yuandian_cache_index(local_kb::cache_layout_for_root(kb));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 1u);
    // The next write-back goes on from there and registers its own entry.
    const Json next = {{"data", {{"fgid", "fg-next"}, {"fgmc", "下一部条例"}, {"sxx", "现行有效"}, {"content", "第一条 文。"}}}};
    write_back_legal_data_answer(kb, "get_regulation_detail", Json{{"fgmc", "下一部条例"}}, next);
    index = local_kb::load_yuandian_cache_index(local_kb::cache_layout_for_root(kb));
    ASSERT_TRUE(index);
    // The two entries are the old regulation and the next one. The killed child's regulation is
    // not among them, because its index never came into place.
    EXPECT_EQ(index->size(), 2u);
}

TEST_F(IndexKillTest, KilledAfterTheWriteBackTheNewIndexHoldsBothEntries) {
    kill_child(false);
    auto index = local_kb::load_yuandian_cache_index(local_kb::cache_layout_for_root(kb));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 2u);
    // An entry must not point to a missing file, so each path in the index is looked up on disk.
    for (const auto& [key, entry] : *index)
        EXPECT_TRUE(std::filesystem::exists(local_kb::cache_layout_for_root(kb).cache_dir / entry.path)) << entry.path;
}

}  // namespace
}  // namespace qm::connector_road

namespace qm::connector_road {
namespace {

// The notes under a folder of the knowledge base, by file name.
std::vector<std::filesystem::path> notes_in(const std::filesystem::path& folder) {
    // The error code keeps a missing folder from throwing, so "nothing was filed" reads as an
    // empty list. Directory order is unspecified, hence the sort.
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".md") out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EnterpriseDataset, TheCompanyNameIsTheFirstFoundWithinFourLevels) {
    struct Case {
        const char* name;
        Json value;
        std::optional<std::string> found;
    };
    // The order of the known keys decides, not the order in the object: 企业名称 beats `name`, and its
    // value is trimmed. Counting the root as level one, the object in `data.list[0]` is level four
    // and is searched, while the one under `a.b.c.d` is level five and is not.
    const Case cases[] = {
        {"the first key of the list wins", Json{{"name", "乙公司"}, {"企业名称", " 甲公司 "}}, "甲公司"},
        {"a blank name is passed over", Json{{"企业名称", "  "}, {"qymc", "丙公司"}}, "丙公司"},
        {"a name that is not text is passed over", Json{{"name", 5}, {"companyName", "丁公司"}}, "丁公司"},
        {"members in order, lists in order",
         Json{{"data", Json{{"list", Json::array({Json{{"x", 1}}, Json{{"公司名称", "戊公司"}}})}}}}, "戊公司"},
        {"deeper than four levels is not searched",
         Json{{"a", Json{{"b", Json{{"c", Json{{"d", Json{{"name", "深公司"}}}}}}}}}}, std::nullopt},
        {"nothing", Json::array({1, "x"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_company_name(c.value), c.found);
    }
}

// An enterprise data set's answer becomes one note of its subject, under the
// data set's folder, and the same answer again finds it.
TEST(EnterpriseDataset, TheAnswerIsKeptOnceAsANoteOfItsSubject) {
    qm::testing::TempDir dir;
    const auto kb = dir.path() / "kb";
    std::filesystem::create_directories(kb);
    const auto* base_info = yuandian::find_enterprise_dataset("base_info");
    const auto* writs = yuandian::find_enterprise_dataset("writ_list");
    const auto* summary = yuandian::find_enterprise_dataset("aggregation_summary");
    ASSERT_TRUE(base_info && writs && summary);
    // A clock that stands still makes the fetch time in the note predictable, so the whole body
    // can be compared as one text.
    core::ManualClock clock{*core::parse_rfc3339("2026-03-10T02:03:04Z")};
    const Json body = {{"id", "91110000X"}};
    const Json answer = {{"code", 200}, {"data", Json{{"企业名称", "甲科技有限公司"}, {"法定代表人", "张三"}}}};

    persist_enterprise_dataset(kb, *base_info, body, answer, "91110000X", clock);
    auto companies = notes_in(kb / "raw" / "companies");
    ASSERT_EQ(companies.size(), 1u);
    const std::string text = *core::read_file(companies[0]);
    const std::string time = core::format_local_seconds(clock.now());
    const std::string expected_body = "**主体：** 甲科技有限公司\n"
                                      "**维度：** 企业基本信息(工商登记+股东+核心成员+分支机构)（rh_enterpriseBaseInfo）\n"
                                      "**取数时间：** " + time + "\n"
                                      "**查询参数：** `{\"id\":\"91110000X\"}`\n"
                                      "\n## 元典原始返回\n\n```json\n" + core::to_json_text_pretty(answer) + "\n```\n";
    // Only the end is compared in one piece, because front matter and a title come first; those
    // are checked line by line below.
    EXPECT_TRUE(text.ends_with(expected_body)) << text;
    EXPECT_NE(text.find("# 甲科技有限公司 — 企业基本信息(工商登记+股东+核心成员+分支机构)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("source: 元典开放平台 rh_enterpriseBaseInfo\n"), std::string::npos) << text;
    EXPECT_NE(text.find("type: enterprise\n"), std::string::npos) << text;

    // The same answer again: found, not written twice.
    persist_enterprise_dataset(kb, *base_info, body, answer, "91110000X", clock);
    EXPECT_EQ(notes_in(kb / "raw" / "companies").size(), 1u);
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("[chat-tools] operation=persist_enterprise_dataset status=deduplicated dataset=base_info path=") !=
               std::string::npos;
    }));

    // A list answer without a name: the query names it, with the page's count.
    const Json list = {{"data", Json{{"list", Json::array({Json{{"案号", "(2025)京01民初1号"}}})}}}};
    // The query's subject is blank and the answer has no company name, so the note falls back to
    // 未命名主体. The count of 1 comes from the one element of `data.list`.
    persist_enterprise_dataset(kb, *writs, body, list, "  ", clock);
    auto notes = notes_in(kb / "raw" / "notes");
    ASSERT_EQ(notes.size(), 1u);
    const std::string listed = *core::read_file(notes[0]);
    EXPECT_NE(listed.find("# 未命名主体 — 涉诉文书列表(摘要,不含全文)\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("**主体：** 未命名主体\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("**本页条数：** 1\n\n## 元典原始返回"), std::string::npos) << listed;

    // An empty page, or a data set that is not kept, writes nothing.
    persist_enterprise_dataset(kb, *writs, {{"id", "other"}}, Json{{"data", Json::array()}}, "x", clock);
    // `aggregation_summary` gets an answer that was good enough for a note under `base_info`, so
    // it is the data set that keeps it from being written.
    persist_enterprise_dataset(kb, *summary, body, answer, "x", clock);
    EXPECT_EQ(notes_in(kb / "raw" / "notes").size(), 1u);
    EXPECT_EQ(notes_in(kb / "raw" / "companies").size(), 1u);
}

// A note that cannot be kept is logged by its error class alone: the error
// text names the knowledge base's folders and stays out of the log.
TEST(EnterpriseDataset, AFailedCaptureLogsOnlyItsErrorClass) {
    qm::testing::TempDir dir;
    const auto kb = dir.path() / "kb";
    std::filesystem::create_directories(kb);
    // A plain file at `raw` makes it impossible to create the folder `raw/companies` beneath it,
    // which forces the failure for any user the test runs as.
    ASSERT_TRUE(core::atomic_replace_file(kb / "raw", "not a folder"));
    const auto* base_info = yuandian::find_enterprise_dataset("base_info");
    ASSERT_TRUE(base_info);
    core::ManualClock clock{*core::parse_rfc3339("2026-03-10T02:03:04Z")};
    const Json answer = {{"code", 200}, {"data", Json{{"企业名称", "丙失败有限公司"}}}};
    const std::string mark = "[test] log mark " + dir.path().string();
    base::append_diagnostic_log_line(mark);
    persist_enterprise_dataset(kb, *base_info, {{"id", "91110000Y"}}, answer, "91110000Y", clock);

    auto all = base::recent_log_lines();
    auto after = std::ranges::find_if(all, [&](const std::string& l) { return l.ends_with(mark); });
    ASSERT_NE(after, all.end());
    std::vector<std::string> failures;
    for (const auto& line : std::ranges::subrange(std::next(after), all.end()))
        if (line.find("operation=persist_enterprise_dataset failed") != std::string::npos) failures.push_back(line);
    ASSERT_EQ(failures.size(), 1u);
    const std::string prefix = "[chat-tools] operation=persist_enterprise_dataset failed:error_type=";
    const auto at = failures[0].find(prefix);
    ASSERT_NE(at, std::string::npos) << failures[0];
    const std::string word = failures[0].substr(at + prefix.size());
    // The whole rest of the line must be one of the known class words, so a message appended after
    // the class would fail here.
    EXPECT_NE(std::ranges::find(base::kErrorClasses, word), base::kErrorClasses.end()) << failures[0];
    EXPECT_EQ(failures[0].find(dir.path().string()), std::string::npos) << failures[0];
}

// The write-back of a live enterprise data set answer files the note beside
// the search note.
TEST(EnterpriseDataset, TheWriteBackOfALiveAnswerFilesTheNote) {
    qm::testing::TempDir dir;
    const auto kb = dir.path() / "kb";
    std::filesystem::create_directories(kb);
    const Json args = {{"dataset", "base_info"}, {"id", "91110000X"}};
    const Json answer = {{"code", 200}, {"data", Json{{"企业名称", "乙有限公司"}}}};
    // The call leaves out the clock and the seam and so uses their defaults; the folder must come
    // out as in the direct calls above.
    write_back_legal_data_answer(kb, "enterprise_dataset", args, answer);
    auto companies = notes_in(kb / "raw" / "companies");
    ASSERT_EQ(companies.size(), 1u);
    EXPECT_NE(core::read_file(companies[0])->find("**主体：** 乙有限公司\n"), std::string::npos);
}

// The log lines written after `mark`.
std::vector<std::string> lines_after(const std::string& mark) {
    // Gives an empty list as well when the mark is no longer among the recent lines.
    auto all = base::recent_log_lines();
    auto at = std::ranges::find_if(all, [&](const std::string& l) { return l.ends_with(mark); });
    if (at == all.end()) return {};
    return {std::next(at), all.end()};
}

// A cache file that cannot be written is logged by its class and leaves the
// rest of the write-back to run: the enterprise note is still filed.
TEST(EnterpriseDataset, AFailedCacheWriteStillFilesTheNote) {
    const Json args = {{"dataset", "base_info"}, {"id", "91110000Z"}};
    const Json answer = {{"code", 200}, {"data", Json{{"企业名称", "丁存档有限公司"}}}};
    // The cases block files by their exact names, which contain this key, so it is derived from
    // the same arguments as the write-back uses.
    const std::string key = *request_cache_key("enterprise_dataset", args);
    struct Case {
        const char* name;
        std::function<void(const local_kb::KbLayout&)> block;
        std::vector<std::string> failed;  // the operations logged as failed
    };
    // Puts a folder with something in it at the place of the file, so that writing the file there
    // must fail while the rest of the cache folder stays usable.
    const auto folder_at = [](std::string name) {
        return [name](const local_kb::KbLayout& l) { std::filesystem::create_directories(l.cache_dir / name / "x"); };
    };
    const Case cases[] = {
        {"the raw answer's place is a folder", folder_at("SEARCH-" + key + ".raw.json"), {"save_raw_response"}},
        {"the search note's place is a folder", folder_at("SEARCH-" + key + ".md"), {"save_search"}},
        {"the index cannot be read",
         [](const local_kb::KbLayout& l) {
             std::filesystem::create_directories(l.cache_dir);
             ASSERT_TRUE(core::atomic_replace_file(l.index_path, "{not json"));
         },
         {"save_search"}},
        {"the cache folder cannot be made",
         [](const local_kb::KbLayout& l) {
             std::filesystem::create_directories(l.cache_dir.parent_path());
             ASSERT_TRUE(core::atomic_replace_file(l.cache_dir, "a file"));
         },
         {"save_search", "save_raw_response"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::TempDir dir;
        const auto kb = dir.path() / "kb";
        std::filesystem::create_directories(kb);
        c.block(local_kb::cache_layout_for_root(kb));
        const std::string mark = "[test] log mark " + dir.path().string();
        base::append_diagnostic_log_line(mark);

        write_back_legal_data_answer(kb, "enterprise_dataset", args, answer);

        auto companies = notes_in(kb / "raw" / "companies");
        ASSERT_EQ(companies.size(), 1u);
        EXPECT_NE(core::read_file(companies[0])->find("**主体：** 丁存档有限公司\n"), std::string::npos);
        std::vector<std::string> failed;
        for (const auto& line : lines_after(mark)) {
            const std::string prefix = "[yuandian-kb-writeback] operation=";
            const auto at = line.find(prefix);
            if (at == std::string::npos) continue;
            const auto rest = line.substr(at + prefix.size());
            const auto split = rest.find(" failed:error_type=");
            ASSERT_NE(split, std::string::npos) << line;
            // 19 is the length of " failed:error_type=", so the substring is the bare class word
            // up to the end of the line.
            EXPECT_NE(std::ranges::find(base::kErrorClasses, rest.substr(split + 19)), base::kErrorClasses.end())
                << line;
            EXPECT_EQ(line.find(dir.path().string()), std::string::npos) << line;
            failed.push_back(rest.substr(0, split));
        }
        // The lists are compared in order. When the cache folder cannot be made both operations
        // fail, and `save_search` must be logged ahead of `save_raw_response`: the first failure
        // does not stop the second attempt.
        EXPECT_EQ(failed, c.failed);
    }
}

// An unreadable index keeps its bytes, and the search note is written all
// the same.
TEST(SearchNoteWriteBack, AnUnreadableIndexStillGetsTheSearchNoteWritten) {
    qm::testing::TempDir dir;
    const auto kb = dir.path() / "kb";
    const auto layout = local_kb::cache_layout_for_root(kb);
    std::filesystem::create_directories(layout.cache_dir);
    ASSERT_TRUE(core::atomic_replace_file(layout.index_path, "{not json"));
    const Json args = {{"keyword", "违约责任"}};
    const Json answer = {{"code", 200}, {"data", Json::array({Json{{"title", "民法典"}}})}};

    write_back_legal_data_answer(kb, "search_laws", args, answer);

    const std::string key = *request_cache_key("search_laws", args);
    // In the table above an unreadable index counts as a failed `save_search`, yet the note itself
    // is on disk here. The failure lies in registering the note in the index, not in writing it.
    EXPECT_TRUE(std::filesystem::is_regular_file(layout.cache_dir / ("SEARCH-" + key + ".md")));
    EXPECT_TRUE(std::filesystem::is_regular_file(layout.cache_dir / ("SEARCH-" + key + ".raw.json")));
    EXPECT_EQ(*core::read_file(layout.index_path), "{not json");
}

}  // namespace
}  // namespace qm::connector_road
