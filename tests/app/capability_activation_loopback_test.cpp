// Capability activations as the front end meets them: the program's own
// setup and command table behind its loopback host, an OCR key verified
// against a stand-in MinerU on 127.0.0.1, then the activation asked for
// with the credential the page holds.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app/background_work.h"
#include "app/app/command_registry.h"
#include "app/app/setup_hook.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "fakes/fake_mineru.h"
#include "fs_test_support.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"
#include "app/shell/loopback_ipc.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Drives the activation commands over HTTP, as a client outside the process would. The fixture
// runs the program's setup in a temporary data home, points the stored OCR endpoint at the fake,
// then starts the server over the full command table and picks up its token. The tests verify a
// key first, because the reply supplies the handle and revision that the lookups are built from.
// Some cases then damage the same database through SQL while the server runs, so the order of
// steps inside a test matters.
constexpr const char* kKey = "sk-mineru-activation-test";

class ActivationOverLoopback : public ::testing::Test {
protected:
    // Setup fills the state that settings and commands rely on, and the server comes last so that
    // no request meets a half-filled table. After a failed ASSERT here googletest skips the test
    // body but still runs TearDown.
    void SetUp() override {
        fs::create_directories(home.path() / "share");
        auto setup = run_setup_hook(state);
        ASSERT_TRUE(setup) << setup.error();
        // The OCR service of this test.
        {
            // Held until the block ends, so that load, change and update count as one step against
            // other writers, such as threads that setup started.
            auto guard = settings::lock_settings_write();
            ASSERT_TRUE(guard.has_value()) << guard.error();
            auto typed = settings::load_typed_v5_settings();
            ASSERT_TRUE(typed.has_value()) << typed.error();
            settings::V5Settings next = typed->settings;
            // The group is optional: an absent one is created empty, an existing one keeps its
            // other endpoints.
            if (!next.service_endpoints) next.service_endpoints.emplace();
            next.service_endpoints->mineru_base_url = mineru.origin();
            auto written = settings::update_v5_settings(typed->paths, typed->variant, next);
            ASSERT_TRUE(written.has_value());
        }
        register_all_commands(table);
        auto started = shell::start_loopback_ipc({&table, &state, home.path() / "runtime"});
        ASSERT_TRUE(started.has_value()) << started.error();
        server = std::move(*started);
        auto info = core::read_file(server->info_path());
        ASSERT_TRUE(info.has_value());
        token = (*core::parse_json(*info))["token"].get<std::string>();
    }
    // Runs after a failed SetUp too, when server may still be null. The server is stopped before
    // the background workers, so no request arrives while they wind down.
    void TearDown() override {
        if (server) server->stop();
        background_work().stop_all();
    }

    struct Reply {
        int status = 0;
        Json body;
    };
    // Status 0 with a null body stands for no answer at all, which fails the status checks in ok
    // and refused. A body that is not JSON becomes a discarded value instead of throwing, so the
    // test still reports the status.
    Reply invoke(const std::string& command, const Json& args) {
        httplib::Client client("127.0.0.1", server->port());
        client.set_read_timeout(30, 0);
        auto res = client.Post("/ipc/" + command, httplib::Headers{{"Authorization", "Bearer " + token}},
                               args.dump(), "application/json");
        EXPECT_TRUE(res) << command;
        if (!res) return {};
        return {res->status, Json::parse(res->body, nullptr, false)};
    }
    // EXPECT rather than ASSERT, since googletest allows ASSERT only in functions returning void;
    // after a wrong status the caller still gets the body and goes on.
    Json ok(const std::string& command, const Json& args) {
        Reply r = invoke(command, args);
        EXPECT_EQ(r.status, 200) << command << ": " << r.body.dump();
        return r.body;
    }
    std::string refused(const std::string& command, const Json& args) {
        Reply r = invoke(command, args);
        EXPECT_EQ(r.status, 400) << command << ": " << r.body.dump();
        return r.body.is_string() ? r.body.get<std::string>() : r.body.dump();
    }
    void exec(const std::string& sql) {
        auto conn = state.get<db::V5Database>()->acquire();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE((*conn)->exec(sql).has_value()) << sql;
    }
    // The delta asks for a neighbouring revision of the same handle: with a credential at revision
    // 5, -1 looks up revision 4.
    static Json lookup(std::string capability, std::string provider, const Json& credential, int64_t revision_delta = 0) {
        return Json{{"capability", std::move(capability)},
                    {"providerId", std::move(provider)},
                    {"credentialHandle", credential["handle"]},
                    {"credentialRevision", credential["revision"].get<int64_t>() + revision_delta}};
    }

    // Members are built in this order and destroyed in reverse: data_home needs the directory's
    // path, and server goes before the table and state whose addresses it was given.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "share").string()};
    qm::testing::FakeMineru mineru{kKey, "cdn.mineru.test"};
    commands::ManagedState state;
    commands::CommandTable table;
    std::unique_ptr<shell::LoopbackIpcServer> server;
    std::string token;
};

