// The item side of the snapshot: attachments with their statuses and access
// keys, court deliveries of a case and the hiding of other principals',
// hearings, the skills behind quick tasks, and the scope refusals a broken
// row or a binned hearing give.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "case/extraction/extraction_test_support.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/snapshot_readers.h"
#include "workspace/workbench/snapshot_test_fixture.h"

namespace qm::workbench {
namespace {

using testing::kT;

// Each test stores rows through the fixture, reads the workspace back as one snapshot and compares
// its items, opened panel, sessions or error text with what was stored. The rows go in first
// because a snapshot shows what was stored when it was taken; a later row needs a new snapshot.
// Most tests pair a positive case with its near neighbour, such as a live hearing beside a binned
// one, so that a single condition explains the difference. The last two tests also go below the
// normal path, asking the hearing check directly and writing workspace rows by plain SQL.
class SnapshotItemsTest : public testing::SnapshotFixture {};

// A Word file holding one picture and no text.
std::string picture_only_docx() {
    using namespace extraction::testing;
    static const unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49,
                                        0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,
                                        0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44,
                                        0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D,
                                        0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42,
                                        0x60, 0x82};
    // The relationship id "rId1" must be the same in the body and in the relationship entry, and
    // the target "media/image1.png" is relative to the "word/" folder where the bytes are stored.
    // The length is passed with sizeof because the picture contains zero bytes; a string built
    // from the pointer alone would end at the first of them.
    return docx(picture("rId1"), {{"rId1", "image", "media/image1.png", ""}},
                {{"word/media/image1.png", std::string(reinterpret_cast<const char*>(png), sizeof png)}});
}

TEST_F(SnapshotItemsTest, AttachmentsOfAStandaloneWorkspaceShowTheirStatusInTheOrderTheyCame) {
    const std::string workspace = committed_workspace();
    const auto docx_path = dir.path() / "图片.DOCX";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the snapshot looks at it. Binary mode keeps the archive bytes free of newline
    // translation.
    std::ofstream(docx_path, std::ios::binary) << picture_only_docx();
    // One stored row with the item it must turn into. Trailing members left out of an initializer
    // keep their defaults, so {row("needs_ocr", "missing"), "queued"} also expects no error, no
    // reference and no image-only mark.
    struct Case {
        Attachment row;
        std::string status;
        std::optional<std::string> last_error;
        bool referenceable = false, image_only = false;
    };
    // Only extraction status, access state and error vary between the rows; every other attachment
    // member keeps its default, so a changed result comes from these three.
    auto row = [](std::string extraction, std::string access, std::optional<std::string> error = std::nullopt) {
        Attachment a;
        a.extraction_status = std::move(extraction);
        a.access_state = std::move(access);
        a.last_error = std::move(error);
        return a;
    };
    const std::string suspect = "[direct_text_quality:suspect] 字符可疑";
    // The shown status is derived from all three inputs. Access can lower a ready row: "missing"
    // gives "failed", while access "failed" gives only "partial". A bracketed mark at the head of
    // the error changes the status too, but the unmarked "旧错误" leaves the row ready and is
    // dropped. Each ready row stays referenceable even when it is shown as failed, so that flag
    // follows extraction and not the shown status.
    std::vector<Case> cases = {
        {row("ready", "accessible"), "ready", std::nullopt, true},
        {row("ready", "missing"), "failed", std::nullopt, true},
        {row("ready", "permission_denied"), "failed", std::nullopt, true},
        {row("ready", "failed"), "partial", std::nullopt, true},
        {row("ready", "accessible", suspect), "review", suspect, true},
        {row("ready", "accessible", "[vision_transcription:partial] 缺页"), "partial",
         "[vision_transcription:partial] 缺页", true},
        {row("ready", "accessible", "旧错误"), "ready", std::nullopt, true},
        {row("needs_ocr", "missing"), "queued"},
        {row("needs_ocr", "accessible", "[workspace_ocr:processing] 识别中"), "processing"},
        {row("failed", "accessible", "识别失败"), "failed", "识别失败"},
        {row("unsupported", "missing"), "failed"},
    };
    // The upper-case extension checks that a Word file is recognised whatever the case of its
    // suffix.
    Attachment word = row("ready", "accessible");
    word.filename = "图片.DOCX";
    word.canonical_path = docx_path.string();
    cases.push_back({word, "ready", std::nullopt, true, true});
    // Despite its name, this copy has no text to find: its path points at a file that was never
    // written. A document that cannot be opened must count as not image-only and leave the status
    // "ready", without failing the snapshot.
    Attachment word_with_text = word;
    word_with_text.canonical_path = (dir.path() / "无此文件.docx").string();
    cases.push_back({word_with_text, "ready", std::nullopt, true, false});

    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The two-digit seconds give each row its own time and keep text order equal to index
        // order: 2 becomes "02" and sorts before "10", which a bare "2" would not. This holds for
        // up to 60 cases.
        cases[i].row.created_at = "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00";
        // The Word rows also get a display name ending in ".pdf", so their image-only result
        // cannot come from the display name.
        cases[i].row.display_name = "附件" + std::to_string(i) + ".pdf";
        ids.push_back(attachment(workspace, cases[i].row));
    }
    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    // The loop below indexes the items by case number, so a different count has to stop the test
    // here.
    ASSERT_EQ(s->items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const WorkbenchItem& item = s->items[i];
        EXPECT_EQ(item.id, ids[i]);
        EXPECT_EQ(item.kind, "source");
        EXPECT_EQ(item.title, cases[i].row.display_name);
        EXPECT_EQ(item.status, cases[i].status);
        EXPECT_EQ(item.last_error, cases[i].last_error);
        EXPECT_EQ(item.referenceable, cases[i].referenceable);
        EXPECT_EQ(item.image_only_docx, cases[i].image_only);
        EXPECT_FALSE(item.member_case_id);
    }
    // Without a document or artifact the first source is opened, with the
    // attachment's access key: no document link, no inventory reference.
    EXPECT_EQ(s->selected_item_id, ids[0]);
    ASSERT_TRUE(s->material);
    const core::Json material = core::encode_json(*s->material);
    // The attachment id occurs twice in the key, and the same key is expected both inside the
    // access reference and beside it in the panel.
    const std::string key = ids[0] + ":linux:1:" + ids[0] + ":" + std::string(64, 'd') + ":" + std::string(64, 'e');
    // The expected text is parsed and dumped again, so both sides pass through the same writer and
    // spacing cannot make them differ.
    EXPECT_EQ(material.dump(),
              core::Json::parse(R"({"document":{"id":")" + ids[0] +
                                R"(","filename":"合同.pdf","displayName":"附件0.pdf","extractionStatus":"ready","hasDerivedText":true,"lastError":null},"access":{"kind":"host-scoped-workspace-attachment-v5","schemaVersion":1,"workspaceId":")" +
                                workspace + R"(","attachmentId":")" + ids[0] + R"(","contentKey":")" + key +
                                R"("},"contentKey":")" + key + R"("})")
                  .dump());
    // A document of the workspace is opened before any source.
    const std::string document = committed_document(workspace);
    // The document was committed after all the attachments and still comes first, so documents do
    // not take part in the attachments' order by time. The earlier snapshot s is a value and does
    // not change.
    EXPECT_EQ(snapshot(workspace)->selected_item_id, document);
    EXPECT_EQ(snapshot(workspace)->items.front().id, document);
}

