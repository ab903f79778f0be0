// The card store: validation, upsert and pruning, the rewrite of a pending
// round resolution, the payload builders and the capture after a call.
#include <gtest/gtest.h>

#include <map>

#include "agent/agent_tools/card_receipts.h"
#include "agent/agent_tools/dispatcher.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::agent_tools {
namespace {

using core::Json;

// Builds one lawyer's half of the power card: a name, a fixed overall of 60 and `axes` entries
// keyed k0, k1 and so on, sharing one score. The defaults, six axes at 50, make a half the checks
// accept; the refused cases change one argument at a time: five axes, a score of 101, or a blank
// name.
Json side(const std::string& name, int axes = 6, int score = 50) {
    Json list = Json::array();
    for (int i = 0; i < axes; ++i) list.push_back(Json{{"key", "k" + std::to_string(i)}, {"score", score}});
    return Json{{"name", name}, {"overall", 60}, {"axes", list}};
}

// A null argument, which is also what the default Json() is, leaves "self" out altogether. A
// payload that carries an explicit null there has to be made by setting the key afterwards, as the
// checks table does.
Json lawyer(const Json& self_side = Json()) {
    Json p{{"kind", "lawyer_power"}, {"opponent", side("王律师")}};
    if (!self_side.is_null() || self_side.is_object()) p["self"] = self_side;
    return p;
}

// With no items this is the smallest material_locate payload used here that validates, so the
// storage tests take it as filler. The ids run d0, d1 and so on, and total_hits equals the number
// of items.
Json locate(size_t items = 0) {
    Json list = Json::array();
    for (size_t i = 0; i < items; ++i) list.push_back(Json{{"doc_id", "d" + std::to_string(i)}, {"name", "n"}});
    return Json{{"kind", "material_locate"}, {"total_hits", items}, {"items", list}};
}

// A material_locate payload whose stored text is exactly `bytes` long.
Json locate_of_bytes(size_t bytes) {
    // The pad key goes in empty before measuring, so its name, quotes and comma are already part
    // of the base length and each ASCII 'x' then adds exactly one byte. The base is 61 bytes, so a
    // target of 8192 takes 8131 of them. A target below the base would wrap the unsigned
    // subtraction.
    Json p = locate();
    p["pad"] = "";
    // The length is taken from the validator's own output rather than from dump(), because the
    // limit applies to the stored text. Dereferencing the result relies on this small payload
    // being accepted.
    const size_t base = validate_card_payload("material_locate", p)->size();
    p["pad"] = std::string(bytes - base, 'x');
    return p;
}

TEST(CardPayloadChecks, EachKindsRules) {
    // Four of the five counts are zero, so an accepted zero is part of the base case; the variants
    // below then break one count at a time with a fraction, a negative number or a string.
    Json checklist{{"kind", "checklist_status"}, {"provided_confirmed", 1}, {"candidate", 0},
                   {"unmatched", 0},            {"uncertain", 0},          {"not_indexed", 0}};
    Json query{{"kind", "public_query_result"}, {"source_label", "元典·企业工商"}, {"subject", "甲公司"},
               {"hit_count", 1},                 {"queried_at", "2025-03-04T20:15:00Z"},
               {"items", Json::array({Json{{"title", "甲公司"}}})}};
    Json manual{{"kind", "manual_lookup"}, {"site_key", "gsxt"}, {"site_name", "国家企业信用信息公示系统"},
                {"site_url", " https://www.gsxt.gov.cn/"}, {"subject", "甲公司"}, {"items", Json::array()}};
    // Takes the payload by value, so each case starts from an untouched base and differs from it
    // in one key. A refusal can then be put down to that key alone.
    const auto with = [](Json p, const std::string& key, const Json& v) {
        p[key] = v;
        return p;
    };
    // An empty refusal means the payload must be accepted; otherwise the text must match exactly.
    struct Case {
        std::string kind;
        Json payload;
        std::optional<std::string> refusal;
    };
    // The rows come in pairs around a rule. "self" may be missing or null, but an empty object is
    // refused. Five located items pass and six do not. A kind with other capitals is unknown even
    // when the payload agrees with it, while a known kind whose payload has a leading space is a
    // mismatch, so kinds are compared untrimmed. An ideographic space counts as blank. The size
    // limit is inclusive: 8192 bytes pass, 8193 do not.
    const std::vector<Case> cases = {
        {"lawyer_power", lawyer(), std::nullopt},
        {"lawyer_power", with(lawyer(), "self", nullptr), std::nullopt},
        {"lawyer_power", with(lawyer(), "self", side("我方")), std::nullopt},
        {"lawyer_power", with(lawyer(), "self", Json::object()), "对方律师战力卡的 self 无效"},
        {"lawyer_power", with(lawyer(), "opponent", side("王律师", 5)), "对方律师战力卡缺少有效的 opponent"},
        {"lawyer_power", with(lawyer(), "opponent", side("王律师", 6, 101)), "对方律师战力卡缺少有效的 opponent"},
        {"lawyer_power", with(lawyer(), "opponent", side(" ")), "对方律师战力卡缺少有效的 opponent"},
        {"Lawyer_Power", with(lawyer(), "kind", "Lawyer_Power"), "未知卡片种类"},
        {"lawyer_power", with(lawyer(), "kind", " lawyer_power"), "卡片回执 kind 与 card_kind 不一致"},
        {"checklist_status", checklist, std::nullopt},
        {"checklist_status", with(checklist, "unmatched", 2.5), "清单核对卡缺少 unmatched"},
        {"checklist_status", with(checklist, "unmatched", -1), "清单核对卡缺少 unmatched"},
        {"checklist_status", with(checklist, "candidate", "1"), "清单核对卡缺少 candidate"},
        {"material_locate", locate(), std::nullopt},
        {"material_locate", locate(5), std::nullopt},
        {"material_locate", locate(6), "材料定位卡最多 5 条"},
        {"material_locate", with(locate(), "total_hits", -3), "材料定位卡缺少 total_hits"},
        {"material_locate", with(locate(), "items", Json::array({Json{{"doc_id", "d"}}})), "材料定位卡条目缺少 name"},
        {"material_locate", with(locate(), "items", Json::array({Json{{"name", "n"}}})), "材料定位卡条目缺少 doc_id"},
        {"round_resolution", Json{{"kind", "round_resolution"}, {"status", "pending_confirmation"}}, std::nullopt},
        {"round_resolution", Json{{"kind", "round_resolution"}, {"status", "　"}}, "缺料确认卡缺少 status"},
        {"manual_lookup", manual, std::nullopt},
        {"manual_lookup", with(manual, "site_url", "ftp://x"), "手动查卡缺少 site_url"},
        {"manual_lookup", with(manual, "site_url", "HTTPS://x"), "手动查卡缺少 site_url"},
        {"manual_lookup", with(manual, "items", Json::array({1, 2, 3, 4, 5, 6})), "手动查卡最多 5 条"},
        {"manual_lookup", with(manual, "items", "a"), "手动查卡缺少 items"},
        {"public_query_result", query, std::nullopt},
        {"public_query_result", with(query, "hit_count", 1.5), "查询结果卡缺少 hit_count"},
        {"public_query_result", with(query, "queried_at", ""), "查询结果卡缺少 queried_at"},
        {"public_query_result", with(query, "items", Json::array({Json{{"title", ""}}})), "查询结果卡条目缺少 title"},
        {"material_locate", locate_of_bytes(8192), std::nullopt},
        {"material_locate", locate_of_bytes(8193), "卡片回执超过 8KB 上限"},
    };
    for (const auto& c : cases) {
        auto got = validate_card_payload(c.kind, c.payload);
        if (c.refusal) {
            // Stops the test instead of going on, since reading error() from a result that holds a
            // value is undefined.
            ASSERT_FALSE(got) << c.payload.dump();
            EXPECT_EQ(got.error(), *c.refusal) << c.payload.dump();
        } else {
            // The streamed message is evaluated only when the expectation fails, so error() is
            // read only when there is one.
            EXPECT_TRUE(got) << c.payload.dump() << " " << got.error();
        }
    }
    // The stored text is compact with keys in order.
    EXPECT_EQ(*validate_card_payload("round_resolution", Json{{"status", "s"}, {"kind", "round_resolution"}}),
              R"({"kind":"round_resolution","status":"s"})");
}

// Runs the card functions against the fixture's database and case, with a clock the tests move by
// hand. Cards are written through put() or the capture, then read back by plain SQL in rows(), so
// the checks see what is in the table and not what the module reports.
class CardStore : public materials::testing::SourceViewFixture {
protected:
    // Time stands still until a test advances it. Cards written without an advance in between
    // share one created_at, which the pruning test uses to force a tie.
    core::ManualClock clock;
    struct Row {
        std::string call, kind, payload, created_at;
    };
    // Sorted by time and then by call id, so front() is the oldest card, back() the newest, and
    // cards of the same second come in a fixed order.
    std::vector<Row> rows(const std::string& of_case) {
        std::vector<Row> out;
        auto conn = pool().acquire();
        auto st = conn->get().prepare(
            "SELECT tool_call_id, card_kind, payload_json, created_at FROM diligence_card_receipts "
            "WHERE case_id = ?1 ORDER BY created_at, tool_call_id");
        EXPECT_TRUE(st->bind(1, of_case));
        while (*st->step()) out.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
        return out;
    }
    // Adds a second case in the fixture's space and returns its id. The row is inserted directly
    // as a diligence matter, so it serves as a neighbour whose cards must stay untouched when the
    // fixture's own case is pruned.
    std::string add_case() {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, created_by_principal_id, "
             "created_at, updated_at) VALUES ('" + id + "', '" + space + "', '尽调', 'diligence', 'diligence', '" +
             principal + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        return id;
    }
    std::optional<std::string> put(const std::string& call, const std::string& kind, const Json& payload) {
        return persist_card_receipt(database(), space, case_id, call, kind, payload, clock);
    }
    // Whether the newest line of the log carries the text.
    static bool logged(const std::string& piece) {
        // Looks at the last line alone, so the check must directly follow the call it is about;
        // any line logged in between would hide the text. The emptiness test comes first because
        // back() on an empty list is undefined.
        auto lines = base::recent_log_lines();
        return !lines.empty() && lines.back().find(piece) != std::string::npos;
    }
};

TEST_F(CardStore, WritesOneCardPerCallAndRefusesBadOnes) {
    // An id of 161 characters is not stored as given: the row is expected under "host-call-" and
    // the hash of the whole id. The id "a b/c" takes the same path although it is short, because
    // of its characters.
    const std::string long_id(161, 'a');
    struct Case {
        std::string call, kind;
        Json payload;
        std::optional<std::string> refusal;
        std::string stored_as;  // the key of the row written
    };
    const std::vector<Case> cases = {
        {"c-self", "lawyer_power", [] { Json p = lawyer(); p["self"] = Json::object(); return p; }(),
         "对方律师战力卡的 self 无效", ""},
        {"  ", "material_locate", locate(), "tool_call_id 不合法", ""},
        {"c-kind", "Lawyer_Power", lawyer(), "未知卡片种类", ""},
        {"c-big", "material_locate", locate_of_bytes(8193), "卡片回执超过 8KB 上限", ""},
        {"c-8k", "material_locate", locate_of_bytes(8192), std::nullopt, "c-8k"},
        {long_id, "material_locate", locate(), std::nullopt, "host-call-" + core::sha256_hex(long_id)},
        {"a b/c", "material_locate", locate(), std::nullopt, "host-call-" + core::sha256_hex("a b/c")},
    };
    for (const auto& c : cases) {
        // Rows pile up from case to case, so a refused write is checked against the count just
        // before it, and a successful one by searching for its key.
        auto before = rows(case_id).size();
        auto failed = put(c.call, c.kind, c.payload);
        if (c.refusal) {
            EXPECT_EQ(failed, c.refusal) << c.call;
            EXPECT_EQ(rows(case_id).size(), before) << c.call;
            continue;
        }
        ASSERT_FALSE(failed) << *failed;
        bool found = false;
        for (const auto& r : rows(case_id)) found = found || r.call == c.stored_as;
        EXPECT_TRUE(found) << c.stored_as;
    }

    // One call id written as two kinds leaves one row of the second.
    ASSERT_FALSE(put("c-twice", "material_locate", locate()));
    // Moves the clock between the two writes so their times differ and the row shows which write
    // set its created_at.
    clock.advance(std::chrono::seconds(5));
    Json query{{"kind", "public_query_result"}, {"source_label", "元典·证券法规"}, {"subject", "甲公司"},
               {"hit_count", 0},                 {"queried_at", "2025-03-04T20:15:00Z"}, {"items", Json::array()}};
    ASSERT_FALSE(put("c-twice", "public_query_result", query));
    int twice = 0;
    for (const auto& r : rows(case_id)) {
        if (r.call != "c-twice") continue;
        ++twice;
        EXPECT_EQ(r.kind, "public_query_result");
        // The second write replaces the time as well as the kind and payload, so a rewritten card
        // takes the place of a new one in the order by age.
        EXPECT_EQ(r.created_at, core::now_rfc3339(clock));
        EXPECT_NE(r.payload.find("元典·证券法规"), std::string::npos);
    }
    EXPECT_EQ(twice, 1);
}

TEST_F(CardStore, KeepsTheNewest200OfACase) {
    // The other case gets its card at the same oldest time as the first two below. It would be
    // among the first to go if the limit ran over more than one case.
    const std::string other = add_case();
    ASSERT_FALSE(persist_card_receipt(database(), space, other, "other-1", "material_locate", locate(), clock));
    // Two cards share the oldest time: the lower id goes first.
    ASSERT_FALSE(put("b-first", "material_locate", locate()));
    // Written after "b-first" yet expected to be dropped before it, so the call id settles a tie
    // and not the order of insertion.
    ASSERT_FALSE(put("a-first", "material_locate", locate()));
    // 198 cards on top of the two above make exactly 200, which must all stay. The next write
    // makes 201 and pushes out one card, "a-first".
    for (int i = 0; i < 198; ++i) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_FALSE(put("call-" + std::to_string(i), "material_locate", locate()));
    }
    EXPECT_EQ(rows(case_id).size(), 200u);
    clock.advance(std::chrono::seconds(1));
    ASSERT_FALSE(put("call-last", "material_locate", locate()));
    auto kept = rows(case_id);
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front().call, "b-first");
    EXPECT_EQ(kept.back().call, "call-last");
    EXPECT_EQ(rows(other).size(), 1u);
}

