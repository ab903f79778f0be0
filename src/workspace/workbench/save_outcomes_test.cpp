/*
 * Pins down the exact sentences, codes and JSON text of save outcomes, the limits of a request id,
 * and the order of the workspace scope checks. The first three tests call plain functions on
 * tables of cases; the last one needs the database fixture, because it reads real workspace rows
 * and then breaks the table to provoke a read failure. Sentences and JSON are compared in full, so
 * a change of wording or key order in the code has to be repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/core/ids.h"
#include "workspace/workbench/save_outcomes.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

using Kind = SaveWorkbenchDocumentVersionOutcome::Kind;
using testing::kT;

// Saved is in the table too: as a rejection it stands for a failure without a known reason and
// yields "save_rejected".
TEST(SaveOutcomes, EveryKindHasItsSentenceAndCode) {
    struct Case {
        Kind kind;
        std::string code, message;
    };
    const std::vector<Case> cases = {
        {Kind::Saved, "save_rejected", "修改没有保存成功。请稍后再试；如问题持续，请查看运行轨迹。（save_rejected）"},
        {Kind::StaleConflict, "stale_conflict", "文稿已被人改过，这次没有覆盖原文。（stale_conflict）"},
        {Kind::WorkspaceRevisionConflict, "workspace_revision_conflict",
         "工作台刚刚有改动，修改没有写入。请再试一次。（workspace_revision_conflict）"},
        {Kind::WorkspaceArchivedRejected, "workspace_archived", "工作台已归档，修改没有写入。（workspace_archived）"},
        {Kind::DocumentArchivedRejected, "document_archived", "文稿已归档，修改没有写入。（document_archived）"},
        {Kind::BodyTooLargeRejected, "body_too_large", "修改超过长度上限，没有写入。（body_too_large）"},
        {Kind::ConflictCandidateLimitRejected, "conflict_candidate_limit",
         "待处理的冲突稿太多，修改没有写入。（conflict_candidate_limit）"},
        {Kind::IdempotencyConflict, "idempotency_conflict",
         "这次保存和上一次请求对不上，修改没有写入。（idempotency_conflict）"},
        {Kind::ScopeRejected, "scope_rejected", "当前工作台已失效，修改没有写入。（scope_rejected）"},
    };
    // The sentence is checked twice, through the rejection and directly, so the two functions
    // cannot drift apart.
    for (const auto& c : cases) {
        const SaveRejection r = describe_save_rejection("修改", c.kind);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(save_conflict_message(c.kind, "修改"), c.message);
    }
}

// Comparing the dump as text checks the order of the keys and the absence of others as well as the
// values.
TEST(SaveOutcomes, JsonCarriesOnlyTheKeysOfItsKind) {
    EXPECT_EQ(SaveWorkbenchDocumentVersionOutcome::saved(3, 4).to_json().dump(), R"({"kind":"saved","version":3,"revision":4})");
    EXPECT_EQ(SaveWorkbenchDocumentVersionOutcome::workspace_revision_conflict(2, 5).to_json().dump(),
              R"({"kind":"workspace_revision_conflict","expectedRevision":2,"actualRevision":5})");
    // The expected text is built from save_outcome_kind_text, so this shows that refusals add no
    // keys; it does not fix the kind texts themselves.
    for (Kind k : {Kind::WorkspaceArchivedRejected, Kind::DocumentArchivedRejected, Kind::BodyTooLargeRejected,
                   Kind::ConflictCandidateLimitRejected, Kind::IdempotencyConflict, Kind::ScopeRejected})
        EXPECT_EQ(SaveWorkbenchDocumentVersionOutcome::of(k).to_json().dump(),
                  "{\"kind\":\"" + std::string(save_outcome_kind_text(k)) + "\"}");
    // Filled by position: 1 is the base revision and 2 the actual one, matching the arguments of
    // stale(1, 2, c) below.
    WorkbenchDocumentConflictCandidateView c{"c", "w", "d", "p", "r", 1, 2, "正文", kT, "pending"};
    EXPECT_EQ(SaveWorkbenchDocumentVersionOutcome::stale(1, 2, c).to_json().dump(),
              R"({"kind":"stale_conflict","expectedRevision":1,"actualRevision":2,"candidate":{"id":"c",)"
              R"("workspaceId":"w","documentId":"d","principalId":"p","requestId":"r","baseRevision":1,)"
              R"("actualRevision":2,"proposedBody":"正文","createdAt":"2026-01-01T00:00:00+00:00","status":"pending"}})");
}

TEST(SaveOutcomes, RequestIdForm) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The pairs sit on both sides of each rule: 160 bytes pass and 161 fail, a no-break space
    // fails at the start and passes in the middle. "请求-1" takes 8 bytes and shows that text beyond
    // ASCII is accepted.
    const std::vector<Case> cases = {
        {"a", true},
        {std::string(160, 'a'), true},
        {"../x\\y/z", true},
        {"请求-1", true},
        {"", false},
        {std::string(161, 'a'), false},
        {" a", false},
        {"a ", false},
        {"\u00a0a", false},
        {"a\tb", false},
        {"a\u007fb", false},
        {"a\u009fb", false},
        {"a\u00a0b", true},
    };
    // The id is printed on failure, since the loop would otherwise not tell which case broke.
    for (const auto& c : cases) EXPECT_EQ(is_well_formed_request_id(c.id), c.ok) << c.id;
}

class WorkspaceScopeCheckTest : public testing::WorkbenchFixture {};

TEST_F(WorkspaceScopeCheckTest, TheScopeMustBeExactlyTheExpectedOneAndArchivedIsToldFirst) {
    const std::string case_id = insert_case();
    const std::string ws = committed_workspace(WorkspaceScope::for_case(case_id));
    // Revision 3 gives the matching case a known number, so the test sees that the stored revision
    // is returned.
    exec("UPDATE workbench_workspaces SET revision = 3 WHERE id = " + q(ws));
    const std::string shut = committed_workspace();
    // This workspace is archived and is later asked for with a scope that differs from its own, so
    // two refusals apply and the answer shows which one is given first.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(shut));
    struct Case {
        std::string name, workspace;
        ExpectedWorkspaceScope expected;
        std::string answer;
    };
    // "no case expected" keeps the kind equal and drops the case id alone, which proves that a
    // missing id is compared and not skipped.
    const std::vector<Case> cases = {
        {"match", ws, {"case", case_id, std::nullopt}, "3"},
        {"other case", ws, {"case", core::new_uuid_v4(), std::nullopt}, "scope_rejected"},
        {"no case expected", ws, {"case", std::nullopt, std::nullopt}, "scope_rejected"},
        {"other kind", ws, {"standalone", std::nullopt, std::nullopt}, "scope_rejected"},
        {"missing", core::new_uuid_v4(), {"standalone", std::nullopt, std::nullopt}, "scope_rejected"},
        {"archived with another scope", shut, {"case", case_id, std::nullopt}, "workspace_archived"},
    };
    for (const auto& c : cases) {
        auto r = load_workspace_scope(database().pool(), space, c.workspace, c.expected, "文稿");
        // Folds both results into one string: the revision as "3" on success, the code on refusal.
        EXPECT_EQ(r ? std::to_string(*r) : r.error().code, c.answer) << c.name;
    }
    // Renaming a column that the scope query needs makes the read itself fail. It comes last
    // because later scope reads in this test would fail as well.
    exec("ALTER TABLE workbench_workspaces RENAME COLUMN case_series_id TO series_id");
    auto failed = load_workspace_scope(database().pool(), space, ws, {"case", case_id, std::nullopt}, "文稿");
    // An assertion, not an expectation: reading error() from a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "读取工作台状态失败，请稍后再试。（workspace_read_failed）");
}

}  // namespace
}  // namespace qm::workbench
