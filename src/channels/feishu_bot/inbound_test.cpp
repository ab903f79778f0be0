// The bound account's messages through our real channel process and the
// Feishu fake: refusals without a grant, fixed commands with one.
#include <gtest/gtest.h>

#include <regex>

#include "channels/feishu_bot/bot.h"
#include "channels/feishu_bot/command_text.h"
#include "channels/feishu_bot/daily_loop.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "foundation/core/hash.h"
#include "fakes/fake_feishu.h"
#include "case/material_access/material_access.h"
#include "case/materials/source_view_test_support.h"

namespace qm::feishu_bot {
namespace {

using qm::testing::FakeFeishu;

// Collects the bot's log lines. The bot logs from its own threads while the test reads, so both
// sides take the mutex. has() compares whole lines, so an expected line must match to the last
// character.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Builds an environment with a real channel process, the fake as its server and the given
// database. fake and log are captured by reference and must outlive the bot made from it.
FeishuBotEnv env_for(const FakeFeishu& fake, db::V5Database& database, Log& log) {
    FeishuBotEnv env;
    // The two callbacks share this heap value, so an identity saved through one is seen by the
    // other, also after this function has returned.
    auto stored = std::make_shared<std::optional<FeishuIdentity>>();
    env.stored_identity = [stored] { return *stored; };
    env.save_stored_identity = [stored](const FeishuIdentity& who) -> std::expected<void, std::string> {
        *stored = who;
        return {};
    };
    env.runtime_exe = [] { return std::filesystem::path(QM_RUNTIME_EXE); };
    // Points the channel process at the fake's address, so its requests stay on the local test
    // server.
    env.runtime_env = [&fake] { return std::map<std::string, std::string>{{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()}}; };
    env.read_app_id = []() -> std::expected<std::optional<std::string>, std::string> { return std::string("cli_test_app"); };
    env.set_auto_start = [](bool) -> std::expected<void, std::string> { return {}; };
    env.lease_app_secret = []() -> std::expected<std::string, std::string> { return std::string("test-app-secret"); };
    env.database = database;
    env.log = [&log](const std::string& line) {
        std::lock_guard lock(log.mutex);
        log.lines.push_back(line);
    };
    return env;
}

// The message content is itself a JSON string inside the JSON body, so it has to be parsed a
// second time. A plain text has a "text" key; without one, the content is read as a card and its
// first element is taken.
std::string text_of(const FakeFeishu::Call& c) {
    auto content = nlohmann::json::parse(c.body["content"].get<std::string>());
    if (content.contains("text")) return content["text"].get<std::string>();
    return content["elements"][0]["content"].get<std::string>();  // a card's markdown
}

// Keeps new messages only. Edits of a card arrive as PATCH and are collected by
// OwnedBot::patches() instead.
std::vector<FakeFeishu::Call> sends(const FakeFeishu& fake) {
    std::vector<FakeFeishu::Call> out;
    for (auto& c : fake.calls_to("/open-apis/im/v1/messages")) {
        if (c.method == "POST") out.push_back(c);
    }
    return out;
}

// The bot online with "ou_lawyer" as its confirmed owner.
struct OwnedBot {
    // fake and log are declared before bot and so are destroyed after it; the bot's callbacks
    // refer to both until the end.
    FakeFeishu fake;
    Log log;
    db::V5Database& database = db::testing::shared_business_database();
    db::LocalIdentity who = testing::identity(database);
    std::unique_ptr<FeishuBot> bot;
    // Order matters: adjust changes the environment before it is moved into the bot, and the
    // pending identity is confirmed before start, so the first pushed message already meets a
    // bound account. EXPECT is used because the ASSERT macros return from the function and do not
    // compile in a constructor.
    explicit OwnedBot(const std::function<void(FeishuBotEnv&)>& adjust = {}) {
        fake.set_app("cli_test_app", "test-app-secret");
        auto env = env_for(fake, database, log);
        env.installation_id = who.principal.installation_id;
        if (adjust) adjust(env);
        bot = std::make_unique<FeishuBot>(std::move(env));
        bot->with_gate([](FeishuIdentityGate& g) { g.pending = FeishuIdentity{"ou_lawyer", "tenant-1"}; });
        EXPECT_TRUE(bot->confirm_binding());
        EXPECT_TRUE(bot->start());
    }
    // Reads the stored row on each call, so a revision changed by an earlier step is seen.
    RemoteChannelBinding binding() { return *load_binding_by_identity(database, "feishu", "tenant-1", "ou_lawyer"); }
    // Counts new messages and card edits together: a command answered on a card makes two, a plain
    // text reply one. Waiting for "at least n" does not prove that nothing more follows, so tests
    // also check exact numbers.
    bool wait_sends(std::size_t n) {
        return fake.wait_until([&] { return sends(fake).size() + patches().size() >= n; });
    }
    std::vector<FakeFeishu::Call> patches() {
        std::vector<FakeFeishu::Call> out;
        for (auto& c : fake.calls()) {
            if (c.method == "PATCH") out.push_back(c);
        }
        return out;
    }
};

// Returns the first column of the first row; the statement has to be stepped once before a column
// can be read.
std::int64_t count(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    auto rows = (*conn)->query(sql);
    EXPECT_TRUE(rows && *rows->step());
    return rows->column_int64(0);
}

// Four pushes lead to three replies: help, access text, access text. The fourth push repeats the
// event id "ev-free" and must add nothing.
TEST(InboundMessages, WithoutAGrantEveryRequestGetsTheAccessReply) {
    OwnedBot o;
    o.fake.push_text("ev-help", "ou_lawyer", "oc_1", "帮助");
    o.fake.push_text("ev-list", "ou_lawyer", "oc_1", "列出案件");
    o.fake.push_text("ev-free", "ou_lawyer", "oc_1", "张三案现在什么情况");
    o.fake.push_text("ev-free", "ou_lawyer", "oc_1", "张三案现在什么情况");  // redelivered
    ASSERT_TRUE(o.wait_sends(3));
    // The wait above ends at the third reply. This pause gives a wrong fourth one time to arrive
    // before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto replies = sends(o.fake);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(text_of(replies[0]), std::string(bot_help_text()));
    const std::string access = remote_refusal_reply("scope_violation", true);
    // Pins the helper to its access = true wording; without this, the two comparisons below would
    // pass for whatever text it returned.
    EXPECT_TRUE(access.starts_with("手机办案权限还没在电脑端启用"));
    EXPECT_EQ(text_of(replies[1]), access);
    EXPECT_EQ(text_of(replies[2]), access);
    EXPECT_TRUE(o.log.has("[feishu-bot] Bridge legacy 授权未通过: code=ScopeViolation"));
    EXPECT_TRUE(o.log.has("[feishu-bot] 默认 Host 权限准备失败: code=ScopeViolation"));
    // One sent row under the key of "ev-free" shows that the redelivery shared the first
    // delivery's row.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM feishu_delivery_outbox WHERE state = 'sent' AND "
                                "idempotency_key = 'feishu:ev-free:command-prompt'"),
              1);
    // The refusals come before an event is recorded, so the ledger stays empty.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM remote_event_ledger"), 0);
}

