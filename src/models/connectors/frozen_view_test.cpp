/*
 * Freezes capability requests against a small registry and checks which tools are admitted, what
 * blocks them and which grants come out. The fixture supplies a valid overview-job request; a test
 * adjusts its scope, appends entries with want and calls load_frozen_capability_snapshot, often
 * repeatedly on the same request, so earlier edits carry into later calls. Three outcomes must be
 * kept apart: an error for the whole request, a tool left out of the view, and a tool listed with
 * blocked reasons but no grant. The scope and credit rules are also called directly with plain
 * values.
 */
#include <gtest/gtest.h>

#include "models/connectors/frozen_view.h"
#include "models/connectors/workspace_connector.h"
#include "foundation/core/hash.h"

namespace qm::connectors {
namespace {

using namespace std::chrono_literals;

// A registry with the workspace connector and a paid legal-data connector
// that needs a key.
struct Registries {
    ConnectorRegistry registry;
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    Registries() {
        EXPECT_TRUE(register_connector_manifest(registry, workspace_connector_manifest(), true));
        // One descriptor builds both paid tools. Only the tool id changes between the two builds,
        // so they share effects, schema, cost model and display name.
        BuiltinToolDescriptor d;
        d.input_schema = required_strings_schema({"query"});
        d.tool_id = "search_laws";
        d.display_name = "法规检索";
        d.description = "检索法规。";
        d.effects = 0x020C;
        CostModel credit;
        credit.unit = "yuandian_credit";
        credit.estimator_id = *CostEstimatorId::parse("yuandian_catalog_price");
        credit.usage_field = "yuandian_credits_used";
        // Discrete-credit metering is what makes an entry for these tools need a positive
        // credit_estimate; without one the whole request fails.
        credit.metering_kind = MeteringKind::discrete_credit;
        d.cost_model = credit;
        auto paid = build_summary_output_tool(d);
        d.tool_id = "get_law_article";
        auto second = build_summary_output_tool(d);
        EXPECT_TRUE(register_connector_manifest(
            registry,
            build_builtin_connector_manifest("builtin.yuandian", "元典", {paid, second},
                                             {credential_requirement("connector.yuandian")}, std::nullopt),
            true));
    }
};

// Holds a request that is valid as it stands except for its empty entry list, so a test changes
// only what it is about. The request keeps raw pointers to the registry and clock beside it, which
// live as long as the fixture.
struct FrozenViewTest : ::testing::Test {
    Registries r;
    // A hand-driven clock stands still between calls, so an expiry can be placed exactly at now or
    // one nanosecond later.
    core::ManualClock clock;
    FrozenCapabilityRequest request;

    void SetUp() override {
        request.snapshot_id = "snapshot-1";
        request.expires_at = clock.now() + 1h;
        request.registry = &r.registry;
        request.clock = &clock;
        request.connector_status_probe = healthy_connector_probe();
        // In field order: text input yes, image input no, tool calls yes, strict sampling no. The
        // last one blocks tools with tool_call_mode 2.
        request.model = {true, false, true, false};
        RunScope& s = request.scope;
        // The default scope is the overview job, whose entries use binding 4. Tests of ordinary
        // case work call case_workbench first.
        s.kind = RunScope::Kind::case_overview_job;
        s.workbench_kind = WorkbenchKind::case_scope;
        s.data_space_id = "space-1";
        s.workspace_id = "workspace-1";
        s.case_id = "case-1";
        s.material_job_id = "job-1";
        s.material_root_id = "root-1";
        s.source_set_id = "set-1";
        // A real digest is needed here: the job scope admits no tool when this field is not a
        // valid SHA-256 text.
        s.catalog_manifest_sha256 = core::sha256_hex("catalog");
        s.run_id = "run-1";
        s.principal_id = "principal-1";
        s.task_id = "task-1";
        s.session_id = "session-1";
    }

