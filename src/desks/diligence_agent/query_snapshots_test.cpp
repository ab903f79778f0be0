// The card read commands of a case and of a diligence project, and a public
// query card kept as a document of the project's workspace.
#include <gtest/gtest.h>

#include "agent/agent_tools/card_receipts.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "desks/diligence_agent/access.h"
#include "desks/diligence_agent/project_test_fixture.h"
#include "desks/diligence_agent/query_snapshots.h"
#include "desks/diligence_agent/tools.h"

namespace qm::diligence_agent {
namespace {

using core::Json;

// Tests the snapshot texts on their own first, then the card commands against a database. The text
// test calls the title and body functions directly, while the fixture below registers the commands
// in a table, stores card receipts and calls the commands by name, so argument checks and refusals
// are covered as a page would meet them. The function here builds the sample payload both parts
// share, and its list of items is empty unless a test passes some.
Json query_card(const Json& items = Json::array()) {
    return Json{{"kind", "public_query_result"}, {"source_label", "企查查·企业工商"}, {"subject", "甲公司"},
                {"hit_count", 3},                 {"queried_at", "2025-03-04T20:15:00+00:00"}, {"items", items}};
}

TEST(QuerySnapshotText, TitleAndBody) {
    struct Case {
        std::string source, subject, queried_at, title;
    };
    // The subject of 70 letters is cut to 60 and gets an ellipsis. The last three dates fail for
    // different reasons: "20250304T00" has no hyphen at index 4, "2025-03" is only 7 bytes long,
    // and in "2025-03-0年" byte 10 falls inside the last character.
    const std::vector<Case> titles = {
        {"企查查·企业工商", "甲公司", "2025-03-04T20:15:00+00:00", "公开查询 · 企查查·企业工商 · 甲公司 · 2025-03-04"},
        {"元典", std::string(70, 's'), "2025-03-04", "公开查询 · 元典 · " + std::string(60, 's') + "… · 2025-03-04"},
        {"元典", "甲", "20250304T00", "公开查询 · 元典 · 甲 · 日期未知"},
        {"元典", "甲", "2025-03", "公开查询 · 元典 · 甲 · 日期未知"},
        {"元典", "甲", "2025-03-0年", "公开查询 · 元典 · 甲 · 日期未知"},
    };
    for (const auto& c : titles) EXPECT_EQ(query_snapshot_title(c.source, c.subject, c.queried_at), c.title);

    // The body shows local time, so the expected text is computed in the zone of the machine
    // running the test and cut to the minute. The title keeps the UTC date, and the two may name
    // different days: 20:15 UTC is already 04:15 on March 5 at UTC+8.
    const std::string local = core::format_local_seconds(*core::parse_rfc3339("2025-03-04T20:15:00+00:00")).substr(0, 16);
    const std::string head = "# 公开查询 · 企查查·企业工商 · 甲公司 · 2025-03-04\n\n查询时间：" + local +
                             "\n记录级别：摘要级记录，非原始回包。\n查询对象：甲公司\n来源：企查查·企业工商\n命中条数：3\n\n## 摘要\n\n";
    EXPECT_EQ(render_query_snapshot_body(query_card()), head + "（无摘要条目）");
    // The second item has no title and empty texts: it gets the placeholder title, and the
    // brackets for the date are left out.
    const Json items = Json::array({Json{{"title", "甲公司"}, {"date", "2001-05-06"}, {"summary", "乙"}},
                                    Json{{"date", ""}, {"summary", ""}}});
    EXPECT_EQ(render_query_snapshot_body(query_card(items)),
              head + "1. **甲公司**（2001-05-06）   乙\n\n2. **未命名**\n");
    // A subject shown in full below the cut title; a time that is no time as written.
    Json odd = query_card();
    // Three odd values at once, each checked on its own line of the body; the negative hit count
    // has to be printed as 0.
    odd["subject"] = std::string(70, 's');
    odd["queried_at"] = "昨天";
    odd["hit_count"] = -2;
    const std::string body = render_query_snapshot_body(odd);
    EXPECT_NE(body.find("查询对象：" + std::string(70, 's') + "\n"), std::string::npos);
    EXPECT_NE(body.find("查询时间：昨天\n"), std::string::npos);
    EXPECT_NE(body.find("命中条数：0\n"), std::string::npos);
}

// Runs the commands through a table and managed state of the test's own. The state holds only the
// database, so the save command falls back to the process's event hub.
class CardCommands : public testing::DiligenceProjectFixture {
protected:
    void SetUp() override {
        DiligenceProjectFixture::SetUp();
        exec("INSERT INTO diligence_profile (case_id, data_space_id, target_name, created_at, updated_at) VALUES (" +
             q(case_id) + ", " + q(space) + ", '甲公司', " + q(kT) + ", " + q(kT) + ")");
        // OR IGNORE leaves a revision row alone if the case already has one.
        exec("INSERT OR IGNORE INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) "
             "VALUES (" + q(case_id) + ", " + q(space) + ", 1, " + q(kT) + ")");
        register_diligence_agent_commands(table);
        agent_tools::register_agent_tools_commands(table);
        // The aliasing constructor with an empty owner makes a pointer that never deletes its
        // target. The database belongs to the base fixture, and the state must not free it.
        state.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database()));
    }
    commands::CommandAnswer call(const std::string& name, Json args) {
        commands::CommandRequest request{name, commands::CommandPayload::json(std::move(args)), {}};
        return commands::call_command(table, state, std::move(request));
    }
    // The answer, or the refusal text as a JSON string.
    Json answer(const std::string& name, const std::string& id_key, const std::string& id, const std::string& call_id) {
        auto a = call(name, Json{{id_key, id}, {"toolCallId", call_id}});
        // Reading the parsed body as a string throws if a refusal is anything other than a plain
        // text, which fails the test.
        return a.ok() ? Json::parse(a.body()) : Json(Json::parse(a.body()).get<std::string>());
    }
    void plant(const std::string& call_id, const std::string& kind, const Json& payload) {
        // The call reports trouble through its result, so an empty one means the receipt is
        // stored.
        ASSERT_FALSE(agent_tools::persist_card_receipt(database(), space, case_id, call_id, kind, payload));
    }
    commands::CommandTable table;
    commands::ManagedState state;
};

