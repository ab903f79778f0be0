/*
 * Tests the redeeming of court delivery confirmations, from the reference down to the stored
 * attachments, against a fake platform on the loopback and a test database. The first three tests
 * cover the held SMS, the inbox folder and the change check by themselves. The others share a
 * fixture: seed() writes a pending confirmation, intake() redeems it through the real command
 * function, and row() and approved_refs() read back what the database kept. The window registry
 * and the map of held SMS belong to the whole process, so window labels and ingress ids are drawn
 * at random. Refusals are checked by their code and by what they leave behind.
 */
#include "enforcement/court_sms/intake.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/core/ids.h"
#include "enforcement/court_sms/cancel.h"
#include "enforcement/court_sms/commands.h"
#include "enforcement/court_sms/confirmations.h"
#include "enforcement/court_sms/offer.h"
#include "enforcement/court_sms/private_states.h"
#include "foundation/credentials/master_key.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "fakes/fake_court_platform.h"
#include "workspace/workbench/surface_registry.h"
#include "workspace/workspace_attachments/attachment_test_support.h"
#include "workspace/workspace_attachments/court_delivery.h"

namespace qm::court_sms {
namespace {

namespace fs = std::filesystem;
using testing::FakeCourtPlatform;

const std::string kSms = "【北京市朝阳区人民法院】（2024）京0105民初 12345号 https://zxfw.court.test/zxfw/?qdbh=Q1&sdbh=S1&sdsin=X1";

// The status is left at the fake's default; tests that need a failing document set 503 themselves.
FakeCourtPlatform::Answer pdf(std::string body) {
    FakeCourtPlatform::Answer a;
    a.body = std::move(body);
    a.content_type = "application/pdf";
    return a;
}

std::string entry(const std::string& name, const std::string& path) {
    return R"({"c_wsmc":")" + name + R"(","c_wjgs":"pdf","wjlj":"https://files.court.test)" + path +
           R"(","c_wsbh":")" + name + R"("})";
}

TEST(CourtDeliveryPrivateStatesTest, PutReplacesTakeRemovesDiscardDrops) {
    auto& states = CourtDeliveryPrivateStates::shared();
    // The map is shared by the process, so a fresh id keeps this test apart from entries of the
    // others.
    const std::string id = random_hex_token(16);
    EXPECT_FALSE(states.take(id));
    states.put(id, "first");
    states.put(id, "second");
    // The second put replaced the first, and the take emptied the entry, so the next take finds
    // nothing.
    EXPECT_EQ(states.take(id).value_or(""), "second");
    EXPECT_FALSE(states.take(id));
    states.put(id, "third");
    states.discard(id);
    EXPECT_FALSE(states.take(id));
}

// Each refused id breaks one rule: 31 digits are one too few, 31 digits and a "g" have the length
// but not the alphabet, and 32 dots or a leading "../" would mean something in a path. The last id
// has exactly 32 digits, half of them upper-case letters, and is accepted.
TEST(CourtDeliveryInboxTest, OnlyALongHexIdentityNamesAFolderInsideTheDataFolder) {
    const fs::path root = fs::temp_directory_path() / ("qm-court-inbox-" + core::new_uuid_v4());
    base::V5Paths paths;
    paths.v5_dir = root / "v5";
    fs::create_directories(paths.v5_dir);
    for (const auto& [id, code] : std::vector<std::pair<std::string, std::string>>{
             {std::string(31, 'a'), "court_delivery_managed_identity_invalid"},
             {std::string(31, 'a') + "g", "court_delivery_managed_identity_invalid"},
             {std::string(32, '.') , "court_delivery_managed_identity_invalid"},
             {"../" + std::string(32, 'a'), "court_delivery_managed_identity_invalid"},
             {std::string(16, 'A') + std::string(16, '0'), ""}}) {
        SCOPED_TRACE(id);
        auto got = resolve_court_delivery_inbox(paths, id);
        if (code.empty()) {
            ASSERT_TRUE(got) << got.error();
            // The folder did not exist before, so this also shows that resolving an id creates it.
            EXPECT_TRUE(fs::is_directory(*got));
            // The id must be a direct child of the inbox folder, not a path with further levels.
            EXPECT_EQ(got->parent_path().filename(), std::string(workspace_attachments::kCourtDeliveryInbox));
        } else {
            EXPECT_EQ(got.error(), code);
        }
    }
    fs::remove_all(root);
}

