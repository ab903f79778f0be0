#include "channels/feishu_bot/bot.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/local_identity.h"
#include "fakes/fake_feishu.h"

namespace qm::feishu_bot {
namespace {

using testing::FakeFeishu;

// What the bot sees of the settings, the vault and the log, in memory.
struct World {
    std::mutex mutex;
    std::optional<std::string> app_id = "cli_test_app";
    std::string secret = "test-app-secret";
    std::optional<bool> auto_start;
    bool settings_writable = true;
    std::optional<FeishuIdentity> stored;
    std::vector<std::string> log;
    int purges = 0;
    int binding_clears = 0;
    std::vector<std::string> saved_secrets;
    ChannelCredential credential{"handle-1", 3, std::nullopt};
    int verification_marks = 0;

    bool logged(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    std::string all_log() {
        std::lock_guard lock(mutex);
        std::string s;
        for (auto& l : log) s += l + "\n";
        return s;
    }
};

FeishuBotEnv env_for(World& w, const FakeFeishu& fake) {
    FeishuBotEnv env;
    env.runtime_exe = [] { return std::filesystem::path(QM_RUNTIME_EXE); };
    env.runtime_env = [&fake] { return std::map<std::string, std::string>{{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()}}; };
    env.read_app_id = [&w]() -> std::expected<std::optional<std::string>, std::string> {
        std::lock_guard lock(w.mutex);
        return w.app_id;
    };
    env.set_auto_start = [&w](bool on) -> std::expected<void, std::string> {
        std::lock_guard lock(w.mutex);
        if (!w.settings_writable) return std::unexpected(std::string("settings.json 只读"));
        w.auto_start = on;
        return {};
    };
    env.stored_identity = [&w] {
        std::lock_guard lock(w.mutex);
        return w.stored;
    };
    env.lease_app_secret = [&w]() -> std::expected<std::string, std::string> {
        std::lock_guard lock(w.mutex);
        return w.secret;
    };
    env.save_app_secret = [&w](std::string& secret) -> std::expected<void, std::string> {
        std::lock_guard lock(w.mutex);
        w.saved_secrets.push_back(secret);
        w.secret = secret;
        return {};
    };
    env.channel_credential = [&w]() -> std::optional<ChannelCredential> {
        std::lock_guard lock(w.mutex);
        return w.credential;
    };
    env.mark_credential_verified = [&w](const ChannelCredential& c) -> std::expected<ChannelCredential, std::string> {
        std::lock_guard lock(w.mutex);
        if (c.handle != w.credential.handle || c.revision != w.credential.revision) return std::unexpected(std::string("stale"));
        ++w.verification_marks;
        w.credential.verified_at = "2027-01-03T08:00:00+00:00";
        return w.credential;
    };
    env.record_app_id = [&w](const std::string& id) -> std::expected<void, std::string> {
        std::lock_guard lock(w.mutex);
        w.app_id = id;
        w.auto_start = true;
        return {};
    };
    env.clear_stored_binding = [&w]() -> std::expected<void, std::string> {
        std::lock_guard lock(w.mutex);
        ++w.binding_clears;
        w.stored.reset();
        return {};
    };
    env.purge_remote_state = [&w]() -> std::expected<void, std::string> {
        std::lock_guard lock(w.mutex);
        ++w.purges;
        return {};
    };
    env.save_stored_identity = [&w](const FeishuIdentity& who) -> std::expected<void, std::string> {
        std::lock_guard lock(w.mutex);
        if (!w.settings_writable) return std::unexpected(std::string("settings.json 只读"));
        w.stored = who;
        return {};
    };
    env.log = [&w](const std::string& line) {
        std::lock_guard lock(w.mutex);
        w.log.push_back(line);
    };
    return env;
}

// Polls for a state the bot reaches on its own; the 20 s bound only guards a hang.
bool eventually(const std::function<bool()>& ready) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::int64_t count_rows(const std::string& sql) {
    auto conn = db::testing::shared_business_database().acquire();
    auto rows = (*conn)->query(sql);
    EXPECT_TRUE(rows && *rows->step());
    return rows->column_int64(0);
}

// The outbox as a failure message shows it.
std::string outbox_rows(const db::V5Database& database) {
    auto conn = database.acquire();
    auto rows = (*conn)->query("SELECT delivery_kind, state, attempt_count, COALESCE(last_error_code, '') "
                               "FROM feishu_delivery_outbox ORDER BY created_at");
    std::string out;
    while (rows && *rows->step())
        out += rows->column_text(0) + " " + rows->column_text(1) + " " + std::to_string(rows->column_int64(2)) + " " +
               rows->column_text(3) + "\n";
    return out;
}

TEST(FeishuBot, StatusBeforeAnyStart) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    auto s = bot.status();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.paired);
    EXPECT_EQ(s.registration_state, "idle");
    EXPECT_EQ(s.connection_state, "disconnected");
    EXPECT_TRUE(s.pairing_code);
    EXPECT_EQ(s.app_id, "cli_test_app");
    EXPECT_FALSE(bot.channel_pid());
}

TEST(FeishuBot, StartNeedsAnApplication) {
    FakeFeishu fake;
    for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        World w;
        w.app_id = id;
        FeishuBot bot(env_for(w, fake));
        EXPECT_EQ(bot.start().error(), "尚未扫码创建或匹配飞书应用");
        EXPECT_FALSE(bot.channel_pid());
    }
    World w;
    auto env = env_for(w, fake);
    env.lease_app_secret = []() -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("飞书 App Secret 不在 vault，请重新扫码"));
    };
    FeishuBot bot(std::move(env));
    EXPECT_EQ(bot.start().error(), "飞书 App Secret 不在 vault，请重新扫码");
}