TEST_F(SnapshotItemsTest, ACaseShowsItsCourtDeliveriesAndOnlyItsOwnPrincipalKeepsThem) {
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    Attachment mine;
    mine.origin_kind = "court_delivery";
    mine.managed_case_id = case_id;
    mine.managed_principal_id = principal;
    mine.display_name = "送达/判决书.pdf";
    // Copied after the origin, case and principal are set, so the failed delivery differs from the
    // first only in status, error and name.
    Attachment failed = mine;
    failed.extraction_status = "failed";
    failed.last_error = "内部细节";
    failed.display_name = "送达/传票.pdf";
    Attachment stranger = mine;
    stranger.managed_principal_id = other_principal;  // of another data space: never shown
    stranger.display_name = "送达/别人的.pdf";
    // The declarators run from left to right, so the ruling is stored before the summons. The
    // snapshot must list them the other way round, which shows that the path decides and not the
    // insertion order.
    const std::string kept = attachment(workspace, mine), broken = attachment(workspace, failed);
    attachment(workspace, stranger);

    // The ruling is requested by id so that the open panel belongs to a court delivery; the hiding
    // checks below need such a panel to remove.
    auto s = snapshot(workspace, kept);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->items.size(), 2u);
    // By relative path: 传票 before 判决书.
    EXPECT_EQ(s->items[0].id, broken);
    // The stored error "内部细节" is replaced by a fixed code, so the internal wording of a failed
    // delivery does not reach the page.
    EXPECT_EQ(s->items[0].last_error, "court_attachment_processing_failed");
    EXPECT_EQ(s->items[0].status, "failed");
    EXPECT_EQ(s->items[1].id, kept);
    EXPECT_EQ(s->items[1].member_case_id, case_id);
    ASSERT_TRUE(s->material);

    // Shown to its own principal; hidden, with the panel it opened, from any other.
    WorkbenchShellSnapshot own = *s;
    // The filter edits the snapshot it is given, so each principal gets a fresh copy that still
    // holds both items.
    ASSERT_TRUE(hide_foreign_court_deliveries(pool(), own, principal));
    EXPECT_EQ(own.items.size(), 2u);
    WorkbenchShellSnapshot foreign = *s;
    // An empty principal owns no delivery, so everything is hidden from it; it does not mean "no
    // filter".
    ASSERT_TRUE(hide_foreign_court_deliveries(pool(), foreign, ""));
    EXPECT_TRUE(foreign.items.empty());
    EXPECT_FALSE(foreign.material);
    EXPECT_FALSE(foreign.selected_item_id);
}

