/*
 * Exercises the search for the tool, the assembled status report and the parsers beneath it. The
 * locator and status tests work with a fake lark-cli whose sign-in data, version text and faults
 * are set before the call, while the CliStatusRules tests hand JSON or text straight to the
 * parsers and start no program. Where a whole dump is compared, key order and null entries are
 * part of what is fixed. A LogMark is set before the call whose diagnostic lines are counted.
 */
#include "foundation/feishu_base/cli_status.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::feishu_base {
namespace {

using testing::FakeLarkCli;

// Names the fake tool as the configured path, so reports made from inputs() show the source
// "configured". The data root lies under the fake's own folder.
struct Status : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    CliLocatorInputs inputs() const {
        CliLocatorInputs in;
        in.configured_path = fake.tool().string();
        in.data_root = fake.root() / "data";
        return in;
    }
};

// Adds sources to one set of inputs from the weakest to the strongest, so each step shows that the
// new one wins over those already in place.
TEST(CliLocate, FollowsTheOrderOfSources) {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    const auto data = fake.root() / "data";
    CliLocatorInputs in{.configured_path = std::nullopt, .data_root = data, .search_path = std::nullopt};
    // Nothing anywhere: missing, and require fails with its own text.
    auto none = locate_feishu_cli_with(in);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->source, FeishuCliSource::Missing);
    auto required = require_feishu_cli_with(in);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error(), "尚未安装飞书 CLI，请先在飞书协作设置中安装或配置。");
    // On the search path (relative entries skipped).
    in.search_path = "relative:" + (fake.root() / "bin").string();
    auto on_path = locate_feishu_cli_with(in);
    ASSERT_TRUE(on_path);
    EXPECT_EQ(on_path->source, FeishuCliSource::Path);
    EXPECT_EQ(on_path->path, fake.tool());
    // A managed copy comes before the search path.
    std::filesystem::create_directories(managed_cli_executable(data).parent_path());
    // Copied and not linked, because a managed tool that is a symbolic link is refused.
    std::filesystem::copy_file(fake.tool(), managed_cli_executable(data));
    auto managed = locate_feishu_cli_with(in);
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->source, FeishuCliSource::Managed);
    // The settings win; white space only counts as not configured.
    in.configured_path = "  \t";
    // The managed copy is still there, so falling back to it shows that the blank setting was
    // passed over.
    EXPECT_EQ(locate_feishu_cli_with(in)->source, FeishuCliSource::Managed);
    in.configured_path = " " + fake.tool().string() + " ";
    EXPECT_EQ(locate_feishu_cli_with(in)->source, FeishuCliSource::Configured);
    // Equality with the unpadded path shows that the spaces around the setting were trimmed.
    EXPECT_EQ(locate_feishu_cli_with(in)->path, fake.tool());
}

TEST(CliLocate, RefusesUnusableTools) {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    const auto data = fake.root() / "data";
    struct Case {
        std::string configured;
        // Empty where the configured value must be accepted.
        std::optional<std::string> error;
    };
    // A file made this way has no execute permission, so its row tests that and not mere
    // existence. The temporary stream closes at the end of the statement, so the text is written
    // before the cases run.
    std::ofstream(fake.root() / "plain") << "not a program";
    // The upper-case .CMD row shows that the ending is matched regardless of case, and that the
    // batch message comes before the one about an invalid path. The last two rows separate a file
    // that cannot be run from one that does not exist.
    const Case cases[] = {
        {"lark-cli.bat", "请配置 lark-cli.exe 可执行文件，不能使用批处理启动器。"},
        {"/opt/tools/LARK-CLI.CMD", "请配置 lark-cli.exe 可执行文件，不能使用批处理启动器。"},
        {"lark-cli", std::nullopt},  // a bare name is left to the program search
        {"bin/lark-cli", "飞书 CLI 配置路径无效，请选择实际可执行文件的完整路径。"},
        {(fake.root() / "plain").string(), "飞书 CLI 配置路径无效，请选择实际可执行文件的完整路径。"},
        {(fake.root() / "nothing").string(), "飞书 CLI 配置路径无效，请选择实际可执行文件的完整路径。"},
    };
    for (const auto& c : cases) {
        auto r = locate_feishu_cli_with({.configured_path = c.configured, .data_root = data, .search_path = {}});
        if (c.error) {
            ASSERT_FALSE(r) << c.configured;
            EXPECT_EQ(r.error(), *c.error) << c.configured;
        } else {
            ASSERT_TRUE(r) << c.configured;
            EXPECT_EQ(r->source, FeishuCliSource::Configured);
        }
    }
    // A managed copy that is a symbolic link is refused, even with a good
    // tool on the search path.
    std::filesystem::create_directories(managed_cli_executable(data).parent_path());
    // The link leads to a working tool, so the refusal rests on its being a link and not on a
    // broken target.
    std::filesystem::create_symlink(fake.tool(), managed_cli_executable(data));
    base::testing::LogMark mark;
    auto linked = locate_feishu_cli_with(
        {.configured_path = std::nullopt, .data_root = data, .search_path = (fake.root() / "bin").string()});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "卷宗台托管的飞书 CLI 文件不可用，请检查安装。");
    EXPECT_EQ(mark.lines_with("[bankruptcy-cli] status=failed code=managed_invalid").size(), 1u);
}

