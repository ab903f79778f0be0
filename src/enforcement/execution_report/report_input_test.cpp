/*
 * Tests the frozen report input on a seeded case, with a workspace view that each test edits in
 * memory. Rows for materials and the overview report go into the database, while titles, anchors
 * and repayments go into the view, and build() brings both together. The tests cover how sources
 * merge and sort, which gaps they raise, where the overview excerpt is cut, and that a view
 * failure reaches the caller.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "enforcement/execution_report/execution_report_test_support.h"
#include "enforcement/execution_report/report_input.h"

namespace qm::execution_report {
namespace {

using core::Json;
using testing::q;

// The view starts with every ledger present but empty. A test changes it and the rows first and
// calls build() last, since the loader returns the view as it is at that moment.
struct ReportInput : ::testing::Test {
    testing::ExecutionCase c;
    Json view = Json{{"overview", Json{{"caseFileId", "case-1"}}},
                     {"baseline", Json{{"titleCandidates", Json::array()}, {"titles", Json::array()}}},
                     {"repayments", Json::array()},
                     {"preservations", Json{{"measures", Json::array()}, {"sourceAnchors", Json::array()}}},
                     {"progressEvents", Json::array()},
                     {"coverage", Json::array()}};

    // A linked material with an active verified view at `revision`.
    void material(const std::string& link, std::optional<std::string> name, std::optional<std::string> category,
                  std::optional<std::string> stage, int revision = 2) {
        c.exec("document_links", "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, "
                                 "canonical_path, file_identity, linked_at) VALUES (" + q(link) + ", " + q(c.space) +
                                     ", " + q("doc-" + link) + ", " + q(c.case_id) + ", " + q("/m/" + link) + ", " +
                                     q("/m/" + link) + ", " + q("f-" + link) + ", 'a')");
        // The view's id is the link's id with a prefix, so link l1 at revision 2 gives the
        // reference execution-material:l1:source-view:sv-l1:revision:2, which the tests can spell
        // out.
        c.exec("source_views", "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, "
                               "markdown_ref, quality_state, revision, created_at, activated_at) VALUES (" +
                                   q("sv-" + link) + ", " + q(c.space) + ", " + q(link) + ", 'cv', 'active', 'x.md', "
                                   "'verified', " + std::to_string(revision) + ", 'a', 'a')");
        // An absent value is stored as SQL NULL, which is a different input from a blank name.
        auto opt = [](const std::optional<std::string>& s) { return s ? q(*s) : std::string("NULL"); };
        c.exec("case_material_metadata", "INSERT INTO case_material_metadata (data_space_id, case_file_id, "
                                         "document_link_id, display_name, category, submission_stage, created_at, "
                                         "updated_at) VALUES (" + q(c.space) + ", " + q(c.case_id) + ", " + q(link) +
                                             ", " + opt(name) + ", " + opt(category) + ", " + opt(stage) + ", 'a', 'a')");
    }
    void overview(size_t characters) {
        // The character takes three bytes in UTF-8, so a body of 12000 characters is 36000 bytes
        // and a limit counted in bytes would show up at once.
        std::string body;
        for (size_t i = 0; i < characters; ++i) body += "字";
        c.exec("workbench_documents", "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, "
                                      "current_version, current_body, revision, created_at, updated_at) VALUES ('ov-doc', " +
                                          q(c.space) + ", " + q(c.workspace) + ", '案件总览', 1, " + q(body) + ", 2, 'a', 'a')");
        // The head says report version 3 while the document says 1, so the expected reference
        // proves that the number is taken from the head.
        c.exec("case_overview_report_heads", "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, "
                                             "workspace_id, document_id, current_report_version, freshness_state, "
                                             "created_at, updated_at) VALUES ('head', " + q(c.space) + ", " + q(c.case_id) +
                                                 ", " + q(c.workspace) + ", 'ov-doc', 3, 'current', 'a', 'a')");
    }
    std::expected<Json, std::string> build() {
        // The loader ignores its arguments and returns the fixture's view, so no workspace has to
        // be built.
        return build_execution_report_context(*c.db, c.space, c.case_id,
                                              [this](const db::V5Database&, std::string_view, std::string_view)
                                                  -> std::expected<Json, std::string> { return view; });
    }
};

// One case in which the sources overlap: two materials share a reference with a title or a
// candidate, two entries have no usable name, and one instrument is known only as a candidate.
TEST_F(ReportInput, SourcesAreOrderedByAdmissionWithStableReferences) {
    material("l1", "一审判决书", "法院文书", std::nullopt);
    material("l2", "执行申请书", "起诉状/申请书", "执行阶段");
    // The blank name keeps this material out of the list and puts one sentence into the gaps.
    material("l3", " ", "证据材料", std::nullopt);
    material("l4", "转账记录", "证据材料", std::nullopt);
    // A candidate on a plain material keeps the plain entry; a confirmed
    // title replaces it and keeps its stage.
    view["baseline"]["titleCandidates"].push_back(
        Json{{"documentLinkId", "l4"}, {"sourceViewId", "sv-l4"}, {"sourceViewRevision", 2}, {"displayName", "候选"}});
    // No material l9 is linked, so this candidate is the one that gets an entry of its own.
    view["baseline"]["titleCandidates"].push_back(
        Json{{"documentLinkId", "l9"}, {"sourceViewId", "sv-l9"}, {"sourceViewRevision", 1}, {"displayName", "裁定书"}});
    // Same reference as the application l2. The result has the title's name and instrument kind,
    // while the stage comes from the replaced material.
    view["baseline"]["titles"].push_back(Json{{"documentLinkId", "l2"}, {"sourceViewId", "sv-l2"},
                                              {"sourceViewRevision", 2}, {"displayName", "调解书"},
                                              {"reviewState", "confirmed"}});
    view["preservations"]["sourceAnchors"].push_back(Json{{"id", "a1"}, {"documentId", "d1"}, {"sourceViewRevision", 4},
                                                          {"displayName", "查封裁定"}, {"pageNumber", 3}});
    // An anchor without a name is left out and becomes a gap; the named one above is listed with
    // its page.
    view["preservations"]["sourceAnchors"].push_back(Json{{"id", "a2"}, {"documentId", "d2"}, {"displayName", nullptr}});
    // Confirmed and not deleted, but without evidence, which is enough to raise the repayment gap.
    view["repayments"].push_back(Json{{"confirmationState", "confirmed"}, {"evidence", Json::array()}, {"deletedAt", nullptr}});
    auto input = build();
    ASSERT_TRUE(input) << input.error();
    // One line of text per material, so order, standing, reference, name and stage are compared
    // together.
    std::string got;
    for (const auto& m : (*input)["materials"])
        got += m["admissionState"].get<std::string>() + " " + m["kind"].get<std::string>() + " " +
               m["sourceReference"].get<std::string>() + " " + m["displayName"].get<std::string>() + " " +
               (m["submissionStage"].is_null() ? "-" : m["submissionStage"].get<std::string>()) + "\n";
    EXPECT_EQ(got,
              "confirmed effective_instrument execution-material:l2:source-view:sv-l2:revision:2 调解书 执行阶段\n"
              "candidate effective_instrument execution-material:l9:source-view:sv-l9:revision:1 裁定书 -\n"
              "case_material effective_instrument execution-material:l1:source-view:sv-l1:revision:2 一审判决书 -\n"
              "case_material execution_evidence execution-material:l4:source-view:sv-l4:revision:2 转账记录 -\n"
              "confirmed_preservation preservation_source execution-preservation-anchor:a1:document:d1:revision:4:page:3 "
              "查封裁定 -\n");
    // The gaps come in the byte order of their text, not in the order they were raised. No
    // sentence about a missing instrument appears, because the list holds three instruments.
    EXPECT_EQ(core::to_json_text((*input)["gaps"]),
              R"(["回款账本尚未绑定核验证明来源，金额与余额仅可列为待核验。","存在候选执行依据，须由律师核对生效状态和可执行内容。",)"
              R"("存在缺少展示名的已确认保全来源，已列为待补核验。","存在缺少已治理展示名的执行材料，已排除。","尚缺可引用的案件总览"])");
    EXPECT_TRUE((*input)["caseOverview"].is_null());
    EXPECT_TRUE((*input)["previousLeads"].is_null());
    // There is no overview to cite, so the five materials are the only references.
    EXPECT_EQ(frozen_source_references(*input).size(), 5u);
}

TEST_F(ReportInput, TheOverviewExcerptIsCutAtTwelveThousandCharacters) {
    // The two sides of the limit: exactly 12000 characters is not truncated, one more is.
    for (const auto& [characters, truncated] : {std::pair{size_t{12000}, false}, std::pair{size_t{12001}, true}}) {
        testing::ExecutionCase fresh;
        // The helper writes the same fixed ids each time, so each length gets a new case; the used
        // one is destroyed at the end of the pass.
        std::swap(c, fresh);
        overview(characters);
        auto input = build();
        ASSERT_TRUE(input) << input.error();
        const Json& ov = (*input)["caseOverview"];
        EXPECT_EQ(ov["sourceReference"], "case-overview:ov-doc:report-version:3");
        EXPECT_EQ(ov["displayName"], "案件总览");
        EXPECT_EQ(ov["truncated"], truncated) << characters;
        // Holds for both lengths: the first body is kept whole, the second loses its last
        // character.
        EXPECT_EQ(core::count_scalars(ov["content"].get<std::string>()), 12000u);
        // The overview's reference leads the list of citable ones.
        EXPECT_EQ(frozen_source_references(*input).front(), "case-overview:ov-doc:report-version:3");
    }
}

// The loader's own message must come back unchanged and not be replaced by the general storage
// failure.
TEST_F(ReportInput, AViewThatCannotBeBuiltStopsTheInput) {
    auto failed = build_execution_report_context(*c.db, c.space, c.case_id,
                                                 [](const db::V5Database&, std::string_view, std::string_view)
                                                     -> std::expected<Json, std::string> {
                                                     return std::unexpected("执行案件、程序或进展记录不存在");
                                                 });
    EXPECT_EQ(failed.error(), "执行案件、程序或进展记录不存在");
}

}  // namespace
}  // namespace qm::execution_report