TEST_F(SnapshotItemsTest, AConsultationShowsTheLawyersAttachmentsAndOffersNoQuickTasks) {
    const std::string consultation = insert_case("consultation");
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(consultation));
    Attachment a;
    a.display_name = "录音整理.txt";
    const std::string picked = attachment(workspace, a);
    // Installed before the consultation is read, so the missing quick tasks come from the kind of
    // case and not from a lack of skills. The litigation case below finds this same skill.
    install_skill("compile-legal-basis");
    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->items.size(), 1u);
    EXPECT_EQ(s->items[0].id, picked);
    // An attachment added by the lawyer carries no member case even in a case workspace, unlike a
    // court delivery.
    EXPECT_FALSE(s->items[0].member_case_id);
    EXPECT_FALSE(s->quick_task_inputs);

    // A litigation case hands over its scenario, classification and skills.
    const std::string litigation = insert_case();
    auto l = snapshot(committed_workspace(WorkspaceScope::for_case(litigation)));
    ASSERT_TRUE(l) << l.error();
    ASSERT_TRUE(l->quick_task_inputs);
    EXPECT_EQ(l->quick_task_inputs->scenario, promptvault::WorkbenchScenario::litigation);
    EXPECT_EQ(l->quick_task_inputs->case_classification, "civil_commercial");
    EXPECT_EQ(l->quick_task_inputs->installed_skills, std::vector<std::string>{"compile-legal-basis"});
    EXPECT_FALSE(l->quick_task_inputs->hearing);
    // A standalone workspace has none.
    EXPECT_FALSE(snapshot(committed_workspace())->quick_task_inputs);
}