TEST_F(CardStore, RewritesOnlyTheNewestPendingRoundResolution) {
    const Json done{{"kind", "round_resolution"}, {"status", "applied"}};
    // With no pending card the call still succeeds, and the log line is the one sign that nothing
    // was rewritten.
    ASSERT_FALSE(update_pending_round_resolution_receipt(database(), space, case_id, done));
    EXPECT_TRUE(logged("[diligence-card] update round resolution matched 0 rows"));

    const Json pending{{"kind", "round_resolution"}, {"status", "pending_confirmation"}};
    ASSERT_FALSE(put("r-old", "round_resolution", pending));
    clock.advance(std::chrono::seconds(1));
    ASSERT_FALSE(put("r-new", "round_resolution", pending));
    // Taken before the rewrite so that the older card's payload and the newer card's time can be
    // compared with what they were.
    const auto before = rows(case_id);
    ASSERT_FALSE(update_pending_round_resolution_receipt(database(), space, case_id, done));
    auto after = rows(case_id);
    ASSERT_EQ(after.size(), 2u);
    // The older card stays pending: one call settles one card, the newest, and not the backlog.
    EXPECT_EQ(after[0].payload, before[0].payload);
    EXPECT_EQ(after[1].payload, R"({"kind":"round_resolution","status":"applied"})");
    // Unlike a second write of the same call id, the rewrite keeps created_at, so the card holds
    // its place in the order by age.
    EXPECT_EQ(after[1].created_at, before[1].created_at);
    // "r-old" is still pending here, so there is a card to rewrite. The refusal comes from the
    // replacement payload, which has to pass the same validation as a new card.
    EXPECT_EQ(update_pending_round_resolution_receipt(database(), space, case_id, Json{{"kind", "round_resolution"}}),
              "缺料确认卡缺少 status");
}

