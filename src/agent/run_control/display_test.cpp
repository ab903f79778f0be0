/*
 * Checks how raw field values, tool execution records and live run events are turned into the JSON
 * that is shown, stored or sent as receipts. The early tests feed single values to the field
 * rules: trimming, length caps, accepted characters, path and link checks. Later ones build a
 * ToolExecutionRecord, pass it through build_tool_display and tool_display_to_json, and inspect
 * which keys survive and in what form. The remaining tests wrap records and activities as
 * workbench events, or derive receipts, digests, citations and law references from them. The tests
 * share small builders but no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {
namespace {

// Parses JSON text, so J("1") is a number and J("{}") an object. Json("text") instead builds a
// string value, and the tests rely on that difference to feed wrongly typed input.
Json J(std::string_view text) { return Json::parse(text); }
// Repeats a whole byte sequence, which std::string(n, c) cannot do for a multi-byte character.
// With it n counts characters, so a cap can be checked in characters.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(FieldRules, TextRules) {
    // Leading spaces are kept and count towards the cap: 10 spaces plus 300 letters is cut to 10 +
    // 230 = 240 characters.
    const Json spaced = std::string(10, ' ') + std::string(300, 'a');
    EXPECT_EQ(display_text(&spaced), std::string(10, ' ') + std::string(230, 'a'));
    // A value that is not a string is refused, not converted to text, and a string of nothing but
    // spaces counts as absent.
    for (const Json& v : {J("1"), J("true"), J("{}"), Json("   "), Json("")}) EXPECT_FALSE(display_text(&v)) << v;
    EXPECT_FALSE(display_text(nullptr));
    // The cap counts characters, not bytes: 240 of these three-byte characters remain, which is
    // 720 bytes. A byte limit would keep far fewer and could split a character.
    const Json cjk = repeat("案", 300);
    EXPECT_EQ(display_text(&cjk), repeat("案", 240));

    // Trimming comes before cutting. With a limit of 1, cutting first would leave a space and the
    // result would be lost.
    const Json padded = "  合同  ";
    EXPECT_EQ(trimmed_text(&padded, 1), "合");
    // U+3000, the full-width space, is trimmed like an ASCII space, so this value is empty after
    // trimming and yields nothing.
    const Json blank = "\u3000 ";
    EXPECT_FALSE(trimmed_text(&blank, 5));

    struct Code {
        std::string text;
        bool ok;
    };
    // A code that breaks the rule is refused whole, not repaired: an upper-case letter, a hyphen
    // or a 33rd character is enough, while 32 characters still pass.
    for (const auto& c : std::vector<Code>{{"local_file", true},
                                           {"Local", false},
                                           {"a-b", false},
                                           {std::string(33, 'a'), false},
                                           {std::string(32, 'a'), true},
                                           {"", false}}) {
        const Json v = c.text;
        EXPECT_EQ(display_code(&v).has_value(), c.ok) << c.text;
    }
    const Json qcc = "qcc", other = "baidu";
    EXPECT_TRUE(legal_data_source_code(&qcc));
    EXPECT_FALSE(legal_data_source_code(&other));
    // Slugs differ from codes: hyphens and capitals pass here but the underscore does not, so the
    // two checks are not interchangeable.
    EXPECT_TRUE(display_slug("doc-1A"));
    EXPECT_FALSE(display_slug("doc_1"));
    EXPECT_FALSE(display_slug(std::string(65, 'a')));
}

TEST(FieldRules, ToolNamesAndPaths) {
    struct Case {
        std::string name, shown;
    };
    // An overlong name is replaced, not cut: 80 characters pass unchanged and 81 give
    // unknown_tool. Empty names, spaces and non-ASCII letters take the same fallback, while dots,
    // hyphens and underscores are kept.
    for (const auto& c : std::vector<Case>{{std::string(81, 'a'), "unknown_tool"},
                                           {std::string(80, 'a'), std::string(80, 'a')},
                                           {"", "unknown_tool"},
                                           {"查法条", "unknown_tool"},
                                           {"law db", "unknown_tool"},
                                           {"law_db_search", "law_db_search"},
                                           {"mcp.x-y", "mcp.x-y"}}) {
        EXPECT_EQ(tool_display_name(c.name), c.shown) << c.name;
    }
    struct Path {
        std::string text;
        bool ok;
    };
    // Absolute paths, drive prefixes and backslashes are refused. Two dots are refused as a
    // complete segment, so a/../b fails while a/..b/c passes because its segment merely begins
    // with dots. The limit is the caller's: 201 characters exceed the 200 passed below.
    for (const auto& c : std::vector<Path>{{"/etc/x", false},
                                           {"a\\b", false},
                                           {"c:\\x", false},
                                           {"a/../b", false},
                                           {"..", false},
                                           {std::string(201, 'a'), false},
                                           {"合同/起诉状.docx", true},
                                           {"a/..b/c", true},
                                           {"   ", false}}) {
        EXPECT_EQ(safe_relative_path(c.text, 200), c.ok) << c.text;
    }
    EXPECT_TRUE(public_http_url("http://"));
    // User information before the host rules a URL out, as does a scheme other than http or https.
    // The last URL fails on length alone: 13 characters of prefix plus 2040 make 2053.
    EXPECT_FALSE(public_http_url("https://u@x.cn"));
    EXPECT_FALSE(public_http_url("ftp://x.cn"));
    EXPECT_FALSE(public_http_url("https://x.cn/" + std::string(2040, 'a')));
}

TEST(FieldRules, PublicLinks) {
    // The url is a Json value so that a case can pass a non-string such as 42. An empty shown
    // means that no link may be displayed.
    struct Case {
        std::string tool;
        Json url;
        std::optional<std::string> shown;
    };
    // Refused URLs give no value, while accepted ones are rewritten. The value of a sensitive
    // query parameter becomes a percent-encoded [REDACTED], its name stays, and the name is
    // matched regardless of case and also as part of a longer one, as in request_signature. The
    // parameter design is kept although it contains "sign". Fragments are dropped, other query
    // text such as a+b keeps its encoding, and cloud_browser_session loses its query entirely.
    const std::vector<Case> cases = {
        {"web_search", "ftp://example.com/a", std::nullopt},
        {"web_search", "mailto:a@example.com", std::nullopt},
        {"web_search", "https://user@example.com/", std::nullopt},
        {"web_search", "https://user:pw@example.com/", std::nullopt},
        {"web_search", "not a url", std::nullopt},
        {"web_search", J("42"), std::nullopt},
        {"web_search", "https://example.com/" + std::string(2030, 'a'), std::nullopt},
        {"web_search", "https://example.com/p?Api-Key=abc&q=x#frag",
         "https://example.com/p?Api-Key=%5BREDACTED%5D&q=x"},
        {"web_search", "https://example.com/p?X-Amz-Signature=1&request_signature=2&design=3",
         "https://example.com/p?X-Amz-Signature=%5BREDACTED%5D&request_signature=%5BREDACTED%5D&design=3"},
        {"web_search", "https://example.com/p?q=a+b", "https://example.com/p?q=a+b"},
        {"web_search", "https://example.com/p#only", "https://example.com/p"},
        {"cloud_browser_session", "https://example.com/p?q=1#f", "https://example.com/p"},
    };
    for (const auto& c : cases) EXPECT_EQ(public_link_url(c.tool, &c.url), c.shown) << c.url;
}

TEST(FailureText, BlankFallsBackAndLongIsCut) {
    EXPECT_EQ(failure_display_text("   "), "AI 运行失败，Runtime 未返回可展示原因");
    EXPECT_EQ(failure_display_text(""), "AI 运行失败，Runtime 未返回可展示原因");
    // The bound is in bytes: 500 characters of three bytes plus 16 to spare gives 1516. Uncut, the
    // 900 characters would take 2700 bytes and fail.
    EXPECT_LE(failure_display_text(repeat("错", 900)).size(), 500u * 3 + 16);
}

// Builds a successful record with the remaining fields at their defaults; tests that need a
// failure, a call id or times set them afterwards. Passing {} for args or result means absent,
// which differs from a JSON null or an empty object.
ToolExecutionRecord record(std::string tool, std::optional<Json> args, std::optional<Json> result) {
    ToolExecutionRecord r;
    r.tool_name = std::move(tool);
    r.args = std::move(args);
    r.result = std::move(result);
    r.success = true;
    return r;
}

// Runs both steps, building the display and serializing it, so a test can check that a key is
// missing and not merely empty.
Json display_json(const ToolExecutionRecord& r) { return tool_display_to_json(build_tool_display(r)); }

TEST(ToolDisplay, PreviewPresenceAndTruncation) {
    // A preview needs an object as result: plain text and arrays give none, though the arguments
    // are still shown.
    EXPECT_FALSE(display_json(record("t", J(R"({"query":"q"})"), Json("text"))).contains("result_preview"));
    const Json arr = display_json(record("t", J(R"({"query":"q"})"), J("[1]")));
    EXPECT_FALSE(arr.contains("result_preview"));
    EXPECT_EQ(arr["args"]["query"], "q");
    // A false truncated flag says nothing worth showing and creates no preview by itself, while a
    // true one does.
    EXPECT_FALSE(display_json(record("t", {}, J(R"({"truncated":false})"))).contains("result_preview"));
    EXPECT_EQ(display_json(record("t", {}, J(R"({"truncated":true})")))["result_preview"], J(R"({"truncated":true})"));

    // Makes n results with distinct URLs. With dup set, the entry at index 10 reuses URL 0, so
    // links(11, true) holds 11 entries but 10 distinct links.
    auto links = [](int n, bool dup) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) {
            int k = dup && i == 10 ? 0 : i;
            list.push_back(Json{{"url", "https://example.com/" + std::to_string(k)}});
        }
        return Json{{"results", list}};
    };
    const Json p1 = display_json(record("web_search", {}, links(11, false)))["result_preview"];
    EXPECT_EQ(p1["results"].size(), 10u);
    EXPECT_EQ(p1["truncated"], true);
    // Duplicates are removed before the cap of 10 is judged. The same 11 entries with one repeat
    // lose nothing, so truncated stays false.
    const Json p2 = display_json(record("web_search", {}, links(11, true)))["result_preview"];
    EXPECT_EQ(p2["results"].size(), 10u);
    EXPECT_EQ(p2["truncated"], false);
    EXPECT_EQ(p2["results"][0]["title"], "https://example.com/0");  // no title: the URL

    auto laws = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) list.push_back(Json{{"law", "民法典"}, {"article", std::to_string(i + 1)}});
        list.push_back(list[0]);  // a repeated identical hit neither counts nor truncates
        return Json{{"laws", list}};
    };
    const Json other = display_json(record("web_search", {}, laws(11)))["result_preview"];
    EXPECT_EQ(other["laws"].size(), 10u);
    EXPECT_EQ(other["truncated"], true);
    // Eleven entries go in here, ten laws and the repeat, and the result is not marked as
    // truncated. The expected entry also shows that a missing non_current is written as false.
    const Json ten = display_json(record("web_search", {}, laws(10)))["result_preview"];
    EXPECT_EQ(ten["truncated"], false);
    EXPECT_EQ(ten["laws"][0], J(R"({"law":"民法典","article":"1","non_current":false})"));
    // The cap depends on the tool: law_db_search keeps all 30 laws, where web_search stopped at 10
    // above.
    const Json law = display_json(record("law_db_search", {}, laws(30)))["result_preview"];
    EXPECT_EQ(law["laws"].size(), 30u);
    EXPECT_EQ(law["truncated"], false);
}

TEST(ToolDisplay, ListsByTool) {
    // Too many detail citations remove the list as a whole instead of shortening it: with 31
    // entries the key is absent.
    Json citations = Json::array();
    Json valid = J(R"({"kind":"law","targetId":"t","label":"l","contentChars":3,"contentHash":"h"})");
    for (int i = 0; i < 31; ++i) citations.push_back(valid);
    EXPECT_FALSE(display_json(record("law_db_get_articles", {}, Json{{"detail_citations", citations}}))
                     ["result_preview"]
                         .contains("detail_citations"));
    // An incomplete citation is skipped without affecting its neighbours. The two identical valid
    // ones both stay, so this list is not deduplicated the way links and laws are.
    const Json three = Json::array({valid, J(R"({"kind":"law"})"), valid});
    const Json dc = display_json(record("law_db_get_articles", {}, Json{{"detail_citations", three}}))["result_preview"];
    ASSERT_EQ(dc["detail_citations"].size(), 2u);
    EXPECT_EQ(dc["detail_citations"][0],
              J(R"({"kind":"law","targetId":"t","label":"l","contentChars":3,"contentHash":"h","historical":false,"issued":false})"));

    Json hits = Json::array();
    // Indexes 4, 9 and 14 have no relative_path and are unusable. That leaves 12 usable hits, of
    // which 10 are shown.
    for (int i = 0; i < 15; ++i) {
        hits.push_back(i % 5 == 4 ? Json{{"title", "x"}} : Json{{"relative_path", "k/" + std::to_string(i) + ".md"}});
    }
    const Json kb = display_json(record("search_local_kb", {}, Json{{"kb_hits", hits}}))["result_preview"];
    ASSERT_EQ(kb["kb_hits"].size(), 10u);
    // The hit carries no title, so one is taken from the file name: k/0.md gives "0".
    EXPECT_EQ(kb["kb_hits"][0]["title"], "0");
    // Hits are read for the knowledge base search, not for web_search, where the same result
    // leaves nothing to preview.
    EXPECT_FALSE(display_json(record("web_search", {}, Json{{"kb_hits", hits}})).contains("result_preview"));

    // Backslashes separate folders as slashes do when the title is taken from the path. Removing
    // the extension is case-sensitive, so .MD stays in the title.
    EXPECT_EQ(parse_kb_hit(J(R"({"relative_path":"docs\\合同\\要点.md"})"))->title, "要点");
    EXPECT_EQ(parse_kb_hit(J(R"({"relative_path":"docs/要点.MD"})"))->title, "要点.MD");
    agent_store::ToolExecutionPreview one;
    // An unrecognized zone is left out while the wiki_status beside it is kept, and flags missing
    // from the input are written as false.
    one.kb_hits = {*parse_kb_hit(J(R"({"relative_path":"a.md","zone":"other","wiki_status":"carded"})"))};
    EXPECT_EQ(agent_store::tool_execution_preview_to_json(one)["kb_hits"][0],
              J(R"({"relative_path":"a.md","title":"a","reference_only":false,"lawyer_verified":false,"wiki_status":"carded","is_case":false})"));
}

TEST(ToolDisplay, ArgumentsAndTimes) {
    struct Case {
        Json article_number;
        std::optional<std::string> shown;
    };
    // An integer article number becomes text, a negative or fractional one is dropped, and a
    // string is taken as it stands.
    for (const auto& c : std::vector<Case>{{J("82"), "82"}, {J("-1"), std::nullopt}, {J("82.5"), std::nullopt},
                                           {Json("八十二"), "八十二"}}) {
        const auto d = build_tool_display(record("law_db_get_article", Json{{"article_number", c.article_number}}, {}));
        EXPECT_EQ(d.args.article_number, c.shown) << c.article_number;
    }
    // Fields of the law family are not read for other tools.
    EXPECT_FALSE(build_tool_display(record("web_search", J(R"({"law_name":"民法典"})"), {})).args.law_name);
    // Dates are trimmed and then checked against the calendar: 29 February exists in 2024, a leap
    // year, but not in 2023.
    const auto dates = build_tool_display(record("law_db_get_article", J(R"({"as_of_date":" 2024-02-29 "})"), {}));
    EXPECT_EQ(dates.args.as_of_date, "2024-02-29");
    EXPECT_FALSE(build_tool_display(record("law_db_get_article", J(R"({"as_of_date":"2023-02-29"})"), {})).args.as_of_date);

    // Negative times are raised to 0 one by one, and a blank error still yields the fallback
    // sentence, since an error was present.
    auto r = record("t", {}, {});
    r.started_at_ms = -5;
    r.finished_at_ms = -9;
    r.error = "   ";
    const auto d = build_tool_display(r);
    EXPECT_EQ(d.started_at_ms, 0);
    EXPECT_EQ(d.finished_at_ms, 0);
    EXPECT_EQ(d.error_short, "AI 运行失败，Runtime 未返回可展示原因");

    // A document read needs a result, and a source view revision of 0 does not count as one. The
    // attachment below is refused although it has an id and a title.
    EXPECT_FALSE(parse_document_read("read_case_doc", nullptr));
    const Json rev0 = J(R"({"document_link_id":"d1","source_view_revision":0,"title":"t"})");
    EXPECT_FALSE(parse_document_read("read_case_doc", &rev0));
    const Json attach = J(R"({"document_link_id":"d1","workspace_attachment":true,"title":"t"})");
    EXPECT_FALSE(parse_document_read("read_workspace_attachment", &attach));
}

TEST(ToolDisplay, PreviewKeysFollowTheirOrder) {
    // The keys are given in a different order from the one expected, so the order must come from
    // the writer. Iterating this way relies on Json keeping insertion order; sorted keys would put
    // estimatedCredits before reason_code.
    const Json result = J(R"({"truncated":true,"source":"qcc","count":2,"status":"authorization_required",
        "reason_code":"credit_confirmation","estimatedCredits":5})");
    const Json p = display_json(record("t", {}, result))["result_preview"];
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"count", "status", "truncated", "source", "reason_code", "estimatedCredits"}));
}

// One writer serves the stored event, the tool receipt and the live tool
// state: a law lookup's display is the same text wherever it is written.
TEST(ToolDisplay, OneWriterForTheStoredEventTheReceiptAndTheLiveToolState) {
    // The record mixes displayed fields with ones that must not appear in the golden text, such as
    // proxy, citations, overwritten and missing_numbers. Others change form on the way: the number
    // 577 becomes a string, fgid is written as regulation_id, and the findings move out of the
    // preview to sit beside a count.
    auto rec = record("law_db_get_article", J(R"({"law_name":"民法典","article_number":577,"proxy":"p",
        "citations":[],"as_of_date":"2024-01-01"})"),
                      J(R"({"count":1,"laws":[{"law":"民法典","article":"第五百七十七条","non_current":false,
        "excerpt":"当事人一方不履行合同义务的……","fgid":"fg-1"}],"validity":"valid","overwritten":true,
        "version_warning":false,"missing_numbers":[2],"delivery_gate_findings":[{"code":"placeholder","detail":"[占位]"}]})"));
    rec.tool_call_id = "call-7";
    rec.kb_hit = true;
    rec.credits_used = 2;
    rec.started_at_ms = 100;
    rec.finished_at_ms = 130;
    const auto display = build_tool_display(rec);
    // The comparison is on exact text, so reordering keys or writing one more default breaks it
    // even when the JSON means the same.
    constexpr std::string_view golden =
        R"({"args":{"law_name":"民法典","article_number":"577","as_of_date":"2024-01-01"},"kb_hit":true,)"
        R"("credits_used":2,"success":true,"result_preview":{"count":1,"laws":[{"law":"民法典",)"
        R"("article":"第五百七十七条","regulation_id":"fg-1","non_current":false,)"
        R"("excerpt":"当事人一方不履行合同义务的……"}],"truncated":false,"validity":"valid"},)"
        R"("delivery_gate_findings":[{"code":"placeholder","detail":"[占位]"}],)"
        R"("delivery_gate_trace":{"finding_count":1},"started_at_ms":100,"finished_at_ms":130})";
    EXPECT_EQ(core::to_json_text(tool_display_to_json(display)), golden);
    const Json stored = agent_store::run_event_payload_to_json(
        agent_store::payload::ToolExecution{"law_db_get_article", "succeeded", display});
    EXPECT_EQ(core::to_json_text(stored["display"]), golden);
    // The receipt starts from the record, not from the display built above, so equality shows that
    // both routes produce the same text.
    const Json receipt = host_tool_receipt_to_json(build_tool_receipts({rec}).front());
    EXPECT_EQ(core::to_json_text(receipt["display"]), golden);

    // The live tool state carries the same keys, its findings counted, then
    // the tool and the call.
    Json live = (*live_event_to_workbench_event("r1", "s1", 1, "r1:1", "m", live::ToolExecution{rec}))["invocation"];
    EXPECT_EQ(live["tool"], "law_db_get_article");
    EXPECT_EQ(live["tool_call_id"], "call-7");
    // The tool and call id are added around the display, so they are removed before the rest is
    // compared with the compact form, which keeps the number of findings but not the list.
    live.erase("tool");
    live.erase("tool_call_id");
    EXPECT_EQ(live, tool_display_to_json(compact_tool_display(display)));
    EXPECT_FALSE(live.contains("delivery_gate_findings"));
}

TEST(LiveEvents, Activities) {
    // Dereferences the result directly, so an activity passed here must produce an event.
    auto event = [](LiveActivity a) {
        return *live_event_to_workbench_event("r1", "s1", 2, "q1", "m1", live::Activity{std::move(a)});
    };
    // With a tool call id the event id is built from that id and the phase, and the sequence
    // number 3 plays no part. Started and completed events of one call therefore get different
    // ids.
    LiveActivity tool{"pi", "law_db_search", "c1", std::nullopt, true, 3, ActivityScope::Tool, ActivityPhase::Completed};
    Json j = event(tool);
    EXPECT_EQ(j["kind"], "agent-activity");
    EXPECT_EQ(j["runEpoch"], 2);
    EXPECT_EQ(j["activity"]["eventId"], "r1:tool:c1:Completed");
    EXPECT_EQ(j["activity"]["status"], "completed");
    EXPECT_EQ(j["activity"]["label"], "law_db_search");
    EXPECT_FALSE(j["activity"].contains("localOnlyDisplay"));  // no detail: never local-only
    EXPECT_EQ(j["activity"]["source"], "tool");

    // Without a call id the sequence number 7 identifies the event. A cancelled phase is reported
    // as failed, and the local-only flag now appears because there is a detail to restrict.
    LiveActivity seq{"pi", std::nullopt, std::nullopt, "d", true, 7, ActivityScope::Run, ActivityPhase::Cancelled};
    j = event(seq);
    EXPECT_EQ(j["activity"]["eventId"], "r1:activity:7");
    EXPECT_EQ(j["activity"]["status"], "failed");
    EXPECT_EQ(j["activity"]["localOnlyDisplay"], true);
    EXPECT_EQ(j["activity"]["label"], "Run");
    EXPECT_EQ(j["activity"]["source"], "pi-native");

    struct Label {
        std::string origin;
        ActivityScope scope;
        std::string label;
    };
    // Labels used when no tool name is known: for tool scope the text depends on the origin, while
    // another scope such as Turn shows its own name.
    for (const auto& c : std::vector<Label>{{"pi", ActivityScope::Tool, "准备调用"},
                                            {"host", ActivityScope::Tool, "调用已批准"},
                                            {"pi", ActivityScope::Turn, "Turn"}}) {
        LiveActivity a{c.origin, std::nullopt, std::nullopt, std::nullopt, false, 1, c.scope, ActivityPhase::Started};
        EXPECT_EQ(event(a)["activity"]["label"], c.label);
    }
}

TEST(LiveEvents, TextReasoningFailureAndOthers) {
    Json d = *live_event_to_workbench_event("r1", "s1", 1, "q", "m9", live::TextDelta{"你好"});
    EXPECT_EQ(d, J(R"({"kind":"assistant-delta","runId":"r1","sessionId":"s1","runEpoch":1,"requestId":"q","messageId":"m9","text":"你好"})"));
    Json r = *live_event_to_workbench_event("r1", "s1", 1, "q", "m", live::Reasoning{"想"});
    // The reasoning id holds the run id and no sequence number, unlike the activity ids above.
    EXPECT_EQ(r["activity"], J(R"({"eventId":"r1:reasoning","label":"深度推理中","detail":"想","status":"active","source":"pi-native"})"));
    // A blank failure still reports a readable reason, and the unknown start time is omitted, not
    // written as 0.
    Json f = *live_event_to_workbench_event("r1", "s1", 1, "q", "m", live::Failure{"  "});
    EXPECT_EQ(f["state"], "failed");
    EXPECT_EQ(f["error"], "AI 运行失败，Runtime 未返回可展示原因");
    EXPECT_FALSE(f.contains("startedAtMs"));
    // An event of no displayable kind yields no value, so callers must test the result before
    // using it.
    EXPECT_FALSE(live_event_to_workbench_event("r1", "s1", 1, "q", "m", live::Other{}));
}

TEST(LiveEvents, ToolStateInvocation) {
    auto tool_event = [](ToolExecutionRecord rec) {
        return (*live_event_to_workbench_event("r1", "s1", 1, "q", "m", live::ToolExecution{std::move(rec)}))["invocation"];
    };
    // The space in the name triggers the unknown_tool fallback, and the three findings survive as
    // a count of 3.
    auto rec = record("law db", {}, J(R"({"delivery_gate_findings":[{"code":"a","detail":"x"},{"code":"b","detail":"y"},{"code":"c","detail":"z"}]})"));
    rec.tool_call_id = "c9";
    Json inv = tool_event(rec);
    EXPECT_EQ(inv["tool"], "unknown_tool");
    EXPECT_EQ(inv["tool_call_id"], "c9");
    EXPECT_FALSE(inv.contains("delivery_gate_findings"));
    EXPECT_EQ(inv["delivery_gate_trace"]["finding_count"], 3);

    EXPECT_FALSE(tool_event(record("read_case_doc", {}, J(R"({"citation":{"document_link_id":"d","source_view_revision":0}})")))
                     .contains("live_citation"));
    // A failed read still carries its live citation. Here unknown fields are written as null
    // instead of being left out, a blank excerpt becomes null, and source_missing given as the
    // number 1 is not a boolean and reads as false.
    auto failed = record("read_case_doc", {}, J(R"({"citation":{"document_link_id":"d","source_view_revision":3,"excerpt":"  ","source_missing":1}})"));
    failed.success = false;
    EXPECT_EQ(tool_event(failed)["live_citation"],
              J(R"({"document_link_id":"d","source_view_revision":3,"document_id":null,"title":null,"page_number":null,"excerpt":null,"source_missing":false})"));
}

TEST(Receipts, IdsOutcomesAndDigests) {
    // The second and third results hold the same data with their keys in a different order, which
    // the digest comparison below depends on.
    std::vector<ToolExecutionRecord> recs = {record("a", {}, {}), record("b", {}, J(R"({"x":1,"y":[1,2]})")),
                                             record("c", {}, J(R"({"y":[1,2],"x":1})"))};
    recs[1].success = false;
    recs[2].tool_call_id = "own";
    const auto receipts = build_tool_receipts(recs);
    ASSERT_EQ(receipts.size(), 3u);
    // Turn ids follow the position in the list, counting from 1. Call ids do so too when the
    // record has none, so the third receipt is turn-3 but keeps its own call id.
    EXPECT_EQ(receipts[0].turn_id, "turn-1");
    EXPECT_EQ(receipts[0].tool_call_id, "tool-call-1");
    EXPECT_EQ(receipts[1].tool_call_id, "tool-call-2");
    EXPECT_EQ(receipts[2].turn_id, "turn-3");
    EXPECT_EQ(receipts[2].tool_call_id, "own");
    EXPECT_EQ(receipts[0].outcome, "succeeded");
    EXPECT_EQ(receipts[1].outcome, "failed");
    // An absent result is hashed as the text null, so a receipt has a digest even when the tool
    // returned nothing.
    EXPECT_EQ(receipts[0].result_sha256, core::sha256_hex("null"));
    // Keys are sorted before hashing, so equal data gives an equal digest whatever the order it
    // arrived in.
    EXPECT_EQ(receipts[1].result_sha256, receipts[2].result_sha256);
    EXPECT_EQ(receipts[1].result_sha256, core::sha256_hex(R"({"x":1,"y":[1,2]})"));

    // Builds two reads that agree on document, revision and ordinal and differ just in the text
    // and its excerpt.
    auto read = [](std::string text) {
        auto r = record("read_case_doc", {},
                        Json{{"text", text},
                             {"citation", {{"document_link_id", "d1"}, {"source_view_revision", 2}, {"title", "t"},
                                           {"_host_read_ordinal", 4}, {"excerpt", text}}}});
        r.tool_call_id = "c";
        return r;
    };
    // For a read with a citation, the text and excerpt do not influence the digest. The plain
    // result below has no citation, and its text is hashed as it stands.
    EXPECT_EQ(canonical_result_digest(read("甲")), canonical_result_digest(read("乙")));
    EXPECT_EQ(canonical_json(J(R"({"b":"\u0001\n","a":1.5})")), "{\"a\":1.5,\"b\":\"\\u0001\\n\"}");
    const auto plain = record("read_case_doc", {}, J(R"({"text":"x"})"));
    EXPECT_EQ(canonical_result_digest(plain), core::sha256_hex(R"({"text":"x"})"));

    const Json list = tool_executions_json({recs[1]});
    EXPECT_EQ(list[0]["toolName"], "b");
    EXPECT_EQ(list[0]["outcome"], "failed");
    EXPECT_TRUE(list[0]["display"].is_object());
}

TEST(Receipts, ReadCitationsQuotesAndLawReferences) {
    // Title and excerpt are trimmed on the way out. Once the record is marked as failed the same
    // citation is withheld, in contrast to the live tool state.
    auto rec = record("read_case_doc", {}, J(R"({"citation":{"document_link_id":"d1","source_view_revision":2,"title":" 起诉状 ","excerpt":" 摘 "}})"));
    auto c = read_citation_of_tool(rec);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->title, "起诉状");
    EXPECT_EQ(c->excerpt, "摘");
    EXPECT_EQ(c->source_view_revision, 2);
    rec.success = false;
    EXPECT_FALSE(read_citation_of_tool(rec));

    // A source with nothing but whitespace gives a fixed sentence, whatever the answer says.
    EXPECT_EQ(pick_citation_quote("  \n ", "任何回答"), "本轮已读取该材料。");
    // The answer repeats a 30-character passage of the source. The quote is cut around that
    // passage, with 24 of the 40 characters before it and 160 of the 300 after it, 214 in total.
    const std::string before(40, 'x'), quoted = "被告应当于判决生效之日起十日内支付货款三十万元整并承担违约金", after(300, 'y');
    const std::string quote = pick_citation_quote(before + quoted + after, "法院认为「" + quoted + "」。");
    EXPECT_EQ(quote, std::string(24, 'x') + quoted + std::string(160, 'y'));
    // When the answer shares no passage with the source, the quote is the first 800 characters. A
    // source shorter than that is returned whole.
    const std::string long_source(1000, 'z');
    EXPECT_EQ(pick_citation_quote(long_source, "完全无关的一段回答文字，没有出现在原文里。"), std::string(800, 'z'));
    EXPECT_EQ(pick_citation_quote("短文", "短文"), "短文");

    // A regulation_id of the wrong type is dropped and fgid does not replace it; fgid serves when
    // regulation_id is missing. A reference without an article is refused.
    auto law = parse_law_reference(J(R"({"law":"民法典","article":"第1条","regulation_id":5,"fgid":"f"})"));
    ASSERT_TRUE(law);
    EXPECT_FALSE(law->regulation_id);
    EXPECT_EQ(parse_law_reference(J(R"({"law":"a","article":"b","fgid":"f","non_current":true})"))->regulation_id, "f");
    EXPECT_FALSE(parse_law_reference(J(R"({"law":"a"})")));
}

TEST(ToolDisplay, PersonLookupReceipt) {
    const Json page = J(R"({"page":"shixin","label":"失信","status":"ok","reason":"已取到结果","total":25,"truncated":false})");
    // This page has no truncated key; the expected output below shows it filled in as false.
    const Json cancelled = J(R"({"page":"xgl","label":"限高","status":"cancelled","reason":"用户已取消，未查询","total":0})");
    // A null credential leaves the key out of the subject entirely, so the input can model a
    // person without one.
    auto person = [&](std::string name, Json credential) {
        Json p = {{"name", name}, {"status", "queried"}, {"pages", Json::array({page, cancelled})}};
        if (!credential.is_null()) p["credential_masked"] = credential;
        return p;
    };
    // The second subject carries an unmasked number on purpose, and the fourth exists to exceed
    // the limit of three.
    Json people = Json::array({person("张三", "110105********002X"), person("李四", "11010519491231002X"),
                               person("王五", nullptr), person("赵六", nullptr)});
    const Json preview = display_json(record("enforcement_person_lookup", {},
                                             Json{{"status", "completed"}, {"count", 1},
                                                  {"relative_location", "执行信息核查/2027-01-01_张三_002X"},
                                                  {"lookup_people", people}}))["result_preview"];
    EXPECT_EQ(preview["status"], "completed");
    EXPECT_EQ(preview["count"], 1);
    EXPECT_EQ(preview["relative_location"], "执行信息核查/2027-01-01_张三_002X");
    const Json& shown = preview["lookup_people"];
    ASSERT_EQ(shown.size(), 3u);  // at most three subjects, as a lookup takes
    EXPECT_EQ(shown[0], J(R"({"name":"张三","credential_masked":"110105********002X","status":"queried","pages":[)"
                          R"({"page":"shixin","label":"失信","status":"ok","reason":"已取到结果","total":25,"truncated":false},)"
                          R"({"page":"xgl","label":"限高","status":"cancelled","reason":"用户已取消，未查询","total":0,"truncated":false}]})"));
    // Anything but a masked credential is left out.
    EXPECT_FALSE(shown[1].contains("credential_masked"));
    // Searches the serialized preview as a whole, so the number would be found even if it surfaced
    // under another key.
    EXPECT_EQ(preview.dump().find("11010519491231002X"), std::string::npos);

    // Not started: the reason, the subject without pages; an absolute folder is not shown.
    const Json not_started = display_json(record("enforcement_person_lookup", {},
                                                 J(R"({"status":"not_started","reason_code":"browser_missing",)"
                                                   R"("relative_location":"/home/x","lookup_people":[{"name":"张三","status":"queried","pages":[]}]})")))
                                 ["result_preview"];
    EXPECT_EQ(not_started["reason_code"], "browser_missing");
    EXPECT_FALSE(not_started.contains("relative_location"));
    EXPECT_EQ(not_started["lookup_people"], J(R"([{"name":"张三","status":"queried","pages":[]}])"));
    // Other tools keep no lookup subjects.
    EXPECT_FALSE(display_json(record("web_search", {}, Json{{"lookup_people", people}}))["result_preview"].contains("lookup_people"));
}

}  // namespace
}  // namespace qm::run_control
