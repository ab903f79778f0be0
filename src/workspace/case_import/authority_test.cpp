#include "workspace/case_import/import_test_support.h"
#include "models/skills/built_ins.h"

namespace qm::case_import {
namespace {

using testing::ImportFixture;

class AnalysisAuthorityTest : public ImportFixture {
protected:
    AnalysisAuthority freeze_now() { return freeze_analysis_authority(runtime.get(), *database, space); }
};

// Follows a successful freeze through to the database, then freezes again to show which snapshot
// is reused and which is made anew.
TEST_F(AnalysisAuthorityTest, AFreezeRecordsTheModelToolsSkillsAndCredential) {
    const auto a = freeze_now();
    ASSERT_TRUE(a.available()) << a.reason_code;
    const auto& f = *a.frozen;
    EXPECT_EQ(f.provider_id, "deepseek");
    EXPECT_EQ(f.model_id, "deepseek-chat");
    // The list is the sorted union of material_analysis and both agents' tools, so a changed tool
    // in either agent has to be reflected here.
    EXPECT_EQ(f.capability_names,
              (std::vector<std::string>{"find_in_document", "list_case_docs", "material_analysis", "read_case_doc",
                                        "submit_case_overview_projection", "write_case_overview_report"}));
    EXPECT_EQ(f.catalog_entry_sha256, core::sha256_hex(analysis_jobs::frozen_catalog_model_json(f.model)));
    ASSERT_TRUE(f.capability_snapshot_id.starts_with("case-import-capability-"));
    // A SHA-256 digest written in hex has 64 characters, hence the prefix length plus 64.
    EXPECT_EQ(f.capability_snapshot_id.size(), std::string_view("case-import-capability-").size() + 64);
    EXPECT_EQ(count("SELECT count(*) FROM capability_snapshots WHERE id = '" + f.capability_snapshot_id + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM skill_set_snapshots WHERE id = '" + f.skill_set_snapshot_id +
                    "' AND sealed_at IS NOT NULL"),
              1);
    // No skill installed: the digest of the empty entry list.
    EXPECT_EQ(text("SELECT content_digest FROM skill_set_snapshots WHERE id = '" + f.skill_set_snapshot_id + "'"),
              core::sha256_hex(""));
    ASSERT_TRUE(f.credential);
    EXPECT_TRUE(f.provider_ready);

    // The same inputs: the same capability snapshot, a new skill-set snapshot.
    const auto b = freeze_now();
    ASSERT_TRUE(b.available());
    EXPECT_EQ(b.frozen->capability_snapshot_id, f.capability_snapshot_id);
    EXPECT_NE(b.frozen->skill_set_snapshot_id, f.skill_set_snapshot_id);
    // Counts by space rather than by id, so a second row under a different id would show up as 2.
    EXPECT_EQ(count("SELECT count(*) FROM capability_snapshots WHERE data_space_id = '" + space + "'"), 1);
}

TEST_F(AnalysisAuthorityTest, TheFreezePinsTheEnabledSkills) {
    db::testing::TempDir home;
    const auto paths = db::testing::fresh_layout(home);
    ASSERT_TRUE(skills::seed_built_in_skills({database->pool(), paths, space, principal}));
    // The skill is switched off after seeding, so its row still exists and only the enabled flag
    // can keep it out of the snapshot.
    exec("UPDATE skills SET enabled = 0 WHERE data_space_id = '" + space + "' AND name = 'courier-tracking'");
    const auto a = freeze_now();
    ASSERT_TRUE(a.available()) << a.reason_code;
    const std::string id = a.frozen->skill_set_snapshot_id;
    // The expected number depends on the built-in set: adding or removing an enabled built-in
    // skill changes it.
    EXPECT_EQ(count("SELECT entry_count FROM skill_set_snapshots WHERE id = '" + id + "'"), 46);
    EXPECT_EQ(count("SELECT count(*) FROM skill_set_snapshot_entries e JOIN skills s ON s.id = e.skill_id "
                    "WHERE e.snapshot_id = '" + id + "' AND s.name = 'courier-tracking'"),
              0);
}

TEST_F(AnalysisAuthorityTest, AnExpiredCredentialStillFreezesButIsNotReady) {
    runtime->credential_expires = std::chrono::system_clock::now() - std::chrono::minutes(1);
    const auto a = freeze_now();
    ASSERT_TRUE(a.available());
    EXPECT_TRUE(a.frozen->credential);
    EXPECT_FALSE(a.frozen->provider_ready);
}

// Each row breaks one thing and leaves the checks that run before it passing, so the expected code
// comes from the check under test. Moving a check in the freeze can change which code a row
// yields.
TEST_F(AnalysisAuthorityTest, EachFailureIsUnavailableWithItsReasonCode) {
    struct Case {
        const char* name;
        std::function<void(testing::StandInRuntime&)> change;
        const char* code;
    } cases[] = {
        {"no runtime", [](auto& r) { r.installed = false; }, "pi_runtime_missing"},
        {"nothing chosen", [](auto& r) { r.choice.provider_id.clear(); }, "pi_selection_invalid"},
        {"unknown provider", [](auto& r) { r.choice.provider_id = "nobody"; }, "pi_selection_invalid"},
        {"custom without model",
         [](auto& r) {
             r.choice.provider_id = std::string(kCustomProviderId);
             r.choice.model_id.reset();
         },
         "custom_model_unselected"},
        {"custom differs",
         [](auto& r) {
             r.choice.provider_id = std::string(kCustomProviderId);
             r.choice.model_id = "a";
             r.choice.custom_profile_model_id = "b";
             // The profile's model and its id agree on "b", so the only mismatch is with the
             // chosen "a".
             r.choice.custom_profile_model = testing::catalog_model(std::string(kCustomProviderId), "b");
         },
         "custom_model_inconsistent"},
        {"custom without window",
         [](auto& r) {
             auto m = testing::catalog_model(std::string(kCustomProviderId), "a");
             m.context_window_tokens = 0;
             // The choice is filled by position, so a change in its field order has to be followed
             // here. Both ids are "a", which lets the row pass the consistency check and reach the
             // window check.
             r.choice = {std::string(kCustomProviderId), std::string("a"), m, std::string("a"), std::nullopt};
         },
         "context_window_missing"},
        {"model missing", [](auto& r) { r.choice.model_id = "deepseek-reasoner"; }, "catalog_model_unavailable"},
        {"window zero", [](auto& r) { r.catalog[0].context_window_tokens = 0; }, "catalog_model_unavailable"},
    };
    for (const auto& c : cases) {
        // A fresh runtime for each row keeps one row's change from reaching the next.
        testing::StandInRuntime r;
        c.change(r);
        const auto a = freeze_analysis_authority(&r, *database, space);
        EXPECT_FALSE(a.available()) << c.name;
        EXPECT_EQ(a.reason_code, c.code) << c.name;
    }
    // A null access yields the same code as a runtime that is not installed.
    EXPECT_EQ(freeze_analysis_authority(nullptr, *database, space).reason_code, "pi_runtime_missing");
}

// Covers the readiness branch without a credential record: the provider is custom and the answer
// says no key is needed, so the authority is ready although its credential is empty.
TEST_F(AnalysisAuthorityTest, AReadyCustomEndpointWithoutKeyIsReady) {
    struct NoKey : testing::StandInRuntime {
        std::expected<RunCredentialAnswer, std::string> resolve_run_credential(
            std::string_view, const std::optional<std::string>&) override {
            return RunCredentialAnswer{std::nullopt, true};
        }
    } r;
    const auto m = testing::catalog_model(std::string(kCustomProviderId), "local-model");
    r.choice = {std::string(kCustomProviderId), std::string("local-model"), m, std::string("local-model"), std::nullopt};
    const auto a = freeze_analysis_authority(&r, *database, space);
    ASSERT_TRUE(a.available()) << a.reason_code;
    EXPECT_FALSE(a.frozen->credential);
    EXPECT_TRUE(a.frozen->provider_ready);
}

// --- the hand-off ------------------------------------------------------------------------

class InitialAnalysisHandoffTest : public ImportFixture {};

TEST_F(InitialAnalysisHandoffTest, DerivedIdsHashTheSpaceCaseAndScanWithNulSeparators) {
    const auto ids = derive_case_import_ids("d", "c", "s");
    // The length 5 is passed explicitly because a plain C string would end at the first NUL,
    // leaving just "d". The separators keep neighbouring parts apart: without them "ab" with "c"
    // would hash the same as "a" with "bc".
    const std::string h = core::sha256_hex(std::string("d\0c\0s", 5));
    EXPECT_EQ(ids.task_id, "case-import-task-" + h);
    EXPECT_EQ(ids.job_id, "case-import-job-" + h);
    // The literal is split before the 2 because "\02" would be read as a single octal escape.
    // Split, it gives the five bytes d, NUL, r, NUL and the digit 2.
    EXPECT_EQ(recovery_scan_id("d", "r", 2),
              "case-import-recovery-scan-" + core::sha256_hex(std::string("d\0r\0" "2", 5)));
}

// Walks one event through the refusals in turn, repairing a single thing each time: first the
// scan, then the authority, then the broker, until the hand-off succeeds.
TEST_F(InitialAnalysisHandoffTest, RefusesEventsItCannotPlace) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "甲" / "起诉状.txt", "原告诉称被告拖欠借款十万元，请求判令归还。");
    qm::testing::write_file(home.path() / "乙" / "起诉状.txt", "原告诉称被告拖欠借款十万元，请求判令归还。");
    // Imported without a runtime, so no authority comes from the import and the hand-off below has
    // to find its own.
    auto a = import(home.path() / "甲", no_runtime());
    auto b = import(home.path() / "乙", no_runtime());
    ASSERT_TRUE(a && b);

