/*
 * Checks the receipts as exact texts, the credit reset at its boundary, and the adapter against a
 * fake service. QccAdapterTest saves a key into a slot, issues a lease for a fresh invocation id
 * and runs execute_qcc_call with both; code_of flattens the outcome for comparison. The lease and
 * the adapter share the fixture's clock. Tests that need a foreign binding or another time limit
 * do these steps by hand instead of using call.
 */
#include "tools/company_data/qcc_client.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/credential_test_support.h"
#include "fakes/fake_qcc.h"

namespace qm::company_data {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeQcc;

// value() throws on malformed JSON, so a typing error in a test literal fails the test at once.
Json j(std::string_view text) { return core::parse_json(text).value(); }

TEST(QccReceipts, SuccessReceiptShapes) {
    // Whole texts are compared, which also pins the key order: "data" before "qcc_note" before
    // "source", and "x" before the Chinese keys. The extra "x" or "b" member keeps a payload from
    // being folded into list_key and list.
    struct Case {
        const char* name;
        const char* text;
        bool flag;
        const char* receipt;
    } cases[] = {
        {"plain record", R"({"企业名称":"甲","状态":"存续"})", false,
         R"({"code":200,"data":{"企业名称":"甲","状态":"存续"},"source":"qcc"})"},
        {"lone list is named", R"({"股东":[{"名称":"乙"}]})", true,
         R"({"code":200,"data":{"list":[{"名称":"乙"}],"list_key":"股东"},"source":"qcc"})"},
        {"empty factors omitted, zero note", R"({"立案":[{"条目数":0},{"本维度条目数":"0"}],"x":1})", true,
         R"({"code":200,"data":{"x":1,"无记录因子已省略":2,"立案":[]},"qcc_note":"企查查 0 条：可表述为「未发现公开记录」，不要写成没有风险","source":"qcc"})"},
        {"float and sign-only counts do not decide", R"({"a":[{"条目数":0.0,"本维度条目数":"-"}],"b":2})", true,
         R"({"code":200,"data":{"a":[{"本维度条目数":"-","条目数":0.0}],"b":2},"source":"qcc"})"},
        {"the second count decides when the first is not an integer", R"({"a":[{"条目数":"x","本维度条目数":" +0 "}],"b":2})",
         false, R"({"code":200,"data":{"a":[],"b":2,"无记录因子已省略":1},"source":"qcc"})"},
        {"flag off: no note", R"({"a":[],"b":1})", false, R"({"code":200,"data":{"a":[],"b":1},"source":"qcc"})"},
        {"text that is no object", "  未找到  ", true,
         R"({"code":200,"data":{"list":"  未找到  ","list_key":"文本"},"qcc_note":"企查查 0 条：可表述为「未发现公开记录」，不要写成没有风险","source":"qcc"})"},
    };
    // Parsing and building run together, so the last case shows plain text wrapped under "文本",
    // folded as a lone member and given the zero note with its blanks intact.
    for (const auto& c : cases)
        EXPECT_EQ(receipt_text(build_qcc_receipt(parse_qcc_payload(c.text), c.flag)), c.receipt) << c.name;

    // Three ways to be unresolved: a bare key with a null value, a value with blanks around it,
    // and an exact value.
    for (const char* unresolved : {R"({"无匹配项":null})", R"({"匹配结果":" 多候选 ","候选":[1]})",
                                   R"({"匹配结果":"无匹配项"})"}) {
        const Json r = build_qcc_receipt(parse_qcc_payload(unresolved), true);
        EXPECT_EQ(r.value("entity_unresolved", false), true) << unresolved;
        // The flag is on, and two of these payloads hold no array, so the note stays out just
        // because the company is unresolved.
        EXPECT_FALSE(r.contains("qcc_note")) << unresolved;
        EXPECT_TRUE(r["guidance"].get<std::string>().starts_with("企查查没能唯一确定这家企业")) << unresolved;
    }
}

TEST(QccReceipts, UnavailableReceipts) {
    // One class feeds three fields: the code "qcc_timeout", the kind name "timeout" and the
    // sentence for the user. The guidance is passed through unchanged.
    const Json failure = qcc_failure_receipt(QccErrorKind::timeout, kGuidanceFallbackOff);
    EXPECT_EQ(failure["reason_code"], "qcc_timeout");
    EXPECT_EQ(failure["fallback_reason"], "timeout");
    EXPECT_EQ(failure["reason"], "企查查本次没有返回结果（多为网络或服务异常）");
    EXPECT_EQ(failure["guidance"], kGuidanceFallbackOff);
    EXPECT_EQ(failure["yuandian_unavailable"], true);
    EXPECT_EQ(failure["provider"], "qcc");
    EXPECT_EQ(failure["status"], "unavailable");
    struct Case {
        const char* reason;
        const char* code;
    } cases[] = {{"yuandian_id_only", "qcc_only_yuandian_id_only"},
                 {"no_anchor", "qcc_only_no_anchor"},
                 {"page_beyond_first", "qcc_only_page_beyond_first"}};
    // The code is derived, but the fallback reason must come back exactly as it was given.
    for (const auto& c : cases) {
        const Json r = qcc_only_unavailable_receipt(c.reason);
        EXPECT_EQ(r["reason_code"], c.code);
        EXPECT_EQ(r["fallback_reason"], c.reason);
    }
    const Json none = qcc_not_configured_receipt();
    EXPECT_EQ(none["reason_code"], "qcc_only_not_configured");
    EXPECT_EQ(none["fallback_reason"], "qcc_not_configured");
}

TEST(QccReceipts, CreditResetIsTwoInTheMorningBeijingTime) {
    // 2026-01-01T17:59:00Z is 01:59 at UTC+8 on 01-02: the reset is one minute later.
    const auto before = core::parse_rfc3339("2026-01-01T17:59:00Z").value();
    // One minute before the boundary, the reset still belongs to the same shifted day.
    EXPECT_EQ(core::format_rfc3339(next_qcc_credit_reset(before)), core::format_rfc3339(before + 1min));
    // 18:00 UTC is the reset itself, so the answer must be the following one, a full day later. A
    // comparison with <= would return the moment just passed.
    const auto after = core::parse_rfc3339("2026-01-01T18:00:00Z").value();
    EXPECT_EQ(core::format_rfc3339(next_qcc_credit_reset(after)), core::format_rfc3339(after + 24h));
}

// broker, database and clock come from the base fixture; the tests assert the first two before
// use, since slot_of dereferences both.
class QccAdapterTest : public credentials::testing::SlotTableFixture {
protected:
    // The key's slot credential (saved once per key text).
    credentials::CredentialMetadata slot_of(std::string_view key) {
        // The failure table calls with one key again and again; the cache keeps these calls on one
        // slot and one revision.
        if (auto known = keys.find(std::string(key)); known != keys.end()) return known->second;
        credentials::ConnectorKeySave save;
        save.provider_or_connector_id = "connector.qcc";
        save.secret = credentials::testing::secret_of(key);
        save.mark_valid = true;
        auto saved = credentials::save_connector_key_into_slot(*broker, *database, std::move(save));
        // EXPECT, not ASSERT: a fatal assertion returns void and cannot stand in a function with a
        // result. The empty metadata lets the caller go on to its own check.
        EXPECT_TRUE(saved.has_value()) << saved.error();
        if (!saved) return {};
        keys.emplace(std::string(key), *saved);
        return *saved;
    }

