/*
 * Checks the minutes tools from raw JSON arguments to the answer text and the Markdown on disk,
 * with a fake service behind the connection. Argument parsing is tested alone, with a fixed clock
 * value passed in. The other tests share a fixture that stores a sign-in, makes a working folder
 * and hands the tools a connect port. A test fills service.minutes, runs a tool, then looks at the
 * outcome, the recorded calls or the saved file.
 */
#include "casework/office_tools/minutes_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "fakes/fake_dingtalk_minutes.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ListMinutesArgs, Checks) {
    const std::int64_t now = 1'800'000'000'000;
    struct Case {
        const char* args;
        std::string error;  // empty: accepted
        std::size_t limit = 10;
        std::optional<std::int64_t> after;
        std::optional<std::string> query;
    };
    // Null counts as absent, and a query of blanks comes back as no query. With since_days 2 the
    // bound lies 2 × 86,400,000 = 172,800,000 ms before now, at 1,799,827,200,000. A limit of 10.5
    // or "10" is refused, not rounded or converted.
    const Case cases[] = {
        {"{}", ""},
        {R"({"limit":null,"since_days":null,"query":"  "})", ""},
        {R"({"limit":50,"since_days":2,"query":" 张三 "})", "", 50, now - 2 * 86'400'000, "张三"},
        {R"({"limit":0})", "limit 应为 1–50 的整数"},
        {R"({"limit":51})", "limit 应为 1–50 的整数"},
        {R"({"limit":10.5})", "limit 应为 1–50 的整数"},
        {R"({"limit":"10"})", "limit 应为 1–50 的整数"},
        {R"({"limit":-1})", "limit 应为 1–50 的整数"},
        {R"({"since_days":366})", "since_days 应为 1–365 的整数"},
        {R"({"since_days":0})", "since_days 应为 1–365 的整数"},
    };
    for (const auto& c : cases) {
        auto got = parse_list_minutes_args(core::Json::parse(c.args), now);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << c.args;
            EXPECT_EQ(got.error(), c.error) << c.args;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.args << ": " << got.error();
        EXPECT_EQ(got->limit, c.limit) << c.args;
        EXPECT_EQ(got->created_after_millis, c.after) << c.args;
        EXPECT_EQ(got->query, c.query) << c.args;
    }
    // An overlong query is cut to 100, not refused. The letters are ASCII, so this case can't tell
    // a limit in bytes from one in characters.
    auto long_query = parse_list_minutes_args(core::Json{{"query", std::string(150, 'q')}}, now);
    EXPECT_EQ(long_query->query->size(), 100u);
}

// The stand-in service, a stored sign-in, and a session's working folder.
class MinutesToolsTest : public credentials::testing::CredentialServiceTest {
protected:
    // The base fixture comes first, since save and broker belong to it. The token expires an hour
    // after the real clock, so it is still current while the tests run.
    void SetUp() override {
        CredentialServiceTest::SetUp();
        const std::int64_t now = core::unix_seconds(core::system_clock_instance().now());
        save(credentials::kMinutesConnectorId,
             credentials::minutes_token_record_json({"cid", "at-current", "rt-current", now + 3600, std::nullopt}), true,
             credentials::CredentialOwnerScope::global(), credentials::CredentialKind::oauth_refresh_token);
        fs::create_directories(cwd);
        context.cwd = cwd;
        // Runs when a tool asks for a connection, not here, and reads broker and the service
        // address at that moment. The captured fixture owns ports, so it outlives the lambda.
        ports.connect = [this]() -> std::optional<mcp_client::MinutesConnection> {
            mcp_client::MinutesConnection c;
            c.broker = &*broker;
            c.auth.service_base = service.base();
            return c;
        };
    }
    // extra is merged in last, so a test can add list fields or replace uuid and title there;
    // basic_info keeps the title argument.
    static qm::testing::FakeMinute minute(std::string uuid, std::string title, json extra = json::object()) {
        qm::testing::FakeMinute m;
        m.list_item = json{{"uuid", uuid}, {"title", title}};
        m.list_item.update(extra);
        m.basic_info = json{{"title", title}};
        m.summary = json{{"hasSummary", true}, {"fullSummary", "纪要"}};
        m.keywords = json{{"keywords", {"借款"}}};
        m.todos = json{{"todos", {{{"content", "补交借条"}, {"assignee", "张三"}}}}};
        m.paragraphs = json::array({{{"content", "你好"}, {"speakerName", "律师"}, {"startTime", 0}}});
        return m;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    qm::testing::FakeDingtalkMinutes service;
    fs::path cwd = home.path() / "work";
    independent_pi::IndependentToolContext context;
    MinutesToolPorts ports;
};

TEST_F(MinutesToolsTest, ListingFindsByTitleOrPreviewOnly) {
    // m1 matches by title, m2 by preview alone and m3 by neither. The missing gmtCreate of m2 and
    // the missing fullTextSummary of m1 must come out as null. A duration of -5 is raised to zero,
    // and 3,723,000 ms is 3,723 s, or 1 h 2 min 3 s, hence 01:02:03.
    service.minutes = {minute("m1", "与张三谈话", {{"gmtCreate", 1735783200000}, {"durationMillis", -5}}),
                       minute("m2", "例会", {{"fullTextSummary", "提到张三的借款"}, {"durationMillis", 3723000}}),
                       minute("m3", "例会二")};
    const std::string local = *mcp_client::format_minutes_time(1735783200000);
    auto out = run_list_dingtalk_minutes(json{{"query", "张三"}}, context, ports);
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(out.text,
              R"({"count":2,"items":[{"duration":"00:00:00","preview":null,"recorded_at":")" + local +
                  R"(","title":"与张三谈话","uuid":"m1"},)"
                  R"({"duration":"01:02:03","preview":"提到张三的借款","recorded_at":null,"title":"例会","uuid":"m2"}]})");
    // The filter runs on this side of the connection, so no request may carry the query.
    for (const auto& c : service.calls()) EXPECT_FALSE(c.arguments.contains("query"));

    auto bad = run_list_dingtalk_minutes(json{{"limit", 51}}, context, ports);
    EXPECT_TRUE(bad.is_error);
    EXPECT_EQ(bad.text, "list_dingtalk_minutes 失败：limit 应为 1–50 的整数");
}