TEST_F(Status, NoToolAnswersMissingAndStartsNothing) {
    // Built by hand because inputs() would configure the fake tool. The empty search path gives
    // the locator nowhere else to look.
    CliLocatorInputs in{.configured_path = std::nullopt, .data_root = fake.root() / "data", .search_path = ""};
    auto s = cli_status_with(in, false);
    ASSERT_TRUE(s);
    // The version key is absent, while the other unknown fields appear as null.
    EXPECT_EQ(s->to_json().dump(),
              R"({"source":"missing","appConfigured":null,"loggedIn":null,"accountName":null,"tenantName":null,)"
              R"("appName":null,"permissions":{"contact":null,"base":null,"drive":null}})");
    // Shows that cli_status_with returned before its probes.
    EXPECT_TRUE(fake.invocations().empty());
}

TEST_F(Status, ReportsTheSignedInAccount) {
    // Two scopes in one string test the splitting at spaces. Neither begins with "contact:", which
    // is why contact is expected as false below and not as null.
    fake.sign_in({{"scope", "base:app:read drive:file:read"}});
    auto s = cli_status_with(inputs(), false);
    ASSERT_TRUE(s) << s.error();
    const Json j = s->to_json();
    EXPECT_EQ(j["source"], "configured");
    EXPECT_EQ(j["version"], "1.0.98");
    EXPECT_EQ(j["appConfigured"], true);
    EXPECT_EQ(j["loggedIn"], true);
    EXPECT_EQ(j["accountName"], "张三");
    EXPECT_EQ(j["tenantName"], Json());  // only verification fills it
    EXPECT_EQ(j["appName"], "卷台破产协作");
    EXPECT_EQ(j["permissions"].dump(), R"({"contact":false,"base":true,"drive":true})");
    auto verified = cli_status_with(inputs(), true);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->to_json()["tenantName"], "某某律师事务所");
    // Both reports ran the auth probe, but just the second asked for verification, so the count is
    // one.
    EXPECT_EQ(fake.count({"auth", "status", "--json", "--verify"}), 1u);
}

TEST_F(Status, VerificationAgainstAnotherUserKeepsOnlySourceAndVersion) {
    // Makes the API probe answer with a different open id from the one in the auth answer, which
    // leads to the IdentityChanged branch of apply_identity_check.
    fake.sign_in({{"apiOpenId", "ou_mallory"}});
    base::testing::LogMark mark;
    auto s = cli_status_with(inputs(), true);
    ASSERT_TRUE(s);
    // The sign-in had succeeded before the identity check, so the nulls here prove that fields
    // already filled were cleared.
    EXPECT_EQ(s->to_json().dump(),
              R"({"source":"configured","version":"1.0.98","appConfigured":null,"loggedIn":null,"accountName":null,)"
              R"("tenantName":null,"appName":null,"permissions":{"contact":null,"base":null,"drive":null}})");
    EXPECT_EQ(mark.lines_with("[bankruptcy-cli] status_identity_changed").size(), 1u);
}

TEST_F(Status, AHangingProbeIsStoppedAndTheOthersStillCount) {
    fake.sign_in();
    // Two parts instead of three: the probe itself succeeds, but parse_cli_version rejects the
    // text and the key is left out.
    fake.write("version.txt", "1.0");
    fake.faults(Json::parse(R"([{"match":["config","show"],"hang":true}])"));
    base::testing::LogMark mark;
    // The short limit ends the hanging config probe after 300 ms and so keeps the test quick.
    auto s = cli_status_with(inputs(), false, ProbeLimits{.limit = std::chrono::milliseconds(300)});
    ASSERT_TRUE(s);
    const Json j = s->to_json();
    EXPECT_FALSE(j.contains("version"));        // "1.0" is no version
    EXPECT_EQ(j["appConfigured"], Json());      // the sign-in answer shows no secret to judge by
    EXPECT_EQ(j["loggedIn"], true);
    // One line for the one stopped probe; the rejected version text adds none.
    EXPECT_EQ(mark.lines_with("code=status_unavailable").size(), 1u);
}

