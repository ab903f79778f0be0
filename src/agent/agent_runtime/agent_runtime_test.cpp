#include <gtest/gtest.h>

#include <limits>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "models/agent_models/agent_models.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/controls.h"
#include "agent/agent_run/credential_vault.h"
#include "agent/agent_run/events.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_run/runtime_process.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/direct_chat.h"
#include "agent/agent_runtime/direct_turn.h"
#include "agent/agent_runtime/failure_texts.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/native_lines.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/proxy.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/runtime_process.h"
#include "agent/agent_runtime/trace.h"
#include "agent/agent_runtime/verification.h"
#include "agent/agent_runtime/custom_run_model.h"
#include "agent/agent_runtime/element_fill_runner.h"
#include "agent/agent_runtime/signin.h"
#include "agent/agent_runtime/sticky_runner.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/runtime_trace.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "foundation/credentials/commands.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/oauth_fake.h"
#include "fs_test_support.h"
#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/commands.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::agent_runtime {
namespace {

namespace ap = agent_protocol;
using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;

const std::filesystem::path kRealRuntime = QM_RUNTIME_EXE;

bool logged(std::string_view needle) {
    for (const auto& line : base::recent_log_lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

void write_text(const std::filesystem::path& p, std::string_view text, mode_t mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

std::string read_text(const std::filesystem::path& p) {
    auto r = core::read_file(p);
    return r ? *r : std::string();
}

// The options of each test: its own resource folder, short timers.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = launcher_options();
        LauncherOptions o;
        o.resource_dir = dir.path();
        o.handshake_timeout = Millis(3000);
        o.health_exit_wait = Millis(200);
        o.catalog_exit_wait = Millis(500);
        set_launcher_options(o);
        reset_pi_catalog_cache_for_tests();
    }
    void TearDown() override {
        set_launcher_options(saved_);
        reset_pi_catalog_cache_for_tests();
    }
    void tune(const std::function<void(LauncherOptions&)>& f) {
        auto o = launcher_options();
        f(o);
        set_launcher_options(o);
    }
    std::filesystem::path exe() const { return dir.path() / "pi-runtime" / "reredozov-or-avozira"; }

    // A stand-in runtime: a shell script that records each start and its
    // environment, then answers from files beside it.
    void install_script(std::string_view body) {
        write_text(exe(), fmt::format("#!/bin/sh\necho start >> \"$0.starts\"\nenv > \"$0.env\"\n{}\n", body), 0755);
    }
    // The real runtime's health line with `edit` applied.
    static std::string health_line(const std::function<void(ap::msg::Health&)>& edit = {}) {
        static const ap::msg::Health real = [] {
            auto h = check_pi_runtime_health(kRealRuntime);
            EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().text());
            ap::msg::Health m;
            if (h) {
                m.sidecar_version = h->sidecar_version;
                m.pi_sdk_version = h->pi_sdk_version;
                m.platform = h->platform;
                m.arch = h->arch;
                m.capabilities = h->capabilities;
                m.runtime_provenance = h->runtime_provenance;
            }
            return m;
        }();
        ap::msg::Health m = real;
        if (edit) edit(m);
        return ap::encode_sidecar_message(ap::PiSidecarMessage{m});
    }
    static std::string catalog_line(std::uint32_t protocol = 4) {
        ap::msg::Catalog c;
        c.protocol_version = protocol;
        ap::PiModelSummary model{"m1", "Model One", "openai-completions", false, {}, 1000, 100, {"text"}, std::nullopt};
        c.providers.push_back({"deepseek", "DeepSeek", {"api_key"}, {model}});
        return ap::encode_sidecar_message(ap::PiSidecarMessage{c});
    }
    // Health and catalog answered from files; `catalog_tail` runs after the catalog answer.
    void install_answering_runtime(std::string health, std::string catalog, std::string_view catalog_tail = "") {
        write_text(exe().string() + ".health", health + "\n");
        write_text(exe().string() + ".catalog", catalog + "\n");
        install_script(fmt::format(
            "read line\ncase \"$line\" in\n*health_check*) cat \"$0.health\";;\n*catalog_request*) cat \"$0.catalog\"; {};;\nesac",
            catalog_tail));
    }
    int starts() const {
        const auto text = read_text(exe().string() + ".starts");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    qm::testing::TempDir dir;

private:
    LauncherOptions saved_;
};

// ---------------------------------------------------------------- locating and starting

TEST_F(LauncherTest, AMissingRuntimeIsExplainedBeforeAnythingStarts) {
    std::filesystem::create_directories(exe());  // a folder of that name is not the runtime
    EXPECT_FALSE(locate_pi_runtime_exe());
    auto catalog = fetch_pi_provider_catalog();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().text(), "Ru Zezaduv catalog 不可用:" + std::string(missing_runtime_text()));
    EXPECT_TRUE(logged("[pi-runtime-missing] binary_name=reredozov-or-avozira bundled_root_known=true"));

    PiLaunchInput input;
    auto launch = prepare_pi_run_launch(input);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), missing_runtime_text());
}

TEST_F(LauncherTest, AStartThatTheSystemRefusesGetsItsExplanation) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        std::string expected_start;
    };
    const Case cases[] = {
        {"not executable", "#!/bin/sh\n", 0644,
         "Ru Zezaduv 健康检查失败:Ru Zezaduv 启动失败:系统拒绝启动内置 AI 引擎 reredozov-or-avozira。多半是这个文件缺少执行权限"},
        {"interpreter missing", "#!/nonexistent/interpreter\n", 0755,
         "Ru Zezaduv 健康检查失败:Ru Zezaduv 启动失败:内置引擎文件仍存在但系统无法加载：" + exe().string()},
        {"not a program", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\xb7\0garbage", 24), 0755,
         "Ru Zezaduv 健康检查失败:Ru Zezaduv 无法在这台电脑上运行:内置引擎是 arm64 版本，与本机 CPU 架构不匹配。"},
    };
    for (const auto& c : cases) {
        write_text(exe(), c.content, c.mode);
        auto health = check_pi_runtime_health(exe());
        ASSERT_FALSE(health) << c.name;
        EXPECT_TRUE(health.error().text().starts_with(c.expected_start)) << c.name << ": " << health.error().text();
        EXPECT_TRUE(logged("see=pi-spawn-failure")) << c.name;
    }
    EXPECT_TRUE(logged("[pi-spawn-failure] stage=health kind=PermissionDenied raw_os_error=Some(13)"));
}

// The answer is taken as soon as it is read; a runtime that stays after
// answering is still ended and reaped.
TEST_F(LauncherTest, AnAnsweredProbeStillEndsARuntimeThatStays) {
    write_text(exe().string() + ".health", health_line() + "\n");
    install_script("echo $$ > \"$0.pid\"\nread line\ncat \"$0.health\"\nexec sleep 60");
    auto health = check_pi_runtime_health(exe());
    ASSERT_TRUE(health.has_value()) << health.error().text();
    const std::string pid_text = read_text(exe().string() + ".pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(pid, 0), 0) << "the runtime still runs after its health answer";
}

TEST_F(LauncherTest, TheHandshakeRefusesARuntimeOfAnotherVersionOrPlatform) {
    struct Case {
        const char* name;
        std::string line;
        std::string text;
    };
    const Case cases[] = {
        {"protocol", health_line([](auto& h) { h.protocol_version = 3; }), "Ru Zezaduv 不兼容:协议版本 3，当前需要 4"},
        {"direct chat", health_line([](auto& h) { h.capabilities.direct_chat.reset(); }),
         "Ru Zezaduv 不兼容:当前 Ru Zezaduv 不支持 C-008 direct_chat 能力"},
        {"settlement", health_line([](auto& h) { h.capabilities.host_owned_settlement = false; }),
         "Ru Zezaduv 不兼容:当前 Ru Zezaduv 不支持 Host-owned settled candidate"},
        {"platform", health_line([](auto& h) { h.platform = "Linux"; }),
         "Ru Zezaduv 不兼容:Runtime 平台为 Linux/x64，当前设备为 linux/x64"},
        {"other kind", catalog_line(), "Ru Zezaduv 健康检查失败:响应类型不是 health"},
        {"not json", "hello", "Ru Zezaduv 健康检查失败:health 响应不是有效 JSON"},
    };
    for (const auto& c : cases) {
        install_answering_runtime(c.line, catalog_line());
        auto health = check_pi_runtime_health(exe());
        ASSERT_FALSE(health) << c.name;
        EXPECT_EQ(health.error().text(), c.text) << c.name;
    }
    install_script("exit 0");
    EXPECT_EQ(check_pi_runtime_health(exe()).error().text(), "Ru Zezaduv 健康检查失败:没有 health 响应");

    // A wrong version found by the catalog's handshake is unavailability.
    install_answering_runtime(health_line([](auto& h) { h.protocol_version = 5; }), catalog_line());
    EXPECT_EQ(fetch_pi_provider_catalog().error().text(),
              "Ru Zezaduv catalog 不可用:Ru Zezaduv 不兼容:协议版本 5，当前需要 4");
}

TEST_F(LauncherTest, ASilentRuntimeTimesOutAndIsKilled) {
    // The real runtime's line is read before the short timeout applies: a
    // loaded machine must not time out the healthy runtime itself.
    const auto healthy = health_line();
    tune([](LauncherOptions& o) { o.handshake_timeout = Millis(300); });
    install_script("sleep 30");
    const auto started = std::chrono::steady_clock::now();
    auto health = check_pi_runtime_health(exe());
    ASSERT_FALSE(health);
    EXPECT_TRUE(health.error().text().starts_with("Ru Zezaduv 健康检查失败:握手超时（0 秒内没有回应"))
        << health.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    install_answering_runtime(healthy, catalog_line(), "sleep 30");
    auto catalog = fetch_pi_provider_catalog();
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().text(), "Ru Zezaduv catalog 不可用:catalog 进程退出超时");
}

TEST_F(LauncherTest, ADirectChatEndsWhenTheRuntimeDiesOrNeverAnswers) {
    auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths);
    ASSERT_TRUE(settings::load_or_create_v5_settings(*paths, base::AppVariant::Stable));
    // A stand-in runtime with a release record that pins no file.
    Json release = Json::parse(read_text(kRealRuntime.parent_path() / "runtime-release.json"));
    release["compiled_artifact_sha256"] = std::string(64, '0');
    write_text(exe().parent_path() / "runtime-release.json", release.dump());
    tune([](LauncherOptions& o) {
        o.allow_zero_digest = true;
        o.direct_handshake = Millis(300);
    });
    PiLaunchInput input;
    input.settings.pi_provider_id = "quillmark-custom";
    input.settings.custom_llm_model = "local";
    input.custom_endpoint = "http://127.0.0.1:9/v1";
    PiDirectRequest request;
    request.user_message = "u";

    struct Case {
        const char* name;
        const char* on_start;
        std::string text;
    };
    const Case cases[] = {
        {"killed", "read credential; kill -9 $$", "回答未完成:Pi direct 在完成前意外退出（未取得退出码）"},
        {"silent", "read credential; sleep 30", "回答未完成:Pi direct supervisor:StartupTimedOut"},
        {"banner", "read credential; echo hello", "LLM 流式响应解析失败:Pi direct 收到能力越界或无效协议事件"},
    };
    for (const auto& c : cases) {
        write_text(exe().string() + ".health", health_line() + "\n");
        write_text(exe().string() + ".catalog", catalog_line() + "\n");
        install_script(fmt::format("read line\ncase \"$line\" in\n*health_check*) cat \"$0.health\";;\n"
                                   "*catalog_request*) cat \"$0.catalog\";;\n*) {};;\nesac",
                                   c.on_start));
        reset_pi_catalog_cache_for_tests();
        const auto started = std::chrono::steady_clock::now();
        auto outcome = run_pi_one_shot_prompt(input, request);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.text) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    }
}

// ---------------------------------------------------------------- catalog and cache

