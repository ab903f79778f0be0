/*
 * Registers real PDF files from a temporary inbox against database rows that stand for a confirmed
 * delivery, and checks the answer, the stored row and the row count. CourtRegistrationTest builds
 * the case, workspace, inbox and confirmation; its downloaded helper makes a file with matching
 * input, which a test then spoils in one respect before run. CourtCancelTest adds a master key, a
 * registered window surface and a pending confirmation on top, and checks who may cancel it.
 * Several refusals depend on earlier checks passing, so the order of checks in the registration
 * code matters to these tests.
 */
#include "enforcement/court_sms/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "documents/pdf/pdf_test_support.h"
#include "workspace/workspace_attachments/attachment_test_support.h"
#include "enforcement/court_sms/cancel.h"
#include "enforcement/court_sms/commands.h"
#include "enforcement/court_sms/confirmations.h"
#include "foundation/credentials/master_key.h"
#include "workspace/workbench/surface_registry.h"
#include "workspace/workspace_attachments/court_delivery.h"

namespace qm::court_sms {
namespace {

namespace fs = std::filesystem;
using workbench::testing::kT;

// A case workspace with one delivery confirmed: its confirmation row and two
// approved documents, as the intake leaves them before it registers the files.
class CourtRegistrationTest : public workspace_attachments::testing::AttachmentFixture {
protected:
    // The case comes before the workspace scoped to it, and confirm comes last because its row
    // stores both ids. The inbox folder is named by the ingress id, as the location check expects.
    void SetUp() override {
        AttachmentFixture::SetUp();
        paths.v5_dir = dir.path() / "v5";
        case_id = insert_case("litigation");
        ws = committed_workspace(workbench::WorkspaceScope::for_case(case_id));
        inbox = paths.v5_dir / workspace_attachments::kCourtDeliveryInbox / ingress;
        fs::create_directories(inbox);
        confirm("consumed");
    }

    void confirm(const std::string& state, std::string digest = {}, const std::string& window = "main",
                 const std::string& epoch_digest = std::string(64, 'f')) {
        // A fresh random digest lets one test hold several confirmations. The cancel tests pass
        // their own, since there it must be derived from the reference they hand out.
        if (digest.empty()) digest = core::sha256_hex(core::new_uuid_v4());
        // A pending confirmation has not been consumed yet, so its consumed_at is NULL; the other
        // states get the fixed time.
        const std::string consumed = state == "pending" ? "NULL" : q(kT);
        db::testing::exec_unguarded(
            database(), "court_delivery_confirmations",
            "INSERT INTO court_delivery_confirmations (confirmation_digest, confirmation_digest_version, "
            "data_space_id, workspace_id, case_file_id, session_id, run_id, principal_id, case_scope_revision, "
            "delivery_ref, document_set_digest, managed_ingress_id, surface_window_label, surface_epoch_digest, "
            "state, expires_at, created_at, consumed_at, updated_at) VALUES (" + q(digest) + ", 'hmac-sha256-v1', " +
                q(space) + ", " + q(ws) + ", " + q(case_id) + ", 's1', 'r1', " + q(principal) + ", 1, " +
                q(std::string(64, 'd')) + ", " + q(std::string(64, 'e')) + ", " + q(ingress) + ", " + q(window) + ", " +
                q(epoch_digest) + ", " + q(state) + ", " + q(kT) + ", " + q(kT) + ", " + consumed + ", " +
                q(kT) + ")");
        // Both references are approved under the same digest and ingress, so a test can offer one
        // file as either document. A reference such as 64 times 'c' stays unapproved.
        for (const std::string& ref : {ref_a, ref_b})
            exec("INSERT INTO court_delivery_approved_documents VALUES (" + q(digest) + ", " + q(ingress) + ", " +
                 q(ref) + ", '判决书', 'application/pdf')");
    }

