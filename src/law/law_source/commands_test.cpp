/*
 * Drives the law source commands as the settings page and the reader would, by name and JSON
 * arguments, and compares answers, error texts and log lines. The cases cover refusals without a
 * usable source, equal answers from the local file and the NAS service, a served file replaced
 * while in use, the cool-down after repeated failures, and the reuse of a handshake. Most build on
 * the fixture's service and sample library copies, with the source chosen through the commands
 * themselves.
 */
#include "law/law_source/commands.h"

#include "law/law_source/law_source_test_support.h"
#include "law/law_source/source.h"

namespace qm::law_source {
namespace {

using testing::CountingListener;
using testing::kServiceToken;
using testing::LawSourceTest;
namespace fs = std::filesystem;
using core::Json;

class LawSourceCommandsTest : public LawSourceTest {
protected:
    // The reader's four answers over whatever source is chosen.
    std::vector<Json> reader_answers() {
        // The order matters to the comparison test, which reads index 0 as the outline and index 4
        // as the mentions. The dated page asks for an earlier version of the same law, so the date
        // is exercised over both sources.
        return {
            ok(call("get_v5_law_outline", {{"lawName", "民法典"}, {"focus", {{"articleNumber", "第五百八十五条"}}}})),
            ok(call("read_v5_law_articles", {{"lawName", "公司法"}, {"start", 0}, {"limit", 5}})),
            ok(call("read_v5_law_articles", {{"lawName", "中华人民共和国公司法"}, {"effectiveDate", "2018-10-26"},
                                             {"start", 0}, {"limit", 3}})),
            ok(call("search_v5_law_within", {{"lawName", "民法典"}, {"query", "违约金"}})),
            ok(call("list_v5_law_mentions", {{"identity", {{"law_name", "中华人民共和国民事诉讼法"},
                                                           {"article_number", "第一百二十二条"},
                                                           {"article_suffix", ""}}}})),
        };
    }
    // Saves the token first, so that the status returned by the second command can already show it
    // as saved. Needs a running service, since the address comes from it.
    void choose_nas() {
        Json token = ok(call("save_v5_law_nas_token", {{"token", kServiceToken}}));
        EXPECT_EQ(token["nas_token_saved"], true);
        Json nas = ok(call("save_v5_law_source", {{"source", "nas"}, {"nasUrl", service_url()}}));
        EXPECT_EQ(nas, (Json{{"source", "nas"}, {"nas_url", service_url()}, {"nas_token_saved", true}, {"problem", nullptr}}));
    }
    std::string outline_error() { return error_text(call("get_v5_law_outline", {{"lawName", "民法典"}})); }
};

// Walks through the refusals in turn: no file chosen, source switched off, NAS without a token.
// Then a usable source shows that a failed query is logged.
TEST_F(LawSourceCommandsTest, TheReaderRefusesWithoutASource) {
    EXPECT_EQ(outline_error(), "本机法条库未配置：请先在设置里选择 law_data.db。");
    ok(call("save_v5_law_source", {{"source", "off"}}));
    EXPECT_EQ(outline_error(), "已选不用法条库：要查法条，请到「设置 → 数据」改选本机法条库或 NAS 法条服务。");
    ok(call("save_v5_law_source", {{"source", "nas"}, {"nasUrl", "http://127.0.0.1:9"}}));
    EXPECT_EQ(outline_error(), "尚未设置 NAS 令牌：请在设置里填写");
    EXPECT_FALSE(nas_failure_state("http://127.0.0.1:9").has_value());  // not counted

    ok(call("save_v5_law_source", {{"source", "local"}}));
    ok(call("save_v5_law_db_path", {{"path", sample_copy()}}));
    // The count is taken just before the query, so the check sees the one line added by this
    // failure whatever the log held earlier.
    const auto before = count_lines("[law-reader] 取全法目录失败");
    EXPECT_EQ(error_text(call("get_v5_law_outline", {{"lawName", "不存在法"}})), "库内没有找到《不存在法》这部法规。");
    EXPECT_EQ(count_lines("[law-reader] 取全法目录失败"), before + 1);
}

TEST_F(LawSourceCommandsTest, TheNasAnswersWhatTheLocalFileAnswers) {
    const std::string served = sample_copy("served.db");
    ok(call("save_v5_law_db_path", {{"path", sample_copy()}}));
    // The local answers are collected before choose_nas switches the source; after that the same
    // calls go to the service.
    const auto local = reader_answers();
    EXPECT_EQ(local[0]["lawName"], "中华人民共和国民法典");
    EXPECT_EQ(local[0]["focusIndex"], 8);
    EXPECT_EQ(local[4]["interpretations"]["items"].size(), 1u);

    start_service(served, kServiceToken);
    choose_nas();
    const auto nas = reader_answers();
    ASSERT_EQ(nas.size(), local.size());
    for (std::size_t i = 0; i < local.size(); ++i) EXPECT_EQ(nas[i], local[i]) << i;
    // Neither address nor token reach a log line.
    for (const auto& line : base::recent_log_lines()) {
        EXPECT_EQ(line.find(kServiceToken), std::string::npos) << line;
        EXPECT_EQ(line.find(service_url()), std::string::npos) << line;
    }
}

TEST_F(LawSourceCommandsTest, ARebuiltServedFileIsNoticedAndTheNextRequestAnswers) {
    const std::string served = sample_copy("served.db");
    start_service(served, kServiceToken);
    choose_nas();
    // This request succeeds against the first file, so the change of corpus version comes after
    // the client has been in use.
    ok(call("get_v5_law_outline", {{"lawName", "民法典"}}));

    // The file is replaced by a rebuild with a new corpus version.
    const std::string rebuilt = sample_copy("rebuilt.db");
    exec_on(rebuilt, "UPDATE corpus_meta SET value = 'sample-rebuilt' WHERE key = 'corpus_version'");
    // The rename puts the rebuilt file at the served path while the service keeps running. One
    // request then reports the update, and the next is answered from the new file.
    fs::rename(rebuilt, served);
    EXPECT_EQ(outline_error(), "NAS 法条库已更新，请重试");
    Json again = ok(call("get_v5_law_outline", {{"lawName", "民法典"}}));
    EXPECT_EQ(again["lawName"], "中华人民共和国民法典");
    EXPECT_EQ(load_nas_info(service_url())->corpus_version, std::optional<std::string>("sample-rebuilt"));
}

TEST_F(LawSourceCommandsTest, AStoppedServiceCoolsDownAfterTheThirdFailure) {
    start_service(sample_copy("served.db"), kServiceToken);
    choose_nas();
    ok(call("get_v5_law_outline", {{"lawName", "民法典"}}));
    const std::string url = service_url();
    // The port must be read before the stop, because the listener takes it over to count
    // connection attempts.
    const std::uint16_t port = service->port();
    stop_service();
    CountingListener listener(port);
    ASSERT_TRUE(listener.bound());

    // Each of the first three failures makes one real connection, so the accepted count rises in
    // step with i.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(outline_error().starts_with("NAS 法条服务连不上：")) << i;
        EXPECT_EQ(listener.accepted(), i);
    }
    EXPECT_EQ(outline_error(), "NAS 法条服务暂不可用（约 120 秒后重试）");
    EXPECT_EQ(listener.accepted(), 3);  // refused without a connection
    // The cool-down belongs to the source and not to one command: a different reader command is
    // refused too, and the count stays at 3.
    EXPECT_EQ(error_text(call("read_v5_law_articles", {{"lawName", "民法典"}, {"start", 0}})),
              "NAS 法条服务暂不可用（约 120 秒后重试）");
    EXPECT_EQ(listener.accepted(), 3);

    // Saving the token clears the cool-down: the next request goes out again.
    ok(call("save_v5_law_nas_token", {{"token", kServiceToken}}));
    EXPECT_TRUE(outline_error().starts_with("NAS 法条服务连不上：")) << url;
    // One more accepted connection, from 3 to 4, proves that the request went out instead of being
    // refused from the failure table.
    EXPECT_EQ(listener.accepted(), 4);
}

TEST_F(LawSourceCommandsTest, OpeningUsesOneHandshakeForAMinute) {
    start_service(sample_copy("served.db"), kServiceToken);
    choose_nas();
    auto choice = load_law_source_choice();
    ASSERT_TRUE(choice.has_value());
    auto first = open_configured_law_source();
    ASSERT_TRUE(first.has_value()) << first.error();
    close_law_source(std::move(*first));
    // A second open answers the cached client; the service could be gone.
    stop_service();
    auto second = open_configured_law_source();
    ASSERT_TRUE(second.has_value()) << second.error();
    // A source that isn't local shows that the open returned the NAS client and did not fall back
    // to a file.
    EXPECT_FALSE(second->is_local());
    close_law_source(std::move(*second));
}

}  // namespace
}  // namespace qm::law_source