TEST_F(LauncherTest, TheCatalogIsCachedPerExecutableAndRuntimeVersion) {
    install_answering_runtime(health_line(), catalog_line());
    auto first = fetch_pi_provider_catalog();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].models[0].id, "m1");
    EXPECT_EQ(starts(), 2);  // health, then catalog

    ASSERT_TRUE(fetch_pi_provider_catalog());
    EXPECT_EQ(starts(), 2);  // warm: no process

    clear_pi_runtime_cache();
    ASSERT_TRUE(fetch_pi_provider_catalog());
    EXPECT_EQ(starts(), 3);  // the handshake again, the catalog still cached

    // Another executable file: both again.
    install_answering_runtime(health_line(), catalog_line(), "true # a longer file");
    ASSERT_TRUE(fetch_pi_provider_catalog());
    EXPECT_EQ(starts(), 5);

    install_answering_runtime(health_line([](auto& h) { h.sidecar_version = "9.9.9"; }), catalog_line(3),
                              "# another size");
    EXPECT_EQ(fetch_pi_provider_catalog().error().text(), "Ru Zezaduv catalog 不兼容:协议版本 3，当前需要 4");
    install_answering_runtime(health_line(), catalog_line(), "exit 1");
    EXPECT_EQ(fetch_pi_provider_catalog().error().text(), "Ru Zezaduv catalog 不可用:catalog 进程异常退出");
}

TEST(ModelSelection, TheSettingsChoice) {
    Catalog catalog;
    ap::PiModelSummary flash{"deepseek-flash", "Flash", "x", false, {}, 1000, 10, {"text"}, std::nullopt};
    ap::PiModelSummary chat{"deepseek-chat", "Chat", "x", true, {}, 1000, 10, {"text"}, std::nullopt};
    catalog.push_back({"deepseek", "DeepSeek", {"api_key"}, {flash, chat}});
    const std::string unselected = "自定义服务商还没选型号，请到 设置 → AI 的「使用的模型」里选一个型号并验证连接";
    const std::string both = "Pi provider 与模型必须同时选择";
    struct Case {
        std::string name;
        std::optional<std::string> provider, model;
        std::string provider_want, model_want;  // empty provider_want: an error is expected
        std::optional<std::string> level_or_error;
        bool logs_unselected = false;
    };
    const std::vector<Case> cases = {
        {"neither: the custom provider with the fallback model", std::nullopt, " ", "quillmark-custom", "m1",
         std::nullopt},
        {"provider alone", "deepseek", std::nullopt, "", "", both},
        {"model alone", "  ", "deepseek-chat", "", "", both},
        {"custom provider runs the profile's model", " quillmark-custom ", "", "quillmark-custom", "m1",
         std::nullopt},
        {"custom provider and profile without a model", " quillmark-custom ", "", "", "", unselected, true},
        {"retired id is normalised", "deepseek", " deepseek-v4-flash ", "deepseek", "deepseek-flash", std::nullopt},
        {"reasoning model gets the configured level", "deepseek", "deepseek-chat", "deepseek", "deepseek-chat",
         "medium"},
        {"model not in the catalog", "deepseek", "nope", "", "",
         "模型不在当前 Ru Zezaduv 目录，可能已下线；请到设置或 Agent 模型菜单重新选择模型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings::Settings s;
        s.pi_provider_id = c.provider;
        s.pi_model_id = c.model;
        s.custom_llm_model = c.name == "custom provider and profile without a model" ? "" : " m1 ";
        const auto lines_before = base::recent_log_lines();
        auto r = resolve_pi_model_selection(s, catalog, "");
        if (c.provider_want.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.level_or_error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->provider_id, c.provider_want);
            EXPECT_EQ(r->model_id, c.model_want);
            EXPECT_EQ(r->thinking_level, c.level_or_error);
        }
        const auto lines = base::recent_log_lines();
        const bool logged_now =
            lines != lines_before &&
            lines.back().find("[pi-selection] failed reason_code=custom_model_unselected") != std::string::npos;
        EXPECT_EQ(logged_now, c.logs_unselected);
    }
}

// The catalog's prices travel with the run's limits to the turn's
// "started" event; a price that is not finite is shown as null.
TEST(CatalogLookup, PricesOfTheModelReachTheStartedEvent) {
    Catalog catalog;
    ap::PiModelSummary priced{"deepseek-chat", "Chat", "x", true, {}, 1000, 10, {"text"},
                              ap::PiModelCost{0.27, 1.1, std::numeric_limits<double>::infinity(), 0.07}};
    catalog.push_back({"deepseek", "DeepSeek", {"api_key"}, {priced}});
    settings::Settings s;
    auto limits = resolve_run_model_limits(s, catalog, "deepseek/deepseek-chat");
    ASSERT_TRUE(limits) << limits.error();
    ASSERT_TRUE(limits->cost_rates);
    IndependentPiEvent started = new_independent_pi_event("s", "r", "started");
    started.cost_rates = cost_rates_json(*limits->cost_rates);
    EXPECT_EQ(independent_pi_event_json(started).dump(),
              R"({"sessionId":"s","requestId":"r","kind":"started","costRates":{"input":0.27,"output":1.1,"cache_read":null,"cache_write":0.07}})");
}

TEST(CatalogLookup, ModelsAreFoundByProviderAndNormalisedId) {
    Catalog catalog;
    ap::PiModelSummary flash{"deepseek-flash", "Flash", "x", false, {}, 0, 10, {"text", "Image"}, std::nullopt};
    ap::PiModelSummary chat{"deepseek-chat", "Chat", "x", true, {}, 1000, 10, {"text", "image"}, std::nullopt};
    catalog.push_back({"deepseek", "DeepSeek", {"api_key"}, {flash, chat}});
    EXPECT_EQ((*find_pi_catalog_model(catalog, "deepseek", "deepseek-v4-flash"))->id, "deepseek-flash");
    EXPECT_EQ(resolve_pi_catalog_model(catalog, "deepseek", "deepseek-flash").error(),
              "Ru Zezaduv catalog 模型 context window 无效");
    auto chat_model = resolve_pi_catalog_model(catalog, "deepseek", "deepseek-chat");
    ASSERT_TRUE(chat_model);
    EXPECT_TRUE(chat_model->supports_images);
    EXPECT_EQ(find_pi_catalog_model(catalog, "kimi", "x").error(), "provider 不在当前 Ru Zezaduv 目录");
    EXPECT_TRUE(find_pi_catalog_model(catalog, "deepseek", "nope").error().starts_with("模型不在当前 Ru Zezaduv 目录"));

    settings::Settings limits_settings;
    limits_settings.pi_provider_id = "quillmark-custom";
    limits_settings.pi_model_id = "m";
    EXPECT_EQ(resolve_run_model_limits(limits_settings, catalog, "")->context_window, 160'000u);
    auto chat_limits = resolve_run_model_limits(limits_settings, catalog, "deepseek/deepseek-chat");
    ASSERT_TRUE(chat_limits) << chat_limits.error();
    EXPECT_EQ(chat_limits->context_window, 1000u);
    EXPECT_TRUE(chat_limits->supports_images);
    EXPECT_FALSE(chat_limits->cost_rates);

    settings::Settings s;
    s.custom_llm_model = "m1";
    auto with_custom = append_custom_provider_to_catalog(catalog, s);
    ASSERT_EQ(with_custom.size(), 2u);
    EXPECT_EQ(with_custom[1].id, "quillmark-custom");
    EXPECT_EQ(with_custom[1].name, "自定义（OpenAI 兼容）");
    EXPECT_EQ(append_custom_provider_to_catalog(with_custom, s)[1].models.size(), 1u);
    const Json json = pi_provider_catalog_json(catalog);
    EXPECT_TRUE(json["providers"][0]["models"][0]["cost"].is_null());
    EXPECT_EQ(json["providers"][0]["auth_types"][0], "api_key");
}

// ---------------------------------------------------------------- provenance

TEST_F(LauncherTest, TheReleaseRecordMustDescribeTheInstalledFile) {
    std::filesystem::create_directories(exe().parent_path());
    std::filesystem::copy_file(kRealRuntime, exe());
    std::filesystem::copy_file(kRealRuntime.parent_path() / "runtime-release.json",
                               exe().parent_path() / "runtime-release.json");
    auto record = read_pi_runtime_provenance(exe());
    ASSERT_TRUE(record) << record.error();

    // One byte more: another size, another digest.
    std::ofstream(exe(), std::ios::app | std::ios::binary) << 'x';
    auto changed = read_pi_runtime_provenance(exe());
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().starts_with("Ru Zezaduv 二进制哈希与 provenance 不一致：期望 ")) << changed.error();

    // A zero digest pins nothing, and only a test build accepts that.
    Json release = Json::parse(read_text(exe().parent_path() / "runtime-release.json"));
    release["compiled_artifact_sha256"] = std::string(64, '0');
    write_text(exe().parent_path() / "runtime-release.json", release.dump());
    EXPECT_FALSE(read_pi_runtime_provenance(exe()));
    tune([](LauncherOptions& o) { o.allow_zero_digest = true; });
    EXPECT_TRUE(read_pi_runtime_provenance(exe()));

    std::filesystem::remove(exe().parent_path() / "runtime-release.json");
    EXPECT_TRUE(read_pi_runtime_provenance(exe()).error().starts_with("无法读取 Ru Zezaduv provenance:"));
    EXPECT_EQ(read_pi_runtime_provenance("").error(), "Ru Zezaduv binary 缺少父目录，无法绑定 provenance");
}

// ---------------------------------------------------------------- proxy

