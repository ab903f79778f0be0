/*
 * Checks the turn's context readers against a database that the fixture fills with workspaces,
 * documents and cases. The tests change one condition at a time around a readable row, so that a
 * filter missing from a query would show. They tell an absent fact, which is a success with an
 * empty or negative value, from a refusal or damage, which is an error text. The last test reaches
 * the represented side through the person lookup's own source.
 */
#include "assembly/run_contract/context_readers.h"

#include <gtest/gtest.h>

#include <functional>

#include "case/case_domain/projection.h"
#include "assembly/run_contract/case_block_test_support.h"
#include "assembly/run_contract/workbench_tool_lists.h"
#include "desks/practice_tools/practice_tools.h"
#include "workspace/workbench/ai_workspaces.h"

namespace qm::run_contract {
namespace {

// Writes case projections for the tests: parties builds the text and projection stores it as the
// active one. They are separate so that a test can store text naming another case, or text that is
// no projection at all.
class ContextReaders : public testing::CaseContextFixture {
protected:
    // The case's active projection: its text as stored.
    void projection(const std::string& of_case, const std::string& json) {
        const std::string id = core::new_uuid_v4();
        // Both rows carry the same id, space, case and domain revision 1, because the reader's
        // join drops an active row whose revision disagrees. The two column lists put space and
        // case in opposite order, and the values follow each list.
        exec(
            "INSERT INTO case_projection_revisions (id, data_space_id, case_file_id, domain_revision, schema_version, "
            "projection_json, created_at) VALUES (" +
            q(id) + ", " + q(space) + ", " + q(of_case) + ", 1, 1, " + q(json) + ", " + q(kT) +
            ");"
            "INSERT INTO active_case_projections (case_file_id, data_space_id, projection_id, domain_revision, "
            "activated_at) VALUES (" +
            q(of_case) + ", " + q(space) + ", " + q(id) + ", 1, " + q(kT) + ")");
    }
    static std::string parties(const std::string& case_of, case_domain::RepresentationBasis basis,
                               std::vector<std::string> roles) {
        case_domain::CaseProjection p;
        p.case_id = case_of;
        p.title = "执行案件";
        p.represented_parties.basis = basis;
        int row = 0;
        for (auto& role : roles)
            p.represented_parties.clients.push_back({"row-" + std::to_string(++row), "当事人", std::move(role)});
        return case_domain::case_projection_to_text(p);
    }
};

TEST_F(ContextReaders, TheEditingDocumentMustBeALiveDocumentOfTheWorkspace) {
    const std::string ws = workspace();
    const std::string other_ws = workspace(true);
    const std::string live = document(ws, "代理词", "代理词正文");
    const std::string archived = document(ws, "旧稿", "", kT, true);
    const std::string elsewhere = document(other_ws, "别处的稿");
    // The end of a longer message that begins with 当前编辑文稿; the loop compares with ends_with, so
    // the tail is enough.
    const std::string foreign = "不属于当前 workspace/data_space 或已失效";
    struct Case {
        const char* name;
        std::string space;
        std::optional<std::string> id;
        std::optional<std::string> error;  // the end of the error text
    };
    // Each refused id that exists is wrong in one respect. The row of another data space, for
    // example, uses the live document and its own workspace, so the space filter alone can turn it
    // away.
    const Case cases[] = {
        {"no id", space, std::nullopt, std::nullopt},
        {"not a UUID", space, std::string("doc-1"), "当前编辑文稿身份无效"},
        {"archived", space, archived, foreign},
        {"of another workspace", space, elsewhere, foreign},
        {"of another data space", core::new_uuid_v4(), live, foreign},
        {"missing", space, core::new_uuid_v4(), foreign},
    };
    for (const auto& c : cases) {
        auto doc = load_editing_document(database(), c.space, ws, c.id);
        if (c.error) {
            ASSERT_FALSE(doc) << c.name;
            EXPECT_TRUE(doc.error().ends_with(*c.error)) << c.name << ": " << doc.error();
        } else {
            ASSERT_TRUE(doc) << c.name;
            EXPECT_FALSE(*doc) << c.name;
        }
    }
    auto doc = load_editing_document(database(), space, ws, live);
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((*doc)->title, "代理词");
    // No revision was passed to document, so 3 is the value the fixture stores.
    EXPECT_EQ((*doc)->revision, 3);
    EXPECT_EQ((*doc)->current_body, "代理词正文");
}

TEST_F(ContextReaders, OnlyAResearchWorkspaceIsOne) {
    auto research =
        workbench::create_ai_workspace(pool(), ai_workspace::AiWorkspaceKind::research, "检索", std::nullopt);
    auto writing = workbench::create_ai_workspace(pool(), ai_workspace::AiWorkspaceKind::writing, "起草", std::nullopt);
    ASSERT_TRUE(research && writing);
    // Comparing an expected with a bool also requires it to hold a value, so a failed read cannot
    // pass for false.
    EXPECT_EQ(is_research_workspace(database(), space, research->workspaceId), true);
    EXPECT_EQ(is_research_workspace(database(), space, writing->workspaceId), false);
    EXPECT_EQ(is_research_workspace(database(), space, workspace()), false);
    EXPECT_EQ(is_research_workspace(database(), core::new_uuid_v4(), research->workspaceId), false);
}

TEST_F(ContextReaders, TheOverviewHeadNeedsACommittedVersionAndALiveDocument) {
    const std::string ws = workspace();
    const std::string doc = document(ws, "案件总览", "# 总览");
    // Version 2 and a live document make this head readable; a stale state does not hide it, and
    // the reason comes along.
    overview_head(ws, doc, 2, "stale", "材料已变化");
    auto head = load_case_overview_report_head(database(), space, case_id);
    ASSERT_TRUE(head && *head) << (head ? "none" : head.error());
    EXPECT_EQ((*head)->document_id, doc);
    EXPECT_EQ((*head)->current_report_version, 2);
    EXPECT_EQ((*head)->freshness_state, "stale");
    EXPECT_EQ((*head)->stale_reason, "材料已变化");
    EXPECT_EQ((*head)->current_body, "# 总览");

    const std::string empty_case = another_case();
    exec(
        "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
        "VALUES ('ws-empty', " +
        q(space) + ", 'case', " + q(empty_case) + ", '工作台', " + q(kT) + ", " + q(kT) + ")");
    // The head row exists and its document is not archived, but version 0 means nothing was
    // committed, so the answer is none rather than an error.
    overview_head("ws-empty", document("ws-empty", "案件总览"), 0, "empty", std::nullopt, empty_case);
    auto none = load_case_overview_report_head(database(), space, empty_case);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Archives the document of the head read successfully above. Nothing else changes, so the none
    // that follows comes from the archiving.
    exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(doc));
    auto archived = load_case_overview_report_head(database(), space, case_id);
    ASSERT_TRUE(archived);
    EXPECT_FALSE(*archived);
}

TEST_F(ContextReaders, TheRepresentedSideComesFromAnExactProjectionOfTheCase) {
    using B = case_domain::RepresentationBasis;
    using S = ExecutionRepresentationSide;
    // The text is built by a function because the case id does not exist until the loop creates
    // the case.
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(const std::string&)> json;  // none: no projection
        std::optional<S> side;                                               // none: an error
    };
    // The second applicant role has blanks around it and other wording, yet counts for the same
    // side as the first. One client on each side leaves the side open. The row for another case
    // stores text naming case-x under the real case, which passes the join and is stopped by the
    // id inside the text.
    const Case cases[] = {
        {"no projection", [](const std::string&) { return std::nullopt; }, S::unconfirmed},
        {"exact applicants",
         [](const std::string& c) {
             return parties(c, B::exact, {"申请执行人", " 执行申请人 "});
         },
         S::applicant},
        {"exact respondent", [](const std::string& c) { return parties(c, B::exact, {"被执行人"}); }, S::respondent},
        {"both sides",
         [](const std::string& c) {
             return parties(c, B::exact, {"申请执行人", "被执行人"});
         },
         S::unconfirmed},
        {"side basis", [](const std::string& c) { return parties(c, B::side, {"申请执行人"}); }, S::unconfirmed},
        {"of another case", [](const std::string&) { return parties("case-x", B::exact, {"申请执行人"}); },
         S::unconfirmed},
        {"not a projection", [](const std::string&) { return std::string("{}"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new case for each row, so a projection stored for one row is not the active one of the
        // next.
        const std::string of_case = another_case("enforcement");
        if (auto json = c.json(of_case)) projection(of_case, *json);
        auto side = load_execution_representation_side(database(), space, of_case);
        if (c.side) {
            ASSERT_TRUE(side) << c.name << ": " << side.error();
            EXPECT_EQ(*side, *c.side) << c.name;
        } else {
            ASSERT_FALSE(side) << c.name;
            // Damage must surface under this prefix; falling back to unconfirmed would hide it.
            EXPECT_TRUE(side.error().starts_with("当前执行代理投影损坏:")) << side.error();
        }
    }
}

// The enforcement person lookup of a case run takes the represented side
// through the same reader: a lawyer for the respondent gets the debtor's
// listing, a damaged projection is an error, not a guess.
TEST_F(ContextReaders, ThePersonLookupOfACaseRunReadsTheRepresentedSide) {
    using B = case_domain::RepresentationBasis;
    using L = enforcement_lookup::LookupRepresentationSide;
    // The source is given its own database object here, so the call below passes just the space
    // and the case.
    const auto sources = practice_tools::person_lookup_candidate_sources(std::make_shared<const db::V5Database>(database()));
    ASSERT_TRUE(sources.representation_side);
    struct Case {
        const char* name;
        std::optional<std::string> roles;  // none: no projection; "{}": a damaged one
        std::optional<L> side;
    };
    const Case cases[] = {
        {"respondent", "被执行人", L::debtor},
        {"applicant", "申请执行人", L::applicant},
        {"no projection", std::nullopt, L::unconfirmed},
        {"damaged", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string of_case = another_case("enforcement");
        // "{}" is both the marker and the stored text; any other role is wrapped as the one client
        // of an exact projection.
        if (c.roles) projection(of_case, *c.roles == "{}" ? std::string("{}") : parties(of_case, B::exact, {*c.roles}));
        auto side = sources.representation_side(space, of_case);
        if (c.side) {
            ASSERT_TRUE(side) << c.name << ": " << side.error();
            EXPECT_EQ(*side, *c.side) << c.name;
        } else {
            ASSERT_FALSE(side) << c.name;
            // The same prefix as in the direct reader's test: the lookup passes the reader's error
            // on with its start unchanged.
            EXPECT_TRUE(side.error().starts_with("当前执行代理投影损坏:")) << side.error();
        }
    }
}

}  // namespace
}  // namespace qm::run_contract