    // Appends an entry without estimate, preapproval, authorization grant or case list. Tests fill
    // those in afterwards through request.entries by index, so the order of the want calls
    // matters.
    void want(std::string_view connector, std::string_view tool, std::uint8_t binding) {
        CapabilityEntry e;
        e.connector_id = connector;
        e.tool_id = tool;
        e.scope_binding = binding;
        request.entries.push_back(std::move(e));
    }

    // Switches the kind only; case-1 and the run, task and session ids from SetUp stay, and the
    // case and grant matching tests rely on them.
    void case_workbench() {
        request.scope.kind = RunScope::Kind::workbench;
        request.scope.workbench_kind = WorkbenchKind::case_scope;
    }
};

TEST_F(FrozenViewTest, AnExpiryEqualToNowIsRefused) {
    want("builtin.workspace", "list_case_docs", 4);
    // The expiry must be strictly later than now: equal is refused, and one nanosecond more is
    // enough.
    request.expires_at = clock.now();
    auto view = load_frozen_capability_snapshot(request);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code, "invalid_capability_expiry");
    EXPECT_EQ(view.error().message, "capability expiry must be in the future");
    request.expires_at = clock.now() + 1ns;
    EXPECT_TRUE(load_frozen_capability_snapshot(request));

    // Whitespace alone counts as empty, because the id is trimmed before the check.
    request.snapshot_id = "  ";
    auto blank = load_frozen_capability_snapshot(request);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code, "invalid_capability_snapshot_id");
    EXPECT_EQ(blank.error().message, "frozen capability snapshot id must be non-empty");
    // The direct entry mints one.
    request.snapshot_id.reset();
    auto minted = build_frozen_capability_view(request);
    ASSERT_TRUE(minted);
    // 36 characters is the length of a UUID written with its hyphens.
    EXPECT_EQ(minted->snapshot_id.size(), 36u);
}

TEST_F(FrozenViewTest, TheOverviewJobAdmitsOnlyItsToolsWithTheirExactEffects) {
    // All four entries carry the same binding, so the tool itself decides. The two readers that
    // fail are absent from the view, not listed as blocked.
    for (auto t : {"list_case_docs", "write_case_overview_report", "read_case_overview_report", "read_case_sticky_note"})
        want("builtin.workspace", t, 4);
    auto view = load_frozen_capability_snapshot(request);
    ASSERT_TRUE(view) << view.error().message;
    ASSERT_EQ(view->tools.size(), 2u);
    EXPECT_EQ(view->tools[0].tool_id, "list_case_docs");
    EXPECT_EQ(view->tools[1].tool_id, "write_case_overview_report");
    ASSERT_EQ(view->grants.size(), 2u);
    EXPECT_NE(view->grants[0].grant_id, view->grants[1].grant_id);
    EXPECT_EQ(view->grants[1].effects, 18);
    // get_if gives null when the scope holds another alternative, so this also checks that an
    // overview job yields a job source set scope.
    const auto* job = std::get_if<connector_calls::JobSourceSetScope>(&view->grants[1].scope);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->write_target, WriteTarget::staged_case_overview_report);
    EXPECT_EQ(view->grants[1].expires_at, request.expires_at);
    EXPECT_TRUE(view->grant_for("builtin.workspace", "list_case_docs"));
    EXPECT_FALSE(view->grant_for("builtin.workspace", "read_case_overview_report"));

    // A job without a valid catalog digest, or outside a case workbench,
    // admits nothing.
    request.scope.catalog_manifest_sha256 = "ABC";
    EXPECT_TRUE(load_frozen_capability_snapshot(request)->tools.empty());
    // SetUp restores the digest and the rest of the scope but leaves the entries alone, hence the
    // clear before want; otherwise the four earlier entries would remain.
    SetUp();
    request.entries.clear();
    want("builtin.workspace", "list_case_docs", 4);
    request.scope.workbench_kind = WorkbenchKind::standalone;
    EXPECT_TRUE(load_frozen_capability_snapshot(request)->tools.empty());
}

