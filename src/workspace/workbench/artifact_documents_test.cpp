/*
 * Runs the filing of a text against a test database and checks both the answer and what is left in
 * the tables. The fixture prepares a case with its workspace and a request that succeeds as it
 * stands; each refusal changes one thing in that request. Row counts, recorded events and log
 * lines then show that a refused filing leaves no document and announces nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "workspace/workbench/artifact_documents.h"
#include "workspace/workbench/saves_test_fixture.h"

namespace qm::workbench {
namespace {

using testing::kT;

class ArtifactDocumentTest : public testing::SavesFixture {
protected:
    // The case comes first, because the workspace's scope is built from its id.
    void SetUp() override {
        SavesFixture::SetUp();
        case_id = insert_case("diligence");
        case_ws = committed_workspace(WorkspaceScope::for_case(case_id));
    }
    // A valid request for the fixture's case, with the scope naming the case and no case series.
    ArtifactDocumentRequest request(std::string body = "# 第一节\n底稿") {
        ArtifactDocumentRequest r;
        r.data_space_id = space;
        r.workspace_id = case_ws;
        r.expected_scope = {"case", case_id, std::nullopt};
        r.title = "第一节";
        r.body = std::move(body);
        r.request_id_prefix = "diligence-section-draft";
        r.subject_label = "本节底稿";
        return r;
    }
    // Folds both results into one string, so a filing that wrongly succeeds shows up as "ok" and
    // its revision in the comparison.
    std::string create(const ArtifactDocumentRequest& r) {
        auto made = create_artifact_document(database().pool(), &hub, r);
        return made ? "ok " + std::to_string(made->revision) : made.error();
    }
    // Counts rows without any filter on state, so a document that was merely marked as removed
    // would still be counted.
    int64_t documents_in(const std::string& ws) {
        return count("SELECT count(*) FROM workbench_documents WHERE workspace_id = " + q(ws));
    }
    std::string case_id, case_ws;
};

TEST_F(ArtifactDocumentTest, TheTextBecomesADocumentWithItsFirstVersionSaved) {
    auto made = create_artifact_document(database().pool(), &hub, request());
    ASSERT_TRUE(made) << made.error();
    // Revision 1 is the blank document and 2 the saved body.
    EXPECT_EQ(made->revision, 2);
    EXPECT_EQ(state(made->document_id), "1|2|# 第一节\n底稿|1|1|0|0|0");
    // The prefix with its hyphen is 24 characters and the UUID 36, which makes the 60 expected.
    EXPECT_EQ(text("SELECT substr(request_id, 1, 24) || '|' || length(request_id) FROM "
                   "workbench_document_save_operations WHERE document_id = " + q(made->document_id)),
              "diligence-section-draft-|60");
    EXPECT_EQ(events_text(), "case-data-changed case=" + case_id + " workspace=" + case_ws + " scope=artifacts");
}

// The rows stop at different stages: the scope rows before any write, the blank title while the
// document is created, the oversized body only at the save. That last one therefore tests that the
// committed blank document is taken away again.
TEST_F(ArtifactDocumentTest, EveryRefusalLeavesNoDocumentBehind) {
    const std::string foreign_ws = committed_workspace({}, other_space, other_principal);
    const std::string shut_ws = committed_workspace();
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(shut_ws));
    struct Case {
        std::string name;
        ArtifactDocumentRequest request;
        std::string expected;
    };
    std::vector<Case> cases;
    // Starts from a fresh valid request each time, so changes do not carry over from row to row.
    auto add = [&](std::string name, auto change, std::string expected) {
        ArtifactDocumentRequest r = request();
        change(r);
        cases.push_back({std::move(name), std::move(r), std::move(expected)});
    };
    add("workspace of another data space", [&](auto& r) { r.workspace_id = foreign_ws; },
        "当前工作台已失效，本节底稿没有写入。（scope_rejected）");
    add("another case expected", [&](auto& r) { r.expected_scope.case_id = core::new_uuid_v4(); },
        "当前工作台已失效，本节底稿没有写入。（scope_rejected）");
    add("a case series expected as well", [&](auto& r) { r.expected_scope.case_series_id = core::new_uuid_v4(); },
        "当前工作台已失效，本节底稿没有写入。（scope_rejected）");
    // This workspace is archived and also has another scope than the request expects; the message
    // fixes that the archive is reported first.
    add("archived workspace of another scope", [&](auto& r) { r.workspace_id = shut_ws; },
        "工作台已归档，本节底稿没有写入。（workspace_archived）");
    add("body over the limit", [&](auto& r) { r.body.assign(kMaxDocumentBodyBytes + 1, 'x'); },
        "本节底稿超过长度上限，没有写入。（body_too_large）");
    add("blank title", [&](auto& r) { r.title = " \u3000 "; }, "创建工作台文稿失败，请稍后再试。（create_document_failed）");
    for (const auto& c : cases) EXPECT_EQ(create(c.request), c.expected) << c.name;
    EXPECT_EQ(documents_in(case_ws), 0);
    EXPECT_EQ(events_text(), "");
    // The blank title's cause is not in the sentence shown to the user, so the log has to carry
    // it.
    bool logged = false;
    for (const std::string& line : base::recent_log_lines())
        logged = logged || line.find("[artifact-save] create document failed reason=invalid_input") != std::string::npos;
    EXPECT_TRUE(logged);

    // A second principal in the same data space makes the choice ambiguous, so the request that is
    // otherwise valid must now be refused.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    EXPECT_EQ(create(request()), "当前 DataSpace principal 不唯一或缺失，拒绝创建文稿");
    EXPECT_EQ(documents_in(case_ws), 0);
}

}  // namespace
}  // namespace qm::workbench
