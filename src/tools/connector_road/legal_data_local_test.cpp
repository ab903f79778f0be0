// The legal-data road before it pays: answers kept in the knowledge base
// from an earlier session, their freshness, the law files, the validity the
// lawyer asked for, and the case-library memory of detail calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tools/connector_road/legal_data_family.h"
#include "tools/connector_road/legal_data_memory.h"
#include "tools/connector_road/road_test_support.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "law/local_kb/cache.h"

namespace qm::connector_road {
namespace {

using testing::RoadTest;

// Fixture whose knowledge base folder, database, clock and fake service outlive a family. Tests
// replace the family with new_session and then look at what the next call still finds on disk, so
// a result that needs an earlier call's memory cannot pass by accident.
class LocalFirstTest : public RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        kb = home.path() / "kb";
        std::filesystem::create_directories(kb);
        add_key("yd-key-local-0001");
        new_session();
    }
    // A new process's road over the same knowledge base: nothing in memory.
    void new_session() {
        // The store is left unset here, yet a test below dereferences family->store(), so the
        // family has to come up with one of its own. That fresh store is what makes a new session
        // start with nothing in memory.
        LegalDataFamilyOptions options;
        options.registry = registry;
        // Both lambdas read the fixture's members when they are called, not now, so they hold
        // `this` and must not outlive the test. The nullopt is the proxy: requests go straight to
        // the fake service.
        options.transport = [this]() { return yuandian::make_yuandian_transport(fake.url(), std::nullopt); };
        options.kb_root = [this]() -> std::optional<std::filesystem::path> { return kb; };
        family = std::make_shared<LegalDataFamily>(options);
        (*families)[std::string(yuandian::kYuandianConnectorId)] = family;
        open_run();
    }
    // Counts the ledger rows whose id ends in ":reservation". An answer that costs nothing must
    // leave this number as it was, which shows that no credits were even set aside for it.
    std::int64_t reservations() {
        return count("SELECT COUNT(*) FROM connector_cost_records WHERE id LIKE '%:reservation'");
    }
    std::filesystem::path kb;
};

// The first call pays and writes its answer back into the knowledge base; a second session with an
// empty store must then find that answer on disk. Balance, reservations and request count are
// compared across the two sessions.
TEST_F(LocalFirstTest, AnAnswerOfAnEarlierSessionIsServedFromTheKnowledgeBaseForFree) {
    const Json args{{"keyword", "违约责任"}};
    const Json first = json(call("search_laws", args));
    EXPECT_EQ(first["_quillmark_execution_summary"]["external_call_count"], 1);
    ASSERT_EQ(fake.count("/rh_ft_search"), 1u);

    // What the knowledge base keeps: the search note, the answer beside it, the index entry.
    const auto layout = local_kb::cache_layout_for_root(kb);
    // The call's own key names the note, the raw answer and the index entry, so the paths below
    // are derived from the arguments instead of being searched for in the folder.
    const std::string key = *compute_response_key("search_laws", args);
    // A missing note becomes empty text, so the checks below fail with a message where
    // dereferencing the failed read would break off the test.
    const std::string note = core::read_file(layout.cache_dir / ("SEARCH-" + key + ".md")).value_or("");
    EXPECT_TRUE(note.starts_with("---\ncached_at: ")) << note;
    EXPECT_NE(note.find("\nquery_type: rh_ft_search\n"), std::string::npos);
    EXPECT_NE(note.find("\nsummary: search_laws\nresult_count: 1\n---\n\n# 元典检索缓存: rh_ft_search\n\n"),
              std::string::npos);
    EXPECT_NE(note.find("### 结果 1\n- **fgmc**: 中华人民共和国民法典\n- **ftnum**: 第五百七十七条\n"), std::string::npos);
    EXPECT_EQ(note.find("当事人一方"), std::string::npos);  // a result's content stays in the answer
    EXPECT_TRUE(std::filesystem::exists(layout.cache_dir / ("SEARCH-" + key + ".raw.json")));
    auto index = local_kb::load_yuandian_cache_index(layout);
    ASSERT_TRUE(index && index->contains(key));
    const auto& entry = index->at(key);
    EXPECT_EQ(entry.path, "SEARCH-" + key + ".md");
    EXPECT_EQ(entry.query_type, "rh_ft_search");
    EXPECT_EQ(entry.summary, "search_laws");
    // "%Y-%m-%d %H:%M:%S" gives 4+2+2+2+2+2 digits and 5 separators, 19 characters, with the blank
    // at index 10. The size is asserted first because the next line reads that index.
    ASSERT_EQ(entry.cached_at.size(), 19u) << entry.cached_at;
    EXPECT_EQ(entry.cached_at[10], ' ');

    // Both figures are taken after the paid call and before the new session, so equality at the
    // end means the second answer cost nothing.
    const std::int64_t balance = fake.balance("yd-key-local-0001");
    const std::int64_t reserved = reservations();
    new_session();
    // Asking the family directly shows where the answer comes from. The execution summary could
    // not: memory and the knowledge base's kept answers both count as cache hits there.
    auto local = family->local_answer("search_laws", args, *clock);
    ASSERT_TRUE(local && *local);
    EXPECT_EQ((*local)->source, LocalLegalDataAnswer::Source::kb_cache);
    EXPECT_EQ((*local)->stored_at, entry.cached_at);

    const Json again = json(call("search_laws", args));
    EXPECT_EQ(again["_quillmark_execution_summary"]["cache_hit_count"], 1);
    EXPECT_EQ(again["_quillmark_execution_summary"]["external_call_count"], 0);
    EXPECT_EQ(again["_quillmark_execution_summary"]["yuandian_credits_used"], 0);
    // The data alone is compared, since the two summaries have to differ: one outside call the
    // first time, one cache hit now.
    EXPECT_EQ(again["data"], first["data"]);
    EXPECT_EQ(fake.count("/rh_ft_search"), 1u);
    EXPECT_EQ(fake.balance("yd-key-local-0001"), balance);
    EXPECT_EQ(reservations(), reserved);
}