    // A lease on the key as the pipeline issues it for one invocation.
    std::optional<credentials::SecretLease> lease(std::string_view key, const std::string& invocation_id) {
        const auto slot = slot_of(key);
        credentials::SecretLeaseBinding b;
        b.provider_or_connector_id = "connector.qcc";
        // Measured on the fixture's clock, the same one the adapter is given to check the lease.
        // The 30 seconds are far above the call limits used here.
        b.deadline = clock.steady_now() + 30s;
        // Handle and revision come from the saved slot, so the lease is tied to that very state of
        // the key.
        b.handle = slot.handle.text();
        b.revision = slot.revision;
        b.run_id = core::new_uuid_v4();
        b.invocation_id = invocation_id;
        b.consumer = credentials::LeaseConsumer::connector;
        auto issued = broker->issue_secret_lease(b);
        EXPECT_TRUE(issued.has_value());
        if (!issued) return std::nullopt;
        return std::move(*issued);
    }

    connectors::AdapterOutcome call(std::string_view key, std::string tool, std::string_view args,
                                    std::string* stored = nullptr, bool with_lease = true, bool derived = false) {
        // The fresh invocation id does double duty: the lease is bound to it and the receipt is
        // stored under it.
        QccExecutionRequest request{std::move(tool), j(args), core::new_uuid_v4(), derived};
        QccAdapter adapter{fake.endpoint(), &results, 5s, &clock};
        auto l = lease(key, request.invocation_id);
        std::optional<credentials::SecretLeaseBinding> presented;
        if (l) presented = l->binding();
        // Without a lease the binding is still presented, so the outcome shows the check of the
        // lease pointer and not that of the binding.
        auto outcome = execute_qcc_call(request, with_lease && l ? &*l : nullptr, presented, adapter);
        // Without a target string the store is left alone, so a receipt from such a call would
        // stay there to be counted.
        if (stored) {
            auto taken = results.take(request.invocation_id);
            if (taken && *taken) *stored = **taken;
        }
        return outcome;
    }