TEST(FeishuBot, StartsOnlineVerifiesAndRemembersAutoStart) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    ASSERT_TRUE(bot.start());
    EXPECT_EQ(w.auto_start, true);
    EXPECT_TRUE(w.logged("[feishu-bot] WebSocket 已连接，机器人在线"));
    ASSERT_TRUE(eventually([&] { return bot.status().registration_state == "awaiting_smoke"; }));
    auto s = bot.status();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.connection_state, "awaiting_smoke");
    EXPECT_EQ(s.permission_missing, std::vector<std::string>{"smoke:真实机器人收发待验证"});
    EXPECT_EQ(bot.start().error(), "飞书机器人已在运行");
    EXPECT_TRUE(bot.status().running);
    // The secret travels only on the channel's standard input.
    EXPECT_EQ(w.all_log().find("test-app-secret"), std::string::npos);
}

TEST(FeishuBot, MissingPermissionsAreShown) {
    FakeFeishu fake;
    fake.set_scopes({"im:message", "application:application:self_manage"});
    World w;
    FeishuBot bot(env_for(w, fake));
    ASSERT_TRUE(bot.start());
    ASSERT_TRUE(eventually([&] { return bot.status().registration_state == "permission_incomplete"; }));
    auto s = bot.status();
    EXPECT_EQ(s.connection_state, "permission_incomplete");
    EXPECT_EQ(s.permission_missing, std::vector<std::string>{"im:message.p2p_msg:readonly"});
    // Without the permission to read its own information the check itself is refused.
    fake.set_scopes({"im:message", "im:message.p2p_msg:readonly"});
    ASSERT_TRUE(bot.stop());
    ASSERT_TRUE(bot.start());
    ASSERT_TRUE(eventually([&] {
        return bot.status().permission_missing == std::vector<std::string>{"application:application:self_manage"};
    }));
    EXPECT_EQ(bot.status().connection_state, "permission_incomplete");
}

// The owner's first message answered, with the permissions complete: the
// App Secret's record is marked verified once and the bot reads connected.
TEST(FeishuBot, TheFirstRealExchangeMarksTheBotVerified) {
    FakeFeishu fake;
    World w;
    w.stored = FeishuIdentity{"ou_lawyer", "tenant-1"};
    auto env = env_for(w, fake);
    auto& database = db::testing::shared_business_database();
    auto who = db::ensure_local_identity(database.pool(), core::new_uuid_v4());
    ASSERT_TRUE(who);
    env.database = database;
    env.installation_id = who->principal.installation_id;
    FeishuBot bot(std::move(env));
    ASSERT_TRUE(bot.start());
    ASSERT_TRUE(eventually([&] { return bot.status().registration_state == "awaiting_smoke"; }));
    EXPECT_FALSE(bot.status().verified_at);
    EXPECT_EQ(w.verification_marks, 0);
    fake.push_text("ev-first", "ou_lawyer", "oc_chat", "案件");
    ASSERT_TRUE(eventually([&] { return bot.status().registration_state == "connected"; })) << w.all_log();
    auto s = bot.status();
    EXPECT_EQ(s.connection_state, "connected");
    EXPECT_EQ(s.verified_at, "2027-01-03T08:00:00+00:00");
    EXPECT_TRUE(s.permission_missing.empty());
    fake.push_text("ev-second", "ou_lawyer", "oc_chat", "案件");
    ASSERT_TRUE(fake.wait_until([&] {
        int posts = 0;
        for (const auto& c : fake.calls_to("/open-apis/im/v1/messages")) posts += c.method == "POST";
        return posts >= 2;
    }));
    EXPECT_EQ(w.verification_marks, 1);
}

