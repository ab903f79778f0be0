// The admission against the rows a message names: each row of the table
// starts from a fresh data space with a litigation case, its workspace, its
// current conversation and an idle session, changes one thing and expects
// one answer.
#include "runs/workbench_messages/admission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"
#include "case/material_access/material_access.h"
#include "case/materials/source_view_test_support.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::workbench_messages {
namespace {

namespace fs = std::filesystem;

// Builds database rows for one case workspace and runs messages through the admission against
// them. A test calls fresh() to set up the rows, takes a message that fits them from message(),
// changes the message or the rows, and passes it to admit(). The ids in the members tie these
// steps together: fresh() and add_conversation() set them, and message() copies them, so a message
// built before fresh() would name the earlier rows. The later tests look at the admitted turn, at
// quoted files changed on disk, and at the helpers that judge names, run states and failure texts.
class Admission : public materials::testing::SourceViewFixture {
protected:
    // Holds the views and original files of quoted materials. It lives as long as the test object,
    // so fresh() does not empty it.
    qm::testing::TempDir dir;
    std::string workspace, conversation, session, material;
    // The SQL quotes are part of the value, so it is joined into statements without adding any. It
    // is also the time add_conversation() compares against to recognise the first conversation.
    const std::string t = "'2026-03-01T08:00:00+00:00'";

    // Must run before message(), add_document() or set_case(), which use the ids it leaves behind.
    // The table test calls it once for each row, so that a change made for one row does not decide
    // the next.
    void fresh() {
        SourceViewFixture::SetUp();
        workspace = core::new_uuid_v4();
        conversation = core::new_uuid_v4();
        session = core::new_uuid_v4();
        // Revision 1 is what message() expects, so a row that leaves both alone passes the stale
        // check.
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', 1, " + t +
             ", " + t + ")");
        // Also sets session, through the branch in add_conversation() for a conversation dated t.
        conversation = add_conversation(t);
        material.clear();
    }
    // Adds a conversation with one attached session and returns the conversation's id. The time
    // must come with its own SQL quotes. The caller decides whether the member conversation
    // changes; the table rows ignore the result, so their messages keep naming the first one.
    std::string add_conversation(const std::string& at) {
        const std::string c = core::new_uuid_v4(), s = core::new_uuid_v4();
        // The conversation and its session come first because the third insert links the two by
        // id.
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + c + "', '" + space + "', '" + workspace + "', '新对话', " + at + ", " + at + ");" +
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" + s +
             "', '" + space + "', '" + c + "', " + at + ", " + at + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + c + "', '" + s + "', 1, " + at + ")");
        // A conversation with a later time leaves session as it was. After
        // add_conversation("'2026-03-02T08:00:00+00:00'") a message still names the session of the
        // 2026-03-01 conversation, which is how a row gets a conversation that is no longer the
        // newest.
        if (session.empty() || conversation.empty() || at == t) session = s;
        return c;
    }
    // Puts the document in the current workspace and returns its id for use as a reference or
    // editing target. The title becomes part of a quoted SQL literal, so it must not contain a
    // single quote.
    std::string add_document(const std::string& title) {
        const std::string id = core::new_uuid_v4();
        db::testing::exec_unguarded(database(), "workbench_documents",
                                    "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, "
                                    "current_version, current_body, created_at, updated_at) VALUES ('" + id + "', '" +
                                        space + "', '" + workspace + "', '" + title + "', 1, '正文', " + t + ", " + t + ")");
        return id;
    }
    // The classification is inserted as an SQL expression, unlike the other two values: pass
    // "NULL" for none, or "'enforcement'" with its own quotes.
    void set_case(const std::string& matter, const std::string& scenario, const std::string& classification) {
        db::testing::exec_unguarded(database(), "case_files",
                                    "UPDATE case_files SET matter_kind = '" + matter + "', scenario = '" + scenario +
                                        "', primary_classification = " + classification + " WHERE id = '" + case_id + "'");
    }
    // Returns a message that is admitted as it stands after fresh(), so a rejected row owes its
    // answer to its own change. The session insert names no revision, and the 0 expected here
    // relies on the column's default.
    WorkbenchMessageInput message(const std::string& content = "合同到期了吗") {
        WorkbenchMessageInput in;
        in.workspace_id = workspace;
        in.expected_workspace_revision = 1;
        in.session_id = session;
        in.expected_session_revision = 0;
        in.request_id = core::new_uuid_v4();
        in.content = content;
        return in;
    }
    // Follows the order of a real send: file checks on the pool first, then the write transaction
    // with their results handed in. The answer is always empty here, which the row on continued
    // research depends on. Nothing is committed, as the admission only reads, so the same message
    // can be admitted repeatedly.
    MessageAdmission admit(const WorkbenchMessageInput& in) {
        const auto quoted = check_quoted_materials(pool(), space, in);
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        return admit_workbench_message(txn->conn(), space, in, std::nullopt, quoted);
    }
};