TEST_F(FrozenViewTest, AnUnknownConnectorOrToolFailsTheWholeRequest) {
    want("builtin.workspace", "list_case_docs", 4);
    // The valid entry before it does not help: one unknown tool gives an error instead of a
    // partial view.
    want("builtin.workspace", "no_such_tool", 4);
    auto view = load_frozen_capability_snapshot(request);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code, "tool_not_found");
    EXPECT_EQ(view.error().message, "tool_not_found: no_such_tool");
    request.entries = {};
    // The fixture registers only the workspace and yuandian connectors, so this fails on the
    // connector before its tool can matter.
    want("builtin.qcc", "enterprise_search", 4);
    EXPECT_EQ(load_frozen_capability_snapshot(request).error().message, "connector_not_found: builtin.qcc");
}

TEST_F(FrozenViewTest, PaidToolsNeedAnEstimateABudgetAndAKey) {
    case_workbench();
    want("builtin.yuandian", "search_laws", 0);
    auto missing = load_frozen_capability_snapshot(request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "credit_estimate_required");
    EXPECT_EQ(missing.error().message, "tool search_laws has no discrete-credit estimate");
    request.entries[0].credit_estimate = 0;
    EXPECT_EQ(load_frozen_capability_snapshot(request).error().message, "discrete-credit estimate must be positive");

    // No key and no budget: listed with reasons 0 and 1, no grant.
    request.entries[0].credit_estimate = 5;
    int resolved = 0;
    request.resolve_slot_credential_metadata =
        [&](std::string_view) -> std::expected<std::optional<CredentialMetadataRef>, std::string> {
        ++resolved;
        return std::nullopt;
    };
    auto blocked = load_frozen_capability_snapshot(request);
    ASSERT_TRUE(blocked);
    ASSERT_EQ(blocked->tools.size(), 1u);
    // authorization_kind stays 0 in this whole test, so reason 1 comes from the credit side here.
    // It disappears below once key, budget and active preapproval are supplied.
    EXPECT_EQ(blocked->tools[0].blocked_reasons, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_TRUE(blocked->grants.empty());

    // With a key and a budget that has the balance: two entries of the
    // connector give one connector and one binding.
    request.resolve_slot_credential_metadata =
        [&](std::string_view slot) -> std::expected<std::optional<CredentialMetadataRef>, std::string> {
        EXPECT_EQ(slot, "connector.yuandian");
        return CredentialMetadataRef{"handle-1", 3, "valid"};
    };
    CreditBudget budget;
    budget.revision = 9;
    // A balance of 100 covers the estimates of 5 and 7 used below, even taken together.
    budget.remaining_balance = [](std::string_view) { return std::optional<std::uint64_t>(100); };
    request.credit_budget = budget;
    CreditPreapproval pre;
    pre.active = true;
    request.entries[0].credit_preapproval = pre;
    want("builtin.yuandian", "get_law_article", 0);
    request.entries[1].credit_estimate = 7;
    request.entries[1].credit_preapproval = pre;
    auto granted = load_frozen_capability_snapshot(request);
    ASSERT_TRUE(granted) << granted.error().message;
    ASSERT_EQ(granted->grants.size(), 2u);
    EXPECT_EQ(granted->connectors.size(), 1u);
    // Both tools require the same slot, so the view holds handle-1 at revision 3 once, although
    // two grants were issued.
    EXPECT_EQ(granted->credential_bindings, (std::vector<CredentialBinding>{{"handle-1", 3}}));
    EXPECT_EQ(granted->grants[0].credit_budget_revision, std::optional<std::uint64_t>(9));
    ASSERT_TRUE(granted->grants[1].credit_reservation);
    EXPECT_EQ(granted->grants[1].credit_reservation->reserved_units, 7u);
    EXPECT_EQ(granted->grants[1].credit_reservation->credit_budget_revision, 9u);
    EXPECT_EQ(granted->grants[1].credit_reservation->metering_kind, MeteringKind::discrete_credit);
    // The projection reads the units the grant holds reserved.
    EXPECT_EQ(grant_for_projection(granted->grants[1]).reserved_units, std::optional<std::uint64_t>(7));
    EXPECT_EQ(granted->credit_reservations.size(), 2u);

    // A resolver that fails fails the request.
    request.resolve_slot_credential_metadata =
        [](std::string_view) -> std::expected<std::optional<CredentialMetadataRef>, std::string> {
        // Differs from returning no metadata: a missing key only blocks the tool, while a resolver
        // error ends the request and its text becomes the error message unchanged.
        return std::unexpected(std::string("凭据库尚未就绪"));
    };
    auto failed = load_frozen_capability_snapshot(request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "credential_metadata_unavailable");
    EXPECT_EQ(failed.error().message, "凭据库尚未就绪");
}

TEST_F(FrozenViewTest, AuthorizationGrantsMatchByTheirKind) {
    case_workbench();
    want("builtin.workspace", "read_case_sticky_note", 0);
    // Matches the request in every identity field and has grant_kind 0, one-time. Each case below
    // spoils or loosens one aspect of it.
    AuthorizationGrant g{"grant:1", "builtin.workspace", "read_case_sticky_note", "run-1", "task-1", "session-1",
                         "principal-1", "space-1", "workspace-1", 0x0001, false, 0};
    struct Case {
        std::string name;
        std::function<void(AuthorizationGrant&)> change;
        bool matches, one_time;
    };
    // Kind 0 is tied to the run and must be unconsumed. Kind 1 ignores the run (run-9 still
    // matches) but needs the same session. Kind 2 ignores run, task and session, yet still needs
    // the same principal. Effects must be covered: 0x0204 lacks the 0x0001 bit that the base grant
    // allows, so it does not match.
    const std::vector<Case> cases = {
        {"one-time for this run", [](AuthorizationGrant&) {}, true, true},
        {"one-time consumed", [](AuthorizationGrant& g) { g.consumed = true; }, false, false},
        {"effects not covered", [](AuthorizationGrant& g) { g.allowed_effects = 0x0204; }, false, false},
        {"another session of the task", [](AuthorizationGrant& g) {
             g.grant_kind = 1;
             g.session_id = "session-2";
         }, false, false},
        {"task and session", [](AuthorizationGrant& g) {
             g.grant_kind = 1;
             g.run_id = "run-9";
         }, true, false},
        {"workspace grant of any run", [](AuthorizationGrant& g) {
             g.grant_kind = 2;
             g.run_id = g.task_id = g.session_id = "other";
         }, true, false},
        {"another principal", [](AuthorizationGrant& g) {
             g.grant_kind = 2;
             g.principal_id = "principal-2";
         }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps one change, such as consumed, from leaking into the next.
        AuthorizationGrant grant = g;
        c.change(grant);
        request.entries[0].authorization_kind = 1;
        request.entries[0].grant = grant;
        auto view = load_frozen_capability_snapshot(request);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->tools.size(), 1u);
        if (!c.matches) {
            // A grant that does not match is no error: the tool stays listed with reason 1 and
            // gets no execution grant.
            EXPECT_EQ(view->tools[0].blocked_reasons, (std::vector<std::uint8_t>{1}));
            EXPECT_TRUE(view->grants.empty());
            continue;
        }
        ASSERT_EQ(view->grants.size(), 1u);
        EXPECT_EQ(view->grants[0].authorization_grant_id, std::optional<std::string>("grant:1"));
        EXPECT_EQ(view->grants[0].one_time, c.one_time);
    }
}

TEST_F(FrozenViewTest, AModelWithoutToolCallsAndADegradedConnectorBlockEveryTool) {
    case_workbench();
    want("builtin.workspace", "read_case_sticky_note", 0);
    request.model.supports_tool_calls = false;
    // blocking is false, so state 2 by itself produces reason 4. Reason 5 comes from the model,
    // and both are reported instead of stopping at the first.
    request.connector_status_probe = [](std::string_view) { return ConnectorStatus{"维护中", false, 2}; };
    auto view = load_frozen_capability_snapshot(request);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tools[0].blocked_reasons, (std::vector<std::uint8_t>{4, 5}));
    EXPECT_EQ(view->tools[0].probe_note, std::optional<std::string>("维护中"));
    EXPECT_TRUE(view->grants.empty());
    EXPECT_EQ(view->connectors.size(), 1u);  // state 2 still lists the connector
    // State 3 goes further than state 2: the connector is dropped from the view's connector list.
    request.connector_status_probe = [](std::string_view) { return ConnectorStatus{std::nullopt, false, 3}; };
    EXPECT_TRUE(load_frozen_capability_snapshot(request)->connectors.empty());
}