// Steps the clock past the limit and opens a new session each time. Without the new session the
// memory store could answer, and the age of the kept file would not be tested.
TEST_F(LocalFirstTest, AKeptAnswerOfATimeLimitedToolExpiresAfter31DaysALawSearchNever) {
    const Json announcements{{"title", "年度报告"}};
    const Json laws{{"keyword", "定金"}};
    ASSERT_TRUE(call("search_listed_announcements", announcements));
    ASSERT_TRUE(call("search_laws", laws));
    ASSERT_EQ(fake.count("/rh_ssgsgg_search"), 1u);

    clock->advance(std::chrono::hours(24 * 30));
    new_session();
    ASSERT_TRUE(call("search_listed_announcements", announcements));
    EXPECT_EQ(fake.count("/rh_ssgsgg_search"), 1u);  // 30 days: still the kept answer

    // 30 + 2 = 32 days since the answer was filed. This also shows that reading it on day 30 did
    // not renew its date; otherwise it would be 2 days old here and still be served.
    clock->advance(std::chrono::hours(24 * 2));
    new_session();
    const Json fresh = json(call("search_listed_announcements", announcements));
    EXPECT_EQ(fresh["_quillmark_execution_summary"]["external_call_count"], 1);
    EXPECT_EQ(fake.count("/rh_ssgsgg_search"), 2u);  // 32 days: asked again

    // The law search was filed on day 0, so it is now 30 + 2 + 400 = 432 days old and is still
    // answered without a second request.
    clock->advance(std::chrono::hours(24 * 400));
    new_session();
    ASSERT_TRUE(call("search_laws", laws));
    EXPECT_EQ(fake.count("/rh_ft_search"), 1u);
}