TEST(InboundMessages, WithAGrantCasesAreListedByReferenceOnACard) {
    OwnedBot o;
    const auto granted_case = testing::insert_case(o.database, o.who, "张三诉李四借款纠纷");
    // A second case left out of the grant; its name must not appear in the listing below.
    testing::insert_case(o.database, o.who, "王五合同纠纷");
    testing::grant(o.database, o.binding(), {granted_case});
    o.fake.push_text("ev-cases", "ou_lawyer", "oc_1", "列出案件");
    o.fake.push_text("ev-cases", "ou_lawyer", "oc_1", "列出案件");  // the same event again
    o.fake.push_text("ev-other", "ou_lawyer", "oc_1", "案件摘要 rbr_x");
    // Three pushes, but the repeated "ev-cases" adds no card, so two events remain with a card and
    // an edit each: 2 x 2 = 4.
    ASSERT_TRUE(o.wait_sends(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cards = sends(o.fake);
    auto updates = o.patches();
    ASSERT_EQ(cards.size(), 2u);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(cards[0].body["msg_type"], "interactive");
    EXPECT_EQ(text_of(cards[0]), "**正在读取本机卷宗台**\n\n请求已接收");
    // The result edits the first message the fake issued an id for, so the user sees one card
    // change instead of a second message.
    EXPECT_EQ(updates[0].path, "/open-apis/im/v1/messages/om_sent_1");
    const std::string listing = text_of(updates[0]);
    // Anchored at both ends, so a second case in the listing would fail the match. The reference
    // must be "rbr_" and 64 lower-case hex digits.
    EXPECT_TRUE(std::regex_search(listing, std::regex("^\\*\\*读取完成\\*\\*\n\n1\\. 张三诉李四借款纠纷（civil_commercial）\n"
                                                      "案件引用：rbr_[0-9a-f]{64}$")))
        << listing;
    // The internal case id must not reach the chat; the phone sees the opaque reference alone.
    EXPECT_EQ(listing.find(granted_case), std::string::npos);
    EXPECT_EQ(listing.find("王五"), std::string::npos);
    // A reference that was never issued: a failure card with its code.
    const std::string failed = text_of(updates[1]);
    EXPECT_EQ(failed, "**请求未完成**\n\n本机处理未完成（reference_invalid）\n\n**处理建议：** "
                      "请核对命令中的引用是否仍有效，或回到桌面重试。");
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM remote_event_ledger WHERE event_id = 'ev-cases' AND state = "
                                "'processed'"),
              1);
    // The failed command leaves a ledger row of its own, marked rejected and carrying the same
    // code as the card.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM remote_event_ledger WHERE event_id = 'ev-other' AND state = "
                                "'rejected' AND error_code = 'reference_invalid'"),
              1);
    // The log line left by the second "ev-cases": handle_bot_command returned an error, and the
    // user was told nothing.
    EXPECT_TRUE(o.log.has("[feishu-bot] Bridge legacy event 未执行: code=RevisionConflict"));

    // The grant revoked on the desktop: the next listing is refused.
    ASSERT_TRUE(revoke_write_grants(o.database, o.binding()));
    o.fake.push_text("ev-after", "ou_lawyer", "oc_1", "列出案件");
    // Waits on sends alone, because a refusal is a plain text: the two earlier cards plus this
    // reply make three.
    ASSERT_TRUE(o.fake.wait_until([&] { return sends(o.fake).size() == 3; }));
    EXPECT_EQ(text_of(sends(o.fake)[2]), remote_refusal_reply("scope_violation", true));
}

