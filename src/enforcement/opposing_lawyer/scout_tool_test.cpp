// The scouting tool: its binding, arguments and case class checked before
// any search, the opponent chosen from the case overview, the user's side,
// and the card.
#include "enforcement/opposing_lawyer/scout_tool.h"

#include <gtest/gtest.h>

#include "agent/agent_tools/card_receipts.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::opposing_lawyer {
namespace {

using host_tools::HostToolError;
using host_tools::ToolCallContext;

// One fixed time for the inserted rows, so that no test depends on the wall clock.
constexpr const char* kAt = "2026-01-01T00:00:00+00:00";

// Builds the body of a search reply. The total the service claims and the rows it delivers are
// given separately, so a test can claim more than it hands over, such as 300 cases with 50 rows.
Json page(std::uint32_t total, const std::vector<Json>& rows) {
    Json r = Json::object();
    r["total"] = total;
    r["data"] = rows;
    return r;
}

// Makes n rows that differ only in their id: rows_of("l", 3) gives l0, l1 and l2. The value of
// spcx decides whether the rows count towards a score. The tests below expect 一审 and 二审 rows to be
// counted and 执行 rows to be left out.
std::vector<Json> rows_of(const std::string& prefix, int n, const std::string& spcx = "一审") {
    std::vector<Json> out;
    for (int i = 0; i < n; ++i) {
        Json r = Json::object();
        r["id"] = prefix + std::to_string(i);
        r["spcx"] = spcx;
        r["ay"] = "买卖合同纠纷";
        r["jafs"] = "判决";
        out.push_back(std::move(r));
    }
    return out;
}

// Makes one overview row for an agent. The law firm travels in the address field: the tests below
// expect this value back as the opponent's firm. An empty address means that the firm is unknown.
OverviewRow contact(const std::string& name, bool ours, const std::string& address = "") {
    Json p = Json::object();
    p["name"] = name;
    p["role"] = "委托诉讼代理人";
    p["is_our_side"] = ours;
    p["address"] = address;
    return OverviewRow{"party_contacts", name, p};
}

class ScoutTool : public ::testing::Test {
protected:
    // The business database is shared between tests, so each test works in a space and under a
    // principal of its own.
    std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
    std::shared_ptr<const db::V5Database> database;
    // What the fake service answers, by lawyer name; every request kept.
    std::map<std::string, std::function<std::expected<CapabilityReply, std::string>(const Json&)>> answers;
    std::vector<Json> requests;
    // What the fake context read returns. It is copied at the time of the call, so a test may
    // replace it between two calls.
    std::vector<OverviewRow> rows;
    ScoutCaseContext case_context{"买卖合同纠纷", "北京市海淀区人民法院"};
    // Counts the calls of the fake context read, which lets a test show that a refusal came before
    // it.
    int context_reads = 0;
    // Shared with the environment by pointer, so a change made through the fixture reaches a tool
    // that is already built.
    std::shared_ptr<settings::V5Settings> run_settings = std::make_shared<settings::V5Settings>();
    // Stays empty unless a test fills it. With it empty, the card addresses the user as 你.
    std::optional<settings::V5Settings> stored;

