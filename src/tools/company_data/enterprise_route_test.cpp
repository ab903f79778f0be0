/*
 * Checks the enterprise route from the tool call to the answer text, with real key slots and
 * adapter code in front of a fake company-data service. The fixture fills the ports with small
 * functions that count their calls, so a test can tell which service was asked and how often.
 * Saved keys get a scripted behaviour in the fake, and the tests then look at the answer, the
 * slots and the counters. The run state belongs to the fixture, so calls within one test share
 * what they learnt unless the test swaps it. The last test needs none of this and checks the
 * outcome classes directly.
 */
#include "tools/company_data/enterprise_route.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_commands.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/credential_test_support.h"
#include "fakes/fake_qcc.h"

namespace qm::company_data {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeQcc;

Json j(std::string_view text) { return core::parse_json(text).value(); }

// The route over real key slots and the real adapter against the fake
// service; the connector pipeline and the legal-data connector are small
// stand-ins that count their calls.
class EnterpriseRouteTest : public credentials::testing::SlotTableFixture {
protected:
    void SetUp() override {
        // The base goes first because the ports below work on its database, broker and clock.
        SlotTableFixture::SetUp();
        ports.select_slot = [this](const std::map<std::string, bool>& tried)
            -> std::expected<credentials::SlotChoice, std::string> {
            // Counted before the selection is made, so failed selections count as well. A value of
            // 0 proves that the route answered without looking at the keys.
            ++selections;
            auto choice = credentials::select_usable_slot(*database, *broker, "connector.qcc", tried, clock);
            if (!choice) return std::unexpected(credentials::credential_slot_error_message(choice.error()));
            return std::move(*choice);
        };
        // The pipeline's part as the route sees it: one invocation with
        // its lease on the chosen slot.
        ports.run_qcc_invocation = [this](const QccInvocationInput& input) {
            ++invocations;
            QccPipelineOutcome out;
            // A fresh id for each invocation ties the lease, the adapter call and the stored
            // receipt together. The route later takes the receipt from the store by this same id.
            out.invocation_id = core::new_uuid_v4();
            credentials::SecretLeaseBinding b;
            b.provider_or_connector_id = "connector.qcc";
            // The deadline is taken from the fixture's clock, so it moves only as that clock does.
            b.deadline = clock.steady_now() + 30s;
            b.handle = input.slot_handle;
            b.revision = input.slot_revision;
            b.run_id = run_id;
            b.invocation_id = out.invocation_id;
            b.consumer = credentials::LeaseConsumer::connector;
            auto lease = broker->issue_secret_lease(b);
            if (!lease) {
                // A denied lease is a refusal before anything was sent. The route classifies it as
                // rejected and does not turn to another key.
                out.kind = QccPipelineOutcome::Kind::refused;
                out.refusal_code = "secret_lease_denied";
                return out;
            }
            QccAdapter adapter{fake.endpoint(), input.results, 5s, &clock};
            auto outcome = execute_qcc_call({input.tool_name, input.arguments, out.invocation_id, false}, &*lease,
                                            lease->binding(), adapter);
            // Executed says only that the adapter ran. Success and the error code carry the
            // result, and it is the code that the route turns into a failure class such as
            // credits_exhausted.
            out.kind = QccPipelineOutcome::Kind::executed;
            out.succeeded = std::holds_alternative<connectors::AdapterSuccess>(outcome);
            if (auto* f = std::get_if<connectors::AdapterFailure>(&outcome)) out.error_code = f->code;
            return out;
        };
        ports.run_legal_data = [this](std::string_view tool,
                                      const Json& args) -> host_tools::ToolResult<host_tools::ToolOutput> {
            // Noted before the answer is chosen, so a call that ends in an error is counted too.
            legal_calls.push_back(std::string(tool) + " " + args.dump());
            if (!legal_answer) return std::unexpected(legal_answer.error());
            host_tools::ToolOutput out;
            // Copied, not moved, so one `legal_answer` serves any number of calls until a test
            // replaces it.
            out.content = *legal_answer;
            out.credits_used = 2;
            return out;
        };
        ports.mark_reconnect_required = [this](std::string_view handle,
                                               std::int64_t revision) -> std::expected<void, std::string> {
            auto marked = broker->mark_reconnect_required(credentials::CredentialHandle::parse(handle).value(), revision);
            if (!marked) return std::unexpected(marked.error().text());
            return {};
        };
        // Without these two flags the route ends in an internal error: the first is tested before
        // anything else, the second once a company-data request has been built.
        // `legal_data_cache_has_answer` stays unset, which the route takes as no cached answer.
        context.bound_to_host_run = true;
        context.trusted_host = true;
        context.run_state = &run;
        context.ports = &ports;
        context.clock = &clock;
    }