// ---------------------------------------------------------------------------
// Builders

TEST(CardBuilders, PublicQueryResults) {
    // Constant, so queried_at can be predicted from the same clock after the card is built.
    const core::ManualClock clock;
    const Json one_company = Json::parse(
        R"({"source":"qcc","total":37,"data":[{"企业名称":"甲公司","法定代表人":"乙","成立日期":"2001-05-06"}]})");
    // The answer holds one entry but states a total of 37, and the stated total becomes hit_count.
    // The subject comes from the "name" argument, the source "qcc" selects the label, and the
    // Chinese keys of the entry fill title, date and summary.
    auto card = build_public_query_card("enterprise_search", Json{{"name", "甲公司"}}, one_company.dump(), clock);
    ASSERT_TRUE(card.payload) << *card.error;
    EXPECT_EQ(card.payload->dump(),
              R"({"kind":"public_query_result","source_label":"企查查·企业工商","subject":"甲公司","hit_count":37,)"
              R"("items":[{"title":"甲公司","date":"2001-05-06","summary":"乙"}],"queried_at":")" +
                  core::now_rfc3339(clock) + "\"}");

    Json twelve = Json::object();
    twelve["data"] = Json::array();
    for (int i = 0; i < 12; ++i) twelve["data"].push_back(Json{{"title", "公告" + std::to_string(i)}});
    // States a total smaller than the list itself. The expected count is 12 and not 3, while a
    // total above the number of entries, such as 37 for one entry, is kept: the larger of the two
    // counts.
    Json twelve_with_total = twelve;
    twelve_with_total["total"] = 3;
    const std::string long_text(100, 'x');

    // An empty first_summary means the summary is not checked for that row, not that it has to be
    // empty.
    struct Case {
        std::string tool;
        Json args;
        std::string result;
        std::string label, subject;
        uint64_t hits;
        std::vector<std::string> titles;
        std::string first_summary;
    };
    // The rows follow the fallbacks. An object under "data" counts as one hit; without a usable
    // argument the subject is the first hit's title, then a fixed phrase; an unknown dataset gets
    // a general label. For the browser tool the answer is plain text: trimmed and cut to 60
    // characters it is the one hit's summary, and a blank page gives no hit.
    const std::vector<Case> cases = {
        {"enterprise_search", Json::object(), R"({"source":"yd","data":{"企业名称":"丙公司"}})", "元典·企业工商",
         "丙公司", 1, {"丙公司"}, ""},
        {"enterprise_dataset", Json{{"dataset", " shareholders"}}, "{}", "元典·股东信息", "未注明对象", 0, {}, ""},
        {"enterprise_dataset", Json{{"dataset", "base_info"}}, R"({"source":"qcc"})", "企查查·企业基本信息", "未注明对象",
         0, {}, ""},
        {"enterprise_dataset", Json{{"dataset", "no_such"}}, "{}", "元典·企业数据", "未注明对象", 0, {}, ""},
        {"search_securities_disclosures", Json{{"mode", "listed_announcement"}}, twelve.dump(), "元典·上市公司公告",
         "公告0", 12, {"公告0", "公告1", "公告2", "公告3", "公告4"}, ""},
        {"search_securities_disclosures", Json::object(), twelve_with_total.dump(), "元典·证券监管", "公告0", 12,
         {"公告0", "公告1", "公告2", "公告3", "公告4"}, ""},
        {"cloud_browser_quick_action", Json{{"title", "公告页"}}, "  " + long_text + " ", "云端核查网页", "公告页", 1,
         {"公告页"}, std::string(60, 'x') + "…"},
        {"cloud_browser_quick_action", Json::object(), "正文", "云端核查网页", "未注明对象", 1, {"网页正文"}, "正文"},
        {"cloud_browser_quick_action", Json::object(), " \n ", "云端核查网页", "未注明对象", 0, {}, ""},
    };
    for (const auto& c : cases) {
        auto got = build_public_query_card(c.tool, c.args, c.result, clock);
        ASSERT_TRUE(got.payload) << c.tool << " " << *got.error;
        const Json& p = *got.payload;
        EXPECT_EQ(p["source_label"], c.label) << c.result;
        EXPECT_EQ(p["subject"], c.subject) << c.result;
        EXPECT_EQ(p["hit_count"], c.hits) << c.result;
        std::vector<std::string> titles;
        for (const auto& item : p["items"]) titles.push_back(item["title"]);
        EXPECT_EQ(titles, c.titles) << c.result;
        if (!c.first_summary.empty()) EXPECT_EQ(p["items"][0]["summary"], c.first_summary);
        // A built card must also pass the store's own check, so builder and validator have to be
        // changed together.
        EXPECT_TRUE(validate_card_payload("public_query_result", p)) << p.dump();
    }

    // Long hits and a long subject are cut.
    Json big = Json::object();
    big["total"] = 40;
    big["data"] = Json::array();
    // Each title is 81 characters, 80 times 'x' and a digit, so the cut at 80 removes exactly the
    // digit and puts the ellipsis in its place.
    for (int i = 0; i < 5; ++i) big["data"].push_back(Json{{"title", std::string(80, 'x') + std::to_string(i)}});
    auto wide = build_public_query_card("search_securities_laws", Json{{"subject", std::string(3000, 's')}},
                                        big.dump(), clock);
    ASSERT_TRUE(wide.payload);
    EXPECT_EQ((*wide.payload)["items"][4]["title"], std::string(80, 'x') + "…");
    EXPECT_EQ((*wide.payload)["hit_count"], 40);
    // The subject is held to 60 characters, a tighter limit than the 80 of a title.
    EXPECT_EQ((*wide.payload)["subject"], std::string(60, 's') + "…");
}