TEST(CourtDeliveryChangeTest, AnotherDeliveryOrAnotherDocumentSetIsAChange) {
    CourtSmsPreview shown;
    shown.delivery_ref = std::string(64, 'd');
    shown.docs = {{std::string(64, 'a'), "判决书", "application/pdf"}, {std::string(64, 'b'), "回证", "application/pdf"}};
    // The digest is computed from the documents as shown, the way the confirmation would have
    // stored it.
    std::vector<ApprovedCourtDocument> set;
    for (const auto& d : shown.docs) set.push_back({d.document_ref, d.display_name, d.media_type});
    CourtDeliveryConfirmation c;
    c.delivery_ref = shown.delivery_ref;
    c.document_set_digest = court_document_set_digest(set);

    // Same documents in another order: the set digest must not depend on the order in which the
    // platform lists them.
    CourtSmsPreview reordered = shown;
    std::swap(reordered.docs[0], reordered.docs[1]);
    CourtSmsPreview renamed = shown;
    // The reference stays and only the name changes, which is still a change, because the lawyer
    // approved what was displayed.
    renamed.docs[1].display_name = "送达回证";
    CourtSmsPreview removed = shown;
    removed.docs.pop_back();
    CourtSmsPreview other = shown;
    // Keeps the documents as they are, so only the delivery reference can be what makes the
    // difference.
    other.delivery_ref = std::string(64, 'e');
    for (const auto& [label, preview, code] : std::vector<std::tuple<std::string, CourtSmsPreview, std::string>>{
             {"same", shown, ""},
             {"reordered", reordered, ""},
             {"renamed", renamed, "court_delivery_document_set_changed"},
             {"removed", removed, "court_delivery_document_set_changed"},
             {"another delivery", other, "court_delivery_changed"}}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(detect_court_delivery_change(preview, c).value_or(""), code);
    }
}

// A litigation case workspace with its user conversation, the conversation's
// session and a running run; the window that shows the workspace; the court
// platform on the loopback fake serving two documents.
class CourtIntakeTest : public workspace_attachments::testing::AttachmentFixture {
protected:
    // Builds everything the claim checks before the platform is touched: key, case, workspace,
    // conversation, session, run and window. Taking one of them away later is how the tests reach
    // a particular refusal.
    void SetUp() override {
        AttachmentFixture::SetUp();
        ASSERT_TRUE(fake_.ok());
        paths.v5_dir = dir.path() / "v5";
        fs::create_directories(paths.v5_dir);
        paths.master_key_path = dir.path() / "credentials" / "master-key.v1";
        fs::create_directories(paths.master_key_path.parent_path());
        ASSERT_TRUE(credentials::ensure_master_key(paths.master_key_path));
        auto key = credentials::load_master_key(paths.master_key_path);
        ASSERT_TRUE(key);
        // The tests keep their own copy of the key to compute the same digests as the command,
        // which loads the key from the file each time.
        key_.assign(key->bytes().begin(), key->bytes().end());
        *state.get<base::V5Paths>() = paths;

        case_id = insert_case("litigation");
        ws = committed_workspace(workbench::WorkspaceScope::for_case(case_id));
        // Revision 2 appears here, in show_surface() and in seed(). The three must agree,
        // otherwise an intake ends in a stale surface or a stale scope before it reaches what a
        // test is about.
        unguarded("case_domain_revisions", "INSERT OR REPLACE INTO case_domain_revisions VALUES (" + q(case_id) + ", " +
                                               q(space) + ", 2, 'a')");
        // The claim accepts only workspaces with the purpose 'user', so it is set here explicitly.
        unguarded("workbench_workspaces", "UPDATE workbench_workspaces SET workspace_purpose = 'user' WHERE id = " + q(ws));
        conversation = "conv-" + core::new_uuid_v4();
        session = "sess-" + core::new_uuid_v4();
        run = "run-" + core::new_uuid_v4();
        unguarded("workbench_conversations",
                  "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, purpose, created_at, "
                  "updated_at) VALUES (" + q(conversation) + ", " + q(space) + ", " + q(ws) + ", '新对话 1', 'user', 'a', 'a')");
        unguarded("agent_sessions", "INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, "
                                    "created_at, updated_at) VALUES (" + q(session) + ", " + q(space) + ", " +
                                        q(conversation) + ", 'active', 4, 'a', 'a')");
        // This link makes the session belong to exactly one live user conversation of the
        // workspace, which the scope query counts.
        unguarded("workbench_conversation_sessions",
                  "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
                  "VALUES (" + q(conversation) + ", " + q(session) + ", 0, 'a')");
        // The state matters: the scope query takes only runs that are 'accepted' or 'running'.
        unguarded("agent_runs", "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, "
                                "capability_snapshot_id, envelope_json, state, created_at, updated_at) VALUES (" +
                                    q(run) + ", " + q(space) + ", " + q(principal) + ", " + q(session) +
                                    ", 'cap', '{}', 'running', 'a', 'a')");

        window = "workbench-" + core::new_uuid_v4();
        epoch = workbench::new_surface_epoch_value();
        show_surface(epoch);

        auto& n = services.court.network;
        n.platform_host = FakeCourtPlatform::kPlatformHost;
        n.storage_host = FakeCourtPlatform::kStorageHost;
        n.overrides.resolve_map = {{FakeCourtPlatform::kPlatformHost, "198.18.0.5"},
                                   {FakeCourtPlatform::kStorageHost, "198.18.0.6"}};
        for (const char* a : {"198.18.0.5", "198.18.0.6"})
            n.overrides.connect_map.emplace_back(std::string(a) + ":443", "127.0.0.1:" + std::to_string(fake_.port()));
        n.overrides.ca_file = fake_.ca_file();
        services.court.log = [](std::string) {};
        // Without this port no attachment can be registered; one test sets it to null for that
        // reason.
        services.extraction = port.get();

        fake_.script_list_json(list_body);
        fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/1.pdf", pdf("%PDF-1.7 judgment"));
        fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/2.pdf", pdf("%PDF-1.7 receipt"));
        // The listing the confirmation is built from comes from the same code the intake uses, so
        // the references and digests of both sides match as long as the fake's answer stays the
        // same.
        auto listed = list_court_sms_documents(kSms, services.court);
        ASSERT_TRUE(listed);
        listing = *listed;
        ASSERT_EQ(listing.summaries.size(), 2u);
    }
    void TearDown() override {
        // The registry outlives the test, so a window left in it would still count as showing a
        // workspace when the next test runs.
        workbench::WorkbenchSurfaceRegistry::shared().remove(window);
        AttachmentFixture::TearDown();
    }