// Feishu closes the long connection: the channel opens it again on its own,
// and the card updates the drop left uncertain are sent again at once.
TEST(FeishuBot, ADroppedConnectionIsReopenedAndLostCardUpdatesReplayed) {
    FakeFeishu fake;
    fake.set_reconnect(1, 0);
    World w;
    auto env = env_for(w, fake);
    auto& database = db::testing::shared_business_database();
    auto who = db::ensure_local_identity(database.pool(), core::new_uuid_v4());
    ASSERT_TRUE(who);
    env.database = database;
    env.installation_id = who->principal.installation_id;
    FeishuBot bot(std::move(env));
    ASSERT_TRUE(bot.start());
    ASSERT_TRUE(fake.wait_until([&] { return fake.connections() == 1; }));

    const std::string user = "ou_" + core::new_uuid_v4().substr(0, 8);
    auto space = resolve_bridge_data_space(database, who->principal.installation_id);
    ASSERT_TRUE(space);
    auto binding = create_or_renew_binding(database, "feishu", "tenant-1", user, *space);
    binding = activate_binding(database, binding->id, binding->binding_revision);
    ASSERT_TRUE(binding);
    auto card = [&](const char* op, std::optional<std::string> parent) {
        return core::to_json_text(core::Json{{"operation", op},
                                             {"chat_type", "p2p"},
                                             {"receive_id", user},
                                             {"parent_delivery_id", parent ? core::Json(*parent) : core::Json(nullptr)},
                                             {"card", {{"state", "running"}, {"stage", "s"}, {"content", "c"}}}});
    };
    std::string update_id;
    {
        auto conn = database.acquire();
        ASSERT_TRUE((*conn)->exec("BEGIN IMMEDIATE"));
        auto initial = enqueue_feishu_delivery(conn->get(), *binding, "task_card_initial", user + ":initial",
                                               card("send_card", std::nullopt));
        ASSERT_TRUE(initial);
        auto update = enqueue_feishu_delivery(conn->get(), *binding, "task_card_terminal", user + ":terminal",
                                              card("update_card", initial->id));
        ASSERT_TRUE(update);
        update_id = update->id;
        ASSERT_TRUE((*conn)->exec("UPDATE feishu_delivery_outbox SET state = 'uncertain', attempt_count = 1 WHERE id = '" +
                                  update_id + "'"));
        ASSERT_TRUE((*conn)->exec("COMMIT"));
    }
    fake.drop_connections();
    ASSERT_TRUE(fake.wait_until([&] { return fake.connections() == 2; }));
    ASSERT_TRUE(eventually([&] { return w.logged("[feishu-bot] sidecar 已停止"); }));
    ASSERT_TRUE(eventually([&] { return bot.status().running; }));
    // Queued again by the reconnect, and sent by the pass the bot runs as it comes back online.
    ASSERT_TRUE(eventually([&] { return count_rows("SELECT count(*) FROM feishu_delivery_outbox WHERE id = '" + update_id +
                                                   "' AND state = 'sent' AND attempt_count = 2") == 1; }))
        << outbox_rows(database) << w.all_log();
    std::size_t patches = 0;
    for (const auto& c : fake.calls_to("/open-apis/im/v1/messages/")) patches += c.method == "PATCH";
    EXPECT_EQ(patches, 1u);
    EXPECT_TRUE(bot.channel_pid());
}

TEST(FeishuBot, NoStartedWithinTheLimitEndsTheProcess) {
    FakeFeishu fake;
    World w;
    w.secret = "not-the-secret";
    auto env = env_for(w, fake);
    env.start_timeout = std::chrono::milliseconds(300);
    FeishuBot bot(std::move(env));
    auto started = bot.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), feishu_start_timeout_text());
    EXPECT_EQ(started.error().substr(0, started.error().find('\n')), "飞书机器人启动超时: 10 秒内未收到 started 事件。");
    EXPECT_FALSE(bot.channel_pid());
    auto s = bot.status();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.connection_state, "disconnected");
    EXPECT_FALSE(w.auto_start.has_value());
    // Only a registration that was asked for can fail as one.
    EXPECT_NE(s.registration_state, "failed:register_app_unavailable");
    EXPECT_FALSE(w.logged("[feishu-bot] registration failed: code=register_app_unavailable"));
}