    // Saves a company-data key the way the program does and gives back the handle of its slot, or
    // an empty text after a recorded failure. The error is read only when the expectation fails,
    // so the streamed `saved.error()` is not reached on success.
    std::string add_key(std::string_view key) {
        credentials::ConnectorKeySave save;
        save.provider_or_connector_id = "connector.qcc";
        save.secret = credentials::testing::secret_of(key);
        save.mark_valid = true;
        auto saved = credentials::save_connector_key_into_slot(*broker, *database, std::move(save));
        EXPECT_TRUE(saved.has_value()) << saved.error();
        return saved ? saved->handle.text() : std::string();
    }

    // Runs the route and parses its answer. A route error fails the test and gives a null value; a
    // text that is not JSON comes back as a JSON string, so callers that expect an object should
    // check for one.
    Json route(std::string_view tool, std::string_view args) {
        auto output = run_enterprise_route(tool, j(args), context);
        EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().text());
        if (!output) return Json();
        auto parsed = core::parse_json(output->content);
        return parsed ? *parsed : Json(output->content);
    }

    FakeQcc fake;
    // Shared by the calls of one test. Refused keys and servers not enabled are therefore still
    // known in the second call, which the tests of the run's memory depend on.
    connector_road::RunState run;
    EnterpriseRoutePorts ports;
    EnterpriseRouteContext context;
    std::string run_id = core::new_uuid_v4();
    // The default answer carries no `source`, so finding "yuandian" there proves that the route
    // added it.
    host_tools::ToolResult<std::string> legal_answer = std::string(R"({"code":200,"data":{"name":"元典主体"}})");
    std::vector<std::string> legal_calls;
    int selections = 0;
    int invocations = 0;
};