    analysis_jobs::CaseWorkflowEvent e;
    e.data_space_id = space;
    e.case_file_id = a->case_id;
    e.event_kind = analysis_jobs::CaseWorkflowEventKind::initial_analysis_requested;
    CaseImportDispatchContext context;
    context.database = database;

    e.subject_ref = "inventory-revision:" + b->inventory_scan_id;  // another case's scan
    auto other = hand_off_initial_analysis(context, e);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().detail, "analysis event references an unknown inventory revision");

    // The scan now belongs to the case, so the next refusal comes from the context, which has
    // neither an inline authority nor a resolver.
    e.subject_ref = "inventory-revision:" + a->inventory_scan_id;
    auto unresolved = hand_off_initial_analysis(context, e);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().operation, "outbox_analysis_authority");
    EXPECT_EQ(unresolved.error().detail, "durable analysis request has no authority resolver");

    // An inline authority alone is not enough; it has to come with the broker that looks up its
    // credential.
    context.inline_authority = freeze();
    auto no_broker = hand_off_initial_analysis(context, e);
    ASSERT_FALSE(no_broker);
    EXPECT_EQ(no_broker.error().detail, "missing inline broker");

    // Twice with the authority: one job, one task.
    context.inline_broker = runtime->credential_broker();
    ASSERT_TRUE(hand_off_initial_analysis(context, e));
    // The same event again has to succeed without adding rows. The task id depends only on space,
    // case and scan, so both calls arrive at the same one.
    ASSERT_TRUE(hand_off_initial_analysis(context, e));
    EXPECT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + a->case_id + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM agent_tasks WHERE id = '" +
                    derive_case_import_ids(space, a->case_id, a->inventory_scan_id).task_id + "'"),
              1);

}

TEST_F(InitialAnalysisHandoffTest, RepeatedUnitRefsGiveOneCoverageRow) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "甲" / "起诉状.txt", "原告诉称被告拖欠借款十万元，请求判令归还。");
    auto a = import(home.path() / "甲", freeze());
    ASSERT_TRUE(a);
    const auto ids = derive_case_import_ids(space, a->case_id, a->inventory_scan_id);
    auto txn = db::begin_immediate_transaction(*database);
    ASSERT_TRUE(txn);
    // Three references with "source:a" given twice must leave two rows, one for each distinct
    // reference.
    ASSERT_TRUE(insert_deferred_coverage_items(txn->conn(), space, ids.job_id, {"source:a", "source:a", "source:b"}));
    ASSERT_TRUE(txn->commit());
    // Filtering by reason code and state keeps coverage rows of other kinds out of the count.
    EXPECT_EQ(count("SELECT count(*) FROM coverage_items WHERE analysis_job_id = '" + ids.job_id +
                    "' AND reason_code = 'legacy_projection_deferred' AND state = 'pending'"),
              2);
}

}  // namespace
}  // namespace qm::case_import
