/*
 * Drives run_feishu_operation against a fake tool and checks which guard stops an operation and
 * whether the tool was started. StandInScope records the questions it gets, so the tests see how
 * far the checks went as well as the final message. The Pipeline fixture signs a user in, supplies
 * canned answers for two write commands and counts tool runs. A separate table test covers
 * is_valid_email without the fixture.
 */
#include "foundation/feishu_base/feishu_write.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/feishu_base/feishu_identity_test_support.h"
#include "foundation/feishu_base/feishu_links.h"

namespace qm::feishu_base {
namespace {

using K = FeishuOperation::Kind;

// The canned envelope both write commands answer with; its "ok" lets the run count as a success.
const char* kOkAnswer = R"({"ok":true,"identity":"user","data":{"done":true}})";

// A scope that admits what the test lets it, and remembers what it was asked.
struct StandInScope final : FeishuWriteScope {
    // Unset means admitted; a set text becomes the message of the refusal.
    std::optional<std::string> base_refusal, admit_refusal;
    bool bound = false;
    std::optional<std::string> bound_account;
    // Mutable because the overridden checks are const. Entries stand in call order, which the
    // tests compare exactly.
    mutable std::vector<std::string> asked;

    WriteCheck check_base(const std::string& base_token) const override {
        // Noted before the refusal is decided, so a refusing call appears in the list as well.
        asked.push_back("base " + base_token);
        if (base_refusal) return std::unexpected(request_not_launched(*base_refusal));
        return {};
    }
    WriteCheck admit(const FeishuOperation&, const FeishuCliContext&, const std::filesystem::path&) const override {
        asked.push_back("admit");
        if (admit_refusal) return std::unexpected(request_not_launched(*admit_refusal));
        return {};
    }
    bool needs_bound_principal() const override { return bound; }
    std::optional<std::string> account() const override { return bound_account; }
};

struct Pipeline : testing::FeishuIdentityFixture {
    // The two fingerprints differ only in the open id, so a mismatch between them comes from the
    // user alone.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    const std::string bob = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_bob");

