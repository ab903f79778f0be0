/*
 * Pins down the workspace input rules, the JSON forms of the workbench records and the diagnostic
 * text of a conflict candidate. The two rule tests run tables of inputs against the expected value
 * or the exact refusal. The record tests compare whole texts, so a change in key order, key names,
 * escaping or wording fails them. No database is needed, and the tests share only constant text
 * and a string helper.
 */
#include "workspace/workbench/workspace_rules.h"

#include <gtest/gtest.h>

namespace qm::workbench {
namespace {

// The refusal is compared in full, since the command passes it on unchanged.
const std::string kTitleRefusal = "ai_workspace_title_invalid: 工作区标题须为 1 至 80 个可见字符";

// Repeats a piece of text rather than a char, because "案" takes three bytes in UTF-8.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(AiWorkspaceTitle, CountsCharactersAfterTrimmingAndRefusesControls) {
    struct Case {
        std::string title;
        std::optional<std::string> stored;  // none: refused
    };
    // The pairs of 80 and 81 mark the limit for three-byte and one-byte characters alike, and 80
    // characters with blanks around them show that the length is taken after trimming. U+00A0 is
    // trimmed at the ends but kept inside a title. The title with a NUL needs its explicit length
    // of 13 bytes (6 + 1 + 6), or the string would end at the NUL.
    const Case cases[] = {
        {repeat("案", 80), repeat("案", 80)},
        {repeat("案", 81), std::nullopt},
        {repeat("a", 80), repeat("a", 80)},
        {repeat("a", 81), std::nullopt},
        {"  " + repeat("案", 80) + "\u3000\n", repeat("案", 80)},
        {"  租赁合同纠纷起诉状 ", "租赁合同纠纷起诉状"},
        {"案", "案"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\u3000\t\u00a0", std::nullopt},
        {"第一行\n第二行", std::nullopt},
        {"标题\u0085后缀", std::nullopt},
        {std::string("标题\0后缀", 13), std::nullopt},
        {"标题\x7f", std::nullopt},
        {"标题\u009f", std::nullopt},
        {"标题\u00a0中间", "标题\u00a0中间"},
    };
    for (const Case& c : cases) {
        const auto checked = check_ai_workspace_title(c.title);
        if (c.stored) {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(checked) << c.title;
            EXPECT_EQ(*checked, *c.stored);
        } else {
            ASSERT_FALSE(checked) << c.title;
            EXPECT_EQ(checked.error(), kTitleRefusal);
        }
    }
}

TEST(AiWorkspaceDocType, AcceptsOnlyCatalogKindsAndNeverForResearch) {
    struct Case {
        bool research;
        std::optional<std::string_view> doc_type;
        std::expected<std::optional<std::string>, std::string> expected;
    };
    // Gives the table a typed empty optional, so a row with it expects success with no type
    // stored.
    const std::optional<std::string> none;
    // The order of the checks shows in the rows: a blank type is accepted even for research, and
    // research with "unknown" gets the research refusal because the catalog is not asked yet. "
    // unknown " is quoted back trimmed, and "Civil_Complaint" shows that the lookup respects case.
    const Case cases[] = {
        {false, std::nullopt, none},
        {true, std::nullopt, none},
        {false, "", none},
        {false, " \u3000 ", none},
        {true, "  ", none},
        {false, "civil_complaint", std::optional<std::string>("civil_complaint")},
        {false, " civil_complaint\n", std::optional<std::string>("civil_complaint")},
        {false, "lawyer_letter", std::optional<std::string>("lawyer_letter")},
        {true, "civil_complaint", std::unexpected("ai_workspace_doc_type_invalid: 研究会话不能带文种")},
        {true, "unknown", std::unexpected("ai_workspace_doc_type_invalid: 研究会话不能带文种")},
        {false, "contract", std::unexpected("ai_workspace_doc_type_invalid: 文种「contract」是入口卡，不建工作区")},
        {false, "unknown", std::unexpected("ai_workspace_doc_type_invalid: 未知文种「unknown」")},
        {false, "  unknown ", std::unexpected("ai_workspace_doc_type_invalid: 未知文种「unknown」")},
        {false, "Civil_Complaint", std::unexpected("ai_workspace_doc_type_invalid: 未知文种「Civil_Complaint」")},
        {false, "contract_draft", std::unexpected("ai_workspace_doc_type_invalid: 未知文种「contract_draft」")},
    };
    for (const Case& c : cases) {
        const auto checked = check_ai_workspace_doc_type(c.research, c.doc_type);
        // Labels a failing row, keeping an absent type apart from an empty one, which prints as a
        // pair of quotes.
        const std::string shown = std::string(c.research ? "research " : "writing ") +
                                  (c.doc_type ? "\"" + std::string(*c.doc_type) + "\"" : "absent");
        // Compares both sides of the result at once: the stored type on success, the message on
        // refusal.
        EXPECT_EQ(checked, c.expected) << shown;
    }
}

TEST(AiWorkspaceView, WritesItsKeysInOrderAndLeavesOutAMissingDocType) {
    AiWorkspaceView view{.workspaceId = "8d7f2c6e-1111-4222-8333-944455556666",
                         .scopeKind = "standalone",
                         .title = "新文稿",
                         .revision = 1,
                         .createdAt = "2026-12-29T08:00:00+00:00",
                         .lastModifiedAt = "2026-12-29T08:00:00+00:00",
                         .docType = std::nullopt};
    // The full text shows that the key `docType` is missing altogether, not written as null.
    EXPECT_EQ(core::to_json_text(ai_workspace_view_json(view)),
              R"({"workspaceId":"8d7f2c6e-1111-4222-8333-944455556666","scopeKind":"standalone","title":"新文稿",)"
              R"("revision":1,"createdAt":"2026-12-29T08:00:00+00:00","lastModifiedAt":"2026-12-29T08:00:00+00:00"})");
    view.docType = "civil_complaint";
    view.revision = 4;
    const Json json = ai_workspace_view_json(view);
    EXPECT_EQ(json["docType"], "civil_complaint");
    EXPECT_EQ(json["revision"], 4);
    // The keys keep the order of the record's field list. Sorted by name, "createdAt" would come
    // first.
    EXPECT_EQ(json.begin().key(), "workspaceId");
    // Once set, the optional type is written as the last key.
    EXPECT_EQ((--json.end()).key(), "docType");
}

TEST(WorkbenchInlineQuote, IsReadFromAnObjectOrAPairAndRefusedOtherwise) {
    auto object = core::decode_json<WorkbenchInlineQuoteInput>(Json{{"documentId", "d1"}, {"text", "第一段"}});
    ASSERT_TRUE(object);
    EXPECT_EQ(object->documentId, "d1");
    EXPECT_EQ(object->text, "第一段");
    // In the array form position alone decides: first the document id, then the text.
    auto pair = core::decode_json<WorkbenchInlineQuoteInput>(Json::array({"d2", "引文"}));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->documentId, "d2");
    EXPECT_EQ(pair->text, "引文");