TEST(RuntimeProxy, TheSettingOrTheEnvironmentDecidesAndNoSecretIsHanded) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        Env env;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::string bypass = "localhost,127.0.0.1,::1,192.168.1.5";
    const Case cases[] = {
        {"nothing", std::nullopt, {}, {}},
        {"setting", "http://127.0.0.1:7890",
         {},
         {{"HTTP_PROXY", "http://127.0.0.1:7890"}, {"HTTPS_PROXY", "http://127.0.0.1:7890"}, {"NO_PROXY", bypass}}},
        {"environment only", std::nullopt, {{"HTTPS_PROXY", "http://proxy:1"}}, {}},
        {"setting over environment", " https://p.example:443 ",
         {{"https_proxy", "http://proxy:1"}, {"no_proxy", "x"}},
         {{"HTTP_PROXY", "https://p.example:443"}, {"HTTPS_PROXY", "https://p.example:443"}}},
        {"user and password refused", "http://user:secret@127.0.0.1:7890", {}, {}},
        {"socks refused", "socks5://127.0.0.1:1080", {}, {}},
        {"blank", "   ", {}, {}},
    };
    for (const auto& c : cases) {
        settings::Settings s;
        s.network_proxy_url = c.setting;
        s.custom_llm_endpoint = "http://192.168.1.5:8000/v1";
        settings::CustomLlmProfile profile;
        profile.endpoint = "https://192.168.1.5/v1";  // named twice, listed once
        s.custom_llm_saved.push_back(profile);
        s.local_ocr_endpoint = "https://ocr.example.com";
        auto got = resolve_runtime_network_proxy(s, [&](const char* name) -> std::optional<std::string> {
            if (auto it = c.env.find(name); it != c.env.end()) return it->second;
            return std::nullopt;
        });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(LauncherTest, TheRuntimeGetsTheProxyAndItsVariablesButNeverTheKey) {
    qm::testing::ScopedEnv no_https("HTTPS_PROXY", std::nullopt);
    auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths);
    ASSERT_TRUE(settings::load_or_create_v5_settings(*paths, base::AppVariant::Stable));
    auto saved = settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        s.network_proxy_url = "http://127.0.0.1:7890";
        return {};
    });
    ASSERT_TRUE(saved) << saved.error();
    tune([](LauncherOptions& o) { o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", "http://127.0.0.1:9/v1"}}; });
    install_answering_runtime(health_line(), catalog_line());
    ASSERT_TRUE(run_pi_catalog_request(exe()));
    const std::string env = read_text(exe().string() + ".env");
    EXPECT_NE(env.find("HTTP_PROXY=http://127.0.0.1:7890\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HTTPS_PROXY=http://127.0.0.1:7890\n"), std::string::npos);
    EXPECT_NE(env.find("NO_PROXY=localhost,127.0.0.1,::1"), std::string::npos);
    EXPECT_NE(env.find("QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL=http://127.0.0.1:9/v1\n"), std::string::npos);
    EXPECT_NE(env.find("QUILLMARK_RUNTIME_PARENT_PID=" + std::to_string(::getpid()) + "\n"), std::string::npos);

    // The health probe is started without the proxy.
    ASSERT_TRUE(check_pi_runtime_health(exe()));
    EXPECT_EQ(read_text(exe().string() + ".env").find("HTTP_PROXY="), std::string::npos);
}

// ---------------------------------------------------------------- texts, bindings, audit

TEST(RuntimeFailureTexts, StatusesExitsAndVersions) {
    const std::pair<std::string_view, std::optional<std::uint16_t>> statuses[] = {
        {"HTTP 429 Too Many Requests", 429}, {"status=503", 503}, {"error 40400", std::nullopt},
        {"200 then 401", 401},               {"0401", 401},       {"nothing", std::nullopt},
    };
    for (const auto& [text, status] : statuses) EXPECT_EQ(find_http_error_status(text), status) << text;
    EXPECT_EQ(describe_pi_process_exit("x", std::nullopt), "x（未取得退出码）");
    EXPECT_EQ(describe_pi_process_exit("x", -1), "x（exit code -1）");
    EXPECT_EQ(describe_pi_provider_failure("authentication", "bad key"),
              "Pi Provider 认证失败：bad key。请前往「设置 → AI」重新配置凭据后重试。");
    EXPECT_EQ(describe_pi_provider_failure("provider_error", "boom"), "Pi Sidecar provider_error:boom");
    settings::Settings s;
    s.pi_provider_id = " quillmark-custom ";
    EXPECT_EQ(append_settings_hint(s, "t"), "t");
    s.pi_provider_id = "deepseek";
    EXPECT_EQ(append_settings_hint(s, "t"), "t。请前往「设置 → AI」重新选择并完成配置。");
    for (const char* kept : {"1.4.2", "0.9.12-beta.3"}) EXPECT_EQ(base::trace_version_text(std::string(kept)), kept);
    for (const char* labelled : {"1", "1.2.3.4.5", "1.2.3-", "1.2.1234567", "word"})
        EXPECT_TRUE(base::trace_version_text(std::string(labelled))->starts_with("ref:")) << labelled;
}

TEST(RuntimeFailureClass, CodesBeforeMessagesInTheTablesOrder) {
    struct Case {
        const char* code;
        const char* message;
        const char* origin;
        const char* category;
    };
    const Case cases[] = {
        {"EMPTY_FINAL_RESPONSE", "x", "provider", "empty_response"},
        {"process_exit", "429", "pi_runtime", "process_exit"},
        {"", "Provider 首事件超时", "network", "timeout"},
        {"", "provider 首事件超时", "network", "timeout"},
        {"runtime_guard", "stuck", "pi_runtime", "runtime_unavailable"},
        {"runtime_guard", "timeout here", "network", "timeout"},
        {"cancelled", "用户取消了 Ru Zezaduv 请求", "cancelled", "cancelled"},
        {"", "got 401", "provider", "authentication"},
        {"", "Insufficient Credit", "provider", "quota"},
        {"", "5000 tokens", "provider", "provider5xx"},
        {"", "nothing known", "unknown", "execution"},
        {"", "the runtime went away", "pi_runtime", "runtime_unavailable"},
        {"repeated_tool_fuse", "", "host_tool", "tool"},
    };
    for (const auto& c : cases) {
        const auto got = classify_pi_failure(c.code, c.message);
        EXPECT_EQ(got.origin, c.origin) << c.code << " / " << c.message;
        EXPECT_EQ(got.category, c.category) << c.code << " / " << c.message;
    }
}

// ---------------------------------------------------------------- traces

TEST(RuntimeTrace, OneStartAndOneEndPerRunWithSanitisedValues) {
    ap::PiStartRequest start;
    start.request_id = "abc";
    start.model.provider_id = "deepseek";
    start.model.model_id = "Deepseek-Reasoner";
    start.system_prompt = "系统";
    start.user_message = "问题";
    ap::PiCustomModel custom;
    std::vector<Json> lines;
    {
        RuntimeTraceRecorder recorder(start, 64, std::string("bearer"), std::string("credential_broker"), std::nullopt);
        recorder.sink = [&](const RuntimeTraceEvent& e) { lines.push_back(runtime_trace_event_json(e)); };
        recorder.record_turn_finished(1);  // no turn in progress: nothing
        recorder.on_turn_start(1);
        recorder.on_text_delta("你好");
        recorder.record_turn_finished(1);
        for (std::uint32_t a : {1u, 3u, 2u}) recorder.record_retry_started(a, 3, 10, "HTTP 503", std::nullopt);
        recorder.record_provider_failure({"bad code with spaces", 429, true}, "slow down", "toolUse", {});
        recorder.record_run_failure("process_exit", "x", "error", {}, 1);  // a second ending: dropped
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["event"], "request_started");
    EXPECT_EQ(lines[0]["request_id"], "ref:ba7816bf");
    EXPECT_TRUE(lines[0]["credential_type"].get<std::string>().starts_with("ref:"));
    EXPECT_EQ(lines[0]["credential_source"], "credential_broker");
    EXPECT_EQ(lines[0]["reasoning_enabled"], true);
    EXPECT_FALSE(lines[0].contains("sidecar_version"));
    EXPECT_EQ(lines[1]["event"], "turn_finished");
    EXPECT_EQ(lines[1]["output_chars"], 2);
    EXPECT_EQ(lines[2]["error_category"], "provider5xx");
    const Json& end = lines[5];
    EXPECT_EQ(end["event"], "request_finished");
    EXPECT_EQ(end["retry_count"], 3);
    EXPECT_EQ(end["error_code"], "provider_http_429");
    EXPECT_EQ(end["error_category"], "rate_limit");
    EXPECT_EQ(end["stop_reason"], "tool_use");
    EXPECT_FALSE(end.contains("stderr_tail"));
    EXPECT_FALSE(end.contains("prompt_tokens"));

    // A run that names no ending still ends its trace on release.
    lines.clear();
    {
        RuntimeTraceRecorder recorder(start, 64, std::nullopt, std::nullopt, std::nullopt);
        recorder.sink = [&](const RuntimeTraceEvent& e) { lines.push_back(runtime_trace_event_json(e)); };
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["error_code"], "unclassified_early_return");
    EXPECT_EQ(lines[1]["status"], "failed");

    EXPECT_EQ(base::sanitize_trace_error_code("rate-limit-hit", 502), "rate-limit-hit");
    EXPECT_EQ(base::sanitize_trace_error_code("has space", 502), "provider_http_502");
    EXPECT_TRUE(base::sanitize_trace_error_code("has space", std::nullopt).starts_with("ref:"));
    EXPECT_FALSE(base::is_plain_trace_token("abcdefghijklmnopqrst"));  // a run of 20
    TraceTurnFinished bad_ts;
    bad_ts.head.ts = "yesterday";
    EXPECT_EQ(runtime_trace_event_json(bad_ts)["ts"], "invalid_timestamp");
}

TEST(RuntimeTrace, TheFileRotatesAtTwoMebibytes) {
    qm::testing::TempDir dir;
    TraceTurnFinished t;
    t.head.ts = "2026-01-01T00:00:00+00:00";
    t.head.request_id = "r";
    write_text(dir.path() / "agent-runtime-events.jsonl", std::string(2'097'151, 'x'));
    base::append_runtime_trace_event(dir.path(), runtime_trace_event_json(t));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent-runtime-events.jsonl.1"));
    base::append_runtime_trace_event(dir.path(), runtime_trace_event_json(t));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "agent-runtime-events.jsonl.1"));
    const std::string fresh = read_text(dir.path() / "agent-runtime-events.jsonl");
    EXPECT_TRUE(fresh.starts_with(R"({"event":"turn_finished","schema_version":1,)")) << fresh;
}

TEST(RunCredentialBinding, EachFieldIsCheckedInOrder) {
    const std::string uuid = "6A0C2F6E-0000-4000-8000-00000000D5A1";
    auto make = [&](std::string run, std::string session, std::int64_t revision, std::chrono::nanoseconds ttl) {
        return new_provider_credential_binding(run, session, uuid, 1, "deepseek", "pi.deepseek", uuid, revision, ttl);
    };
    auto ok = make(uuid, "s", 0, std::chrono::seconds(1800));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->invocation_id, "6a0c2f6e-0000-4000-8000-00000000d5a1");
    EXPECT_EQ(make("run-1", "s", 0, std::chrono::seconds(1)).error(), "provider credential binding 无效: run_id");
    EXPECT_EQ(make(uuid, "  ", 0, std::chrono::seconds(1)).error(), "provider credential binding 无效: session_id");
    EXPECT_EQ(make(uuid, "s", -1, std::chrono::seconds(1)).error(), "provider credential binding 无效: revision");
    EXPECT_EQ(make(uuid, "s", 0, std::chrono::seconds(0)).error(), "provider credential binding 无效: ttl");
    EXPECT_EQ(make(uuid, "s", 0, std::chrono::seconds(1800) + std::chrono::nanoseconds(1)).error(),
              "provider credential binding 无效: ttl");
    EXPECT_TRUE(is_deepseek_official_endpoint("HTTPS://API.DeepSeek.com:443/v1"));
    EXPECT_FALSE(is_deepseek_official_endpoint("ftp://api.deepseek.com"));
    EXPECT_FALSE(is_deepseek_official_endpoint("https://evil-api.deepseek.com"));
}

TEST(CredentialAudit, LinesCarryNoSecretAndTheFileRotates) {
    qm::testing::TempDir dir;
    PiCredentialAuditRecord r{PiCredentialAuditAction::writeback, "deepseek", "6A0C2F6E-0000-4000-8000-00000000D5A1",
                              3, 4, "unverified", "run-1"};
    ASSERT_TRUE(append_pi_credential_audit_line(dir.path(), r, 200));
    const Json line = Json::parse(read_text(dir.path() / "pi-credential-audit.jsonl"));
    EXPECT_EQ(line.begin().key(), "schema_version");
    EXPECT_EQ(line["action"], "writeback");
    EXPECT_EQ(line["credential_handle"], "6a0c2f6e-0000-4000-8000-00000000d5a1");
    EXPECT_EQ(line["previous_revision"], 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_pi_credential_audit_line(dir.path(), r, 200));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "pi-credential-audit.jsonl.1"));
}

TEST(RuntimeStderrTail, KeepsTheLastLinesRedactedAndBounded) {
    StderrTail tail({"sk-secret"});
    for (int i = 0; i < 40; ++i) tail.push(fmt::format("line {}\tkey=sk-secret", i));
    auto lines = tail.lines();
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines.front(), "line 8 key=[REDACTED]");
    StderrTail wide;
    for (int i = 0; i < 20; ++i) wide.push(std::string(2000, 'a'));
    EXPECT_EQ(wide.lines().size(), 16u);
    EXPECT_EQ(wide.lines().front().size(), 1000u);
}

// ---------------------------------------------------------------- pre-warm