    // A scanned one-page PDF in the inbox (or anywhere), and its input.
    CourtAttachmentRegistration downloaded(const fs::path& file, const std::string& ref = {}) {
        // An existing file is left as it is and only hashed again. A test can therefore append
        // bytes and call this once more to get an input that matches the changed file.
        if (!fs::exists(file)) {
            fs::create_directories(file.parent_path());
            EXPECT_TRUE(pdf::testing::write_test_pdf(file, {{595, 842, "", true, 1.0}}));
        }
        const std::string bytes = core::read_file(file).value_or("");
        CourtAttachmentRegistration in;
        in.data_space_id = space;
        in.workspace_id = ws;
        in.case_id = case_id;
        in.principal_id = principal;
        in.managed_ingress_id = ingress;
        in.document_ref = ref.empty() ? ref_a : ref;
        // The outer spaces are deliberate input: the stored display name is expected without them.
        in.display_name = "  民事判决书  ";
        in.media_type = "application/pdf";
        in.source_path = file;
        in.expected_sha256 = core::sha256_hex(bytes);
        in.expected_bytes = bytes.size();
        in.downloaded_at = kT;
        return in;
    }

    std::expected<workspace_attachments::AddedAttachment, std::string> run(const CourtAttachmentRegistration& in) {
        return register_court_delivery_attachment(database().pool(), paths, *port, in);
    }
    std::string rows() { return text("SELECT count(*) FROM workspace_attachments WHERE workspace_id = " + q(ws)); }