TEST(CardBuilders, MaterialLocateRoundResolutionAndManualLookup) {
    Json matches = Json::array();
    // This first match has no doc_id and cannot become an item, but it still counts as a hit.
    matches.push_back(Json{{"display_name", "无编号"}});
    for (int i = 1; i < 7; ++i) {
        // The first rounds each carry one variation: a known material type at i = 1, a page count
        // of 0 at i = 2. No match has a display name, so the trimmed id has to stand in for it.
        matches.push_back(Json{{"doc_id", " d" + std::to_string(i) + " "}, {"material_type", i == 1 ? "ehs" : "Other"},
                               {"page_count", i == 2 ? 0 : 3}, {"summary", std::string(70, 'y')}});
    }
    auto card = build_material_locate_card(Json{{"matches", matches}}.dump());
    ASSERT_TRUE(card.payload);
    const Json& p = *card.payload;
    EXPECT_EQ(p["total_hits"], 7);
    // Four and not five: the list is cut to the first five matches before those without an id are
    // dropped, leaving d1 to d4. Dropping first would have given d1 to d5.
    ASSERT_EQ(p["items"].size(), 4u);
    EXPECT_EQ(p["items"][0]["doc_id"], "d1");
    EXPECT_EQ(p["items"][0]["name"], "d1");
    EXPECT_EQ(p["items"][0]["material_type_label"], "环境保护和安全生产");
    EXPECT_EQ(p["items"][1]["material_type_label"], "Other");
    // A page count of 0 is left out of the item rather than shown as zero.
    EXPECT_FALSE(p["items"][1].contains("page_count"));
    EXPECT_EQ(p["items"][0]["page_count"], 3);
    EXPECT_EQ(p["items"][0]["summary"], std::string(60, 'y') + "…");
    // A total stated in the answer is used even when the list of matches is empty.
    EXPECT_EQ((*build_material_locate_card(R"({"total_hits":12,"matches":[]})").payload)["total_hits"], 12);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(build_material_locate_card("nope").error->rfind("search_case_docs 回执不是 JSON:", 0), 0u);

    Json proposal{{"kind", "round_resolution"}, {"status", "pending_confirmation"}, {"message", std::string(250, 'm')},
                  {"options", Json::array({"算收齐"})}, {"extra", 1}};
    auto round = build_round_resolution_card(proposal.dump());
    ASSERT_TRUE(round.payload);
    EXPECT_EQ((*round.payload)["message"], std::string(200, 'm') + "…");
    // Keys the builder does not know are left behind, so the card does not grow with whatever else
    // the answer holds.
    EXPECT_FALSE(round.payload->contains("extra"));
    EXPECT_EQ(build_round_resolution_card(R"({"status":"x"})").error, "缺料确认回执缺少 kind");

    struct Case {
        std::string result;
        std::optional<std::string> refusal;
    };
    // In the accepted row the items are an entry wrapped in blanks, a blank one and a number;
    // trimming and filtering leave one. The row with six numbers is refused for its count, so the
    // limit applies to the list as given, before unusable entries are dropped.
    const std::vector<Case> manual = {
        {R"({"kind":"manual_lookup","site_key":"gsxt","subject":"甲公司","items":["\u3000股东 "," ",3]})", std::nullopt},
        {R"({"kind":"manual_lookup","site_key":"evil","subject":"甲公司"})", "手动查回执站点不在白名单"},
        {R"({"kind":"manual_lookup","site_key":"gsxt","subject":" "})", "手动查回执缺少 subject"},
        {R"({"kind":"manual_lookup","subject":"甲"})", "手动查回执缺少 site_key"},
        {R"({"kind":"manual_lookup","site_key":"gsxt","subject":"甲","items":[1,2,3,4,5,6]})", "手动查回执最多 5 条"},
        {R"({"site_key":"gsxt"})", "手动查回执缺少 kind"},
    };
    for (const auto& c : manual) {
        auto got = manual_lookup_card_payload(c.result);
        if (c.refusal) {
            EXPECT_EQ(got.error, c.refusal) << c.result;
            continue;
        }
        ASSERT_TRUE(got.payload) << *got.error;
        // The address comes from the program's own list, whatever the answer says.
        EXPECT_EQ((*got.payload)["site_url"], "https://www.gsxt.gov.cn/");
        EXPECT_EQ((*got.payload)["items"], Json::array({"股东"}));
        EXPECT_TRUE(validate_card_payload("manual_lookup", *got.payload));
    }
}