TEST(InboundMessages, WorkspacesToDosSummaryAndSearchStayInTheGrant) {
    OwnedBot o;
    const auto case_id = testing::insert_case(o.database, o.who, "张三诉李四借款纠纷");
    {
        // The quotes are part of the value, as it is pasted into the SQL text below as a literal.
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        auto conn = o.database.acquire();
        // Sets the case to revision 3 and adds three to-dos: w1 open with a due date, w2 in
        // progress without one, w3 completed. The listing further down must show w1 and w2 and
        // leave out w3.
        ASSERT_TRUE((*conn)->exec(
            "INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) VALUES ('" +
            case_id + "', '" + o.who.data_space.id + "', 3, " + t + ");" +
            "INSERT INTO work_items (id, data_space_id, case_file_id, title, status, source_revision, created_at, "
            "updated_at, due_at_raw) VALUES ('w1', '" + o.who.data_space.id + "', '" + case_id +
            "', '交证据', 'open', 1, " + t + ", '2026-01-02T00:00:00+00:00', '2026-09-29'), ('w2', '" +
            o.who.data_space.id + "', '" + case_id + "', '写代理词', 'in_progress', 1, " + t + ", " + t +
            ", NULL), ('w3', '" + o.who.data_space.id + "', '" + case_id + "', '已完成的', 'completed', 1, " + t +
            ", " + t + ", NULL)"));
    }
    const auto granted = testing::grant(o.database, o.binding(), {case_id});
    // Issues the case reference directly in the grant's snapshot, so the commands can use it
    // without first reading it out of a listing.
    auto case_ref = issue_remote_opaque_reference(o.database, o.binding(), granted.scope_snapshot_id, "case", case_id,
                                                  core::Json::object());
    ASSERT_TRUE(case_ref);
    o.fake.push_text("ev-ws", "ou_lawyer", "oc_1", "工作区");
    o.fake.push_text("ev-todos", "ou_lawyer", "oc_1", "待办");
    o.fake.push_text("ev-summary", "ou_lawyer", "oc_1", "案件摘要 " + *case_ref);
    o.fake.push_text("ev-search", "ou_lawyer", "oc_1", "搜索案件 张三案。");
    o.fake.push_text("ev-search-none", "ou_lawyer", "oc_1", "搜索案件 王五");
    // Five commands with a card and an edit each make ten. Messages are handled one at a time, so
    // updates[i] belongs to the i-th push.
    ASSERT_TRUE(o.wait_sends(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto updates = o.patches();
    ASSERT_EQ(updates.size(), 5u);
    // References are 64 hex digits after "rbr_"; shown here as "rbr_*".
    auto masked = [](const std::string& text) { return std::regex_replace(text, std::regex("rbr_[0-9a-f]{64}"), "rbr_*"); };
    // No overview report yet: title, classification and the case revision only.
    EXPECT_EQ(text_of(updates[2]), "**读取完成**\n\n张三诉李四借款纠纷\n分类：civil_commercial\n修订：3");
    // "张三案。" finds nothing as typed; without the punctuation and "案" it finds the case.
    EXPECT_EQ(masked(text_of(updates[3])), "**读取完成**\n\n张三诉李四借款纠纷\n案件引用：rbr_*");
    EXPECT_EQ(text_of(updates[4]), "**读取完成**\n\n授权范围内没有找到名称含这个关键字的案件。");
    // Just the end is compared here, so this check does not depend on what comes before the
    // assistant's workspace.
    EXPECT_TRUE(masked(text_of(updates[0])).ends_with("\n\n飞书手机助理\n工作区引用：rbr_*")) << text_of(updates[0]);
    // References differ from run to run, hence the masked comparison. A to-do without a due date
    // shows "无期限", and the completed w3 does not appear.
    EXPECT_EQ(masked(text_of(updates[1])),
              "**读取完成**\n\n交证据 [open]\n截止：2026-09-29\n待办引用：rbr_*\n\n写代理词 [in_progress]\n截止：无期限\n"
              "待办引用：rbr_*");
}

TEST(InboundMessages, ToDosAreWrittenFromThePhoneOnceAndAStaleRevisionWritesNothing) {
    OwnedBot o;
    const auto case_id = testing::insert_case(o.database, o.who, "张三诉李四借款纠纷");
    {
        auto conn = o.database.acquire();
        // Starts the case at revision 1, the base for the revision numbers checked below.
        ASSERT_TRUE((*conn)->execute("INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, "
                                     "updated_at) VALUES (?1, ?2, 1, '2026-01-01T00:00:00+00:00')",
                                     case_id, o.who.data_space.id));
    }
    const auto granted = testing::grant(o.database, o.binding(), {case_id});
    auto case_ref = issue_remote_opaque_reference(o.database, o.binding(), granted.scope_snapshot_id, "case", case_id,
                                                  core::Json::object());
    ASSERT_TRUE(case_ref);
    // Reads one text value and shows a database NULL as "<null>", so that it cannot be mistaken
    // for an empty string.
    auto value = [&](const std::string& sql) {
        auto conn = o.database.acquire();
        auto q = (*conn)->query(sql);
        EXPECT_TRUE(q && *q->step()) << sql;
        return q->column_optional_text(0).value_or("<null>");
    };
    auto masked = [](const std::string& text) { return std::regex_replace(text, std::regex("rbr_[0-9a-f]{64}"), "rbr_*"); };

    // The same message delivered twice: one to-do, one revision step, one answer.
    o.fake.push_text("ev-add", "ou_lawyer", "oc_1", "新增待办 " + *case_ref + " | 交证据 | 9月29日");
    o.fake.push_text("ev-add", "ou_lawyer", "oc_1", "新增待办 " + *case_ref + " | 交证据 | 9月29日");
    o.fake.push_text("ev-list", "ou_lawyer", "oc_1", "待办");
    ASSERT_TRUE(o.wait_sends(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Exact counts after the pause: the repeated "ev-add" produced neither a card nor an edit,
    // leaving two commands with one of each.
    ASSERT_EQ(sends(o.fake).size(), 2u);
    ASSERT_EQ(o.patches().size(), 2u);
    EXPECT_EQ(masked(text_of(o.patches()[0])), "**读取完成**\n\n已新增待办：交证据\n待办引用：rbr_*");
    // The message names no year, so the expected date comes from the same parser and today's date;
    // a fixed year would break the test later.
    const std::string due = *parse_month_day_date("9月29日", local_today());
    EXPECT_EQ(value("SELECT title || '|' || due_at_raw || '|' || status FROM work_items"), "交证据|" + due + "|open");
    // One step from 1 to 2; a to-do written twice would have moved it further.
    EXPECT_EQ(value("SELECT current_revision FROM case_domain_revisions"), "2");
    const auto listing = text_of(o.patches()[1]);
    // A reference is 68 characters long: four for "rbr_" and 64 hex digits.
    const auto todo_ref = listing.substr(listing.find("rbr_"), 68);
    EXPECT_EQ(masked(listing), "**读取完成**\n\n交证据 [open]\n截止：" + due + "\n待办引用：rbr_*");

    // Completion by the listed reference; deletion without "确认" is refused.
    o.fake.push_text("ev-done", "ou_lawyer", "oc_1", "完成待办 " + todo_ref);
    o.fake.push_text("ev-del", "ou_lawyer", "oc_1", "删除待办 " + todo_ref);
    // Four earlier sends plus two commands with a card and an edit each make eight. The refused
    // deletion gets a card as well.
    ASSERT_TRUE(o.wait_sends(8));
    EXPECT_EQ(text_of(o.patches()[2]), "**读取完成**\n\n已完成待办：交证据");
    EXPECT_EQ(text_of(o.patches()[3]), "**请求未完成**\n\n本机处理未完成（invalid_input）\n\n**处理建议：** "
                                       "请核对命令中的引用是否仍有效，或回到桌面重试。");
    // Adding the to-do led to revision 2 and completing it to 3. The refused deletion changed
    // neither the status nor the number.
    EXPECT_EQ(value("SELECT status || '|' || source_revision FROM work_items"), "completed|3");

    // The desk moves the case on between the phone's read and its write.
    {
        auto conn = o.database.acquire();
        // The trigger fires when the event is entered in the ledger, which lies between reading
        // the case revision and writing the to-do. That reproduces a change by the desk at exactly
        // that point, without relying on thread timing.
        ASSERT_TRUE((*conn)->exec("CREATE TRIGGER desk_write AFTER INSERT ON remote_event_ledger BEGIN "
                                  "UPDATE case_domain_revisions SET current_revision = current_revision + 1; END"));
    }
    o.fake.push_text("ev-stale", "ou_lawyer", "oc_1", "新增待办 " + *case_ref + " | 写代理词");
    ASSERT_TRUE(o.wait_sends(10));
    EXPECT_EQ(text_of(o.patches()[4]),
              "**请求未完成**\n\n本机处理未完成（revision_conflict）\n\n**处理建议：** "
              "请核对命令中的引用是否仍有效，或回到桌面重试。");
    // Still one to-do, revision 3 and no ledger row for "ev-stale". The trigger's own step to 4 is
    // gone too, which shows that the ledger entry and everything done with it were rolled back
    // together.
    EXPECT_EQ(value("SELECT count(*) || '|' || (SELECT current_revision FROM case_domain_revisions) || '|' || "
                    "(SELECT count(*) FROM remote_event_ledger WHERE event_id = 'ev-stale') FROM work_items"),
              "1|3|0");
}

// Three plain sentences cover one match, several matches and none. The two titles share the name
// 张三, so "张三诉李四案" fits one case and "张三案" fits both.
TEST(InboundMessages, AToDoSaidInPlainWordsFindsItsCaseByName) {
    OwnedBot o;
    std::vector<std::string> cases;
    for (const char* title : {"张三诉李四借款纠纷", "张三诉王五合同纠纷"}) {
        cases.push_back(testing::insert_case(o.database, o.who, title));
        auto conn = o.database.acquire();
        ASSERT_TRUE((*conn)->execute("INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, "
                                     "updated_at) VALUES (?1, ?2, 1, '2026-01-01T00:00:00+00:00')",
                                     cases.back(), o.who.data_space.id));
    }
    testing::grant(o.database, o.binding(), cases);
    o.fake.push_text("ev-one", "ou_lawyer", "oc_1", "给张三诉李四案新增待办，9月29日开庭");
    o.fake.push_text("ev-two", "ou_lawyer", "oc_1", "给张三案新增待办，交材料");
    o.fake.push_text("ev-none", "ou_lawyer", "oc_1", "请帮我在赵六案件添加一条待办：交材料");
    // Each sentence is answered on a card, also when the case stays unclear: 3 x 2 = 6.
    ASSERT_TRUE(o.wait_sends(6));
    const std::string due = *parse_month_day_date("9月29日", local_today());
    // The words "9月29日开庭" stay whole as the title, and the date in them is also read out as the
    // reminder date.
    EXPECT_EQ(text_of(o.patches()[0]), "**读取完成**\n\n已写入《张三诉李四借款纠纷》：9月29日开庭\n提醒日期：" + due);
    // An unclear name is answered as a completed reading that asks for more, not on the failure
    // card.
    EXPECT_EQ(text_of(o.patches()[1]), "**读取完成**\n\n匹配到多个案件，请补充更完整的案件名称。");
    EXPECT_EQ(text_of(o.patches()[2]), "**读取完成**\n\n没有找到对应案件，请补充更准确的案件名称。");
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM work_items"), 1);
    // Only the sentence that wrote a to-do leaves a ledger row; the two questions back to the user
    // record nothing.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM remote_event_ledger"), 1);
}

// A case with two recognised materials, read from the phone.
class MaterialCommands : public materials::testing::SourceViewFixture {
protected:
    qm::testing::TempDir files;
    base::V5Paths paths;
    // The base fixture is set up first because add_view relies on it, and the view directory must
    // be set before the first view is stored there.
    void SetUp() override {
        SourceViewFixture::SetUp();
        paths.source_views_dir = files.path() / "source-views";
        add_view("借条.jpg", "借条\n今借到张三人民币十万元");
        std::string long_text = "起诉状\n原告张三";
        // The text starts with two lines, and the loop adds 第3行 to 第23行. So there are 23 lines,
        // and from the third on each names its own line number, which makes the passages below
        // easy to check.
        for (int i = 3; i <= 23; ++i) long_text += "\n第" + std::to_string(i) + "行";
        add_view("起诉状.pdf", long_text);
    }
    // Registers a material, puts its file on disk and activates a view with the given text. The
    // random id in the bytes keeps two materials from having the same content, and the random
    // directory keeps their files apart.
    void add_view(const std::string& file_name, const std::string& text) {
        const std::string bytes = "bytes " + core::new_uuid_v4();
        Material m = add_material("卷一/" + file_name, bytes, "text", 1, std::nullopt, file_name);
        const auto on_disk = files.path() / "m" / core::new_uuid_v4();
        std::filesystem::create_directories(on_disk.parent_path());
        ASSERT_TRUE(core::atomic_replace_file(on_disk, bytes));
        activate_read_direct_view(paths.source_views_dir, m, on_disk, text);
    }
    // An adjust hook for OwnedBot that supplies the reader of recognised texts. It copies paths
    // into the callback, so the reader does not refer back to the fixture.
    std::function<void(FeishuBotEnv&)> reading() {
        return [this](FeishuBotEnv& env) {
            env.read_recognised_text = [p = paths](std::string_view ref) { return material_access::read_source_view_text(p, ref); };
        };
    }
};

TEST_F(MaterialCommands, MaterialsAreListedSearchedAndQuotedByReference) {
    OwnedBot o(reading());
    const auto granted = testing::grant(o.database, o.binding(), {case_id});
    auto case_ref = issue_remote_opaque_reference(o.database, o.binding(), granted.scope_snapshot_id, "case", case_id,
                                                  core::Json::object());
    ASSERT_TRUE(case_ref);
    auto masked = [](const std::string& text) { return std::regex_replace(text, std::regex("rbr_[0-9a-f]{64}"), "rbr_*"); };
    o.fake.push_text("ev-list", "ou_lawyer", "oc_1", "列出材料 " + *case_ref);
    o.fake.push_text("ev-search", "ou_lawyer", "oc_1", "检索材料 " + *case_ref + " 张三");
    // Leaves out the keyword, which the search needs; expected is an invalid_input card, not a
    // listing of every line.
    o.fake.push_text("ev-empty", "ou_lawyer", "oc_1", "检索材料 " + *case_ref);
    ASSERT_TRUE(o.wait_sends(6));
    EXPECT_EQ(masked(text_of(o.patches()[0])),
              "**读取完成**\n\n借条.jpg（verified）\n材料引用：rbr_*\n\n起诉状.pdf（verified）\n材料引用：rbr_*");
    const std::string found = text_of(o.patches()[1]);
    EXPECT_EQ(masked(found), "**读取完成**\n\n今借到张三人民币十万元\n行 2-2\n引用：rbr_*\n\n原告张三\n行 2-2\n引用：rbr_*");
    EXPECT_EQ(text_of(o.patches()[2]), "**请求未完成**\n\n本机处理未完成（invalid_input）\n\n**处理建议：** "
                                       "请核对命令中的引用是否仍有效，或回到桌面重试。");

    // The first citation read back; a passage of 21 lines is the most one reference may name.
    const auto citation = found.substr(found.find("rbr_"), 68);
    const std::string markdown_ref = text("SELECT v.markdown_ref FROM source_views v JOIN material_observations o ON "
                                          "o.document_link_id = v.document_link_id WHERE o.file_name = '起诉状.pdf'");
    const std::string link = text("SELECT document_link_id FROM material_observations WHERE file_name = '起诉状.pdf'");
    // Issues a citation for a chosen line range directly, since a search here cites single lines
    // and could not reach the length limit.
    auto cite = [&](int from, int to) {
        return *issue_remote_opaque_reference(o.database, o.binding(), granted.scope_snapshot_id, "citation", link,
                                              core::Json{{"case_id", case_id}, {"markdown_ref", markdown_ref},
                                                         {"line_start", from}, {"line_end", to}});
    };
    o.fake.push_text("ev-read", "ou_lawyer", "oc_1", "读取片段 " + citation);
    o.fake.push_text("ev-21", "ou_lawyer", "oc_1", "读取片段 " + cite(3, 23));
    o.fake.push_text("ev-22", "ou_lawyer", "oc_1", "读取片段 " + cite(3, 24));
    // Six sends from the first three commands plus six from these three make twelve.
    ASSERT_TRUE(o.wait_sends(12));
    EXPECT_EQ(text_of(o.patches()[3]), "**读取完成**\n\n行 2-2\n今借到张三人民币十万元");
    const std::string passage = text_of(o.patches()[4]);
    // Checks the beginning and the end, so a passage cut short or shifted by one line at either
    // side would fail.
    EXPECT_TRUE(passage.starts_with("**读取完成**\n\n行 3-23\n第3行\n第4行\n")) << passage;
    EXPECT_TRUE(passage.ends_with("\n第23行")) << passage;
    EXPECT_EQ(text_of(o.patches()[5]), "**请求未完成**\n\n本机处理未完成（reference_invalid）\n\n**处理建议：** "
                                       "请核对命令中的引用是否仍有效，或回到桌面重试。");
}

TEST_F(MaterialCommands, ATextThatCannotBeReadIsNotDescribed) {
    // The grant and the reference are valid here, so the missing reader is the only thing that can
    // make the search fail.
    OwnedBot o;  // no reader of recognised texts
    const auto granted = testing::grant(o.database, o.binding(), {case_id});
    auto case_ref = issue_remote_opaque_reference(o.database, o.binding(), granted.scope_snapshot_id, "case", case_id,
                                                  core::Json::object());
    o.fake.push_text("ev-search", "ou_lawyer", "oc_1", "检索材料 " + *case_ref + " 张三");
    ASSERT_TRUE(o.wait_sends(2));
    // The user gets a failure card with the code "internal". An empty result would wrongly say
    // that the material does not contain the word.
    EXPECT_EQ(text_of(o.patches()[0]), "**请求未完成**\n\n本机处理未完成（internal）\n\n**处理建议：** "
                                       "请核对命令中的引用是否仍有效，或回到桌面重试。");
}

// Sends the same content twice, then a second content whose first attempt fails. The content
// decides whether a report counts as already sent.
TEST(InboundMessages, TheDailyReportIsSentOncePerContent) {
    OwnedBot o;
    auto sent = o.bot->send_daily_report("manual", "📊 **每日案件汇报** A");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, (core::Json{{"state", "sent"}}));
    EXPECT_EQ(*o.bot->send_daily_report("manual", "📊 **每日案件汇报** A"), (core::Json{{"state", "already_sent"}}));
    // A definitive refusal is reported with its code; the same report later goes out under a retry key.
    o.fake.fail_next_send(230002);
    auto failed = o.bot->send_daily_report("manual", "B");
    // A refusal by the server is still a value, with state "failed" and an error code. The error
    // side of the result is used when nothing could be tried, as after stop() below.
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["state"], "failed");
    EXPECT_FALSE((*failed)["errorCode"].get<std::string>().empty());
    EXPECT_EQ(*o.bot->send_daily_report("manual", "B"), (core::Json{{"state", "sent"}}));
    // The failed row keeps its key, so the second attempt at "B" is stored as a row of its own
    // under the retry prefix.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM feishu_delivery_outbox WHERE delivery_kind = 'daily_report' AND "
                                "idempotency_key LIKE 'daily-report-retry:%' AND state = 'sent'"),
              1);
    // Three requests reached the fake: A, the refused B and the repeated B. The second A was
    // answered from the outbox without a request.
    EXPECT_EQ(sends(o.fake).size(), 3u);
    ASSERT_TRUE(o.bot->stop());
    EXPECT_EQ(o.bot->send_daily_report("manual", "C").error(), "机器人未启动，请在内测功能→手机联动（飞书）中启动机器人。");
}