    struct Case {
        Json value;
        const char* message;
    };
    // One row for each way to fail: either key missing, a value that is neither object nor array,
    // an array that is too short, and a field of the wrong type. The messages are matched word for
    // word.
    const Case cases[] = {
        {Json{{"text", "引文"}}, "missing field `documentId`"},
        {Json{{"documentId", "d1"}}, "missing field `text`"},
        {Json("d1"), "invalid type: string \"d1\", expected struct WorkbenchInlineQuoteInput"},
        {Json::array({"d1"}), "invalid length 1, expected struct WorkbenchInlineQuoteInput with 2 elements"},
        {Json{{"documentId", 7}, {"text", "x"}}, "invalid type: integer `7`, expected a string"},
    };
    for (const Case& c : cases) {
        auto decoded = core::decode_json<WorkbenchInlineQuoteInput>(c.value);
        ASSERT_FALSE(decoded) << c.value.dump();
        EXPECT_EQ(decoded.error().message, c.message) << c.value.dump();
    }
}

TEST(WorkbenchConflictCandidate, HasItsDiagnosticAndFrontEndForms) {
    // The values are picked for the formatting: a negative revision checks the sign, and the body
    // holds a line break, quotes and a backslash to check the escaping.
    const WorkbenchDocumentConflictCandidateView candidate{.id = "c1",
                                                           .workspace_id = "w1",
                                                           .document_id = "d1",
                                                           .principal_id = "p1",
                                                           .request_id = "r1",
                                                           .base_revision = 3,
                                                           .actual_revision = -4,
                                                           .proposed_body = "第一行\n\"引号\"\\",
                                                           .created_at = "2026-12-29T08:00:00Z",
                                                           .status = "pending"};
    // The expected text is a raw string, so \n in it stands for a backslash and an n: the
    // diagnostic form stays on one line.
    EXPECT_EQ(conflict_candidate_debug_text(candidate),
              R"(WorkbenchDocumentConflictCandidateView { id: "c1", workspace_id: "w1", document_id: "d1", )"
              R"(principal_id: "p1", request_id: "r1", base_revision: 3, actual_revision: -4, )"
              R"(proposed_body: "第一行\n\"引号\"\\", created_at: "2026-12-29T08:00:00Z", status: "pending" })");
    // The same record with camelCase keys, its revisions written as bare numbers.
    EXPECT_EQ(core::to_json_text(core::encode_json(candidate)),
              R"({"id":"c1","workspaceId":"w1","documentId":"d1","principalId":"p1","requestId":"r1",)"
              R"("baseRevision":3,"actualRevision":-4,"proposedBody":"第一行\n\"引号\"\\",)"
              R"("createdAt":"2026-12-29T08:00:00Z","status":"pending"})");
}

}  // namespace
}  // namespace qm::workbench