TEST(FeishuBot, StopEndsTheProcessAndTurnsAutoStartOff) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    ASSERT_TRUE(bot.start());
    const pid_t pid = *bot.channel_pid();
    {
        std::lock_guard lock(w.mutex);
        w.settings_writable = false;
    }
    EXPECT_EQ(bot.stop().error(), "无法保存飞书停用状态，机器人尚未停止");
    EXPECT_TRUE(bot.status().running);
    {
        std::lock_guard lock(w.mutex);
        w.settings_writable = true;
    }
    ASSERT_TRUE(bot.stop());
    EXPECT_EQ(w.auto_start, false);
    EXPECT_FALSE(bot.channel_pid());
    EXPECT_FALSE(bot.status().running);
    EXPECT_TRUE(w.logged("[feishu-bot] 机器人已停止"));
    EXPECT_NE(::kill(pid, 0), 0);  // reaped, gone
    // Stopping with no process still answers and records the choice.
    ASSERT_TRUE(bot.stop());
}

TEST(FeishuBot, AKilledChannelIsNoticedAndANewStartGoesOnline) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    ASSERT_TRUE(bot.start());
    ASSERT_EQ(::kill(*bot.channel_pid(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !bot.channel_pid(); }));
    EXPECT_FALSE(bot.status().running);
    EXPECT_TRUE(w.logged("[feishu-bot] sidecar 进程已退出"));
    ASSERT_TRUE(bot.start());
    EXPECT_TRUE(bot.status().running);
}

TEST(FeishuBot, TheChannelEndsWithTheProgram) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // A stand-in for the program: it starts the channel, reports its pid and waits to be killed.
        // The fake service and its thread start only here, after the fork, so that the child holds
        // no lock another thread of the test had taken.
        ::close(pipe_fds[0]);
        FakeFeishu fake;
        World w;
        FeishuBot bot(env_for(w, fake));
        pid_t channel = bot.ensure_channel_process() ? bot.channel_pid().value_or(0) : 0;
        (void)!::write(pipe_fds[1], &channel, sizeof channel);
        for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    pid_t channel = 0;
    pollfd wait_for_pid{pipe_fds[0], POLLIN, 0};
    const bool reported = ::poll(&wait_for_pid, 1, 60'000) == 1 &&
                          ::read(pipe_fds[0], &channel, sizeof channel) == ssize_t(sizeof channel);
    ::close(pipe_fds[0]);
    if (!reported) {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        FAIL() << "the stand-in program never reported its channel";
    }
    ASSERT_GT(channel, 0);
    EXPECT_EQ(::kill(channel, 0), 0);
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    // The channel's parent died, so the channel ends by itself; whoever adopts
    // it may reap it late, so a zombie counts as ended.
    auto ended = [channel] {
        if (::kill(channel, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(channel) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "Z";
    };
    EXPECT_TRUE(eventually(ended));
}

TEST(FeishuBot, DeliveriesGetReceiptsAndFailures) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    ASSERT_TRUE(bot.start());
    auto sent = bot.deliver(command::Send{"dlv-1", "p2p", "ou_lawyer", "今日待办"});
    EXPECT_EQ(sent.kind, DeliveryOutcome::Kind::Delivered);
    EXPECT_TRUE(sent.text.starts_with("om_sent_"));

    fake.fail_next_send(230011, 400);
    auto failed = bot.deliver(command::SendCard{"dlv-2", "p2p", "ou_lawyer", core::Json::object()});
    EXPECT_EQ(failed.kind, DeliveryOutcome::Kind::Failed);
    EXPECT_EQ(failed.text, "feishu_230011");
    auto s = bot.status();
    ASSERT_TRUE(s.last_outbound_error);
    EXPECT_EQ(s.last_outbound_error->command_type, "sendCard");
    EXPECT_EQ(s.last_outbound_error->feishu_code, 230011);
    EXPECT_TRUE(w.logged("[feishu-bot] sidecar 报告命令错误: code=feishu_error cmd=sendCard http=Some(400) feishu=Some(230011) definitive=true"));

    // A receipt clears the last error.
    EXPECT_EQ(bot.deliver(command::Send{"dlv-3", "p2p", "ou_lawyer", "x"}).kind, DeliveryOutcome::Kind::Delivered);
    EXPECT_FALSE(bot.status().last_outbound_error);
}

TEST(FeishuBot, DeliveryWithoutAChannelIsUncertain) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    EXPECT_EQ(bot.deliver(command::Send{"dlv-1", "p2p", "ou", "x"}).kind, DeliveryOutcome::Kind::Uncertain);
    EXPECT_EQ(bot.send_reply("ou", "x").error(), "sidecar stdin 不可用");
}