TEST_F(FrozenViewTest, WorkbenchScopesFollowTheirCaseBindings) {
    case_workbench();
    // Scope-bound data needs the case in the entry's list.
    want("builtin.workspace", "list_workspace_files", 0);
    want("builtin.workspace", "read_workspace_file", 1);
    request.entries[1].case_ids = {"case-1"};
    auto view = load_frozen_capability_snapshot(request);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->tools.size(), 1u);
    EXPECT_EQ(view->tools[0].tool_id, "read_workspace_file");
    const auto* case_scope = std::get_if<connector_calls::CaseScope>(&view->grants[0].scope);
    ASSERT_TRUE(case_scope);
    EXPECT_EQ(case_scope->case_id, "case-1");

    request.scope.workbench_kind = WorkbenchKind::standalone;
    request.entries = {};
    // A standalone workbench has no case to bind to, so of two entries with binding 0 only the
    // sticky note reader is admitted.
    want("builtin.workspace", "read_case_sticky_note", 0);
    want("builtin.workspace", "read_workspace_file", 0);
    view = load_frozen_capability_snapshot(request);
    ASSERT_EQ(view->tools.size(), 1u);
    EXPECT_EQ(view->tools[0].tool_id, "read_case_sticky_note");

    request.scope.kind = RunScope::Kind::timeline;
    request.scope.workbench_kind = WorkbenchKind::case_scope;
    request.entries = {};
    // Both timeline tools are requested, and timeline_item_stage picks between them: clear admits
    // the parts tool, set admits the items tool.
    want("builtin.workspace", "submit_timeline_items", 6);
    want("builtin.workspace", "submit_timeline_parts", 6);
    view = load_frozen_capability_snapshot(request);
    ASSERT_EQ(view->tools.size(), 1u);
    EXPECT_EQ(view->tools[0].tool_id, "submit_timeline_parts");
    request.scope.timeline_item_stage = true;
    EXPECT_EQ(load_frozen_capability_snapshot(request)->tools[0].tool_id, "submit_timeline_items");
}

