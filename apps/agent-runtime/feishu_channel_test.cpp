// The runtime's Feishu channel mode as the program drives it: commands on
// standard input, events on standard output, the loopback Feishu fake on the
// other side.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/core/process.h"
#include "fakes/fake_feishu.h"
#include "channels/feishu_channel/channel_protocol.h"
#include "feishu_frames.h"

namespace qm::feishu_bot {
namespace {

using agent_runtime::feishu_reconnect_delay;
using agent_runtime::FeishuReconnectPolicy;

using testing::FakeFeishu;
using Json = nlohmann::ordered_json;

class Channel {
public:
    explicit Channel(const FakeFeishu& fake) {
        core::ProcessSpec spec;
        spec.program = QM_RUNTIME_EXE;
        spec.args = {"--feishu-channel"};
        spec.env_set = {{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()},
                        {"QUILLMARK_RUNTIME_PARENT_PID", std::to_string(::getpid())}};
        auto child = core::ChildProcess::spawn(spec);
        EXPECT_TRUE(child) << child.error().text();
        child_.emplace(std::move(*child));
    }
    ~Channel() {
        if (child_ && !child_->try_wait()) child_->kill_and_reap();
    }
    void send(const ChannelCommand& c) { write(channel_command_line(c)); }
    void write(const std::string& text) { ASSERT_TRUE(child_->write_stdin(text, core::CancelToken::never())); }
    // The next event; a guard deadline, never a timing.
    std::optional<SidecarEvent> next() {
        auto line = child_->read_line(core::CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (!line || !*line) return std::nullopt;
        auto ev = parse_sidecar_event(**line);
        EXPECT_TRUE(ev) << **line;
        if (!ev) return std::nullopt;
        return *ev;
    }
    template <class T>
    T expect() {
        auto ev = next();
        EXPECT_TRUE(ev && std::holds_alternative<T>(*ev))
            << (ev ? sidecar_event_line(*ev) : std::string("no event")) << " stderr: " << child_->stderr_text();
        if (!ev || !std::holds_alternative<T>(*ev)) return T{};
        return std::get<T>(*ev);
    }
    // Ready, then "start" with the fake's application, then "started".
    void go_online() {
        expect<event::Ready>();
        send(command::Start{"cli_test_app", "test-app-secret"});
        expect<event::Started>();
    }
    core::ChildProcess& child() { return *child_; }

private:
    std::optional<core::ChildProcess> child_;
};

TEST(FeishuChannel, AnnouncesItselfAndRefusesQrRegistration) {
    FakeFeishu fake;
    Channel ch(fake);
    auto ready = ch.expect<event::Ready>();
    EXPECT_EQ(ready.protocol_version, 1u);
    // No published call creates an application by QR code: the command is
    // taken, and only a registration asked for is told so, at once; the
    // program then takes an existing application instead.
    EXPECT_TRUE(ready_is_usable(ready));
    ch.send(command::RegisterApp{"5f0c6a8e-3b1d-4c2a-9e7f-0a1b2c3d4e5f", std::nullopt});
    auto failed = ch.expect<event::RegistrationFailed>();
    EXPECT_EQ(failed.request_id, "5f0c6a8e-3b1d-4c2a-9e7f-0a1b2c3d4e5f");
    EXPECT_EQ(failed.code, "register_app_unavailable");
}

TEST(FeishuChannel, GoesOnlineAndPassesMessagesOn) {
    FakeFeishu fake;
    Channel ch(fake);
    ch.go_online();
    EXPECT_TRUE(fake.wait_until([&] { return fake.connections() == 1; }));
    fake.push_text("ev-1", "ou_lawyer", "oc_chat", "案件");
    auto m = ch.expect<event::Message>();
    EXPECT_EQ(m.event_id, "ev-1");
    EXPECT_EQ(m.message_id, "om_ev-1");
    EXPECT_EQ(m.msg_type, "text");
    EXPECT_EQ(m.chat_type, "p2p");
    EXPECT_EQ(m.receive_id, "ou_lawyer");
    EXPECT_EQ(m.sender_open_id, "ou_lawyer");
    EXPECT_EQ(m.tenant_key, "tenant-1");
    EXPECT_EQ(m.text, "案件");
    // A large event comes in parts and is passed on once, whole.
    const Json big = {{"schema", "2.0"},
                      {"header", {{"event_id", "ev-2"}, {"event_type", "im.message.receive_v1"}, {"tenant_key", "tenant-1"}}},
                      {"event", {{"sender", {{"sender_id", {{"open_id", "ou_lawyer"}}}}},
                                 {"message", {{"message_id", "om_2"}, {"chat_id", "oc_chat"}, {"chat_type", "p2p"},
                                              {"message_type", "text"}, {"create_time", "1"},
                                              {"content", Json{{"text", std::string(3000, 'x')}}.dump()}}}}}};
    fake.push_event(big.dump(), "event", "msg_big", 3);
    auto whole = ch.expect<event::Message>();
    EXPECT_EQ(whole.event_id, "ev-2");
    EXPECT_EQ(whole.text, std::string(3000, 'x'));
    // Every event frame is acknowledged, so Feishu does not send it again.
    // The parts of a split event are acknowledged once, when it is whole.
    EXPECT_TRUE(fake.wait_until([&] { return fake.acknowledged().size() == 2; }));
    EXPECT_EQ(fake.acknowledged().front(), "msg_ev-1");
}

TEST(FeishuChannel, WrongSecretIsADefinitiveStartError) {
    FakeFeishu fake;
    Channel ch(fake);
    ch.expect<event::Ready>();
    ch.send(command::Start{"cli_test_app", "wrong"});
    auto e = ch.expect<event::Error>();
    EXPECT_EQ(e.command_type, "start");
    EXPECT_EQ(e.feishu_code, 1000040351);
    EXPECT_EQ(e.definitive, true);
    EXPECT_EQ(fake.connections(), 0);
    // The secret of the command never reaches the diagnostics.
    ch.write("{\"type\":\"start\",\"appId\":\"a\",\"appSecret\":\"very-secret-value\",\"x\":1}\n");
    ch.send(command::Stop{});
    ASSERT_TRUE(ch.child().wait(core::CancelToken::never()));
    const std::string diagnostics = ch.child().stderr_text();
    EXPECT_EQ(diagnostics.find("very-secret-value"), std::string::npos);
    // Every line is one of the fixed diagnostic forms the program logs as such.
    std::istringstream lines(diagnostics);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(channel_diagnostic(line)) << line;
    EXPECT_EQ(count, 2);  // the refused start and the unreadable command
}

TEST(FeishuChannel, DeliveriesAnswerWithReceiptsOrErrors) {
    FakeFeishu fake;
    Channel ch(fake);
    ch.go_online();
    // A fixed reply is not answered; the delivery after it is.
    ch.send(command::Send{std::nullopt, "p2p", "ou_lawyer", "请先完成配对"});
    ch.send(command::Send{"d-1", "p2p", "ou_lawyer", "第一行\n第二行"});
    auto receipt = ch.expect<event::DeliveryReceipt>();
    EXPECT_EQ(receipt.request_id, "d-1");
    EXPECT_EQ(receipt.message_id, "om_sent_2");
    auto sends = fake.calls_to("/open-apis/im/v1/messages");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[1].query, "receive_id_type=open_id");
    EXPECT_EQ(sends[1].authorization, "Bearer t-cli_test_app");
    EXPECT_EQ(sends[1].body["msg_type"], "text");
    EXPECT_EQ(sends[1].body["receive_id"], "ou_lawyer");
    EXPECT_EQ(Json::parse(sends[1].body["content"].get<std::string>())["text"], "第一行\n第二行");
    // The token is fetched once and reused.
    EXPECT_EQ(fake.calls_to("/open-apis/auth/v3/tenant_access_token").size(), 1u);