TEST_F(EnterpriseRouteTest, CompanyDataTable) {
    ASSERT_TRUE(broker && database);
    // Each row gives keys, service behaviour and setting, then the expected answer and the number
    // of calls to each service. The counts show the path taken: three used-up keys cost 3
    // company-data calls and 1 legal-data call, while a 503 costs one call because no other key is
    // tried. The row without a key has the fallback off and still reaches the legal-data service,
    // since the setting applies only after a failure.
    struct Case {
        const char* name;
        int keys;                        // keys saved, named k0, k1, ...
        FakeQcc::Behaviour behaviour;    // how every key is answered (null: a record)
        bool fallback;                   // the setting
        const char* tool;
        const char* args;
        const char* source;              // `source` of the answer, or "" for a receipt
        const char* fallback_reason;     // "" when absent
        const char* reason_code;         // of a receipt, "" otherwise
        const char* guidance_start;      // of a receipt, "" otherwise
        int qcc_calls;
        int legal;
    } cases[] = {
        {"answered by company data", 1, nullptr, true, "enterprise_search", R"({"name":"甲公司"})", "qcc", "", "", "", 1, 0},
        {"402 with fallback on", 1, FakeQcc::http_status(402), true, "enterprise_search", R"({"name":"甲公司"})",
         "yuandian", "credits_exhausted", "", "", 1, 1},
        {"unauthorized with fallback off", 1, FakeQcc::http_status(401), false, "enterprise_search",
         R"({"name":"甲公司"})", "", "auth_failed", "qcc_unauthorized", "设置里已关闭「企查查不可用时改用元典」", 1, 0},
        {"company-data-only dataset with id only", 1, nullptr, true, "enterprise_dataset",
         R"({"dataset":"shareholders","id":"E-1"})", "", "yuandian_id_only", "qcc_only_yuandian_id_only", "请先用", 0, 0},
        {"no company-data key", 0, nullptr, false, "enterprise_search", R"({"name":"甲公司"})", "yuandian", "", "", "",
         0, 1},
        {"no key, company-data-only dataset", 0, nullptr, true, "enterprise_dataset",
         R"({"dataset":"shareholders","name":"甲公司"})", "", "qcc_not_configured", "qcc_only_not_configured",
         "这条未核到：该维度仅企查查提供", 0, 0},
        {"429 with fallback on", 1, FakeQcc::http_status(429), true, "enterprise_search", R"({"name":"甲公司"})",
         "yuandian", "rate_limited", "", "", 1, 1},
        {"three keys used up", 3, FakeQcc::tool_error(300008, "积分不足"), true, "enterprise_dataset",
         R"({"dataset":"change_info","tyshxydm":"91310000MA1FL4XX3X"})", "yuandian", "credits_exhausted", "", "", 3, 1},
        {"shared dataset by name only, timeout-like failure", 1, FakeQcc::http_status(503), true, "enterprise_dataset",
         R"({"dataset":"punishment","name":"甲公司"})", "", "server_error", "qcc_service_unavailable",
         "这条未核到：企查查本次不可用，而元典取数需要主体 id", 1, 0},
        {"company-data-only dataset failing", 1, FakeQcc::http_status(503), true, "enterprise_dataset",
         R"({"dataset":"branches","name":"甲公司"})", "", "server_error", "qcc_service_unavailable",
         "这条未核到：该维度仅企查查提供", 1, 0},
        {"not a company-data dataset", 1, nullptr, true, "enterprise_dataset", R"({"dataset":"writ_agg","id":"E-1"})",
         "yuandian", "", "", "", 0, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a fresh data home of keys: earlier keys are removed.
        const auto existing = credentials::list_slots(*database, *broker, "connector.qcc").value();
        // The database is shared by all rows, so a key left over from an earlier row would be
        // selected again and upset the counts.
        for (const auto& slot : existing)
            ASSERT_TRUE(credentials::remove_credential_slot(*database, *broker, "connector.qcc", slot.handle));
        // The row number is part of the key name because the fake keeps its behaviours for the
        // whole test. The row with three keys is number 7 and uses case7-k0 to case7-k2.
        for (int k = 0; k < c.keys; ++k) {
            const std::string key = "case" + std::to_string(n) + "-k" + std::to_string(k);
            add_key(key);
            if (c.behaviour) fake.on_key(key, c.behaviour);
        }
        ++n;
        // A new run state for each row keeps refused keys and missing servers of one row from
        // changing the next.
        connector_road::RunState fresh_run;
        context.run_state = &fresh_run;
        context.fallback_to_yuandian = c.fallback;
        // The fake counts over the whole test, so a row is judged by the difference, while the
        // legal-data list is simply emptied.
        const size_t fake_before = fake.tool_calls();
        legal_calls.clear();

        const Json answer = route(c.tool, c.args);
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        // An empty `source` in the row means a receipt is expected. The two shapes exclude each
        // other: an answer names its source, a receipt has a status, a reason code and guidance
        // instead.
        if (*c.source) {
            EXPECT_EQ(answer.value("source", ""), c.source);
        } else {
            EXPECT_FALSE(answer.contains("source"));
            EXPECT_EQ(answer.value("status", ""), "unavailable");
            EXPECT_EQ(answer.value("yuandian_unavailable", false), true);
            EXPECT_EQ(answer.value("reason_code", ""), c.reason_code);
            EXPECT_TRUE(answer.value("guidance", "").starts_with(c.guidance_start)) << answer.value("guidance", "");
        }
        // Tested for both shapes, as receipts also carry this field, for example auth_failed when
        // the fallback is off. An expected empty value means the field must be absent, not merely
        // empty.
        if (*c.fallback_reason) {
            EXPECT_EQ(answer.value("fallback_reason", ""), c.fallback_reason);
        } else {
            EXPECT_FALSE(answer.contains("fallback_reason"));
            EXPECT_FALSE(answer.contains("fallback_notice"));
        }
        EXPECT_EQ(fake.tool_calls() - fake_before, static_cast<size_t>(c.qcc_calls));
        EXPECT_EQ(legal_calls.size(), static_cast<size_t>(c.legal));
    }
    // The local run state ended with its row, so the context must not keep pointing at it.
    context.run_state = &run;
}

TEST_F(EnterpriseRouteTest, FallbackNoticesAndTheLegalDataAnswer) {
    ASSERT_TRUE(broker && database);
    add_key("rl-key");
    // A 429 has no notice of its own, so the general wording is expected below.
    fake.on_key("rl-key", FakeQcc::http_status(429));
    const Json limited = route("enterprise_search", R"({"name":"甲公司"})");
    EXPECT_EQ(limited["fallback_from"], "qcc");
    EXPECT_EQ(limited["fallback_notice"], "企查查本次不可用，本次改用元典（按元典积分计费）");
    // The service's own data has to survive the added fields, nested objects included.
    EXPECT_EQ(limited["data"]["name"], "元典主体");
    // The slot is not locked by a rate limit: a second call tries it again.
    route("enterprise_search", R"({"name":"甲公司"})");
    // One call for each of the two routes. A lock after the first would have left this at 1.
    EXPECT_EQ(fake.tool_calls(), 2u);

    // The notices that have their own wording are checked directly, without bringing a key into
    // each state.
    EXPECT_EQ(qcc_fallback_notice(QccErrorKind::auth_failed), "企查查 Key 无效或已失效，本次改用元典（按元典积分计费）");
    EXPECT_EQ(qcc_fallback_notice(QccErrorKind::credits_exhausted), "企查查今日积分已用完，本次改用元典（按元典积分计费）");
    EXPECT_EQ(qcc_fallback_notice(QccErrorKind::server_not_enabled),
              "企查查未开通这项数据服务，本次改用元典（按元典积分计费）");
}

TEST_F(EnterpriseRouteTest, UsedUpKeyIsLockedAndTheNextKeyAnswers) {
    ASSERT_TRUE(broker && database);
    const std::string first = add_key("spent-key");
    add_key("fresh-key");
    // Only the first key is scripted, so the second answers normally and the route has to move on
    // to it by itself.
    fake.on_key("spent-key", FakeQcc::http_status(402));
    const Json answer = route("enterprise_search", R"({"name":"甲公司"})");
    EXPECT_EQ(answer["source"], "qcc");
    // One call with the spent key and one with the fresh key, both within the same tool call.
    EXPECT_EQ(fake.tool_calls(), 2u);
    // The lock is looked up by handle and revision together, so the revision is read from the slot
    // instead of being assumed. The first slot is the key saved first.
    const auto first_revision = credentials::list_slots(*database, *broker, "connector.qcc", clock).value()[0].revision;
    EXPECT_TRUE(is_qcc_slot_locked(first, first_revision, clock));
    // Still locked in the next call: only the fresh key is asked.
    route("enterprise_search", R"({"name":"乙公司"})");
    EXPECT_EQ(fake.seen().back().authorization, "Bearer fresh-key");
    EXPECT_EQ(fake.tool_calls(), 3u);
    // The lock ends at the next 02:00 at UTC+8.
    clock.set_now(next_qcc_credit_reset(clock.now()) + 1s);
    EXPECT_FALSE(is_qcc_slot_locked(first, first_revision, clock));
}

TEST_F(EnterpriseRouteTest, RefusedKeyIsMarkedAndNotTriedAgainInTheRun) {
    ASSERT_TRUE(broker && database);
    add_key("bad-key");
    add_key("good-key");
    // The refusal comes as a tool error here, not as a 401, and must be recognised as auth_failed
    // all the same.
    fake.on_key("bad-key", FakeQcc::tool_error(200001, "身份凭证无效"));
    EXPECT_EQ(route("enterprise_search", R"({"name":"甲公司"})")["source"], "qcc");
    const auto slots = credentials::list_slots(*database, *broker, "connector.qcc", clock).value();
    // The mark is on the stored credential, so it lasts beyond the run state.
    EXPECT_EQ(slots[0].state, credentials::CredentialState::reconnect_required);
    const size_t before = fake.tool_calls();
    route("enterprise_search", R"({"name":"乙公司"})");
    // Exactly one call: the refused key is passed over at the first selection and no longer found
    // out by asking.
    EXPECT_EQ(fake.tool_calls() - before, 1u);
    EXPECT_EQ(fake.seen().back().authorization, "Bearer good-key");
}

TEST_F(EnterpriseRouteTest, ServerNotEnabledIsRememberedForTheRun) {
    ASSERT_TRUE(broker && database);
    add_key("risk-off");
    fake.disable_server("risk");
    // With the fallback off, the failures end as receipts whose reason code can be compared.
    context.fallback_to_yuandian = false;
    const Json first = route("enterprise_dataset", R"({"dataset":"case_filing","name":"甲公司"})");
    EXPECT_EQ(first["reason_code"], "qcc_server_not_enabled");
    EXPECT_EQ(fake.tool_calls(), 1u);
    // A different data set of the same server. The count stays at 1 because the server is what the
    // run remembers, not the data set, and the receipt is made without asking again.
    const Json second = route("enterprise_dataset", R"({"dataset":"judicial_auction","name":"甲公司"})");
    EXPECT_EQ(second["reason_code"], "qcc_server_not_enabled");
    EXPECT_EQ(fake.tool_calls(), 1u);
    // Another server is still asked.
    EXPECT_EQ(route("enterprise_dataset", R"({"dataset":"shareholders","name":"甲公司"})")["source"], "qcc");
}

TEST_F(EnterpriseRouteTest, LegalDataAnswersPassThroughTheirOwnWay) {
    ASSERT_TRUE(broker && database);
    add_key("dead-key");
    fake.on_key("dead-key", FakeQcc::http_status(401));
    context.fallback_to_yuandian = true;

    // Both services fail here: the key is refused and the legal-data call ends in an internal
    // error. The message must name both causes, the legal-data one first.
    legal_answer = std::unexpected(host_tools::HostToolError::internal("元典连接失败"));
    auto failed = run_enterprise_route("enterprise_search", j(R"({"name":"甲公司"})"), context);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "元典连接失败（企查查 Key 无效或已失效，改用元典也没有成功）");

    const std::string confirm = R"({"estimatedCredits":3,"reason_code":"credit_confirmation","status":"authorization_required"})";
    legal_answer = confirm;
    // The exact text is compared, so an added `source` field or any other change to a credit
    // question would fail here.
    EXPECT_EQ(run_enterprise_route("enterprise_search", j(R"({"name":"乙公司"})"), context).value().content, confirm);

    // Fields cannot be added to a text that is not a JSON object, and the answer must not be lost
    // because of that.
    legal_answer = std::string("not json");
    EXPECT_EQ(run_enterprise_route("enterprise_search", j(R"({"name":"丙公司"})"), context).value().content, "not json");
    // The legal-data call's credits travel with its answer.
    legal_answer = std::string(R"({"code":200})");
    // The fixture reports 2 credits for each legal-data call. They must still be there after the
    // content was rewritten with the source fields.
    EXPECT_EQ(run_enterprise_route("enterprise_search", j(R"({"name":"丁公司"})"), context).value().credits_used, 2u);

    // The legal-data path needs an id or a credit code for a dataset.
    auto no_anchor = run_enterprise_via_yuandian("enterprise_dataset", j(R"({"dataset":"punishment","name":"甲"})"),
                                                 context, std::nullopt);
    // The path is called directly because the full route would stop a failed name-only data set
    // with a receipt before getting here. The error comes from the argument check, so
    // `legal_answer` plays no part.
    ASSERT_FALSE(no_anchor.has_value());
    EXPECT_EQ(no_anchor.error().code(), "invalid_arguments");
}

