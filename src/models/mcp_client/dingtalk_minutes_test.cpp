#include <gtest/gtest.h>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "fakes/fake_dingtalk_minutes.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::mcp_client {
namespace {

using nlohmann::json;
using qm::testing::FakeMinute;

TEST(MinutesReading, MembersAndIds) {
    struct IntCase {
        const char* doc;
        std::optional<std::int64_t> want;
    };
    // The two long numbers both exceed the signed 64-bit range, one as a string and one as a JSON
    // integer. 18446744073709551615 is the largest unsigned 64-bit value, so it parses as JSON but
    // must not wrap to -1.
    for (const IntCase& c : {IntCase{R"({"v":12})", 12}, IntCase{R"({"v":" -7 "})", -7}, IntCase{R"({"v":"+8"})", 8},
                             IntCase{R"({"v":1.5})", std::nullopt}, IntCase{R"({"v":"1.5"})", std::nullopt},
                             IntCase{R"({"v":"99999999999999999999"})", std::nullopt},
                             IntCase{R"({"v":18446744073709551615})", std::nullopt}, IntCase{R"({"v":"x"})", std::nullopt},
                             IntCase{R"({"v":true})", std::nullopt}}) {
        EXPECT_EQ(json_i64_member(Json::parse(c.doc), "v"), c.want) << c.doc;
    }
    EXPECT_EQ(json_trimmed_str(Json::parse(R"({"v":"  a "})"), "v"), std::optional<std::string>("a"));
    EXPECT_EQ(json_trimmed_str(Json::parse(R"({"v":"   "})"), "v"), std::nullopt);
    struct IdCase {
        std::string id;
        bool ok;
    };
    // 128 and 129 characters sit on the two sides of the length limit. " abc " passes because the
    // check trims first, and 听记 fails because its UTF-8 bytes are outside the allowed alphabet.
    for (const IdCase& c : {IdCase{"abc-DEF_123", true}, IdCase{" abc ", true}, IdCase{std::string(128, 'a'), true},
                            IdCase{std::string(129, 'a'), false}, IdCase{"a/b", false}, IdCase{"a.b", false},
                            IdCase{"", false}, IdCase{"听记", false}}) {
        EXPECT_EQ(valid_minute_uuid(c.id), c.ok) << c.id;
    }
}

TEST(MinutesReading, ToolResults) {
    const std::string long_text(1000, 'x');
    struct Case {
        const char* name;
        Json result;
        std::optional<Json> data;
        std::string error;
    };
    // A case with data expects success, and one without expects the error text. The "structured"
    // case also carries the text "{}", which shows that structuredContent wins, and the null case
    // shows the fall back to the text. The first case cuts 1000 characters to 300.
    const Case cases[] = {
        {"error text cut", Json{{"isError", true}, {"content", {{{"text", long_text}}}}}, {}, std::string(300, 'x')},
        {"error without text", Json{{"isError", true}}, {}, "工具返回错误"},
        {"structured", Json{{"structuredContent", {{"a", 1}}}, {"content", {{{"text", "{}"}}}}}, Json{{"a", 1}}, ""},
        {"structured null", Json{{"structuredContent", nullptr}, {"content", {{{"text", R"({"b":2})"}}}}},
         Json{{"b", 2}}, ""},
        {"text not JSON", Json{{"content", {{{"text", "oops"}}}}}, {}, "钉钉听记回包不是 JSON"},
        {"no content", Json::object(), {}, "钉钉听记回包缺少内容"},
        {"not an object", Json::array(), {}, "钉钉听记回包缺少内容"},
    };
    for (const auto& c : cases) {
        auto got = read_minutes_tool_result(c.result);
        if (c.data) {
            // The streamed got.error() is evaluated only when the assertion fails, which is
            // exactly when an error exists to read.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
            EXPECT_EQ(*got, *c.data) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

TEST(MinutesMarkdown, AFullRecordingAndAnEmptyOne) {
    MinuteDetails d;
    d.uuid = "m1";
    d.title = "与张三谈话";
    d.gmt_create = 1735783200000;
    d.duration_millis = 3723000;
    d.summary = "讨论了借款事实。";
    d.keywords = {"借款", "利息"};
    d.todos = {{"补交借条", "张三", "2025-01-05"}, {"核对转账", std::nullopt, std::nullopt}};
    // 律师 speaks twice but must appear once in the speaker line, ahead of 张三. The last paragraph
    // has no start time and so gets no bracket in the text.
    d.paragraphs = {{"你好。", "律师", 0}, {"借了十万。", "张三", 65000}, {"嗯。", "律师", std::nullopt}};
    d.transcript_complete = true;
    // The recording time is formatted by the function itself because it is local time and would
    // differ between machines with other time zones. The rest is literal: 3723000 ms must read
    // 01:02:03 and 65000 ms must read 00:01:05.
    EXPECT_EQ(render_minute_markdown(d, "2025-01-03 09:00"),
              std::string("# 录音转写稿\n\n- 来源：钉钉 AI 听记\n- 标题：与张三谈话\n- 录音时间：") +
                  *format_minutes_time(1735783200000) +
                  "\n"
              "- 时长：01:02:03\n- 说话人：律师、张三（钉钉自动区分，未核对身份）\n- 导入时间：2025-01-03 09:00\n\n"
              "> 转写与纪要由钉钉生成，未经人工校对；引用原话前请对照录音核实。\n\n"
              "## AI 纪要（钉钉生成）\n\n讨论了借款事实。\n\n关键词：借款、利息\n\n"
              "## 待办（钉钉从录音中提取）\n\n1. 补交借条（张三；截止 2025-01-05）\n2. 核对转账\n\n"
              "## 正文\n\n[00:00:00] 律师：你好。\n\n[00:01:05] 张三：借了十万。\n\n律师：嗯。\n");

    // Default details have transcript_complete false, so the warning is expected here. The lines
    // for recording time, duration, speakers and keywords must be gone, not printed empty.
    MinuteDetails empty;
    empty.title = "（无标题）";
    EXPECT_EQ(render_minute_markdown(empty, "t"),
              "# 录音转写稿\n\n- 来源：钉钉 AI 听记\n- 标题：（无标题）\n- 导入时间：t\n\n"
              "> 转写与纪要由钉钉生成，未经人工校对；引用原话前请对照录音核实。\n>\n"
              "> ⚠️ 逐字稿分页没有取完，下面只是前半部分。\n\n"
              "## AI 纪要（钉钉生成）\n\n（钉钉尚未生成纪要）\n\n"
              "## 待办（钉钉从录音中提取）\n\n（钉钉没有从这段录音里提取到待办）\n\n## 正文\n\n（逐字稿为空）\n");
}

// The stand-in service and a stored sign-in whose token it accepts.
class MinutesServiceTest : public credentials::testing::CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        // The record's time is set 3600 seconds ahead of the real clock, so a test starts with a
        // token that is still current and a renewal happens only when the test causes one.
        const std::int64_t now = core::unix_seconds(core::system_clock_instance().now());
        save(credentials::kMinutesConnectorId,
             credentials::minutes_token_record_json({"cid-1", "at-current", "rt-current", now + 3600, std::nullopt}), true,
             credentials::CredentialOwnerScope::global(), credentials::CredentialKind::oauth_refresh_token);
        // The connection only points at the fixture's broker. Tests that build further connections
        // copy this pointer, so they share the same stored sign-in.
        connection.broker = &*broker;
        connection.auth.service_base = service.base();
        connection.timeouts.tool_call = std::chrono::milliseconds(5000);
    }
    // Builds the smallest recording the client can read. The extra members go over the list item
    // alone and replace equal keys, such as the title. basic_info stays empty, so title and
    // duration come from the listing unless a test fills it.
    static FakeMinute minute(std::string uuid, json extra = json::object()) {
        FakeMinute m;
        m.list_item = json{{"uuid", uuid}, {"title", "录音 " + uuid}};
        m.list_item.update(extra);
        m.basic_info = json::object();
        m.summary = json{{"hasSummary", false}};
        m.keywords = json{{"keywords", json::array()}};
        m.todos = json{{"todos", json::array()}};
        return m;
    }
    std::vector<std::string> uuids(const std::vector<MinuteSummary>& list) {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s.uuid);
        return out;
    }

    // Declared before connection and so destroyed after it, which means a session still held by
    // the connection goes away while the service exists.
    qm::testing::FakeDingtalkMinutes service;
    MinutesConnection connection;
};

TEST_F(MinutesServiceTest, ListingPagesAndSkipsUnreadableItems) {
    // 45 recordings at 20 a page make pages of 20, 20 and 5, which is where the three expected
    // calls come from.
    for (int i = 0; i < 45; ++i) service.minutes.push_back(minute("m" + std::to_string(i)));
    struct Case {
        const char* name;
        std::size_t limit;
        bool endless;
        std::size_t items;
        int pages;
    };
    // The first case stops on the limit, the second when the service has no more, and the third at
    // the page cap: 25 pages of 20 give 500 items although 50000 were asked for.
    const Case cases[] = {
        {"limit within the first page", 5, false, 5, 1},
        {"limit over three pages", 50, false, 45, 3},
        {"pages that never end", 50000, true, 25 * 20, 25},
    };
    for (const auto& c : cases) {
        service.endless_list = c.endless;
        // The service's count runs on over the cases, so only the difference belongs to this one.
        const int before = service.tool_calls("list_my_minutes");
        auto list = list_my_minutes(connection, c.limit, std::nullopt);
        ASSERT_TRUE(list.has_value()) << c.name << ": " << list.error().text();
        EXPECT_EQ(list->size(), c.items) << c.name;
        EXPECT_EQ(service.tool_calls("list_my_minutes") - before, c.pages) << c.name;
    }
    // The first request carries the page size alone: no createdAfter or offset member is sent when
    // there is no value for it.
    EXPECT_EQ(service.calls().front().arguments, (json{{"pageSize", 20}}));

    service.endless_list = false;
    // Only two of these items, counting the one without a uuid added below, may survive. ok-1 has
    // a blank title and a time given as a string, both of which are readable. ok-2 has a
    // fractional time, which loses the time but not the item.
    service.minutes = {minute("ok-1", {{"title", "   "}, {"gmtCreate", "1735783200000"}}),
                       minute("bad/one"),
                       minute(std::string(129, 'a')),
                       minute("ok-2", {{"gmtCreate", 1.5}, {"durationMillis", 61000}})};
    service.minutes.push_back(minute("x"));
    service.minutes.back().list_item.erase("uuid");
    auto list = list_my_minutes(connection, 10, 1700000000000);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(uuids(*list), (std::vector<std::string>{"ok-1", "ok-2"}));
    EXPECT_EQ((*list)[0].title, "（无标题）");
    EXPECT_EQ((*list)[0].gmt_create, std::optional<std::int64_t>(1735783200000));
    EXPECT_EQ((*list)[1].gmt_create, std::nullopt);
    // The lower bound reaches the service as a number, unchanged.
    EXPECT_EQ(service.calls().back().arguments["createdAfter"], 1700000000000);
}

TEST_F(MinutesServiceTest, A401IsRenewedOnceThenFinal) {
    service.minutes = {minute("m1")};
    // One refused call: the client must renew, repeat the request with the new token and return
    // the list as if nothing had happened.
    service.expire_next_call = 1;
    auto list = list_my_minutes(connection, 10, std::nullopt);
    ASSERT_TRUE(list.has_value()) << list.error().text();
    EXPECT_EQ(uuids(*list), std::vector<std::string>{"m1"});
    EXPECT_EQ(service.renewals, 1);
    EXPECT_EQ(service.calls().back().authorization, "Bearer at-renewed-1");

    // The renewed token is kept: the next call needs no renewal.
    MinutesConnection again = {connection.broker, connection.auth, connection.timeouts};
    ASSERT_TRUE(list_my_minutes(again, 10, std::nullopt).has_value());
    EXPECT_EQ(service.renewals, 1);

    // Two refusals in a row cover the request and its repeat. The count of renewals goes from 1 to
    // 2, not to 3, which shows that the second 401 is not answered with another renewal.
    service.expire_next_call = 2;
    auto twice = list_my_minutes(again, 10, std::nullopt);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind, MinutesError::Kind::unavailable);
    EXPECT_TRUE(twice.error().text().starts_with("钉钉 AI 听记暂时不可用：HTTP 401")) << twice.error().text();
    EXPECT_EQ(service.renewals, 2);