    void unguarded(const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(database(), table, sql, true);
    }
    // Inserting under the same label replaces the earlier surface. Passing a new epoch plays a
    // reload of the window, and passing `epoch` restores the original.
    void show_surface(const std::string& e) {
        workbench::WorkbenchSurfaceRegistry::shared().insert(window, {space, ws, principal, e, case_id, 2});
    }

    // A pending confirmation of the listed delivery, written as the intake
    // writes its retry, with the raw SMS held for it.
    std::string seed(std::optional<std::vector<CourtDocumentSummary>> approved = std::nullopt,
                     core::SystemTime created = core::system_clock_instance().now()) {
        // `approved` can name fewer documents than the listing, but the set digest below always
        // covers all of them, as it does for a retry made by the intake.
        CourtDeliveryConfirmation scope;
        scope.data_space_id = space;
        scope.workspace_id = ws;
        scope.case_file_id = case_id;
        scope.session_id = session;
        scope.run_id = run;
        scope.principal_id = principal;
        scope.case_scope_revision = 2;
        scope.delivery_ref = listing.delivery_ref;
        std::vector<ApprovedCourtDocument> set;
        for (const auto& s : listing.summaries) set.push_back({s.document_ref, s.display_name, s.media_type});
        scope.document_set_digest = court_document_set_digest(set);
        // Every confirmation seeded in one test shares this ingress id, so a new seed also renews
        // the held SMS after an earlier intake has taken it.
        scope.managed_ingress_id = ingress;
        scope.surface_window_label = window;
        scope.surface_epoch_digest = surface_epoch_digest(key_, epoch);
        const std::string ref = random_hex_token(32);
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        // Only the digest goes into the table; the reference returned to the test is the sole way
        // to redeem the row.
        EXPECT_TRUE(insert_pending_court_delivery_confirmation(
            txn->conn(), scope, confirmation_digest(key_, ref), core::format_rfc3339(created),
            core::format_rfc3339(created + kCourtConfirmationLifetime), approved.value_or(listing.summaries)));
        EXPECT_TRUE(txn->commit());
        CourtDeliveryPrivateStates::shared().put(ingress, kSms);
        return ref;
    }
    CourtDeliveryIngressOutcome intake(const std::string& ref, std::optional<std::string> from = std::nullopt,
                                       const core::Clock& clock = core::system_clock_instance()) {
        fake_.script_list_json(list_body, list_status);  // the platform is asked again on each redeem
        return confirm_court_delivery_ingress(database().pool(), paths, from.value_or(window), ref, services, clock);
    }
    // State and result in one string, with "-" for no result yet: "pending|-" before a claim,
    // "completed|partial" after an intake that got only part.
    std::string row(const std::string& ref) {
        return text("SELECT state || '|' || COALESCE(result_status, '-') FROM court_delivery_confirmations WHERE "
                    "confirmation_digest = " + q(confirmation_digest(key_, ref)));
    }
    // Joined with commas, so a confirmation of a single document gives exactly that document's
    // reference.
    std::string approved_refs(const std::string& ref) {
        return text("SELECT COALESCE(group_concat(document_ref, ','), '') FROM court_delivery_approved_documents "
                    "WHERE confirmation_digest = " + q(confirmation_digest(key_, ref)));
    }
    fs::path inbox() const { return paths.v5_dir / std::string(workspace_attachments::kCourtDeliveryInbox) / ingress; }

