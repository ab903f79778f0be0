/*
 * Drives the conflict decision through its public function and compares the outcome as JSON text,
 * the stored rows as one state string and the notices as text. The fixture leaves a document at
 * version 1 and revision 2 with one open candidate, and the tests discard it, merge it, repeat
 * requests and try refusals. Reading the notices also empties them, so each such check covers only
 * what happened since the one before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/core/ids.h"
#include "workspace/workbench/conflicts.h"
#include "workspace/workbench/saves_test_fixture.h"
#include "workspace/workbench/snapshot.h"

namespace qm::workbench {
namespace {

using testing::kT;

// A document saved once ("甲", revision 2) and a stale save of "乙" kept as
// its candidate.
class ConflictResolutionTest : public testing::SavesFixture {
protected:
    void SetUp() override {
        SavesFixture::SetUp();
        // The numbers are the expected workspace and document revisions. The first save moves the
        // document from 1 to 2, which makes the second one, still holding 1, a stale save.
        ASSERT_EQ(kind_of(save("甲", 1, 1, "first")), "saved");
        auto stale = save("乙", 1, 1, "stale");
        ASSERT_EQ(kind_of(stale), "stale_conflict");
        candidate = stale->candidate->id;
        // Drops the notices of the saves above, so that the tests see only their own.
        events_text();
    }
    // Empty arguments stand for the fixture's candidate, document and workspace. The decision
    // holds only views, so the strings they point to are parameters and members that outlive the
    // call.
    std::string resolve(const std::string& action, int64_t ws, int64_t rev, const std::string& request,
                        std::string candidate_id = {}, std::string document = {}, std::string in_workspace = {}) {
        ConflictDecision d;
        if (candidate_id.empty()) candidate_id = candidate;
        if (document.empty()) document = doc;
        if (in_workspace.empty()) in_workspace = workspace;
        d.data_space_id = space;
        d.workspace_id = in_workspace;
        d.document_id = document;
        d.candidate_id = candidate_id;
        d.request_id = request;
        d.action = action;
        d.expected_workspace_revision = ws;
        d.expected_revision = rev;
        auto o = resolve_workbench_document_conflict(database().pool(), &hub, d);
        return o ? o->to_json().dump() : o.error();
    }
    // The ids of the candidates the workbench screen shows beside the document.
    std::string shown_candidates() {
        auto snapshot = load_workbench_shell_snapshot(database().pool(), space, workspace, std::nullopt, doc);
        if (!snapshot) return snapshot.error();
        std::string out;
        // Each candidate gives its id, a slash, its body and a space; an empty result therefore
        // means that none is shown.
        for (const auto& c : snapshot->artifact->conflict_candidates) out += c.id + "/" + c.proposed_body + " ";
        return out;
    }
    std::string candidate;
};

TEST_F(ConflictResolutionTest, DiscardClosesTheCandidateAndLeavesTheDocument) {
    EXPECT_EQ(shown_candidates(), candidate + "/乙 ");
    EXPECT_EQ(resolve("discard", 1, 2, "d1"), R"({"kind":"discarded","revision":2})");
    // The string begins with version, revision and body, and its last number counts stored
    // decisions. Here the document is unchanged at version 1 and revision 2, with one decision.
    EXPECT_EQ(state(), "1|2|甲|1|1|1|1|1");
    EXPECT_EQ(text("SELECT action || '|' || COALESCE(resolved_document_version, 'null') || '|' || "
                   "resolved_document_revision || '|' || base_document_revision FROM "
                   "workbench_document_conflict_resolutions WHERE request_id = 'd1'"),
              "discard|null|2|2");
    EXPECT_EQ(shown_candidates(), "");
    EXPECT_EQ(events_text(), "");
    EXPECT_EQ(resolve("discard", 1, 2, "d1"), R"({"kind":"discarded","revision":2})");
    // A new request id is no replay, so it gets as far as the candidate check and finds the
    // discard.
    EXPECT_EQ(resolve("merge", 1, 2, "d2"), R"({"kind":"candidate_already_resolved"})");
    EXPECT_EQ(state(), "1|2|甲|1|1|1|1|1");
}

TEST_F(ConflictResolutionTest, MergeStoresTheCandidateAsTheNextVersionAndReplaysWithoutWriting) {
    // The document stood at version 1 and revision 2, so the merge gives version 2 and revision 3.
    EXPECT_EQ(resolve("merge", 1, 2, "m1"), R"({"kind":"merged","version":2,"revision":3})");
    EXPECT_EQ(state(), "2|3|乙|2|1|1|1|1");
    EXPECT_EQ(events_text(), "case-data-changed case=null workspace=" + workspace + " scope=artifacts");

    // Still sends revision 2 although the document is now at 3: the stored decision answers before
    // the revision is compared.
    EXPECT_EQ(resolve("merge", 1, 2, "m1"), R"({"kind":"merged","version":2,"revision":3})");
    EXPECT_EQ(events_text(), "");
    // The same request id asking for anything else.
    const std::string other_candidate = save("丙", 1, 1, "stale-2")->candidate->id;
    struct Case {
        std::string name, action;
        int64_t ws, rev;
        std::string candidate;
    };
    // Each row changes one part of the merge stored as m1. The row with workspace revision 2 also
    // shows that the request id is checked before the workspace, or it would be a workspace
    // conflict.
    const std::vector<Case> cases = {
        {"other action", "discard", 1, 2, candidate},
        {"other candidate", "merge", 1, 2, other_candidate},
        {"other workspace revision", "merge", 2, 2, candidate},
        {"other document revision", "merge", 1, 3, candidate},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.action, c.ws, c.rev, "m1", c.candidate), R"({"kind":"idempotency_conflict"})") << c.name;
    // Still one decision. The two counts that rose to 2 come from the second stale save, not from
    // the refused requests.
    EXPECT_EQ(state(), "2|3|乙|2|1|2|2|1");
}

TEST_F(ConflictResolutionTest, RefusalsAreOutcomesThatWriteNothing) {
    // A second document in a workspace of its own, used to offer the candidate to a document it
    // does not belong to.
    const std::string other_ws = committed_workspace(), other_doc = committed_document(other_ws);
    struct Case {
        std::string name, action;
        int64_t ws, rev;
        std::string request, candidate_id, document, expected;
    };
    // The request ids differ, so no row can be answered as a repeat. A candidate id that is no
    // UUID gives an error text, while an unknown but well-formed one is an outcome.
    const std::vector<Case> cases = {
        {"document revision 0", "merge", 1, 0, "r1", candidate, doc, R"({"kind":"scope_rejected"})"},
        {"action in another case", "Merge", 1, 2, "r2", candidate, doc, R"({"kind":"scope_rejected"})"},
        {"empty action", "", 1, 2, "r3", candidate, doc, R"({"kind":"scope_rejected"})"},
        {"request id with a line break", "merge", 1, 2, "r\n4", candidate, doc, R"({"kind":"scope_rejected"})"},
        {"request id of 161 bytes", "merge", 1, 2, std::string(161, 'r'), candidate, doc, R"({"kind":"scope_rejected"})"},
        {"candidate id", "merge", 1, 2, "r5", "candidate-1", doc, "candidate_id 不是合法 UUID"},
        {"unknown candidate", "merge", 1, 2, "r6", core::new_uuid_v4(), doc, R"({"kind":"scope_rejected"})"},
        {"candidate of another document", "merge", 1, 1, "r7", candidate, other_doc, R"({"kind":"scope_rejected"})"},
        {"document moved past the screen", "merge", 1, 1, "r8", candidate, doc,
         R"({"kind":"document_revision_conflict","expectedRevision":1,"actualRevision":2})"},
        {"workspace moved past the screen", "merge", 2, 2, "r9", candidate, doc,
         R"({"kind":"workspace_revision_conflict","expectedRevision":2,"actualRevision":1})"},
    };
    // The other document is sent with its own workspace, so it passes the workspace comparison and
    // is refused at the candidate lookup.
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.action, c.ws, c.rev, c.request, c.candidate_id, c.document,
                          c.document == doc ? workspace : other_ws),
                  c.expected)
            << c.name;
    // The final 0 shows that none of the cases stored a decision.
    EXPECT_EQ(state(), "1|2|甲|1|1|1|1|0");

    // A later save of the document closed the candidate itself.
    ASSERT_EQ(kind_of(save("丁", 1, 2, "later")), "saved");
    // Revision 3 is the current one after the save, so the refusal comes from the closed candidate
    // and not from a revision conflict.
    EXPECT_EQ(resolve("merge", 1, 3, "r10"), R"({"kind":"candidate_already_resolved"})");
    // The candidate is closed by now, yet the discard reports the archived workspace, because the
    // workspace is checked first.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(workspace));
    EXPECT_EQ(resolve("discard", 1, 3, "r11"), R"({"kind":"workspace_archived_rejected"})");
    // The one decision counted here was stored by the later save, not by the two refused requests.
    EXPECT_EQ(state(), "2|3|丁|2|2|1|1|1");
    EXPECT_EQ(events_text(), "case-data-changed case=null workspace=" + workspace + " scope=artifacts");
}

TEST_F(ConflictResolutionTest, AMergedOverviewDocumentGetsItsEditedReportVersionToo) {
    const std::string case_id = insert_case();
    const std::string ws = committed_workspace(WorkspaceScope::for_case(case_id));
    const std::string report = committed_document(ws, "案件总览");
    // The seeded report document is at revision 2, which is why both saves below expect 2: the
    // first moves it to 3, the second becomes the candidate.
    seed_overview_report(case_id, ws, report);
    ASSERT_EQ(kind_of(save("# 案件总览\n甲改", 1, 2, "a", report, ws)), "saved");
    auto stale = save("# 案件总览\n乙改", 1, 2, "b", report, ws);
    ASSERT_EQ(kind_of(stale), "stale_conflict");
    events_text();

    EXPECT_EQ(resolve("merge", 1, 3, "m", stale->candidate->id, report, ws),
              R"({"kind":"merged","version":3,"revision":4})");
    const std::string refs = "[\"case-material:" + std::string(32, 'm') + "\"]";
    // The merge adds the third entry, an edited one, and moves the head to 3. The references and
    // the 1234 are the same in all three entries.
    EXPECT_EQ(report_chain(), "1 generated 1 run " + refs + " 1234; 2 edited 2 - " + refs + " 1234; 3 edited 3 - " +
                                  refs + " 1234 || head 3 current not_projected rev 3");
    // The overview notice comes before the general one, in the order in which the function sends
    // them.
    EXPECT_EQ(events_text(), "case-overview-changed case=" + case_id + " | case-data-changed case=" + case_id +
                                 " workspace=" + ws + " scope=artifacts");
}

}  // namespace
}  // namespace qm::workbench