TEST_F(SnapshotItemsTest, AHearingShowsItsOwnConversationsAndABinnedOneRefusesTheSnapshot) {
    leave_one_data_space();
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    const auto ordinary = create_user_conversation(pool(), space, workspace).value();
    const auto assistant = create_user_conversation(pool(), space, workspace).value();
    // Both hearings point at the same assistant conversation and differ only in the recycle-bin
    // flag.
    const std::string bound = hearing(case_id, assistant.conversationId);
    const std::string binned = hearing(case_id, assistant.conversationId, true);

    auto with = snapshot(workspace, std::nullopt, bound);
    ASSERT_TRUE(with) << with.error();
    // The workspace has two conversations, but a bound hearing narrows the list to its assistant
    // conversation.
    ASSERT_EQ(with->sessions.size(), 1u);
    EXPECT_EQ(with->sessions[0].conversation_id, assistant.conversationId);
    ASSERT_TRUE(with->quick_task_inputs);
    EXPECT_TRUE(with->quick_task_inputs->hearing);

    // An unknown hearing, or one of another case: the ordinary list.
    const std::string other_case = insert_case();
    // This hearing reuses the assistant conversation of this workspace, so only its case can be
    // the reason it does not bind.
    const std::string elsewhere = hearing(other_case, assistant.conversationId);
    for (const std::string& id : {core::new_uuid_v4(), elsewhere}) {
        auto plain = snapshot(workspace, std::nullopt, id);
        ASSERT_TRUE(plain) << plain.error();
        // The ordinary list also has one entry of the two: a conversation that serves a hearing is
        // left out of it.
        ASSERT_EQ(plain->sessions.size(), 1u);
        EXPECT_EQ(plain->sessions[0].conversation_id, ordinary.conversationId);
        EXPECT_FALSE(plain->quick_task_inputs->hearing);
    }
    EXPECT_EQ(snapshot(workspace, std::nullopt, binned).error(),
              "hearing_session_deleted：本次开庭已移入回收站，可在回收站恢复。");
    // Malformed text is an error, whereas a well-formed id that matches no hearing falls back to
    // the ordinary list.
    EXPECT_EQ(snapshot(workspace, std::nullopt, "开庭").error(), "hearing_session_id 不是合法 UUID");

    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    // Without a case even a live hearing does not bind.
    EXPECT_EQ(check_hearing_binding(conn->get(), space, bound, std::nullopt, workspace).value(),
              HearingBindingState::NotBound);
    // The bin is checked before the case: this hearing belongs to another case than the one
    // passed, yet the answer is Deleted and not NotBound.
    EXPECT_EQ(check_hearing_binding(conn->get(), space, binned, other_case, workspace).value(),
              HearingBindingState::Deleted);
}

TEST_F(SnapshotItemsTest, BrokenBindingsOfWorkspaceRowsAreRefused) {
    auto unguarded = [](const std::string& sql) { db::testing::exec_unguarded(database(), "", sql, true); };
    const std::string case_id = insert_case();
    const std::string both = core::new_uuid_v4(), orphan_series = core::new_uuid_v4();
    // The first row is a case workspace that names a series as well as its case. The second is
    // well formed, but its series id is freshly made and matches no series. Each must end in its
    // own error and not in a partly filled snapshot.
    unguarded("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, case_series_id, title, "
              "created_at, updated_at) VALUES (" + q(both) + ", " + q(space) + ", 'case', " + q(case_id) + ", " +
              q(core::new_uuid_v4()) + ", '坏', " + q(kT) + ", " + q(kT) + "), (" + q(orphan_series) + ", " + q(space) +
              ", 'case_series', NULL, " + q(core::new_uuid_v4()) + ", '组', " + q(kT) + ", " + q(kT) + ")");
    EXPECT_EQ(snapshot(both).error(), "工作台 scope 绑定损坏,snapshot fail-closed");
    EXPECT_EQ(snapshot(orphan_series).error(), "工作台绑定 CaseSeries 不存在、已归档或跨 DataSpace");
}

}  // namespace
}  // namespace qm::workbench
