#include "foundation/feishu_base/feishu_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "foundation/feishu_base/feishu_links.h"
#include "foundation/base/log_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::feishu_base {
namespace {

using testing::FakeLarkCli;

// fake is declared before ctx because ctx takes the tool path from it. run() points at the
// fixture's ctx, so a test that changes the path or the length of a second before calling run()
// affects that run.
struct Runner : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};

    std::expected<Json, FeishuCliError> run(CliArgs args, std::uint64_t limit = 45) {
        CliInvocation inv{.args = std::move(args), .context = &ctx, .working_folder = fake.work()};
        inv.time_limit_secs = limit;
        return run_lark_cli(inv);
    }
};

// A data key holding null is a valid answer, while an absent key is an error. A bot identity is
// Forbidden yet Ambiguous, whereas ok:false with a permission error is Rejected, with exit=0 in
// its detail although no exit code is passed in.
TEST(FeishuEnvelope, UnwrapsOnlyUserAnswers) {
    EXPECT_EQ(*unwrap_cli_envelope(Json::parse(R"({"ok":true,"identity":"user","data":null})")), Json());
    auto missing = unwrap_cli_envelope(Json::parse(R"({"ok":true,"identity":"user"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "飞书 CLI 返回缺少数据。");
    auto bot = unwrap_cli_envelope(Json::parse(R"({"ok":true,"identity":"bot","data":{}})"));
    ASSERT_FALSE(bot);
    EXPECT_EQ(bot.error().error_class, ReadStatus::Forbidden);
    EXPECT_EQ(bot.error().phase, RequestPhase::Ambiguous);
    auto refused = unwrap_cli_envelope(Json::parse(R"({"ok":false,"error":{"type":"permission"}})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().phase, RequestPhase::Rejected);
    EXPECT_EQ(refused.error().detail, "exit=0 type=permission subtype= code=none");
}

TEST(FeishuClassify, TellsRefusalsFromFailures) {
    struct Case {
        const char* stderr_text;
        std::optional<int> exit;
        ReadStatus cls;
        RequestPhase phase;
        bool tenant;
        std::optional<std::int64_t> code;
        const char* detail;
    };
    const std::string sixty(60, 's');
    // The pairs mark the edges of the rules. 403.0 is not an integer and counts as no code,
    // "Permission" with a capital is not the known type, and 500 is kept as a code without
    // becoming a refusal. The last case has no "error" wrapper and no exit code, and its type is
    // still recognised.
    const Case cases[] = {
        {R"({"error":{"subtype":"cross_tenant","code":1}})", 1, ReadStatus::Forbidden, RequestPhase::Rejected, true, 1,
         "exit=1 type= subtype=cross_tenant code=1"},
        {"plain text", 2, ReadStatus::Failed, RequestPhase::Ambiguous, false, std::nullopt,
         "exit=2 type= subtype= code=none"},
        {R"({"error":{"code":403.0}})", 1, ReadStatus::Failed, RequestPhase::Ambiguous, false, std::nullopt,
         "exit=1 type= subtype= code=none"},
        {R"({"error":{"type":"Permission"}})", 1, ReadStatus::Failed, RequestPhase::Ambiguous, false, std::nullopt,
         "exit=1 type=Permission subtype= code=none"},
        {R"({"error":{"code":99991663}})", 1, ReadStatus::Forbidden, RequestPhase::Rejected, false, 99991663,
         "exit=1 type= subtype= code=99991663"},
        {R"({"error":{"code":500}})", 1, ReadStatus::Failed, RequestPhase::Ambiguous, false, 500,
         "exit=1 type= subtype= code=500"},
        {R"({"type":"authorization"})", std::nullopt, ReadStatus::Forbidden, RequestPhase::Rejected, false,
         std::nullopt, "exit=none type=authorization subtype= code=none"},
    };
    for (const auto& c : cases) {
        const FeishuCliError e = classify_cli_failure(c.stderr_text, c.exit);
        EXPECT_EQ(e.error_class, c.cls) << c.stderr_text;
        EXPECT_EQ(e.phase, c.phase) << c.stderr_text;
        EXPECT_EQ(e.tenant_mismatch, c.tenant) << c.stderr_text;
        EXPECT_EQ(e.code, c.code) << c.stderr_text;
        EXPECT_EQ(e.detail, c.detail) << c.stderr_text;
    }
    // A long subtype is cut in the detail but compared whole.
    const FeishuCliError long_sub =
        classify_cli_failure(R"({"error":{"subtype":")" + sixty + R"("}})", 1);
    // Of the 60 characters given, the detail keeps 40.
    EXPECT_EQ(long_sub.detail, "exit=1 type= subtype=" + std::string(40, 's') + " code=none");
}

TEST(FeishuClassify, RecognisesReadTimeouts) {
    // Builds an error from its detail text alone, which shows that the timeout test reads the type
    // and subtype back out of that string.
    auto with = [](const char* detail, ReadStatus cls = ReadStatus::Failed) {
        FeishuCliError e;
        e.detail = detail;
        e.error_class = cls;
        return is_read_timeout(e);
    };
    // This is the form run_lark_cli writes when it stops the tool at its limit.
    EXPECT_TRUE(with("timeout_secs=45"));
    EXPECT_TRUE(with("exit=1 type=timeout subtype= code=none"));
    EXPECT_TRUE(with("exit=1 type= subtype=request_timeout code=none"));
    // The type has to match as a whole word; a longer word that begins with "timeout" does not
    // count.
    EXPECT_FALSE(with("exit=1 type=timeouts subtype= code=none"));
    // The permission type makes this a refusal, and a refusal is no read timeout even when its
    // subtype says so.
    EXPECT_FALSE(is_read_timeout(classify_cli_failure(R"({"error":{"type":"permission","subtype":"request_timeout"}})", 1)));
}

TEST(FeishuClassify, ExtractsTheToolsOwnMessage) {
    // A message that is not a string gives nothing rather than its JSON text.
    EXPECT_EQ(extract_cli_error_message(R"({"error":{"message":5}})"), std::nullopt);
    const std::string long_message(5000, 'm');
    const auto cut = extract_cli_error_message(R"({"error":{"message":")" + long_message + R"("}})");
    ASSERT_TRUE(cut);
    // The limit is in bytes: 5000 come in and at most 4000 may come out.
    EXPECT_LE(cut->size(), 4000u);
}

// "login" turning into "status" and the absence of "secret" are the point here: later arguments
// must not reach the label.
TEST(FeishuRunnerLabel, KeepsTheFirstTwoArguments) {
    EXPECT_EQ(cli_invocation_label({"auth", "login", "--device-code", "x"}), "auth status");
    EXPECT_EQ(cli_invocation_label({"base", "+table-list", "--base-token", "secret"}), "base +table-list");
    EXPECT_EQ(cli_invocation_label({"--version"}), "--version");
    EXPECT_EQ(cli_invocation_label({}), "");
}

TEST_F(Runner, OutputCapIsExactlyOneMebibyte) {
    // The first rule applies once, so the first run gets exactly the cap and the second falls
    // through to the rule with one byte more.
    fake.faults(Json::parse(R"([{"match":["big"],"times":1,"stdout_bytes":1048576},
                                {"match":["big"],"stdout_bytes":1048577}])"));
    auto ok = run({"big"});
    ASSERT_TRUE(ok) << ok.error().message;
    // The output is one JSON string, so two of the 1048576 bytes are its quotes, leaving 1048574
    // characters.
    EXPECT_EQ(ok->get<std::string>().size(), 1048574u);
    auto over = run({"big"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "飞书 CLI 输出超过安全大小，读取已停止。");
}

TEST_F(Runner, AnswersAndFailuresAreClassified) {
    fake.faults(Json::parse(R"([
        {"match":["empty"]},
        {"match":["denied"],"exit":1,"stderr":"{\"error\":{\"type\":\"authorization\"}}"},
        {"match":["tenant"],"exit":1,"stderr":"{\"error\":{\"subtype\":\"wrong_tenant\"}}"},
        {"match":["server"],"exit":1,"stderr":"{\"error\":{\"code\":500}}"},
        {"match":["stdout-only"],"exit":1,"stdout":"{\"error\":{\"type\":\"permission\"}}"}])"));
    // This rule prints nothing and exits with 0, so the failure comes from parsing empty output
    // and not from the exit code.
    auto empty = run({"empty"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "飞书 CLI 返回格式无法识别，请检查 CLI 版本。");
    auto denied = run({"denied"});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().error_class, ReadStatus::Forbidden);
    EXPECT_EQ(denied.error().phase, RequestPhase::Rejected);
    auto tenant = run({"tenant"});
    ASSERT_FALSE(tenant);
    EXPECT_TRUE(tenant.error().tenant_mismatch);
    auto server = run({"server"});
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().phase, RequestPhase::Ambiguous);
    EXPECT_EQ(server.error().code, 500);
    // Only stderr is classified. The permission error printed on stdout is ignored, so the run
    // counts as Failed with an empty type instead of Forbidden.
    auto stdout_only = run({"stdout-only"});
    ASSERT_FALSE(stdout_only);
    EXPECT_EQ(stdout_only.error().error_class, ReadStatus::Failed);
    EXPECT_EQ(stdout_only.error().detail, "exit=1 type= subtype= code=none");
    // The notifier stays quiet: the answer is pure JSON.
    fake.sign_in();
    auto status = run({"auth", "status", "--json"});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["identity"], "user");
    // The child has to run in the working folder of the invocation, not in that of the test
    // process.
    EXPECT_EQ(fake.invocations().back().cwd, fake.work().string());
}

TEST_F(Runner, AHangingToolIsKilledAtItsLimit) {
    // 45 × 5 ms makes a real limit of 225 ms.
    ctx.second = std::chrono::milliseconds(5);  // 45 "seconds" pass in a moment
    fake.faults(Json::parse(R"([{"match":["hang"],"hang":true}])"));
    base::testing::LogMark mark;
    auto hung = run({"hang"});
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message, "飞书调用超时，写入结果须先回查，不能直接重复提交。");
    // The detail names the configured 45, not the time that really passed, so it is the same
    // whatever a second lasts.
    EXPECT_EQ(hung.error().detail, "timeout_secs=45");
    EXPECT_TRUE(is_read_timeout(hung.error()));
    EXPECT_EQ(mark.lines_with("lark_cli_failed cli=\"hang\" error_class=Failed phase=Ambiguous").size(), 1u);
}

// Nothing was started, so the phase is NotLaunched instead of Ambiguous. The run still writes both
// of its log lines, one with success=false and one with the error's phase.
TEST_F(Runner, ASpawnFailureIsNotLaunched) {
    ctx.tool_path = (fake.root() / "missing" / "lark-cli").string();
    base::testing::LogMark mark;
    auto r = run({"--version"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().phase, RequestPhase::NotLaunched);
    EXPECT_EQ(r.error().message, "无法启动飞书 CLI，请检查安装及设置中的可执行文件路径。");
    ASSERT_TRUE(r.error().detail);
    EXPECT_TRUE(r.error().detail->starts_with("spawn_failed io_kind=")) << *r.error().detail;
    EXPECT_EQ(mark.lines_with("success=false").size(), 1u);
    EXPECT_EQ(mark.lines_with("phase=NotLaunched").size(), 1u);
}

TEST_F(Runner, ABaseUnderDeletionIsNeverSent) {
    const std::string token = "bascnRunnerGuard1";
    mark_base_deleting(token);
    // The same token is named once by flag and once inside a canonical link, as the runner finds
    // it by a different route in each.
    auto r = run({"base", "+table-list", "--base-token", token});
    auto by_url = run({"base", "+url-resolve", "--url", "https://x.feishu.cn/base/" + token});
    // Names the same marked token, but deletion mode skips the check; otherwise the deletion
    // itself could never be sent.
    CliInvocation del{.args = {"base", "+table-list", "--base-token", token, "--as", "user", "--format", "json"},
                      .context = &ctx,
                      .working_folder = fake.work()};
    del.deletion_mode = true;
    fake.base(token, Json::parse(R"({"tables":[]})"));
    // Made after the two refused runs, because those do log a finished line and would spoil the
    // check below.
    base::testing::LogMark mark;
    auto passed = run_lark_cli(del);
    // The deletion request writes none of the runner's log lines.
    EXPECT_TRUE(mark.lines_with("lark_cli_finished").empty());
    // Done before the first ASSERT, which would leave the test on failure and keep the token
    // marked for the rest of the process.
    unmark_base_deleting(token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "这张飞书表正在删除或已删除，请先查询删除结果。");
    EXPECT_EQ(r.error().phase, RequestPhase::NotLaunched);
    ASSERT_FALSE(by_url);
    EXPECT_TRUE(passed) << passed.error().message;
    // The single table listing is the deletion-mode run; the refused one never reached the tool.
    EXPECT_EQ(fake.count({"base", "+table-list"}), 1u);
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 0u);
    // A trailing flag names no token; a non-canonical link names none either.
    auto trailing = run({"base", "+table-list", "--base-token"});
    // Only the launch matters here: the count rises from 1 to 2, so the run was not refused. Its
    // outcome is left unchecked.
    EXPECT_EQ(fake.count({"base", "+table-list"}), 2u);
    (void)trailing;
}

TEST_F(Runner, PacedRunsStartTwoHundredMillisecondsApart) {
    fake.sign_in();
    // All three runs share this one context and so one lock. Its first slot is the moment of
    // creation, which puts the planned starts at about 0, 200 and 400 ms.
    const FeishuCliContext paced = paced_cli_context(ctx);
    auto one = [&] {
        CliInvocation inv{.args = {"auth", "status", "--json"}, .context = &paced, .working_folder = fake.work()};
        return run_lark_cli(inv);
    };
    // Separate threads make the runs compete for slots; called one after another, they could be
    // spaced by their own duration alone.
    auto a = std::async(std::launch::async, one);
    auto b = std::async(std::launch::async, one);
    auto c = std::async(std::launch::async, one);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(c.get());
    auto runs = fake.invocations();
    ASSERT_EQ(runs.size(), 3u);
    std::vector<long long> at;
    for (auto& r : runs) at.push_back(r.at_ms);
    // The order in which the threads win their slots is not fixed, so only the sorted times give
    // meaningful gaps.
    std::sort(at.begin(), at.end());
    // The stand-in notes its start once its process is up, so one start-up
    // slower than the next shortens a gap as seen here (by tens of
    // milliseconds under a sanitizer); the two gaps together still show the
    // 200 ms spacing, and neither is close to none.
    EXPECT_GE(at[2] - at[0], 340);
    EXPECT_GE(at[1] - at[0], 120);
    EXPECT_GE(at[2] - at[1], 120);
}

TEST(FeishuLinks, AcceptsOnlyOfficialLinksAndCanonicalBaseTokens) {
    // The two expectations are separate: a link can pass the check and still yield no token, as
    // the wiki link does, while a refused link never yields one.
    struct Case {
        std::string link;
        std::optional<std::string> error;  // of check_feishu_link
        std::optional<std::string> token;  // of base_token_from_canonical_link
    };
    const std::string refused = "只接受飞书或 Lark 官方 HTTPS 资源链接。";
    // Each link differs from an accepted one in a single respect where possible. U+3000 is trimmed
    // like a space, the trailing slash makes the id invalid, and a bare "#" is enough to lose the
    // token.
    const Case cases[] = {
        {"https://x.feishu.cn/base/bascnA1", std::nullopt, "bascnA1"},
        {"  https://x.feishu.cn/base/bascnA1\u3000", std::nullopt, "bascnA1"},
        {"https://feishu.cn/base/Workspace", std::nullopt, "Workspace"},
        {"https://x.feishu.cn/base/workspace", std::nullopt, std::nullopt},
        {"https://x.feishu.cn/base/add", std::nullopt, std::nullopt},
        {"https://x.feishu.cn/base/bascnA1/", std::nullopt, std::nullopt},
        {"https://x.feishu.cn/base/bascnA1?table=t", std::nullopt, std::nullopt},
        {"https://x.feishu.cn/base/bascnA1#", std::nullopt, std::nullopt},
        {"https://x.feishu.cn:443/base/bascnA1", std::nullopt, std::nullopt},  // not its own serialisation
        {"https://X.feishu.cn/base/bascnA1", std::nullopt, std::nullopt},
        {"https://x.larkoffice.com/wiki/abc", std::nullopt, std::nullopt},
        {"https://xfeishu.cn/base/b", refused, std::nullopt},
        {"http://x.feishu.cn/base/b", refused, std::nullopt},
        {"https://u@x.feishu.cn/base/b", refused, std::nullopt},
        {"https://x.feishu.cn:8443/base/b", refused, std::nullopt},
        {"not a link", "飞书链接格式无效。", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string link = c.link;
        auto checked = check_feishu_link(link);
        if (c.error) {
            ASSERT_FALSE(checked) << link;
            EXPECT_EQ(checked.error(), *c.error) << link;
        } else {
            EXPECT_TRUE(checked) << link;
        }
        // Compared for refused links too, so a host or scheme that fails the check cannot still
        // produce a token.
        EXPECT_EQ(base_token_from_canonical_link(link), c.token) << link;
    }
    // 256 is the last length allowed and 257 the first refused.
    EXPECT_TRUE(is_valid_feishu_id(std::string(256, 'a')));
    EXPECT_FALSE(is_valid_feishu_id(std::string(257, 'a')));
    EXPECT_FALSE(is_valid_feishu_id(""));
    EXPECT_FALSE(is_valid_feishu_id("a.b"));
    // Not one character but three UTF-8 bytes, each outside the ASCII ranges allowed.
    EXPECT_FALSE(is_valid_feishu_id("表"));
}

TEST(FeishuArgs, BuildsTheToolsExactVectors) {
    FeishuQuery page = FeishuQuery::of(FeishuQuery::Kind::ReadRecordPage);
    // The largest 64-bit unsigned value shows that the offset is printed in full and never passes
    // through a signed type.
    page.base_token = "b";
    page.table_id = "t";
    page.offset = 18446744073709551615ull;
    page.output = "p.ndjson";
    page.field_ids = {"f1"};
    EXPECT_EQ(build_query_args(page),
              (CliArgs{"base", "+record-list", "--base-token", "b", "--table-id", "t", "--offset",
                       "18446744073709551615", "--limit", "2000", "--format", "ndjson", "--output", "p.ndjson",
                       "--field-id", "f1", "--as", "user"}));
    FeishuOperation get;
    get.kind = FeishuOperation::Kind::ReadRecords;
    get.base_token = "b";
    get.table_id = "t";
    get.record_id = "r";
    // Set on purpose although the expected vector has no filter: a read of a single record ignores
    // it.
    get.filter_json = "{}";
    get.output = "o";
    EXPECT_EQ(build_operation_args(get), (CliArgs{"base", "+record-get", "--base-token", "b", "--table-id", "t",
                                                  "--record-id", "r", "--format", "ndjson", "--output", "o", "--as",
                                                  "user"}));
    FeishuOperation upload;
    upload.kind = FeishuOperation::Kind::UploadAttachment;
    upload.local_path = "-x.pdf";
    // The "./" in front keeps a file name that begins with a dash from being read as a flag.
    EXPECT_EQ(build_operation_args(upload)[11], "./-x.pdf");
    FeishuQuery link = FeishuQuery::of(FeishuQuery::Kind::ResolveLink);
    // The query string makes the link non-canonical, so no Base token may be taken from it.
    link.link = "https://x.feishu.cn/base/b?x=1";
    EXPECT_EQ(query_base_token(link), std::nullopt);
}

TEST_F(Runner, ARecordFileThatGrowsTooLargeOrTurnsIntoAFolderStopsTheRun) {
    // The tool never ends by itself, so within the 45-second limit only the watch can stop the
    // run.
    fake.faults(Json::parse(R"([{"match":["base","+record-list"],"hang":true}])"));
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
    };
    // The cap is 10 bytes, so 11 are one too many. The folder and the link are refused for what
    // they are, whatever their size.
    const Case cases[] = {
        {"grown", [](const std::filesystem::path& p) { std::ofstream(p) << std::string(11, 'r'); }},
        {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(fake.tool(), p); }},
    };
    for (const auto& c : cases) {
        // Each case has its own file name, so what one leaves behind cannot trip the watch of the
        // next.
        const auto record = fake.work() / (std::string(c.name) + ".ndjson");
        CliInvocation inv{.args = {"base", "+record-list"}, .context = &ctx, .working_folder = fake.work()};
        inv.record_file = record;
        inv.record_cap = 10;
        // Earlier cases add to the count, so the loop below waits for a rise over this value. The
        // file therefore changes only once the tool is running.
        const auto before = fake.count({"base", "+record-list"});
        auto pending = std::async(std::launch::async, [&] { return run_lark_cli(inv); });
        while (fake.count({"base", "+record-list"}) == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c.change(record);
        // Waits for the run to end while inv, which the other thread uses by reference, still
        // exists.
        auto r = pending.get();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, "飞书记录文件超过安全大小，读取已停止。") << c.name;
    }
}

}  // namespace
}  // namespace qm::feishu_base