TEST(InboundMessages, TheDailyLoopSendsOnceAtTheChosenTime) {
    OwnedBot o;
    // The deleter does nothing because OwnedBot already owns the bot; a normal deleter would
    // destroy it twice.
    std::shared_ptr<FeishuBot> shared(o.bot.get(), [](FeishuBot*) {});
    // Given as local time, so the test does not depend on the time zone of the machine it runs on.
    core::ManualClock clock(*core::from_local(2026, 9, 1, 7, 59, 40));
    std::vector<std::int64_t> slept;
    std::vector<std::string> logged;
    // No time is configured, which means 08:00. The sleep callback records the seconds and moves
    // the manual clock on, so the loop's waits take no real time.
    DailyReportLoopEnv env{shared, o.database, [] { return std::optional<std::string>(); },
                           [&](std::chrono::seconds s) {
                               slept.push_back(s.count());
                               clock.advance(s);
                           },
                           [&](const std::string& l) { logged.push_back(l); }, &clock};
    // Carries the last logged schedule from one cycle to the next; the second cycle below must
    // therefore not log it again.
    std::string last;
    run_daily_report_cycle(env, last);
    // 20 s to 08:00: still a 30 s wait; then the send and the two pauses.
    EXPECT_EQ(slept, (std::vector<std::int64_t>{30, 61, 60}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "[feishu-daily-report] 计划时间=08:00，下次发送=2026-09-01 08:00:00");
    ASSERT_EQ(sends(o.fake).size(), 1u);
    EXPECT_TRUE(text_of(sends(o.fake)[0]).starts_with("📊 **每日案件汇报**\n📅 "));
    // The key holds the date, so a given day has one scheduled report.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM feishu_delivery_outbox WHERE idempotency_key = "
                                "'scheduled-daily-report:2026-09-01' AND state = 'sent'"),
              1);
    // The next cycle aims at tomorrow 08:00.
    slept.clear();
    run_daily_report_cycle(env, last);
    // The first cycle started 20 s before 08:00 and waited 30 + 61 + 60 = 151 s, so it ended 131 s
    // after 08:00. The next 08:00 is therefore 86,400 - 131 = 86,269 s away.
    EXPECT_EQ(slept.front(), 86'400 - 131);  // from 08:02:11
    EXPECT_EQ(logged.size(), 1u);  // the same time is logged once
    EXPECT_EQ(sends(o.fake).size(), 2u);
    EXPECT_EQ(daily_report_time(std::string("21:30")).hour, 21u);
    // An hour out of range and a text that is no time both fall back to 8 o'clock instead of
    // stopping the loop.
    EXPECT_EQ(daily_report_time(std::string("25:00")).hour, 8u);
    EXPECT_EQ(daily_report_time(std::string("早上")).hour, 8u);
}