TEST_F(LauncherTest, ThePrewarmLogsItsOutcomeOnceWithoutHoldingUpTheCaller) {
    tune([](LauncherOptions& o) { o.prewarm_delay = Millis(10); });
    const auto started = std::chrono::steady_clock::now();
    start_pi_prewarm();
    start_pi_prewarm();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    for (int i = 0; i < 200 && !logged("[pi-prewarm] status=failed reason=binary_missing"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logged("[pi-prewarm] status=failed reason=binary_missing elapsed_ms="));

    // It takes the request before it ends: one that ended first would close
    // its input under the write, which is the other outcome.
    install_script("read line; exit 0");
    EXPECT_EQ(probe_pi_runtime_once(exe()), "exited_without_response");
    install_script("read line; echo not-json");
    EXPECT_EQ(probe_pi_runtime_once(exe()), std::nullopt);
}

// ---------------------------------------------------------------- through our runtime

// The real runtime beside the program, the fake provider, a data home with
// the credential store and the business database.
class RealRuntimeTest : public ::testing::Test {
protected:
    // Each test keeps its credentials in a data home of its own.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};

    void SetUp() override {
        saved_ = launcher_options();
        LauncherOptions o;
        o.resource_dir = kRealRuntime.parent_path().parent_path();
        o.runtime_env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()},
                         {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                         {"QUILLMARK_RUNTIME_MAX_RETRIES", "0"}};
        set_launcher_options(o);
        reset_pi_catalog_cache_for_tests();
        auto paths = base::resolve_v5_paths();
        ASSERT_TRUE(paths);
        ASSERT_TRUE(settings::load_or_create_v5_settings(*paths, base::AppVariant::Stable));
        auto opened = credentials::open_credential_broker();
        ASSERT_TRUE(opened) << opened.error().text();
        broker.emplace(std::move(*opened));
        state.manage(std::make_shared<credentials::CredentialBroker>(*broker));
        state.manage(std::shared_ptr<db::V5Database>(&db::testing::shared_business_database(), [](auto*) {}));
        manage_agent_runtime_state(state, *broker);
        credentials::register_credentials_commands(table);
        register_agent_runtime_commands(table);
        settings::register_settings_commands(table);
        auto conn = db::testing::shared_business_database().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute("INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES "
                                     "('6a0c2f6e-0000-4000-8000-00000000d5a1', 'personal', '2026-01-01T00:00:00+00:00')"));
    }
    void TearDown() override {
        set_launcher_options(saved_);
        reset_pi_catalog_cache_for_tests();
    }
    CommandAnswer call(std::string name, Json args) {
        return commands::call_command(table, state, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    static Json ok(const CommandAnswer& a) {
        EXPECT_TRUE(a.ok()) << error_text(a);
        return a.ok() && a.json() ? *a.json() : Json();
    }
    static std::string error_text(const CommandAnswer& a) { return a.error() ? a.error()->text() : ""; }
    // The gateway's direct calls check activations in the test's database
    // while this lives.
    struct DirectCallsOnTheTestDatabase {
        DirectCallsOnTheTestDatabase() {
            llm_gateway::set_default_gateway_access_opener(
                []() -> std::expected<llm_gateway::GatewayAccessContext, std::string> {
                    auto& db = db::testing::shared_business_database();
                    return llm_gateway::GatewayAccessContext{
                        db, "6a0c2f6e-0000-4000-8000-00000000d5a1",
                        [&db]() -> std::expected<db::V5Database, std::string> { return db; }};
                });
        }
        ~DirectCallsOnTheTestDatabase() { llm_gateway::set_default_gateway_access_opener(nullptr); }
        DirectCallsOnTheTestDatabase(const DirectCallsOnTheTestDatabase&) = delete;
        DirectCallsOnTheTestDatabase& operator=(const DirectCallsOnTheTestDatabase&) = delete;
    };
    void tune(const std::function<void(LauncherOptions&)>& f) {
        auto o = launcher_options();
        f(o);
        set_launcher_options(o);
    }
    Json save_key(std::string_view provider, std::string_view key) {
        return ok(call("save_v5_credential", Json{{"providerOrConnectorId", "pi." + std::string(provider)},
                                                   {"kind", "api_key"},
                                                   {"secretInput", key},
                                                   {"ownerScope", {{"scope", "provider"}, {"id", "pi." + std::string(provider)}}}}));
    }

    qm::testing::FakeChatCompletions fake;
    std::optional<credentials::CredentialBroker> broker;
    commands::ManagedState state;
    commands::CommandTable table;

private:
    LauncherOptions saved_;
};

TEST_F(RealRuntimeTest, ASavedKeyIsVerifiedThroughTheRuntimeAndActivated) {
    const Json saved = save_key("deepseek", "sk-test-key");
    fake.script(qm::testing::FakeAnswer::say({"O", "K"}));
    const Json answer = ok(call("verify_and_activate_v5_pi",
                                Json{{"input",
                                      {{"providerId", " deepseek "},
                                       {"modelId", "deepseek-chat"},
                                       {"credentialHandle", saved["handle"]},
                                       {"credentialRevision", saved["revision"]}}}}));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["message"], "真实模型请求已成功返回");
    EXPECT_EQ(answer["credential"]["state"], "valid");
    EXPECT_EQ(answer["activation"]["providerId"], "deepseek");
    EXPECT_EQ(answer["activation"]["modelId"], "deepseek-chat");
    EXPECT_EQ(answer["activation"]["method"], "real_minimal");
    EXPECT_TRUE(answer["activation"]["verificationReceiptId"].get<std::string>().starts_with("pi-minimal-"));
    ASSERT_FALSE(fake.requests().empty());
    EXPECT_EQ(fake.requests().back().authorization, "Bearer sk-test-key");
    EXPECT_EQ(fake.requests().back().body["max_tokens"], 64);

    // The options now list the configured provider's models.
    const Json options = ok(call("list_agent_model_options", Json::object()));
    ASSERT_TRUE(options.is_array());
    bool listed = false;
    for (const auto& o : options) listed = listed || (o["host_provider_id"] == "deepseek" && o["configured"] == true);
    EXPECT_TRUE(listed) << options.dump();

    // A stale revision is refused before anything is verified.
    const auto stale = call("verify_and_activate_v5_pi",
                            Json{{"input",
                                  {{"providerId", "deepseek"},
                                   {"modelId", "deepseek-chat"},
                                   {"credentialHandle", saved["handle"]},
                                   {"credentialRevision", saved["revision"].get<int>() - 1}}}});
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(error_text(stale), "Ru Zezaduv 当前凭据与本次认证回传的 v5 binding 不一致");
}

TEST_F(RealRuntimeTest, VerificationReportsTheProvidersRefusal) {
    save_key("deepseek", "sk-wrong");
    fake.script(qm::testing::FakeAnswer::error(401, "invalid_api_key"));
    const Json result = ok(call("verify_pi_provider", Json{{"providerId", "deepseek"}, {"modelId", "deepseek-chat"}}));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["provider_id"], "deepseek");
    EXPECT_TRUE(result["credential_type"].is_null());
    EXPECT_FALSE(result["message"].get<std::string>().empty());

    const auto blank = call("verify_pi_provider", Json{{"providerId", "deepseek"}, {"modelId", " "}});
    EXPECT_EQ(error_text(blank), "请先选择 Pi 模型");
    const auto unknown = call("verify_pi_provider", Json{{"providerId", "deepseek"}, {"modelId", "nope"}});
    EXPECT_TRUE(error_text(unknown).starts_with("模型不在当前 Ru Zezaduv 目录"));
}

TEST_F(RealRuntimeTest, AVendorModelListChecksTheKeyWithoutTheRuntime) {
    qm::testing::LoopbackHttpServer<> vendor;
    std::mutex mu;
    int status = 200;
    std::string authorization;
    vendor->Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(mu);
        authorization = req.get_header_value("Authorization");
        res.status = status;
        res.set_content(R"({"data":[{"id":"deepseek-chat"}]})", "application/json");
    });
    vendor.start();
    tune([&](LauncherOptions& o) { o.runtime_env["QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL"] = vendor.url("/v1/"); });
    EXPECT_EQ(pi_models_list_url("deepseek", settings::Settings{}), vendor.url("/v1/models"));
    EXPECT_EQ(pi_models_list_url("someone-else", settings::Settings{}), std::nullopt);
    save_key("deepseek", "sk-listed");
    const std::pair<int, std::string> cases[] = {
        {200, "厂商 API Key 已通过鉴权"},
        {401, "API Key 无效或已过期"},
        {429, "LLM Provider 拒绝 HTTP 429/rate_limit（可重试）"},
        {500, R"(HTTP 500 · {"data":[{"id":"deepseek-chat"}]})"},
    };
    for (const auto& [code, message] : cases) {
        {
            std::lock_guard<std::mutex> g(mu);
            status = code;
        }
        const Json result = ok(call("verify_pi_provider", Json{{"providerId", "deepseek"}, {"modelId", "deepseek-chat"}}));
        EXPECT_EQ(result["message"], message) << code;
        EXPECT_EQ(result["ok"], code == 200) << code;
    }
    EXPECT_EQ(authorization, "Bearer sk-listed");
    EXPECT_TRUE(fake.requests().empty());  // no request through the runtime
}

TEST_F(RealRuntimeTest, ALaunchNeedsAStoredCredentialAndTheCatalogAnswersTheFrontEnd) {
    PiLaunchInput input;
    input.settings.pi_provider_id = "deepseek";
    input.settings.pi_model_id = "deepseek-chat";
    input.broker = *broker;
    auto refused = prepare_pi_run_launch(input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Pi Provider「deepseek」尚未导入 0.5 CredentialBroker。请前往设置完成显式凭据导入后重试。");

    input.settings.pi_provider_id = "quillmark-custom";
    input.settings.pi_model_id.reset();
    input.settings.custom_llm_model = "local-model";
    input.custom_endpoint = "http://localhost:8000/v1";
    auto local = prepare_pi_run_launch(input);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(local->credential_type, "local_runtime");
    EXPECT_FALSE(local->credential_required);
    EXPECT_EQ(local->credential.inline_payload, kLocalRuntimePlaceholderCredential);
    input.custom_endpoint = "https://llm.example.com/v1";
    EXPECT_EQ(prepare_pi_run_launch(input).error(),
              "当前材料模型凭据尚未进入 0.5 CredentialBroker（槽位 pi.quillmark-custom）；请先完成凭据迁移后重试。");
    // The independent agent's own wording of the same two refusals.
    input.vault_wording = true;
    EXPECT_EQ(prepare_pi_run_launch(input).error(), "自定义模型凭据尚未进入本机凭据库（槽位 pi.quillmark-custom）");
    input.settings.pi_provider_id = "deepseek";
    input.settings.pi_model_id = "deepseek-chat";
    EXPECT_EQ(prepare_pi_run_launch(input).error(), "Pi Provider「deepseek」尚未导入本机凭据库");
    input.vault_wording = false;

    // A launched run's process: one line in, lines out with a deadline, kill, wait.
    save_key("deepseek", "sk-run");
    input.settings.pi_provider_id = "deepseek";
    input.settings.pi_model_id = "deepseek-chat";
    auto launch = prepare_pi_run_launch(input);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->credential_type, "pi_credential_bundle");
    auto process = launch->start({"sk-run"});
    ASSERT_TRUE(process) << process.error();
    EXPECT_GT(process->pid(), 0);
    ASSERT_TRUE(process->write_line(R"({"type":"health_check","protocol_version":4})"));
    auto line = process->read_line(Millis(5000));
    ASSERT_TRUE(line && *line);
    EXPECT_NE((*line)->find("\"health\""), std::string::npos);
    auto silent = process->read_line(Millis(50));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, core::IoErrorKind::TimedOut);
    process->kill();
    EXPECT_TRUE(process->wait(Millis(2000)).has_value());

    const Json catalog = ok(call("get_pi_provider_catalog", Json::object()));
    ASSERT_FALSE(catalog["providers"].empty());
    EXPECT_EQ(catalog["providers"][0]["id"], "deepseek");
}

TEST_F(RealRuntimeTest, ADirectChatStreamsItsAnswerAndStopsAStalledRuntime) {
    save_key("deepseek", "sk-direct");
    PiLaunchInput input;
    input.settings.pi_provider_id = "deepseek";
    input.settings.pi_model_id = "deepseek-chat";
    input.broker = *broker;
    fake.script(qm::testing::FakeAnswer::say({"你好", "，律师"}));
    std::vector<std::string> deltas;
    PiDirectRequest request;
    request.system_prompt = "s";
    request.user_message = "u";
    request.on_event = [&](const DirectChatEvent& e) {
        if (e.kind == DirectChatEvent::Kind::AnswerDelta) deltas.push_back(e.text);
    };
    auto outcome = run_pi_one_shot_prompt(input, request);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->content, "你好，律师");
    EXPECT_EQ(deltas, (std::vector<std::string>{"你好", "，律师"}));

    // A provider that stalls after the first piece: the liveness rule ends it.
    tune([](LauncherOptions& o) { o.direct_inactivity = Millis(300); });
    auto stalled = qm::testing::FakeAnswer::say({"a", "b"});
    stalled.stall_after = 1;
    stalled.stall_for = std::chrono::milliseconds(3000);
    fake.script(stalled);
    auto set = launcher_options();
    set.runtime_env["QUILLMARK_RUNTIME_STREAM_IDLE_MS"] = "10000";
    set_launcher_options(set);
    auto timed_out = run_pi_one_shot_prompt(input, request);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "回答未完成:Pi direct supervisor:Stalled");
}