TEST_F(EnterpriseRouteTest, RefusesAnUnboundCallAndSkipsSelectionForReceipts) {
    ASSERT_TRUE(broker && database);
    context.bound_to_host_run = false;
    auto unbound = run_enterprise_route("enterprise_search", j(R"({"name":"甲公司"})"), context);
    ASSERT_FALSE(unbound.has_value());
    EXPECT_EQ(unbound.error().message, "Connector 工具尚未绑定当前 Host run，拒绝执行");
    context.bound_to_host_run = true;
    // A later page of a data set only company data offers is refused by the decision itself, so
    // the receipt comes before any key is selected.
    route("enterprise_dataset", R"({"dataset":"shareholders","name":"甲公司","page":2})");
    EXPECT_EQ(selections, 0);
    // The cached legal-data answer wins over the company-data service.
    add_key("cached-key");
    // A usable key has to exist for this check to mean something. Without one the route would go
    // to the legal-data service anyway and give the same source, with the cache not even asked.
    ports.legal_data_cache_has_answer = [](std::string_view, const Json&) { return true; };
    EXPECT_EQ(route("enterprise_search", R"({"name":"甲公司"})")["source"], "yuandian");
    // With a working key saved, zero calls show that the cached answer was taken before the first
    // invocation.
    EXPECT_EQ(fake.tool_calls(), 0u);
}