    FakeCourtPlatform fake_;
    // Changed by tests to make the platform answer differently at the redeem than it did in
    // SetUp(), when the listing was taken.
    std::string list_body = R"({"code":200,"data":[)" + entry("民事判决书", "/d/1.pdf") + "," + entry("送达回证", "/d/2.pdf") + "]}";
    int list_status = 200;
    CourtIntakeServices services;
    CourtSmsListing listing;
    std::vector<unsigned char> key_;
    std::string case_id, ws, conversation, session, run, window, epoch;
    // 16 bytes make 32 hexadecimal digits, the shortest id the inbox accepts.
    const std::string ingress = random_hex_token(16);
};

TEST_F(CourtIntakeTest, ApprovedDocumentsBecomeAttachmentsOnceAndTheConfirmationCloses) {
    const std::string ref = seed();
    // The outcome is checked as JSON, since that is the form the caller of the command receives.
    const auto outcome = intake(ref);
    const core::Json j = ingress_outcome_to_json(outcome);
    EXPECT_EQ(j["status"], "succeeded");
    EXPECT_TRUE(j["reasonCode"].is_null());
    // The retry fields are left out altogether when there is no retry, while reasonCode is present
    // and null.
    EXPECT_FALSE(j.contains("retryConfirmationRef"));
    ASSERT_EQ(j["items"].size(), 2u);
    for (const auto& item : j["items"]) {
        EXPECT_TRUE(item["attachmentId"].is_string()) << item.dump();
        // True even for documents that were attached: it says only that the download succeeded,
        // and the attachment id keeps them out of a retry.
        EXPECT_EQ(item["retryable"], true);
    }
    EXPECT_EQ(j["items"][0]["displayName"], "民事判决书");
    EXPECT_EQ(row(ref), "completed|succeeded");
    EXPECT_EQ(text("SELECT count(*) FROM workspace_attachments WHERE origin_kind = 'court_delivery' AND workspace_id = " +
                   q(ws) + " AND managed_ingress_ref = " + q(ingress)),
              "2");
    // Each comparison adds 0 or 1, so this counts the PDFs the download left in the inbox.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(inbox())) files += e.path().extension() == ".pdf";
    EXPECT_EQ(files, 2u);
    // The raw SMS left with the claim; a second redeem is a replay that asks
    // the platform nothing.
    EXPECT_FALSE(CourtDeliveryPrivateStates::shared().take(ingress));
    // An unchanged count of list requests shows that the replay was refused at the claim, before
    // the SMS or the platform was used.
    const int lists = fake_.list_requests();
    const auto again = intake(ref);
    EXPECT_EQ(again.status, "rejected");
    EXPECT_EQ(again.reason_code.value_or(""), "confirmation_replayed");
    EXPECT_EQ(fake_.list_requests(), lists);
}

// Both threads pass the format check and load the key; the write transaction of the claim decides
// between them. Whether the loser finds the row consumed or already completed, it isn't pending
// and the code is the same.
TEST_F(CourtIntakeTest, TwoRedeemsAtOnceClaimOnce) {
    const std::string ref = seed();
    CourtDeliveryIngressOutcome a, b;
    std::thread t1([&] { a = intake(ref); }), t2([&] { b = intake(ref); });
    t1.join();
    t2.join();
    // Which thread wins is not fixed, so the two results are compared without regard to order.
    std::multiset<std::string> statuses = {a.status, b.status};
    EXPECT_EQ(statuses, (std::multiset<std::string>{"rejected", "succeeded"}));
    const auto& loser = a.status == "rejected" ? a : b;
    EXPECT_EQ(loser.reason_code.value_or(""), "confirmation_replayed");
    EXPECT_EQ(row(ref), "completed|succeeded");
}