    void SetUp() override {
        database = std::make_shared<const db::V5Database>(db::testing::shared_business_database());
        // The space goes in first because the principal's row names it in data_space_id.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kAt + "');" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kAt + "')");
        // Created here because the card test writes through migrated-> without checking it first.
        run_settings->migrated.emplace();
    }
    void exec(const std::string& sql) { db::testing::exec_on(db::testing::shared_business_database(), sql); }
    // Adds a case and returns its id. The classification picks the other two kinds: "criminal"
    // gives matter litigation with scenario criminal, "civil_commercial" gives litigation for
    // both, and an empty string gives consultation for both.
    std::string add_case(const std::string& classification) {
        const std::string id = core::new_uuid_v4();
        // The case kinds the schema allows beside each classification.
        const std::string matter = classification.empty() ? "consultation" : "litigation";
        const std::string scenario = classification.empty() ? "consultation"
                                     : classification == "criminal" ? "criminal"
                                                                    : "litigation";
        // An empty classification is written as an unquoted NULL, which the database keeps apart
        // from an empty string. That is how a test gets an unclassified case.
        exec("INSERT INTO case_files (id, data_space_id, title, primary_classification, created_by_principal_id, "
             "created_at, updated_at, matter_kind, scenario) VALUES ('" + id + "', '" + space + "', '案件', " +
             (classification.empty() ? std::string("NULL") : "'" + classification + "'") + ", '" + principal +
             "', '" + kAt + "', '" + kAt + "', '" + matter + "', '" + scenario + "')");
        return id;
    }
    // Builds the environment around the fixture's fakes. The lambdas capture this and look at
    // answers, rows and stored when they run, so tests may change these after building a tool, but
    // the environment must not outlive the fixture.
    ScoutEnv env() {
        ScoutEnv e;
        e.gateway = [this]() -> std::expected<judge_appeals::JudgeReferenceGateway, std::string> {
            judge_appeals::JudgeReferenceGateway g;
            g.search = [this](const Json& args, const ToolCallContext&) -> host_tools::ToolResult<host_tools::ToolOutput> {
                // Recorded before the answer is looked up, so a search that fails is counted too.
                requests.push_back(args);
                // Names are matched exactly. A request without a lawyer is looked up under the
                // empty string.
                auto it = answers.find(args.value("lawyer", std::string()));
                // A lawyer without a prepared answer gets a successful empty page costing 5
                // credits. An unknown name therefore looks like a search that found nothing, not
                // like a failure.
                auto reply = it == answers.end() ? std::expected<CapabilityReply, std::string>(CapabilityReply{page(0, {}), 5})
                                                 : it->second(args);
                // A failure shows its text alone, as the service's failures do.
                if (!reply) return std::unexpected(HostToolError::coded("fake_failure", reply.error()));
                host_tools::ToolOutput out;
                // The page goes back as JSON text, and the credits go beside it, not inside it.
                out.content = reply->value.dump();
                out.credits_used = reply->credits;
                return out;
            };
            return g;
        };
        e.run_settings = run_settings;
        e.stored_settings = [this] { return stored; };
        // Ignores the database it is given. The classification that a criminal case is refused for
        // therefore has to come from the case_files row written by add_case, not from this fake.
        e.read_context = [this](const db::V5Database&, const ScoutBinding&) {
            ++context_reads;
            ScoutContextRead read;
            read.context = case_context;
            read.rows = rows;
            return read;
        };
        return e;
    }
    ToolCallContext context_of(const std::string& case_id) {
        ToolCallContext c;
        c.database = database;
        c.case_id = case_id;
        return c;
    }
    // Binds a new tool to the same case that the context names, so the binding check passes and no
    // state inside a tool carries over from one call to the next.
    host_tools::ToolResult<host_tools::ToolOutput> call(const std::string& case_id, const Json& args) {
        ScoutOpposingLawyerTool tool(ScoutBinding{space, case_id}, env());
        return tool.call(args, context_of(case_id));
    }
    // For calls that should succeed. An error is reported as a test failure and a default Json is
    // returned; tests that expect an error use call instead.
    Json call_json(const std::string& case_id, const Json& args) {
        auto out = call(case_id, args);
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out ? Json::parse(out->content) : Json();
    }
};

TEST_F(ScoutTool, AnUnboundToolOrAnotherCaseIsRefused) {
    const std::string case_id = add_case("civil_commercial");
    // Without a binding the refusal has a text of its own, while a differing case and an absent
    // case share the text below.
    ScoutOpposingLawyerTool unbound(std::nullopt, env());
    EXPECT_EQ(unbound.call(Json::object(), context_of(case_id)).error().text(),
              "内部错误:对方律师战力尚未绑定当前 Host run，拒绝执行");
    ScoutOpposingLawyerTool bound(ScoutBinding{space, case_id}, env());
    // The other case is a real row in the same space, so the refusal can only rest on the two ids
    // being different.
    EXPECT_EQ(bound.call(Json::object(), context_of(add_case("civil_commercial"))).error().text(),
              "内部错误:对方律师战力的案件与当前 Host run 不一致");
    ToolCallContext no_case = context_of(case_id);
    // A context without a case id counts as a mismatch. It does not fall back to the case the tool
    // is bound to.
    no_case.case_id.reset();
    EXPECT_EQ(bound.call(Json::object(), no_case).error().text(), "内部错误:对方律师战力的案件与当前 Host run 不一致");
    // None of the three refusals reached the fake service.
    EXPECT_TRUE(requests.empty());
}

TEST_F(ScoutTool, BadArgumentsAndNonCivilCasesAreRefusedBeforeAnySearch) {
    const std::string civil = add_case("civil_commercial");
    struct Case {
        std::string name, args, text;
    };
    // The texts are compared whole, so this table fixes the wording of the argument errors. The
    // escapes sit in raw strings and become real characters only in Json::parse. U+0085 is a
    // control character outside ASCII, so a check that looked only below U+0020 would let it
    // through.
    const std::vector<Case> cases = {
        {"extra member", R"({"lawyer_name":"王律师","court":"x"})",
         "参数错误:unknown field `court`, expected one of `lawyer_name`, `law_firm`, `include_self`"},
        {"wrong type", R"({"lawyer_name":5})", "参数错误:invalid type: integer `5`, expected a string"},
        {"flag type", R"({"include_self":"yes"})", "参数错误:invalid type: string \"yes\", expected a boolean"},
        {"81 characters", R"({"lawyer_name":")" + std::string(81, 'a') + R"("})", "参数错误:lawyer_name 过长或含控制字符"},
        {"control character", R"({"lawyer_name":"王律师","law_firm":"某某\u0085律师事务所"})",
         "参数错误:law_firm 过长或含控制字符"},
        {"line break", R"({"lawyer_name":"王\n律师"})", "参数错误:lawyer_name 过长或含控制字符"},
        {"not an object", R"([1])", "参数错误:invalid type: sequence, expected struct RawArgs"},
    };
    // Each call uses the civil case, so the classification cannot be the cause of a refusal here.
    for (const auto& c : cases) {
        auto got = call(civil, Json::parse(c.args));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), c.text) << c.name;
        EXPECT_EQ(got.error().code(), "invalid_arguments") << c.name;
    }
    EXPECT_EQ(context_reads, 0) << "arguments are checked before any read";

    // 80 characters pass; a criminal case is refused; an unclassified case is scouted.
    answers[std::string(80, 'a')] = [](const Json&) { return CapabilityReply{page(1, rows_of("r", 1)), 5}; };
    EXPECT_TRUE(call(civil, Json::parse(R"({"lawyer_name":")" + std::string(80, 'a') + R"("})")));
    // Drops the request of the 80-character name, so that the check below speaks for the criminal
    // case alone.
    requests.clear();
    auto criminal = call(add_case("criminal"), Json::parse(R"({"lawyer_name":"王律师"})"));
    ASSERT_FALSE(criminal);
    EXPECT_EQ(criminal.error().text(), "参数错误:对方律师战力目前只支持民商事案件，本案分类不符，未发起任何检索。");
    EXPECT_TRUE(requests.empty());
    // No answer is prepared for this lawyer, so no_samples can only come from the empty page. That
    // shows the unclassified case got as far as the search.
    EXPECT_EQ(call_json(add_case(""), Json::parse(R"({"lawyer_name":"王律师"})"))["status"], "no_samples");
}