TEST(EnterpriseRouteOutcome, PipelineOutcomesAreClassified) {
    using K = QccPipelineOutcome::Kind;
    // Flattens the two possible results into one string. The "text:" prefix keeps a receipt text
    // apart from a failure name, so a receipt that reads "rejected" could not pass for the class.
    auto cls = [](QccPipelineOutcome o, std::optional<std::string> text = std::nullopt) {
        auto r = classify_qcc_outcome(o, std::move(text));
        if (auto* t = std::get_if<std::string>(&r)) return "text:" + *t;
        return std::string(qcc_error_kind_name(std::get<QccFailureClass>(r)));
    };
    EXPECT_EQ(cls({K::executed, true}, "{}"), "text:{}");
    // Success without a stored text must not become an empty answer.
    EXPECT_EQ(cls({K::executed, true}), "invalid_response");
    EXPECT_EQ(cls({K::executed, false, "qcc_timeout"}), "timeout");
    // A code outside the known ones and a missing code end the same way, in rejected.
    EXPECT_EQ(cls({K::executed, false, "something_else"}), "rejected");
    EXPECT_EQ(cls({K::executed, false}), "rejected");
    // The refusal code goes only to the log and has no influence on the class.
    EXPECT_EQ(cls({K::refused, false, std::nullopt, "execution_grant_expired"}), "rejected");
    EXPECT_EQ(cls({K::unknown}), "network");
    // These two kinds are not expected from the company-data pipeline and are treated as final
    // failures, not as something to wait for.
    EXPECT_EQ(cls({K::awaiting_authorization}), "rejected");
    EXPECT_EQ(cls({K::duplicate}), "rejected");
}

}  // namespace
}  // namespace qm::company_data