    fake.fail_next_send(230011, 400);
    ch.send(command::SendCard{"d-2", "p2p", "oc_chat", Json{{"header", {{"title", {{"content", "任务"}}}}}}});
    auto error = ch.expect<event::Error>();
    EXPECT_EQ(error.request_id, "d-2");
    EXPECT_EQ(error.command_type, "sendCard");
    EXPECT_EQ(error.feishu_code, 230011);
    EXPECT_EQ(error.http_status, 400);
    EXPECT_EQ(error.definitive, true);
    EXPECT_EQ(delivery_failure_code(error.code, error.feishu_code), "feishu_230011");

    ch.send(command::SendCard{"d-3", "p2p", "oc_chat", Json{{"elements", Json::array()}}});
    EXPECT_EQ(ch.expect<event::DeliveryReceipt>().request_id, "d-3");
    auto card = fake.calls_to("/open-apis/im/v1/messages").back();
    EXPECT_EQ(card.body["msg_type"], "interactive");
    EXPECT_EQ(Json::parse(card.body["content"].get<std::string>()), (Json{{"elements", Json::array()}}));

    ch.send(command::UpdateCard{"d-4", "p2p", "oc_chat", Json{{"elements", Json::array()}}, "om_sent_3"});
    auto updated = ch.expect<event::DeliveryReceipt>();
    EXPECT_EQ(updated.request_id, "d-4");
    EXPECT_EQ(updated.message_id, "om_sent_3");
    EXPECT_EQ(fake.calls().back().method, "PATCH");
    EXPECT_EQ(fake.calls().back().path, "/open-apis/im/v1/messages/om_sent_3");