    // A renewal the service refuses ends the sign-in.
    service.refresh_token = "rt-other";
    service.expire_next_call = 1;
    MinutesConnection third = {connection.broker, connection.auth, connection.timeouts};
    auto refused = list_my_minutes(third, 10, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    // The sign-in error comes through as it is, without the "unavailable" wording, and the stored
    // status changes to not connected.
    EXPECT_EQ(refused.error().text(), credentials::kMinutesNotLoggedInText);
    EXPECT_EQ((*credentials::load_minutes_status(*broker))["connected"], false);
}

TEST_F(MinutesServiceTest, NotSignedInAsksForTheSignIn) {
    ASSERT_TRUE(credentials::dingtalk_minutes_logout(*broker).has_value());
    auto list = list_my_minutes(connection, 10, std::nullopt);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), credentials::kMinutesNotLoggedInText);
    // The missing token is noticed before a session is opened, so the service must have seen no
    // call at all.
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(MinutesServiceTest, FetchGathersEverythingAboutOneRecording) {
    FakeMinute m = minute("task-1", {{"gmtCreate", 1735783200000}, {"durationMillis", 5000}});
    m.basic_info = json{{"title", " 会见记录 "}, {"durationMillis", "9000"}};  // a string duration is not taken here
    m.summary = json{{"hasSummary", true}, {"fullSummary", " 纪要全文 "}};
    // Two keywords are expected from these four: the number and the empty string go, " 借款 " is
    // trimmed, and the repeated word stays.
    m.keywords = json{{"keywords", {" 借款 ", 3, "", "借款"}}};
    m.todos = json{{"todos",
                    {{{"content", R"({"value":"  补交材料 "})"}, {"assignee", "张三"}},
                     {{"content", R"({"value":"  "})"}},
                     {{"content", " 打电话 "}, {"dueDate", "2025-02-01"}},
                     {{"content", 5}}}}};
    // Seven paragraphs with content and one with only a speaker make eight. At three a page that
    // is 3, 3 and 2, so three calls are expected but only seven paragraphs.
    for (int i = 0; i < 7; ++i) m.paragraphs.push_back(json{{"content", "第" + std::to_string(i) + "段"}, {"startTime", i * 1000}});
    m.paragraphs.push_back(json{{"speakerName", "无内容"}});
    // These 25 go in ahead of task-1, which makes it the 26th item and puts it on the second page
    // of 20. The lookup has to follow the offset to find it.
    for (int i = 0; i < 25; ++i) service.minutes.push_back(minute("other-" + std::to_string(i)));
    service.minutes.push_back(m);
    service.transcript_page = 3;

    // The spaces around the id check that it is trimmed before it is sent and compared.
    auto d = fetch_minutes_details(connection, " task-1 ");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->uuid, "task-1");
    EXPECT_EQ(d->title, "会见记录");
    EXPECT_EQ(d->gmt_create, std::optional<std::int64_t>(1735783200000));  // found on the second list page
    EXPECT_EQ(d->duration_millis, std::optional<std::int64_t>(5000));
    EXPECT_EQ(d->summary, std::optional<std::string>("纪要全文"));
    EXPECT_EQ(d->keywords, (std::vector<std::string>{"借款", "借款"}));
    ASSERT_EQ(d->todos.size(), 2u);
    EXPECT_EQ(d->todos[0].content, "补交材料");
    EXPECT_EQ(d->todos[1].content, "打电话");
    EXPECT_EQ(d->paragraphs.size(), 7u);
    EXPECT_TRUE(d->transcript_complete);
    EXPECT_EQ(service.tool_calls("get_minutes_transcription"), 3);
    for (const auto& c : service.calls()) {
        if (c.tool == "get_minutes_transcription") {
            EXPECT_EQ(c.arguments["maxResults"], 500);
            EXPECT_EQ(c.arguments["direction"], 0);
        }
    }
}