TEST_F(ScoutTool, TheOpponentComesFromTheOverviewWhenNotNamed) {
    const std::string case_id = add_case("civil_commercial");
    // None, or a blank name: ask for the name.
    Json got = call_json(case_id, Json::parse(R"({"lawyer_name":"   "})"));
    // Three spaces count as no name, and rows is still empty, so the overview cannot supply one
    // either.
    EXPECT_EQ(got["status"], "need_opponent_name");
    EXPECT_EQ(got["message"],
              "本案材料里没认出对方代理律师。请用 ask_user 问律师：对方代理律师的姓名（最好带律所全称），拿到后带着 "
              "lawyer_name / law_firm 再调一次。");

    // Two different opposing agents: choose, and nothing is spent.
    rows = {contact("李律师", false, "北京甲乙律师事务所"), contact("李律师", false), contact("周律师", false),
            contact("赵律师", true)};
    // Four rows give two candidates. The two rows for 李律师 merge into one that keeps the firm found
    // in either, and 赵律师 is left out as an agent of our side.
    got = call_json(case_id, Json::object());
    EXPECT_EQ(got["status"], "choose_opponent");
    EXPECT_EQ(core::to_json_text(got["candidates"]),
              R"([{"firm":"北京甲乙律师事务所","name":"李律师"},{"firm":"","name":"周律师"}])");
    // Nothing has been cleared since the test began, so this covers the call with the blank name
    // as well.
    EXPECT_TRUE(requests.empty());

    // One agent: searched with the firm the overview names.
    rows = {contact("李律师", false, "北京甲乙律师事务所"), contact("李律师", false)};
    answers["李律师"] = [](const Json&) { return CapabilityReply{page(3, rows_of("l", 3)), 5}; };
    // The second row has no address. It neither counts as another opponent nor wipes out the firm
    // from the first.
    got = call_json(case_id, Json::object());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["lawfirm"], "北京甲乙律师事务所");
    EXPECT_EQ(got["opponent"]["firm"], "北京甲乙律师事务所");
    // With a firm known, the warning about lawyers of the same name is not added.
    EXPECT_EQ(got["opponent"]["notes"], Json::array());

    // A given name that matches no agent: no firm, and the note says so.
    requests.clear();
    got = call_json(case_id, Json::parse(R"({"lawyer_name":"钱律师"})"));
    // The rows still hold 李律师 with a firm, and that firm must not be lent to a different name.
    ASSERT_EQ(requests.size(), 1u);
    // An unknown firm is left out of the request altogether instead of being sent as an empty
    // string.
    EXPECT_FALSE(requests[0].contains("lawfirm"));
    EXPECT_EQ(got["status"], "no_samples");
    // Both zeros in the text come from the fake's default empty page.
    EXPECT_EQ(got["message"], "元典里没有查到「钱律师」可算分的诉讼案件（收录 0 件，取到 0 件，执行 / 特别程序不计）。可以请律师核对姓名和律所。");
}