// A direct chat is held to its order line by line; a refreshed key handed
// back mid-chat is saved, and only its confirmation makes it valid.
TEST_F(RealRuntimeTest, ADirectChatHoldsTheRuntimeToItsOrderAndCommitsARefreshedKey) {
    const std::string parse = "LLM 流式响应解析失败:";
    struct Case {
        const char* name;
        const char* script;
        bool local_endpoint;  // the inline placeholder instead of a stored key
        std::string error;    // empty: the chat answers "ok"
        const char* audit;    // the chat's audit actions and their states
        std::optional<credentials::CredentialState> state_after;  // of the revision above the saved one
    };
    const Case cases[] = {
        {"banner before ready", "banner,ready,turn_start,answer,turn_end,done", false,
         parse + "Pi direct 收到能力越界或无效协议事件", "deliver:leased", std::nullopt},
        {"error before ready", "error", false,
         "Agent Runtime 不可用:" + describe_pi_provider_failure("provider_error", "模型服务暂不可用"), "deliver:leased",
         std::nullopt},
        {"delta before ready", "delta,ready,turn_start,answer,turn_end,done", false, parse + "Pi direct 在 ready 前发送了业务事件", "deliver:leased",
         std::nullopt},
        {"second ready", "ready,ready,turn_start,answer,turn_end,done", false, parse + "Pi direct ready binding/provenance 不匹配", "deliver:leased",
         std::nullopt},
        {"another runtime version", "ready_sidecar,turn_start,answer,turn_end,done", false, parse + "Pi direct ready binding/provenance 不匹配",
         "deliver:leased", std::nullopt},
        {"another SDK version", "ready_sdk,turn_start,answer,turn_end,done", false, parse + "Pi direct ready binding/provenance 不匹配",
         "deliver:leased", std::nullopt},
        {"second turn", "ready,turn_start,turn_end,turn_start,answer,turn_end,done", false, parse + "Pi direct 不允许第二个模型 turn",
         "deliver:leased", std::nullopt},
        {"turn_end without a turn", "ready,turn_end,turn_start,answer,turn_end,done", false, parse + "Pi direct turn_end 顺序无效", "deliver:leased",
         std::nullopt},
        {"cut at the length limit", "ready,turn_start,answer,turn_end,done_length", false,
         "回答未完成:Pi direct 没有返回完整可用正文", "deliver:leased", std::nullopt},
        {"blank answer", "ready,turn_start,done_blank", false, "回答未完成:Pi direct 没有返回完整可用正文",
         "deliver:leased", std::nullopt},
        {"writeback confirmed", "ready,turn_start,answer,writeback,writeback_sent,turn_end,done", false, "",
         "deliver:leased writeback:unverified mark_valid:valid", credentials::CredentialState::valid},
        {"done before the confirmation", "ready,turn_start,answer,writeback,turn_end,done", false,
         parse + "Pi direct done 早于 credential_writeback_sent", "deliver:leased writeback:unverified",
         credentials::CredentialState::unverified},
        {"confirmation naming another state", "ready,writeback,writeback_sent_valid,done", false,
         parse + "Pi direct credential_writeback_sent binding 不匹配", "deliver:leased writeback:unverified",
         credentials::CredentialState::unverified},
        {"two writebacks", "ready,writeback,writeback,writeback_sent,done", false, parse + "Pi direct 重复 credential_writeback",
         "deliver:leased writeback:unverified", credentials::CredentialState::unverified},
        {"confirmation without a writeback", "ready,writeback_sent,done", false,
         parse + "Pi direct credential_writeback_sent 缺少先行 writeback", "deliver:leased", std::nullopt},
        {"writeback of the inline placeholder", "ready,writeback,done", true, parse + "inline credential 不允许 writeback",
         "deliver:leased", std::nullopt},
    };
    const auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json saved = save_key("deepseek", "sk-direct");
        const auto handle = credentials::CredentialHandle::parse(saved["handle"].get<std::string>());
        ASSERT_TRUE(handle);
        const std::int64_t revision = saved["revision"].get<std::int64_t>();
        tune([&](LauncherOptions& o) { o.runtime_env["QUILLMARK_RUNTIME_DIRECT_SCRIPT"] = c.script; });
        PiLaunchInput input;
        if (c.local_endpoint) {
            input.settings.pi_provider_id = "quillmark-custom";
            input.settings.custom_llm_model = "box-model";
            input.custom_endpoint = fake.base_url();
        } else {
            input.settings.pi_provider_id = "deepseek";
            input.settings.pi_model_id = "deepseek-chat";
        }
        input.broker = *broker;
        PiDirectRequest request;
        request.run_id = core::new_uuid_v4();
        request.user_message = "问题";
        auto outcome = run_pi_one_shot(input, request);
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << outcome.error().text();
            EXPECT_EQ(outcome->content, "ok");
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().text(), c.error);
        }

        std::string audit;
        std::ifstream lines(paths->diagnostics_dir / "pi-credential-audit.jsonl");
        for (std::string line; std::getline(lines, line);) {
            const Json entry = Json::parse(line);
            if (entry["run_id"] != request.run_id) continue;
            if (!audit.empty()) audit += ' ';
            audit += entry["action"].get<std::string>() + ":" + entry["state"].get<std::string>();
            if (entry["action"] == "writeback") {
                EXPECT_EQ(entry["previous_revision"], revision);
                EXPECT_EQ(entry["revision"], revision + 1);
            }
            if (entry["action"] == "mark_valid") {
                EXPECT_EQ(entry["previous_revision"], revision + 1);
                EXPECT_EQ(entry["revision"], revision + 1);
            }
        }
        EXPECT_EQ(audit, c.audit);

        auto stored = broker->get_credential_metadata(*handle);
        ASSERT_TRUE(stored && *stored);
        if (c.state_after) {
            EXPECT_EQ((*stored)->revision, revision + 1);
            EXPECT_EQ((*stored)->state, *c.state_after);
        } else {
            EXPECT_EQ((*stored)->revision, revision);
        }
    }

    // The confirmed key is the one the next chat hands to the provider.
    save_key("deepseek", "sk-direct");
    tune([](LauncherOptions& o) {
        o.runtime_env["QUILLMARK_RUNTIME_DIRECT_SCRIPT"] = "ready,turn_start,answer,writeback,writeback_sent,turn_end,done";
    });
    PiLaunchInput input;
    input.settings.pi_provider_id = "deepseek";
    input.settings.pi_model_id = "deepseek-chat";
    input.broker = *broker;
    PiDirectRequest request;
    request.user_message = "问题";
    ASSERT_TRUE(run_pi_one_shot(input, request));
    tune([](LauncherOptions& o) { o.runtime_env.erase("QUILLMARK_RUNTIME_DIRECT_SCRIPT"); });
    ASSERT_TRUE(run_pi_one_shot(input, request));
    EXPECT_EQ(fake.requests().back().authorization, "Bearer sk-direct-refreshed");
}

TEST_F(RealRuntimeTest, ASignInThroughTheRuntimeStoresTheKeyAndActivatesTheProvider) {
    auto updated = settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        s.pi_provider_models["deepseek"] = " deepseek-chat ";
        return {};
    });
    ASSERT_TRUE(updated) << updated.error();
    fake.script(qm::testing::FakeAnswer::say({"OK"}));
    std::mutex mu;
    std::vector<Json> events;
    SignInContext ctx;
    ctx.broker = *broker;
    ctx.database = std::shared_ptr<db::V5Database>(&db::testing::shared_business_database(), [](auto*) {});
    ctx.emit = [&](const Json& e) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
    };
    auto wait_for = [&](std::string_view type) -> std::optional<Json> {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> g(mu);
                for (const auto& e : events)
                    if (e["type"] == type) return e;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    };
    credentials::PiProviderAuthTracker tracker;
    EXPECT_EQ(begin_pi_provider_auth(ctx, tracker, "deepseek", "api_key", std::string("browser")).error(),
              "login_method 只允许 browser 或 device_code");
    EXPECT_EQ(begin_pi_provider_auth(ctx, tracker, "deepseek", "password", std::nullopt).error(),
              "auth_type 只允许 api_key 或 oauth");
    EXPECT_EQ(begin_pi_provider_auth(ctx, tracker, "nobody", "api_key", std::nullopt).error(),
              "provider 不在当前 Ru Zezaduv 目录");

    auto session = begin_pi_provider_auth(ctx, tracker, "deepseek", "api_key", std::nullopt);
    ASSERT_TRUE(session) << session.error();
    auto prompt = wait_for("prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ((*prompt)["auth_session_id"], *session);
    EXPECT_EQ(agent_models::answer_pending_provider_auth(agent_models::pending_provider_auth(), *session, "other", "x")
                  .error(),
              "prompt_id 与当前认证输入不匹配");
    ASSERT_TRUE(agent_models::answer_pending_provider_auth(agent_models::pending_provider_auth(), *session,
                                                           (*prompt)["prompt_id"].get<std::string>(), " sk-signed "));
    auto success = wait_for("success");
    ASSERT_TRUE(success) << Json(events).dump();
    EXPECT_EQ((*success)["credential_type"], "api_key");
    auto activated = wait_for("activated");
    ASSERT_TRUE(activated) << Json(events).dump();
    EXPECT_TRUE(logged("[pi-oauth] auto-activate recorded"));

    auto stored = broker->resolve_canonical_credential(credentials::CredentialOwnerScope::provider("pi.deepseek"),
                                                       "pi.deepseek", std::vector<credentials::CredentialKind>{
                                                                          credentials::CredentialKind::pi_credential_bundle});
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->state, credentials::CredentialState::valid);
    EXPECT_EQ((*stored)->revision, 1);
    // The run used the signed-in key.
    EXPECT_EQ(fake.requests().back().authorization, "Bearer sk-signed");
}

TEST_F(RealRuntimeTest, NoteOrganizingRunsItsPromptThroughTheRuntime) {
    auto runner = make_sticky_note_runner();
    sticky_notes::PiOneShotRequest request;
    request.settings.pi_provider_id = "deepseek";
    request.settings.pi_model_id = "deepseek-chat";
    request.system_prompt = "整理便签";
    request.user_text = "明天开庭";
    auto missing = runner->run_pi_one_shot_prompt(request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, sticky_notes::PiPromptFailureKind::runtime_unavailable);
    EXPECT_EQ(missing.error().user_text,
              "Pi Provider「deepseek」尚未导入 0.5 CredentialBroker。请前往设置完成显式凭据导入后重试。");

    save_key("deepseek", "sk-note");
    fake.script(qm::testing::FakeAnswer::say({"## 待办\n", "- 明天开庭"}));
    auto organized = runner->run_pi_one_shot_prompt(request);
    ASSERT_TRUE(organized) << organized.error().user_text;
    EXPECT_EQ(*organized, "## 待办\n- 明天开庭");
    EXPECT_EQ(fake.requests().back().body["messages"][0]["content"], "整理便签");

    fake.script(qm::testing::FakeAnswer::error(500, "overloaded"));
    auto failed = runner->run_pi_one_shot_prompt(request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, sticky_notes::PiPromptFailureKind::provider_rejected) << failed.error().user_text;
}

TEST_F(RealRuntimeTest, TheElementFillRunsOnceThroughTheRuntimeWithTheSettingsSelection) {
    auto* registered = state.get<llm_gateway::ElementFillRuntime>();
    ASSERT_NE(registered, nullptr);
    settings::Settings current;
    current.pi_provider_id = "deepseek";
    current.pi_model_id = "deepseek-chat";
    llm_gateway::ElementFillAppContext app{
        [&]() -> std::expected<settings::Settings, std::string> { return current; },
        std::shared_ptr<llm_gateway::ElementFillRuntime>(registered, [](auto*) {})};
    const llm_gateway::LlmProviderProfile unused;

    // No key yet: the launch refuses and nothing is asked of the provider.
    auto refused = llm_gateway::fill_elements_by_model(unused, "案情", &app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, llm_gateway::ElementLlmError::Kind::Unreachable);
    EXPECT_EQ(refused.error().text(),
              "LLM 服务不可达:Pi Provider「deepseek」尚未导入 0.5 CredentialBroker。请前往设置完成显式凭据导入后重试。");
    EXPECT_TRUE(fake.requests().empty());

    save_key("deepseek", "sk-fill");
    fake.script(qm::testing::FakeAnswer::say(
        {"{\"rows\":[{\"row_id\":\"plaintiff\",\"instances\":[[{\"key\":\"name\",", "\"value\":\"张三\",\"evidence\":\"原告张三\","
         "\"confidence\":0.9}]]}]}"}));
    auto doc = llm_gateway::fill_elements_by_model(unused, "案情：原告张三", &app);
    ASSERT_TRUE(doc) << doc.error().text();
    ASSERT_EQ(doc->rows.size(), 1u);
    EXPECT_EQ(doc->rows[0].row_id, "plaintiff");
    EXPECT_EQ(doc->rows[0].instances.at(0).at(0).value, "张三");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.authorization, "Bearer sk-fill");
    EXPECT_EQ(sent.body["messages"][0]["content"], std::string(llm_gateway::kElementFillSystemPrompt));
    EXPECT_EQ(sent.body["messages"].back()["content"], "案情：原告张三");
    EXPECT_EQ(sent.body["messages"].size(), 2u);
    EXPECT_EQ(sent.body.value("max_tokens", 0), 8192);

    // The provider's refusal keeps its status; a blank answer is one the
    // runtime did not complete.
    fake.script(qm::testing::FakeAnswer::error(429, "rate_limit_exceeded"));
    auto limited = llm_gateway::fill_elements_by_model(unused, "案情", &app);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, llm_gateway::ElementLlmError::Kind::ErrorStatus) << limited.error().text();
    EXPECT_EQ(limited.error().status, 429) << limited.error().text();
    fake.script(qm::testing::FakeAnswer::say({"  "}));
    auto blank = llm_gateway::fill_elements_by_model(unused, "案情", &app);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "LLM 回答未完成:Pi direct 没有返回完整可用正文");
}

