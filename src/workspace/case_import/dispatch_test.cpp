/*
 * Runs dispatch_case_import_outbox_event on hand-built workflow events and reads the outcome back
 * with SQL. The fixture points the stored material root at a temporary folder with two files and
 * stores one queued scan for it, and the scan's id ties together the event subject, the manifest
 * and the follow-up events. The tests cover a full scan and its replay, subjects that name no
 * usable scan, and the two event kinds that do not scan. The events themselves are not stored, so
 * the outbox rows counted here are those the dispatch wrote.
 */
#include <gtest/gtest.h>

#include "workspace/case_import/case_import.h"
#include "foundation/core/hash.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "fs_test_support.h"
#include "case/materials/inventory_test_support.h"

namespace qm::case_import {
namespace {

using analysis_jobs::CaseWorkflowEvent;
using analysis_jobs::CaseWorkflowEventKind;

class ScanDispatchTest : public materials::testing::InventoryScanFixture {
protected:
    void SetUp() override {
        InventoryScanFixture::SetUp();
        qm::testing::write_file(folder.path() / "一审" / "起诉状.txt", "原告诉称被告拖欠货款，请求判令支付。");
        qm::testing::write_file(folder.path() / "证据清单.csv", "序号,名称\n1,合同\n");
        // The base fixture's root has to be repointed before any dispatch, or the scan would not
        // walk the two files written above.
        exec("UPDATE material_roots SET canonical_path = '" + folder.path().string() + "' WHERE id = '" + root + "'");
        // The scan starts as generation 1 in state queued, and its idempotency key is built from
        // space, root and generation. Tests compare against that state to tell whether the
        // dispatch touched the row.
        exec("INSERT INTO material_inventory_scans (id, data_space_id, case_file_id, material_root_id, scan_generation, "
             "state, idempotency_key, created_at, updated_at) VALUES ('" + scan + "', '" + space + "', '" + case_id +
             "', '" + root + "', 1, 'queued', 'inventory-seal:" + space + ":" + root + ":1', 'x', 'x')");
    }

    CaseImportDispatchContext context() const {
        CaseImportDispatchContext c;
        c.database = std::make_shared<db::V5Database>(database());
        return c;
    }

    // The id is new on each call but the correlation id depends on the case alone, so follow-ups
    // can be matched to the event through it.
    CaseWorkflowEvent event(CaseWorkflowEventKind kind, std::string subject) const {
        CaseWorkflowEvent e;
        e.id = core::new_uuid_v4();
        e.data_space_id = space;
        e.case_file_id = case_id;
        e.event_kind = kind;
        e.subject_ref = std::move(subject);
        e.correlation_id = "workflow-correlation:" + case_id;
        return e;
    }

    // Gives the first column of the first row, or an empty string when the step fails or finds no
    // row, so a missing row shows up as a failed comparison.
    std::string text(const std::string& sql) {
        auto conn = database().acquire();
        auto stmt = conn->get().prepare(sql);
        EXPECT_TRUE(stmt);
        auto step = stmt->step();
        return step && *step ? stmt->column_text(0) : "";
    }