    std::string case_id, ws;
    // 40 characters long, so it passes the minimum of 32 that the registration asks of an ingress
    // id.
    const std::string ingress = std::string(32, '7') + "-ingress";
    const std::string ref_a = std::string(64, 'a'), ref_b = std::string(64, 'b');
    fs::path inbox;
};

// The first run has to store every managed field and the resolved path. The repeats must then
// return the same id and leave the count at one.
TEST_F(CourtRegistrationTest, ADownloadedDocumentBecomesAProcessedAttachmentOnce) {
    auto first = run(downloaded(inbox / "判决书-1.pdf"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->display_name, "民事判决书");
    EXPECT_EQ(first->filename, "判决书-1.pdf");
    // The answer says queued while the column still says needs_ocr, as the next query shows. The
    // two are not interchangeable.
    EXPECT_EQ(first->extraction_status, "queued");  // a scan waits for the text worker
    const std::string where = " FROM workspace_attachments WHERE id = " + q(first->id);
    // COALESCE turns a NULL managed_processing_state into 'done', because joining a NULL with ||
    // would make the whole text NULL. After a finished registration the state is expected to be
    // NULL.
    EXPECT_EQ(text("SELECT origin_kind || '|' || managed_ingress_ref || '|' || managed_case_id || '|' || "
                   "managed_principal_id || '|' || managed_document_ref || '|' || media_type || '|' || "
                   "COALESCE(managed_processing_state, 'done') || '|' || extraction_status" + where),
              "court_delivery|" + ingress + "|" + case_id + "|" + principal + "|" + ref_a + "|application/pdf|done|needs_ocr");
    EXPECT_EQ(text("SELECT canonical_path = source_path AND canonical_path = " +
                   q(fs::canonical(inbox / "判决书-1.pdf").string()) + where), "1");
    EXPECT_EQ(text("SELECT source_sha256" + where), downloaded(inbox / "判决书-1.pdf").expected_sha256);

    // Again, and the same bytes under the other approved document: the same
    // attachment, one row.
    auto again = run(downloaded(inbox / "判决书-1.pdf"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->id, first->id);
    // The other approved reference passes the scope query, but the duplicate lookup goes by
    // ingress, workspace and hash, so the first row is found.
    auto same_bytes = run(downloaded(inbox / "判决书-1.pdf", ref_b));
    ASSERT_TRUE(same_bytes) << same_bytes.error();
    EXPECT_EQ(same_bytes->id, first->id);
    EXPECT_EQ(rows(), "1");
}

// Both threads may pass the duplicate lookup before either inserts. The loser must then find the
// winner's row after its failed insert, so both calls succeed with one id whatever the timing.
TEST_F(CourtRegistrationTest, TwoRegistrationsAtOnceMakeOneRow) {
    const auto in = downloaded(inbox / "裁定书.pdf");
    std::expected<workspace_attachments::AddedAttachment, std::string> a, b;
    std::thread t1([&] { a = run(in); }), t2([&] { b = run(in); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(rows(), "1");
}

// Each case changes one field of an input that would otherwise register, so the expected error
// belongs to that field alone. The refusals come from different stages, from the input's shape to
// the content comparison, and none may add a row.
TEST_F(CourtRegistrationTest, NamesAndInputsAreCheckedBeforeAnyRow) {
    struct Case {
        std::string label;
        std::function<void(CourtAttachmentRegistration&)> change;
        std::string error;  // empty: registered
    };
    const std::vector<Case> cases = {
        {"word document", [](auto& in) { in.media_type = "application/msword"; }, "managed_attachment_invalid_input"},
        {"short ref", [](auto& in) { in.document_ref.pop_back(); }, "managed_attachment_invalid_input"},
        {"short ingress", [](auto& in) { in.managed_ingress_id = std::string(31, 'x'); }, "managed_attachment_invalid_input"},
        {"short digest", [](auto& in) { in.expected_sha256.pop_back(); }, "managed_attachment_invalid_input"},
        {"unapproved document", [](auto& in) { in.document_ref = std::string(64, 'c'); }, "managed_attachment_scope_rejected"},
        {"another principal", [this](auto& in) { in.principal_id = other_principal; }, "managed_attachment_scope_rejected"},
        {"another case", [this](auto& in) { in.case_id = insert_case("litigation"); }, "managed_attachment_scope_rejected"},
        {"121 characters", [](auto& in) { in.display_name = std::string(121, 'x'); }, "材料名称最多 120 个字"},
        {"120 characters", [](auto& in) { in.display_name = std::string(120, 'x'); }, ""},
        {"slash", [](auto& in) { in.display_name = "判决/书"; }, "材料名称不能包含斜杠：那会被当成目录层级"},
        {"wrong size", [](auto& in) { ++in.expected_bytes; }, "managed_attachment_content_mismatch"},
        {"wrong digest", [](auto& in) { in.expected_sha256 = std::string(64, '0'); }, "managed_attachment_content_mismatch"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Counted anew for each case because the 120-character name does register; after it the
        // workspace holds one row and not zero.
        const std::string before = rows();
        auto in = downloaded(inbox / ("文书" + std::to_string(++n) + ".pdf"));
        // The appended text gives each file a hash of its own, so no case can be answered with the
        // row of another. The input is then built again to match the longer file.
        std::ofstream(in.source_path, std::ios::app) << "% " << n;  // bytes of its own
        in = downloaded(in.source_path, in.document_ref);
        c.change(in);
        auto got = run(in);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            EXPECT_EQ(rows(), before);
        }
    }
}

// Only the part before the first dot counts, in either letter case and without trailing spaces.
// COM3 and "con " are refused, while COM0, COM10 and console are ordinary names.
TEST_F(CourtRegistrationTest, DeviceNamesAreRefusedAndTheirNeighboursPass) {
    for (const auto& [name, refused] : std::vector<std::pair<std::string, bool>>{
             {"nul.pdf", true}, {"COM3.pdf", true}, {"con .pdf", true}, {"Lpt9.pdf", true},
             {"COM0.pdf", false}, {"COM10.pdf", false}, {"console.pdf", false}}) {
        SCOPED_TRACE(name);
        auto in = downloaded(inbox / name);
        // Different bytes per name make each accepted file insert its own row instead of matching
        // an earlier one.
        std::ofstream(in.source_path, std::ios::app) << "% " << name;
        auto got = run(downloaded(in.source_path));
        if (refused) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "managed_attachment_invalid_filename");
        } else {
            EXPECT_TRUE(got) << got.error();
        }
    }
}

TEST_F(CourtRegistrationTest, OnlyTheDownloadedFileInItsOwnInboxIsTaken) {
    // Replaced on disk after the download reported it.
    auto replaced = downloaded(inbox / "换过.pdf");
    // Appended after the input was built, so the recorded digest and size no longer describe the
    // file.
    std::ofstream(replaced.source_path, std::ios::app) << "% changed";
    EXPECT_EQ(run(replaced).error(), "managed_attachment_content_mismatch");
    // Gone.
    auto gone = downloaded(inbox / "没了.pdf");
    fs::remove(gone.source_path);
    // A missing file already fails at hashing, before its location is looked at.
    EXPECT_EQ(run(gone).error(), "managed_attachment_source_unavailable");
    // A link in the inbox to a file outside it.
    const auto outside = downloaded(dir.path() / "外面" / "判决书.pdf");
    fs::create_symlink(outside.source_path, inbox / "链接.pdf");
    // Keeps the digest and size of the outside file, which the link leads to. The content check
    // therefore passes, and the refusal can only come from the resolved location.
    auto linked = outside;
    linked.source_path = inbox / "链接.pdf";
    EXPECT_EQ(run(linked).error(), "managed_attachment_source_out_of_scope");
    // Outside, below the inbox, and in another delivery's inbox.
    EXPECT_EQ(run(outside).error(), "managed_attachment_source_out_of_scope");
    // Lies inside the inbox tree, yet its direct parent is the subfolder, which is not enough.
    EXPECT_EQ(run(downloaded(inbox / "子目录" / "判决书.pdf")).error(), "managed_attachment_source_out_of_scope");
    // A folder of the same kind under another ingress id. The input still names this test's
    // ingress, so the two do not match.
    const fs::path other_inbox = paths.v5_dir / workspace_attachments::kCourtDeliveryInbox / (std::string(32, '8') + "x");
    EXPECT_EQ(run(downloaded(other_inbox / "判决书.pdf")).error(), "managed_attachment_source_out_of_scope");
    EXPECT_EQ(rows(), "0");
}

// The scope query accepts consumed and completed confirmations. A new case and workspace are
// needed here because SetUp has already stored a consumed confirmation for the first ones, and
// that row would let the file in.
TEST_F(CourtRegistrationTest, APendingConfirmationAdmitsNothing) {
    case_id = insert_case("litigation");
    ws = committed_workspace(workbench::WorkspaceScope::for_case(case_id));
    confirm("pending");
    auto in = downloaded(inbox / "待确认.pdf");
    EXPECT_EQ(run(in).error(), "managed_attachment_scope_rejected");
    EXPECT_EQ(rows(), "0");
}

// A pending confirmation shown in one window; the window's surface as the
// workbench snapshot registered it.
class CourtCancelTest : public CourtRegistrationTest {
protected:
    // Runs on top of the base SetUp, so the consumed confirmation stays beside the pending one.
    // The key has to exist first, because both digests in the pending row are computed with it.
    void SetUp() override {
        CourtRegistrationTest::SetUp();
        paths.master_key_path = dir.path() / "credentials" / "master-key.v1";
        std::filesystem::create_directories(paths.master_key_path.parent_path());
        // The key file is created and then loaded back, so the digests below use the same key that
        // the cancelling code reads from this path.
        ASSERT_TRUE(credentials::ensure_master_key(paths.master_key_path));
        auto key = credentials::load_master_key(paths.master_key_path);
        ASSERT_TRUE(key);
        window = "workbench-" + core::new_uuid_v4();
        epoch = workbench::new_surface_epoch_value();
        // This registry is shared by the whole process and not owned by the fixture, which is why
        // TearDown removes the window again. The random part of the label keeps tests apart.
        workbench::WorkbenchSurfaceRegistry::shared().insert(window, {space, ws, principal, epoch, case_id, 2});
        ref = random_hex_token(32);
        // The row holds only the keyed digest; the reference itself stays in the test, as the
        // value a window would send back. The epoch is likewise stored as a digest.
        digest = confirmation_digest(key->bytes(), ref);
        confirm("pending", digest, window, surface_epoch_digest(key->bytes(), epoch));
        state.get<base::V5Paths>()->master_key_path = paths.master_key_path;  // the commands' paths
        register_court_sms_commands(table);
    }
    void TearDown() override {
        workbench::WorkbenchSurfaceRegistry::shared().remove(window);
        CourtRegistrationTest::TearDown();
    }
    std::expected<bool, std::string> cancel(const std::string& from, const std::string& r) {
        return cancel_court_delivery_confirmation(database().pool(), paths.master_key_path, from, r);
    }
    // Joins the state and the cancel time, with '-' for NULL, so one comparison shows that a
    // refused cancel changed neither.
    std::string row_state() {
        return text("SELECT state || '|' || COALESCE(cancelled_at, '-') FROM court_delivery_confirmations WHERE "
                    "confirmation_digest = " + q(digest));
    }
    std::string window, epoch, ref, digest;
};

// A cancel that does not apply answers false, not an error, and leaves the row pending. The test
// goes through malformed references, a foreign window and a changed surface epoch before the one
// cancel that succeeds.
TEST_F(CourtCancelTest, OnlyItsWindowUnderItsSurfaceCancelsOnce) {
    std::string upper = ref;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string with_g = ref;
    // The length stays at 64, so only the character test can refuse this one: g is not a hex
    // digit.
    with_g[10] = 'g';
    for (const auto& [label, from, r] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"63 digits", window, ref.substr(0, 63)},
             {"a g", window, with_g},
             {"upper case", window, upper},
             {"another window", "workbench-other", ref}}) {
        SCOPED_TRACE(label);
        auto got = cancel(from, r);
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(*got);
        EXPECT_EQ(row_state(), "pending|-");
    }
    // The window reloaded its workbench: a new surface epoch.
    workbench::WorkbenchSurfaceRegistry::shared().insert(window, {space, ws, principal, workbench::new_surface_epoch_value(), case_id, 2});
    // Window and reference are both right here; the new epoch alone makes the cancel miss, because
    // its digest differs from the stored one.
    EXPECT_FALSE(cancel(window, ref).value());
    EXPECT_EQ(row_state(), "pending|-");
    // Puts the original epoch back; without it the cancel through the command below would be
    // refused as well.
    workbench::WorkbenchSurfaceRegistry::shared().insert(window, {space, ws, principal, epoch, case_id, 2});

    // Through the command, from the window that showed it; twice.
    commands::CommandRequest request{"cancel_court_delivery_confirmation_v5",
                                     commands::CommandPayload::json({{"confirmationRef", ref}}), {}, window};
    auto first = commands::call_command(table, state, request);
    ASSERT_TRUE(first.ok()) << first.error()->text();
    EXPECT_EQ(*first.json(), true);
    EXPECT_TRUE(row_state().starts_with("cancelled|"));
    auto second = commands::call_command(table, state, request);
    ASSERT_TRUE(second.ok());
    // The row is no longer pending after the first call, so repeating the request is harmless and
    // reports that nothing was cancelled.
    EXPECT_EQ(*second.json(), false);
}

// With the key file gone, a malformed reference still answers false, which shows that its form is
// checked before the key is read. A well-formed one needs the key and gets the error, and the row
// stays pending in both cases.
TEST_F(CourtCancelTest, AnUnreadableKeyIsAnErrorAndAMalformedRefNeverReadsIt) {
    std::filesystem::remove(paths.master_key_path);
    EXPECT_FALSE(cancel(window, ref.substr(0, 63)).value());
    EXPECT_EQ(cancel(window, ref).error(), "court_delivery_confirmation_key_unavailable");
    EXPECT_EQ(row_state(), "pending|-");
}

}  // namespace
}  // namespace qm::court_sms