    // The "error:" and "ok:" prefixes keep the three kinds of outcome apart, so a plain code in an
    // expectation matches an AdapterFailure alone. A success shortens to "ok:qcc.", as the rest of
    // the reference is random.
    static std::string code_of(const connectors::AdapterOutcome& outcome) {
        if (auto* f = std::get_if<connectors::AdapterFailure>(&outcome)) return f->code;
        if (auto* e = std::get_if<connectors::AdapterExecutionError>(&outcome)) return "error:" + e->code;
        return "ok:" + std::get<connectors::AdapterSuccess>(outcome).data_ref.substr(0, 4);
    }

    std::map<std::string, credentials::CredentialMetadata> keys;
    FakeQcc fake;
    QccResultStore results{std::string(kQccResultStorePoisoned)};
};

TEST_F(QccAdapterTest, SuccessSendsOneToolCallAndStoresTheReceipt) {
    ASSERT_TRUE(broker && database);
    std::string stored;
    // The key carries blanks and its own "Bearer" prefix; the header expected below has the prefix
    // once and no blanks around it.
    auto outcome = call("  Bearer qcc-key-1 ", "enterprise_dataset",
                        R"({"dataset":"shareholders","name":"甲公司","id":"E-9"})", &stored);
    auto* ok = std::get_if<connectors::AdapterSuccess>(&outcome);
    ASSERT_NE(ok, nullptr) << code_of(outcome);
    EXPECT_TRUE(ok->data_ref.starts_with("qcc."));
    // 4 characters of "qcc." and 36 of the UUID.
    EXPECT_EQ(ok->data_ref.size(), 40u);
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].server, "company");
    EXPECT_EQ(seen[0].method, "tools/call");
    EXPECT_EQ(seen[0].tool, "get_shareholder_info");
    EXPECT_EQ(seen[0].search_key, "甲公司");  // the legal-data id never goes out
    EXPECT_EQ(seen[0].authorization, "Bearer qcc-key-1");
    EXPECT_EQ(seen[0].request["params"]["arguments"].size(), 1u);
    const Json receipt = j(stored);
    EXPECT_EQ(receipt["source"], "qcc");
    EXPECT_EQ(receipt["data"]["企业名称"], "甲公司");
    // A shareholder list with no records: the zero note.
    EXPECT_TRUE(receipt.contains("qcc_note"));
}

TEST_F(QccAdapterTest, FailuresBecomeClassCodes) {
    ASSERT_TRUE(broker && database);
    // HTTP statuses, tool errors, a JSON-RPC error and unreadable bodies all have to end in the
    // same set of codes. Code 100 matches no known number or word, so it falls back to the
    // rejected class.
    struct Case {
        const char* name;
        FakeQcc::Behaviour behaviour;
        const char* code;
    } cases[] = {
        {"402", FakeQcc::http_status(402), "qcc_credits_exhausted"},
        {"429", FakeQcc::http_status(429), "qcc_rate_limited"},
        {"401", FakeQcc::http_status(401), "qcc_unauthorized"},
        {"502", FakeQcc::http_status(502, "upstream"), "qcc_service_unavailable"},
        {"200001 tool error", FakeQcc::tool_error(200001, "无效的身份凭证"), "qcc_unauthorized"},
        {"300012 tool error", FakeQcc::tool_error(300012, "未开通"), "qcc_server_not_enabled"},
        {"300008 tool error", FakeQcc::tool_error(300008, "今日调用已达上限"), "qcc_credits_exhausted"},
        {"other tool error", FakeQcc::tool_error(100, "参数有误"), "qcc_provider_rejected"},
        {"json-rpc error", FakeQcc::rpc_error(-32602, "bad params"), "qcc_provider_rejected"},
        {"blank content", FakeQcc::answer_text("  \n "), "qcc_response_invalid"},
        {"not json", [](const qm::testing::QccSeen&) { return qm::testing::QccReply{200, "<html>"}; },
         "qcc_response_invalid"},
    };
    for (const auto& c : cases) {
        fake.on_key("case-key", c.behaviour);
        auto outcome = call("case-key", "enterprise_search", R"({"name":"甲公司"})");
        EXPECT_EQ(code_of(outcome), c.code) << c.name;
    }
    // Repeats the 429 case on the outcome itself, because code_of drops the retry flag and the
    // form.
    fake.on_key("case-key", FakeQcc::http_status(429));
    auto limited = call("case-key", "enterprise_search", R"({"name":"甲公司"})");
    const auto& f = std::get<connectors::AdapterFailure>(limited);
    EXPECT_TRUE(f.retryable);
    EXPECT_EQ(f.form, connectors::AdapterFailure::Form::rate_limited);
    EXPECT_EQ(results.size(), 0u);  // no failure leaves a receipt behind
}