TEST_F(CardCommands, ReadAndSaveRefusals) {
    plant("q-1", "public_query_result", query_card());
    plant("m-1", "material_locate", Json{{"kind", "material_locate"}, {"total_hits", 0}, {"items", Json::array()}});
    plant(" sp ", "public_query_result", query_card());
    // The type of the expected value picks the check: an object compares the card's kind and call
    // id, a string or null the whole answer.
    struct Case {
        std::string command, id_key, id, call_id;
        Json expected;  // a string is a refusal; else the card's kind or null
    };
    // A project or case id with a leading space is refused and not trimmed. A call id of spaces
    // alone is refused as well, while one that merely has spaces around it is looked up as given.
    const std::vector<Case> cases = {
        {"get_case_card_receipt_v5", "caseId", " " + case_id, "q-1", "case_id 不合法"},
        {"get_case_card_receipt_v5", "caseId", case_id, "q-1", nullptr},  // only opposing-lawyer cards
        {"get_diligence_card_receipt_v5", "projectId", " " + case_id, "q-1", "project_id 不合法"},
        {"get_diligence_card_receipt_v5", "projectId", case_id, "  ", "tool_call_id 不合法"},
        {"get_diligence_card_receipt_v5", "projectId", core::new_uuid_v4(), "q-1", "尽调项目不存在"},
        {"get_diligence_card_receipt_v5", "projectId", case_id, "nothing", nullptr},
        {"get_diligence_card_receipt_v5", "projectId", case_id, "m-1", Json{{"cardKind", "material_locate"}}},
        // Spaces are part of the id: it meets the card stored under the same untrimmed id only.
        {"get_diligence_card_receipt_v5", "projectId", case_id, " sp ", Json{{"cardKind", "public_query_result"}}},
        {"get_diligence_card_receipt_v5", "projectId", case_id, "sp", nullptr},
        {"save_diligence_query_snapshot_v5", "projectId", case_id, "m-1", "只有公开查询结果可以存为成果"},
        {"save_diligence_query_snapshot_v5", "projectId", case_id, "nothing", "查询结果回执不存在"},
        {"save_diligence_query_snapshot_v5", "projectId", " " + case_id, "q-1", "project_id 不合法"},
    };
    for (const auto& c : cases) {
        const Json got = answer(c.command, c.id_key, c.id, c.call_id);
        if (c.expected.is_object()) {
            ASSERT_TRUE(got.is_object()) << c.command << " " << c.call_id << " " << got.dump();
            EXPECT_EQ(got["cardKind"], c.expected["cardKind"]);
            // The lookup uses the id as given, but the answer carries it trimmed: " sp " comes
            // back as "sp".
            EXPECT_EQ(got["toolCallId"], std::string(core::trim_unicode_whitespace(c.call_id)));
        } else {
            EXPECT_EQ(got, c.expected) << c.command << " " << c.call_id;
        }
    }
    // None of the refused saves may have left a document.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_documents"), 0);

    // Comes last because the cases above need a live project. The receipt of q-1 is still stored,
    // so the refusal of the save comes from the project check that follows the reading of the
    // card.
    exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(case_id));
    EXPECT_EQ(answer("get_diligence_card_receipt_v5", "projectId", case_id, "q-1"), "尽调项目不存在");
    EXPECT_EQ(answer("save_diligence_query_snapshot_v5", "projectId", case_id, "q-1"), "尽调项目不存在");
}

TEST_F(CardCommands, APublicQueryCardBecomesAWorkspaceDocument) {
    plant("q-1", "public_query_result", query_card());
    const Json saved = answer("save_diligence_query_snapshot_v5", "projectId", case_id, "q-1");
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    EXPECT_EQ(saved["title"], "公开查询 · 企查查·企业工商 · 甲公司 · 2025-03-04");
    EXPECT_EQ(saved["recordKind"], "summary");
    const std::string id = saved["documentId"];
    EXPECT_TRUE(core::parse_uuid(id));
    // The document has to land in the workspace the fixture made for this case.
    EXPECT_EQ(text("SELECT workspace_id FROM workbench_documents WHERE id = " + q(id)), workspace);
    // Without an ORDER BY this relies on the new document having a single version.
    const std::string body = text("SELECT body FROM workbench_document_versions WHERE document_id = " + q(id));
    // The stored text must equal the rendered one exactly, so the save neither trims nor adds
    // anything.
    EXPECT_EQ(body, render_query_snapshot_body(query_card()));
    EXPECT_TRUE(body.ends_with("（无摘要条目）"));
    // Nothing links a snapshot to its card: saving again makes another document.
    const Json again = answer("save_diligence_query_snapshot_v5", "projectId", case_id, "q-1");
    ASSERT_TRUE(again.is_object()) << again.dump();
    EXPECT_NE(again["documentId"], saved["documentId"]);
}

}  // namespace
}  // namespace qm::diligence_agent