TEST_F(RealRuntimeTest, ACustomEndpointIsVerifiedProbedActivatedAndRunWithWhatTheProbeFound) {
    const std::string endpoint = fake.base_url();
    auto updated = settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
        s.cloud_llm_backend = "custom";
        s.pi_provider_id = "quillmark-custom";
        s.custom_llm_endpoint = endpoint;
        s.custom_llm_model = "box-model";
        return {};
    });
    ASSERT_TRUE(updated) << updated.error();
    const Json saved = save_key("quillmark-custom", "sk-box-key");
    const Json other = save_key("deepseek", "sk-other");
    auto input = [&](const Json& cred) {
        return Json{{"input",
                     {{"providerId", "quillmark-custom"},
                      {"modelId", "box-model"},
                      {"credentialHandle", cred["handle"]},
                      {"credentialRevision", cred["revision"]}}}};
    };
    struct Refusal {
        Json args;
        std::string text;
    };
    const std::vector<Refusal> refusals = {
        {Json{{"input", {{"providerId", "quillmark-custom"}, {"modelId", " "}, {"credentialHandle", "x"}, {"credentialRevision", 1}}}},
         "Pi Provider 与模型不能为空"},
        {input(other), "该凭据不属于自建模型通道"},
    };
    for (const auto& r : refusals) EXPECT_EQ(error_text(call("verify_and_activate_v5_pi", r.args)), r.text);

    // The endpoint's model list names the model, so the key is proven by
    // the list alone; then the probe: the tools probe is answered with a
    // page (no tool support), the streamed one without usage, and the
    // listing gives the served model's window.
    fake.set_models_body(R"({"object":"list","data":[{"id":"box-model","max_model_len":32768},{"id":"box-small"}]})");
    fake.set_probe_answer(qm::testing::FakeProbe::tools, qm::testing::FakeAnswer::raw(200, "<html>ok</html>"));
    auto no_usage = qm::testing::FakeAnswer::say({"hello"});
    no_usage.usage = false;
    fake.set_probe_answer(qm::testing::FakeProbe::stream_usage, no_usage);
    const Json answer = ok(call("verify_and_activate_v5_pi", input(saved)));
    EXPECT_EQ(answer["activation"]["providerId"], "quillmark-custom");
    EXPECT_EQ(answer["activation"]["modelId"], "box-model");
    EXPECT_EQ(answer["message"],
              "厂商 API Key 已通过鉴权。已连通，但这次没探测到工具调用能力。案件分析依赖该能力，用模型 box-model "
              "跑可能会失败或效果不佳；仍可以直接试，失败时会给出模型的原始报错。");
    EXPECT_TRUE(fake.requests().empty());
    const auto probes = fake.probe_requests();
    ASSERT_EQ(probes.size(), 3U);
    for (const auto& [probe, request] : probes) EXPECT_EQ(request.authorization, "Bearer sk-box-key");

    const auto stored = settings::load_settings();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->custom_llm_supports_tools, false);
    EXPECT_EQ(stored->custom_llm_supports_strict_schema, true);
    EXPECT_EQ(stored->custom_llm_supports_stream_usage, false);
    EXPECT_EQ(stored->custom_llm_context_window, 32768U);
    ASSERT_EQ(stored->custom_llm_models.size(), 2U);
    EXPECT_EQ(stored->custom_llm_models[1].id, "box-small");
    EXPECT_TRUE(stored->custom_llm_capabilities_probed_at);
    ASSERT_TRUE(stored->custom_llm_box_profile);
    EXPECT_TRUE(active_custom_llm_profile(*stored));
    EXPECT_EQ(context_window_limit(*stored, 1000), 32768U);
    EXPECT_EQ(input_token_budget(*stored, 1000).source, TokenBudgetSource::Profile);

    // A run now asks the endpoint without usage in the stream, within the
    // served window, with the stored key.
    PiLaunchInput run;
    run.settings = *stored;
    run.custom_endpoint = endpoint;
    run.broker = *broker;
    PiDirectRequest request;
    request.system_prompt = "s";
    request.user_message = "u";
    request.max_tokens = 40000;
    fake.script(qm::testing::FakeAnswer::say({"done"}));
    auto outcome = run_pi_one_shot_prompt(run, request);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->content, "done");
    const auto last = fake.requests().back();
    EXPECT_FALSE(last.body.contains("stream_options")) << last.body.dump();
    EXPECT_EQ(last.body["max_tokens"], 16384) << last.body.dump();
    EXPECT_EQ(last.body["model"], "box-model");
    EXPECT_EQ(last.authorization, "Bearer sk-box-key");
}

// A prepared run carries its model's window and image input: a catalog
// model's own, or for the user's own model the settings' (160,000 tokens
// when none is configured), and the custom model is described with them.
TEST_F(RealRuntimeTest, ALaunchCarriesItsModelsWindowAndImageInput) {
    save_key("zhipu", "sk-zhipu");
    save_key("quillmark-custom", "sk-box");
    settings::Settings custom;
    custom.cloud_llm_backend = "custom";
    custom.pi_provider_id = "quillmark-custom";
    custom.custom_llm_endpoint = fake.base_url();
    custom.custom_llm_model = "box-model";
    settings::Settings seeing = custom;
    seeing.custom_llm_context_window = 8000;
    seeing.custom_llm_input_modalities = std::vector<std::string>{"text", "image"};
    const struct {
        const char* name;
        settings::Settings settings;
        std::string selection;
        std::uint64_t window;
        bool images;
    } cases[] = {
        {"catalog model that sees", custom, "zhipu/glm-4.5v", 65536, true},
        {"catalog model that reads", custom, "zhipu/glm-4.6", 200000, false},
        {"own model, nothing configured", custom, "", 160'000, false},
        {"own model with a window and images", seeing, "", 8000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PiLaunchInput input;
        input.settings = c.settings;
        input.requested_selection = c.selection;
        input.broker = *broker;
        auto launch = prepare_pi_run_launch(input);
        ASSERT_TRUE(launch) << launch.error();
        ASSERT_TRUE(launch->model_limits);
        EXPECT_EQ(launch->model_limits->context_window, c.window);
        EXPECT_EQ(launch->model_limits->supports_images, c.images);
        if (!launch->custom_model) continue;
        auto describer = custom_model_describer_of(*launch);
        ASSERT_TRUE(describer);
        ap::PiModelRef model{"quillmark-custom", "box-model", std::nullopt, std::nullopt};
        const std::vector<std::string> frozen =
            c.images ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
        ASSERT_TRUE(describer->describe(model, frozen));
        ASSERT_TRUE(model.quillmark_custom);
        EXPECT_EQ(model.quillmark_custom->context_window, c.window);
        EXPECT_EQ(model.quillmark_custom->input, std::optional(frozen));
    }
}

// The activation's input is read by its keys or as an array of its five
// values; a key named twice is refused, as is an array of another length.
TEST_F(RealRuntimeTest, TheActivationInputIsAnObjectOrAnArrayOfItsFiveValues) {
    const std::string invalid = "invalid args `input` for command `verify_and_activate_v5_pi`: ";
    auto read = [](std::string_view text) {
        auto parsed = core::parse_json_for_decoding(text);
        EXPECT_TRUE(parsed) << text;
        return parsed ? parsed->value : Json();
    };
    const std::pair<Json, std::string> cases[] = {
        {Json{{"input", {"quillmark-custom", " ", "h", 1, nullptr}}}, "Pi Provider 与模型不能为空"},
        {Json{{"input", {"deepseek", "deepseek-chat", "not-a-handle", 1, "high"}}}, "v5 凭据 handle 无效"},
        {Json{{"input", {"deepseek", "deepseek-chat", "h", 1}}},
         invalid + "invalid length 4, expected struct VerifyAndActivateV5PiInput with 5 elements"},
        {Json{{"input", {"deepseek", "deepseek-chat", "h", 1, nullptr, "extra"}}},
         invalid + "invalid length 6, expected fewer elements in array"},
        {Json{{"input", {{"providerId", "deepseek"}, {"modelId", "m"}, {"credentialHandle", "h"}}}},
         invalid + "missing field `credentialRevision`"},
        {read(R"({"input":{"providerId":"deepseek","modelId":"m","providerId":"kimi","credentialHandle":"h","credentialRevision":1}})"),
         invalid + "duplicate field `providerId`"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(error_text(call("verify_and_activate_v5_pi", args)), text) << args.dump();
}

// The user's own endpoint is verified against its own model list: a model
// listed only in another letter case is named back, one the list lacks is
// tried for real (and named when that fails), and the probe leaves a model
// that thinks room to answer.
TEST_F(RealRuntimeTest, TheUsersOwnEndpointIsVerifiedAgainstItsModelList) {
    settings::Settings s;
    s.cloud_llm_backend = "custom";
    s.pi_provider_id = "quillmark-custom";
    s.custom_llm_endpoint = fake.base_url();
    s.custom_llm_model = "qwen3-32b";
    struct Case {
        const char* name;
        std::optional<std::string> listing;  // none: the endpoint has no list
        std::optional<qm::testing::FakeAnswer> answer;  // the real request's, when one is made
        bool ok;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"listed exactly", R"({"data":[{"id":"qwen3-32b"}]})", std::nullopt, true, "厂商 API Key 已通过鉴权"},
        {"listed in another case", R"({"data":[{"id":"Qwen3-32B"}]})", std::nullopt, false,
         "型号名大小写不对：接口里是 Qwen3-32B"},
        {"both spellings listed", R"({"data":[{"id":"Qwen3-32B"},{"id":"qwen3-32b"}]})", std::nullopt, true,
         "厂商 API Key 已通过鉴权"},
        {"unlisted, the model answers", R"({"models":[{"id":"other"}]})", qm::testing::FakeAnswer::say({"OK"}), true,
         "真实模型请求已成功返回"},
        {"unlisted, the model refuses", R"({"data":[{"id":"other"}]})",
         qm::testing::FakeAnswer::error(400, "model_not_found"), false, "接口型号列表里没有「qwen3-32b」；"},
        {"no list, the model refuses", std::nullopt, qm::testing::FakeAnswer::error(400, "model_not_found"), false,
         "LLM Provider 拒绝 HTTP 400/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::testing::FakeChatCompletions endpoint;
        s.custom_llm_endpoint = endpoint.base_url();
        if (c.listing) endpoint.set_models_body(*c.listing);
        if (c.answer) endpoint.script(*c.answer);
        auto result = run_pi_provider_verification(s, *broker, "quillmark-custom", "qwen3-32b");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->ok, c.ok) << result->message;
        EXPECT_TRUE(result->message.starts_with(c.message)) << result->message;
        EXPECT_EQ(endpoint.requests().size(), c.answer ? 1U : 0U);
    }

    // A derived profile that reasons without a level table of its own: the
    // probe at "off" asks for half the profile's output limit, not 64.
    qm::testing::FakeChatCompletions thinker;
    s.custom_llm_endpoint = thinker.base_url();
    const Json profile = {{"schema_version", 1}, {"derived", true}, {"reasoning", true}, {"max_output_tokens", 12000}};
    s.custom_llm_box_profile =
        Json{{"profile", profile}, {"probed_endpoint", thinker.base_url()}, {"probed_model_id", "qwen3-32b"}}.dump();
    thinker.script(qm::testing::FakeAnswer::say({"OK"}));
    auto result = run_pi_provider_verification(s, *broker, "quillmark-custom", "qwen3-32b");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok) << result->message;
    ASSERT_EQ(thinker.requests().size(), 1U);
    EXPECT_EQ(thinker.requests()[0].body["max_tokens"], 6000) << thinker.requests()[0].body.dump();
    EXPECT_EQ(probe_max_tokens("minimal", std::nullopt), 2048U);
}

// The key of the user's own endpoint is handed to a direct call only for the
// endpoint it was verified with: after the address changes, the call is
// refused as unverified until the new address is verified.
TEST_F(RealRuntimeTest, ACustomKeyGoesOnlyToTheEndpointItWasVerifiedWith) {
    const DirectCallsOnTheTestDatabase direct_calls;
    qm::testing::FakeChatCompletions moved;
    const std::string listing = R"({"object":"list","data":[{"id":"box-model"}]})";
    fake.set_models_body(listing);
    moved.set_models_body(listing);
    auto use_endpoint = [](const std::string& endpoint) {
        auto updated = settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
            s.cloud_llm_backend = "custom";
            s.pi_provider_id = "quillmark-custom";
            s.pi_model_id = "box-model";
            s.custom_llm_endpoint = endpoint;
            s.custom_llm_model = "box-model";
            return {};
        });
        ASSERT_TRUE(updated) << updated.error();
    };
    auto verify = [&](const Json& credential) {
        return ok(call("verify_and_activate_v5_pi", Json{{"input",
                                                          {{"providerId", "quillmark-custom"},
                                                           {"modelId", "box-model"},
                                                           {"credentialHandle", credential["handle"]},
                                                           {"credentialRevision", credential["revision"]}}}}));
    };
    auto direct_key = [] {
        auto s = settings::load_settings();
        EXPECT_TRUE(s);
        return llm_gateway::lease_llm_api_key(
            llm_gateway::resolve_llm_provider_profile(*s, llm_gateway::current_llm_service_bases()));
    };

    use_endpoint(fake.base_url());
    const Json verified = verify(save_key("quillmark-custom", "sk-box-key"))["credential"];
    auto first = direct_key();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "sk-box-key");

    use_endpoint(moved.base_url());
    auto refused = direct_key();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "activation_required: pi.quillmark-custom");

    verify(verified);
    auto again = direct_key();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, "sk-box-key");
}