TEST_F(FrozenViewTest, ScopeRulesCompareEffectsExactlyAndStrictToolsNeedStrictSampling) {
    CapabilityEntry writer;
    writer.tool_id = "write_case_overview_report";
    writer.scope_binding = 4;
    EXPECT_TRUE(scope_permits_tool(request.scope, writer, 0x0012));
    EXPECT_FALSE(scope_permits_tool(request.scope, writer, 0x0003));
    // Binding 4 ties the entry to the job, so a case list is refused even when it names the run's
    // own case.
    writer.case_ids = {"case-1"};
    EXPECT_FALSE(scope_permits_tool(request.scope, writer, 0x0012));

    // A material-background run admits scope-bound readers bound to it, and
    // never the current source page.
    RunScope background = request.scope;
    background.kind = RunScope::Kind::material_background;
    CapabilityEntry reader;
    reader.tool_id = "read_case_doc";
    reader.scope_binding = 3;
    EXPECT_TRUE(scope_permits_tool(background, reader, 0x0003));
    // 0x0023 is the accepted 0x0003 plus one extra bit, 0x0020; the extra bit alone is enough to
    // refuse.
    EXPECT_FALSE(scope_permits_tool(background, reader, 0x0023));
    reader.tool_id = "read_current_source_page";
    EXPECT_FALSE(scope_permits_tool(background, reader, 0x0003));
    auto scope = invocation_scope_from_run_scope(background);
    ASSERT_TRUE(scope);
    const auto* material = std::get_if<connector_calls::MaterialBackgroundScope>(&*scope);
    ASSERT_TRUE(material);
    EXPECT_EQ(material->write_target, WriteTarget::staging_proposal);
    background.workbench_kind = WorkbenchKind::standalone;
    // The scope still holds case-1, but outside a case workbench the case id is not carried into
    // the invocation scope.
    EXPECT_FALSE(std::get<connector_calls::MaterialBackgroundScope>(*invocation_scope_from_run_scope(background)).case_id);

    // A tool that may only go to strict samplers.
    ConnectorRegistry strict;
    auto manifest = workspace_connector_manifest();
    // The tool is picked by position, so reordering the workspace manifest's tools would move the
    // strict mode to another tool and break the expectations below.
    manifest.tools[11].tool_call_mode = 2;  // read_case_sticky_note
    ASSERT_TRUE(register_connector_manifest(strict, manifest, true));
    request.registry = &strict;
    case_workbench();
    want("builtin.workspace", "read_case_sticky_note", 0);
    auto view = load_frozen_capability_snapshot(request);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tools[0].blocked_reasons, (std::vector<std::uint8_t>{5}));
    // Only the strict flag changes between the two calls, which shows that the earlier reason 5
    // came from the tool's mode and not from missing tool calls.
    request.model.supports_strict_tool_sampling = true;
    EXPECT_EQ(load_frozen_capability_snapshot(request)->grants.size(), 1u);
}