// ---------------------------------------------------------------------------
// Capture after a call

TEST_F(CardStore, CapturedForTheDiligenceToolsOfADiligenceProject) {
    // The fixture owns the database, so the shared pointer gets a deleter that does nothing; an
    // ordinary one would destroy it a second time. The context must not outlive the fixture.
    const auto db = std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {});
    host_tools::ToolCallContext context;
    context.database = db;
    context.case_id = case_id;
    const std::string search = R"({"total_hits":2,"matches":[{"doc_id":"d1","display_name":"章程"}]})";
    // The fixture's case is a litigation case: no diligence card.
    store_tool_card_receipt("search_case_docs", "s-1", Json::object(), search, context, clock);
    EXPECT_TRUE(rows(case_id).empty());
    store_tool_card_receipt("search_case_docs", "s-2", Json::object(), "not json", context, clock);
    // The case is still a litigation case at this point and the bad answer is logged all the same,
    // so the answer is parsed before the kind of case can end the capture quietly.
    EXPECT_TRUE(logged("[diligence-card] persist after tool failed: search_case_docs 回执不是 JSON:"));

    // Turns the fixture's case into a diligence matter in place, so the same context and the same
    // search answer that left nothing before now leave a card.
    exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
         "WHERE id = '" + case_id + "'");
    store_tool_card_receipt("search_case_docs", "s-3", Json::object(), search, context, clock);
    store_tool_card_receipt("enterprise_search", "q-1", Json{{"name", "甲公司"}}, R"({"data":[]})", context, clock);
    // The project session's own names for the public queries.
    store_tool_card_receipt("yuandian_enterprise_dataset", "q-2", Json{{"dataset", "shareholders"}}, "{}", context,
                            clock);
    // This name is not one of the two project-session queries that leave a card, so "q-3" must be
    // missing from the result below.
    store_tool_card_receipt("yuandian_search_laws", "q-3", Json{{"query", "公司法"}}, R"({"data":[]})", context,
                            clock);
    store_tool_card_receipt("propose_diligence_round_resolution", "r-1", Json::object(),
                            R"({"kind":"round_resolution","status":"pending_confirmation","message":"收齐？"})", context,
                            clock);
    store_tool_card_receipt("request_manual_lookup", "m-1", Json::object(),
                            R"({"kind":"manual_lookup","site_key":"wenshu","subject":"甲公司","items":["判决"]})",
                            context, clock);
    // The answer has a kind but no status. The builder lets it through and the validation before
    // storing refuses it, which is why the logged text is the validator's.
    store_tool_card_receipt("propose_diligence_round_resolution", "r-2", Json::object(),
                            R"({"kind":"round_resolution"})", context, clock);
    EXPECT_TRUE(logged("[diligence-card] persist after tool failed: 缺料确认卡缺少 status"));
    std::map<std::string, std::string> kinds;
    for (const auto& r : rows(case_id)) {
        kinds[r.call] = r.kind;
        if (r.call == "q-2") EXPECT_EQ(Json::parse(r.payload).value("source_label", ""), "元典·股东信息");
    }
    // Comparing the whole map also proves the absences: "s-1", "s-2", "q-3" and "r-2" left no row.
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"m-1", "manual_lookup"},
                                                         {"q-1", "public_query_result"},
                                                         {"q-2", "public_query_result"},
                                                         {"r-1", "round_resolution"},
                                                         {"s-3", "material_locate"}}));
}