TEST(CliStatusRules, ParsesVersionsLoginsAndScopes) {
    EXPECT_EQ(parse_cli_version("lark-cli version 1.0.98\n"), "1.0.98");
    EXPECT_EQ(parse_cli_version("lark-cli version 1.0"), std::nullopt);
    EXPECT_EQ(parse_cli_version("lark-cli version v1.0.98"), std::nullopt);
    // Has two dots and so three parts, and is refused for the empty one in the middle.
    EXPECT_EQ(parse_cli_version("lark-cli version 1..98"), std::nullopt);

    // Wraps bare members, without their braces, into identities.user, so a case spells out just
    // the fields it is about.
    auto user = [](const char* fields) {
        return Json::parse(std::string(R"({"identities":{"user":{)") + fields + "}}}");
    };
    EXPECT_EQ(login_state(user(R"("available":true,"status":"ready","tokenStatus":"valid")")), true);
    EXPECT_EQ(login_state(user(R"("available":true,"status":"ready","tokenStatus":"expired")")), false);
    // Without "available" nothing is decided, however good the other two fields look.
    EXPECT_EQ(login_state(user(R"("status":"ready","tokenStatus":"valid")")), std::nullopt);
    EXPECT_EQ(login_state(user(R"("available":false)")), false);
    EXPECT_EQ(verified_login_state(user(R"("available":true,"status":"verify_failed","tokenStatus":"valid")")),
              std::nullopt);
    // The same fields satisfy login_state; what is missing is the verified flag, which the next
    // case adds.
    EXPECT_EQ(verified_login_state(user(R"("available":true,"status":"ready","tokenStatus":"valid","openId":"ou")")),
              std::nullopt);
    EXPECT_EQ(verified_login_state(
                  user(R"("available":true,"status":"ready","tokenStatus":"valid","openId":"ou","verified":true)")),
              true);

    // Scopes as an array this time. An unlisted contact scope leaves contact undecided, while
    // base, with no scope of its prefix, is plainly false.
    const auto contact_only = cli_permissions(user(R"("scope":["contact:department:read"])"));
    EXPECT_EQ(contact_only.contact, std::nullopt);
    EXPECT_EQ(contact_only.base, false);
    // The number spoils the whole list, so even the base scope that was read before it does not
    // count.
    const auto bad = cli_permissions(user(R"("scope":["base:app:read",7])"));
    EXPECT_EQ(bad.base, std::nullopt);
}

TEST(CliStatusRules, ClassifiesTheApplicationConfiguration) {
    struct Case {
        const char* json;
        CliAppConfigState state;
    };
    // The rows cover both mask characters, a secret in clear, a prefix with nothing after it, and
    // the difference between a null key and a missing one.
    const Case cases[] = {
        {R"({"appId":"cli_a1b2","appSecret":"****"})", CliAppConfigState::AppConfigured},
        {R"({"appId":"cli_a1b2","appSecret":"••••"})", CliAppConfigState::AppConfigured},
        {R"({"appId":"cli_a1b2","appSecret":"s3cret"})", CliAppConfigState::AppUndetermined},
        {R"({"appId":"cli_a1b2","appSecret":null})", CliAppConfigState::AppNotConfigured},
        {R"({"appId":"cli_","appSecret":"****"})", CliAppConfigState::AppUndetermined},
        {R"({"appId":"  "})", CliAppConfigState::AppNotConfigured},
        {R"({"appId":null})", CliAppConfigState::AppNotConfigured},
        {R"({"appSecret":"****"})", CliAppConfigState::AppUndetermined},
        {R"([1])", CliAppConfigState::AppUndetermined},
    };
    // EXPECT lets the later rows run after a failure, and the streamed JSON names the row that
    // failed.
    for (const auto& c : cases) EXPECT_EQ(classify_cli_app_config(Json::parse(c.json)), c.state) << c.json;
}

}  // namespace
}  // namespace qm::feishu_base