TEST_F(LocalFirstTest, AnArticleOfALawFileIsAnsweredWithoutTheService) {
    // The law file is put in place by hand and no earlier call was made, so neither memory nor a
    // kept answer could supply the article.
    std::filesystem::create_directories(kb / "laws");
    ASSERT_TRUE(core::atomic_replace_file(
        kb / "laws" / "中华人民共和国民法典.md",
        "---\ntitle: 中华人民共和国民法典\nsxx: 现行有效\n---\n# 中华人民共和国民法典\n\n"
        "第五百七十七条 当事人一方不履行合同义务的，应当承担违约责任。\n\n第五百七十八条 另一条。\n"));
    const Json a = json(call("get_law_article", Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百七十七条"}}));
    EXPECT_EQ(a["data"]["local_source"], "laws/中华人民共和国民法典.md");
    EXPECT_EQ(a["data"]["fgmc"], "中华人民共和国民法典");
    EXPECT_NE(a["data"]["content"].get<std::string>().find("应当承担违约责任"), std::string::npos);
    // A law file counts as a local hit, not as a cache hit, which tells this answer apart from one
    // the service once gave.
    EXPECT_EQ(a["_quillmark_execution_summary"]["local_hit_count"], 1);
    EXPECT_EQ(a["_quillmark_execution_summary"]["yuandian_credits_used"], 0);
    EXPECT_EQ(fake.count("/rh_ft_detail"), 0u);

    // The version of a past year is never taken from the law file.
    ASSERT_TRUE(call("get_law_article",
                     Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百七十七条"}, {"refer_date", "2019-01-01"}}));
    // The undated call above sent nothing, so this one request belongs to the call with
    // refer_date.
    EXPECT_EQ(fake.count("/rh_ft_detail"), 1u);
}

TEST_F(LocalFirstTest, AnExplicitValidityOtherThanInForceReachesTheServiceAsSent) {
    // Counts the calls made so far, 2 tools times 4 validities, 8 in the end. Each must add one
    // request; a call answered locally would leave seen() one short and stop the test at that
    // combination.
    std::size_t sent = 0;
    for (const std::string tool : {"search_laws", "search_regulations"})
        for (const std::string sxx : {"失效", "已被修改", "部分失效", "尚未生效"}) {
            // The keyword stays the same throughout. The validity is part of the request and so of
            // the key, which keeps one validity's answer from being served for another.
            ASSERT_TRUE(call(tool, Json{{"keyword", "合同法"}, {"sxx", sxx}}));
            ASSERT_EQ(fake.seen().size(), ++sent);
            EXPECT_EQ(fake.seen().back().json["sxx"], sxx) << tool;
        }
    ASSERT_TRUE(call("search_laws", Json{{"keyword", "合同法"}, {"sxx", "现行有效"}}));
    EXPECT_EQ(fake.seen().back().json["sxx"], "现行有效");
    // Another keyword is needed here. With the same one, the default filter would give the same
    // request as the call just above, memory would answer it, and back() would still show the
    // earlier request.
    ASSERT_TRUE(call("search_laws", Json{{"keyword", "合同编"}}));
    EXPECT_EQ(fake.seen().back().json["sxx"], "现行有效");
    // A validity other than in force is passed on as typed, with its surrounding blanks:
    // recognising the value must not rewrite it.
    EXPECT_EQ(normalize_yuandian_input("search_laws", Json{{"sxx", " 失效 "}})->at("sxx"), " 失效 ");
}

// The library the last request asked for: the four characters after "type=", enough for both
// "ptal" and "qwal", or empty text without that parameter. At least one request must have been
// sent, as back() of an empty list is undefined.
std::string query_type_of(const qm::testing::FakeYuandian& fake) {
    const std::string q = fake.seen().back().query;
    const auto at = q.find("type=");
    return at == std::string::npos ? "" : q.substr(at + 5, 4);
}

// Follows one case through search, corrected detail and second detail. The search teaches the
// memory which library lists the case; the empty detail then takes that advice back.
TEST_F(LocalFirstTest, ADetailOfTheWrongLibraryIsCorrectedOnceAndAnEmptyDetailStopsIt) {
    // The case-library memory is reached through free functions and outlasts a fixture, so each
    // test uses fresh ids to stay clear of cases another test left behind.
    const std::string id = "case-" + core::new_uuid_v4();
    fake.set_data("/rh_ptal_search", Json::array({{{"id", id}, {"title", "买卖合同纠纷"}}}));
    const Json hits = json(call("search_cases_normal", Json{{"qw", "买卖合同"}}));
    // The search marks its hit with the library it was found in, the value a later get_case_detail
    // needs as its type.
    EXPECT_EQ(hits["data"][0]["detail_type"], "ptal");

    // Asked in the authority library: sent to the ordinary one, where it came back empty.
    fake.script("/rh_case_details", qm::testing::FakeYuandian::Scripted::raw_body(
                                        R"({"code":200,"message":"success","data":{"lst":[]}})"));
    const Json corrected = json(call("get_case_detail", Json{{"id", id}, {"type", "qwal"}}));
    EXPECT_EQ(query_type_of(fake), "ptal");
    EXPECT_EQ(corrected["_quillmark_type_corrected"], true);
    EXPECT_EQ(corrected["_quillmark_case_library"], "ptal");

    // The empty answer is neither kept nor corrected again.
    const Json asked = json(call("get_case_detail", Json{{"id", id}, {"type", "qwal"}}));
    // The ordinary library came back empty for this case, so the type now goes out as asked, with
    // no correction mark in the answer.
    EXPECT_EQ(query_type_of(fake), "qwal");
    EXPECT_FALSE(asked.contains("_quillmark_type_corrected"));
    EXPECT_EQ(asked["_quillmark_case_library"], "qwal");
    // Two requests for two calls: the empty first answer was not served again.
    EXPECT_EQ(fake.count("/rh_case_details"), 2u);
}

TEST_F(LocalFirstTest, AnEmptyCaseDetailIsAskedAgain) {
    const Json args{{"id", "case-" + core::new_uuid_v4()}, {"type", "ptal"}};
    const std::string empty = R"({"code":200,"message":"success","data":{"lst":[]}})";
    fake.script("/rh_case_details", qm::testing::FakeYuandian::Scripted::raw_body(empty));
    ASSERT_TRUE(call("get_case_detail", args));
    // A new run over the same family, so the store is still the one that saw the first answer. The
    // second request therefore goes out because an empty answer is not served, not because memory
    // was lost.
    open_run();
    ASSERT_TRUE(call("get_case_detail", args));
    EXPECT_EQ(fake.count("/rh_case_details"), 2u);
    // The outer dereference takes the lookup's result out of its error wrapper; the optional
    // inside must be empty. `lookup` may still return such an answer, since empty ones are held
    // for their data reference.
    EXPECT_FALSE(*family->store()->find(*compute_response_key("get_case_detail", args)));
}

// ---------------------------------------------------------------- the case-library memory

Json hits_of(const std::vector<Json>& ids) {
    // Takes the ids as Json, not as text, so a test can also list a blank, null or numeric id.
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(Json{{"id", id}, {"title", "t"}});
    return Json{{"code", 200}, {"data", list}};
}
// A detail answer with one result. The explicit Json::array matters: nested braces whose first
// element is text would be read as an object. kEmpty has the same shape with nothing in the list.
const Json kFound{{"code", 200}, {"data", {{"lst", Json::array({{{"content", "全文"}}})}}}};
const Json kEmpty{{"code", 200}, {"data", {{"lst", Json::array()}}}};

// The type the memory would send instead of the one asked for, or none when the call is to go out
// as it is. None therefore means "no correction", not "no library known".
std::optional<std::string> chosen(const Json& args) {
    auto c = choose_case_detail_type(args);
    if (!c) return std::nullopt;
    return c->at("type").get<std::string>();
}

// Walks through the rules in order, and the order counts: each recorded outcome changes what the
// later checks see. Cases a, b and c were listed by searches; d is known from its details alone.
TEST(CaseLibraryMemory, TheLibraryToAskFollowsWhereACaseWasSeenAndHowItsDetailsCameBack) {
    const std::string a = core::new_uuid_v4(), b = core::new_uuid_v4(), c = core::new_uuid_v4(),
                      d = core::new_uuid_v4();
    register_case_search_hits("search_cases_normal", hits_of({a, b, c}));
    register_case_search_hits("search_cases_authority", hits_of({b}));

    EXPECT_EQ(chosen({{"id", a}, {"type", "qwal"}}), "ptal");
    EXPECT_EQ(chosen({{"id", a}, {"type", " ptal "}}), std::nullopt);  // blanks around count as ptal
    EXPECT_EQ(chosen({{"id", a}, {"type", "PTAL"}}), "ptal");           // capitals count as none
    EXPECT_EQ(chosen({{"id", a}}), "ptal");
    // With both libraries listing the case, neither type is wrong, so whichever was asked for is
    // left alone.
    EXPECT_EQ(chosen({{"id", b}, {"type", "qwal"}}), std::nullopt);  // listed by both
    EXPECT_EQ(chosen({{"id", b}, {"type", "ptal"}}), std::nullopt);
    record_case_detail_outcome({{"id", c}, {"type", "ptal"}}, kEmpty);
    EXPECT_EQ(chosen({{"id", c}, {"type", "qwal"}}), std::nullopt);  // its own library came back empty

    // Never listed: an empty ordinary detail points to the authority library, and
    // once that returned data it stays the library, empty or not.
    record_case_detail_outcome({{"id", d}, {"type", "ptal"}}, kEmpty);
    EXPECT_EQ(chosen({{"id", d}, {"type", "ptal"}}), "qwal");
    record_case_detail_outcome({{"id", d}, {"type", "qwal"}}, kFound);
    record_case_detail_outcome({{"id", d}, {"type", "qwal"}}, kEmpty);
    record_case_detail_outcome({{"id", d}, {"type", "ptal"}}, kFound);
    // The authority library returned data first and keeps the case, although it later came back
    // empty and the ordinary one returned data too.
    EXPECT_EQ(chosen({{"id", d}, {"type", "ptal"}}), "qwal");
    // Arguments that are not an object have no id to look up, so there is no correction and no
    // failure.
    EXPECT_EQ(chosen(Json::array({d})), std::nullopt);
}

// The type-correction step reads the value the shaping kept only when it
// was kept for the very text it is given; otherwise it reads the text.
TEST(CaseLibraryMemory, TheShapedValueIsReadOnlyForItsOwnText) {
    ConnectorToolSpec tool;
    tool.connector_id = "builtin.yuandian";
    tool.tool_name = "get_case_detail";
    tool.case_library = true;
    const std::string text = R"({"lst":[{"ah":"（2024）京01民终1号"}]})";
    // The result is compared as exact text, so the mark must be added without changing anything
    // else in the answer.
    const std::string expected = R"({"_quillmark_type_corrected":true,"lst":[{"ah":"（2024）京01民终1号"}]})";
    struct Case {
        std::string name;
        std::string kept_text;
    };
    for (const Case& k : std::vector<Case>{{"kept for another text", "{\"lst\":[]}"}, {"kept for this text", text}}) {
        RunState state;
        state.shaped_text = k.kept_text;
        // What was kept stands for the text it was kept with.
        state.shaped_value = k.kept_text == text ? *core::parse_json(text) : Json{{"stale", true}};
        // In the mismatching case the kept value is {"stale":true}. Had it been used without
        // comparing texts, that would appear in the output in place of the list.
        EXPECT_EQ(mark_case_type_correction(tool, Json{{"type", "ptal"}}, true, text, state), expected) << k.name;
        EXPECT_FALSE(state.shaped_value) << k.name;  // taken, never read twice
        EXPECT_TRUE(state.shaped_text.empty()) << k.name;
    }
}

// The four hits are an id with blanks around it, an empty one, a null one, and one with a case
// number but no id. The first alone can be keyed, so it alone gets a library.
TEST(CaseLibraryMemory, HitsAreKeyedByTheirTrimmedOrNumericIdOnly) {
    const std::string text = core::new_uuid_v4();
    Json result = hits_of({Json(" " + text + " "), Json(""), Json(nullptr)});
    result["data"].push_back(Json{{"ah", "(2024)京01民终1号"}});
    // The return value says whether anything was marked. The law search below gives false for the
    // same list, as it is no case search.
    EXPECT_TRUE(annotate_case_search_hits("search_cases_authority", result));
    EXPECT_EQ(result["data"][0]["detail_type"], "qwal");
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(result["data"][i].contains("detail_type")) << i;
    EXPECT_FALSE(annotate_case_search_hits("search_laws", result));
    register_case_search_hits("search_cases_authority", result);
    // The hit was listed with blanks around its id and is found here without them, so registering
    // and looking up must trim alike.
    EXPECT_EQ(chosen({{"id", text}, {"type", "ptal"}}), "qwal");
    EXPECT_EQ(chosen({{"id", ""}, {"type", "ptal"}}), std::nullopt);

    // 9071234567 is larger than 2^32 (4294967296), so a detour through 32 bits would lose digits.
    // Number and text must give one key, or a case listed one way would not be found the other
    // way.
    EXPECT_EQ(case_detail_key(Json{{"id", 9071234567LL}}), "9071234567");
    EXPECT_EQ(case_detail_key(Json{{"id", "9071234567"}}), case_detail_key(Json{{"id", 9071234567LL}}));
}

// The memory is shared by the whole process, so 2048 new cases first push out whatever earlier
// tests registered. Case 0 is then the oldest one held: still known after 2048 entries, gone after
// the next.
TEST(CaseLibraryMemory, AFullMemoryLetsTheCaseTouchedLongestAgoGo) {
    const std::string prefix = core::new_uuid_v4() + "-";
    std::vector<Json> ids;
    for (int i = 0; i < 2048; ++i) ids.emplace_back(prefix + std::to_string(i));
    register_case_search_hits("search_cases_normal", hits_of(ids));
    EXPECT_EQ(chosen({{"id", prefix + "0"}, {"type", "qwal"}}), "ptal");  // a look-up does not refresh it
    // One case too many lets exactly one go: number 0 is forgotten, while number 1, the next
    // oldest, is still known.
    register_case_search_hits("search_cases_normal", hits_of({Json(prefix + "new")}));
    EXPECT_EQ(chosen({{"id", prefix + "0"}, {"type", "qwal"}}), std::nullopt);
    EXPECT_EQ(chosen({{"id", prefix + "1"}, {"type", "qwal"}}), "ptal");
    EXPECT_EQ(chosen({{"id", prefix + "new"}, {"type", "qwal"}}), "ptal");
}

// What the service's replies report of a call's credits must be what its
// answer reports: a semantic search whose failed first attempt was already
// charged is refused, and its ledger row keeps what the service charged.
TEST_F(RoadTest, AnAnswerWhoseRepliesReportedOtherCreditsIsRefused) {
    using Scripted = qm::testing::FakeYuandian::Scripted;
    add_key("yd-key-usage-001");
    // A 503 that still reports 15 credits. The road tries again, so the ledger sees two charges
    // while the final answer speaks for its own attempt alone.
    auto charged_failure = Scripted::status_only(503);
    charged_failure.credits = 15;
    fake.script("/law_vector_search", charged_failure);
    auto refused = call("law_vector_search", {{"query", "违约金过高"}});
    EXPECT_EQ(fake.count("/law_vector_search"), 2u);
    // Read before the second call is made: that call belongs to the same run, and the query would
    // then match two invocations.
    EXPECT_EQ(scalar("SELECT state FROM connector_invocations WHERE run_id = '" + run_id + "'"), "failed");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("yuandian_usage_evidence_mismatch"), std::string::npos)
        << refused.error().text();
    // 30 is the 15 of the failed attempt plus 15 for the one that answered. MAX over no rows is
    // null and becomes -1, so a missing ledger row is not mistaken for a recorded 0.
    EXPECT_EQ(count("SELECT COALESCE(MAX(k.actual_units), -1) FROM connector_cost_records k JOIN connector_invocations i "
                    "ON i.id = k.connector_invocation_id WHERE i.run_id = '" + run_id +
                    "' AND k.metering_kind = 'discrete_credit'"),
              30);

    // Replies that agree: the answer with its credits.
    const Json ok = json(call("law_vector_search", {{"query", "定金罚则"}}));
    EXPECT_EQ(ok["_quillmark_execution_summary"]["yuandian_credits_used"],
              qm::testing::FakeYuandian::price_of("/law_vector_search"));
    EXPECT_EQ(ok["_quillmark_execution_summary"]["external_call_count"], 1);
}

// The adapter runs only its own connector's invocations: what the road found
// for an invocation beforehand is refused for another connector's, and a
// plain foreign invocation is one the adapter was never composed for.
TEST_F(RoadTest, AnotherConnectorsInvocationIsRefusedBeforeAnythingRuns) {
    add_key("yd-key-bound-001");
    const Json args{{"keyword", "违约责任"}};
    ASSERT_TRUE(call("search_laws", args));  // now held in memory
    const auto sent = fake.count("/rh_ft_search");

    const ConnectorToolSpec tool = spec("search_laws");
    const host_tools::ToolCallContext context;
    AttemptContext attempt{tool, args, *run, *state, *services, context, std::nullopt, "inv-foreign-1"};
    // The step before the call finds the answer in memory and leaves it in the attempt, tied to
    // the invocation id. That sets up the situation under test: an answer waiting for this id.
    auto step = family->credit_step(attempt);
    ASSERT_TRUE(step);
    ASSERT_TRUE(attempt.local_answer);

    // Carries the id the answer was found for but names another connector, so the id alone would
    // match. The connector has to be compared as well.
    AdapterCall foreign;
    foreign.binding.invocation_id = "inv-foreign-1";
    foreign.binding.connector_id = "builtin.qcc";
    foreign.binding.tool_id = "search_laws";
    foreign.arguments = args;
    // Flattens the adapter's outcomes into one text: an error, an outcome other than a result, a
    // result's error code, or "succeeded". A wrong kind of outcome then shows up as a plain
    // mismatch.
    auto code_of = [&](AdapterCall& c) -> std::string {
        auto answer = family->adapter(attempt).execute(c);
        if (!answer) return "error: " + answer.error();
        auto* r = std::get_if<connector_calls::ConnectorExecutionResult>(&*answer);
        if (!r) return "unknown outcome";
        return r->error_code.value_or("succeeded");
    };
    EXPECT_EQ(code_of(foreign), "yuandian_preflight_result_crossed_connector_boundary");
    // The found answer went with it; the next foreign invocation has none.
    EXPECT_EQ(code_of(foreign), "yuandian_adapter_not_composed");
    LocalLegalDataAnswer found;
    // A default answer is refused with the same code, so the refusal does not depend on what the
    // found answer holds.
    EXPECT_EQ(apply_preflight_result(found).error(), "yuandian_preflight_result_crossed_connector_boundary");

    // The step before the call looks nothing up for another connector's tool.
    ConnectorToolSpec other = tool;
    other.connector_id = "builtin.qcc";
    AttemptContext foreign_attempt{other, args, *run, *state, *services, context, std::nullopt, "inv-foreign-2"};
    auto plain = family->credit_step(foreign_attempt);
    ASSERT_TRUE(plain);
    // The step succeeds but asks for no reservation, so nothing is set aside in the legal-data
    // budget for another connector's call.
    EXPECT_FALSE(plain->has_value());
    EXPECT_FALSE(foreign_attempt.local_answer);
    // A new id, so the adapter cannot be answering from anything it noted for the first
    // invocation.
    foreign.binding.invocation_id = "inv-foreign-2";
    EXPECT_EQ(code_of(foreign), "yuandian_adapter_not_composed");
    EXPECT_EQ(fake.count("/rh_ft_search"), sent);
}

TEST(LegalDataResults, AnAnswerWithItsExecutionSummaryIsStillAServiceAnswer) {
    // In field order: no local hit, one cache hit, one attempt, no outside call, no credits. One
    // hit in one attempt is the "1/1" checked at the end.
    const Json summary = execution_summary_json({0, 1, 1, 0, 0});
    // An empty data list still counts as a service answer. What disqualifies the others is a
    // summary standing alone, the unavailable mark, or another provider's name, even when data is
    // present.
    EXPECT_TRUE(is_plain_legal_data_result(Json{{"code", 200}, {"data", Json::array()}, {"_quillmark_execution_summary", summary}}));
    EXPECT_FALSE(is_plain_legal_data_result(Json{{"_quillmark_execution_summary", summary}}));
    EXPECT_FALSE(is_plain_legal_data_result(Json{{"yuandian_unavailable", true}, {"data", 1}}));
    EXPECT_FALSE(is_plain_legal_data_result(Json{{"provider", "qcc"}, {"data", 1}}));
    EXPECT_EQ(summary["local_cache_hit_ratio"], "1/1");
}

TEST(LegalDataResults, UsageSummaries) {
    struct Case {
        YuandianUsageSummary s;
        bool consistent;
        std::optional<std::string> external, local;
    };
    // Row 0 has 1 + 1 hits for 1 attempt and row 7 has two outside calls, so both are
    // inconsistent. Row 5 is consistent, but a hit that cost 3 credits is no free local answer. In
    // row 6 the hits exceed 64 bits: a wrapped sum would be 0 and could pass for no hit, while the
    // saturating one still counts.
    const std::vector<Case> cases{
        {{1, 1, 1, 0, 0}, false, "invalid_yuandian_execution_summary", "invalid_yuandian_execution_summary"},
        {{0, 0, 2, 1, 5}, true, std::nullopt, "invalid_yuandian_local_cache_summary"},
        {{0, 1, 1, 0, 0}, true, "invalid_yuandian_external_summary", std::nullopt},
        {{0, 1, 2, 1, 0}, true, std::nullopt, "invalid_yuandian_local_cache_summary"},
        {{0, 0, 1, 0, 0}, true, "invalid_yuandian_external_summary", "invalid_yuandian_local_cache_summary"},
        {{0, 1, 1, 0, 3}, true, "invalid_yuandian_external_summary", "invalid_yuandian_local_cache_summary"},
        {{UINT64_MAX, 1, UINT64_MAX, 0, 0}, true, "invalid_yuandian_external_summary", std::nullopt},
        {{0, 0, 3, 2, 0}, false, "invalid_yuandian_execution_summary", "invalid_yuandian_execution_summary"},
    };
    // Consistency comes first in both checks: an inconsistent summary gets the execution code from
    // each, and the external or local code is left for summaries that add up but do not fit the
    // kind of answer.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(usage_summary_is_consistent(cases[i].s), cases[i].consistent) << i;
        EXPECT_EQ(check_external_usage_summary(cases[i].s), cases[i].external) << i;
        EXPECT_EQ(check_local_usage_summary(cases[i].s), cases[i].local) << i;
    }
}

TEST(LegalDataResults, EmptyAnswersByServiceTool) {
    struct Case {
        std::string code;
        Json response;
        bool empty;
    };
    // Emptiness depends on the service tool. {"fgmc":"x"} is enough for rh_ft_detail but empty for
    // rh_fg_detail; a search with "total" and no list is not empty, while an empty "lst" is. A
    // tool without a rule here, such as hall_detect, is not empty even with {}.
    const std::vector<Case> cases{
        {"rh_case_details", Json{{"data", {{"lst", Json::array()}}}}, true},
        {"rh_case_details", Json{{"data", Json::array({1})}}, false},
        {"rh_case_details", Json{{"data", "x"}}, true},
        {"rh_case_details", Json{{"data", {{"lst", Json::array({{{"content", "x"}}})}}}}, false},
        {"rh_ptal_search", Json{{"data", {{"lst", Json::array()}}}}, true},
        {"rh_ptal_search", Json{{"data", {{"total", 0}}}}, false},
        {"rh_ft_search", Json{{"data", nullptr}}, true},
        {"rh_ft_search", Json::array(), true},
        {"rh_ft_detail", Json{{"data", {{"fgmc", "x"}}}}, false},
        {"rh_ft_detail", Json{{"data", {{"content", "  "}}}}, true},
        {"rh_fg_detail", Json{{"data", {{"fgmc", "x"}}}}, true},
        {"hall_detect", Json::object(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(yuandian_result_is_empty(c.code, c.response), c.empty) << c.code << c.response.dump();
    EXPECT_EQ(yuandian_endpoint_of("search_cases_authority", Json{{"qw", "x"}}), "rh_qwal_search");
    // Both libraries share one detail endpoint; the library travels in the query as type, which is
    // what query_type_of reads.
    EXPECT_EQ(yuandian_endpoint_of("get_case_detail", Json{{"id", "x"}, {"type", "ptal"}}), "rh_case_details");
}

// ---------------------------------------------------------------- cache keys of the knowledge base

TEST_F(LocalFirstTest, AnAnswerIsFiledUnderItsServiceRequestAndALegacyKeyStillAnswers) {
    // Files an answer under the current key, then moves it to the older key by hand, so that the
    // second session can find it through the older key alone.
    const Json args{{"keyword", "格式条款"}};
    const Json normalized = *normalize_yuandian_input("search_laws", args);
    const auto request = yuandian::yuandian_cache_key("search_laws", normalized);
    ASSERT_TRUE(request);
    const std::string key = *compute_response_key("search_laws", args);
    EXPECT_EQ(key, local_kb::kb_cache_key("rh_ft_search", request->second));
    EXPECT_TRUE(key.starts_with("rh_ft_search-")) << key;
    // The tool's id becomes the request's "key" field, and an undated call still carries
    // refer_date. The key covers the body as sent, so dropping that blank field would change it
    // and orphan answers already filed.
    EXPECT_EQ(*compute_response_key("get_law_article", Json{{"id", "R1_585"}}),
              local_kb::kb_cache_key("rh_ft_detail", Json{{"key", "R1_585"}, {"refer_date", ""}}));

    ASSERT_TRUE(call("search_laws", args));
    ASSERT_EQ(fake.count("/rh_ft_search"), 1u);
    const auto layout = local_kb::cache_layout_for_root(kb);
    auto index = local_kb::load_yuandian_cache_index(layout);
    ASSERT_TRUE(index && index->contains(key));

    // The same answer as an earlier version filed it: under the tool's own key.
    const std::string legacy = legacy_response_key("search_laws", normalized);
    EXPECT_TRUE(legacy.starts_with("search_laws-")) << legacy;
    // A copy, not a reference: the next line erases the entry it comes from. Erasing the current
    // key is what forces the lookup on to the older one.
    auto entry = index->at(key);
    index->erase(key);
    entry.path = "SEARCH-" + legacy + ".md";
    (*index)[legacy] = entry;
    std::filesystem::rename(layout.cache_dir / ("SEARCH-" + key + ".md"), layout.cache_dir / entry.path);
    // The raw answer moves together with its note, as the two share a stem and differ in their
    // endings. The index is then rewritten to match the new names before the next session reads
    // it.
    std::filesystem::rename(layout.cache_dir / ("SEARCH-" + key + ".raw.json"),
                            layout.cache_dir / ("SEARCH-" + legacy + ".raw.json"));
    ASSERT_TRUE(local_kb::write_cache_index_json(layout, *index));

    new_session();
    const Json again = json(call("search_laws", args));
    EXPECT_EQ(again["_quillmark_execution_summary"]["cache_hit_count"], 1);
    EXPECT_EQ(again["_quillmark_execution_summary"]["yuandian_credits_used"], 0);
    EXPECT_EQ(fake.count("/rh_ft_search"), 1u);
}

// A local answer is served only as a free hit without a receipt.
TEST(LocalAnswerCheck, AnAnswerThatChargedOrCarriesAReceiptIsRefused) {
    const auto hit = local_usage_of(LocalLegalDataAnswer::Source::kb_cache);
    YuandianUsageSummary external;
    external.eligible_attempt_count = 1;
    external.external_call_count = 1;
    // One hit with no attempt to cover it: the summary fails on its own arithmetic before the
    // question of a free local answer arises.
    YuandianUsageSummary inconsistent = hit;
    inconsistent.eligible_attempt_count = 0;
    struct Case {
        YuandianUsageSummary usage;
        std::uint64_t credits;
        std::optional<std::string> receipt;
        std::optional<std::string> code;
    };
    // Each refused row breaks one thing: 5 credits, a receipt, an outside call, or the attempt
    // count. Faults in the usage keep the usage check's own codes; a charge or receipt on the
    // answer gets the code for a local answer that was not free.
    const Case cases[] = {
        {hit, 0, std::nullopt, std::nullopt},
        {local_usage_of(LocalLegalDataAnswer::Source::law_file), 0, std::nullopt, std::nullopt},
        {hit, 5, std::nullopt, "yuandian_local_cache_usage_must_be_zero"},
        {hit, 0, "req-1", "yuandian_local_cache_usage_must_be_zero"},
        {external, 0, std::nullopt, "invalid_yuandian_local_cache_summary"},
        {inconsistent, 0, std::nullopt, "invalid_yuandian_execution_summary"},
    };
    for (const auto& c : cases) {
        LocalLegalDataAnswer a;
        a.source = LocalLegalDataAnswer::Source::kb_cache;
        a.response = Json{{"code", 200}, {"data", Json::array({1})}};
        a.usage = c.usage;
        a.credits_charged = c.credits;
        a.receipt = c.receipt;
        EXPECT_EQ(check_local_answer(a), c.code) << c.credits << c.receipt.value_or("");
    }
}

// The road's legal-data family, with the warnings of each executed call noted.
class WarningsOf final : public ConnectorFamily {
public:
    explicit WarningsOf(std::shared_ptr<LegalDataFamily> inner) : inner_(std::move(inner)) {}
    std::string_view connector_id() const override { return inner_->connector_id(); }
    const connectors::ConnectorRegistry& registry() const override { return inner_->registry(); }
    std::optional<std::string> credential_provider() const override { return inner_->credential_provider(); }
    std::expected<std::optional<connector_calls::CreditReservationRequest>, ToolResult<ToolOutput>> credit_step(
        AttemptContext& a) override {
        return inner_->credit_step(a);
    }
    ConnectorAdapter& adapter(AttemptContext& a) override { return inner_->adapter(a); }
    // LegalDataFamily declares no limits of its own, but the call is still passed on, so the
    // wrapper gives the same limits as the family it stands for.
    connector_calls::InputLimits input_limits() const override { return inner_->input_limits(); }
    AttemptResult shape_outcome(AttemptContext& a, PipelineOutcome& o) override {
        // Noted before the outcome is handed on, because the inner family receives it by mutable
        // reference and may change it. An outcome without a record or result adds no entry.
        if (o.record && o.record->result) seen.push_back(o.record->result->warnings);
        return inner_->shape_outcome(a, o);
    }
    std::optional<ToolResult<ToolOutput>> keys_exhausted(AttemptContext& a) override { return inner_->keys_exhausted(a); }
    // One entry per outcome that had a result, in call order; a call without warnings leaves an
    // empty list, so positions match the calls.
    std::vector<std::vector<std::string>> seen;

private:
    std::shared_ptr<LegalDataFamily> inner_;
};

TEST_F(LocalFirstTest, AHistoricalResultCarriesItsWarningExactlyOnce) {
    // Wraps the fixture's family and takes its place in the road's table. new_session must not be
    // called after this, as it would put a bare family back and nothing more would be noted.
    auto noted = std::make_shared<WarningsOf>(family);
    (*families)[std::string(yuandian::kYuandianConnectorId)] = noted;
    const Json historical{{"keyword", "合同法"}, {"sxx", "失效"}};
    fake.set_data("/rh_ft_search", Json::array({{{"fgmc", "中华人民共和国合同法"},
                                                 {"ftnum", "第一百零七条"},
                                                 {"sxx", "失效"},
                                                 {"content", "当事人一方不履行合同义务的，应当承担违约责任。"}}}));
    const Json first = json(call("search_laws", historical));
    EXPECT_EQ(first["_quillmark_validity_context"]["mode"], "historical_research_only");
    const Json again = json(call("search_laws", historical));  // answered from memory
    EXPECT_EQ(again["_quillmark_execution_summary"]["external_call_count"], 0);
    // From here on the service gives a law in force, and the new keyword below makes sure the
    // request reaches it.
    fake.set_data("/rh_ft_search", Json::array({{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百七十七条"},
                                                 {"sxx", "现行有效"}, {"content", "当事人一方不履行合同义务……"}}}));
    ASSERT_TRUE(call("search_laws", Json{{"keyword", "合同编"}}));
    // Three entries for three calls: the answer from memory goes through the same shaping as the
    // two sent ones. Asserted, because the checks below index into the list.
    ASSERT_EQ(noted->seen.size(), 3u);
    for (int i : {0, 1})
        EXPECT_EQ(std::count(noted->seen[i].begin(), noted->seen[i].end(), "historical_research_only"), 1) << i;
    // A search for current law carries no warning, so the mark follows the answer and does not
    // stick to the family after a historical one.
    EXPECT_TRUE(noted->seen[2].empty());
}

}  // namespace
}  // namespace qm::connector_road