    void SetUp() override {
        FeishuIdentityFixture::SetUp();
        fake.sign_in();
        // The two commands match the two kinds of write that the cases below expect to succeed: a
        // record write and a member share.
        fake.faults(nlohmann::ordered_json::array(
            {{{"match", {"base", "+record-batch-create"}}, {"stdout", kOkAnswer}},
             {{"match", {"drive", "+member-add"}}, {"stdout", kOkAnswer}}}));
    }
    // Every operation names the same Base, which is why the expected lists below all read "base
    // bPipelineBase".
    static FeishuOperation op(K kind, std::string member = {}) {
        FeishuOperation o;
        o.kind = kind;
        o.base_token = "bPipelineBase";
        o.table_id = "tblA";
        o.member = std::move(member);
        o.json = R"({"records":[]})";
        return o;
    }
    // Counts runs by their first argument, so a read that starts with "base" would count too. The
    // size test keeps args[0] valid when a run had no arguments.
    std::size_t tool_writes() {
        std::size_t n = 0;
        for (const auto& inv : fake.invocations())
            if (inv.args.size() > 1 && (inv.args[0] == "base" || inv.args[0] == "drive")) ++n;
        return n;
    }
};

// Each case is stopped by one guard or by none. The `asked` list shows where: empty without a
// scope, only the Base question when a member argument is bad, and both questions when the refusal
// comes from admit or from the identity check after it.
TEST_F(Pipeline, AWriteRunsOnlyWithinAScopeThatAdmitsIt) {
    struct Case {
        const char* what;
        bool scoped;
        // Adjusts the scope and the case's own context before the run.
        std::function<void(StandInScope&, FeishuCliContext&)> shape;
        FeishuOperation operation;
        std::optional<std::string> refusal;  // none: the tool runs
        std::vector<std::string> asked;      // what the scope was asked
        bool principal_changed = false;      // the refusal says the user or account changed
    };
    const auto none = [](StandInScope&, FeishuCliContext&) {};
    const Case cases[] = {
        {"no scope", false, none, op(K::WriteRecords), "此调用没有绑定经授权的写入范围，未执行写入。", {}},
        {"the Base refused", true, [](StandInScope& s, FeishuCliContext&) { s.base_refusal = "不可用。"; },
         op(K::WriteRecords), "不可用。", {"base bPipelineBase"}},
        {"the write refused", true, [](StandInScope& s, FeishuCliContext&) { s.admit_refusal = "不在范围内。"; },
         op(K::WriteRecords), "不在范围内。", {"base bPipelineBase", "admit"}},
        {"a bad address", true, none, op(K::AddMemberByEmail, "a@localhost"), "邮箱格式不正确，未执行分享。",
         {"base bPipelineBase"}},
        {"a bad member id", true, none, op(K::AddMemberByOpenId, "u_1"), "飞书成员身份无效，未执行邀请。",
         {"base bPipelineBase"}},
        {"no bound principal", true, [](StandInScope& s, FeishuCliContext&) { s.bound = true; },
         op(K::WriteRecords), "写入未绑定原确认用户，已停止操作。", {"base bPipelineBase", "admit"}},
        {"another principal", true,
         [&](StandInScope& s, FeishuCliContext& c) {
             // The signed-in user is alice, so a context bound to bob is refused, but only after
             // the scope has admitted the write.
             s.bound = true;
             c.principal = FeishuPrincipal{bob, "ou_bob", "李四"};
         },
         op(K::WriteRecords), "飞书用户已变化，请用原确认用户重新连接并核对结果。", {"base bPipelineBase", "admit"}, true},
        {"another account", true, [&](StandInScope& s, FeishuCliContext&) { s.bound_account = bob; },
         op(K::WriteRecords), "飞书账号已变化，已停止写入。", {"base bPipelineBase", "admit"}, true},
        {"the bound principal", true,
         [&](StandInScope& s, FeishuCliContext& c) {
             // Principal and account both match the signed-in user, so this case gets through the
             // two identity comparisons and launches.
             s.bound = true;
             s.bound_account = alice;
             c.principal = FeishuPrincipal{alice, "ou_alice", "张三"};
         },
         op(K::WriteRecords), std::nullopt, {"base bPipelineBase", "admit"}},
        {"a member share", true, none, op(K::AddMemberByEmail, "li.si@example.cn"), std::nullopt,
         {"base bPipelineBase", "admit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake's list of runs grows from case to case, so each case is judged by the
        // difference.
        const std::size_t before = tool_writes();
        // A fresh copy per case keeps a principal set by one case out of the next.
        FeishuCliContext context = ctx;
        auto scope = std::make_shared<StandInScope>();
        c.shape(*scope, context);
        // In the "no scope" case the scope object exists but is not attached, so its list has to
        // stay empty.
        if (c.scoped) context.write_scope = scope;
        bool launched = false;
        auto result = run_feishu_operation(fake.work(), c.operation, context, launched);
        EXPECT_EQ(scope->asked, c.asked);
        if (c.refusal) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *c.refusal);
            EXPECT_EQ(result.error().principal_changed, c.principal_changed);
            // Holds for a changed principal too: the user is checked before the launch, so nothing
            // was sent.
            EXPECT_EQ(result.error().phase, RequestPhase::NotLaunched);
            EXPECT_FALSE(launched);
            EXPECT_EQ(tool_writes(), before);
        } else {
            EXPECT_TRUE(result) << result.error().message;
            EXPECT_TRUE(launched);
            // Exactly one more run: a write is not repeated, and the identity lookups are not
            // counted.
            EXPECT_EQ(tool_writes(), before + 1);
        }
    }
}

// First a read succeeds on a context without a scope, then a deletion mark stops both a read and a
// write on the same Base.
TEST_F(Pipeline, AReadNeedsNoScopeAndABaseUnderDeletionIsNotTouched) {
    // One record in "tblA", the table that op() names, which gives the records_count of 1 below.
    fake.base("bPipelineBase", {{"tables", {{{"table_id", "tblA"}, {"name", "项目"}}}},
                         {"records", {{"tblA", {{{"record_id", "rec1"}}}}}}});
    FeishuOperation read = op(K::ReadRecords);
    // A record read writes its page to this name inside the working folder.
    read.output = "page.ndjson";
    bool launched = false;
    auto answer = run_feishu_operation(fake.work(), read, ctx, launched);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["records_count"], 1);
    EXPECT_TRUE(launched);

    mark_base_deleting("bPipelineBase");
    FeishuCliContext context = ctx;
    // Attached only to show that it is not consulted: the deletion guard comes before check_base.
    auto scope = std::make_shared<StandInScope>();
    context.write_scope = scope;
    for (const FeishuOperation& o : {read, op(K::WriteRecords)}) {
        // Reset by hand, since the run only ever sets the flag and the read above left it true.
        launched = false;
        auto refused = run_feishu_operation(fake.work(), o, context, launched);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "这张飞书表正在删除或已删除，请先查询删除结果。");
        EXPECT_FALSE(launched);
    }
    // The mark is not tied to the context or the scope, so it is lifted here; left in place it
    // could refuse later operations on this Base.
    unmark_base_deleting("bPipelineBase");
    EXPECT_TRUE(scope->asked.empty());
}

TEST(FeishuMembers, ChecksEmailAddresses) {
    // The long cases sit just past a bound: 65 characters before "@example.cn" make 76 in all,
    // within the 254 allowed, so the local part's limit of 64 refuses them; a label of 64 letters
    // exceeds the 63 allowed.
    const std::pair<std::string, bool> cases[] = {
        {"li.si+case@example.cn", true},
        {"a@b.co", true},
        {std::string(245, 'a') + "@example.cn", false},
        {std::string(65, 'a') + "@example.cn", false},
        {".a@example.cn", false},
        {"-a@example.cn", false},
        {"a.@example.cn", false},
        {"a..b@example.cn", false},
        {"a@localhost", false},
        {"a@example.c", false},
        {"a@example.c1", false},
        {"a@-example.cn", false},
        {"a@example-.cn", false},
        {"a@" + std::string(64, 'b') + ".cn", false},
        {"a@example.cn.", false},
        {"a@b@example.cn", false},
        {"张@example.cn", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_email(text), valid) << text;
}

}  // namespace
}  // namespace qm::feishu_base
