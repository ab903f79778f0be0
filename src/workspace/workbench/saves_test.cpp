/*
 * Drives the document save against a test database and compares its answers with what the tables,
 * the events, the log and the installed listeners then hold. Tests pass a body, the workspace and
 * document revisions the writer saw and a request id to the fixture's `save`, turn the answer into
 * text with `kind_of`, and read the document's rows back as one line with `state()`. A stale or
 * refused save is made by passing old revisions or by moving the rows first. The kill test starts
 * this binary again, and the static initializer below then acts as the process that dies in the
 * middle of a save.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/db_test_support.h"
#include "case/diligence/diligence.h"
#include "workspace/workbench/saves.h"
#include "workspace/workbench/saves_test_fixture.h"

namespace qm::workbench {
namespace {

using Kind = SaveWorkbenchDocumentVersionOutcome::Kind;
using testing::kT;

// Set only for the process the kill test starts. With it absent the initializer below returns at
// once and the tests run as usual.
constexpr const char* kKillDbEnv = "QM_WORKBENCH_SAVE_KILL_DB";
constexpr const char* kKillArgsEnv = "QM_WORKBENCH_SAVE_KILL_ARGS";  // space,workspace,document,seam

// In the child: a save of "甲" (request "kill-save") from revisions 1/1 that
// dies inside its transaction at the named seam.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs during static initialization, before the test runner's main. With the variable
    // set, every path ends the process here, so no test ever runs in the child.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    if (!pool) std::_Exit(3);
    const std::string args = std::getenv(kKillArgsEnv);
    DocumentSaveRequest r;
    // The three ids are 36 characters each and joined by commas, so they start at 0, 37 and 74 and
    // the seam's name starts at 111. The strings must outlive `r`, which holds only views of them.
    const std::string space = args.substr(0, 36), workspace = args.substr(37, 36), document = args.substr(74, 36);
    const std::string seam = args.substr(111);
    r.data_space_id = space;
    r.workspace_id = workspace;
    r.document_id = document;
    r.request_id = "kill-save";
    r.body = "甲";
    r.expected_workspace_revision = 1;
    r.expected_revision = 1;
    DocumentSaveHooks hooks;
    // SIGKILL cannot be caught, so no destructor and no rollback runs. The open transaction is
    // left for the database to discard when the file is next used.
    auto die = [] { ::raise(SIGKILL); };
    if (seam == "version") hooks.after_version_insert = die;
    else hooks.after_candidate_insert = die;
    // Reaching the next line means the chosen seam was never hit. Codes 4 (an answer) and 5 (an
    // error) then tell the parent how the save ended instead.
    auto outcome = commit_workbench_document_save(pool->pool(), r, hooks);
    std::_Exit(outcome ? 4 : 5);
}();

class DocumentSaveTest : public testing::SavesFixture {};

TEST_F(DocumentSaveTest, SavedThenARetryAfterALostAnswerGetsTheSameVersionAndWritesNone) {
    auto first = save("# 起诉状\n甲", 1, 1, "editor-1");
    ASSERT_EQ(kind_of(first), "saved");
    EXPECT_EQ(first->version, 1);
    EXPECT_EQ(first->revision, 2);
    // The line begins with current version, revision and body. The counts after the body show one
    // stored version and one recorded save, with no candidate and no request bound to one.
    EXPECT_EQ(state(), "1|2|# 起诉状\n甲|1|1|0|0|0");
    EXPECT_EQ(events_text(), "case-data-changed case=null workspace=" + workspace + " scope=artifacts");

    // The workspace and the document move on; the lost answer is asked for again.
    bump_workspace_revision(workspace);
    // The bump took the workspace to revision 2 and the first save took the document to 2, so this
    // writer is up to date on both. Saving does not itself raise the workspace revision.
    ASSERT_EQ(kind_of(save("# 起诉状\n乙", 2, 2, "editor-2")), "saved");
    // Revisions 1/1 are out of date for both rows now, so a fresh request would be refused. The
    // recorded answer has to be looked up before the workspace fence, and it gives version 1 at
    // revision 2, not the current 2 at 3.
    auto retry = save("# 起诉状\n甲", 1, 1, "editor-1");
    ASSERT_EQ(kind_of(retry), "saved");
    EXPECT_EQ(retry->version, 1);
    EXPECT_EQ(retry->revision, 2);
    EXPECT_EQ(state(), "2|3|# 起诉状\n乙|2|2|0|0|0");
    EXPECT_EQ(text("SELECT group_concat(version || ':' || body, ',') FROM workbench_document_versions WHERE "
                   "document_id = " + q(doc)),
              "1:# 起诉状\n甲,2:# 起诉状\n乙");
}

TEST_F(DocumentSaveTest, TheSameRequestIdWithOtherInputsIsAnIdempotencyConflict) {
    ASSERT_EQ(kind_of(save("甲", 1, 1, "r")), "saved");
    // Leaves a second kind of recorded answer: "r" is bound to a stored version, "stale" to a
    // candidate. The cases below reuse both ids.
    ASSERT_EQ(kind_of(save("丙", 1, 1, "stale")), "stale_conflict");
    const std::string before = state();
    struct Case {
        std::string name, body, request;
        int64_t ws, rev;
    };
    // Each case changes one input of the recorded request. The first adds a single trailing blank,
    // so bodies are compared exactly and not trimmed.
    const std::vector<Case> cases = {
        {"other body", "甲 ", "r", 1, 1},
        {"other workspace revision", "甲", "r", 2, 1},
        {"other document revision", "甲", "r", 1, 2},
        {"stale request with another body", "丁", "stale", 1, 1},
        {"stale request with another workspace base", "丙", "stale", 2, 1},
    };
    // With the workspace at 2, the cases that pass 1 would miss the fence and those that pass 2
    // would meet it. All must still answer idempotency_conflict, so the comparison with the
    // recorded request comes first.
    bump_workspace_revision(workspace);
    for (const auto& c : cases) EXPECT_EQ(kind_of(save(c.body, c.ws, c.rev, c.request)), "idempotency_conflict") << c.name;
    EXPECT_EQ(state(), before);
}

TEST_F(DocumentSaveTest, AStaleSaveKeepsTheBodyAsACandidateAndEveryRetryNamesTheSameOne) {
    ASSERT_EQ(kind_of(save("甲", 1, 1, "a")), "saved");
    // Reading the events also empties them. Without this call the check for no events further down
    // would still see those of the save above.
    events_text();
    auto stale = save("乙", 1, 1, "b");
    ASSERT_EQ(kind_of(stale), "stale_conflict");
    // The writer expected revision 1, but the save above had already taken the document to 2. The
    // answer carries both numbers next to the kept candidate.
    EXPECT_EQ(stale->expected_revision, 1);
    EXPECT_EQ(stale->actual_revision, 2);
    ASSERT_TRUE(stale->candidate);
    const WorkbenchDocumentConflictCandidateView& c = *stale->candidate;
    EXPECT_TRUE(core::is_canonical_uuid(c.id));
    EXPECT_EQ(c.workspace_id + c.document_id + c.principal_id + c.request_id, workspace + doc + principal + "b");
    EXPECT_EQ(c.base_revision, 1);
    EXPECT_EQ(c.actual_revision, 2);
    EXPECT_EQ(c.proposed_body, "乙");
    EXPECT_EQ(c.status, "pending");
    // The stored version and body are untouched. The new counts are one candidate and one request
    // bound to it.
    EXPECT_EQ(state(), "1|2|甲|1|1|1|1|0");
    EXPECT_EQ(events_text(), "");

    // The same request, and the same edit under a new request id: the same candidate.
    EXPECT_EQ(save("乙", 1, 1, "b")->candidate->id, c.id);
    // The candidate is found by its base revision and body, so "b2" adds no row of its own, only a
    // second binding: the counts go from 1 and 1 to 1 and 2. That binding is why "b2" with another
    // body is refused below.
    EXPECT_EQ(save("乙", 1, 1, "b2")->candidate->id, c.id);
    EXPECT_EQ(state(), "1|2|甲|1|1|1|2|0");
    EXPECT_EQ(kind_of(save("乙!", 1, 1, "b2")), "idempotency_conflict");
    // Another body makes a second candidate; a base ahead of the document is stale too.
    EXPECT_NE(save("乙2", 1, 1, "b3")->candidate->id, c.id);
    // Staleness means any difference from the current revision, not just a lower one: 7 against
    // the actual 2 is kept with base 7. The candidates are now 乙, 乙2 and 戊, bound by the requests
    // b, b2, b3 and b4, hence 3 and 4.
    auto ahead = save("戊", 1, 7, "b4");
    ASSERT_EQ(kind_of(ahead), "stale_conflict");
    EXPECT_EQ(ahead->candidate->base_revision, 7);
    EXPECT_EQ(state(), "1|2|甲|1|1|3|4|0");

    // A successful save closes every pending candidate of the document.
    ASSERT_EQ(kind_of(save("己", 1, 2, "c")), "saved");
    // The save above moved the document from revision 2 to 3, and each closed candidate gets one
    // row holding that 3. The three results include the candidate that claimed base 7. The
    // resolved version is NULL because a discarded body becomes no version.
    EXPECT_EQ(text("SELECT group_concat(request_id = 'host-supersede-' || conflict_candidate_id AND action = 'discard' "
                   "AND base_document_revision = 3 AND resolved_document_revision = 3 AND resolved_document_version IS "
                   "NULL, ',') FROM workbench_document_conflict_resolutions WHERE document_id = " + q(doc)),
              "1,1,1");
    // The old edit sent again finds its old candidate, with that candidate's own revision.
    auto again = save("乙", 1, 1, "b5");
    ASSERT_EQ(kind_of(again), "stale_conflict");
    EXPECT_EQ(again->candidate->id, c.id);
    EXPECT_EQ(again->actual_revision, 2);
}

TEST_F(DocumentSaveTest, ThirtyTwoPendingCandidatesAreTheLimitUntilASaveClosesThem) {
    ASSERT_EQ(kind_of(save("甲", 1, 1, "a")), "saved");
    // Every round sends a different body. Equal bodies from the same base would share one
    // candidate and the limit would not be reached.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(kind_of(save("稿" + std::to_string(i), 1, 1, "s" + std::to_string(i))), "stale_conflict") << i;
    // The limit holds back new candidate rows only. In the state below there are 32 candidates but
    // 33 bindings: s0 to s31 plus "s5-again". The refused "s32" left no binding.
    EXPECT_EQ(kind_of(save("稿32", 1, 1, "s32")), "conflict_candidate_limit_rejected");
    EXPECT_EQ(kind_of(save("稿5", 1, 1, "s5-again")), "stale_conflict");  // an existing candidate
    EXPECT_EQ(state(), "1|2|甲|1|1|32|33|0");
    ASSERT_EQ(kind_of(save("乙", 1, 2, "b")), "saved");
    // The limit refusal was not recorded as the durable answer of "s32", so the same request is
    // judged afresh. The save above closed the 32 pending candidates and made room for it.
    EXPECT_EQ(kind_of(save("稿32", 1, 1, "s32")), "stale_conflict");
}

TEST_F(DocumentSaveTest, BodiesUpToTwentyMebibytesAndCandidatesUpToFortyInTotal) {
    const std::string full(kMaxDocumentBodyBytes, 'x');
    ASSERT_EQ(kind_of(save(full, 1, 1, "a")), "saved");
    // Changing only the last byte keeps the size at the limit but gives another body, so "b" and
    // "c" make separate candidates of 20 MiB each.
    std::string other = full;
    other.back() = 'y';
    ASSERT_EQ(kind_of(save(other, 1, 1, "b")), "stale_conflict");
    other.back() = 'z';
    ASSERT_EQ(kind_of(save(other, 1, 1, "c")), "stale_conflict");  // exactly 40 MiB pending
    // One byte more than the 40 MiB already pending is refused, although only two of the 32
    // allowed candidates exist. The count and the total size are separate limits.
    EXPECT_EQ(kind_of(save("1", 1, 1, "d")), "conflict_candidate_limit_rejected");
    EXPECT_EQ(text("SELECT count(*) FROM workbench_document_conflict_candidates WHERE document_id = " + q(doc)), "2");
}

// Malformed requests never take the write lock: the pool's one connection
// is held here, so a save that tried to open its transaction would fail.
TEST_F(DocumentSaveTest, MalformedRequestsAreRefusedBeforeATransaction) {
    auto pool = db::testing::open_test_pool(db_path(), 1);
    ASSERT_TRUE(pool);
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    auto commit = [&](std::string_view body, int64_t ws, int64_t rev, std::string_view request,
                      std::string_view workspace_id, std::string_view data_space_id) {
        // The fields are filled by position: data space, workspace, document, request, body, then
        // workspace and document revision. The lambda takes them in another order, so a new field
        // in the struct must be checked here.
        DocumentSaveRequest r{data_space_id, workspace_id, doc, request, body, ws, rev};
        // Refusals come back as an outcome kind and malformed ids as an error text. Both become
        // one string so that a single table can hold the expected results.
        auto o = commit_workbench_document_save(pool->pool(), r);
        return o ? std::string(save_outcome_kind_text(o->kind)) : o.error();
    };
    const std::string too_large(kMaxDocumentBodyBytes + 1, 'x');
    struct Case {
        std::string name, body, request;
        int64_t ws = 1, rev = 1;
        std::string workspace_id, data_space_id, expected;
    };
    // Each case spoils one input and leaves the rest valid, so the expected answer can come from
    // that input alone. The blanks and controls include non-ASCII ones, which a check of single
    // bytes against ASCII would miss.
    const std::vector<Case> cases = {
        {"one byte over", too_large, "r", 1, 1, workspace, space, "body_too_large_rejected"},
        {"tab inside", "甲", "a\tb", 1, 1, workspace, space, "scope_rejected"},
        {"leading blank", "甲", " ab", 1, 1, workspace, space, "scope_rejected"},
        {"trailing ideographic blank", "甲", "ab\u3000", 1, 1, workspace, space, "scope_rejected"},
        {"line break", "甲", "a\nb", 1, 1, workspace, space, "scope_rejected"},
        {"C1 control", "甲", "a\u0085b", 1, 1, workspace, space, "scope_rejected"},
        {"161 bytes", "甲", std::string(161, 'r'), 1, 1, workspace, space, "scope_rejected"},
        {"empty", "甲", "", 1, 1, workspace, space, "scope_rejected"},
        {"workspace revision 0", "甲", "r", 0, 1, workspace, space, "scope_rejected"},
        {"negative document revision", "甲", "r", 1, -1, workspace, space, "scope_rejected"},
        {"workspace id", "甲", "r", 1, 1, "ws-1", space, "workspace_id 不是合法 UUID"},
        {"data space id", "甲", "r", 1, 1, workspace, "abc", "data_space_id 不是合法 UUID"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commit(c.body, c.ws, c.rev, c.request, c.workspace_id, c.data_space_id), c.expected) << c.name;
    EXPECT_EQ(state(), "0|1||0|0|0|0|0");
    // 160 bytes with "/", "\" and ".." is a request id like any other.
    const std::string long_id = "../a\\b/" + std::string(153, 'r');
    ASSERT_EQ(long_id.size(), 160u);
    EXPECT_EQ(kind_of(save("甲", 1, 1, long_id)), "saved");
}

TEST_F(DocumentSaveTest, WorkspaceAndDocumentRefusalsWriteNothing) {
    const std::string other_ws = committed_workspace(), elsewhere = committed_document(other_ws);
    const std::string archived_doc = committed_document(workspace);
    // The revision stays at 1, the one the save expects, so the refusal comes from the archiving
    // and not from a stale revision.
    exec("UPDATE workbench_documents SET archived_at = " + q(kT) + ", revision = 1 WHERE id = " + q(archived_doc));
    const std::string gone_case = insert_case("litigation", true);
    const std::string gone_case_ws = committed_workspace(WorkspaceScope::for_case(gone_case));
    const std::string gone_case_doc = committed_document(gone_case_ws);
    const std::string twice = insert_case();
    // This workspace and the next belong to the same active case. A case must have exactly one
    // active workspace, so the count of 2 makes a save into either ambiguous and it is refused.
    const std::string twice_ws = committed_workspace(WorkspaceScope::for_case(twice));
    committed_workspace(WorkspaceScope::for_case(twice));
    const std::string twice_doc = committed_document(twice_ws);
    const std::string foreign_ws = committed_workspace({}, other_space, other_principal);
    const std::string moved_ws = committed_workspace(), moved_doc = committed_document(moved_ws);
    bump_workspace_revision(moved_ws);
    const std::string shut_ws = committed_workspace(), shut_doc = committed_document(shut_ws);
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(shut_ws));
    // In upper case the id still parses as a UUID, but it is bound as given and matches no stored
    // row. The result is therefore scope_rejected and not the error for a malformed id.
    std::string upper = workspace;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        std::string name, document, in_workspace, expected;
    };
    const std::vector<Case> cases = {
        {"archived workspace", shut_doc, shut_ws, "workspace_archived_rejected"},
        {"workspace moved on", moved_doc, moved_ws, "workspace_revision_conflict"},
        {"workspace id in upper case", doc, upper, "scope_rejected"},
        {"document of another workspace", elsewhere, workspace, "scope_rejected"},
        {"unknown document", core::new_uuid_v4(), workspace, "scope_rejected"},
        {"archived document", archived_doc, workspace, "document_archived_rejected"},
        {"archived case", gone_case_doc, gone_case_ws, "scope_rejected"},
        {"case with two workspaces", twice_doc, twice_ws, "scope_rejected"},
        {"workspace of another data space", doc, foreign_ws, "scope_rejected"},
    };
    for (const auto& c : cases) {
        // The case name gives each save its own request id, so none is answered from another's
        // record. Blanks inside the id are accepted; only those at its ends are refused.
        auto o = save("甲", 1, 1, "r-" + c.name, c.document, c.in_workspace);
        EXPECT_EQ(kind_of(o), c.expected) << c.name;
        if (c.expected == "workspace_revision_conflict") {
            EXPECT_EQ(o->expected_revision, 1);
            EXPECT_EQ(o->actual_revision, 2);
        }
    }
    // The cases aim at several documents, so the counts cover the whole data space instead of the
    // one document that `state()` reads by default.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_document_versions v JOIN workbench_documents d ON d.id = "
                    "v.document_id WHERE d.data_space_id = " + q(space)),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_document_save_operations WHERE data_space_id = " + q(space)), 0);
    EXPECT_EQ(events_text(), "");
}

TEST_F(DocumentSaveTest, ADataSpaceWithTwoPrincipalsFailsClosed) {
    // A save request names no principal, so the save has to find it through the data space. A
    // second row makes that lookup ambiguous, and the save ends in an error with nothing written.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    EXPECT_EQ(kind_of(save("甲", 1, 1, "r")), "error: 当前 DataSpace principal 不唯一或缺失,宿主命令 fail-closed");
    EXPECT_EQ(state(), "0|1||0|0|0|0|0");
}

TEST_F(DocumentSaveTest, SavingTheOverviewDocumentAddsAnEditedReportVersionThenTellsThePages) {
    // Both rounds save the same edit. They differ in whether the report had been projected before,
    // which decides the state the head must show afterwards.
    for (bool projected : {false, true}) {
        const std::string case_id = insert_case();
        const std::string ws = committed_workspace(WorkspaceScope::for_case(case_id));
        const std::string report = committed_document(ws, "案件总览");
        seed_overview_report(case_id, ws, report, projected);
        // Empties the events, so that the check at the end of the round sees only those of the
        // save that follows.
        events_text();
        // The seeded document already has version 1 and stands at revision 2. The writer therefore
        // passes 2, and the edit becomes version 2.
        auto saved = save("# 案件总览\n律师改过", 1, 2, "edit", report, ws);
        ASSERT_EQ(kind_of(saved), "saved");
        EXPECT_EQ(saved->version, 2);
        const std::string refs = "[\"case-material:" + std::string(32, 'm') + "\"]";
        // The edited version repeats the refs and the 1234 of version 1 but has "-" in place of a
        // run, because the lawyer wrote it. An earlier projection turns stale, while a report
        // never projected stays "not_projected".
        EXPECT_EQ(report_chain(), "1 generated 1 run " + refs + " 1234; 2 edited 2 - " + refs + " 1234 || head 2 current " +
                                      (projected ? "stale" : "not_projected") + " rev 2");
        EXPECT_EQ(text("SELECT body_sha256 = " + q(core::sha256_hex("# 案件总览\n律师改过")) +
                       " FROM case_overview_report_versions WHERE report_head_id = " + q(head) + " AND report_version = 2"),
                  "1");
        // The order is part of the check: the notice for the overview comes before the general one
        // for the workspace.
        EXPECT_EQ(events_text(), "case-overview-changed case=" + case_id + " | case-data-changed case=" + case_id +
                                     " workspace=" + ws + " scope=artifacts");
    }
}

TEST_F(DocumentSaveTest, ACommittedSaveOfACaseDocumentGoesToTheTeamLog) {
    std::vector<diligence::TeamEvent> logged;
    diligence::install_team_event_writer([&](db::Pool&, const diligence::TeamEvent& e) -> std::optional<std::string> {
        // The event is copied because the list is read after the save has returned.
        logged.push_back(e);
        return std::string("团队不可用");  // the log's failure never undoes the save
    });
    const std::string case_id = insert_case();
    const std::string ws = committed_workspace(WorkspaceScope::for_case(case_id));
    const std::string document = committed_document(ws, "尽调报告");
    auto saved = save("# 尽调报告\n一", 1, 1, "team-save", document, ws);
    ASSERT_EQ(kind_of(saved), "saved");
    // A save that does not commit announces nothing.
    ASSERT_EQ(kind_of(save("# 尽调报告\n二", 1, 1, "team-save-stale", document, ws)), "stale_conflict");
    // The writer refers to the local `logged`, so it must be removed before that list goes out of
    // scope.
    diligence::install_team_event_writer(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].local_case_id, case_id);
    EXPECT_EQ(logged[0].event_kind, "artifact_saved");
    EXPECT_EQ(logged[0].object_kind, "artifact");
    EXPECT_EQ(logged[0].object_key, "document:尽调报告");
    EXPECT_EQ(logged[0].summary, "保存了成果「尽调报告」");
    EXPECT_EQ(text("SELECT current_version FROM workbench_documents WHERE id = " + q(document)), "1");
}

TEST_F(DocumentSaveTest, EverySaveThatStoresTellsTheSavedDocumentListenerOnce) {
    std::mutex told_mu;
    std::vector<std::string> told;
    install_saved_document_listener([&](std::string_view s, std::string_view d) {
        std::lock_guard lock(told_mu);
        told.push_back(std::string(s) + "/" + std::string(d));
    });
    // A failed ASSERT returns from the test early, and the destructor removes the listener then
    // too. It is declared after `told_mu` and `told`, so it runs before they are destroyed and the
    // listener never outlives what it refers to.
    struct Uninstall {
        ~Uninstall() { install_saved_document_listener(nullptr); }
    } uninstall;
    // The editor's save, then a feature's save straight through the
    // governed save (as an adopted version or a playbook entry is written).
    ASSERT_EQ(kind_of(save("一", 1, 1, "editor-1")), "saved");
    // The first save raised the document to revision 2 and left the workspace at 1, so this
    // request expects 1 and 2. It skips the wrapper that sends the notices, which shows that the
    // listener is called by the governed save itself.
    const DocumentSaveRequest direct{space, workspace, doc, "feature-1", "二", 1, 2};
    ASSERT_EQ(kind_of(commit_workbench_document_save(database().pool(), direct)), "saved");
    // Saves that store nothing tell nothing.
    ASSERT_EQ(kind_of(save("三", 1, 1, "stale-1")), "stale_conflict");
    // "editor-1" was recorded with the body 一, so another body under that id is refused. A
    // conflict replays no stored version, and the listener stays silent.
    ASSERT_EQ(kind_of(save("别的", 1, 1, "editor-1")), "idempotency_conflict");
    const std::string saved = space + "/" + doc;
    // Declared after `uninstall`, this lock is released before the listener is removed.
    std::lock_guard lock(told_mu);
    EXPECT_EQ(told, (std::vector<std::string>{saved, saved}));
}

TEST_F(DocumentSaveTest, AnOverviewDocumentWithoutItsPublishedVersionRefusesTheWholeSave) {
    struct Case {
        std::string name;
        int version;
        bool drop_coverage;
        std::string error;
    };
    // The first case has a report head but no version to inherit from. The second has version 1
    // but loses its read coverage just before the save.
    const std::vector<Case> cases = {
        {"no published version", 0, false, "案件总览报告 metadata 尚无可继承的已发布版本"},
        {"coverage missing", 1, true, "案件总览上一版本或 coverage 缺失,保存事务已回滚"},
    };
    for (const auto& c : cases) {
        const std::string case_id = insert_case();
        const std::string ws = committed_workspace(WorkspaceScope::for_case(case_id));
        const std::string report = committed_document(ws, "案件总览");
        seed_overview_report(case_id, ws, report, false, c.version);
        if (c.drop_coverage)
            db::testing::exec_unguarded(database(), "case_overview_report_read_coverages",
                                        "DELETE FROM case_overview_report_read_coverages WHERE report_version_id = " +
                                            q(report_version_1));
        EXPECT_EQ(kind_of(save("改稿", 1, 2, "edit", report, ws)), "error: " + c.error) << c.name;
        // The document keeps version 1, revision 2 and its first body, and there is no record of a
        // save. A failure in the report step takes the new document version down with it.
        EXPECT_EQ(state(report), "1|2|# 案件总览\n初版|1|0|0|0|0") << c.name;
        // The report head stays at the seeded version, 0 or 1, and at revision 1, so it was not
        // advanced either.
        EXPECT_EQ(text("SELECT current_report_version || ' ' || revision FROM case_overview_report_heads WHERE id = " +
                       q(head)),
                  std::to_string(c.version) + " 1")
            << c.name;
    }
}

TEST_F(DocumentSaveTest, AFailingStyleTriggerIsLoggedAndTheSaveStillAnswersSaved) {
    // Renaming a column makes the trigger's query fail, while the save does not depend on that
    // table. The trigger runs after the commit, so its failure can change neither the stored
    // version nor the answer.
    exec("ALTER TABLE assistant_style_profiles RENAME COLUMN last_evidence_count TO evidence_seen");
    ASSERT_EQ(kind_of(save("甲", 1, 1, "r")), "saved");
    bool logged = false;
    // Only the start of the message is matched, since the database's own error text follows it.
    for (const std::string& line : base::recent_log_lines())
        logged = logged || line.find("[assistant-style] 文稿保存后的学习触发静默跳过: 读取写作风格观察起点失败：") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

// A kill inside the save's transaction leaves nothing of it; after the
// restart the same request saves once.
TEST_F(DocumentSaveTest, AKillDuringTheSaveLeavesNothingAndTheRetrySavesOnce) {
    struct Case {
        std::string seam, after_retry;
    };
    for (const Case& c : {Case{"version", "saved"}, Case{"candidate", "stale_conflict"}}) {
        const std::string ws = committed_workspace(), document = committed_document(ws);
        // The first save moves the document to revision 2. The child's save from revision 1 is
        // then stale and takes the path that writes a candidate; without it that save would store
        // a version and never reach the seam.
        if (c.seam == "candidate") {
            ASSERT_EQ(kind_of(save("底稿", 1, 1, "first", document, ws)), "saved");
        }
        const std::string before = state(document);
        // The child replaces itself with a fresh image of this binary, so it opens its own
        // connection instead of using the parent's across a fork. If the initializer did not take
        // over, `--gtest_list_tests` would merely list the tests and exit, which the signal check
        // below reports as a failure.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kKillDbEnv, db_path().c_str(), 1);
            ::setenv(kKillArgsEnv, (space + "," + ws + "," + document + "," + c.seam).c_str(), 1);
            ::execl("/proc/self/exe", "document-save-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            // Reached only when exec fails. `_Exit` skips the destructors and exit handlers of the
            // state copied from the parent.
            std::_Exit(6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Only death by SIGKILL proves the seam was reached. A normal exit means otherwise: 3 no
        // pool, 4 an answer, 5 an error, 6 a failed exec.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.seam << " status " << status;

        auto restarted = db::testing::open_test_pool(db_path());
        ASSERT_TRUE(restarted);
        EXPECT_EQ(state(document), before) << c.seam;
        // The same request id, body and revisions as in the child, so this is the retry of the
        // save that was killed.
        DocumentSaveRequest r{space, ws, document, "kill-save", "甲", 1, 1};
        // The first attempt does the work and the second must replay its answer. The state after
        // both shows a single new version, or a single candidate with one binding.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto o = commit_workbench_document_save(restarted->pool(), r);
            ASSERT_TRUE(o) << o.error();
            EXPECT_EQ(save_outcome_kind_text(o->kind), c.after_retry) << c.seam;
        }
        EXPECT_EQ(state(document), c.seam == "version" ? "1|2|甲|1|1|0|0|0" : "1|2|底稿|1|1|1|1|0") << c.seam;
    }
}

}  // namespace
}  // namespace qm::workbench