TEST(InboundMessages, TheDailyLoopLogsAFailedDeliveryByItsClassOnly) {
    OwnedBot o;
    std::shared_ptr<FeishuBot> shared(o.bot.get(), [](FeishuBot*) {});
    core::ManualClock clock(*core::from_local(2026, 9, 1, 7, 0, 0));
    std::vector<std::string> logged;
    // Uses a configured time of 07:30 with the clock at 07:00, so this also covers a schedule
    // other than the default.
    DailyReportLoopEnv env{shared, o.database, [] { return std::optional<std::string>("07:30"); },
                           [&](std::chrono::seconds s) { clock.advance(s); },
                           [&](const std::string& l) { logged.push_back(l); }, &clock};
    o.fake.fail_next_send(230002);
    std::string last;
    run_daily_report_cycle(env, last);
    // The first line is the planned time, the second the failure. The cycle itself returns
    // normally.
    ASSERT_EQ(logged.size(), 2u);
    // The line names the class of the error; the server's code 230002 and the report text do not
    // appear in it.
    EXPECT_EQ(logged[1], "[feishu-daily-report] operation=scheduled_delivery failed:error_type=request_failed");
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM feishu_delivery_outbox WHERE idempotency_key = "
                                "'scheduled-daily-report:2026-09-01' AND state = 'failed'"),
              1);
}

}  // namespace
}  // namespace qm::feishu_bot