TEST_F(ScoutTool, TheCardHoldsBothLawyersAndIsKeptWithoutItsNote) {
    const std::string case_id = add_case("civil_commercial");
    // The fake matches names exactly, so the spaces have to be trimmed before the search, or the
    // answer prepared for 赵律师 would not be found.
    run_settings->migrated->profile.pk_lawyer_name = " 赵律师 ";
    // The two settings serve different fields: the name searched for comes from the run's
    // settings, the display name on the card from the stored ones.
    stored.emplace();
    stored->migrated.emplace();
    stored->migrated->profile.user_display_name = "赵大状";
    // Second-instance rows count as litigation too, which gives the 2 cases checked below.
    answers["王律师"] = [](const Json&) { return CapabilityReply{page(2, rows_of("w", 2, "二审")), 5}; };
    // Costs 0 credits, so the call's total is 5 + 0 = 5.
    answers["赵律师"] = [](const Json&) { return CapabilityReply{page(1, rows_of("z", 1)), 0}; };
    auto out = call(case_id, Json::parse(R"({"lawyer_name":"王律师","law_firm":"某某律师事务所","include_self":true})"));
    ASSERT_TRUE(out) << out.error().text();
    const Json got = Json::parse(out->content);
    EXPECT_EQ(got["kind"], "lawyer_power");
    EXPECT_EQ(got["opponent"]["name"], "王律师");
    EXPECT_EQ(got["opponent"]["litigation_cases"], 2);
    EXPECT_EQ(got["self"]["name"], "赵律师");
    // The settings name no firm for the user, so the card warns that lawyers of the same name may
    // be mixed in.
    EXPECT_EQ(got["self"]["notes"], Json::array({"未填律所，可能混入同名律师"}));
    EXPECT_EQ(got["self_source"], "settings");
    EXPECT_EQ(got["self_missing_reason"], "");
    EXPECT_EQ(got["case"], Json::parse(R"({"cause":"买卖合同纠纷","court":"北京市海淀区人民法院"})"));
    EXPECT_EQ(got["credits_used"], 5);
    EXPECT_EQ(got["display_name"], "赵大状");
    EXPECT_EQ(got["assistant_note"],
              "卡片已经展示给律师。你只回一两句俏皮话，不要复述数字，不写长报告，不给胜率，不评价对方人品或执业操守。");
    EXPECT_EQ(out->credits_used, 5u);
    EXPECT_TRUE(out->credits_recorded);

    // What the dispatcher keeps as the card.
    auto card = agent_tools::lawyer_power_card_payload(out->content);
    ASSERT_TRUE(card.payload);
    // The note is an instruction to the assistant, so it stays in the tool's output but must not
    // be kept with the card.
    EXPECT_FALSE(card.payload->contains("assistant_note"));
    EXPECT_EQ((*card.payload)["opponent"], got["opponent"]);
    // The store takes the card as the scout builds it.
    auto stored = agent_tools::validate_card_payload("lawyer_power", *card.payload);
    // This stored is the local validation result, which hides the fixture's member of the same
    // name.
    EXPECT_TRUE(stored) << stored.error();
}

