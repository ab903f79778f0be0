/*
 * Drives the six commands through a command table against a temporary knowledge base, the turn's
 * database and a scripted legal-data port. The fixture seeds one answer with six sources in a
 * fixed order, and the tests read plan items by that order. Background work does not start by
 * itself: spawn stores the task and run_tasks executes it, so a test can look at a batch while it
 * still counts as running. The open and close hooks record what they were given and succeed. A
 * second managed state built over the same fixture plays the restarted program.
 */
#include "tools/web_recheck/commands.h"

#include <gtest/gtest.h>

#include "tools/citation_preview/citation_test_support.h"
#include "law/local_kb/local_kb_test_support.h"
#include "foundation/settings/v5_settings.h"
#include "tools/web_recheck/web_recheck_test_support.h"

namespace qm::web_recheck {
namespace {

using citation_preview::testing::CompletedTurn;
using citation_preview::testing::q;
using namespace testing;

// The arguments of a lookup by law name and article number. The scripted port gets its fresh
// articles under these, while the cached ones are stored under an id such as R1_585.
Json by_name(const std::string& ftnum) { return Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", ftnum}}; }

class RecheckCommands : public ::testing::Test {
protected:
    // The order of the tool events fixes the order of the plan's items: 0 to 2 are the cached
    // articles 585 to 587, 3 the law database article, 4 the one fetched in the turn, 5 the
    // historical one. The state is composed before the port gets its scripts; that works because
    // the services hand out the same shared port.
    void SetUp() override {
        paths_ = local_kb::testing::configure_kb_root(kb_.root.string());
        register_web_recheck_commands(table_);
        compose(state_);
        // What the answer's tools read: three cached articles, one article of
        // the law database, one fetched in the turn, one historical version.
        for (const auto& [no, ftnum] : {std::pair{585, "第五百八十五条"}, {586, "第五百八十六条"}, {587, "第五百八十七条"}}) {
            const std::string id = "R1_" + std::to_string(no);
            // 585 is cached as 旧文本585 and answered as 新文本, so a re-check finds it changed. The
            // answers for 586 and 587 repeat the cached text.
            kb_.cache("get_law_article", Json{{"id", id}}, article(id, "旧文本" + std::to_string(no)));
            const auto r = law_receipt(id, no);
            turn_.tool_event(execution_payload("get_law_article", r, from_cache()).dump());
            port_->script("get_law_article", by_name(ftnum), article(id, no == 585 ? "新文本" : "旧文本" + std::to_string(no)));
        }
        auto lawdb = law_receipt("x", 1);
        // The target id is made from law name, article and date, and there is no service id. The
        // plan lists this item as one of the local law database that is not checked online.
        lawdb.targetId = citation_receipts::law_db_target_id("中华人民共和国民法典", 1, "", "2021-01-01");
        lawdb.sourceId.reset();
        lawdb.lawSource = "local";
        Json lawdb_exec = execution_payload("law_db_get_article", lawdb);
        turn_.tool_event(lawdb_exec.dump());
        turn_.tool_event(execution_payload("get_law_article", law_receipt("R9_2", 2),
                                           Json{{"result_preview", {{"retrieval_source", "external"}}}})
                             .dump());
        auto old = law_receipt("R1_3", 3);
        old.historical = true;
        turn_.tool_event(execution_payload("get_law_article", old, from_cache()).dump());
    }
    // Takes the state as a parameter so that a test can compose a second one. That one reads the
    // same database and paths, but its WebRecheckState is new and knows no batch.
    void compose(commands::ManagedState& state) {
        state.manage(std::make_shared<db::V5Database>(CompletedTurn::database()));
        state.manage(std::make_shared<base::V5Paths>(paths_));
        state.manage(std::make_shared<WebRecheckState>());
        auto services = std::make_shared<WebRecheckServices>();
        // Records session and run as session/run and hands out the one scripted port, so opened_
        // tells how many runs were opened.
        services->open_run = [this](const std::string&, const std::string& session, const std::string&,
                                    const std::string& run) -> std::expected<std::shared_ptr<RecheckLegalDataPort>, std::string> {
            opened_.push_back(session + "/" + run);
            return std::shared_ptr<RecheckLegalDataPort>(port_);
        };
        // Keeps the final state given for a run, such as completed, and reports success.
        services->close_run = [this](const std::string&, std::string_view s) -> std::expected<void, std::string> {
            closed_.push_back(std::string(s));
            return {};
        };
        // Holds the task back until run_tasks, which leaves a started batch in the running state.
        services->spawn = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
        state.manage(services);
    }
    // Fills in the turn's own space, session and run where a test leaves them out. An id the test
    // gives is kept, which is how the refusals for another space, session or run are reached.
    commands::CommandAnswer call(const std::string& name, Json args, const commands::ManagedState* state = nullptr) {
        for (const char* k : {"dataSpaceId", "sessionId", "runId"})
            if (!args.contains(k)) args[k] = std::string(k) == "dataSpaceId" ? turn_.space : std::string(k) == "sessionId" ? turn_.session : turn_.run;
        return commands::call_command(table_, state ? *state : state_, {name, commands::CommandPayload::json(args), {}});
    }
    // Error text or JSON in one string, so refusals and answers can be compared alike; an answer
    // with neither gives an empty string.
    static std::string text(const commands::CommandAnswer& a) {
        return a.error() ? a.error()->text() : (a.json() ? a.json()->dump() : std::string());
    }
    // A failed command is recorded by EXPECT and does not end the test; without JSON the caller
    // goes on with a null value.
    Json ok(const std::string& name, Json args) {
        auto a = call(name, std::move(args));
        EXPECT_FALSE(a.error()) << name << ": " << text(a);
        return a.json() ? *a.json() : Json();
    }
    // The list is moved out before the loop, so a task that spawns another adds to a fresh tasks_
    // and cannot disturb the iteration; the new one waits for the next call.
    void run_tasks() {
        auto tasks = std::move(tasks_);
        tasks_.clear();
        for (auto& t : tasks) t();
    }
    // Loads the settings document, changes the one value and writes it back, so the other settings
    // stay. A failed ASSERT leaves this helper but not the test that called it.
    void set_limit(std::optional<std::uint32_t> limit) {
        auto doc = settings::load_v5_settings(paths_, base::AppVariant::Stable);
        ASSERT_TRUE(doc);
        settings::ensure_migrated(*doc).knowledge.yuandian_monthly_credit_limit = limit;
        ASSERT_TRUE(settings::update_v5_settings(paths_, base::AppVariant::Stable, *doc));
    }
    // Books n credits as already spent: a succeeded connector call of this turn and its cost
    // record, tied by the shared id. Both carry the current time, so the amount falls into this
    // month's usage.
    void use_credits(std::int64_t n) {
        const std::string id = core::new_uuid_v4(), now = core::now_rfc3339();
        CompletedTurn::exec("INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, connector_id, "
                            "state, created_at, updated_at) VALUES (" + q(id) + ", " + q(turn_.run) + ", " + q(turn_.session) +
                            ", 't', " + q(core::new_uuid_v4()) + ", 'builtin.yuandian', 'succeeded', " + q(now) + ", " + q(now) + ")",
                            "connector_invocations");
        CompletedTurn::exec("INSERT INTO connector_cost_records (id, connector_invocation_id, metering_kind, reserved_units, "
                            "actual_units, recorded_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(id) +
                            ", 'discrete_credit', NULL, " + std::to_string(n) + ", " + q(now) + ")",
                            "connector_cost_records");
    }

    TempKb kb_;
    base::V5Paths paths_;
    CompletedTurn turn_;
    commands::CommandTable table_;
    commands::ManagedState state_;
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    std::vector<std::function<void()>> tasks_;
    std::vector<std::string> opened_, closed_;
};

TEST_F(RecheckCommands, ThePlanListsEverySourceWithItsStatus) {
    set_limit(std::nullopt);
    const Json plan = ok("web_recheck_plan_v5", Json::object());
    EXPECT_EQ(plan["runId"], turn_.run);
    ASSERT_EQ(plan["items"].size(), 6u);
    const Json& first = plan["items"][0];
    EXPECT_EQ(first["status"], "reviewable");
    EXPECT_EQ(first["estimatedCredits"], 2);
    EXPECT_EQ(first["fetchedAt"], core::format_local_date(core::system_clock_instance().now()));
    EXPECT_EQ(plan["items"][3]["statusText"], "本机法条库，不联网复核");
    EXPECT_EQ(plan["items"][4]["statusText"], "本轮已联网");
    EXPECT_EQ(plan["items"][5]["statusText"], "历史版本，不复核");
    EXPECT_EQ(plan["usage"], Json::parse(R"({"used":0,"limit":null})"));
    set_limit(100);
    use_credits(95);
    EXPECT_EQ(ok("web_recheck_plan_v5", Json::object())["usage"], Json::parse(R"({"used":95,"limit":100})"));

    // Refusals before any plan is built.
    const std::string running = turn_.add_run("running", 2);
    EXPECT_EQ(text(call("web_recheck_plan_v5", Json{{"runId", running}})), "引用不存在、轮次尚未完成或不属于当前会话");
    EXPECT_EQ(text(call("web_recheck_plan_v5", Json{{"dataSpaceId", "other"}})), "拒绝跨数据空间复核");
    // Without a knowledge base the cached items cannot be compared.
    local_kb::testing::configure_kb_root(std::nullopt);
    EXPECT_EQ(ok("web_recheck_plan_v5", Json::object())["items"][0]["statusText"], "本机知识库不可用");
}

TEST_F(RecheckCommands, ARunIsCheckedStartedPolledAndRemembered) {
    set_limit(100);
    use_credits(95);
    const std::string k585 = "law:R1_585", k586 = "law:R1_586", k587 = "law:R1_587";
    // The rows also fix the order of the checks. 61 copies of one key hit the size limit before
    // the duplicate check, and a repeated unknown key is called a duplicate before it is looked
    // up. law:R9_2 was fetched online in the turn and is not reviewable. Three items at up to 2
    // credits make 6, and 95 + 6 = 101 passes the limit of 100.
    struct Refusal {
        Json keys;
        std::string text;
    } refusals[] = {
        {Json::array(), "请至少勾选一条"},
        {Json(std::vector<std::string>(61, k585)), "一次最多复核 60 条"},
        {Json::array({k585, k585}), "勾选里有重复的条目"},
        {Json::array({"law:gone", "law:gone"}), "勾选里有重复的条目"},
        {Json::array({k585, "law:R9_2"}), "所选条目已不可复核，请重新打开清单"},
        {Json::array({k585, k586, k587}), "本月元典积分将超过上限（已用 95，本次最多 6，上限 100）"},
    };
    for (const auto& r : refusals) EXPECT_EQ(text(call("web_recheck_run_v5", Json{{"itemKeys", r.keys}})), r.text);
    // A refused start must not leave an opened run behind.
    EXPECT_TRUE(opened_.empty());

    // Two items need at most 4 credits, and 95 + 4 = 99 stays within 100.
    const Json batch = ok("web_recheck_run_v5", Json{{"itemKeys", Json::array({k585, k586})}});
    ASSERT_TRUE(batch.is_string());
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_TRUE(opened_[0].starts_with(turn_.session + "/"));
    // The batch holds the answer from the moment it is started, although its task still waits in
    // tasks_.
    EXPECT_EQ(text(call("web_recheck_run_v5", Json{{"itemKeys", Json::array({k587})}})), "这条回答正在复核，请等它结束");

    Json status = ok("web_recheck_status_v5", Json{{"batchId", batch}});
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["items"][0]["status"], "pending");
    EXPECT_FALSE(status.contains("finishedAt"));
    // A batch id is not enough: the run must match too, and a mismatch gets the same text as an
    // expired batch.
    EXPECT_EQ(text(call("web_recheck_status_v5", Json{{"batchId", batch}, {"runId", "other"}})),
              "复核批次已过期，请重新打开复核");
    EXPECT_EQ(text(call("web_recheck_cancel_v5", Json{{"batchId", batch}, {"sessionId", "other"}})), "复核批次已过期");

    run_tasks();
    status = ok("web_recheck_status_v5", Json{{"batchId", batch}});
    EXPECT_EQ(status["state"], "finished");
    EXPECT_EQ(status["items"][0]["status"], "changed");
    EXPECT_EQ(status["items"][0]["apply"], "cache");
    EXPECT_EQ(status["items"][1]["status"], "unchanged");
    // Checked before the apply, so the one entry belongs to the batch's own run.
    EXPECT_EQ(closed_, std::vector<std::string>{"completed"});
    const Json applied = ok("web_recheck_apply_v5", Json{{"batchId", batch}, {"itemKeys", Json::array({k585})}});
    EXPECT_EQ(applied["results"][0]["ok"], true);

    // After a restart: the batch is gone, the receipts and the plan's history stay.
    commands::ManagedState restarted;
    compose(restarted);
    EXPECT_EQ(text(call("web_recheck_status_v5", Json{{"batchId", batch}}, &restarted)), "复核批次已过期，请重新打开复核");
    const auto receipts = call("web_recheck_receipt_v5", Json::object(), &restarted);
    ASSERT_TRUE(receipts.json());
    // The call names no batch, so the receipt is found by the run; one batch has left one receipt.
    ASSERT_EQ(receipts.json()->size(), 1u);
    EXPECT_EQ((*receipts.json())[0]["batchId"], batch);
    EXPECT_EQ((*receipts.json())[0]["state"], "finished");
    const auto plan = call("web_recheck_plan_v5", Json::object(), &restarted);
    ASSERT_TRUE(plan.json()) << text(plan);
    EXPECT_EQ((*plan.json())["items"][0]["lastStatus"], "changed");
    EXPECT_EQ((*plan.json())["items"][0]["applied"], true);
    EXPECT_EQ((*plan.json())["items"][1]["lastStatus"], "unchanged");
    EXPECT_EQ((*plan.json())["items"][1]["applied"], false);
    // A run never re-checked has no receipts.
    const std::string other = turn_.add_run("completed", 3);
    EXPECT_EQ(text(call("web_recheck_receipt_v5", Json{{"runId", other}}, &restarted)), "[]");
}

}  // namespace
}  // namespace qm::web_recheck
