/*
 * Runs the case read statements against a real database connection supplied by the gateway
 * fixture. One test calls each read once to prove that its SQL matches the schema, whatever rows
 * come back. The others first write data, by raw SQL or by committing patches through the gateway,
 * and then check the order or the filtering of what the read returns.
 */
#include "case/case_domain/case_reads.h"

#include <gtest/gtest.h>

#include "case/case_domain/gateway_test_support.h"

namespace qm::case_domain {
namespace {

class CaseReadsTest : public testing::GatewayFixture {};

TEST_F(CaseReadsTest, EveryStatementRunsOnTheSchema) {
    auto conn = database().acquire();
    auto& c = **conn;
    EXPECT_TRUE(list_case_contact_rows(c, space, case_id));
    // Each source is tried in turn, so a statement that names a missing table or column fails here
    // with the database text.
    for (auto source : {EvidenceOwnerSource::PendingPreservationCandidates,
                        EvidenceOwnerSource::CurrentPreservationMeasures, EvidenceOwnerSource::MeasureSourceCandidates,
                        EvidenceOwnerSource::PendingScheduleEventCandidates, EvidenceOwnerSource::CurrentScheduleEvents}) {
        auto r = list_evidence_owner_links(c, source, space, case_id);
        EXPECT_TRUE(r) << r.error().text();
    }
    auto a = list_user_workspace_attachments(c, space, "w");
    EXPECT_TRUE(a) << a.error().text();
    auto s = list_style_dimensions(c, space);
    EXPECT_TRUE(s) << s.error().text();
    auto d = list_diligence_index_rows(c, space, case_id, {});
    EXPECT_TRUE(d) << d.error().text();
    // Mixes an absent material type with a given subject, so the statement has to accept a null
    // and a bound text together.
    auto e = list_diligence_extract_rows(c, space, case_id, std::nullopt, std::string("合同"));
    EXPECT_TRUE(e) << e.error().text();
}

// Both contacts share one identity key, and the later one is registered as an alias. By id alone
// "c-new-" would sort before "c-old-", so the expected order cannot come from sorting by id.
TEST_F(CaseReadsTest, ContactAliasSortsAfterTheUnmergedRow) {
    exec("INSERT INTO case_contact_rows (id, data_space_id, case_file_id, name, role, identity_key, created_at) VALUES "
         "('c-old-" + case_id + "', '" + space + "', '" + case_id + "', '张三', '原告', 'k1', '2026-01-01T00:00:00Z'),"
         "('c-new-" + case_id + "', '" + space + "', '" + case_id + "', '张三', '原告', 'k1', '2026-02-01T00:00:00Z');"
         "INSERT INTO case_contact_row_aliases (data_space_id, case_file_id, alias_row_id) VALUES ('" +
         space + "', '" + case_id + "', 'c-new-" + case_id + "')");
    auto conn = database().acquire();
    auto rows = list_case_contact_rows(**conn, space, case_id);
    ASSERT_TRUE(rows) << rows.error().text();
    // The alias is kept in the result; merging changes its position and does not remove it.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).id, "c-old-" + case_id);
}

TEST_F(CaseReadsTest, ActiveFactsLeaveOutRetractedOnes) {
    const auto kept = uid("f"), gone = uid("f");
    commit_ok(patch({fact(kept, "case.cause", "a")}));
    // Keeps the commit result because the undo below needs the id of exactly this operation.
    auto op = commit_ok(patch({fact(gone, "case.stage", "b")}));
    commit_ok(patch({UndoOperation{op.operation_id}}));
    auto conn = database().acquire();
    auto rows = list_active_fact_rows(**conn, space, case_id);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).id, kept);
    // The kept fact came from the first commit, which produced revision 2. The two later commits
    // must not change the revision recorded for it.
    EXPECT_EQ(rows->at(0).created_operation_revision, 2);
}

}  // namespace
}  // namespace qm::case_domain