TEST_F(ScoutTool, TheUsersSideMayBeMissingWithoutFailingTheCall) {
    const std::string case_id = add_case("civil_commercial");
    answers["王律师"] = [](const Json&) { return CapabilityReply{page(1, rows_of("w", 1)), 5}; };
    // One round of the loop below. A null self_source means the card has no side for the user, and
    // reason is the explanation expected for that.
    struct Case {
        std::string name;
        bool include_self;
        std::vector<OverviewRow> rows;
        std::function<std::expected<CapabilityReply, std::string>(const Json&)> own_answer;
        Json self_source;
        std::string reason;
    };
    // An empty reason separates a user who did not ask from one who asked and could not be shown.
    // The run's settings hold no name here, so the user is recognised through the overview row
    // marked as ours, and the source becomes case_materials where it was settings in the card
    // test.
    const std::vector<Case> cases = {
        {"not asked", false, {}, nullptr, nullptr, ""},
        {"no name anywhere", true, {}, nullptr, nullptr,
         "没找到你的执业姓名：设置里没填，本案材料里也认不出我方代理人。去设置「必要设置」填一下「我的执业姓名」和「我的律所」。"},
        {"own agent, search failed", true, {contact("赵律师", true)},
         [](const Json&) -> std::expected<CapabilityReply, std::string> { return std::unexpected(std::string("超时")); },
         nullptr, "查你自己的案件时失败：超时"},
        {"own agent, nothing countable", true, {contact("赵律师", true)},
         [](const Json&) { return CapabilityReply{page(1, rows_of("e", 1, "执行")), 5}; }, nullptr,
         "元典里没有查到「赵律师」可算分的诉讼案件，没法算你的战力。"},
        {"own agent scored", true, {contact("赵律师", true)},
         [](const Json&) { return CapabilityReply{page(1, rows_of("z", 1)), 5}; }, "case_materials", ""},
    };
    for (const auto& c : cases) {
        rows = c.rows;
        // An answer stays in place for the later rounds. The two cases without one come first,
        // before 赵律师 has an entry.
        if (c.own_answer) answers["赵律师"] = c.own_answer;
        Json args = Json::object();
        args["lawyer_name"] = "王律师";
        args["include_self"] = c.include_self;
        // call_json also checks that the call succeeded, so a failed search for the user must end
        // up in the card as a reason and not as an error.
        const Json got = call_json(case_id, args);
        EXPECT_EQ(got["self_source"], c.self_source) << c.name;
        EXPECT_EQ(got["self_missing_reason"], c.reason) << c.name;
        EXPECT_EQ(got["self"].is_null(), c.self_source.is_null()) << c.name;
        EXPECT_EQ(got["display_name"], "你") << c.name;
    }
}

TEST_F(ScoutTool, ASearchFailureOrAMissingCapabilityFailsTheCall) {
    const std::string case_id = add_case("civil_commercial");
    answers["王律师"] = [](const Json&) -> std::expected<CapabilityReply, std::string> {
        return std::unexpected(std::string("元典调用失败:HTTP 500"));
    };
    // Matches on the end of the line, so whatever the log puts in front does not matter, and the
    // provider's own message may not follow the reason code.
    auto count_failure_lines = [] {
        const auto lines = base::recent_log_lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.ends_with("[lawyer-power] failed reason_code=lawyer_power_provider_failed");
        });
    };
    // Other tests in the same process may have logged this line already, so only the difference is
    // checked.
    const auto lines_before = count_failure_lines();
    auto got = call(case_id, Json::parse(R"({"lawyer_name":"王律师"})"));
    ASSERT_FALSE(got);
    // The provider's text comes through unchanged, but its code does not: the fake's fake_failure
    // is replaced by the tool's own code.
    EXPECT_EQ(got.error().text(), "元典调用失败:HTTP 500");
    EXPECT_EQ(got.error().code(), "lawyer_power_provider_failed");
    EXPECT_EQ(count_failure_lines(), lines_before + 1);

    // Enforcement only: nothing countable, and the user is not searched.
    answers["王律师"] = [](const Json&) { return CapabilityReply{page(300, rows_of("e", 50, "执行")), 5}; };
    requests.clear();
    const Json none = call_json(case_id, Json::parse(R"({"lawyer_name":"王律师","include_self":true})"));
    EXPECT_EQ(none["status"], "no_samples");
    // The service claims 300 cases and hands over 50 rows at a time, so the number of requests is
    // left open and only the lawyer in each is checked.
    for (const auto& r : requests) EXPECT_EQ(r["lawyer"], "王律师");

    // Here the gateway itself cannot be made. Such a failure is reported as an internal error with
    // a prefix, unlike a failed search, whose text is passed on bare.
    ScoutEnv e = env();
    e.gateway = [] {
        return std::expected<judge_appeals::JudgeReferenceGateway, std::string>(
            std::unexpected(std::string("judge reference requires case scope")));
    };
    ScoutOpposingLawyerTool tool(ScoutBinding{space, case_id}, e);
    EXPECT_EQ(tool.call(Json::parse(R"({"lawyer_name":"王律师"})"), context_of(case_id)).error().text(),
              "内部错误:judge reference requires case scope");
}