TEST(FeishuBot, RegistrationByQrIsUnavailable) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    ASSERT_TRUE(bot.begin_registration());
    ASSERT_TRUE(eventually([&] { return bot.status().registration_state == "failed:register_app_unavailable"; }));
    EXPECT_TRUE(w.logged("[feishu-bot] registration failed: code=register_app_unavailable"));
    ASSERT_TRUE(bot.cancel_registration());
    EXPECT_EQ(bot.status().registration_state, "cancelled");
}

TEST(FeishuBot, PairingRenewalAndStoredBinding) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    const auto first = bot.status().pairing_code;
    ASSERT_TRUE(bot.renew_pairing());
    EXPECT_NE(bot.status().pairing_code, first);
    bot.with_gate([](FeishuIdentityGate& g) { g.pending = FeishuIdentity{"ou_stranger", "t"}; });
    EXPECT_EQ(bot.renew_pairing().error(), "已有待确认的配对申请，请先确认或重新绑定");
    bot.with_gate([](FeishuIdentityGate& g) { bind_confirmed_identity(g, FeishuIdentity{"ou_lawyer_123456", "tenant-1"}); });
    EXPECT_EQ(bot.renew_pairing().error(), "请先撤销当前飞书本人绑定");
    auto s = bot.status();
    EXPECT_TRUE(s.paired);
    EXPECT_FALSE(s.pairing_code);
    EXPECT_EQ(s.bound_identity, "飞书账号 …123456 · 租户 …nant-1");

    // A process start restores the stored binding, or issues a code without one.
    World stored;
    stored.stored = FeishuIdentity{"ou_lawyer", "tenant-1"};
    FeishuBot restored(env_for(stored, fake));
    ASSERT_TRUE(restored.ensure_channel_process());
    EXPECT_TRUE(restored.status().paired);
    EXPECT_FALSE(restored.status().pairing_code);
}

TEST(FeishuBot, StrangersGetTheGateReplyAndTheCodeMakesThemPending) {
    FakeFeishu fake;
    World w;
    FeishuBot bot(env_for(w, fake));
    ASSERT_TRUE(bot.start());
    const std::string code = *bot.status().pairing_code;
    fake.push_text("ev-1", "ou_stranger", "oc_1", "案件");
    fake.push_text("ev-2", "ou_stranger", "oc_1", "绑定 " + code);
    ASSERT_TRUE(fake.wait_until([&] { return fake.calls_to("/open-apis/im/v1/messages").size() == 2; }));
    auto replies = fake.calls_to("/open-apis/im/v1/messages");
    auto text_of = [](const FakeFeishu::Call& c) {
        return nlohmann::json::parse(c.body["content"].get<std::string>())["text"].get<std::string>();
    };
    EXPECT_EQ(replies[0].body["receive_id"], "ou_stranger");
    EXPECT_EQ(text_of(replies[0]), "此机器人仅响应桌面端已确认绑定的本人账号。请在卷宗台的手机联动页面完成配对。");
    EXPECT_EQ(text_of(replies[1]), "配对申请已送达卷宗台桌面端。请回到电脑核对账号尾号并确认；确认前不会读取任何案件数据。");
    auto s = bot.status();
    EXPECT_EQ(s.pending_identity, "飞书账号 …ranger · 租户 …nant-1");
    EXPECT_FALSE(s.pairing_code);
    EXPECT_EQ(bot.renew_pairing().error(), "已有待确认的配对申请，请先确认或重新绑定");
}


