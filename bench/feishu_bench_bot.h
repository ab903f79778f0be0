// The Feishu benchmarks' two sides set up once: our bot bound to the lawyer
// of the Feishu fake over a copy of the business database, and the bare side,
// our channel process started and driven by hand over its pipes.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bench_support.h"
#include "foundation/core/process.h"
#include "foundation/db/database.h"
#include "fakes/fake_feishu.h"
#include "channels/feishu_bot/bot.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_channel/channel_protocol.h"

namespace qm::feishu_bot::bench_bot {

// Cards and texts the fake has received: sent messages and updated cards.
inline std::size_t answers_at(const qm::testing::FakeFeishu& fake) {
    std::size_t n = 0;
    for (const auto& c : fake.calls()) {
        if (c.path.starts_with("/open-apis/im/v1/messages") && (c.method == "POST" || c.method == "PATCH")) ++n;
    }
    return n;
}

// Our bot on `database`, speaking to `fake` through our channel process,
// bound to "ou_lawyer" of "tenant-1" and started; the benchmark stops when
// it cannot start.
inline std::unique_ptr<FeishuBot> start_bot(qm::testing::FakeFeishu& fake, const db::V5Database& database) {
    fake.set_app("cli_bench_app", "bench-secret");
    FeishuBotEnv env;
    auto stored = std::make_shared<std::optional<FeishuIdentity>>();
    env.stored_identity = [stored] { return *stored; };
    env.save_stored_identity = [stored](const FeishuIdentity& id) -> std::expected<void, std::string> {
        *stored = id;
        return {};
    };
    env.runtime_exe = [] { return std::filesystem::path(QM_RUNTIME_EXE); };
    env.runtime_env = [&fake] {
        return std::map<std::string, std::string>{{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()}};
    };
    env.read_app_id = []() -> std::expected<std::optional<std::string>, std::string> { return std::string("cli_bench_app"); };
    env.set_auto_start = [](bool) -> std::expected<void, std::string> { return {}; };
    env.lease_app_secret = []() -> std::expected<std::string, std::string> { return std::string("bench-secret"); };
    env.database = database;
    env.installation_id = qm::feishu_bot::testing::installation_of(database);
    auto bot = std::make_unique<FeishuBot>(std::move(env));
    bot->with_gate([](FeishuIdentityGate& g) { g.pending = FeishuIdentity{"ou_lawyer", "tenant-1"}; });
    if (!bot->confirm_binding() || !bot->start()) bench::die("the bot did not start");
    return bot;
}

// Our channel process without the bot: started against `fake`, commands
// written and events read by the benchmark itself.
class BareChannel {
public:
    explicit BareChannel(qm::testing::FakeFeishu& fake) {
        fake.set_app("cli_bench_app", "bench-secret");
        core::ProcessSpec spec;
        spec.program = QM_RUNTIME_EXE;
        spec.args = {"--feishu-channel"};
        spec.env_set = {{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()}};
        auto child = core::ChildProcess::spawn(spec);
        if (!child) bench::die("cannot start the channel process");
        child_.emplace(std::move(*child));
        write(command::Start{"cli_bench_app", "bench-secret"});
        while (!std::holds_alternative<event::Started>(next_event())) {
        }
    }
    BareChannel(const BareChannel&) = delete;
    BareChannel& operator=(const BareChannel&) = delete;
    ~BareChannel() {
        if (!child_->write_stdin(channel_command_line(command::Stop{}), core::CancelToken::never())) {
        }
        (void)child_->kill_and_reap();
    }

    void write(const ChannelCommand& c) {
        if (!child_->write_stdin(channel_command_line(c), core::CancelToken::never())) bench::die("channel write failed");
    }
    SidecarEvent next_event() {
        for (;;) {
            auto line = child_->read_line(core::CancelToken::never());
            if (!line || !*line) bench::die("the channel process ended");
            if (auto e = parse_sidecar_event(**line)) return *e;
        }
    }

private:
    std::optional<core::ChildProcess> child_;
};

}  // namespace qm::feishu_bot::bench_bot