namespace qm::feishu_bot {
namespace {

// Follows one chat through opening a conversation, opening it again, a redelivery, a bad reference
// and a question while a task waits. The expected send totals build on each other, so the order of
// the steps must be kept.
TEST(GovernedMessages, OpeningAConversationFromThePhoneEndsOnItsCard) {
    OwnedBot o;
    const auto granted_case = testing::insert_case(o.database, o.who, "张三诉李四借款纠纷");
    const auto grant = testing::grant(o.database, o.binding(), {granted_case});
    const auto workspace = *find_mobile_assistant_workspace(o.database, o.binding().data_space_id).value();
    // Issues a workspace reference whose case_id is null, that is, one not tied to a case.
    const auto ref = issue_remote_opaque_reference(o.database, o.binding(), grant.scope_snapshot_id, "workspace",
                                                   workspace, core::Json{{"case_id", nullptr}});
    ASSERT_TRUE(ref);
    o.fake.push_text("ev-open", "ou_lawyer", "oc_1", "新建对话 " + *ref);
    ASSERT_TRUE(o.wait_sends(2));
    ASSERT_EQ(sends(o.fake).size(), 1u);
    // A governed request first gets a card saying it is queued, since a worker runs it later; the
    // edit that follows carries the result.
    EXPECT_EQ(text_of(sends(o.fake)[0]), "**已进入卷宗台任务队列**\n\n请求已持久化，等待本机执行");
    const std::string done = text_of(o.patches()[0]);
    EXPECT_TRUE(std::regex_search(done, std::regex("^\\*\\*任务完成\\*\\*\n\n对话已建立，可继续使用引用：rbr_[0-9a-f]{64}$")))
        << done;
    // The reply alone could be wrong, so the database is checked for one conversation joined to
    // the chat's mapping.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM remote_transport_conversations m JOIN workbench_conversations c "
                                "ON c.id = m.workbench_conversation_id WHERE c.title = '远程对话'"),
              1);