// A saved profile of the user's own provider keeps its key under the
// profile's id; its verification is kept under that id too, where every
// reader of the activation looks for it, so the key goes to direct calls.
TEST_F(RealRuntimeTest, ASavedProfileIsActivatedUnderItsOwnIdAndItsKeyGoesToDirectCalls) {
    const DirectCallsOnTheTestDatabase direct_calls;
    fake.set_models_body(R"({"object":"list","data":[{"id":"box-model"}]})");
    auto updated = settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
        s.cloud_llm_backend = "custom";
        s.pi_provider_id = "quillmark-custom";
        s.pi_model_id = "box-model";
        s.custom_llm_endpoint = fake.base_url();
        s.custom_llm_model = "box-model";
        s.custom_llm_active_id = "p1";
        s.custom_llm_active_name = "本所模型";
        return {};
    });
    ASSERT_TRUE(updated) << updated.error();
    const Json credential = save_key("quillmark-custom.p1", "sk-saved-profile");
    ok(call("verify_and_activate_v5_pi", Json{{"input",
                                                                     {{"providerId", "quillmark-custom"},
                                                                      {"modelId", "box-model"},
                                                                      {"credentialHandle", credential["handle"]},
                                                                      {"credentialRevision", credential["revision"]}}}}));
    auto& db = db::testing::shared_business_database();
    auto space = credentials::resolve_capability_activation_data_space(db);
    ASSERT_TRUE(space) << space.error();
    auto row = credentials::load_capability_activation(db, *space, credentials::CapabilityKind::pi, "quillmark-custom.p1");
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->status, credentials::ActivationStatus::verified);

    auto s = settings::load_settings();
    ASSERT_TRUE(s);
    auto key = llm_gateway::lease_llm_api_key(llm_gateway::resolve_llm_provider_profile(*s, llm_gateway::current_llm_service_bases()));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, "sk-saved-profile");
}

TEST_F(RealRuntimeTest, AnOAuthSignInThroughTheRuntimeStoresTheTokensAndActivatesTheProvider) {
    for (const std::string method : {"device_code", "browser"}) {
        SCOPED_TRACE(method);
        qm::testing::FakeOAuthServer oauth;
        tune([&](LauncherOptions& o) {
            o.runtime_env["QUILLMARK_RUNTIME_OPENAI_BASE_URL"] = fake.base_url();
            o.runtime_env["QUILLMARK_RUNTIME_OPENAI_OAUTH_CLIENT_ID"] = oauth.client_id;
            o.runtime_env["QUILLMARK_RUNTIME_OPENAI_OAUTH_DEVICE_URL"] = oauth.url("/device/code");
            o.runtime_env["QUILLMARK_RUNTIME_OPENAI_OAUTH_AUTHORIZE_URL"] = oauth.url("/authorize");
            o.runtime_env["QUILLMARK_RUNTIME_OPENAI_OAUTH_TOKEN_URL"] = oauth.url("/token");
            o.runtime_env["QUILLMARK_RUNTIME_OAUTH_POLL_MS"] = "10";
        });
        reset_pi_catalog_cache_for_tests();
        auto updated = settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
            s.pi_provider_models["openai"] = "gpt-4.1";
            return {};
        });
        ASSERT_TRUE(updated) << updated.error();
        fake.script(qm::testing::FakeAnswer::say({"OK"}));
        std::mutex mu;
        std::vector<Json> events;
        SignInContext ctx;
        ctx.broker = *broker;
        ctx.database = std::shared_ptr<db::V5Database>(&db::testing::shared_business_database(), [](auto*) {});
        ctx.open_url = [](std::string_view) { return std::expected<void, std::string>{}; };
        ctx.emit = [&](const Json& e) {
            std::lock_guard<std::mutex> g(mu);
            events.push_back(e);
        };
        auto wait_for = [&](std::string_view type) -> std::optional<Json> {
            for (int i = 0; i < 500; ++i) {
                {
                    std::lock_guard<std::mutex> g(mu);
                    for (const auto& e : events)
                        if (e["type"] == type) return e;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return std::nullopt;
        };
        credentials::PiProviderAuthTracker tracker;
        // deepseek offers no OAuth sign-in.
        EXPECT_EQ(begin_pi_provider_auth(ctx, tracker, "deepseek", "oauth", std::nullopt).error(),
                  "该 provider 不支持所选认证方式");
        auto session = begin_pi_provider_auth(ctx, tracker, "openai", "oauth", method);
        ASSERT_TRUE(session) << session.error();
        if (method == "browser") {
            auto url = wait_for("url");
            ASSERT_TRUE(url) << Json(events).dump();
            // Not a trusted sign-in host of the provider: left to the user.
            EXPECT_EQ((*url)["opened"], false);
            const std::string address = (*url)["url"];
            httplib::Client browser(oauth.url(""));
            browser.set_follow_location(true);
            ASSERT_TRUE(browser.Get(address.substr(oauth.url("").size())));
        } else {
            auto code = wait_for("device_code");
            ASSERT_TRUE(code) << Json(events).dump();
            EXPECT_EQ((*code)["user_code"], "WDJB-MJHT");
            EXPECT_EQ((*code)["opened"], false);
        }
        auto success = wait_for("success");
        ASSERT_TRUE(success) << Json(events).dump();
        {
            // The login method was answered for the user: no prompt shown.
            std::lock_guard<std::mutex> g(mu);
            for (const auto& e : events) EXPECT_NE(e["type"], "prompt");
        }
        EXPECT_EQ((*success)["credential_type"], "oauth");
        auto activated = wait_for("activated");
        ASSERT_TRUE(activated) << Json(events).dump();
        // The verification ran on the access token.
        EXPECT_EQ(fake.requests().back().authorization, "Bearer " + oauth.access_token);

        auto stored = broker->resolve_canonical_credential(
            credentials::CredentialOwnerScope::provider("pi.openai"), "pi.openai",
            std::vector<credentials::CredentialKind>{credentials::CredentialKind::pi_credential_bundle});
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->state, credentials::CredentialState::valid);
        for (const auto& line : base::recent_log_lines()) {
            EXPECT_EQ(line.find(oauth.access_token), std::string::npos) << line;
            EXPECT_EQ(line.find(oauth.refresh_token), std::string::npos) << line;
        }
        EXPECT_EQ(Json(events).dump().find(oauth.access_token), std::string::npos);
    }
}

// The real runtime as the run loop's child process.
class ChildProcessForRun final : public agent_run::RuntimeProcess {
public:
    explicit ChildProcessForRun(core::ChildProcess child) : child_(std::move(child)) {}
    pid_t pid() const override { return child_.pid(); }
    std::expected<void, std::string> write(std::string_view bytes) override {
        auto r = child_.write_stdin(bytes, core::CancelToken::never(),
                                    std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (!r) return std::unexpected(r.error().text());
        return {};
    }
    void close_stdin() override { child_.close_stdin(); }
    agent_run::LineRead read_line(core::Deadline deadline, const core::CancelToken& interrupt) override {
        using K = agent_run::LineRead::Kind;
        auto r = child_.read_line(interrupt, deadline);
        if (r) return *r ? agent_run::LineRead{K::Line, std::move(**r), {}} : agent_run::LineRead{K::Eof, {}, {}};
        if (r.error().kind == core::ProcessError::Kind::TimedOut) return {K::TimedOut, {}, {}};
        if (r.error().kind == core::ProcessError::Kind::Cancelled) return {K::Interrupted, {}, {}};
        return {K::Error, {}, r.error().text()};
    }
    std::vector<std::string> stderr_tail(std::chrono::milliseconds) override { return {}; }
    void kill() override { child_.kill(); }
    std::optional<core::ExitStatus> wait(core::Deadline deadline) override {
        auto st = child_.wait(core::CancelToken::never(), deadline);
        if (!st) return std::nullopt;
        return *st;
    }

private:
    core::ChildProcess child_;
};

class ChildStarterForRun final : public agent_run::RuntimeStarter {
public:
    std::expected<std::unique_ptr<agent_run::RuntimeProcess>, std::string> start(
        const agent_run::RuntimeLaunch& launch) override {
        core::ProcessSpec spec;
        spec.program = launch.program;
        spec.args = launch.args;
        for (const auto& [k, v] : launch.env) spec.env_set[k] = v;
        auto child = core::ChildProcess::spawn(spec);
        if (!child) return std::unexpected(child.error().text());
        return std::make_unique<ChildProcessForRun>(std::move(*child));
    }
};

// The installed runtime's release record, as a run is admitted with it.
ap::ExactRuntimeProvenance installed_provenance() {
    auto text = core::read_file(kRealRuntime.parent_path() / "runtime-release.json");
    EXPECT_TRUE(text);
    auto p = ap::parse_exact_runtime_provenance(text ? *text : std::string());
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : ap::ExactRuntimeProvenance{};
}

TEST(CustomModelRun, TheRunLoopSendsTheProfilesCompatFlagsToTheEndpoint) {
    qm::testing::FakeChatCompletions fake;
    auto run_with = [&](const settings::Settings& s) {
        agent_run::PiRunRequest r;
        r.events = std::make_shared<agent_run::RunEventChannel>();
        agent_run::RunController controller;
        r.controls = controller.share();
        r.runtime_provenance = installed_provenance();
        r.credential.kind = agent_run::RunCredential::Kind::Inline;
        r.credential.provider_id = "quillmark-custom";
        r.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{"sk-custom-run", {}});
        r.known_secrets = {"sk-custom-run"};
        r.launch.program = kRealRuntime;
        r.launch.env = {{"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"},
                        {"QUILLMARK_RUNTIME_PARENT_PID", std::to_string(::getpid())}};
        r.starter = std::make_shared<ChildStarterForRun>();
        r.system_prompt = "你是律师助手";
        r.user_message = "请总结案情";
        r.skills = std::vector<ap::PiFrozenSkill>{};
        r.model = {"quillmark-custom", "box-thinker", std::nullopt, std::nullopt};
        r.custom_model = make_custom_model_describer(s, CustomRunModelOptions{20000, 0.3F, true, false, std::nullopt});
        r.catalog_id = "test";
        return agent_run::drive_pi_sidecar_run(std::move(r));
    };
    settings::Settings s;
    s.cloud_llm_backend = "custom";
    s.pi_provider_id = "quillmark-custom";
    s.custom_llm_endpoint = fake.base_url() + "/chat/completions";
    s.custom_llm_model = "box-thinker";
    const Json profile = {{"schema_version", 1},
                          {"context_window", 65536},
                          {"max_output_tokens", 8192},
                          {"roles", {{"developer", true}}},
                          {"thinking", {{"levels", {{"high", {{"enable_thinking", true}}}}}, {"default_level", "high"}}}};
    s.custom_llm_box_profile =
        Json{{"profile", profile}, {"probed_endpoint", fake.base_url()}, {"probed_model_id", "box-thinker"}}.dump();
    s.custom_llm_capabilities_probed_at = "2026-12-01T00:00:00+00:00";
    s.custom_llm_supports_stream_usage = false;
    fake.script(qm::testing::FakeAnswer::say({"好的"}));
    auto outcome = run_with(s);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->reply, "好的");
    const auto body = fake.requests().back().body;
    EXPECT_EQ(body["messages"][0]["role"], "developer") << body.dump();
    EXPECT_EQ(body["max_tokens"], 8192) << body.dump();
    EXPECT_EQ(body["chat_template_kwargs"], (Json{{"enable_thinking", true}})) << body.dump();
    EXPECT_FALSE(body.contains("stream_options")) << body.dump();
    EXPECT_EQ(fake.requests().back().authorization, "Bearer sk-custom-run");

    // A custom model without an endpoint does not start.
    s.custom_llm_endpoint = " ";
    auto refused = run_with(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, agent_run::AgentLlmError::Kind::RuntimeUnavailable);
    EXPECT_EQ(refused.error().message, "Ru Zezaduv 的模型 endpoint 为空");
}