TEST_F(ScoutTool, WithoutADatabaseTheCaseIsUnknownAndTheScoutingGoesOn) {
    // A criminal case would be refused if its class could be read; without a
    // database nothing is read, the cause and court are unknown and the card
    // says why in its notes.
    const std::string case_id = add_case("criminal");
    answers["王律师"] = [](const Json&) { return CapabilityReply{page(1, rows_of("w", 1)), 5}; };
    ScoutOpposingLawyerTool tool(ScoutBinding{space, case_id}, env());
    ToolCallContext no_database = context_of(case_id);
    // Resets only this context's pointer; the fixture keeps its database.
    no_database.database.reset();
    auto out = tool.call(Json::parse(R"({"lawyer_name":"王律师"})"), no_database);
    ASSERT_TRUE(out) << out.error().text();
    const Json got = Json::parse(out->content);
    EXPECT_EQ(got["kind"], "lawyer_power");
    EXPECT_EQ(got["case"], Json::parse(R"({"cause":"","court":""})"));
    // The notes are compared in order: first the missing firm, then the two reads that failed for
    // want of a database.
    EXPECT_EQ(got["opponent"]["notes"],
              Json::array({"未填律所，可能混入同名律师",
                           "读取案件资料失败，本案案由 / 法院按未知处理：案件投影数据库失败：业务数据库未就绪",
                           "读取案件总览失败，本案案由 / 法院按未知处理：业务数据库未就绪"}));
    EXPECT_EQ(context_reads, 0);
    // One search was made even though the case is criminal, because its class could not be read.
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(ScoutTool, TheToolSetFollowsTheRunsScope) {
    // Three scopes are told apart: no scope gives one unbound tool, a scope with a binding gives
    // one bound tool, and a scope without a binding gives no tool.
    auto none = scout_opposing_lawyer_tool_set(std::nullopt, env());
    ASSERT_EQ(none.size(), 1u);
    // The cast to a reference throws if the set holds a tool of another type, which fails the
    // test.
    EXPECT_FALSE(dynamic_cast<ScoutOpposingLawyerTool&>(*none[0]).binding());
    auto bound = scout_opposing_lawyer_tool_set(ScoutRunScope{ScoutBinding{space, "c-1"}}, env());
    ASSERT_EQ(bound.size(), 1u);
    // No case c-1 exists in the database, so building the set must carry the id through without
    // looking it up.
    EXPECT_EQ(dynamic_cast<ScoutOpposingLawyerTool&>(*bound[0]).binding()->case_id, "c-1");
    EXPECT_TRUE(scout_opposing_lawyer_tool_set(ScoutRunScope{}, env()).empty());

    const auto& tool = *none[0];
    EXPECT_EQ(tool.name(), "scout_opposing_lawyer");
    EXPECT_FALSE(tool.mutates());
    const std::string d = tool.description();
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 20) << "21 lines";
    EXPECT_EQ(std::count(d.begin(), d.end(), '\r'), 20) << "joined by CR LF";
    EXPECT_EQ(d.find("scout_opposing_lawyer — 对方律师战力（彩蛋）"), 0u);
    EXPECT_EQ(d.substr(d.size() - 2), "\r\n") << "the last line is empty";
    // Sorting the keys keeps the comparison independent of the order in which the schema was
    // built.
    EXPECT_EQ(core::to_json_text(core::with_sorted_keys(tool.input_schema()["properties"]["include_self"])),
              R"({"description":"是否同时取律师本人的数据用于 PK，默认 false；技能要求一次取齐时传 true","type":"boolean"})");
    // No argument is required, since the opponent may come from the overview when no name is
    // given.
    EXPECT_FALSE(tool.input_schema().contains("required"));
}

}  // namespace
}  // namespace qm::opposing_lawyer
