/*
 * Checks the projection, the audit detail and its two JSON forms against literal texts, digests
 * and each other. context() and grant() supply a valid call, and the first four tests build their
 * projection from these through build_invocation_projection, changing the grant where a case needs
 * it. The last test fills a detail by hand, so it can hold combinations the builder does not
 * produce. Times come from fixed strings or a manual clock, so no result depends on when the test
 * runs.
 */
#include "models/connector_calls/projection.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"

namespace qm::connector_calls {
namespace {

// The values are matched to the members by position. All of them are strings, so a swapped pair
// would compile and show up only in the literal JSON below.
InvocationContext context() {
    return InvocationContext{"0f5c8f3e-6a3b-4c2e-9d1a-3b6f2a1c9e70", "run-1", "turn-1", "session-1", "principal-1",
                             "builtin.yuandian", "search_laws"};
}

// Has no authorization grant id, no one-time flag and no reservation, so unchanged it yields a
// policy projection. Tests set only the fields they are about.
GrantForProjection grant() {
    GrantForProjection g;
    g.grant_id = "grant-1";
    g.scope = CaseScope{"space-1", "ws-1", "case-1"};
    // In decimal this is 512 + 8 + 4 = 524, the number the JSON below expects.
    g.effects = 0x020C;
    g.connector_registry_revision = 4;
    g.policy_revision = 2;
    g.credential_bindings = {{"handle-1", 7}};
    return g;
}

TEST(InvocationProjection, TheAuthorizationDecidesSourceAndBinding) {
    struct Case {
        std::string name;
        std::optional<std::string> id;
        bool one_time;
        std::string answer;
    };
    // The answer is either the source, a blank and the binding's JSON, or the error code alone.
    // The ids of 160 and 161 bytes sit on both sides of the length limit. The empty id shows that
    // present but empty is an error, while nullopt without the flag is plain policy.
    const std::vector<Case> cases = {
        {"standing policy", std::nullopt, false, R"(policy {"kind":"policy"})"},
        {"a scoped grant", "Ab9:-_.x", false, R"(scoped_grant {"kind":"scoped_grant","authorization_grant_id":"Ab9:-_.x"})"},
        {"a one-time approval", "once-1", true, R"(one_time_grant {"kind":"one_time","authorization_grant_id":"once-1"})"},
        {"a one-time approval without its id", std::nullopt, true, "authorization_grant_id_required"},
        {"an id of 161 bytes", std::string(161, 'a'), false, "invalid_authorization_grant_id"},
        {"an id of 160 bytes", std::string(160, 'a'), false,
         "scoped_grant {\"kind\":\"scoped_grant\",\"authorization_grant_id\":\"" + std::string(160, 'a') + "\"}"},
        {"an id with a slash", "a/b", false, "invalid_authorization_grant_id"},
        {"an id with a blank", "a b", true, "invalid_authorization_grant_id"},
        {"an empty id", "", false, "invalid_authorization_grant_id"},
    };
    for (const Case& c : cases) {
        GrantForProjection g = grant();
        g.authorization_grant_id = c.id;
        g.one_time = c.one_time;
        auto p = build_invocation_projection(context(), g);
        // Success and failure are folded into one string, so a case that wrongly succeeds prints
        // its binding in place of the expected code.
        const std::string answer =
            p ? p->authorization_source + " " + authorization_binding_to_json(p->authorization_binding).dump()
              : p.error().code;
        EXPECT_EQ(answer, c.answer) << c.name;
        if (!p) {
            EXPECT_EQ(p.error().message, p.error().code) << c.name;  // the value is never echoed
        }
    }
}

TEST(InvocationProjection, EveryKeyIsWrittenAndAbsentValuesAreNull) {
    GrantForProjection g = grant();
    // This scope has both an optional case and a write target, so one text covers the null and the
    // enum spelling.
    g.scope = MaterialBackgroundScope{"space-1", "ws-1", std::nullopt, "job-1", "view-1", WriteTarget::staging_proposal};
    auto p = build_invocation_projection(context(), g);
    ASSERT_TRUE(p);
    // The literal also pins the order of the keys, because dump() follows the order of insertion.
    EXPECT_EQ(projection_to_json(*p).dump(),
              R"({"invocation_id":"0f5c8f3e-6a3b-4c2e-9d1a-3b6f2a1c9e70","run_id":"run-1","task_id":"turn-1",)"
              R"("session_id":"session-1","principal_id":"principal-1","connector_id":"builtin.yuandian",)"
              R"("tool_id":"search_laws","scope":{"scope":"material_background","data_space_id":"space-1",)"
              R"("workspace_id":"ws-1","case_id":null,"material_job_id":"job-1","current_source_view_id":"view-1",)"
              R"("write_target":"staging_proposal"},"effects":524,"grant_id":"grant-1",)"
              R"("authorization_source":"policy","authorization_binding":{"kind":"policy"},)"
              R"("connector_registry_revision":4,"policy_revision":2,"credit_budget_revision":null,)"
              R"("credential_revisions":[{"handle_id":"handle-1","revision":7}]})");
    EXPECT_EQ(scope_data_space_id(p->scope), "space-1");

    // Event type and outcome keep their defaults, both "authorized", and the units and digests
    // stay absent.
    ConnectorAuditDetail d;
    d.projection = *p;
    d.occurred_at = "2026-03-01T08:00:00.5+00:00";
    const std::string stored = audit_detail_text(d);
    // The stored form starts with "actual_units", whereas the JSON value starts with the
    // projection. This prefix and the suffix below pin the sorted order and the two closing braces
    // without a stray comma; the middle is left to the canonical comparison in the last test.
    EXPECT_TRUE(stored.starts_with(R"({"actual_units":null,"data_ref_hash":null,"error_hash":null,)"
                                   R"("event_type":"authorized","occurred_at":"2026-03-01T08:00:00.5+00:00",)"
                                   R"("outcome":"authorized","projection":{"authorization_binding":{"kind":"policy"},)"))
        << stored;
    EXPECT_TRUE(stored.ends_with(R"("tool_id":"search_laws"},"receipt_hash":null,"reserved_units":null})")) << stored;
}

TEST(InvocationProjection, AGatewayFailureRecordsTheErrorOnlyAsADigest) {
    auto p = build_invocation_projection(context(), grant());
    ASSERT_TRUE(p);
    // The time is given with "Z" and milliseconds, and the detail must show it with "+00:00" and
    // the same .042.
    core::ManualClock clock(*core::parse_rfc3339("2026-03-01T08:00:00.042Z"));
    struct Case {
        std::string name;
        std::optional<ToolCost> cost;
        std::optional<std::uint64_t> reserved;
        std::string metering;
        std::string reserved_json;
    };
    // Both cases fail in the same way and differ only in cost and reservation. With 12 units
    // reserved the detail keeps the 12, still reports 0 used and asks for settlement; without a
    // reservation it writes null and asks for none.
    for (const Case& c : {Case{"a free tool, nothing reserved", std::nullopt, std::nullopt, "free", "null"},
                          Case{"a paid tool with its reservation", ToolCost{MeteringKind::discrete_credit, "point"}, 12,
                               "discrete_credit", "12"}}) {
        GrantForProjection g = grant();
        g.reserved_units = c.reserved;
        auto t = gateway_error_terminal_detail(context(), *p, c.cost, g, "yuandian_usage_evidence_mismatch", clock);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(metering_kind_text(t->outcome.metering_kind), c.metering) << c.name;
        EXPECT_EQ(t->outcome.actual_units, 0u) << c.name;
        EXPECT_EQ(t->settle_reservation_as_failed, c.reserved.has_value()) << c.name;
        const Json j = audit_detail_to_json(t->detail);
        EXPECT_EQ(j["event_type"], "terminal_persisted");
        EXPECT_EQ(j["outcome"], "failed");
        EXPECT_EQ(j["reserved_units"].dump(), c.reserved_json) << c.name;
        EXPECT_EQ(j["actual_units"], 0);
        EXPECT_TRUE(j["receipt_hash"].is_null() && j["data_ref_hash"].is_null());
        // Code and message are the same text for a gateway failure, so the digest is that of the
        // code passed in.
        EXPECT_EQ(j["error_hash"], core::sha256_hex("yuandian_usage_evidence_mismatch"));
        EXPECT_EQ(j["occurred_at"], "2026-03-01T08:00:00.042+00:00");
        // The digest must be the only trace of the error, so the code may not appear anywhere in
        // the stored text.
        EXPECT_EQ(audit_detail_text(t->detail).find("yuandian_usage_evidence_mismatch"), std::string::npos);
    }
    // The blank is outside the identifier bytes, so the call is refused before a detail is built.
    auto refused = gateway_error_terminal_detail(context(), *p, std::nullopt, grant(), "bad code", clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_provider_result_field");
}

TEST(InvocationProjection, TheTerminalDetailDigestsOnlyWhatTheOutcomeHolds) {
    auto p = build_invocation_projection(context(), grant());
    ASSERT_TRUE(p);
    // Only a status, the used units and a receipt are set. The error, data reference and
    // reservation stay absent, and the checks below show that absence is carried over and not
    // hashed.
    ConnectorExecutionResult o;
    o.status = ExecutionStatus::partial;
    o.actual_units = 3;
    o.receipt = "receipt-1";
    const ConnectorAuditDetail d = terminal_detail_from_outcome(*p, o, "2026-03-01T08:00:00+00:00");
    EXPECT_EQ(d.outcome, AuditOutcome::partial);
    EXPECT_EQ(d.receipt_hash, core::sha256_hex("receipt-1"));
    EXPECT_EQ(d.data_ref_hash, std::nullopt);
    EXPECT_EQ(d.error_hash, std::nullopt);
    EXPECT_EQ(d.reserved_units, std::nullopt);
    EXPECT_EQ(d.actual_units, 3u);
    // The first text uses all four punctuation marks the rule admits; the slash in the second is
    // outside it.
    for (auto [text, ok] : {std::pair{"ref:1.a_b-c", true}, std::pair{"ref/1", false}})
        EXPECT_EQ(validate_data_ref(text).has_value(), ok) << text;
}

// The stored text is written member by member; it must be byte for byte
// the canonical text of the detail's JSON value, whatever the members hold.
TEST(InvocationProjection, TheStoredTextIsTheCanonicalTextOfTheDetail) {
    // Returns a fresh detail for each case, so no change leaks into the next. The binding is left
    // at its default, the first alternative of the variant, which is the policy binding.
    auto base = [] {
        ConnectorAuditDetail d;
        d.projection.invocation_id = "0f5c8f3e-6a3b-4c2e-9d1a-3b6f2a1c9e70";
        d.projection.run_id = "run-1";
        d.projection.task_id = "turn-1";
        d.projection.session_id = "session-1";
        d.projection.principal_id = "principal-1";
        d.projection.connector_id = "builtin.yuandian";
        d.projection.tool_id = "search_laws";
        d.projection.scope = StandaloneScope{"space-1", "ws-1"};
        d.projection.effects = 0x020C;
        d.projection.grant_id = "grant-1";
        d.projection.authorization_source = "policy";
        d.event_type = AuditEventType::authorized;
        d.outcome = AuditOutcome::authorized;
        d.occurred_at = "2026-03-01T08:00:00+00:00";
        return d;
    };
    struct Case {
        std::string name;
        std::function<void(ConnectorAuditDetail&)> change;
    };
    const std::vector<Case> cases = {
        {"the plain authorized event", [](auto&) {}},
        {"every optional member set, at the largest values",
         [](auto& d) {
             d.event_type = AuditEventType::terminal_persisted;
             d.outcome = AuditOutcome::succeeded;
             // The largest unsigned value does not fit a signed 64-bit integer, so a writer that
             // went through one would print a negative number.
             d.reserved_units = UINT64_MAX;
             d.actual_units = 0;
             d.receipt_hash = "r";
             d.data_ref_hash = "d";
             d.error_hash = "e";
             d.projection.credit_budget_revision = 1;
             d.projection.connector_registry_revision = UINT64_MAX;
             d.projection.effects = 0xFFFF;
             // Two entries exercise the comma between credentials, and the largest signed value
             // and -1 exercise the signed writer.
             d.projection.credential_revisions = {{"h-1", INT64_MAX}, {"h-2", -1}};
         }},
        {"texts that need escaping, non-ASCII and bad UTF-8",
         [](auto& d) {
             // Mixes multi-byte characters with a quote, a backslash, a slash and control bytes,
             // so both writers must agree on what is escaped and how.
             d.projection.run_id = "引号\"反斜杠\\/换行\n\t\x01";
             // The bytes 0xff and 0xfe never occur in valid UTF-8, so this checks that both
             // writers treat bad input alike. The second escape ends before the "u", which is no
             // hex digit.
             d.projection.tool_id = std::string("bad\xff\xfeutf8");
             // DEL lies outside the control range that JSON requires to be escaped, which makes it
             // an edge where two writers could differ.
             d.occurred_at = "\x7f";
         }},
        {"a case scope and a scoped grant",
         [](auto& d) {
             d.projection.scope = CaseScope{"space-1", "ws-1", "case-1"};
             d.projection.authorization_source = "scoped_grant";
             d.projection.authorization_binding = ScopedGrantBinding{"g-2"};
         }},
        {"a material scope without its case, a one-time grant",
         [](auto& d) {
             d.projection.scope = MaterialBackgroundScope{"space-1", "ws-1", std::nullopt, "job-1", "view-1"};
             // The source text still says "policy" here. The writers render both members as they
             // stand and do not compare them.
             d.projection.authorization_binding = OneTimeBinding{"once"};
         }},
        {"a report-version scope", [](auto& d) {
             // Members not set stay empty strings or zero. The negative revision checks signed
             // numbers inside a nested scope.
             CaseOverviewReportVersionScope s;
             s.data_space_id = "space-1";
             s.head_revision = -3;
             s.report_version = 9;
             d.projection.scope = s;
             d.event_type = AuditEventType::unknown_persisted;
             d.outcome = AuditOutcome::unknown;
         }},
        {"empty texts", [](auto& d) {
             // A default projection holds the first scope alternative with empty ids and no
             // credentials, so this covers empty strings and the empty array.
             d.projection = ConnectorInvocationProjection{};
             d.occurred_at.clear();
         }},
    };
    for (const Case& k : cases) {
        ConnectorAuditDetail d = base();
        k.change(d);
        // Comparing whole strings catches a misplaced key, a missing member or a different escape
        // in the handwritten text. A member forgotten in both writers would still pass, so new
        // members also belong in the literal text above.
        EXPECT_EQ(audit_detail_text(d), core::canonical_json_text(audit_detail_to_json(d))) << k.name;
    }
}

}  // namespace
}  // namespace qm::connector_calls