TEST_F(MinutesServiceTest, FetchEdges) {
    // Not in the list: imported without the recording time; an endless transcript is marked incomplete.
    FakeMinute m = minute("lost");
    m.paragraphs.push_back(json{{"content", "一句"}});
    // The recording is left out of the listing but can still be asked for by id. With the endless
    // list below, the lookup runs to its cap of 10 pages, and the endless transcript runs to 200.
    m.listed = false;
    service.minutes = {m, minute("shown")};
    service.endless_list = true;
    service.endless_transcript = true;
    auto d = fetch_minutes_details(connection, "lost");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->gmt_create, std::nullopt);
    EXPECT_FALSE(d->transcript_complete);
    EXPECT_EQ(service.tool_calls("list_my_minutes"), 10);
    EXPECT_EQ(service.tool_calls("get_minutes_transcription"), 200);
    const std::string md = render_minute_markdown(*d, "t");
    // No recording time was found, so its line must be missing. The warning must follow the quote
    // block after a bare ">" line.
    EXPECT_EQ(md.find("录音时间"), std::string::npos);
    EXPECT_NE(md.find("对照录音核实。\n>\n> ⚠️ 逐字稿分页没有取完"), std::string::npos);

    // A malformed id asks nothing; a failed tool call ends the fetch.
    const std::size_t calls = service.calls().size();
    auto bad = fetch_minutes_details(connection, "a/b");
    ASSERT_FALSE(bad.has_value());
    // The id is refused before any request, as the unchanged call count below confirms.
    EXPECT_EQ(bad.error().text(), "钉钉 AI 听记暂时不可用：听记 id 格式不对");
    EXPECT_EQ(service.calls().size(), calls);
    auto missing = fetch_minutes_details(connection, "nope");
    ASSERT_FALSE(missing.has_value());
    // The text given by the tool is passed on after the general "unavailable" wording, so the user
    // sees the service's own reason.
    EXPECT_EQ(missing.error().text(), "钉钉 AI 听记暂时不可用：未找到听记");
}

}  // namespace
}  // namespace qm::mcp_client
