/*
 * Exercises the call guards and the helpers around them, mostly by starting from a call that
 * passes and changing one thing at a time. `Call` supplies that matching binding, grant, tool and
 * manual clock; `tool_with`, `envelope_of`, `held_reservation` and `answer_of` build the other
 * inputs. Most guard tests expect an exact code, so they also fix the order in which a guard looks
 * at things. The settlement tests go one step further and pass the finished record to the ledger's
 * own credit check. Tests that touch the disk work in a freshly named temporary directory and
 * remove it afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "models/connector_calls/ledger.h"
#include "models/connectors/call_guards.h"
#include "models/connectors/mcp_switches.h"
#include "models/connectors/repaired_arguments.h"
#include "models/connectors/workspace_connector.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"

namespace qm::connectors {
namespace {

using namespace std::chrono_literals;

// Returns the real tool from the workspace manifest, so its effects and version are the ones in
// use. An unknown name throws, so a misspelt tool fails the test at once.
ConnectorTool workspace_tool(std::string_view name) {
    for (auto& t : workspace_connector_manifest().tools)
        if (t.tool_id.str() == name) return t;
    throw std::runtime_error("no tool");
}

// Builds a tool with any effect set. The interactive flag is derived from the effects so that the
// two agree; a test of their disagreement has to change the flag by hand afterwards.
ConnectorTool tool_with(std::string_view name, ToolEffects effects) {
    BuiltinToolDescriptor d;
    d.input_schema = empty_object_schema();
    d.tool_id = name;
    d.display_name = "工具";
    d.description = "工具。";
    d.effects = effects;
    d.interactive_automation = has_effect(effects, effect::interactive_automation);
    return build_summary_output_tool(d);
}

// The baseline that passes `check_execution_grant`. A test that changes one side of a matching
// pair, such as the turn of the binding, gets a mismatch; to reach a later check it must change
// both sides.
struct Call {
    core::ManualClock clock;
    InvocationBinding binding;
    ExecutionGrant grant;
    ConnectorTool tool = workspace_tool("read_case_sticky_note");

    Call() {
        // Filled by position, so the order follows the members of `InvocationBinding`: seven
        // identifiers, registry revision 4, policy revision 7, then no budget revision and no
        // write target.
        binding = {"0b5c3f1e-7a2d-4c6b-9e8f-1a2b3c4d5e6f",
                   "run-1",
                   "turn-1",
                   "session-1",
                   "principal-1",
                   "builtin.workspace",
                   "read_case_sticky_note",
                   4,
                   7,
                   std::nullopt,
                   std::nullopt};
        grant.grant_id = core::new_uuid_v4();
        grant.connector_id = "builtin.workspace";
        grant.tool_id = "read_case_sticky_note";
        grant.connector_version = "1.0.0";
        grant.tool_version = "1.0.0";
        grant.run_id = "run-1";
        grant.task_id = "turn-1";
        grant.scope = connector_calls::CaseScope{"space-1", "workspace-1", "case-1"};
        // `tool` has its default member initializer, which runs before this body, so its effects
        // can already be copied here.
        grant.effects = tool.effects;
        grant.connector_registry_revision = 4;
        grant.policy_revision = 7;
        // Measured from the manual clock, so the grant cannot expire while the tests run.
        grant.expires_at = clock.now() + 1h;
    }
    // The connector version is passed as a fixed text equal to the grant's, so it matches unless a
    // test changes the grant.
    GuardCode check() const { return check_execution_grant(binding, grant, tool, "1.0.0", clock.now()); }
};

TEST(ExecutionGrantGuard, RefusesAGrantThatNoLongerFitsTheCall) {
    struct Case {
        std::string name;
        std::function<void(Call&)> change;
        GuardCode code;
    };
    // The refusing rows follow the order of the guard: expiry, one-time id, credentials, binding,
    // scope. Each row must get past all earlier checks to show its own code.
    const std::vector<Case> cases = {
        {"fits", [](Call&) {}, std::nullopt},
        {"expiry equal to now", [](Call& c) { c.grant.expires_at = c.clock.now(); }, "execution_grant_expired"},
        {"one-time without an id", [](Call& c) { c.grant.one_time = true; }, "authorization_grant_id_required"},
        {"credential tool without a binding",
         [](Call& c) {
             // Tool and grant receive the same effects, so the missing credential binding is the
             // fault under test and not a difference in effects.
             c.tool = tool_with("read_case_sticky_note", 0x0201);
             c.grant.effects = 0x0201;
         },
         "credential_required"},
        {"binding for a tool without credentials", [](Call& c) { c.grant.credential_bindings = {{"h", 1}}; },
         "unexpected_credential_binding"},
        {"budget revision only on the grant", [](Call& c) { c.grant.credit_budget_revision = 3; },
         "execution_grant_binding_mismatch"},
        {"another turn", [](Call& c) { c.binding.turn_id = "turn-2"; }, "execution_grant_binding_mismatch"},
        {"another tool version", [](Call& c) { c.grant.tool_version = "1.0.1"; }, "execution_grant_binding_mismatch"},
        {"projection tool under a case scope",
         [](Call& c) {
             c.tool = workspace_tool("read_case_overview_report");
             // Tool, effects and both tool ids change together. If one were left behind, the
             // binding comparison would answer first and the scope would never be reached.
             c.grant.tool_id = c.binding.tool_id = "read_case_overview_report";
             c.grant.effects = c.tool.effects;
         },
         "execution_grant_scope_mismatch"},
        {"projection tool under a report version staging a proposal",
         [](Call& c) {
             c.tool = workspace_tool("read_case_overview_report");
             c.grant.tool_id = c.binding.tool_id = "read_case_overview_report";
             c.grant.effects = c.tool.effects;
             connector_calls::CaseOverviewReportVersionScope version;
             // The scope type is right for this tool and only the write target is wrong, which
             // shows that both are compared.
             version.write_target = WriteTarget::staging_proposal;
             c.grant.scope = version;
         },
         "execution_grant_scope_mismatch"},
        {"reporter tool under its job source set",
         [](Call& c) {
             c.tool = workspace_tool("list_case_docs");
             c.grant.tool_id = c.binding.tool_id = "list_case_docs";
             c.grant.effects = c.tool.effects;
             // Its identifiers are empty and the grant check still passes, because it looks only
             // at the scope's type and write target. `check_audit_projection_ids` is the guard
             // that would refuse them.
             c.grant.scope = connector_calls::JobSourceSetScope{};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new call for each row keeps one row's change from reaching the next.
        Call call;
        c.change(call);
        EXPECT_EQ(call.check(), c.code);
    }
}

TEST(AuditProjectionGuard, EveryIdentifierBoundForTheAuditMustBeSafe) {
    Call call;
    EXPECT_EQ(check_audit_projection_ids(call.binding, call.grant), std::nullopt);
    // An empty one-time id passes the grant check but is not safe to write.
    call.grant.one_time = true;
    // The optional is present but holds an empty text, so the two guards disagree on it, and the
    // pair of expectations below records which one refuses.
    call.grant.authorization_grant_id = "";
    EXPECT_EQ(call.check(), std::nullopt);
    EXPECT_EQ(check_audit_projection_ids(call.binding, call.grant), "unsafe_audit_projection");
    // Colon, hyphen, underscore and dot are accepted inside an identifier; the space in the
    // session id below is not.
    call.grant.authorization_grant_id = "grant:a-1_b.c";
    EXPECT_EQ(check_audit_projection_ids(call.binding, call.grant), std::nullopt);
    // The grant's id is valid again by now, so the refusal can come only from the session id.
    call.binding.session_id = "session 1";
    EXPECT_EQ(check_audit_projection_ids(call.binding, call.grant), "unsafe_audit_projection");

    Call job;
    connector_calls::JobSourceSetScope set{"space-1", "workspace-1", "case-1", "job-1", "root-1", "set-1",
                                           core::sha256_hex("x")};
    job.grant.scope = set;
    EXPECT_EQ(check_audit_projection_ids(job.binding, job.grant), std::nullopt);
    // The right length and hexadecimal digits, but in upper case: only the lower-case form counts
    // as a digest.
    set.catalog_manifest_sha256 = std::string(64, 'A');
    // The grant holds its own copy of the scope, so the changed set has to be assigned again.
    job.grant.scope = set;
    EXPECT_EQ(check_audit_projection_ids(job.binding, job.grant), "unsafe_audit_projection");
    // A background scope's case may be absent, but not empty.
    job.grant.scope = connector_calls::MaterialBackgroundScope{"space-1", "workspace-1", std::nullopt, "job-1", "view-1"};
    EXPECT_EQ(check_audit_projection_ids(job.binding, job.grant), std::nullopt);
    job.grant.scope = connector_calls::MaterialBackgroundScope{"space-1", "workspace-1", "", "job-1", "view-1"};
    EXPECT_EQ(check_audit_projection_ids(job.binding, job.grant), "unsafe_audit_projection");
}

TEST(EffectGuards, OnlyEffectsThisHostExecutes) {
    EXPECT_EQ(check_execution_effects("builtin.workspace", workspace_tool("propose_skill_candidate")), std::nullopt);
    EXPECT_EQ(check_execution_effects("builtin.x", tool_with("t", 0x0101)), "unsupported_execution_effect");
    auto mismatch = tool_with("cloud_browser_session", 0x0E0C);
    // The effects still declare interactive automation while the flag denies it. The same
    // connector and tool pass below once the two agree, so the disagreement alone causes the
    // refusal.
    mismatch.interactive_automation = false;
    EXPECT_EQ(check_execution_effects("builtin.cloudflare-browser-run", mismatch), "unsupported_execution_effect");
    EXPECT_EQ(check_execution_effects("builtin.cloudflare-browser-run", tool_with("cloud_browser_session", 0x0E0C)),
              std::nullopt);
    // Same tool name and effects as the passing case above, under another connector: the allowlist
    // goes by the pair, not by the tool name.
    EXPECT_EQ(check_execution_effects("builtin.other", tool_with("cloud_browser_session", 0x0E0C)),
              "unsupported_execution_effect");

    using T = ManagedLocalWriteTarget;
    // One listed tool goes through the three answers of the table: wrong kind, no target, and the
    // right kind.
    const auto quick = tool_with("cloud_browser_quick_action", 0x060C);
    EXPECT_EQ(check_managed_local_write_target("builtin.cloudflare-browser-run", quick, T::courier),
              "managed_local_write_target_mismatch");
    EXPECT_EQ(check_managed_local_write_target("builtin.cloudflare-browser-run", quick, std::nullopt),
              "managed_local_write_target_required");
    EXPECT_EQ(check_managed_local_write_target("builtin.cloudflare-browser-run", quick, T::remote_browser), std::nullopt);
    // This tool does write managed local data but has no row in the table, so even a well-formed
    // target does not help.
    EXPECT_EQ(check_managed_local_write_target("builtin.workspace", workspace_tool("write_case_sticky_note"), T::courier),
              "managed_local_write_tool_not_allowlisted");
    // The pair is listed, yet the tool is built without the managed local write effect. The effect
    // is tested before the table, so the target is unexpected.
    EXPECT_EQ(check_managed_local_write_target("builtin.kuaidi100", tool_with("query_express", 0x0001), T::courier),
              "unexpected_managed_local_write_target");
    EXPECT_EQ(check_managed_local_write_target("builtin.workspace", workspace_tool("read_case_doc"), std::nullopt),
              std::nullopt);
}

// Gives each test its own data root and a tool with the derived write effect. `check` stores its
// target in the shared call, where it stays until replaced or reset.
struct DerivedWriteTest : ::testing::Test {
    std::filesystem::path root;
    base::V5Paths paths;
    Call call;
    void SetUp() override {
        // The random id keeps parallel or aborted runs from meeting in the same directory.
        root = std::filesystem::temp_directory_path() / ("qm-derived-" + core::new_uuid_v4());
        paths.artifacts_dir = root / "artifacts";
        paths.source_views_dir = root / "source-views";
        paths.indexes_dir = root / "indexes";
        // Only the artifacts folder is created. The missing `indexes` leaves its name free for the
        // link that the test puts there later.
        std::filesystem::create_directories(paths.artifacts_dir);
        call.tool = workspace_tool("create_workspace_file");
    }
    // Removes the links themselves and does not follow them, so the link to a file outside the
    // root leaves that file alone.
    void TearDown() override { std::filesystem::remove_all(root); }
    std::expected<std::optional<std::filesystem::path>, std::string> check(std::uint8_t kind, std::string relative) {
        call.binding.derived_write_target = DerivedWriteTarget{kind, std::move(relative)};
        return check_derived_write_target(paths, call.tool, call.binding);
    }
};

TEST_F(DerivedWriteTest, ATargetMustBeAPlainPathWithoutLinks) {
    // Neither `notes` nor the file exists yet, and the path still passes: the guard examines a
    // path, it does not create one.
    auto fresh = check(0, "notes/a.md");
    ASSERT_TRUE(fresh) << fresh.error();
    // The first star opens the expected result, the second the optional path inside it.
    EXPECT_EQ(**fresh, paths.artifacts_dir / "notes" / "a.md");
    // In order: no parts at all, a parent step first, a parent step in the middle, a rooted path,
    // and a leading dot step. All are refused by their text alone, before the disk is looked at.
    for (std::string bad : {"", "../x", "notes/../../x", "/etc/passwd", "./a.md"}) {
        auto refused = check(0, bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "invalid_derived_write_target") << bad;
    }
    // The path is fine and only the folder number is out of range; both faults share one code.
    EXPECT_EQ(check(7, "a.md").error(), "invalid_derived_write_target");

    // A link anywhere along the path, to a folder inside or outside.
    std::filesystem::create_directory_symlink(root, paths.artifacts_dir / "linked");
    // The link leads to the test's own root, so a link is refused for being one, wherever it
    // points.
    EXPECT_EQ(check(0, "linked/a.md").error(), "derived_write_symlink_forbidden");
    std::filesystem::create_directories(paths.artifacts_dir / "notes");
    // Here the link is the last step and its directory is real, so the walk has to reach the file
    // itself. Whether the link's target exists makes no difference.
    std::filesystem::create_symlink("/etc/hostname", paths.artifacts_dir / "notes" / "b.md");
    EXPECT_EQ(check(0, "notes/b.md").error(), "derived_write_symlink_forbidden");
    // The root folder itself may not be a link either.
    std::filesystem::create_directory_symlink(root, paths.indexes_dir);
    // The file below does not exist; the refusal comes from looking at the folder before any
    // relative step.
    EXPECT_EQ(check(2, "x.idx").error(), "derived_write_symlink_forbidden");

    // A derived-write tool needs a target; any other tool refuses one.
    call.binding.derived_write_target.reset();
    EXPECT_EQ(check_derived_write_target(paths, call.tool, call.binding).error(), "derived_write_target_required");
    call.tool = workspace_tool("read_case_doc");
    // `value()` throws on an error, so this proves a pass that carries no path.
    EXPECT_EQ(check_derived_write_target(paths, call.tool, call.binding).value(), std::optional<std::filesystem::path>());
    call.binding.derived_write_target = DerivedWriteTarget{0, "a.md"};
    EXPECT_EQ(check_derived_write_target(paths, call.tool, call.binding).error(), "unexpected_derived_write_target");
}

TEST(CreditReservationGuard, TheReservationMustBelongToTheCall) {
    Call call;
    // Set on the grant alone. This guard compares the reservation with the grant's revision, while
    // `check_execution_grant` is the one that compares the grant with the binding.
    call.grant.credit_budget_revision = 5;
    CreditReservation r;
    r.run_id = "run-1";
    r.turn_id = "turn-1";
    r.connector_id = "builtin.workspace";
    r.tool_id = "read_case_sticky_note";
    r.reserved_units = 3;
    r.credit_budget_revision = 5;
    EXPECT_EQ(check_credit_reservation_binding(call.binding, call.grant, r), std::nullopt);
    r.credit_budget_revision = 6;
    EXPECT_EQ(check_credit_reservation_binding(call.binding, call.grant, r), "credit_reservation_binding_mismatch");
    // Restored first, so that the metering kind is the only difference left.
    r.credit_budget_revision = 5;
    r.metering_kind = MeteringKind::usage_estimate;
    EXPECT_EQ(check_credit_reservation_binding(call.binding, call.grant, r), "credit_reservation_binding_mismatch");
}

// Builds a succeeded envelope whose three sizes can be set separately. Records and warnings hold
// empty texts, so they add to their counts only, and `data_ref` supplies all the counted bytes.
ConnectorResultEnvelope envelope_of(size_t records, size_t warnings, size_t text_bytes) {
    ConnectorResultEnvelope e;
    e.status = connector_calls::ExecutionStatus::succeeded;
    e.invocation_id = std::string(500, 'i');  // identifiers are not counted
    for (size_t i = 0; i < records; ++i) e.source_records.push_back({"", ""});
    for (size_t i = 0; i < warnings; ++i) e.warnings.push_back("");
    e.data_ref = std::string(text_bytes, 'x');
    return e;
}

TEST(ResultEnvelope, ConsistencyFirstThenTheBounds) {
    // All three limits are reached at once and still pass: 256 records, 128 warnings and 65536
    // bytes are inclusive. Each of the next three lines exceeds one of them by one.
    EXPECT_EQ(check_result_envelope(envelope_of(256, 128, 65536)), std::nullopt);
    EXPECT_EQ(check_result_envelope(envelope_of(256, 128, 65537)), "provider_result_too_large");
    EXPECT_EQ(check_result_envelope(envelope_of(257, 0, 0)), "provider_result_too_large");
    EXPECT_EQ(check_result_envelope(envelope_of(0, 129, 0)), "provider_result_too_large");
    // Breaks the limits on records and bytes and is also inconsistent as a failed answer. The code
    // shows that consistency is judged first.
    auto failed = envelope_of(300, 0, 70000);
    failed.status = connector_calls::ExecutionStatus::failed;
    EXPECT_EQ(check_result_envelope(failed), "invalid_result_envelope");
    auto with_error = envelope_of(0, 0, 0);
    // Well within the limits, but a succeeded answer may not carry an error.
    with_error.error = "boom";
    EXPECT_EQ(check_result_envelope(with_error), "invalid_result_envelope");
    // Every counted text adds up: records, warnings, receipt, error, data ref.
    auto mixed = envelope_of(0, 0, 0);
    mixed.status = connector_calls::ExecutionStatus::partial;
    // The texts add up to the limit exactly: 20000 + 20000 + 10000 + 10000 + 5536 = 65536. The
    // single byte added to the error at the end makes 65537.
    mixed.source_records = {{std::string(20000, 'a'), std::string(20000, 'b')}};
    mixed.warnings = {std::string(10000, 'w')};
    mixed.receipt = std::string(10000, 'r');
    mixed.error = std::string(5536, 'e');
    mixed.data_ref = "";
    EXPECT_EQ(check_result_envelope(mixed), std::nullopt);
    mixed.error->push_back('e');
    EXPECT_EQ(check_result_envelope(mixed), "provider_result_too_large");
}

// Holds 5 units. Its connector and tool are not those of `Call`, which the settlement does not
// notice, because it copies the reservation without comparing it.
CreditReservation held_reservation() {
    CreditReservation r;
    r.reservation_key = "key-1";
    r.run_id = "run-1";
    r.turn_id = "turn-1";
    r.connector_id = "builtin.yuandian";
    r.tool_id = "search_laws";
    r.month = "2026-03";
    r.reserved_units = 5;
    r.credit_budget_revision = 2;
    return r;
}

// Uses the same invocation id as `Call`, so result and event name the same call. Every status but
// succeeded gets an error code and an error text; units, receipt and data reference are left for
// the test to add.
ConnectorResultEnvelope answer_of(connector_calls::ExecutionStatus status) {
    ConnectorResultEnvelope e;
    e.invocation_id = "0b5c3f1e-7a2d-4c6b-9e8f-1a2b3c4d5e6f";
    e.connector_id = "builtin.workspace";
    e.tool_id = "read_case_sticky_note";
    e.status = status;
    if (status != connector_calls::ExecutionStatus::succeeded) {
        e.error_code = "provider_failed";
        e.error = "服务失败";
    }
    return e;
}

TEST(SettleConnectorResult, TurnsTheAnswerIntoTheTerminalRecord) {
    namespace cc = connector_calls;
    Call call;
    const CreditReservation held = held_reservation();

    // An unknown outcome with units held: the event has no hashes, the record has no result, and
    // the credit outcome is 3.
    auto unknown = settle_connector_result(call.binding, call.grant, call.tool, held, UnknownConnectorOutcome{}, call.clock);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->event.event_type, cc::AuditEventType::unknown_persisted);
    EXPECT_EQ(unknown->event.outcome, cc::AuditOutcome::unknown);
    EXPECT_EQ(unknown->event.projection.invocation_id, call.binding.invocation_id);
    EXPECT_EQ(unknown->event.projection.task_id, "turn-1");
    EXPECT_EQ(unknown->event.projection.authorization_source, "policy");
    EXPECT_EQ(unknown->credit_outcome, std::optional<std::uint8_t>(3));
    EXPECT_FALSE(unknown->event.receipt_hash || unknown->event.error_hash);
    EXPECT_FALSE(unknown->result);

    ConnectorResultEnvelope ok = answer_of(cc::ExecutionStatus::succeeded);
    ok.receipt = "receipt-1";
    ok.data_ref = "ref-1";
    // Fewer than the 5 units held, so the expected charge of 4 can come only from the report and
    // not from the reservation.
    ok.actual_units = 4;
    auto settled = settle_connector_result(call.binding, call.grant, call.tool, held, ok, call.clock);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->event.event_type, cc::AuditEventType::terminal_persisted);
    EXPECT_EQ(settled->event.outcome, cc::AuditOutcome::succeeded);
    EXPECT_EQ(settled->event.receipt_hash, std::optional<std::string>(core::sha256_hex("receipt-1")));
    EXPECT_EQ(settled->event.data_ref_hash, std::optional<std::string>(core::sha256_hex("ref-1")));
    EXPECT_FALSE(settled->event.error_hash);
    EXPECT_EQ(settled->event.reserved_units, std::optional<std::uint64_t>(5));
    EXPECT_EQ(settled->credit_outcome, std::optional<std::uint8_t>(0));
    EXPECT_EQ(settled->charged_units, 4u);
    EXPECT_EQ(settled->event.occurred_at, core::now_rfc3339(call.clock));
    // The result carries the call's cost: the tool's metering, the units held.
    ASSERT_TRUE(settled->result);
    // The tool has no cost model, hence free metering, while the held 5 units still appear in the
    // result.
    EXPECT_EQ(settled->result->metering_kind, MeteringKind::free);
    EXPECT_EQ(settled->result->reserved_units, std::optional<std::uint64_t>(5));
    EXPECT_EQ(settled->result->actual_units, std::optional<std::uint64_t>(4));

    ConnectorResultEnvelope cancelled = answer_of(cc::ExecutionStatus::cancelled);
    // Differs from the error text on purpose: the hash expected below is that of the code, so the
    // text does not enter the event.
    cancelled.error_code = "cancelled_by_user";
    auto none = settle_connector_result(call.binding, call.grant, call.tool, std::nullopt, cancelled, call.clock);
    ASSERT_TRUE(none);
    // Nothing was reserved, so there is nothing to settle. The same answer with a reservation
    // gives outcome 2 below.
    EXPECT_FALSE(none->credit_outcome);
    EXPECT_EQ(none->event.error_hash, std::optional<std::string>(core::sha256_hex("cancelled_by_user")));
    EXPECT_EQ(settle_connector_result(call.binding, call.grant, call.tool, held, cancelled, call.clock)->credit_outcome,
              std::optional<std::uint8_t>(2));

    // The envelope check's own code is not passed on.
    ConnectorResultEnvelope crowded = envelope_of(257, 0, 0);
    EXPECT_EQ(settle_connector_result(call.binding, call.grant, call.tool, held, crowded, call.clock).error(),
              "invalid_result_envelope");
    // `ok` settled above; the added error alone turns it into a contradictory envelope.
    ok.error = "but also an error";
    EXPECT_EQ(settle_connector_result(call.binding, call.grant, call.tool, held, ok, call.clock).error(),
              "invalid_result_envelope");
}

// What settle produces is what the ledger's terminal write accepts: the
// event type the answer calls for and the credit outcome paired with the
// reservation and the result's status and units.
TEST(SettleConnectorResult, EveryAnswerPassesTheLedgersTerminalChecks) {
    namespace cc = connector_calls;
    Call call;
    // `actual` is kept apart from the answer because `answer_of` sets no units; the loop puts it
    // into a copy of the envelope.
    struct Case {
        std::string name;
        bool reserved;
        std::optional<ConnectorAnswer> answer;  // none: unknown
        std::optional<std::uint64_t> actual;
    };
    // Covers each status with units held, and the unknown, succeeded and failed answers without.
    // The partial row reports 1 unit, although its outcome charges none.
    const std::vector<Case> cases = {
        {"unknown, reserved", true, std::nullopt, std::nullopt},
        {"unknown, nothing reserved", false, std::nullopt, std::nullopt},
        {"succeeded, reporting its units", true, answer_of(cc::ExecutionStatus::succeeded), 3},
        {"succeeded, reporting nothing", true, answer_of(cc::ExecutionStatus::succeeded), std::nullopt},
        {"succeeded, nothing reserved", false, answer_of(cc::ExecutionStatus::succeeded), std::nullopt},
        {"partial", true, answer_of(cc::ExecutionStatus::partial), 1},
        {"failed", true, answer_of(cc::ExecutionStatus::failed), std::nullopt},
        {"failed, nothing reserved", false, answer_of(cc::ExecutionStatus::failed), std::nullopt},
        {"cancelled", true, answer_of(cc::ExecutionStatus::cancelled), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as unknown and is replaced only when the row has an answer, so an empty row tests
        // the unknown path.
        ConnectorAnswer answer = UnknownConnectorOutcome{};
        if (c.answer) {
            auto e = std::get<ConnectorResultEnvelope>(*c.answer);
            e.actual_units = c.actual;
            answer = e;
        }
        const auto reservation = c.reserved ? std::optional<CreditReservation>(held_reservation()) : std::nullopt;
        auto record = settle_connector_result(call.binding, call.grant, call.tool, reservation, answer, call.clock);
        ASSERT_TRUE(record) << record.error();
        // This is the ledger's own check, so a change to the outcome rules on either side alone
        // shows up here.
        EXPECT_TRUE(cc::check_credit_outcome(*record)) << cc::check_credit_outcome(*record).error();
        // The presence of a result decides the event type: with one the call ended, without one
        // its outcome is unknown.
        EXPECT_EQ(record->event.event_type,
                  record->result ? cc::AuditEventType::terminal_persisted : cc::AuditEventType::unknown_persisted);
        if (record->result) EXPECT_EQ(record->result->invocation_id, record->event.projection.invocation_id);
    }
}

TEST(ConnectorToolNames, TheCatalogsConnectorToolsAndTheOverviewSets) {
    // Adds one for each accepted name. All eight must count, so a total of 7 means that one name
    // was lost.
    size_t connector = 0;
    for (auto name : {"search_laws", "verify_legal_citations", "exa_search", "firecrawl_scrape", "save_company_report",
                      "delete_kb_file", "cloud_browser_session", "cloud_browser_quick_action"})
        connector += is_connector_tool_name(name);
    EXPECT_EQ(connector, 8u);
    EXPECT_FALSE(is_connector_tool_name("list_case_docs"));
    // Names are compared with case, so a capital first letter is enough to miss.
    EXPECT_FALSE(is_connector_tool_name("Search_laws"));
    // Each set is tried with a name of its own and a name of the other, so merging or swapping
    // them fails. `scope_admits` relies on the two being told apart.
    EXPECT_TRUE(is_case_overview_reporter_tool("submit_case_overview_projection"));
    EXPECT_FALSE(is_case_overview_reporter_tool("read_case_overview_report"));
    EXPECT_TRUE(is_case_overview_projection_tool("write_case_overview_projection"));
    EXPECT_FALSE(is_case_overview_projection_tool("write_case_overview_report"));
}

TEST(ConnectorResultStores, EachCallTakesItsOwnResultOnce) {
    NetworkResultStore store = make_network_result_store();
    // Two overlapping calls of the family: the first to finish does not
    // take the other's result.
    std::thread a([&] { store.put("invocation-a", "结果 A"); });
    std::thread b([&] { store.put("invocation-b", "结果 B"); });
    // Both threads must have stored their results before anything is taken; otherwise an empty
    // take could be a matter of timing.
    a.join();
    b.join();
    EXPECT_EQ(take_network_result(store, "invocation-b").value(), std::optional<std::string>("结果 B"));
    // A second take is a success without a value, not an error, so a caller has to test the inner
    // optional too.
    EXPECT_EQ(take_network_result(store, "invocation-b").value(), std::optional<std::string>());
    EXPECT_EQ(take_network_result(store, "invocation-a").value(), std::optional<std::string>("结果 A"));
    // Taking removes the entry, so nothing is left behind once both calls have collected their
    // results.
    EXPECT_EQ(store.size(), 0u);

    ConnectorResultStore<int> browser{std::string(kCloudBrowserResultStorePoisoned)};
    browser.put("invocation-c", 7);
    // A result was stored before, so an empty store cannot explain the refusal: once poisoned, the
    // store gives back an error even for a known invocation.
    browser.poison();
    auto poisoned = take_cloud_browser_result(browser, "invocation-c");
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "cloud_browser_result_store_poisoned");
}

// Carries a name, a description and a schema for the argument check. Its `call` returns an empty
// output, as these tests care only about whether arguments fit.
class NamedTool final : public host_tools::DescribedTool {
public:
    explicit NamedTool(host_tools::HostToolDescriptor d) : DescribedTool(std::move(d)) {}
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json&, const host_tools::ToolCallContext&) const override {
        return host_tools::ToolOutput{};
    }
};

TEST(RepairedArguments, RunOnlyWhenTheyFitTheRunsFrozenTool) {
    host_tools::ToolSet tools;
    tools.push_back(std::make_unique<NamedTool>(host_tools::HostToolDescriptor{
        "submit_timeline_parts", timeline_parts_tool_description(), timeline_parts_input_schema(), true}));
    const ToolInputValidator validate = connector_tool_input_validator();
    // The set holds `submit_timeline_parts` only. A name that merely resembles it is refused even
    // though a validator is at hand and the arguments are an empty object.
    EXPECT_EQ(check_repaired_arguments(tools, "submit_timeline_items", core::Json::object(), validate),
              std::optional<std::string>("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行"));
    // `parts` is valid here and in the last case, so the undeclared `x` is what breaks the schema;
    // the path `$` places it at the top level.
    EXPECT_EQ(check_repaired_arguments(tools, "submit_timeline_parts", core::Json{{"parts", core::Json::array()}, {"x", 1}},
                                       validate),
              std::optional<std::string>("input_schema_violation: $ contains an undeclared field"));
    // A part whose id is text is refused deep in the walk, with its path.
    EXPECT_EQ(check_repaired_arguments(tools, "submit_timeline_parts",
                                       core::Json{{"parts", core::Json::array({core::Json{{"id", "1"},
                                                                                          {"name", "起诉"},
                                                                                          {"sids", core::Json::array()},
                                                                                          {"first", "甲"},
                                                                                          {"last", "乙"}}})}},
                                       validate),
              std::optional<std::string>("input_schema_violation: $/parts/0/id has the wrong JSON type"));
    // Without a validator nothing can be shown to fit.
    EXPECT_EQ(check_repaired_arguments(tools, "submit_timeline_parts", core::Json{{"parts", core::Json::array()}}, {}),
              std::optional<std::string>("input_schema_violation: 工具参数校验器不可用"));
    // The same arguments that were refused without a validator pass with one.
    EXPECT_EQ(check_repaired_arguments(tools, "submit_timeline_parts", core::Json{{"parts", core::Json::array()}}, validate),
              std::nullopt);
    EXPECT_EQ(RepairRefusal{}.text(), "工具参数不是合法 JSON，且无法保守修复");
    // The limit in the message comes from the number given to the refusal, not from a fixed text.
    EXPECT_EQ((RepairRefusal{RepairRefusal::Kind::too_long, 8000}.text()), "参数超过 8000 字符且非合法 JSON,拒绝修复");
}

TEST(McpCaseDataSwitches, ReadAfreshAndFailClosed) {
    // Only a JSON object whose member is the boolean true turns a switch on. The refused inputs
    // are empty text, a cut-off object, an array, the text "true" and the number 1.
    EXPECT_FALSE(read_settings_flag("", "mcp_case_data_enabled"));
    EXPECT_FALSE(read_settings_flag("{\"mcp_case_data_enabled\": true,", "mcp_case_data_enabled"));
    EXPECT_FALSE(read_settings_flag("[true]", "mcp_case_data_enabled"));
    EXPECT_FALSE(read_settings_flag(R"({"mcp_case_data_enabled": "true"})", "mcp_case_data_enabled"));
    EXPECT_FALSE(read_settings_flag(R"({"mcp_case_data_enabled": 1})", "mcp_case_data_enabled"));
    EXPECT_TRUE(read_settings_flag(R"({"mcp_case_data_enabled": true})", "mcp_case_data_enabled"));

    const auto dir = std::filesystem::temp_directory_path() / ("qm-mcp-" + core::new_uuid_v4());
    std::filesystem::create_directories(dir);
    const auto file = dir / "settings.json";
    // The directory exists but the file does not yet, and a missing file reads as off.
    EXPECT_FALSE(read_settings_file_flag(file, "mcp_case_data_enabled"));
    // The stream is a temporary that closes at the end of the statement, so its content is written
    // out before the next line reads the file.
    std::ofstream(file) << R"({"mcp_case_data_enabled": false, "mcp_case_data_write_enabled": true})";
    EXPECT_FALSE(read_settings_file_flag(file, "mcp_case_data_enabled"));
    // Each switch stands on its own; combining them is the server's business.
    EXPECT_TRUE(read_settings_file_flag(file, "mcp_case_data_write_enabled"));
    // The new content leaves out the write switch. It read true a moment ago and reads false
    // below, so nothing is remembered between reads.
    std::ofstream(file, std::ios::trunc) << R"({"mcp_case_data_enabled": true})";
    EXPECT_TRUE(read_settings_file_flag(file, "mcp_case_data_enabled"));
    EXPECT_FALSE(read_settings_file_flag(file, "mcp_case_data_write_enabled"));
    std::filesystem::remove_all(dir);

    // The program's own switches read the data home's settings file, which
    // this test home does not have.
    EXPECT_FALSE(mcp_case_data_enabled());
    EXPECT_FALSE(mcp_case_data_write_enabled());
}

}  // namespace
}  // namespace qm::connectors
