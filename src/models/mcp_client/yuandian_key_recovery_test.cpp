/*
 * Checks three layers of one recovery job: reading a point balance out of a tool reply, sorting
 * probe failures, and the whole run over saved keys. The fixture saves credentials, flags them as
 * needing reconnection and points the run at a fake server that picks its reply by the
 * Authorization header. A run changes credential states through the broker and keeps its progress
 * in a marker file, which holds either a count of runs or "done". Tests call the run several times
 * against the same directory to stand for later program starts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/core/fs.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "fakes/fake_mcp_server.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::mcp_client {
namespace {

using nlohmann::json;
using testing::FakeMcpServer;

TEST(YuandianBalance, ResultShapes) {
    // The argument must itself be valid JSON, because json::parse throws. The failures checked
    // below come back as error values instead.
    auto parse = [](std::string text) { return parse_yuandian_balance_result(json::parse(text)); };
    // With two nested data levels the inner one is read, and the first member of the result is
    // pointBalance (12), not countBalance (3).
    EXPECT_EQ(parse(R"({"structuredContent":{"data":{"data":{"pointBalance":12,"countBalance":3}}}})")->first, 12);
    // One data level is enough, and a balance sent as the string "40" is read as the number 40.
    EXPECT_EQ(parse(R"({"structuredContent":{"data":{"pointBalance":"40"}}})")->first, 40);
    // Without structuredContent the balance is taken from JSON that travels as a string in the
    // first content item, here under dataPreview.
    EXPECT_EQ(parse(R"({"content":[{"text":"{\"dataPreview\":{\"data\":{\"pointBalance\":5}}}"}]})")->first, 5);
    // The error flag wins even though a balance of 1 is present.
    EXPECT_EQ(parse(R"({"isError":true,"structuredContent":{"data":{"pointBalance":1}}})").error(), "元典 MCP 返回余额工具错误");
    EXPECT_EQ(parse(R"({"content":[{"text":"oops"}]})").error(), "元典 MCP 余额展示文本不是有效 JSON");
    // This text parses, so the complaint moves on to the absent data; the next case has data but
    // no balance in it.
    EXPECT_EQ(parse(R"({"content":[{"text":"{}"}]})").error(), "元典 MCP 余额响应缺少 data");
    EXPECT_EQ(parse(R"({"content":[{"text":"{\"data\":{\"data\":{}}}"}]})").error(), "元典 MCP 余额响应缺少 pointBalance");
    EXPECT_EQ(parse("{}").error(), "元典 MCP 余额响应缺少 structuredContent");
    // The outcome is chosen from the message text alone. A 401, a 403 or a tool error counts as an
    // answer about the key, while a timeout or a 500 says nothing about it and leaves the question
    // open.
    EXPECT_EQ(classify_balance_probe_error("HTTP 401 Unauthorized: x"), ProbeOutcome::still_invalid);
    EXPECT_EQ(classify_balance_probe_error("HTTP 403 Forbidden: x"), ProbeOutcome::still_invalid);
    EXPECT_EQ(classify_balance_probe_error("元典 MCP 返回余额工具错误"), ProbeOutcome::still_invalid);
    EXPECT_EQ(classify_balance_probe_error("MCP HTTP 请求超时(60s)"), ProbeOutcome::inconclusive);
    EXPECT_EQ(classify_balance_probe_error("HTTP 500 Internal Server Error: x"), ProbeOutcome::inconclusive);
}

class KeyRecoveryTest : public credentials::testing::CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        // The balance tool answers by the key it is shown.
        server.on_tool("yuandian_get_user_balance", [this](const json& req, httplib::Response& res) {
            // Takes the newest recorded request, so the reply fits the key only while probes
            // arrive one after another.
            const std::string auth = server.seen().back().authorization;
            if (auth == "Bearer key-good")
                return FakeMcpServer::json_reply(res, req["id"], {{"structuredContent", {{"data", {{"pointBalance", 9}}}}}});
            if (auth == "Bearer key-tool-error")
                return FakeMcpServer::json_reply(res, req["id"], {{"isError", true}});
            if (auth == "Bearer key-slow") {
                // Waits up to 200 x 10 ms = 2 s, well past the 500 ms tool timeout set below, so
                // the client gives up first. The stopping() check lets the handler end early at
                // shutdown.
                for (int i = 0; i < 200 && !server.stopping(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return FakeMcpServer::json_reply(res, req["id"], 1);
            }
            res.status = 401;
            // The body repeats the key, which gives the log check in the first fixture test
            // something to catch if a reply body were logged.
            res.set_content("invalid key " + auth, "text/plain");
        });
        options.endpoint_url = server.url("/mcp/law/stream");
        options.timeouts.tool_call = std::chrono::milliseconds(500);
    }
    // Marks the credential with the revision that save just returned and hands back the updated
    // metadata. If marking fails, the test is failed but goes on with the unmarked copy.
    credentials::CredentialMetadata flagged(std::string_view key, std::string connector = std::string(kYuandianConnectorId)) {
        auto c = save(connector, key, true);
        auto marked = broker->mark_reconnect_required(c.handle, c.revision);
        EXPECT_TRUE(marked.has_value());
        return marked.value_or(c);
    }
    // Looks the credential up again by handle, since the metadata held by the test was taken
    // before the run.
    credentials::CredentialState state_of(const credentials::CredentialMetadata& c) { return get(c.handle)->state; }
    std::string marker() {
        auto text = core::read_file(paths.credentials_dir / std::string(kRecoveryMarkerFile));
        // The placeholder keeps an unreadable or absent marker apart from an empty one.
        return text ? *text : std::string("<none>");
    }
    void write_marker(std::string text) {
        // The temporary stream replaces the old content and closes at the end of the statement, so
        // the text is on disk before the next run reads it.
        std::ofstream(paths.credentials_dir / std::string(kRecoveryMarkerFile)) << text;
    }
    KeyRecoverySummary run() { return recover_misflagged_yuandian_keys(paths.credentials_dir, *broker, options); }

    FakeMcpServer server;
    KeyRecoveryOptions options;
};

TEST_F(KeyRecoveryTest, EachKeyIsSettledByItsAnswer) {
    using S = credentials::CredentialState;
    auto good = flagged("key-good");
    auto refused = flagged("key-refused");
    auto tool_error = flagged("key-tool-error");
    auto slow = flagged("key-slow");
    auto valid = save(kYuandianConnectorId, "key-valid", true);
    // This key would get a balance if it were probed. That it stays flagged below shows that other
    // connectors are left alone.
    auto other = flagged("key-good", "connector.other");
    const auto summary = run();
    // Of six credentials four are counted, 1 + 2 + 1; the valid one and the other connector's one
    // are not.
    EXPECT_EQ(summary.restored, 1u);
    EXPECT_EQ(summary.still_invalid, 2u);
    EXPECT_EQ(summary.inconclusive, 1u);
    EXPECT_EQ(state_of(good), S::valid);
    EXPECT_EQ(state_of(refused), S::reconnect_required);
    EXPECT_EQ(state_of(tool_error), S::reconnect_required);
    EXPECT_EQ(state_of(slow), S::reconnect_required);
    EXPECT_EQ(state_of(valid), S::valid);
    EXPECT_EQ(state_of(other), S::reconnect_required);
    EXPECT_EQ(marker(), "1");
    EXPECT_TRUE(logged("[yuandian-key-recovery] restored=1 still_invalid=2 inconclusive=1"));
    for (const auto& line : base::recent_log_lines()) EXPECT_EQ(line.find("key-refused"), std::string::npos) << line;

    // Later starts go on counting until the third.
    EXPECT_EQ(run().inconclusive, 1u);
    EXPECT_EQ(marker(), "2");
    EXPECT_EQ(run().inconclusive, 1u);
    // The third run ends the job even though the slow key is still undecided.
    EXPECT_EQ(marker(), "done");
    EXPECT_TRUE(run().skipped);
}

TEST_F(KeyRecoveryTest, TheMarkerDecidesWhetherTheJobRuns) {
    write_marker("done\n");
    // The count is taken first to show that a skipped run logs nothing, unlike a run that finds no
    // candidates.
    const std::size_t lines = base::recent_log_lines().size();
    EXPECT_TRUE(run().skipped);
    EXPECT_EQ(base::recent_log_lines().size(), lines);

    // Surrounding blanks and a plus sign are accepted, so this reads as 2.
    write_marker(" +2 ");
    flagged("key-slow");
    run();
    EXPECT_EQ(marker(), "done");  // 2 + 1 reaches the limit

    write_marker("two");
    run();  // read as 0; the slow key is still undecided
    EXPECT_EQ(marker(), "1");
}

TEST_F(KeyRecoveryTest, NoCandidatesFinishesTheJob) {
    const auto summary = run();
    EXPECT_EQ(summary.restored + summary.still_invalid + summary.inconclusive, 0u);
    // With nothing left undecided the job closes on its first run instead of starting to count.
    EXPECT_EQ(marker(), "done");
    EXPECT_TRUE(logged("[yuandian-key-recovery] restored=0 still_invalid=0 inconclusive=0"));
}

}  // namespace
}  // namespace qm::mcp_client