using Change = std::function<void(WorkbenchMessageInput&)>;

// The table is built once, but its changes run later, inside the loop. They capture the fixture by
// reference and therefore see the ids of the latest fresh(), not those present when the table was
// written.
TEST_F(Admission, EachRuleAnswersItsCode) {
    struct Case {
        std::string name;
        Change change;  // may also change the rows
        std::string code;  // empty: admitted
    };
    const std::string leads = "execution_leads";
    // These ids belong to no row. Eleven of them still answer input_rejected, while a single
    // unknown one answers reference_missing, so the number of references is judged before they are
    // looked up.
    auto ids = [](int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(core::new_uuid_v4());
        return out;
    };
    const std::vector<Case> cases = {
        {"plain message", [](auto&) {}, ""},
        {"eleven references", [&](auto& in) { in.referenced_item_ids = ids(11); }, "workbench_message_input_rejected"},
        {"a repeated reference",
         [&](auto& in) { in.referenced_item_ids = {ids(1)[0]}; in.referenced_item_ids.push_back(in.referenced_item_ids[0]); },
         "workbench_message_input_rejected"},
        {"32,768 characters", [](auto& in) { in.content = " " + std::string(32'768, 'a') + "\n"; }, ""},
        {"32,769 characters", [](auto& in) { in.content = std::string(32'769, 'a'); }, "workbench_message_input_too_long"},
        {"a quote of another document",
         [&](auto& in) {
             // The editing document exists and the quote names a different id, so the mismatch
             // between the two is what gets refused.
             in.editing_target_id = add_document("起诉状");
             in.inline_quote = WorkbenchInlineQuoteInput{core::new_uuid_v4(), "原文"};
         },
         "workbench_message_input_rejected"},
        {"a quote of 4,001 characters",
         [&](auto& in) {
             in.editing_target_id = add_document("起诉状");
             // The quote names the right document, which leaves its length as the reason for the
             // refusal.
             in.inline_quote = WorkbenchInlineQuoteInput{*in.editing_target_id, std::string(4001, 'x')};
         },
         "workbench_message_input_rejected"},
        {"a quote of the editing document",
         [&](auto& in) {
             in.editing_target_id = add_document("起诉状");
             in.inline_quote = WorkbenchInlineQuoteInput{*in.editing_target_id, "第一段"};
         },
         ""},
        {"a correction of revision 1",
         [](auto& in) {
             // The page is the report's own, so the refusal comes from the correction target and
             // not from a wrong tab.
             in.page_context = CaseDetailPageContext::execution_report;
             in.execution_report_correction = ExecutionReportCorrectionTarget{core::new_uuid_v4(), 1, 1, "2026-03-01"};
         },
         "workbench_message_input_rejected"},
        {"lead research with text",
         [](auto& in) {
             // The default content stays in place. The case is a civil one too, yet the answer is
             // input_rejected and not the scope_rejected of the civil row below, so the form of
             // the message is judged before the case.
             in.page_context = CaseDetailPageContext::execution_leads;
             in.governed_action = WorkbenchGovernedAction::execution_lead_research_start;
         },
         "workbench_message_input_rejected"},
        {"continued research without an answer",
         [](auto& in) {
             // The content is cleared so that text cannot be the reason; what is lacking is the
             // answer, which admit() passes as empty.
             in.content = "";
             in.page_context = CaseDetailPageContext::execution_leads;
             in.governed_action = WorkbenchGovernedAction::execution_lead_research_continue;
         },
         "workbench_message_input_rejected"},
        {"a subject name without an action", [](auto& in) { in.governed_subject_name = "张三"; },
         "workbench_message_input_rejected"},
        {"stale workspace", [](auto& in) { in.expected_workspace_revision = 2; }, "workbench_message_revision_stale"},
        {"stale session", [](auto& in) { in.expected_session_revision = 3; }, "workbench_message_revision_stale"},
        {"trashed case",
         [&](auto&) {
             db::testing::exec_unguarded(database(), "case_files",
                                         "UPDATE case_files SET archived_at = " + t + " WHERE id = '" + case_id + "'");
         },
         "workbench_message_case_trashed"},
        {"diligence case", [&](auto&) { set_case("diligence", "diligence", "NULL"); },
         "workbench_message_diligence_agent_required"},
        {"consultation quoting a document",
         [&](auto& in) {
             // The document exists and has a usable title, so the kind of case refuses it. The
             // next row shows that a consultation may still quote a ready attachment.
             set_case("consultation", "consultation", "NULL");
             in.referenced_item_ids = {add_document("咨询纪要")};
         },
         "workbench_message_scope_rejected"},
        {"consultation quoting a ready attachment",
         [&](auto& in) {
             set_case("consultation", "consultation", "NULL");
             const std::string id = core::new_uuid_v4();
             // The row is accessible, its extraction is ready and it has a derived text with a
             // hash of 64 characters: the state in which an attachment can be quoted.
             db::testing::exec_unguarded(
                 database(), "workspace_attachments",
                 "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
                 "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, "
                 "derived_text_ref, derived_text_sha256, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" +
                     workspace + "', 'a.pdf', '咨询材料.pdf', '/x/a.pdf', '/x/a.pdf', 'linux:1:2', '" +
                     std::string(64, 'a') + "', 3, 'accessible', 'ready', 'ref-1', '" + std::string(64, 'b') + "', " +
                     t + ", " + t + ")");
             in.referenced_item_ids = {id};
         },
         ""},
        {"an unknown material", [](auto& in) { in.referenced_item_ids = {core::new_uuid_v4()}; },
         "workbench_message_reference_missing"},
        {"a blank document title", [&](auto& in) { in.referenced_item_ids = {add_document(" ")}; },
         "workbench_message_scope_rejected"},
        {"a document on an execution tab",
         [&](auto& in) {
             // The same kind of document is admitted from a message without a page context, so the
             // tab is what refuses the reference.
             in.page_context = CaseDetailPageContext::execution_overview;
             in.referenced_item_ids = {add_document("起诉状")};
         },
         "workbench_message_execution_tab_no_reference"},
        {"a report kind from the wrong tab",
         [](auto& in) {
             in.page_context = CaseDetailPageContext::execution_leads;
             in.execution_report_kind = ExecutionReportGenerationKind::execution_report;
         },
         "workbench_message_scope_rejected"},
        {"hearing action outside a hearing", [](auto& in) { in.content = ""; in.quick_action = WorkbenchQuickAction::hearing_law_lookup; },
         "workbench_message_scope_rejected"},
        {"hearing action in its hearing",
         [&](auto& in) {
             in.content = "";
             // The action is the one refused in the row before; only the hearing session inserted
             // below makes it acceptable.
             in.quick_action = WorkbenchQuickAction::hearing_law_lookup;
             // A newer ordinary conversation does not make a hearing's inactive.
             add_conversation("'2026-03-02T08:00:00+00:00'");
             // Naming the message's conversation as the assistant conversation makes it a
             // hearing's. Without this insert the newer conversation added above would make it
             // inactive, as in the row on a conversation that is not current.
             exec("INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, "
                  "assistant_conversation_id, started_at, created_at, updated_at) VALUES ('" + core::new_uuid_v4() +
                  "', '" + space + "', '" + case_id + "', 1, '第一次开庭', 'plaintiff', '" + conversation + "', " + t +
                  ", " + t + ", " + t + ")");
         },
         ""},
        {"other action in a hearing",
         [&](auto& in) {
             in.content = "";
             // The conversation is a hearing's here as well, so being in a hearing does not open
             // it to every quick action.
             in.quick_action = WorkbenchQuickAction::deep_analysis;
             exec("INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, "
                  "assistant_conversation_id, started_at, created_at, updated_at) VALUES ('" + core::new_uuid_v4() +
                  "', '" + space + "', '" + case_id + "', 1, '第一次开庭', 'plaintiff', '" + conversation + "', " + t +
                  ", " + t + ", " + t + ")");
         },
         "workbench_message_scope_rejected"},
        {"lead research on an enforcement case",
         [&](auto& in) {
             // The enforcement classification is what separates this admitted row from the civil
             // one further down; the message is the same in both.
             set_case("litigation", "enforcement", "'enforcement'");
             in.content = "";
             in.page_context = CaseDetailPageContext::execution_leads;
             in.governed_action = WorkbenchGovernedAction::execution_lead_research_start;
         },
         ""},
        {"lead research on a bankruptcy-linked case",
         [&](auto& in) {
             set_case("litigation", "enforcement", "'enforcement'");
             // The project takes its installation id from the data space's local user. As an
             // INSERT from a SELECT it adds nothing when no such principal exists, and the row
             // would then match the admitted one above.
             exec("INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, created_at, updated_at) "
                  "SELECT '" + core::new_uuid_v4() + "', installation_id, '破产项目', '" + case_id + "', " + t + ", " + t +
                  " FROM execution_principals WHERE data_space_id = '" + space + "' AND kind = 'local_user' LIMIT 1");
             in.content = "";
             in.page_context = CaseDetailPageContext::execution_leads;
             in.governed_action = WorkbenchGovernedAction::execution_lead_research_start;
         },
         "workbench_message_scope_rejected"},
        {"lead research on a civil case",
         [&](auto& in) {
             in.content = "";
             in.page_context = CaseDetailPageContext::execution_leads;
             in.governed_action = WorkbenchGovernedAction::execution_lead_research_start;
         },
         "workbench_message_scope_rejected"},
        {"a conversation that is not current", [&](auto&) { add_conversation("'2026-03-02T08:00:00+00:00'"); },
         "workbench_message_conversation_inactive"},
        {"a busy session",
         [&](auto&) { exec("UPDATE agent_sessions SET state = 'paused' WHERE id = '" + session + "'"); },
         "workbench_message_session_busy"},
        {"a second principal",
         [&](auto&) {
             // With two local users in the data space there is no single execution principal to
             // run as, and the message is refused instead of one being picked.
             exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                  core::new_uuid_v4() + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")");
         },
         "workbench_message_scope_rejected"},
    };
    for (const auto& c : cases) {
        // The order matters: the rows must exist before message() copies their ids, and the change
        // comes last so that it can override both the message and the rows.
        fresh();
        auto in = message();
        c.change(in);
        const auto a = admit(in);
        if (c.code.empty()) {
            // The code is printed because a rejection carries its reason there, which tells at
            // once which rule refused a row that should pass.
            EXPECT_EQ(a.kind, MessageAdmission::Kind::Admitted) << c.name << ": " << a.code;
        } else {
            EXPECT_EQ(a.kind, MessageAdmission::Kind::Rejected) << c.name;
            EXPECT_EQ(a.code, c.code) << c.name;
        }
    }
}

TEST_F(Admission, AGovernedLookupNamesOneOfTheCaseCandidates) {
    // The candidate reader the program installs; here one that knows 张三.
    std::vector<std::string> asked;
    // The reader is installed for the whole program and holds a reference to the local list, so it
    // has to be removed before this test ends. Recording the case and the name shows what the
    // admission really asked.
    set_governed_lookup_subject_check([&](std::string_view, std::string_view case_file, std::string_view name) {
        asked.push_back(std::string(case_file) + "|" + std::string(name));
        return name == "张三";
    });
    struct Case {
        std::string name;
        std::optional<std::string> subject;
        std::string code;
    } cases[] = {
        {"a listed subject", std::string("  张三 "), ""},
        {"an unlisted subject", std::string("李四"), "workbench_message_scope_rejected"},
        {"no subject", std::nullopt, ""},
    };
    std::vector<std::string> cases_seen;
    for (const Case& c : cases) {
        fresh();
        // Kept per round, because the next fresh() sets up the case again and the recorded calls
        // are compared after the loop.
        cases_seen.push_back(case_id);
        set_case("litigation", "enforcement", "'enforcement'");
        auto in = message();
        in.content = "";
        in.page_context = CaseDetailPageContext::execution_leads;
        in.governed_action = WorkbenchGovernedAction::enforcement_person_lookup_start;
        in.governed_subject_name = c.subject;
        const auto a = admit(in);
        if (c.code.empty()) EXPECT_EQ(a.kind, MessageAdmission::Kind::Admitted) << c.name << ": " << a.code;
        else EXPECT_EQ(a.code, c.code) << c.name;
    }
    // Three messages but two questions: the one without a subject is admitted without asking the
    // reader.
    ASSERT_EQ(asked.size(), 2u);
    // The subject was given as "  张三 " and reaches the reader trimmed, so a reader may compare
    // names exactly.
    EXPECT_EQ(asked[0], cases_seen[0] + "|张三");
    EXPECT_EQ(asked[1], cases_seen[1] + "|李四");
    // Without a reader no name can match.
    set_governed_lookup_subject_check(nullptr);
    fresh();
    set_case("litigation", "enforcement", "'enforcement'");
    auto in = message();
    in.content = "";
    in.page_context = CaseDetailPageContext::execution_leads;
    in.governed_action = WorkbenchGovernedAction::enforcement_person_lookup_start;
    in.governed_subject_name = "张三";
    // The same name was admitted above while a reader was installed.
    EXPECT_EQ(admit(in).code, "workbench_message_scope_rejected");
}

TEST_F(Admission, TheAdmittedTurnCarriesItsScopeAndReferences) {
    fresh();
    const std::string doc = add_document("代理词");
    auto in = message("  请看代理词 ");
    in.referenced_item_ids = {doc};
    const auto a = admit(in);
    ASSERT_EQ(a.kind, MessageAdmission::Kind::Admitted) << a.code;
    EXPECT_EQ(a.turn.principal_id, principal);
    // The turn carries the trimmed text, not the content as sent with its surrounding spaces.
    EXPECT_EQ(a.turn.content, "请看代理词");
    EXPECT_EQ(a.turn.scenario, kScenarioLitigation);
    EXPECT_FALSE(a.turn.attachments_only);
    ASSERT_EQ(a.turn.references.size(), 1u);
    // A document is quoted under its title and has the kind "artifact"; a case material, in the
    // next test, goes by its relative path and has the kind "source".
    EXPECT_EQ(a.turn.references[0].name, "代理词");
    EXPECT_EQ(a.turn.references[0].kind, "artifact");
    EXPECT_TRUE(a.turn.unreadable_materials.empty());
}

TEST_F(Admission, QuotedMaterialsAreAdmittedWithTheirFreshness) {
    fresh();
    material = add_readable_view(dir.path() / "views", dir.path() / "files", "证据/借条.txt", "借条识别稿");
    auto in = message();
    in.referenced_item_ids = {material};
    // The material is quoted twice, as a reference and as the selected one. The single reference
    // and, later, the single note expected below show that the two are merged by id.
    in.selected_material_id = material;
    auto a = admit(in);
    ASSERT_EQ(a.kind, MessageAdmission::Kind::Admitted) << a.code;
    ASSERT_EQ(a.turn.references.size(), 1u);
    EXPECT_EQ(a.turn.references[0].name, "证据/借条.txt");
    EXPECT_EQ(a.turn.references[0].kind, "source");
    EXPECT_TRUE(a.turn.unreadable_materials.empty());
    // No notes means no notice, so a message with only fresh materials carries no extra sentence.
    EXPECT_FALSE(stale_reference_notice(a.turn.unreadable_materials));

    // The original changed on disk: still admitted, once noted, with its notice.
    const fs::path original = dir.path() / "files" / "case" / "证据/借条.txt";
    // Rewriting the file changes what the freshness check compares with the recorded values, such
    // as size and modification time. The next admit() notices because it checks the files anew
    // each time.
    qm::testing::write_file(original, "改过的借条");
    a = admit(in);
    ASSERT_EQ(a.kind, MessageAdmission::Kind::Admitted) << a.code;
    ASSERT_EQ(a.turn.unreadable_materials.size(), 1u);
    EXPECT_EQ(a.turn.unreadable_materials[0].kind, UnreadableQuotedMaterial::Kind::original_changed_or_unreadable);
    EXPECT_EQ(stale_reference_notice(a.turn.unreadable_materials),
              "引用的材料原件已被改动或移走，请到材料页重新扫描后再引用");

    // The material folder cannot be read at all.
    fs::remove_all(dir.path() / "files" / "case");
    a = admit(in);
    ASSERT_EQ(a.kind, MessageAdmission::Kind::Admitted) << a.code;
    ASSERT_EQ(a.turn.unreadable_materials.size(), 1u);
    EXPECT_EQ(a.turn.unreadable_materials[0].kind, UnreadableQuotedMaterial::Kind::folder_unreadable);
    EXPECT_EQ(stale_reference_notice(a.turn.unreadable_materials), "材料文件夹当前读不到，请到材料页重新扫描后再引用");
}

// A material that was not checked before the transaction is checked inside
// it, on the transaction's own connection: a pool of one connection, which
// the transaction holds, still admits it.
TEST_F(Admission, AMaterialCheckedInsideTheTransactionNeedsNoSecondConnection) {
    fresh();
    material = add_readable_view(dir.path() / "views", dir.path() / "files", "证据/借条.txt", "借条识别稿");
    auto in = message();
    in.referenced_item_ids = {material};
    in.selected_material_id = material;
    // SQLite reports the path of the open database file, so that a second pool can be opened on
    // the same data.
    const std::string file = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    auto single = db::testing::open_test_pool(file, 1);
    ASSERT_TRUE(single) << single.error().text();
    // This takes the pool's only connection. A check that asked the pool for another one could not
    // get it while the transaction is open.
    auto txn = db::begin_immediate_transaction(single->pool());
    ASSERT_TRUE(txn);
    // The empty map has no entry for the material, which makes the admission check it itself.
    const auto a = admit_workbench_message(txn->conn(), space, in, std::nullopt, QuotedMaterialStates{});
    ASSERT_EQ(a.kind, MessageAdmission::Kind::Admitted) << a.code;
    ASSERT_EQ(a.turn.references.size(), 1u);
    EXPECT_EQ(a.turn.references[0].name, "证据/借条.txt");
}

// The name check returns a rejection code or nothing, so EXPECT_FALSE means the name may be
// quoted.
TEST(ReferenceChecks, NamesAndFailureTexts) {
    EXPECT_FALSE(validate_reference_display_name("证据/借条.docx"));
    EXPECT_TRUE(validate_reference_display_name("证据/~$借条.docx"));
    EXPECT_TRUE(validate_reference_display_name("__MACOSX\\a.pdf"));
    EXPECT_TRUE(validate_reference_display_name("a\x01.pdf"));
    // The limit is inclusive: 1,024 characters pass and 1,025 do not.
    EXPECT_FALSE(validate_reference_display_name(std::string(1024, 'a')));
    EXPECT_TRUE(validate_reference_display_name(std::string(1025, 'a')));
    // The prefix is the general scope rejection; the words after the colon are what mark a path
    // outside the material root.
    EXPECT_TRUE(names_outside_material_root("case_material_access_scope_rejected:原件路径越出本案材料根"));
    // No run at all leaves a session free, just as a final state does.
    EXPECT_FALSE(run_state_is_busy(std::nullopt));
    EXPECT_FALSE(run_state_is_busy("cancelled"));
    EXPECT_TRUE(run_state_is_busy("running"));
}

// An access failure becomes the outcome its words name: a changed or
// unreadable original or folder is out of scope, a material no longer
// there is a missing reference, anything else out of scope.
TEST(ReferenceChecks, AccessFailuresAreToldByTheirWords) {
    const std::string scope = "workbench_message_scope_rejected", missing = "workbench_message_reference_missing";
    // Several rows share the prefix case_material_access_scope_rejected yet expect different
    // outcomes, so a change to the wording after the colon can change the code a user receives.
    const std::pair<std::string, std::string> cases[] = {
        {"case_material_access_stale:原件内容身份已变化", scope},
        {"material_access_stale", scope},
        {"case_material_access_source_unavailable", scope},
        {"case_material_access_root_unavailable", scope},
        {std::string(material_access::kInventoryFailed), scope},
        {"case_material_access_scope_rejected:材料不属于当前库存或内容身份已变化", missing},
        {"case_material_access_scope_rejected:frozen SourceView identity is missing", missing},
        {"case_material_access_SourceView_not_ready", missing},
        // A changed original wins over the words of a missing one.
        {"case_material_access_source_unavailable:材料不属于当前库存", scope},
        // Near words are not the words.
        {"case_material_access_scope_rejected:原件路径越出本案材料根", scope},
        {"材料不存在", scope},
        {"identity missing", scope},
        {"", scope},
    };
    // The failure text is printed with a mismatch, since the rows have no names of their own.
    for (const auto& [failure, code] : cases) EXPECT_EQ(material_access_failure_code(failure), code) << failure;
}

}  // namespace
}  // namespace qm::workbench_messages