    // An id that would change the request's path is refused before any call.
    const auto before = fake.calls().size();
    ch.send(command::UpdateCard{"d-5", "p2p", "oc_chat", Json::object(), "../../auth"});
    auto refused = ch.expect<event::Error>();
    EXPECT_EQ(refused.request_id, "d-5");
    EXPECT_EQ(refused.definitive, true);
    EXPECT_EQ(fake.calls().size(), before);
}

TEST(FeishuChannel, FilesNeedTheResourcePermission) {
    FakeFeishu fake;
    const auto dir = std::filesystem::temp_directory_path() / ("feishu-channel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "报告.pdf";
    std::ofstream(file) << "%PDF-1.4 test";
    Channel ch(fake);
    ch.go_online();
    ch.send(command::SendFile{"f-1", "p2p", "oc_chat", "报告.pdf", file.string()});
    EXPECT_EQ(ch.expect<event::DeliveryReceipt>().request_id, "f-1");
    auto sent = fake.calls_to("/open-apis/im/v1/messages").back();
    EXPECT_EQ(sent.body["msg_type"], "file");
    const auto upload = fake.calls_to("/open-apis/im/v1/files").back();
    EXPECT_EQ(upload.raw_body, "%PDF-1.4 test");
    EXPECT_EQ(upload.query, "file_name=报告.pdf");

    fake.set_scopes({"im:message"});
    ch.send(command::SendFile{"f-2", "p2p", "oc_chat", "报告.pdf", file.string()});
    auto e = ch.expect<event::Error>();
    EXPECT_EQ(e.request_id, "f-2");
    EXPECT_EQ(e.feishu_code, 99991672);
    EXPECT_EQ(e.definitive, true);

    ch.send(command::SendFile{"f-3", "p2p", "oc_chat", "x.pdf", (dir / "missing.pdf").string()});
    EXPECT_EQ(ch.expect<event::Error>().code, "file_unreadable");
    std::filesystem::remove_all(dir);
}

TEST(FeishuChannel, VerificationListsMissingPermissions) {
    FakeFeishu fake;
    Channel ch(fake);
    ch.go_online();
    ch.send(command::Verify{"cli_test_app"});
    auto all = ch.expect<event::Verification>();
    EXPECT_TRUE(all.complete);
    EXPECT_TRUE(all.missing.empty());
    fake.set_scopes({"im:message", "application:application:self_manage"});
    ch.send(command::Verify{"cli_test_app"});
    auto some = ch.expect<event::Verification>();
    EXPECT_FALSE(some.complete);
    EXPECT_EQ(some.missing, std::vector<std::string>{"im:message.p2p_msg:readonly"});
    EXPECT_EQ(some.recommended_missing, std::vector<std::string>{"im:resource"});
    EXPECT_NE(some.remediation.find("im:message.p2p_msg:readonly"), std::string::npos);
    // Feishu refuses to show the application's permissions without the
    // permission to read its information: that one is named as missing.
    fake.set_scopes({"im:message", "im:message.p2p_msg:readonly", "im:resource"});
    ch.send(command::Verify{"cli_test_app"});
    auto refused = ch.expect<event::Verification>();
    EXPECT_FALSE(refused.complete);
    EXPECT_EQ(refused.missing, std::vector<std::string>{"application:application:self_manage"});
    EXPECT_NE(refused.remediation.find("application:application:self_manage"), std::string::npos);
    fake.set_scopes({"im:message", "im:message.p2p_msg:readonly", "admin:app.info:readonly"});
    ch.send(command::Verify{"cli_test_app"});
    EXPECT_TRUE(ch.expect<event::Verification>().complete);
}

TEST(FeishuChannel, CardClicksCarryTheButtonValue) {
    FakeFeishu fake;
    Channel ch(fake);
    ch.go_online();
    const AskUserValue value{"rbr_request_1", 2, "q1", "同意"};
    fake.push_card_action("ev-c1", "ou_lawyer", "oc_chat", "om_card", card_action_value_to_json(value));
    // A button value we never wrote is dropped, yet still acknowledged.
    Json odd = card_action_value_to_json(value);
    odd["extra"] = 1;
    fake.push_card_action("ev-c2", "ou_lawyer", "oc_chat", "om_card", odd);
    fake.push_text("ev-3", "ou_lawyer", "oc_chat", "下一条");
    auto click = ch.expect<event::CardAction>();
    EXPECT_EQ(click.event_id, "ev-c1");
    EXPECT_EQ(click.message_id, "om_card");
    EXPECT_EQ(click.receive_id, "ou_lawyer");
    EXPECT_EQ(click.sender_open_id, "ou_lawyer");
    EXPECT_EQ(std::get<AskUserValue>(click.action_value), value);
    EXPECT_EQ(ch.expect<event::Message>().event_id, "ev-3");
    EXPECT_TRUE(fake.wait_until([&] { return fake.acknowledged().size() == 3; }));
}

TEST(FeishuChannel, StopAndLostConnectionBothSayStopped) {
    FakeFeishu fake;
    fake.set_reconnect(1, 0);
    {
        Channel ch(fake);
        ch.go_online();
        fake.drop_connections();
        EXPECT_EQ(ch.expect<event::Stopped>().reason, "connection_closed");
        // The channel opens a dropped connection again by itself, under a new address.
        ch.expect<event::Started>();
        EXPECT_EQ(fake.calls_to("/callback/ws/endpoint").size(), 2u);
        EXPECT_TRUE(fake.wait_until([&] { return fake.connections() == 2; }));
        // A new start ends the connection and goes online again.
        ch.send(command::Start{"cli_test_app", "test-app-secret"});
        EXPECT_EQ(ch.expect<event::Stopped>().reason, "stopped");
        ch.expect<event::Started>();
        ch.send(command::Stop{});
        ch.expect<event::Stopped>();
        auto status = ch.child().wait(core::CancelToken::never());
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
        EXPECT_FALSE(ch.next().has_value());
    }
    EXPECT_TRUE(fake.wait_until([&] { return fake.connections() == 3; }));
}

TEST(FeishuChannel, ReconnectPausesFollowTheServersSettings) {
    const FeishuReconnectPolicy policy{-1, 8, 30};
    EXPECT_EQ(feishu_reconnect_delay(policy, 0, 0.0), std::chrono::milliseconds(0));
    EXPECT_EQ(feishu_reconnect_delay(policy, 0, 0.5), std::chrono::milliseconds(15'000));
    const std::pair<std::int64_t, std::int64_t> later[] = {{1, 1'000}, {2, 2'000}, {3, 4'000}, {4, 8'000}, {5, 8'000}, {40, 8'000}};
    for (const auto& [attempt, ms] : later)
        EXPECT_EQ(feishu_reconnect_delay(policy, attempt, 0.9), std::chrono::milliseconds(ms)) << attempt;
    // An interval of 0 still pauses a second between attempts.
    EXPECT_EQ(feishu_reconnect_delay(FeishuReconnectPolicy{-1, 0, 0}, 3, 0.0), std::chrono::milliseconds(1'000));
}

}  // namespace
}  // namespace qm::feishu_bot