TEST(SignInGate, OnlyTheProvidersOwnHttpsHostsAreOpened) {
    EXPECT_TRUE(signin_url_allowed("openai", "https://auth.openai.com/authorize?x=1"));
    EXPECT_FALSE(signin_url_allowed("OpenAI", "https://auth.openai.com/"));
    EXPECT_FALSE(signin_url_allowed("openai", "http://auth.openai.com/"));
    EXPECT_FALSE(signin_url_allowed("openai", "https://evil.auth.openai.com/"));
    EXPECT_FALSE(signin_url_allowed("deepseek", "https://platform.deepseek.com/"));
    int opened = 0;
    UrlOpener opener = [&](std::string_view) -> std::expected<void, std::string> {
        ++opened;
        return {};
    };
    EXPECT_TRUE(open_allowed_signin_url("xai", "https://accounts.x.ai/device", opener));
    EXPECT_FALSE(open_allowed_signin_url("xai", "https://x.ai/", opener));
    EXPECT_EQ(opened, 1);

    const std::vector<ap::PiAuthOption> options{{"browser", "浏览器", std::nullopt}, {"device_code", "设备码", std::nullopt}};
    EXPECT_EQ(preselected_auth_answer("anthropic", "oauth", std::string("device_code"), "select", options), "device_code");
    EXPECT_EQ(preselected_auth_answer("anthropic", "oauth", std::string("Device_Code"), "select", options), std::nullopt);
    EXPECT_EQ(preselected_auth_answer("anthropic", "api_key", std::string("device_code"), "select", options), std::nullopt);
    EXPECT_EQ(preselected_auth_answer("deepseek", "oauth", std::string("device_code"), "select", options), std::nullopt);
    EXPECT_EQ(preselected_auth_answer("anthropic", "oauth", std::nullopt, "select", options), std::nullopt);

    auto paths = base::resolve_v5_paths();
    ASSERT_TRUE(paths);
    write_text(paths->runtime_dir / "openai-chatgpt-device-id", " 6A0C2F6E-0000-4000-8000-00000000D5A1 \n");
    EXPECT_EQ(chatgpt_device_id(), "6a0c2f6e-0000-4000-8000-00000000d5a1");
    write_text(paths->runtime_dir / "openai-chatgpt-device-id", "not an id");
    auto fresh = chatgpt_device_id();
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(read_text(paths->runtime_dir / "openai-chatgpt-device-id"), *fresh);
    EXPECT_EQ(chatgpt_device_id(), fresh);

    settings::Settings s;
    s.pi_provider_models["deepseek"] = "  ";
    EXPECT_EQ(remembered_pi_model(s, "deepseek"), std::nullopt);
    s.pi_provider_id = "deepseek";
    s.pi_model_id = "deepseek-v4-flash";
    EXPECT_EQ(remembered_pi_model(s, "deepseek"), "deepseek-flash");
}

// ---------------------------------------------------------------- the direct route of a workbench turn

DirectTurnRequest direct_turn_request(std::string provider, std::string model) {
    DirectTurnRequest r;
    r.run_id = "3f1c2a9e-5b7d-4c1e-9a2f-0d4e6b8c1a01";
    r.session_id = "3f1c2a9e-5b7d-4c1e-9a2f-0d4e6b8c1a02";
    r.capability_snapshot_id = "capability-direct";
    r.run_epoch = 3;
    r.session_revision = 4;
    r.provider_id = std::move(provider);
    r.model_id = std::move(model);
    r.system_prompt = "系统";
    r.user_message = "问题";
    r.max_tokens = 512;
    r.temperature_milli = 300;
    return r;
}

// The answer pieces a direct turn handed on, in order, from its forwarder.
struct ForwardedPieces {
    std::mutex mu;
    std::vector<std::string> pieces;
    std::function<void(DirectChatEvent)> sink(std::function<void()> on_first = {}) {
        return [this, on_first](DirectChatEvent e) {
            if (e.kind != DirectChatEvent::Kind::AnswerDelta) return;
            std::lock_guard g(mu);
            pieces.push_back(e.text);
            if (pieces.size() == 1 && on_first) on_first();
        };
    }
};

TEST_F(RealRuntimeTest, TheDirectRouteRefusesWhatItCannotResolveBeforeAnyRequest) {
    const Json saved = save_key("deepseek", "sk-turn");
    auto meta = qm::agent_runtime::resolve_pi_provider_credential(*broker, "deepseek", "");
    ASSERT_TRUE(meta && *meta);
    credentials::FrozenRunCredential stale;
    stale.owner_scope = (*meta)->owner_scope;
    stale.storage_provider_or_connector_id = (*meta)->provider_or_connector_id;
    stale.credential_handle = (*meta)->handle;
    stale.revision = (*meta)->revision + 1;
    stale.kind = (*meta)->kind;
    stale.provider_id = "deepseek";
    stale.model_id = "deepseek-chat";

    struct Case {
        std::string name, provider, model;
        std::string custom_model, custom_endpoint;
        std::optional<credentials::FrozenRunCredential> frozen;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"custom model other than the frozen one", "quillmark-custom", "other", "box-model", fake.base_url(), {},
         "Agent Runtime 不可用:Pi direct 自定义模型与冻结 model_id 不匹配"},
        {"public custom endpoint without a key", "quillmark-custom", "box-model", "box-model",
         "https://llm.example.com/v1", {},
         "Agent Runtime 不可用:Pi direct 凭据尚未进入 CredentialBroker（槽位 pi.quillmark-custom）"},
        {"catalog provider without a key", "moonshot", "kimi-k2-0905-preview", "", "", {},
         "Agent Runtime 不可用:Pi Provider「moonshot」尚未导入 CredentialBroker"},
        {"model not in the catalog", "deepseek", "no-such-model", "", "", {},
         "Agent Runtime 不可用:模型不在当前 Ru Zezaduv 目录，可能已下线；请到设置或 Agent 模型菜单重新选择模型"},
        {"provider not in the catalog", "nowhere", "m", "", "", {}, "Agent Runtime 不可用:provider 不在当前 Ru Zezaduv 目录"},
        {"frozen credential of another revision", "deepseek", "deepseek-chat", "", "", stale,
         "Agent Runtime 不可用:Host 冻结的已验证运行凭据已失效或 revision 已变化"},
    };
    for (const auto& c : cases) {
        DirectTurnContext context;
        context.broker = std::make_shared<credentials::CredentialBroker>(*broker);
        context.custom_model_id = c.custom_model;
        context.custom_endpoint = c.custom_endpoint;
        context.frozen_credential = c.frozen;
        const auto before = fake.requests().size();
        auto r = run_fallback_direct_turn(context, direct_turn_request(c.provider, c.model), nullptr,
                                          core::CancelToken::never());
        EXPECT_EQ(r.kind, DirectTurnResult::Kind::Failed) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(fake.requests().size(), before) << c.name;
    }

    // No runtime in the installation: the missing-runtime explanation.
    qm::testing::TempDir empty;
    tune([&](LauncherOptions& o) { o.resource_dir = empty.path(); });
    DirectTurnContext context;
    context.broker = std::make_shared<credentials::CredentialBroker>(*broker);
    auto missing = run_fallback_direct_turn(context, direct_turn_request("deepseek", "deepseek-chat"), nullptr,
                                            core::CancelToken::never());
    EXPECT_EQ(missing.text, "Agent Runtime 不可用:" + std::string(missing_runtime_text()));
}

TEST_F(RealRuntimeTest, TheDirectRouteHandsOnEveryPieceBeforeItsResultWhateverTheEnd) {
    save_key("deepseek", "sk-turn");
    DirectTurnContext context;
    context.broker = std::make_shared<credentials::CredentialBroker>(*broker);

    // Completed: the answer, its figures, the stored key.
    {
        ForwardedPieces seen;
        fake.script(qm::testing::FakeAnswer::say({"第一段", "，第二段"}));
        auto r = run_fallback_direct_turn(context, direct_turn_request("deepseek", "deepseek-chat"), seen.sink(),
                                          core::CancelToken::never());
        ASSERT_EQ(r.kind, DirectTurnResult::Kind::Completed) << r.text;
        EXPECT_EQ(r.text, "第一段，第二段");
        EXPECT_EQ(seen.pieces, (std::vector<std::string>{"第一段", "，第二段"}));
        EXPECT_GT(r.input_tokens + r.output_tokens, 0U);
        const auto last = fake.requests().back();
        EXPECT_EQ(last.authorization, "Bearer sk-turn");
        EXPECT_EQ(last.body["messages"].back()["content"], "问题") << last.body.dump();
    }

    // A stall after the first piece: the piece still arrives, then the failure.
    tune([](LauncherOptions& o) {
        o.direct_inactivity = Millis(300);
        o.runtime_env["QUILLMARK_RUNTIME_STREAM_IDLE_MS"] = "10000";
    });
    {
        ForwardedPieces seen;
        auto stalled = qm::testing::FakeAnswer::say({"半句", "后半"});
        stalled.stall_after = 1;
        stalled.stall_for = std::chrono::milliseconds(3000);
        fake.script(stalled);
        auto r = run_fallback_direct_turn(context, direct_turn_request("deepseek", "deepseek-chat"), seen.sink(),
                                          core::CancelToken::never());
        EXPECT_EQ(r.kind, DirectTurnResult::Kind::Failed);
        EXPECT_EQ(r.text, "回答未完成:Pi direct supervisor:Stalled");
        EXPECT_EQ(seen.pieces, std::vector<std::string>{"半句"});
    }

    // Cancelled while the provider is silent.
    tune([](LauncherOptions& o) { o.direct_inactivity = Millis(20'000); });
    {
        ForwardedPieces seen;
        auto stalled = qm::testing::FakeAnswer::say({"开头", "不会到"});
        stalled.stall_after = 1;
        stalled.stall_for = std::chrono::milliseconds(3000);
        fake.script(stalled);
        core::CancelToken cancel;
        auto r = run_fallback_direct_turn(context, direct_turn_request("deepseek", "deepseek-chat"),
                                          seen.sink([cancel] { cancel.cancel(); }), cancel);
        EXPECT_EQ(r.kind, DirectTurnResult::Kind::Cancelled) << r.text;
        EXPECT_EQ(r.text, "用户取消");
        EXPECT_EQ(seen.pieces, std::vector<std::string>{"开头"});
    }
}

TEST_F(RealRuntimeTest, ALocalCustomEndpointRunsOnItsSavedKeyOrOnThePlaceholder) {
    DirectTurnContext context;
    context.broker = std::make_shared<credentials::CredentialBroker>(*broker);
    context.settings.custom_llm_endpoint = fake.base_url();
    context.settings.custom_llm_model = "box-model";
    context.custom_model_id = "box-model";
    context.custom_endpoint = fake.base_url();
    struct Case {
        const char* name;
        const char* saved_key;  // none: nothing saved
        std::string authorization;
    };
    const Case cases[] = {
        {"no key", nullptr, ""},
        {"a key the endpoint needs", "sk-local-box", "Bearer sk-local-box"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.saved_key) save_key("quillmark-custom", c.saved_key);
        fake.script(qm::testing::FakeAnswer::say({"本地回答"}));
        auto r = run_fallback_direct_turn(context, direct_turn_request("quillmark-custom", "box-model"), nullptr,
                                          core::CancelToken::never());
        ASSERT_EQ(r.kind, DirectTurnResult::Kind::Completed) << r.text;
        EXPECT_EQ(r.text, "本地回答");
        const auto last = fake.requests().back();
        EXPECT_EQ(last.body["model"], "box-model");
        EXPECT_EQ(last.has_authorization, !c.authorization.empty());
        EXPECT_EQ(last.authorization, c.authorization);
    }
}

}  // namespace
}  // namespace qm::agent_runtime