TEST_F(CourtIntakeTest, RefusalsBeforeTheClaimLeaveItPending) {
    const std::string ref = seed();
    // The digest is taken over the characters of the reference as given. The upper-case form
    // passes the format check but yields another digest, and so no row.
    std::string upper = ref;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first two fail on the form of the reference and the next three are well formed but
    // unknown. A 65-digit reference belongs to the latter: the form check lets it through and the
    // lookup finds nothing. The last is a real reference sent from the wrong window.
    for (const auto& [label, r, from, code] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"63 digits", ref.substr(0, 63), window, "confirmation_ref_invalid"},
             {"not hex", std::string(63, 'a') + "g", window, "confirmation_ref_invalid"},
             {"never issued", random_hex_token(32), window, "confirmation_not_found"},
             {"upper case", upper, window, "confirmation_not_found"},
             {"longer", ref + "0", window, "confirmation_not_found"},
             {"another window", ref, "workbench-other", "confirmation_surface_scope_stale"}}) {
        SCOPED_TRACE(label);
        const auto got = intake(r, from);
        EXPECT_EQ(got.status, "rejected");
        EXPECT_EQ(got.reason_code.value_or(""), code);
        EXPECT_TRUE(got.items.empty());
    }
    // The window reloaded its workbench (or the program restarted): a new epoch.
    show_surface(workbench::new_surface_epoch_value());
    EXPECT_EQ(intake(ref).reason_code.value_or(""), "confirmation_surface_scope_stale");
    show_surface(epoch);
    // A case write moved the revision on while the window kept its surface.
    unguarded("case_domain_revisions", "UPDATE case_domain_revisions SET current_revision = 3 WHERE case_file_id = " + q(case_id));
    // The window still holds revision 2 like the confirmation, so the surface check passes and it
    // is the scope query that finds 3.
    EXPECT_EQ(intake(ref).reason_code.value_or(""), "confirmation_scope_stale");
    unguarded("case_domain_revisions", "UPDATE case_domain_revisions SET current_revision = 2 WHERE case_file_id = " + q(case_id));
    // The run ended.
    unguarded("agent_runs", "UPDATE agent_runs SET state = 'completed' WHERE id = " + q(run));
    // A completed run drops out of the join, so there is no row to compare and the scope counts as
    // inactive.
    EXPECT_EQ(intake(ref).reason_code.value_or(""), "confirmation_scope_inactive");

    // After nine refusals the row is untouched, no document has been requested and the SMS is
    // still held, so a correct redeem would still go through.
    EXPECT_EQ(row(ref), "pending|-");
    EXPECT_EQ(fake_.all_document_requests(), 0);
    EXPECT_EQ(CourtDeliveryPrivateStates::shared().take(ingress).value_or(""), kSms);
}

// The same time is used for the seed and for the clock, which puts the redeem exactly 300 seconds
// after the start and so on the boundary, where it is already refused.
TEST_F(CourtIntakeTest, AtItsExpiryTimeItIsExpiredAndItsSmsDropped) {
    const auto created = core::system_clock_instance().now();
    const std::string ref = seed(std::nullopt, created);
    core::ManualClock at_expiry(created + kCourtConfirmationLifetime);
    const auto got = intake(ref, std::nullopt, at_expiry);
    EXPECT_EQ(got.reason_code.value_or(""), "confirmation_expired");
    // Expiry is judged from the time and not written down, so the row keeps its pending state
    // although it can't be redeemed any more.
    EXPECT_EQ(row(ref), "pending|-");
    EXPECT_FALSE(CourtDeliveryPrivateStates::shared().take(ingress));
}