// Returns the answer it was built with and ignores the arguments and context, so anything about
// the call that shows up in a card must have come from the dispatcher.
class AnsweringTool final : public host_tools::HostTool {
public:
    AnsweringTool(std::string name, host_tools::ToolResult<host_tools::ToolOutput> answer)
        : name_(std::move(name)), answer_(std::move(answer)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "测试工具"; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        return answer_;
    }

private:
    std::string name_;
    host_tools::ToolResult<host_tools::ToolOutput> answer_;
};

TEST_F(CardStore, TheDispatcherHandsTheCallsArgumentsToTheCapture) {
    exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
         "WHERE id = '" + case_id + "'");
    host_tools::ToolOutput answer;
    // The company's name is deliberately not in the answer. The subject checked at the end can
    // then come only from the arguments of the call.
    answer.content = R"({"source":"qcc","data":[]})";
    host_tools::ToolSet tools;
    tools.push_back(std::make_unique<AnsweringTool>("enterprise_search", answer));
    // The second tool holds an error in place of an output, which makes its dispatch fail and lets
    // the test tell a failed call from a successful one with no hits.
    tools.push_back(std::make_unique<AnsweringTool>(
        "enterprise_dataset", std::unexpected(host_tools::HostToolError::internal("服务不可用"))));
    host_tools::ToolCallContext context;
    context.database = std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {});
    context.case_id = case_id;
    auto ok = dispatch_host_tool_call("q-1", "enterprise_search", Json{{"name", "甲公司"}}, tools, context, clock);
    ASSERT_TRUE(ok.success);
    auto failed = dispatch_host_tool_call("q-2", "enterprise_dataset", Json{{"name", "乙公司"}}, tools, context, clock);
    ASSERT_FALSE(failed.success);
    auto kept = rows(case_id);
    ASSERT_EQ(kept.size(), 1u);  // a failed call leaves no card
    const Json payload = Json::parse(kept[0].payload);
    EXPECT_EQ(payload["subject"], "甲公司");
    EXPECT_EQ(payload["source_label"], "企查查·企业工商");
}

}  // namespace
}  // namespace qm::agent_tools