TEST(FeishuBot, ConfirmMakesThePendingAccountTheOwnerAndResetUndoesIt) {
    FakeFeishu fake;
    World w;
    auto env = env_for(w, fake);
    auto& database = db::testing::shared_business_database();
    auto who = db::ensure_local_identity(database.pool(), core::new_uuid_v4());
    ASSERT_TRUE(who);
    env.database = database;
    env.installation_id = who->principal.installation_id;
    FeishuBot bot(std::move(env));
    EXPECT_EQ(bot.confirm_binding().error(), "没有待确认的飞书本人配对申请");
    bot.with_gate([](FeishuIdentityGate& g) { g.pending = FeishuIdentity{"ou_lawyer", "tenant-1"}; });
    ASSERT_TRUE(bot.confirm_binding());
    auto s = bot.status();
    EXPECT_TRUE(s.paired);
    EXPECT_FALSE(s.pending_identity);
    EXPECT_FALSE(s.pairing_code);
    EXPECT_EQ(w.stored, (FeishuIdentity{"ou_lawyer", "tenant-1"}));
    EXPECT_EQ(count_rows("SELECT count(*) FROM remote_channel_bindings WHERE user_id = 'ou_lawyer' AND state = 'active'"), 1);

    auto binding = load_binding_by_identity(database, "feishu", "tenant-1", "ou_lawyer");
    ASSERT_TRUE(binding);
    const std::string hash(64, 'b');
    {
        auto conn = database.acquire();
        ASSERT_TRUE((*conn)->exec("INSERT INTO feishu_delivery_outbox (id, binding_id, binding_revision, delivery_kind, "
                                  "idempotency_key, payload, payload_hash, state, created_at, updated_at) VALUES ('d1', '" +
                                  binding->id + "', " + std::to_string(binding->binding_revision) +
                                  ", 'send_text', 'k1', x'00', '" + hash + "', 'pending', 'x', 'x')"));
    }
    ASSERT_TRUE(bot.reset_binding());
    s = bot.status();
    EXPECT_FALSE(s.paired);
    EXPECT_TRUE(s.pairing_code);
    EXPECT_FALSE(w.stored);
    EXPECT_EQ(count_rows("SELECT count(*) FROM remote_channel_bindings WHERE user_id = 'ou_lawyer' AND state = 'revoked'"), 1);
    EXPECT_EQ(count_rows("SELECT count(*) FROM feishu_delivery_outbox WHERE id = 'd1' AND state = 'failed' AND "
                         "last_error_code = 'binding_revoked'"), 1);
    // The same account pairs again later: the row is renewed and active once more.
    bot.with_gate([](FeishuIdentityGate& g) { g.pending = FeishuIdentity{"ou_lawyer", "tenant-1"}; });
    ASSERT_TRUE(bot.confirm_binding());
    EXPECT_EQ(count_rows("SELECT count(*) FROM remote_channel_bindings WHERE user_id = 'ou_lawyer' AND state = 'active'"), 1);
}

TEST(FeishuBot, EnteredApplicationIsStoredAndStarted) {
    FakeFeishu fake;
    fake.set_app("cli_new_app", "new-secret");
    World w;
    FeishuBot bot(env_for(w, fake));
    bot.with_gate([](FeishuIdentityGate& g) { bind_confirmed_identity(g, FeishuIdentity{"ou_old", "t"}); });
    ASSERT_TRUE(bot.ensure_channel_process());
    std::string secret = "new-secret";
    ASSERT_TRUE(bot.complete_registration("cli_new_app", secret));
    EXPECT_TRUE(secret.empty());  // the caller's copy is wiped
    EXPECT_EQ(w.saved_secrets, std::vector<std::string>{"new-secret"});
    EXPECT_EQ(w.app_id, "cli_new_app");
    EXPECT_EQ(w.auto_start, true);
    // Another application: its predecessor's remote state and binding go.
    EXPECT_EQ(w.purges, 1);
    EXPECT_EQ(w.binding_clears, 1);
    EXPECT_FALSE(bot.status().paired);
    EXPECT_TRUE(bot.status().pairing_code);
    // The running channel is started with it.
    ASSERT_TRUE(eventually([&] { return bot.status().running; }));

    // The same application again keeps the remote state.
    std::string again = "new-secret";
    ASSERT_TRUE(bot.complete_registration("cli_new_app", again));
    EXPECT_EQ(w.purges, 1);
    std::string empty;
    EXPECT_FALSE(bot.complete_registration("cli_new_app", empty));
    EXPECT_EQ(bot.status().registration_state, "failed:invalid_secret");
    EXPECT_EQ(w.all_log().find("new-secret"), std::string::npos);
}

}  // namespace
}  // namespace qm::feishu_bot