TEST_F(CourtIntakeTest, AfterTheClaimARefusalClosesItAsFailed) {
    struct Case {
        std::string label;
        std::function<void()> change;
        std::string code;
    };
    // The changes add up, so the order matters: list_body stays short after the first case and
    // list_status stays 503 after the second. Each later case is refused at an earlier step, the
    // 503 before any documents are compared and the missing SMS before the platform is asked.
    const std::vector<Case> cases = {
        {"a document removed",
         [this] { list_body = R"({"code":200,"data":[)" + entry("民事判决书", "/d/1.pdf") + "]}"; },
         "court_delivery_document_set_changed"},
        {"platform fails", [this] { list_status = 503; }, "court_delivery_refresh_failed"},
        {"sms gone", [this] { CourtDeliveryPrivateStates::shared().discard(ingress); },
         "confirmation_private_state_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new confirmation each time, because the one before was claimed and closed and its SMS
        // taken from the map.
        const std::string ref = seed();
        c.change();
        const auto got = intake(ref);
        EXPECT_EQ(got.status, "rejected");
        EXPECT_EQ(got.reason_code.value_or(""), c.code);
        EXPECT_EQ(row(ref), "completed|failed");
    }
    // All three refusals fall before the download, so no document was requested and nothing
    // attached.
    EXPECT_EQ(fake_.all_document_requests(), 0);
    EXPECT_EQ(text("SELECT count(*) FROM workspace_attachments WHERE workspace_id = " + q(ws)), "0");
}

TEST_F(CourtIntakeTest, AFailedDocumentGetsARetryOfItsOwnThatLivesFiveMinutes) {
    FakeCourtPlatform::Answer unavailable;
    unavailable.status = 503;
    // Only the document's own address fails. The list still names both documents, so the change
    // check passes and the failure comes up in the download.
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/2.pdf", unavailable);
    const std::string ref = seed();
    const auto first = intake(ref);
    EXPECT_EQ(first.status, "partial");
    ASSERT_EQ(first.items.size(), 2u);
    // Attached documents come first in the outcome and failed ones after them, so index 1 is the
    // one that got the 503.
    EXPECT_TRUE(first.items[0].attachment_id);
    EXPECT_FALSE(first.items[1].attachment_id);
    EXPECT_EQ(first.items[1].reason_code.value_or(""), "http_status");
    ASSERT_TRUE(first.retry_confirmation_ref && first.retry_expires_at);
    // The first confirmation is closed with its partial result; the retry is a separate row with a
    // reference of its own.
    EXPECT_EQ(row(ref), "completed|partial");
    const std::string retry = *first.retry_confirmation_ref;
    EXPECT_EQ(row(retry), "pending|-");
    // One reference and no comma: the document already attached is not approved a second time.
    EXPECT_EQ(approved_refs(retry), first.items[1].document_ref);
    const auto expires = core::parse_rfc3339(*first.retry_expires_at);
    ASSERT_TRUE(expires);

    // 300 seconds later it has expired; before that it takes just the one.
    core::ManualClock late(*expires);
    EXPECT_EQ(intake(retry, std::nullopt, late).reason_code.value_or(""), "confirmation_expired");
    EXPECT_EQ(row(retry), "pending|-");
}

TEST_F(CourtIntakeTest, ARetryRedeemedInTimeTakesOnlyTheFailedDocument) {
    FakeCourtPlatform::Answer unavailable;
    unavailable.status = 503;
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/2.pdf", unavailable);
    // The seed approves both documents, so this first intake attaches one and leaves a retry for
    // the other.
    const auto first = intake(seed());
    ASSERT_TRUE(first.retry_confirmation_ref);
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/2.pdf", pdf("%PDF-1.7 receipt"));
    const int judgment_requests = fake_.document_requests("/d/1.pdf");
    // The platform still lists both documents and the retry's digest covers both, so nothing
    // counts as changed. The approved row then narrows the listing to the second one.
    const auto second = intake(*first.retry_confirmation_ref);
    EXPECT_EQ(second.status, "succeeded");
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_EQ(second.items[0].display_name, "送达回证");
    // The judgment is not fetched again, which an attachment count alone would not show.
    EXPECT_EQ(fake_.document_requests("/d/1.pdf"), judgment_requests);
    // One attachment from each intake, both under the same ingress id.
    EXPECT_EQ(text("SELECT count(*) FROM workspace_attachments WHERE managed_ingress_ref = " + q(ingress)), "2");
}

TEST_F(CourtIntakeTest, RegistrationsThatFailAreRetryableAndTheirCodeIsNotShown) {
    // Both downloads succeed and only the registration has nothing to work with, so the failure
    // falls after the files are in the inbox.
    services.extraction = nullptr;
    const auto got = intake(seed());
    EXPECT_EQ(got.status, "failed");
    ASSERT_EQ(got.items.size(), 2u);
    for (const auto& item : got.items) {
        EXPECT_EQ(item.status, "failed");
        // The item shows this general code and not the error text that the registration step was
        // given.
        EXPECT_EQ(item.reason_code.value_or(""), "attachment_registration_failed");
        EXPECT_TRUE(item.retryable);
    }
    ASSERT_TRUE(got.retry_confirmation_ref);
    EXPECT_EQ(text("SELECT count(*) FROM court_delivery_approved_documents WHERE confirmation_digest = " +
                   q(confirmation_digest(key_, *got.retry_confirmation_ref))),
              "2");
}

// Both documents answer with status 200-style content of the wrong type, a failure that another
// attempt would not change, so both items come back as not retryable.
TEST_F(CourtIntakeTest, NothingRetryableLeavesNoRetryAndNoCode) {
    FakeCourtPlatform::Answer word;
    word.body = "PK not a pdf";
    word.content_type = "application/msword";
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/1.pdf", word);
    fake_.set_document(FakeCourtPlatform::kStorageHost, "/d/2.pdf", word);
    const auto got = intake(seed());
    EXPECT_EQ(got.status, "failed");
    for (const auto& item : got.items) EXPECT_FALSE(item.retryable) << item.reason_code.value_or("");
    EXPECT_FALSE(got.retry_confirmation_ref);
    // No code, because no retry was tried. A code here would say that one was due and could not be
    // made.
    EXPECT_FALSE(got.reason_code);
}

// Goes through the command table, so the payload field, the window label of the request and the
// JSON answer are tested along with the intake.
TEST_F(CourtIntakeTest, TheCommandAnswersTheOutcomeAndCancelDropsTheHeldSms) {
    register_court_sms_commands(table);
    const std::string ref = seed();
    commands::CommandRequest bad{"confirm_court_delivery_ingress_v5",
                                 commands::CommandPayload::json({{"confirmationRef", ref.substr(0, 63)}}), {}, window};
    auto answer = commands::call_command(table, state, bad);
    ASSERT_TRUE(answer.ok()) << answer.error()->text();
    // Compared as text, which fixes the order of the fields, the empty item list and the absence
    // of retry fields for a refusal.
    EXPECT_EQ(answer.json()->dump(), R"({"status":"rejected","reasonCode":"confirmation_ref_invalid","items":[]})");

    // Cancelling uses the same window and key file as a redeem and also removes the held SMS.
    auto cancelled = cancel_court_delivery_confirmation(database().pool(), paths.master_key_path, window, ref);
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_FALSE(CourtDeliveryPrivateStates::shared().take(ingress));
    commands::CommandRequest redeem{"confirm_court_delivery_ingress_v5",
                                    commands::CommandPayload::json({{"confirmationRef", ref}}), {}, window};
    answer = commands::call_command(table, state, redeem);
    ASSERT_TRUE(answer.ok());
    // The cancelled row is still found by its digest, so the answer is not
    // "confirmation_not_found", nor the code for a replay.
    EXPECT_EQ((*answer.json())["reasonCode"], "confirmation_cancelled");
}

TEST_F(CourtIntakeTest, TheSurfaceCheckComparesEveryBoundField) {
    // Only the fields the surface check compares are filled; no row is stored, since the check
    // works on the registry and the key.
    CourtDeliveryConfirmation c;
    c.data_space_id = space;
    c.workspace_id = ws;
    c.principal_id = principal;
    c.case_file_id = case_id;
    c.case_scope_revision = 2;
    c.surface_epoch_digest = surface_epoch_digest(key_, epoch);
    EXPECT_TRUE(verify_court_delivery_surface(window, c, key_));
    EXPECT_FALSE(verify_court_delivery_surface("workbench-none", c, key_));
    // Each change alters a single field of a fresh copy, so a field left out of the comparison
    // would show as an unexpected true. Flipping the lowest bit of the digest's first character,
    // '0' to '1' for instance, keeps its length and changes just one place.
    for (const auto& change : std::vector<std::function<void(CourtDeliveryConfirmation&)>>{
             [](auto& x) { x.data_space_id += "x"; }, [](auto& x) { x.workspace_id += "x"; },
             [](auto& x) { x.principal_id += "x"; }, [](auto& x) { x.case_file_id += "x"; },
             [](auto& x) { x.case_scope_revision = 3; }, [](auto& x) { x.surface_epoch_digest[0] ^= 1; }}) {
        CourtDeliveryConfirmation other = c;
        change(other);
        EXPECT_FALSE(verify_court_delivery_surface(window, other, key_));
    }
    // A finalize of a row no longer consumed is a conflict.
    EXPECT_EQ(finalize_court_delivery_confirmation(database().pool(), std::string(64, '0'), "failed", workbench::testing::kT).error(),
              "confirmation_finalize_conflict");
}

// The agent's intake could not fetch one document: the one window showing
// the case is asked, the lawyer's redeem brings in just that document, and
// the run's wait ends with it. Anywhere else nothing is offered.
TEST_F(CourtIntakeTest, AnOfferGoesToTheOneWindowShowingTheCaseAndItsRedeemTakesOnlyThatDocument) {
    const CourtRunScope scope{space, ws, case_id, session, run, principal};
    // Stands for the one document the agent's own intake could not fetch; the listing passed along
    // still holds both.
    const std::vector<CourtDocumentSummary> second{listing.summaries[1]};
    const auto now = core::system_clock_instance().now();
    auto offer = [&](const std::vector<CourtDocumentSummary>& docs) {
        return offer_court_delivery_confirmation(database().pool(), scope, listing, docs, "(2024)京0105民初12345号",
                                                 "exact", kSms, key_, now);
    };
    const std::string twin = "workbench-" + core::new_uuid_v4();
    auto& surfaces = workbench::WorkbenchSurfaceRegistry::shared();
    // Each row makes one change, expects the refusal named in its first field and undoes the
    // change, so the next row starts from a working setup. The stale surface shows revision 1
    // where the case is at 2.
    for (const auto& [why, change, undo] :
         std::vector<std::tuple<std::string, std::function<void()>, std::function<void()>>>{
             {"nothing_to_retry", [] {}, [] {}},
             {"several_windows", [&] { surfaces.insert(twin, {space, ws, principal, epoch, case_id, 2}); },
              [&] { surfaces.remove(twin); }},
             {"surface_stale", [&] { surfaces.insert(window, {space, ws, principal, epoch, case_id, 1}); },
              [&] { show_surface(epoch); }},
             {"no_window", [&] { surfaces.remove(window); }, [&] { show_surface(epoch); }},
             {"scope_inactive", [&] { unguarded("agent_runs", "UPDATE agent_runs SET state = 'completed' WHERE id = " + q(run)); },
              [&] { unguarded("agent_runs", "UPDATE agent_runs SET state = 'running' WHERE id = " + q(run)); }}}) {
        SCOPED_TRACE(why);
        change();
        const auto refused = offer(why == "nothing_to_retry" ? std::vector<CourtDocumentSummary>{} : second);
        EXPECT_EQ(refused ? std::string("offered") : refused.error(), why);
        undo();
    }
    // Refused offers leave no row behind, whichever condition stopped them.
    EXPECT_EQ(text("SELECT count(*) FROM court_delivery_confirmations WHERE workspace_id = " + q(ws)), "0");

    const auto made = offer(second);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->window_label, window);
    const core::Json prompt = workbench_events::workbench_event_json(
        workbench_events::CourtDeliveryConfirmationEvent{run, session, made->prompt});
    EXPECT_EQ(prompt["kind"], "court-delivery-confirmation");
    EXPECT_EQ(prompt["control"]["documents"].size(), 1u);
    EXPECT_EQ(prompt["control"]["documents"][0]["displayName"], "送达回证");
    EXPECT_EQ(prompt["control"]["requiresUserConfirmation"], true);
    // The expiry derives from the time handed to the offer, so it can be compared exactly.
    EXPECT_EQ(prompt["control"]["expiresAt"], core::format_rfc3339(now + kCourtConfirmationLifetime));
    const std::string ref = made->prompt.confirmation_ref;
    ASSERT_EQ(ref.size(), 64u);
    EXPECT_EQ(row(ref), "pending|-");
    EXPECT_EQ(approved_refs(ref), listing.summaries[1].document_ref);
    // Asked once at the time of the offer and once 300 seconds later: like the redeem, the query
    // treats the expiry time itself as closed.
    EXPECT_TRUE(court_delivery_offer_open(database().pool(), space, made->managed_ingress_id, now));
    EXPECT_FALSE(court_delivery_offer_open(database().pool(), space, made->managed_ingress_id,
                                           now + kCourtConfirmationLifetime));

    // Redeemed in the window that was asked: only the second document comes in.
    fake_.script_list_json(list_body);
    // The reference came from the offer and not from seed(), so this joins the two halves: the row
    // and the held SMS the offer left must be enough for the intake.
    const auto outcome = confirm_court_delivery_ingress(database().pool(), paths, window, ref, services);
    EXPECT_EQ(outcome.status, "succeeded");
    ASSERT_EQ(outcome.items.size(), 1u);
    EXPECT_EQ(outcome.items[0].display_name, "送达回证");
    EXPECT_TRUE(outcome.items[0].attachment_id);
    EXPECT_EQ(row(ref), "completed|succeeded");
    // The same time at which it was open before, so it is the redeem that closed it and not the
    // clock.
    EXPECT_FALSE(court_delivery_offer_open(database().pool(), space, made->managed_ingress_id, now));
    // With nothing left open the run's wait returns at once.
    wait_for_court_delivery_offer(database().pool(), space, made->managed_ingress_id, core::system_clock_instance(),
                                  core::CancelToken::never());

    // Another offer, let go by the lawyer: the wait ends too.
    const auto declined = offer(second);
    ASSERT_TRUE(declined);
    auto cancelled = cancel_court_delivery_confirmation(database().pool(), paths.master_key_path, window,
                                                        declined->prompt.confirmation_ref);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(*cancelled);
    // Declining drops the SMS at once instead of keeping it until the offer would have expired.
    EXPECT_FALSE(CourtDeliveryPrivateStates::shared().take(declined->managed_ingress_id));
    wait_for_court_delivery_offer(database().pool(), space, declined->managed_ingress_id,
                                  core::system_clock_instance(), core::CancelToken::never());
}

}  // namespace
}  // namespace qm::court_sms