TEST(CreditBudgetCheck, ApprovesABoundCallAndReservesWithinTheBalance) {
    CreditBudget budget;
    budget.reason = 1;
    // Knows a balance only for task-1; any other task gets none, which leads to the unknown result
    // unless a bound call settles it first.
    budget.remaining_balance = [](std::string_view task) {
        return task == "task-1" ? std::optional<std::uint64_t>(10) : std::nullopt;
    };
    CreditPreapproval pre;
    pre.active = true;
    pre.used = 3;
    pre.reserved = 2;
    using K = CreditCheck::Kind;
    // Without a preapproval the call is refused even though 5 is well within the balance of 10.
    EXPECT_EQ(check_credit_budget(budget, "run-1", "task-1", "c", "t", 5, std::nullopt).kind, K::refused);
    // Used and reserved units count against the balance: 3 + 2 + 5 = 10 just fits, while 6 makes
    // 11 and is refused.
    EXPECT_EQ(check_credit_budget(budget, "run-1", "task-1", "c", "t", 5, pre).kind, K::reserve);
    EXPECT_EQ(check_credit_budget(budget, "run-1", "task-1", "c", "t", 6, pre).kind, K::refused);
    EXPECT_EQ(check_credit_budget(budget, "run-1", "task-2", "c", "t", 1, pre).kind, K::unknown);
    pre.call = CreditCallBinding{"run-1", "task-2", "c", "t", 50, false};
    // The bound call matches run, task, connector and tool, and 50 equals its approved_max. It is
    // approved although the balance of task-2 is unknown, so the binding is consulted before the
    // balance.
    EXPECT_EQ(check_credit_budget(budget, "run-1", "task-2", "c", "t", 50, pre).kind, K::approved);
    pre.monthly_cap = 40;
    // The monthly cap outranks the bound call: 3 + 2 + 50 = 55 exceeds 40. The refusal carries the
    // budget's own reason bit.
    const CreditCheck capped = check_credit_budget(budget, "run-1", "task-2", "c", "t", 50, pre);
    EXPECT_EQ(capped.kind, K::refused);
    EXPECT_EQ(capped.reason, 1);
    pre.monthly_cap.reset();
    // Adding used 3 to the largest 64-bit value would wrap round to 2 and look affordable. The sum
    // must be refused on overflow, even with no cap and a bound call that would cover an estimate
    // of 1.
    pre.reserved = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(check_credit_budget(budget, "run-1", "task-2", "c", "t", 1, pre).kind, K::refused);
}

}  // namespace
}  // namespace qm::connectors