TEST_F(ActivationOverLoopback, AVerifiedOcrKeyShowsItsActivationForItsCurrentRevisionOnly) {
    EXPECT_EQ(refused("verify_and_activate_v5_ocr", {{"providerId", "ocr.mineru"}, {"secretInput", "sk-wrong"}}),
              "OCR 真实最小验证失败：Token 无效或已过期,请到 MinerU 控制台重新获取");
    const Json first = ok("verify_and_activate_v5_ocr", {{"providerId", "ocr.mineru"}, {"secretInput", kKey}});
    // The fake is new for each test, so this is the total for both calls above, the refused one
    // included.
    ASSERT_EQ(mineru.task_probes(), 2);

    const Json view = ok("load_v5_capability_activation", lookup("ocr", "ocr.mineru", first["credential"]));
    // The keys as the program writes them (the JSON here keeps their order).
    std::vector<std::string> keys;
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"capability", "providerId", "modelId", "configFingerprint", "credential",
                                              "status", "method", "verificationReceiptId", "verifiedAt"}));
    EXPECT_EQ(view, first["activation"]);
    EXPECT_EQ(view["capability"], "ocr");
    EXPECT_EQ(view["status"], "verified");
    EXPECT_EQ(view["method"], "real_minimal");
    EXPECT_TRUE(view["verificationReceiptId"].get<std::string>().starts_with("ocr-minimal-"));
    EXPECT_EQ(view["credential"], (Json{{"handle", first["credential"]["handle"]},
                                        {"revision", first["credential"]["revision"]},
                                        {"state", "valid"},
                                        {"kind", nullptr}}));

    // A new revision of the same key: the old one no longer counts.
    const Json second = ok("verify_and_activate_v5_ocr", {{"providerId", "ocr.mineru"},
                                                          {"secretInput", kKey},
                                                          {"credentialHandle", first["credential"]["handle"]},
                                                          {"credentialRevision", first["credential"]["revision"]}});
    // Without the same handle, the null below could come from the handle rather than from the old
    // revision.
    ASSERT_EQ(second["credential"]["handle"], first["credential"]["handle"]);
    // No matching activation is an answer, not a refusal: status 200 with a null body.
    EXPECT_TRUE(ok("load_v5_capability_activation", lookup("ocr", "ocr.mineru", second["credential"], -1)).is_null());
    EXPECT_EQ(ok("load_v5_capability_activation", lookup("ocr", "ocr.mineru", second["credential"])),
              second["activation"]);
    // White space around the provider id is not part of it.
    EXPECT_EQ(ok("load_v5_capability_activation", lookup("ocr", " \tocr.mineru\n", second["credential"])),
              second["activation"]);
    // For OCR the custom model provider's name is only a provider id like any other.
    EXPECT_TRUE(ok("load_v5_capability_activation", lookup("ocr", "quillmark-custom", second["credential"])).is_null());
}

TEST_F(ActivationOverLoopback, EachRefusalIsOneText) {
    const Json verified = ok("verify_and_activate_v5_ocr", {{"providerId", "ocr.mineru"}, {"secretInput", kKey}});
    const Json& credential = verified["credential"];
    Json bad_handle = lookup("ocr", "ocr.mineru", credential);
    bad_handle["credentialHandle"] = "not-a-handle";
    // Well formed but not stored, so it gets past the format check that stops the other handle.
    Json unknown_handle = lookup("pi", "quillmark-custom", credential);
    unknown_handle["credentialHandle"] = "7d1b3c52-5d6e-4f70-8a91-b2c3d4e5f607";

    // The rows share one database and their SQL is not undone, so their order matters. The fourth
    // switches off SQLite's CHECK enforcement just long enough to store a status the table would
    // reject. In the fifth that damaged status is still there, yet the refusal is about the data
    // space, which shows that this check comes first.
    const struct {
        const char* name;
        Json args;
        std::string sql;  // run first
        std::string refusal;
    } cases[] = {
        {"a malformed handle", bad_handle, "", "v5 凭据 handle 无效"},
        {"the custom provider with an unknown handle", unknown_handle, "", "v5 凭据不存在"},
        {"the custom provider with an OCR key", lookup("pi", "quillmark-custom", credential), "",
         "该凭据不属于自建模型通道"},
        {"a row with an unknown status", lookup("ocr", "ocr.mineru", credential),
         "PRAGMA ignore_check_constraints = ON; UPDATE capability_activation_state SET status = 'paused'; "
         "PRAGMA ignore_check_constraints = OFF",
         "能力激活数据损坏"},
        {"a second data space", lookup("ocr", "ocr.mineru", credential),
         "INSERT INTO data_spaces (id, kind, created_at) VALUES ('6a0c2f6e-0000-4000-8000-00000000b001', "
         "'personal', '2026-01-02T00:00:00+00:00')",
         "v5 data_space 不唯一，拒绝写入能力激活状态"},
    };
    for (const auto& c : cases) {
        if (!c.sql.empty()) exec(c.sql);
        EXPECT_EQ(refused("load_v5_capability_activation", c.args), c.refusal) << c.name;
    }
    // The capability is one of the two the command knows.
    const std::string unknown = refused("load_v5_capability_activation", lookup("vision", "ocr.mineru", credential));
    // Only the two names are looked for, not the full wording. The second data space is still
    // present here, so the capability is judged before it.
    EXPECT_NE(unknown.find("pi"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("ocr"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace qm::app