    // The chat is open already; the same message again changes nothing.
    o.fake.push_text("ev-again", "ou_lawyer", "oc_1", "新建对话 " + *ref);
    ASSERT_TRUE(o.wait_sends(3));
    // A new event for a chat that is already open is refused with a plain text, not a card. The
    // grant exists, hence the access = false wording.
    EXPECT_EQ(text_of(sends(o.fake)[1]), remote_refusal_reply("scope_violation", false));
    // Repeats the first event id. "ev-later" is pushed after it on purpose: messages are handled
    // in order, so once its reply arrives the repeat has been dealt with too.
    o.fake.push_text("ev-open", "ou_lawyer", "oc_1", "新建对话 " + *ref);
    o.fake.push_text("ev-later", "ou_lawyer", "oc_1", "查询进度 rbr_x");
    ASSERT_TRUE(o.wait_sends(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Two sends for the opening, one refusal, and one reply to "ev-later" make four; the repeated
    // event added none.
    EXPECT_EQ(sends(o.fake).size() + o.patches().size(), 4u);
    EXPECT_EQ(text_of(sends(o.fake)[2]), remote_refusal_reply("reference_invalid", false));
    // Refused and repeated messages leave nothing in the queue; the one row is the opening task.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM remote_task_queue"), 1);

    // A task of the chat still waits: a new question is turned away with the busy reply.
    {
        const RemoteTaskCommand waiting{RemoteTaskKind::QueryRunProgress, "ev-waiting", "rbr_x", 1, {}, {}};
        const std::string payload = encode_remote_task_command(waiting);
        auto conn = o.database.acquire();
        // Puts the waiting task into the table directly, so no worker is started for it and it
        // stays queued. The binding and the mapping are taken from the chat's single row, and the
        // hash is computed from the payload stored beside it.
        ASSERT_TRUE((*conn)->execute(
            "INSERT INTO remote_task_queue (id, binding_id, binding_revision, scope_snapshot_id, "
            "transport_conversation_mapping_id, event_id, task_kind, payload_hash, command_payload_json, approval_state, "
            "state, created_at, updated_at) SELECT ?1, m.binding_id, m.binding_revision, ?2, m.id, 'ev-waiting', "
            "'query_run_progress', ?3, ?4, 'not_required', 'queued', ?5, ?5 FROM remote_transport_conversations m",
            core::new_uuid_v4(), grant.scope_snapshot_id, core::sha256_hex(payload), payload, core::now_rfc3339()));
    }
    // A free question is refused before a worker is spawned, so the waiting row is still there
    // when it is counted below.
    o.fake.push_text("ev-busy", "ou_lawyer", "oc_1", "帮我看看证据");
    ASSERT_TRUE(o.wait_sends(5));
    EXPECT_EQ(text_of(sends(o.fake)[3]), remote_refusal_reply("conversation_busy", false));
    EXPECT_TRUE(text_of(sends(o.fake)[3]).starts_with("上一个任务还在跑。"));
    // The finished opening task and the inserted one; the question that was turned away added no
    // third row.
    EXPECT_EQ(count(o.database, "SELECT count(*) FROM remote_task_queue"), 2);
    EXPECT_TRUE(o.log.has("[feishu-bot] governed command reservation 拒绝: code=ConversationBusy"));
}

}  // namespace
}  // namespace qm::feishu_bot
