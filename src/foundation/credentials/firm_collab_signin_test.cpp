/*
 * Checks the login-string parser, the handling of the command-line tool's arguments and failures,
 * and sign-in and sign-out against the fixture's broker. The parser tests are tables that pair an
 * input with its normalised server or its refusal. The flow tests put a scripted service in place
 * of the tool; it returns a prepared run and counts the calls made to it, so a test can compare
 * the vault record, the account file and the service calls after a step. Two later tests go
 * through the default services with the tool named by an environment variable, and the last one
 * works on plain files in the home folder.
 */
#include "foundation/credentials/firm_collab_signin.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/core/json.h"
#include "foundation/credentials/credential_service_test_support.h"

namespace qm::credentials {
namespace {

using testing::CredentialServiceTest;

TEST(FirmCollabLoginString, SplitAndServerRule) {
    struct Case {
        std::string input;
        std::string code;  // expected error code, or "" for success
        std::string result;  // normalised server, or the message
    };
    // Three refusal codes are kept apart: a string that lacks a part or has a malformed code, an
    // address that is not acceptable as a server, and a sound http address whose host may not be
    // reached in plain text. A code of 201 characters is refused with the same message as one with
    // a space inside.
    const Case cases[] = {
        {" https://collab.example.com/api/#ABC123 ", "", "https://collab.example.com"},
        {"http://192.168.1.20:8080/team/#code\x1b[31m-1", "", "http://192.168.1.20:8080/team"},
        {"http://box.tail1234.ts.net#c", "", "http://box.tail1234.ts.net"},
        {"http://[::ffff:10.0.0.1]#c", "", "http://[::ffff:10.0.0.1]"},
        {"https://collab.example.com", "firm_collab_invalid_login_string", "登录串要写成「服务器地址#邀请码」，中间用一个 # 连起来"},
        {"https://collab.example.com#  ", "firm_collab_invalid_login_string", "登录串里没有邀请码"},
        {"https://collab.example.com#a b", "firm_collab_invalid_login_string", "登录串里的邀请码格式不对"},
        {"https://collab.example.com#" + std::string(201, 'x'), "firm_collab_invalid_login_string", "登录串里的邀请码格式不对"},
        {"  #code", "firm_collab_invalid_login_string", "登录串里没有服务器地址"},
        {"http://collab.example.com#c", "firm_collab_insecure_server", "明文 http 只能连本机、所内网或 Tailscale 地址；其他地址请使用 https"},
        {"ftp://collab.example.com#c", "firm_collab_invalid_server", "服务器地址要以 http:// 或 https:// 开头"},
        {"https://u:p@collab.example.com#c", "firm_collab_invalid_server", "服务器地址里不能带用户名或密码"},
        {"https://collab.example.com/?x=1#c", "firm_collab_invalid_server", "服务器地址里不能带问号或井号后面的内容"},
        {"https://collab.example.com/a//b#c", "firm_collab_invalid_server", "服务器地址的路径部分不对"},
        {"collab.example.com#c", "firm_collab_invalid_server", "服务器地址不对，要以 http:// 或 https:// 开头"},
    };
    for (const auto& c : cases) {
        auto r = parse_firm_collab_login_string(c.input);
        if (c.code.empty()) {
            // The streamed text is evaluated only when the assertion fails, so error() is not read
            // on a result that holds a value.
            ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
            EXPECT_EQ(r->first, c.result) << c.input;
        } else {
            // This has to stop the test on a parsed value, because the next lines read error().
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error().code, c.code) << c.input;
            EXPECT_EQ(r.error().message, c.result) << c.input;
        }
    }
    // The table compares the server half of the pair, so the code half is checked here: the
    // terminal colour sequence after it is removed and "c" remains.
    EXPECT_EQ(parse_firm_collab_login_string("http://127.0.0.1#c\x1b[0m")->second, "c");
}

// The path is taken as a URL parser resolves it: dot segments go, and what
// is left must still be a plain path.
TEST(FirmCollabLoginString, DotSegmentsOfTheServerPathAreResolved) {
    struct Case {
        std::string server;
        std::string result;  // normalised server, or the refusal's message
    };
    // In /team/api/.. the dots take the api segment away, and in /team/./api the final api is
    // dropped, so both give /team. Going above the root stays at the root, and %2E%2e counts as
    // two dots, while a..b and .c are ordinary names. The empty segment left in /a/..//b is
    // refused, as is an encoded slash.
    const Case cases[] = {
        {"https://collab.example.com/a/../b", "https://collab.example.com/b"},
        {"https://collab.example.com/a/./b/", "https://collab.example.com/a/b"},
        {"https://collab.example.com/team/api/..", "https://collab.example.com/team"},
        {"https://collab.example.com/api/..", "https://collab.example.com"},
        {"https://collab.example.com/team/./api", "https://collab.example.com/team"},
        {"https://collab.example.com/../../x", "https://collab.example.com/x"},
        {"https://collab.example.com/a/%2E%2e/b", "https://collab.example.com/b"},
        {"https://collab.example.com/a/.", "https://collab.example.com/a"},
        {"https://collab.example.com/a/..", "https://collab.example.com"},
        {"https://collab.example.com/a..b/.c", "https://collab.example.com/a..b/.c"},
        {"https://collab.example.com/a/..//b", "服务器地址的路径部分不对"},
        {"https://collab.example.com/a/%2e%2f", "服务器地址的路径部分不对"},
    };
    for (const auto& c : cases) {
        auto r = parse_firm_collab_login_string(c.server + "#code");
        // One comparison serves both outcomes: an unexpected refusal shows its message where a URL
        // was expected, and the reverse.
        EXPECT_EQ(r ? r->first : r.error().message, c.result) << c.server;
    }
}

// Plain http is judged by the address the host names, not by its spelling.
TEST(FirmCollabLoginString, PlainHttpHostsAreJudgedAsAddresses) {
    struct Case {
        std::string server;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost.", true},
        {"http://box.tail1234.ts.net.", true},
        {"http://.ts.net", false},
        {"http://[0:0:0:0:0:0:0:1]", true},
        {"http://[::1]:8080", true},
        {"http://[FD12:3456::1]", true},
        {"http://[fc::1]", false},
        {"http://[fe80::1]", false},
        {"http://[::ffff:a00:1]", true},
        {"http://[::ffff:10.0.0.1]", true},
        {"http://[::ffff:8.8.8.8]", false},
        {"http://[::1.2.3.4]", false},
        {"http://10.0.0.1.", true},
        {"http://8.8.8.8", false},
    };
    for (const auto& c : cases) {
        auto r = parse_firm_collab_login_string(c.server + "#code");
        EXPECT_EQ(r.has_value(), c.allowed) << c.server << ": " << (r ? r->first : r.error().message);
        // The code is read only for a row that was refused as expected; a wrong outcome has been
        // reported by the line above.
        if (!c.allowed && !r) {
            EXPECT_EQ(r.error().code, "firm_collab_insecure_server") << c.server;
        }
    }
}

// Options come before the "--" and the login words after it. By the usual convention a server or
// code that starts with a dash is then not taken for an option.
TEST(FirmCollabTool, FailureReportsAndArguments) {
    EXPECT_EQ(build_firm_collab_cli_args({"--device", "d"}, {"login", "s", "c"}),
              (std::vector<std::string>{"--json", "--device", "d", "--", "login", "s", "c"}));
    struct Case {
        int exit;
        std::string out;
        std::string code, message;
    };
    // In the first row exit code 3 decides the error code over the reported "x", and message and
    // hint are joined as m（h）. With a hint alone, the hint becomes the message. Exit code 1 takes
    // the tool's own code behind a prefix, so bad_invite becomes firm_collab_bad_invite. Output
    // without a readable error gives a message that names the exit code.
    const Case cases[] = {
        {3, R"({"error":{"code":"x","message":"m","hint":"h"}})", "firm_collab_not_logged_in", "m（h）"},
        {4, R"({"error":{"hint":"h"}})", "firm_collab_network", "h"},
        {5, "garbage", "firm_collab_server_error", "协同命令行没有返回可读结果（退出码 5）"},
        {1, R"({"error":{"code":"bad_invite","message":"邀请码 ABC 无效"}})", "firm_collab_bad_invite", "邀请码 ABC 无效"},
        {2, R"({"ok":false})", "firm_collab_cli_failed", "协同命令行没有返回可读结果（退出码 2）"},
    };
    for (const auto& c : cases) {
        FirmCollabCliRun run{c.exit, c.out, std::nullopt};
        auto e = firm_collab_cli_error(run);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
    // Both occurrences of the code must be masked, not just the first.
    EXPECT_EQ(mask_invitation_code("邀请码 ABC 无效，ABC", "ABC"), "邀请码 \u2026 无效，\u2026");
    EXPECT_TRUE(firm_collab_cli_ok(R"({"ok":true})"));
    // The value must be the JSON boolean; the string "true" does not count as success.
    EXPECT_FALSE(firm_collab_cli_ok(R"({"ok":"true"})"));
}

// A collaboration service whose tool answers as the test says.
class ScriptedServices final : public FirmCollabServices {
public:
    explicit ScriptedServices(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::expected<std::filesystem::path, base::CodedError> folder() override { return folder_; }
    // Records the arguments and the call before answering, so a test can check the command line
    // and also that the tool was not started. The folder and the time limit are ignored.
    std::expected<FirmCollabCliRun, base::CodedError> run_login(const std::filesystem::path&,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::milliseconds) override {
        last_args = args;
        ++runs;
        return run;
    }
    void poll_once() override { ++polls; }
    void clear_pending_and_announce() override { ++cleared; }
    void set_poller_idle() override { ++idled; }

    // Returned unchanged by each run_login until a test replaces it, so it must be set before the
    // call it is meant for.
    FirmCollabCliRun run;
    std::vector<std::string> last_args;
    // These add up over a whole test and are not reset between calls.
    int runs = 0, polls = 0, cleared = 0, idled = 0;

private:
    std::filesystem::path folder_;
};

class FirmCollabSigninTest : public CredentialServiceTest {
protected:
    // The scripted answer is a successful run with a token, so a test that sets nothing else can
    // sign in.
    void SetUp() override {
        CredentialServiceTest::SetUp();
        services.run = FirmCollabCliRun{0, R"({"ok":true})", config("tok-1")};
    }
    // Builds the config text the tool leaves after a sign-in. Just the token varies; an empty one
    // gives a readable config whose secret the vault refuses.
    static std::string config(std::string token) {
        return core::Json{{"server", "https://collab.example.com"}, {"token", token}, {"login", "zhang"},
                          {"display", "张律师"}, {"device_id", 7}, {"device_name", "卷宗台（Linux）"}}
            .dump();
    }
    // Looks up the connector's access token in the global scope. A failed lookup and a missing
    // record both come back as nullopt, while a revoked record is still returned, which the
    // sign-out checks rely on.
    std::optional<CredentialMetadata> token() {
        const CredentialKind kinds[] = {CredentialKind::oauth_access_token};
        auto r = broker->resolve_canonical_credential(CredentialOwnerScope::global(), kFirmCollabConnectorId, kinds);
        return r ? *r : std::nullopt;
    }
    bool account_exists() { return std::filesystem::exists(home.path() / "fc" / "account.json"); }

    // Uses the inherited home, which is constructed before this member. The account file is
    // therefore expected under fc in that folder.
    ScriptedServices services{home.path() / "fc"};
};

// Follows one credential through two sign-ins, a sign-out and a third sign-in. The handle must
// stay the same throughout, while the revision and the state change.
TEST_F(FirmCollabSigninTest, SignInStoresTheTokenAndTheAccount) {
    auto view = firm_collab_login(*broker, "https://collab.example.com#INV-1", services);
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_EQ((*view)["loggedIn"], true);
    EXPECT_EQ((*view)["display"], "张律师");
    // The login string arrives split in two, as server and code after the "--". The test passes no
    // device name, so the one seen here is supplied by the login itself.
    EXPECT_EQ(services.last_args,
              (std::vector<std::string>{"--json", "--device", "卷宗台（Linux）", "--", "login", "https://collab.example.com", "INV-1"}));
    EXPECT_EQ(services.polls, 1);
    // Kept from the first save, because the later checks compare handle and revision with it.
    const auto first = token();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->state, CredentialState::valid);
    std::ifstream in(home.path() / "fc" / "account.json");
    const core::Json account = core::Json::parse(in);
    // The tool's config did contain the token, so this shows that it was left out when the account
    // file was written.
    EXPECT_FALSE(account.contains("token"));
    EXPECT_EQ(account["login"], "zhang");
    EXPECT_TRUE(std::filesystem::exists(home.path() / "fc" / "ever-used"));

    // Again: same handle, next revision. After a sign-out: the revoked handle is reused.
    ASSERT_TRUE(firm_collab_login(*broker, "https://collab.example.com#INV-1", services).has_value());
    EXPECT_EQ(token()->handle, first->handle);
    EXPECT_EQ(token()->revision, first->revision + 1);
    auto out = firm_collab_logout(*broker, services);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->is_null());
    EXPECT_FALSE(account_exists());
    // Sign-out marks the record as revoked and leaves it in the vault, so the lookup still finds
    // it and the next sign-in can take up its handle.
    EXPECT_EQ(token()->state, CredentialState::revoked);
    EXPECT_EQ(services.cleared, 1);
    EXPECT_EQ(services.idled, 1);
    ASSERT_TRUE(firm_collab_login(*broker, "https://collab.example.com#INV-1", services).has_value());
    EXPECT_EQ(token()->handle, first->handle);
    EXPECT_EQ(token()->state, CredentialState::valid);
}

// Fails at four successive stages: the login string, the tool's refusal, a missing config and the
// vault. None of them may leave a token or an account file, which the two closing checks cover for
// the whole sequence.
TEST_F(FirmCollabSigninTest, FailuresWriteNothing) {
    auto bad = firm_collab_login(*broker, "https://collab.example.com", services);
    EXPECT_EQ(bad.error().code, "firm_collab_invalid_login_string");
    // Without a # the parse fails before the tool is started.
    EXPECT_EQ(services.runs, 0);

    services.run = FirmCollabCliRun{1, R"({"error":{"code":"invite","message":"邀请码 INV-9 已过期"}})", std::nullopt};
    auto refused = firm_collab_login(*broker, "https://collab.example.com#INV-9", services);
    EXPECT_EQ(refused.error().code, "firm_collab_invite");
    // The tool's message repeated the code from the login string, so INV-9 must be masked before
    // the text reaches the caller.
    EXPECT_EQ(refused.error().message, "邀请码 \u2026 已过期");
    EXPECT_TRUE(logged("[firm-collab] operation=login failed code=firm_collab_invite"));

    // Exit code 0 and a true ok are not enough: without config bytes there is no token to store.
    services.run = FirmCollabCliRun{0, R"({"ok":true})", std::nullopt};
    auto no_config = firm_collab_login(*broker, "https://collab.example.com#INV-1", services);
    EXPECT_EQ(no_config.error().code, "firm_collab_login_failed");
    EXPECT_EQ(no_config.error().message, "命令行没有返回登录结果，请重试");

    services.run = FirmCollabCliRun{0, R"({"ok":true})", config("")};
    auto empty = firm_collab_login(*broker, "https://collab.example.com#INV-1", services);
    EXPECT_EQ(empty.error().code, "firm_collab_vault_failed");
    // The vault's own reason comes at the end of the message, so just the ending is compared.
    EXPECT_TRUE(empty.error().message.ends_with("secret must not be empty")) << empty.error().message;
    EXPECT_FALSE(token().has_value());
    EXPECT_FALSE(account_exists());
}

// No sign-in comes first; the files are planted by hand. Tidying up must not depend on finding a
// credential to revoke.
TEST_F(FirmCollabSigninTest, SignOutWithNothingStoredStillTidiesUp) {
    std::filesystem::create_directories(home.path() / "fc");
    std::ofstream(home.path() / "fc" / "account.json") << "{}";
    std::ofstream(home.path() / "fc" / "config.json") << "{}";
    ASSERT_TRUE(firm_collab_logout(*broker, services).has_value());
    EXPECT_FALSE(account_exists());
    // The tool's own file is left to the next sign-in.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "fc" / "config.json"));
    EXPECT_EQ(services.cleared, 1);
    EXPECT_EQ(services.idled, 1);
}

TEST_F(FirmCollabSigninTest, DefaultToolRunnerWithoutToolIsMissing) {
    qm::testing::ScopedEnv no_tool{"QUILLMARK_FIRM_COLLAB_CLI", std::nullopt};
    auto r = default_firm_collab_services().run_login(home.path() / "fc", {}, std::chrono::seconds(1));
    ASSERT_FALSE(r.has_value());
    // A tool that cannot be found has its own code, which keeps it apart from a tool that ran and
    // failed.
    EXPECT_EQ(r.error().code, "firm_collab_cli_missing");
}

TEST_F(FirmCollabSigninTest, DefaultToolRunnerRunsTheToolInItsHome) {
    const auto script = home.path() / "fake-collab.sh";
    {
        // The inner block closes the stream, so the script is complete on disk before it is run.
        std::ofstream out(script);
        // The arguments are --json, --device, d, --, login, s, c, so $7 is the code "c" and the
        // token becomes t-c. The config lands in fc only if the runner sets COLLAB_HOME to that
        // folder.
        out << "#!/bin/sh\nprintf '{\"server\":\"s\",\"token\":\"t-%s\"}' \"$7\" > \"$COLLAB_HOME/config.json\"\n"
               "echo '{\"ok\":true}'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home.path() / "fc");
    std::ofstream(home.path() / "fc" / "config.json.tmp-41") << "{}";
    std::ofstream(home.path() / "fc" / "config.json.bak") << "{}";
    qm::testing::ScopedEnv tool{"QUILLMARK_FIRM_COLLAB_CLI", script.string()};
    const auto args = build_firm_collab_cli_args({"--device", "d"}, {"login", "s", "c"});
    auto r = default_firm_collab_services().run_login(home.path() / "fc", args, std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(firm_collab_cli_ok(r->stdout_text));
    EXPECT_EQ(r->config_bytes, std::optional<std::string>(R"({"server":"s","token":"t-c"})"));
    // The earlier sign-in's temporary copy went before the run, the backup stays.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "fc" / "config.json.tmp-41"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "fc" / "config.json.bak"));
}

TEST_F(FirmCollabSigninTest, TheToolsConfigGoesWithItsTemporaryCopiesOnly) {
    const auto folder = home.path() / "tool";
    std::filesystem::create_directories(folder);
    // The second value says whether the entry must survive. What goes is config.json and names
    // that start with exactly config.json.tmp-, even with nothing after the dash; a different case
    // or a prefix in front keeps the file.
    const std::pair<const char*, bool> entries[] = {
        {"config.json", false},          {"config.json.tmp-1234", false}, {"config.json.tmp-", false},
        {"config.json.bak", true},       {"config.json.tmp", true},       {"Config.json.tmp-1", true},
        {"old-config.json.tmp-1", true}, {"account.json", true},
    };
    for (const auto& [name, kept] : entries) std::ofstream(folder / name) << "{}";
    remove_collab_tool_config(folder);
    for (const auto& [name, kept] : entries) EXPECT_EQ(std::filesystem::exists(folder / name), kept) << name;
    // Nothing there, or no folder at all, is no failure.
    remove_collab_tool_config(folder);
    remove_collab_tool_config(home.path() / "missing");
    // The call must not create the folder it was asked to tidy.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "missing"));
}

}  // namespace
}  // namespace qm::credentials