TEST_F(MinutesToolsTest, FetchSavesNumberedTranscripts) {
    service.minutes = {minute("m1", "与张三/谈话", {{"gmtCreate", 1735783200000}})};
    const std::string day = mcp_client::format_minutes_time(1735783200000)->substr(0, 10);
    // The same recording is fetched twice, and the second run must take the number （2） instead of
    // the first name. The slash in the title would split the path, so it becomes _ in the name,
    // while the document keeps the title as it was.
    for (const std::string& file : {day + "_与张三_谈话.md", day + "_与张三_谈话（2）.md"}) {
        auto out = run_fetch_dingtalk_minute(json{{"uuid", " m1 "}}, context, ports);
        ASSERT_FALSE(out.is_error) << out.text;
        const auto answer = core::Json::parse(out.text);
        EXPECT_EQ(answer["file"], "产出/钉钉听记/" + file);
        EXPECT_EQ(answer["paragraphs"], 1);
        EXPECT_EQ(answer["recorded_at"], *mcp_client::format_minutes_time(1735783200000));
        EXPECT_EQ(answer["transcript_complete"], true);
        const std::string md = read(cwd / "产出" / "钉钉听记" / file);
        EXPECT_TRUE(md.starts_with("# 录音转写稿\n\n- 来源：钉钉 AI 听记\n- 标题：与张三/谈话\n")) << md;
        EXPECT_NE(md.find("[00:00:00] 律师：你好"), std::string::npos);
    }
}

TEST_F(MinutesToolsTest, ALongTitleOfFourByteCharactersStillSaves) {
    // 100 characters of 4 bytes make 400 bytes, more than the 255 that common file systems allow
    // for one name, so the title has to be cut.
    std::string title;
    for (int i = 0; i < 100; ++i) title += "\U0001F600";
    service.minutes = {minute("m1", title, {{"gmtCreate", 1735783200000}})};
    const std::string day = mcp_client::format_minutes_time(1735783200000)->substr(0, 10);
    std::string first;
    for (const char* tail : {".md", "（2）.md"}) {
        auto out = run_fetch_dingtalk_minute(json{{"uuid", "m1"}}, context, ports);
        ASSERT_FALSE(out.is_error) << out.text;
        const std::string file = core::Json::parse(out.text)["file"];
        const std::string name = fs::path(file).filename().string();
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_TRUE(name.starts_with(day + "_\U0001F600")) << name;
        EXPECT_TRUE(name.ends_with(tail)) << name;
        EXPECT_TRUE(core::is_valid_utf8(name));
        EXPECT_TRUE(fs::is_regular_file(cwd / "产出" / "钉钉听记" / name));
        // Dropping the 3 bytes of .md leaves the stem, and the second name must be that same stem
        // plus its number. （2）.md takes 10 bytes, so the cut has to leave room for it from the
        // start: a stem of at most 245 bytes.
        if (first.empty()) first = name.substr(0, name.size() - 3);
        else EXPECT_EQ(name, first + tail);
    }
}

TEST_F(MinutesToolsTest, RefusalsBeforeAndFromTheService) {
    struct Case {
        json args;
        std::string text;
    };
    const Case cases[] = {
        {json::object(), "fetch_dingtalk_minute 失败：uuid 必填"},
        {json{{"uuid", "a/b"}}, "fetch_dingtalk_minute 失败：uuid 须是 list_dingtalk_minutes 返回的原值"},
        {json{{"uuid", std::string(129, 'a')}}, "fetch_dingtalk_minute 失败：uuid 须是 list_dingtalk_minutes 返回的原值"},
    };
    for (const auto& c : cases) {
        auto out = run_fetch_dingtalk_minute(c.args, context, ports);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.text, c.text);
    }
    // A bad uuid is turned away before anything is sent or written, so even the output folder
    // isn't made.
    EXPECT_TRUE(service.calls().empty());
    EXPECT_FALSE(fs::exists(cwd / "产出"));

    // The sign-in is dropped only now, so the refusals above can't come from its absence. The
    // connect port still gives a connection here.
    ASSERT_TRUE(credentials::dingtalk_minutes_logout(*broker).has_value());
    auto out = run_list_dingtalk_minutes(json::object(), context, ports);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, "list_dingtalk_minutes 失败：" + std::string(credentials::kMinutesNotLoggedInText));
}

}  // namespace
}  // namespace qm::office_tools