    qm::testing::TempDir folder;
    std::string scan = "scan-" + core::new_uuid_v4();
};

TEST_F(ScanDispatchTest, TheScanSealsTheInventoryAndQueuesBothFollowUpsOnce) {
    const auto e = event(CaseWorkflowEventKind::material_inventory_scan_requested, "inventory-scan:" + scan);
    auto r = dispatch_case_import_outbox_event(context(), e);
    ASSERT_TRUE(r) << r.error().text() << " " << r.error().detail;
    EXPECT_EQ(text("SELECT state FROM material_inventory_scans WHERE id = '" + scan + "'"), "complete");
    EXPECT_EQ(count("SELECT processable_count FROM material_inventory_scans WHERE id = '" + scan + "'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM prelink_material_observations WHERE material_root_id = '" + root + "'"), 2);
    const std::string manifest = text("SELECT manifest_sha256 FROM material_inventory_scans WHERE id = '" + scan + "'");
    // A SHA-256 digest is 32 bytes, so its hex form has 64 characters. The size check also keeps
    // an empty manifest from matching in the queries below.
    EXPECT_EQ(manifest.size(), 64u);
    // The conditions both follow-ups share. The two counts below add what differs: the kind, the
    // idempotency key and the input revision, which has the inventory-scan prefix for the update
    // and the inventory-revision prefix for the analysis.
    const std::string follow_ups =
        "SELECT count(*) FROM case_workflow_outbox WHERE data_space_id = '" + space + "' AND state = 'pending' AND "
        "subject_ref = 'inventory-revision:" + scan + "' AND input_sha256 = '" + manifest + "' AND correlation_id = '" +
        e.correlation_id + "' AND causation_id = 'workflow-causation:" + scan + "'";
    EXPECT_EQ(count(follow_ups + " AND event_kind = 'material_inventory_updated' AND idempotency_key = "
                                 "'workflow-event:inventory-updated-" + scan + "' AND input_revision = 'inventory-scan:" +
                    scan + "'"),
              1);
    EXPECT_EQ(count(follow_ups + " AND event_kind = 'initial_analysis_requested' AND idempotency_key = "
                                 "'workflow-event:analysis-" + scan + "' AND input_revision = 'inventory-revision:" +
                    scan + "'"),
              1);

    // A replay after a crash between commit and completion changes nothing.
    qm::testing::write_file(folder.path() / "新增.txt", "后来加入的文件");
    // Three files lie in the folder by now, so a replay that walked it again would raise
    // observed_count from 2 to 3. Two outbox rows in all show that no follow-up was queued twice.
    ASSERT_TRUE(dispatch_case_import_outbox_event(context(), e));
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE case_file_id = '" + case_id + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM case_workflow_outbox WHERE data_space_id = '" + space + "'"), 2);
    EXPECT_EQ(count("SELECT observed_count FROM material_inventory_scans WHERE id = '" + scan + "'"), 2);
}

TEST_F(ScanDispatchTest, ABadSubjectOrAMissingScanIsOutOfScope) {
    // In turn: the prefix of another event kind, the right prefix with no id after it, a text
    // shorter than the prefix, and a well-formed subject whose id matches no scan.
    for (const std::string& subject : std::vector<std::string>{"inventory-revision:" + scan, "inventory-scan:", "inventory-sca", "inventory-scan:nope"}) {
        auto r = dispatch_case_import_outbox_event(
            context(), event(CaseWorkflowEventKind::material_inventory_scan_requested, subject));
        ASSERT_FALSE(r) << subject;
        EXPECT_EQ(r.error().kind, CaseImportError::Kind::scope_invalid) << subject;
    }
    // A refused event leaves the real scan as it was, so a correct event can still run it.
    EXPECT_EQ(text("SELECT state FROM material_inventory_scans WHERE id = '" + scan + "'"), "queued");
}

TEST_F(ScanDispatchTest, TheOtherKindsNeedNoScanAndTheHandOffIsTheRegisteredOne) {
    // No database at all: the inventory-updated event touches nothing.
    EXPECT_TRUE(dispatch_case_import_outbox_event({}, event(CaseWorkflowEventKind::material_inventory_updated, "x")));

    const auto analysis = event(CaseWorkflowEventKind::initial_analysis_requested, "inventory-revision:" + scan);
    // The context has a database but no hand-off function, and that must be reported as an error,
    // since a silent success would lose the analysis request.
    auto missing = dispatch_case_import_outbox_event(context(), analysis);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CaseImportError::Kind::persistence_failed);

    auto c = context();
    std::string handed;
    // The function records the subject it is given, which shows that the event reaches it with its
    // prefix still in place.
    c.initial_analysis_handoff = [&](const CaseImportDispatchContext&, const CaseWorkflowEvent& e)
        -> std::expected<void, CaseImportError> {
        handed = e.subject_ref;
        return {};
    };
    EXPECT_TRUE(dispatch_case_import_outbox_event(c, analysis));
    EXPECT_EQ(handed, "inventory-revision:" + scan);
}

}  // namespace
}  // namespace qm::case_import
