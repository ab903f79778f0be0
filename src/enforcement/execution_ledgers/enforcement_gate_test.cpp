// The enforcement-case gate as the ledgers and the workspace ask it.
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "enforcement/execution_ledgers/ledger_test_support.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::execution_ledgers {
namespace {

using testing::LedgerDb;
using testing::Val;
namespace gate = qm::workbench_messages;

// Adds to the ledger database the pieces of evidence the gate weighs: overview projections, field
// overrides, the classification and bankruptcy projects. Each helper changes one of them, so a
// test can combine them freely.
struct GateDb : LedgerDb {
    // One overview projection of `case_id` agreeing with its head.
    void projection(const std::string& id, int64_t version, std::string_view status, std::string_view elements_json,
                    std::string_view freshness = "current", std::optional<std::string> stale_reason = std::nullopt,
                    std::optional<std::string> of_case = std::nullopt) {
        const std::string c = of_case.value_or(case_id);
        // The head's id is derived from the case, so a second projection of the same case has to
        // replace the old head instead of colliding with it.
        exec("case_overview_report_heads", "DELETE FROM case_overview_report_heads WHERE id = 'head-" + c + "'");
        seed("case_overview_report_heads", {{"id", "head-" + c},
                                            {"case_file_id", c},
                                            {"current_report_version", version},
                                            {"current_catalog_id", "cat"},
                                            {"current_catalog_manifest_sha256", "sha"},
                                            {"freshness_state", std::string(freshness)}});
        // Version, catalog id and hash repeat those of the head, which is what makes the two
        // agree. The projection's status and the head's freshness stay separate arguments, so a
        // "stale" projection can sit under a "current" head.
        seed("case_overview_host_projections", {{"id", id},
                                                {"case_file_id", c},
                                                {"report_head_id", "head-" + c},
                                                {"report_version", version},
                                                {"catalog_id", "cat"},
                                                {"catalog_manifest_sha256", "sha"},
                                                {"status", std::string(status)},
                                                {"stale_reason", stale_reason ? Val(*stale_reason) : Val(nullptr)},
                                                {"created_at", "2026-01-01"}});
        seed("case_overview_host_projection_contracts", {{"projection_id", id},
                                                         {"case_file_id", c},
                                                         {"contract_state", "case_elements_present"},
                                                         {"case_elements_json", std::string(elements_json)}});
    }
    // value_json holds JSON text, so a string value must bring its own quotes. The id comes from
    // the field name, which leaves room for one override per field.
    void override_field(std::string_view field, std::string_view value_json, std::string_view source) {
        seed("case_overview_case_element_value_overrides", {{"id", "ov-" + std::string(field)},
                                                            {"case_file_id", case_id},
                                                            {"table_name", "case_elements"},
                                                            {"logical_key", "case_elements:overview"},
                                                            {"field_name", std::string(field)},
                                                            {"value_json", std::string(value_json)},
                                                            {"value_source", std::string(source)}});
    }
    // The receipt and the (empty) rows that keep a projection usable while
    // stale because the materials changed.
    void keep_receipt(const std::string& id) {
        // Zero matches the fact that no projection rows are seeded here.
        exec("case_overview_host_projections",
             "UPDATE case_overview_host_projections SET row_count = 0 WHERE id = " + Val::quote(id));
        // The receipt copies its ids, versions and hashes from the projection itself, so they
        // agree by construction. Call projection() first: without that row the SELECT yields
        // nothing and no receipt is written.
        exec("case_overview_host_projection_receipts",
             "INSERT INTO case_overview_host_projection_receipts (receipt_id, data_space_id, case_file_id, "
             "projection_id, report_head_id, head_revision, report_version_id, report_version, workbench_document_id, "
             "workbench_document_version, body_sha256, projection_payload_sha256, provenance_kind, rule_version, "
             "created_at) SELECT 'rc-' || id, data_space_id, case_file_id, id, report_head_id, head_revision, "
             "report_version_id, report_version, workbench_document_id, workbench_document_version, body_sha256, "
             "payload_sha256, provenance_kind, rule_version, 'a' FROM case_overview_host_projections WHERE id = " +
                 Val::quote(id));
    }
    // The seeded case is classified as enforcement. Clearing that forces the gate to decide by the
    // other evidence a test adds.
    void unclassify() { exec("case_files", "UPDATE case_files SET primary_classification = NULL WHERE id = 'case-1'"); }
    // A missing table only narrows the link sources; a table the read cannot
    // use makes it fail.
    void break_project_table() {
        ASSERT_TRUE(run("DROP TABLE bankruptcy_local_projects"));
        // The table exists again but has only an id, so a read that names another column, such as
        // case_id, fails with a database error.
        ASSERT_TRUE(run("CREATE TABLE bankruptcy_local_projects (id TEXT PRIMARY KEY)"));
    }
    void bankruptcy() {
        // The project is linked to the case and not deleted. Its installation is then taken from
        // principal 'p', so that it belongs to the local user.
        seed("bankruptcy_local_projects", {{"id", "bk"}, {"case_id", case_id}, {"deleted_at", nullptr}});
        // A project of this installation's workbench (the local user's).
        exec("bankruptcy_local_projects", "UPDATE bankruptcy_local_projects SET installation_id = (SELECT installation_id "
                                          "FROM execution_principals WHERE id = 'p') WHERE id = 'bk'");
    }
};

// The gate's answers for one case: whether it opens as an enforcement case, whether it is
// confirmed, and whether execution can be registered, with the note that explains a refusal.
struct Answer {
    bool opens, confirmed, can_register;
    std::optional<std::string> note;
};

// Uses EXPECT because ASSERT only works in functions that return void.
Answer ask(GateDb& g, const std::string& case_id = "case-1") {
    auto opens = gate::is_enforcement_case(g.db, g.space, case_id);
    auto confirmed = gate::is_confirmed_enforcement_case(g.db, g.space, case_id);
    auto ready = gate::execution_registration_readiness(g.db, g.space, case_id);
    EXPECT_TRUE(opens) << opens.error();
    EXPECT_TRUE(confirmed) << confirmed.error();
    EXPECT_TRUE(ready) << ready.error();
    return {*opens, *confirmed, ready->can_register, ready->note};
}

// The two notes a refusal can carry in the table: kFirst when nothing confirms the case, kSecond
// when the confirming status comes from an overview that is out of date.
const std::string kFirst(gate::kNotConfirmedNote), kSecond(gate::kOverviewOutdatedNote);

// Every row starts from the seeded case, which is classified as enforcement, so an empty setup
// already gives three times true. Rows that test other evidence call unclassify() first. The
// expected values are in the order opens, confirmed, can_register, note.
TEST(EnforcementGate, TableOfCases) {
    struct Case {
        const char* name;
        std::function<void(GateDb&)> setup;
        Answer expected;
        // Only the last row asks for another case. An id that does not exist gets the ordinary
        // refusal, not an error.
        std::string asked = "case-1";
    };
    const std::vector<Case> cases = {
        {"classified enforcement", [](GateDb&) {}, {true, true, true, std::nullopt}},
        {"classified but in a bankruptcy project", [](GateDb& g) { g.bankruptcy(); }, {false, false, false, kFirst}},
        {"stage 恢复执行 only",
         [](GateDb& g) {
             g.unclassify();
             // A stage read from the report opens the case but does not confirm it, so
             // registration stays closed.
             g.projection("pr1", 1, "generated_unconfirmed", R"({"procedure_stage":"恢复执行","case_status":null})");
         },
         {true, false, false, kFirst}},
        {"stage 执行中 is not a stage",
         [](GateDb& g) {
             g.unclassify();
             // The same word is accepted as a case_status further down; as a procedure_stage it
             // does not even open the case.
             g.projection("pr1", 1, "generated_unconfirmed", R"({"procedure_stage":"执行中"})");
         },
         {false, false, false, kFirst}},
        {"stage 执行 with a trailing blank",
         [](GateDb& g) {
             g.unclassify();
             // The blank is ignored: "执行 " opens the case just as a stage without it would.
             g.projection("pr1", 1, "generated_unconfirmed", R"({"procedure_stage":"执行 "})");
         },
         {true, false, false, kFirst}},
        {"stale projection with status 执行中",
         [](GateDb& g) {
             g.unclassify();
             // A stale overview gives no evidence, yet the refusal names the outdated overview
             // instead of the missing confirmation, since its status would have counted.
             g.projection("pr1", 1, "stale", R"({"case_status":"执行中"})", "stale", "catalog_changed");
         },
         {false, false, false, kSecond}},
        {"stale projection with status 执行中, materials changed, receipt holds",
         [](GateDb& g) {
             g.unclassify();
             g.projection("pr1", 1, "stale", R"({"case_status":"执行中"})", "current", "report_materials_stale");
             // Must follow projection(), whose row it copies. With the receipt, the stale overview
             // counts in full and no note is given.
             g.keep_receipt("pr1");
         },
         {true, true, true, std::nullopt}},
        {"stale projection with status 执行中, materials changed, no receipt",
         [](GateDb& g) {
             g.unclassify();
             // Same projection as in the row above. Only keep_receipt() is left out, and that
             // alone turns the answer into the outdated note.
             g.projection("pr1", 1, "stale", R"({"case_status":"执行中"})", "current", "report_materials_stale");
         },
         {false, false, false, kSecond}},
        {"usable projection with status 执行中",
         [](GateDb& g) {
             g.unclassify();
             // A usable status confirms the case by itself, unlike the stage in the rows above,
             // which only opens it.
             g.projection("pr1", 1, "generated_unconfirmed", R"({"case_status":"执行中"})");
         },
         {true, true, true, std::nullopt}},
        {"status Execution is case-sensitive",
         [](GateDb& g) {
             g.unclassify();
             g.projection("pr1", 1, "generated_unconfirmed", R"({"case_status":"Execution"})");
         },
         {false, false, false, kFirst}},
        {"assistant override hides status 执行中",
         [](GateDb& g) {
             g.unclassify();
             g.projection("pr1", 1, "generated_unconfirmed", R"({"case_status":"执行中"})");
             // The override repeats the very value of the report, and the status is still lost: an
             // assistant override blanks the field whatever it says. EffectiveValueRule below
             // shows the same for the stage.
             g.override_field("case_status", R"("执行中")", "assistant");
         },
         {false, false, false, kFirst}},
        {"manual 破产 override with blanks around",
         [](GateDb& g) { g.override_field("procedure_stage", "\" 破产\u3000\"", "manual"); },
         {false, false, false, kFirst}},
        {"assistant 破产 override does not count",
         [](GateDb& g) { g.override_field("procedure_stage", "\" 破产\u3000\"", "assistant"); },
         {true, true, true, std::nullopt}},
        {"manual stage override without a projection gives no stage",
         [](GateDb& g) {
             g.unclassify();
             // A manual 执行 needs a projection to apply to and gives nothing without one. The
             // manual 破产 override above does count without a projection and even outweighs the
             // classification.
             g.override_field("procedure_stage", R"("执行")", "manual");
         },
         {false, false, false, kFirst}},
        {"active enforcement procedure",
         [](GateDb& g) {
             g.unclassify();
             g.add_procedure("proc-1", "enforcement", "active", {"active"});
         },
         {true, true, true, std::nullopt}},
        {"enforcement procedure retracted after being active",
         [](GateDb& g) {
             g.unclassify();
             // The stored status is "active" in both procedure rows and only the list differs, so
             // the closing "retracted" is what takes the evidence away.
             g.add_procedure("proc-1", "enforcement", "active", {"active", "active", "active", "retracted"});
         },
         {false, false, false, kFirst}},
        {"archived case", [](GateDb& g) { g.exec("case_files", "UPDATE case_files SET archived_at = 'z'"); },
         {false, false, false, kFirst}},
        {"unknown case", [](GateDb&) {}, {false, false, false, kFirst}, "case-unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each row, so no setup can leak into the next one.
        GateDb g;
        c.setup(g);
        const Answer a = ask(g, c.asked);
        EXPECT_EQ(a.opens, c.expected.opens);
        EXPECT_EQ(a.confirmed, c.expected.confirmed);
        EXPECT_EQ(a.can_register, c.expected.can_register);
        EXPECT_EQ(a.note, c.expected.note);
    }
}

TEST(EnforcementGate, StageReadingWithoutOverviewTables) {
    GateDb g;
    // Without these tables the stage reading must still succeed, with no stage and no bankruptcy,
    // instead of failing on the missing tables.
    for (const char* t : {"case_overview_case_element_value_overrides", "case_overview_host_projection_contracts",
                          "case_overview_host_projections", "case_overview_report_heads"})
        ASSERT_TRUE(g.run(std::string("DROP TABLE IF EXISTS ") + t + ""));
    auto conn = g.db.acquire();
    ASSERT_TRUE(conn);
    auto reading = gate::load_case_procedure_stage(conn->get(), g.space, g.case_id);
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_FALSE(reading->stage);
    EXPECT_FALSE(reading->bankruptcy);
}

// The lines logged since the last `marker` that name a failed database read.
std::vector<std::string> failure_lines_since(const std::string& marker) {
    // The lines are matched by their end, which leaves room for whatever the log puts in front.
    // Each further occurrence of the marker clears the list, so what remains follows the last one.
    // A marker that never appears gives an empty list.
    std::vector<std::string> out;
    bool after = false;
    for (const auto& line : base::recent_log_lines()) {
        if (line.ends_with(marker)) {
            after = true;
            out.clear();
        } else if (after && line.find("error_class=database") != std::string::npos) out.push_back(line);
    }
    return out;
}

TEST(EnforcementGate, AMissingProjectTableIsNoBankruptcyLink) {
    GateDb g;
    // Dropped and not recreated, in contrast to break_project_table(): an absent table means no
    // link, an unusable one means failure.
    ASSERT_TRUE(g.run("DROP TABLE bankruptcy_local_projects"));
    auto conn = g.db.acquire();
    ASSERT_TRUE(conn);
    auto reading = gate::load_case_procedure_stage(conn->get(), g.space, g.case_id);
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_FALSE(reading->bankruptcy);
}

TEST(EnforcementGate, FailedStageReadingFailsEvenAClassifiedCase) {
    GateDb g;
    // The case keeps its classification, which would be enough by itself. Since bankruptcy
    // overrules it, a bankruptcy read that failed must surface as an error and not as a plain yes
    // or no.
    g.break_project_table();
    EXPECT_FALSE(gate::is_enforcement_case(g.db, g.space, g.case_id));
    EXPECT_FALSE(gate::is_confirmed_enforcement_case(g.db, g.space, g.case_id));
}

TEST(EnforcementGate, FailedStageReadingLogsOneLine) {
    GateDb g;
    g.break_project_table();
    const std::string pool_marker = "gate test: pool read";
    // Written directly before the call, so that failures logged earlier in the process are not
    // counted.
    base::append_diagnostic_log_line(pool_marker);
    EXPECT_FALSE(gate::is_enforcement_case(g.db, g.space, g.case_id));
    auto lines = failure_lines_since(pool_marker);
    // Exactly one line: the failure must be neither silent nor logged again on its way up.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[execution] procedure_stage_read error_class=database")) << lines[0];

    // A write command's own transaction names the read it was guarding.
    auto conn = g.db.acquire();
    ASSERT_TRUE(conn);
    // A second marker keeps the line of the pool read out of this count. The overload that takes a
    // connection has to log bankruptcy_stage_read, where the one that takes the database logged
    // procedure_stage_read.
    const std::string txn_marker = "gate test: transaction read";
    base::append_diagnostic_log_line(txn_marker);
    EXPECT_FALSE(gate::is_confirmed_enforcement_case(conn->get(), g.space, g.case_id));
    lines = failure_lines_since(txn_marker);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[execution] bankruptcy_stage_read error_class=database")) << lines[0];
}

TEST(EnforcementGate, EffectiveValueRule) {
    using O = std::optional<std::string>;
    // The fields follow the argument order of effective_procedure_stage: report value, override
    // value, override source. O() stands for absent.
    struct Row {
        O report, value, source, expected;
    };
    // Without a source the report's value holds. A manual source replaces it, even with nothing,
    // so 执行 and an absent manual value give no stage. An assistant source gives no stage although
    // it brings a value.
    const std::vector<Row> rows = {
        {"执行", O(), O(), "执行"},
        {"执行", "恢复执行", "manual", "恢复执行"},
        {"执行", "恢复执行", "assistant", O()},
        {"执行", O(), "manual", O()},
    };
    for (const auto& r : rows) EXPECT_EQ(gate::effective_procedure_stage(r.report, r.value, r.source), r.expected);
}

}  // namespace
}  // namespace qm::execution_ledgers