TEST_F(QccAdapterTest, SseAnswersAreRead) {
    ASSERT_TRUE(broker && database);
    // The same record sent as an event stream must give the same receipt as a plain JSON body.
    fake.on_any_key(FakeQcc::answer_text(R"({"企业名称":"乙公司","登记状态":"存续"})", true));
    std::string stored;
    auto outcome = call("k-sse", "enterprise_search", R"({"name":"乙公司","mode":"profile"})", &stored);
    ASSERT_TRUE(std::holds_alternative<connectors::AdapterSuccess>(outcome)) << code_of(outcome);
    // The "profile" mode decides the tool: the name is looked up in the registration data.
    EXPECT_EQ(fake.seen().back().tool, "get_company_registration_info");
    EXPECT_EQ(j(stored)["data"]["企业名称"], "乙公司");
}

TEST_F(QccAdapterTest, RefusalsBeforeAnythingIsSent) {
    ASSERT_TRUE(broker && database);
    EXPECT_EQ(code_of(call("k1", "enterprise_search", R"({"name":"甲"})", nullptr, false)), "qcc_secret_lease_required");
    // A blank name leaves nothing to search for, so routing refuses it. The same holds below for
    // an id without a name, since the service is not asked by that id.
    EXPECT_EQ(code_of(call("k2", "enterprise_search", R"({"name":" "})")), "qcc_provider_rejected");
    EXPECT_EQ(code_of(call("k3", "enterprise_dataset", R"({"dataset":"shareholders","id":"E1"})")),
              "qcc_provider_rejected");

    // The lease and the arguments are good here, so the write flag alone causes the refusal.
    EXPECT_EQ(code_of(call("k4", "enterprise_search", R"({"name":"甲"})", nullptr, true, true)),
              "qcc_write_capability_forbidden");

    // A lease presented with another invocation's binding does not open.
    QccExecutionRequest request{"enterprise_search", j(R"({"name":"甲"})"), core::new_uuid_v4(), false};
    QccAdapter adapter{fake.endpoint(), &results, 5s, &clock};
    auto l = lease("k5", request.invocation_id);
    ASSERT_TRUE(l.has_value());
    // Just the invocation id is changed. The credential id still matches, so the refusal comes
    // from validating the lease and not from the earlier comparison.
    auto other = l->binding();
    other.invocation_id = core::new_uuid_v4();
    EXPECT_EQ(code_of(execute_qcc_call(request, &*l, other, adapter)), "qcc_secret_lease_invalid");
    // Covers every refusal above: none of them reached the service as a tool call.
    EXPECT_EQ(fake.tool_calls(), 0u);
}

// Built by hand because call uses a limit of 5 seconds, which would let this answer through.
TEST_F(QccAdapterTest, TheCallLimitEndsASlowAnswerAsTimeout) {
    ASSERT_TRUE(broker && database);
    fake.on_any_key([](const qm::testing::QccSeen& seen) {
        // 600 ms against a limit of 100 ms leaves a wide margin, so a slow machine does not change
        // the result.
        std::this_thread::sleep_for(600ms);
        return FakeQcc::answer_record()(seen);
    });
    QccExecutionRequest request{"enterprise_search", j(R"({"name":"甲"})"), core::new_uuid_v4(), false};
    QccAdapter adapter{fake.endpoint(), &results, 100ms, &clock};
    auto l = lease("slow", request.invocation_id);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(code_of(execute_qcc_call(request, &*l, l->binding(), adapter)), "qcc_timeout");
}

}  // namespace
}  // namespace qm::company_data
