/*
 * Exercises the context load and the evaluation gate against a real test database. The fixture
 * builds a diligence project with a workspace and a conversation, and its helpers add playbooks,
 * source views and index cards and read the pins back. The tests cover the picked-card figures,
 * pins that outlive later versions, a race of two turns, a process killed around the commit, and a
 * refusal for each failing step. The kill test runs this same binary again as a child, which an
 * environment variable diverts during static initialisation.
 */
#include "desks/diligence_desk/diligence_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "case/materials/source_view_test_support.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/workspaces.h"

namespace qm::diligence_desk {
namespace {

using output_gates::DiligenceEvalGateDecision;
using output_gates::EvalAngleSource;
using workbench_messages::WorkbenchQuickAction;
using workbench_messages::WorkbenchTaskType;

// When set, it holds the child's orders as one '|'-separated string; when unset, the process runs
// its tests as usual.
constexpr const char* kPinKillEnv = "QM_DILIGENCE_PIN_KILL";

// Empty parts in the middle are kept, so "a||b" gives three parts, but a trailing separator adds
// no empty part at the end. The fields passed through here must not contain the separator
// themselves.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

// In the child: a turn that tells the parent once it has reached the chosen
// step of the pin and then waits there to be killed.
[[maybe_unused]] const bool pin_kill_child_ran = [] {
    // The initialiser of this constant runs before main, so a child with orders never gets as far
    // as running tests. Without the variable it returns at once.
    const char* order = std::getenv(kPinKillEnv);
    if (!order) return false;
    // The order of the fields must match the string the kill test builds before it starts the
    // child.
    const auto parts = split(order, '|');  // db, fd, step, space, workspace, conversation, case
    // The exit codes differ by cause, from 2 to 7. Any of them makes the parent's check for a
    // death by SIGKILL fail, and the status it prints tells which step went wrong.
    if (parts.size() != 7) std::_Exit(2);
    auto database = db::testing::open_test_pool(parts[0]);
    if (!database) std::_Exit(3);
    const int fd = std::atoi(parts[1].c_str());
    // The step travels as the number of its enumerator, cast back here; both sides are the same
    // binary, so the numbers agree.
    const auto stop_at = static_cast<DiligencePinStep>(std::atoi(parts[2].c_str()));
    DiligencePinHooks hooks;
    hooks.at = [&](DiligencePinStep step) {
        if (step != stop_at) return;
        // The byte tells the parent that the step has been reached. The endless pause then keeps
        // the process in that state, at `written` with its transaction still open, until the
        // signal arrives.
        if (::write(fd, "k", 1) != 1) std::_Exit(4);
        for (;;) ::pause();
    };
    // With the hook in place this call should not return. If it does, the chosen step was never
    // reached: 5 after a successful load, 6 after a refusal.
    auto r = load_diligence_context(*database, {parts[3], parts[4], parts[5], parts[6]}, hooks);
    std::_Exit(r ? 5 : 6);
}();

// A diligence project with its profile, a case workspace and one
// conversation in it.
class DiligenceContextTest : public materials::testing::SourceViewFixture {
public:
    // Open to the tables of cases below.
    using SourceViewFixture::database;
    using SourceViewFixture::exec;

    // The base fixture comes first, since it supplies the case and data space used below.
    // base_date is left NULL so that a test can see an absent text stay absent.
    void SetUp() override {
        SourceViewFixture::SetUp();
        exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
             "WHERE id = " + q(case_id));
        exec("INSERT INTO diligence_profile (case_id, data_space_id, target_name, deal_type, base_date, review_focus, "
             "created_at, updated_at) VALUES (" + q(case_id) + ", " + q(space) + ", '星河科技有限公司', '股权收购', "
             "NULL, '对外担保的合规性', " + q(kT) + ", " + q(kT) + ")");
        workspace = new_workspace();
        conversation = new_conversation(workspace);
    }

    // Wraps without escaping, so a value must not contain a single quote.
    static std::string q(const std::string& s) { return "'" + s + "'"; }

    // The scope ties the workspace to the fixture's case. A failed creation is reported by the
    // expectation and yields an empty id, so the caller goes on without dereferencing an error.
    std::string new_workspace() {
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        auto w = workbench::create_workbench_workspace(txn->conn(), "尽调台", space, principal,
                                                       workbench::WorkspaceScope::for_case(case_id));
        EXPECT_TRUE(w) << w.error().text();
        EXPECT_TRUE(txn->commit());
        return w ? w->id : std::string();
    }
    std::string new_conversation(const std::string& ws) {
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        auto c = workbench::insert_workbench_conversation(txn->conn(), principal, space, ws, "新对话",
                                                          workbench::ConversationPurpose::User);
        EXPECT_TRUE(c) << c.error().text();
        EXPECT_TRUE(txn->commit());
        return c ? c->id : std::string();
    }

    // The workspace's playbook ("团队做法"), saved `versions` times through
    // the document store; version n reads "团队做法第n版".
    std::string playbook(const std::string& ws, int versions, const std::string& kind = "diligence_playbook",
                         const std::string& scenario = "diligence") {
        // The document is created through the store and then given its kind and scenario by a
        // direct update, which lets tests build overlays that the lookup must pass over. The
        // creating transaction is committed before save_playbook opens its own. With `versions` at
        // 0 the document exists but has never been saved.
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        auto d = workbench::create_workbench_document(txn->conn(), {space, ws, "团队做法", principal});
        EXPECT_TRUE(d) << d.error().text();
        EXPECT_TRUE(txn->commit());
        const std::string id = d ? d->id : std::string();
        exec("UPDATE workbench_documents SET kind = " + q(kind) + ", scenario = " + q(scenario) + " WHERE id = " + q(id));
        for (int v = 1; v <= versions; ++v) save_playbook(id, "团队做法第" + std::to_string(v) + "版");
        return id;
    }
    void save_playbook(const std::string& document, const std::string& body) {
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        // The current revision is read anew for every save, so the helper works however many saves
        // came before it.
        const int64_t revision = scalar("SELECT revision FROM workbench_documents WHERE id = " + q(document));
        auto saved = workbench::save_workbench_document_version(
            txn->conn(), {space, document, revision, body, principal, std::nullopt, std::nullopt});
        EXPECT_TRUE(saved) << saved.error().text();
        EXPECT_TRUE(txn->commit());
    }

    // "document|revision" of the conversation's pin, "" when it has none.
    std::string pin_of(const std::string& conv) {
        // A missing document with revision 1 reads "|1", and a document without a revision reads
        // as the bare id, so half-filled pins can be told apart from complete ones.
        return text("SELECT COALESCE(playbook_document_id, '') || CASE WHEN playbook_revision IS NULL THEN '' "
                    "ELSE '|' || playbook_revision END FROM workbench_conversations WHERE id = " + q(conv));
    }

    // Every pin of the data space, as "conversation=document|revision;"
    // (read by column name, so that it also reads a table whose pin
    // columns a test renamed).
    std::string pins() {
        // A column that no longer exists prints as "?", so a snapshot taken before a turn can
        // still be compared with one taken after it. A failing step ends the loop like the end of
        // the rows.
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto st = conn.value()->prepare_uncached("SELECT * FROM workbench_conversations WHERE data_space_id = " +
                                                 q(space) + " ORDER BY id");
        EXPECT_TRUE(st) << st.error().text();
        std::string out;
        while (st && st->step().value_or(false)) {
            out += st->column_text(*st->column_index("id")) + "=";
            for (const char* name : {"playbook_document_id", "playbook_revision"}) {
                const auto at = st->column_index(name);
                out += at ? st->column_text(*at) + "|" : std::string("?|");
            }
            out += ";";
        }
        return out;
    }

    // Empty arguments stand for the fixture's own workspace and conversation; the data space and
    // case are the fixture's in either case.
    DiligenceContextRequest request(const std::string& ws = {}, const std::string& conv = {}) const {
        return {space, ws.empty() ? workspace : ws, conv.empty() ? conversation : conv, case_id};
    }

    // A source view of `m` at `revision`, active or retired.
    std::string view(const Material& m, int revision, bool active) {
        // Only a retired view gets a retirement time. The index query prefers the card of the
        // active view with the highest revision, so `active` and `revision` steer which card is
        // picked.
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, created_at, activated_at, retired_at) VALUES (" + q(id) + ", " + q(space) + ", " +
             q(m.link_id) + ", " + q(m.version_id) + ", " + (active ? "'active'" : "'retired'") + ", 'views/" + id +
             ".md', 'verified', " + std::to_string(revision) + ", " + q(kT) + ", " + q(kT) + ", " +
             (active ? "NULL" : q(kT)) + ")");
        return id;
    }
    // The tests fill this by position: {"ok", t1, false, true, "ip"} is an unlocked, reviewed card
    // of type "ip". Trailing members may be left out, which gives an unlocked, unreviewed card
    // without a type.
    struct Card {
        std::string status;  // "ok", "failed", "pending"
        std::string updated_at;
        bool locked = false, reviewed = false;
        std::optional<std::string> type = std::nullopt;
    };
    void card(const Material& m, const std::string& view_id, int revision, const Card& c) {
        // An "ok" card has a summary, a "failed" one an error, and a "pending" one neither.
        const std::string summary = c.status == "ok" ? "'摘要'" : "NULL";
        const std::string error = c.status == "failed" ? "'读取失败'" : "NULL";
        exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
             "source_view_revision, summary, status, error, created_at, updated_at, material_type, user_locked, "
             "reviewed_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " +
             q(m.link_id) + ", " + q(view_id) + ", " + std::to_string(revision) + ", " + summary + ", " + q(c.status) +
             ", " + error + ", " + q(kT) + ", " + q(c.updated_at) + ", " + (c.type ? q(*c.type) : "NULL") + ", " +
             (c.locked ? "1" : "0") + ", " + (c.reviewed ? q(kT) : "NULL") + ")");
    }

    // Lines of the process's log holding `piece`.
    static std::size_t log_lines_with(const std::string& piece) {
        // Counts over the recent lines that the log keeps for the whole process, so lines from
        // earlier tests are included; callers compare with a count taken beforehand.
        std::size_t n = 0;
        for (const auto& line : base::recent_log_lines())
            if (line.find(piece) != std::string::npos) ++n;
        return n;
    }

    std::string workspace, conversation;
};

TEST_F(DiligenceContextTest, CountsOneCardPerMaterialAndTheIndexedTypes) {
    // Timestamps are compared as text. Both have the same layout and offset, so t2 sorts after t1.
    const std::string t1 = "2026-02-01T00:00:00+00:00", t2 = "2026-02-02T00:00:00+00:00";
    // A: the lawyer's locked failed card wins over a newer ok card of the active view.
    Material a = add_material("a.pdf");
    card(a, view(a, 1, false), 1, {"failed", t1, true});
    // Newer, active and "ok", yet it loses to the lock. Were it picked, the indexed figure would
    // be 6 and "ip" would appear among the types.
    card(a, view(a, 2, true), 2, {"ok", t2, false, false, "ip"});
    // B: the card of the active view wins over a newer card of a retired one.
    Material b = add_material("b.pdf");
    card(b, view(b, 2, true), 2, {"ok", t1, false, false, "corp_basic"});
    // Newer by t2, but its view is retired, and the active view is compared before the update
    // time.
    card(b, view(b, 1, false), 1, {"ok", t2, false, false, "ip"});
    // C: still being indexed.
    Material c = add_material("c.pdf");
    card(c, view(c, 1, true), 1, {"pending", t1});
    // D, E: two contracts, one of them reviewed; F: indexed without a type.
    Material d = add_material("d.pdf");
    card(d, view(d, 1, true), 1, {"ok", t1, false, true, "material_contracts"});
    Material e = add_material("e.pdf");
    card(e, view(e, 1, true), 1, {"ok", t1, false, false, "material_contracts"});
    Material f = add_material("f.pdf");
    // Without a type this card raises the indexed and awaiting figures but adds nothing to the
    // type counts.
    card(f, view(f, 1, true), 1, {"ok", t1});
    // G: no active view: the newest card wins.
    Material g = add_material("g.pdf");
    card(g, view(g, 1, false), 1, {"failed", t1});
    // Neither view is active, so both cards tie on that key and t2 decides for this one.
    card(g, view(g, 2, false), 2, {"ok", t2, false, false, "ehs"});
    // Cards of another data space and of another project count nowhere.
    for (const auto& [ds, cs] : {std::pair{core::new_uuid_v4(), case_id}, std::pair{space, core::new_uuid_v4()}}) {
        // One pair changes the data space and the other the project. The links and views are fresh
        // ids that belong to no material, which is why the rows go in through exec_unguarded.
        db::testing::exec_unguarded(database(), "diligence_material_index",
                                    "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, "
                                    "source_view_id, source_view_revision, summary, status, created_at, updated_at, "
                                    "material_type) VALUES (" + q(core::new_uuid_v4()) + ", " + q(ds) + ", " + q(cs) +
                                        ", " + q(core::new_uuid_v4()) + ", " + q(core::new_uuid_v4()) +
                                        ", 1, '摘要', 'ok', " + q(kT) + ", " + q(kT) + ", 'ip')");
    }

    auto got = load_diligence_context(database(), request());
    ASSERT_TRUE(got) << got.error();
    const DiligenceContext& ctx = got->context;
    EXPECT_EQ(ctx.profile.target_name, "星河科技有限公司");
    EXPECT_EQ(ctx.profile.deal_type, "股权收购");
    EXPECT_EQ(ctx.profile.base_date, std::nullopt);
    EXPECT_EQ(ctx.profile.review_focus, "对外担保的合规性");
    // Seven materials give seven cards. B, D, E, F and G are "ok", which makes 5 indexed; A is the
    // 1 failed card; of the five D is reviewed, leaving 4 awaiting review; C is the 1 pending
    // card.
    EXPECT_EQ(ctx.index, (DiligenceIndexOverview{7, 5, 1, 4, 1}));
    // D and E make two contracts. B and G have one card each, and that tie is ordered by name,
    // "corp_basic" before "ehs".
    EXPECT_EQ(ctx.type_counts,
              (std::vector<DiligenceTypeCount>{{"material_contracts", 2}, {"corp_basic", 1}, {"ehs", 1}}));
    // No playbook was created for the workspace, and the load still succeeds.
    EXPECT_FALSE(got->playbook);
}

TEST_F(DiligenceContextTest, AConversationKeepsThePinnedVersionWhenThePlaybookMovesOn) {
    // Three saves leave the current version at 3, the version the first turn should pin.
    const std::string doc = playbook(workspace, 3);
    auto first = load_diligence_context(database(), request());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->playbook);
    EXPECT_EQ(first->playbook->document_id, doc);
    EXPECT_EQ(first->playbook->version, 3);
    EXPECT_EQ(first->playbook->body, "团队做法第3版");
    EXPECT_EQ(pin_of(conversation), doc + "|3");

    save_playbook(doc, "团队做法第4版");
    // Two later turns show that reading a pinned version does not move the pin either.
    for (int turn = 0; turn < 2; ++turn) {
        auto later = load_diligence_context(database(), request());
        ASSERT_TRUE(later) << later.error();
        ASSERT_TRUE(later->playbook);
        EXPECT_EQ(later->playbook->version, 3);
        EXPECT_EQ(later->playbook->body, "团队做法第3版");
        EXPECT_EQ(pin_of(conversation), doc + "|3");
    }

    // A conversation opened afterwards starts from the playbook as it is now.
    const std::string fresh = new_conversation(workspace);
    auto other = load_diligence_context(database(), request(workspace, fresh));
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->playbook);
    EXPECT_EQ(other->playbook->body, "团队做法第4版");
    EXPECT_EQ(pin_of(fresh), doc + "|4");
    EXPECT_EQ(pin_of(conversation), doc + "|3");
}

TEST_F(DiligenceContextTest, WithoutAUsablePlaybookTheTurnRunsWithoutOneAndPinsNothing) {
    // Each case gets its own workspace and conversation. `setup` returns the expected pin in the
    // form of pin_of, so an empty string means still unpinned.
    struct Case {
        std::string name;
        // Prepares the workspace and its conversation; answers the pin the
        // conversation must still have afterwards.
        std::function<std::string(DiligenceContextTest&, const std::string& ws, const std::string& conv)> setup;
        // Applied after `setup` has run, because the archiving belongs to the conversation and not
        // to the playbook.
        bool archived_conversation = false;
    };
    const std::vector<Case> cases = {
        {"no playbook", [](auto&, auto&, auto&) { return std::string(); }},
        {"a playbook never saved", [](auto& t, auto& ws, auto&) { t.playbook(ws, 0); return std::string(); }},
        {"a playbook with a blank body",
         [](auto& t, auto& ws, auto&) {
             // The save gives the document a version 1, so it is the blank body and not the
             // version check that rules it out.
             t.save_playbook(t.playbook(ws, 0), " \n\t");
             return std::string();
         }},
        {"an archived playbook",
         [](auto& t, auto& ws, auto&) {
             // The document has two usable versions; its archive time alone takes it out of the
             // lookup.
             const std::string doc = t.playbook(ws, 2);
             t.exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(doc));
             return std::string();
         }},
        {"a playbook of another scenario",
         [](auto& t, auto& ws, auto&) { t.playbook(ws, 2, "diligence_playbook", "litigation"); return std::string(); }},
        {"another kind of overlay",
         [](auto& t, auto& ws, auto&) { t.playbook(ws, 2, "litigation_playbook", "diligence"); return std::string(); }},
        {"a pin whose version is gone",
         [](auto& t, auto& ws, auto& conv) {
             // Versions 1 and 2 exist, so the lookup of version 9 finds no row. The turn runs
             // without a playbook and does not repair the pin.
             const std::string doc = t.playbook(ws, 2);
             t.exec("UPDATE workbench_conversations SET playbook_document_id = " + q(doc) +
                    ", playbook_revision = 9 WHERE id = " + q(conv));
             return doc + "|9";
         }},
        {"a pin at revision 0",
         [](auto& t, auto& ws, auto& conv) {
             // Versions start at 1, so the load stops at a revision below 1 before it looks for a
             // body. The revision is not NULL, so the conversation still counts as pinned.
             const std::string doc = t.playbook(ws, 2);
             t.exec("UPDATE workbench_conversations SET playbook_document_id = " + q(doc) +
                    ", playbook_revision = 0 WHERE id = " + q(conv));
             return doc + "|0";
         }},
        {"a pin without its document",
         [](auto& t, auto& ws, auto& conv) {
             // The revision alone marks the conversation as pinned. A usable playbook exists in
             // the workspace but must not be taken in its place.
             t.playbook(ws, 2);
             t.exec("UPDATE workbench_conversations SET playbook_revision = 1 WHERE id = " + q(conv));
             return std::string("|1");
         }},
        {"a pinned version with a blank body",
         [](auto& t, auto& ws, auto& conv) {
             // The pin names the blank version 1 although version 2 has text: a pinned version is
             // used or dropped, never exchanged for the current one.
             const std::string doc = t.playbook(ws, 0);
             t.save_playbook(doc, "  ");
             t.save_playbook(doc, "团队做法第2版");
             t.exec("UPDATE workbench_conversations SET playbook_document_id = " + q(doc) +
                    ", playbook_revision = 1 WHERE id = " + q(conv));
             return doc + "|1";
         }},
        {"an archived conversation",
         [](auto& t, auto& ws, auto&) { t.playbook(ws, 2); return std::string(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh workspace keeps the playbooks of earlier cases out of the lookup, which would
        // otherwise find them by workspace.
        const std::string ws = new_workspace();
        const std::string conv = new_conversation(ws);
        const std::string kept = c.setup(*this, ws, conv);
        if (c.archived_conversation)
            exec("UPDATE workbench_conversations SET archived_at = " + q(kT) + " WHERE id = " + q(conv));
        auto got = load_diligence_context(database(), request(ws, conv));
        ASSERT_TRUE(got) << got.error();
        EXPECT_FALSE(got->playbook);
        // Checked after the load, this catches a turn that returns no playbook but still writes or
        // alters a pin.
        EXPECT_EQ(pin_of(conv), kept);
    }
    // A conversation of another workspace is not this turn's: nothing is
    // read for it and nothing pinned.
    const std::string ws = new_workspace();
    // The workspace named in the request has a usable playbook, but the conversation is not in it,
    // so the load stops at the pin read and never reaches that playbook.
    playbook(ws, 2);
    auto got = load_diligence_context(database(), request(ws, conversation));
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->playbook);
    EXPECT_EQ(pin_of(conversation), "");
}

TEST_F(DiligenceContextTest, TwoTurnsRacingToPinLeaveTheFirstPin) {
    const std::string doc = playbook(workspace, 3);
    // Both turns read the conversation unpinned before either writes; the
    // playbook moves on between their reads.
    std::binary_semaphore first_read{0}, second_read{0}, first_go{0}, second_go{0};
    auto turn = [&](std::binary_semaphore& read, std::binary_semaphore& go) {
        DiligencePinHooks hooks;
        hooks.at = [&](DiligencePinStep step) {
            // Just the step before the write is held; the later steps pass through, so a released
            // turn runs to its end.
            if (step != DiligencePinStep::before_write) return;
            read.release();
            go.acquire();
        };
        return load_diligence_context(database(), request(), hooks);
    };
    // Both start as errors, so a turn that never stored its result would fail the assertions
    // below.
    std::expected<DiligenceTurnContext, std::string> first = std::unexpected(""), second = std::unexpected("");
    std::thread a([&] { first = turn(first_read, first_go); });
    // The first turn has read version 3 by now. Saving version 4 here and starting the second turn
    // afterwards gives the two turns different versions to pin.
    first_read.acquire();
    save_playbook(doc, "团队做法第4版");
    std::thread b([&] { second = turn(second_read, second_go); });
    second_read.acquire();
    // The first turn is joined before the second is released, so its pin is committed when the
    // second one tries. That update then matches no row and version 3 stays.
    first_go.release();
    a.join();
    second_go.release();
    b.join();

    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(pin_of(conversation), doc + "|3");
    EXPECT_EQ(first->playbook->body, "团队做法第3版");
    // The later turn answers from what it read; the pin is not moved.
    EXPECT_EQ(second->playbook->body, "团队做法第4版");
    // A third turn reads the stored pin, so the conversation returns to version 3 although the
    // second turn answered from version 4.
    auto next = load_diligence_context(database(), request());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->playbook->body, "团队做法第3版");
}

TEST_F(DiligenceContextTest, ATurnKilledAroundThePinLeavesOnePinAtTheVersionItRead) {
    // The child opens the database by its file, so the path is asked of SQLite itself.
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    // The two steps lie on either side of the commit: the same kill must leave no pin in the first
    // case and a complete one in the second.
    for (const auto& [name, step, committed] :
         {std::tuple{"killed before the commit", DiligencePinStep::written, false},
          std::tuple{"killed after the commit", DiligencePinStep::committed, true}}) {
        SCOPED_TRACE(name);
        const std::string ws = new_workspace();
        const std::string conv = new_conversation(ws);
        const std::string doc = playbook(ws, 3);
        int fds[2];
        // The pipe is how the parent learns that the child has reached its step; its write end
        // stays open across the exec and is passed by number.
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        // The child replaces itself with a fresh run of this binary instead of continuing as a
        // copy of the test process with its open database connections.
        if (pid == 0) {
            ::close(fds[0]);
            // Seven fields in the order the static initialiser reads them: database file,
            // descriptor, step, data space, workspace, conversation and case.
            const std::string order = db_path + "|" + std::to_string(fds[1]) + "|" +
                                     std::to_string(static_cast<int>(step)) + "|" + space + "|" + ws + "|" + conv + "|" +
                                     case_id;
            ::setenv(kPinKillEnv, order.c_str(), 1);
            ::execl("/proc/self/exe", "diligence-pin-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            // Reached when execl has failed, since a successful call does not return.
            std::_Exit(7);
        }
        ::close(fds[1]);
        char byte = 0;
        // The parent has closed its own write end, so if the child dies before writing, the read
        // returns 0 and does not block for good.
        const ssize_t got = ::read(fds[0], &byte, 1);
        ::close(fds[0]);
        EXPECT_EQ(got, 1);
        ::kill(pid, SIGKILL);
        int status = 0;
        // Waiting reaps the child and makes sure it is gone, along with its locks, before the
        // database is examined.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // An ordinary exit here means that the child ended before the signal, so the pin would
        // prove nothing about a kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        // A transaction cut off before its commit leaves nothing behind, so the conversation reads
        // as unpinned; after the commit the pin holds both document and version.
        EXPECT_EQ(pin_of(conv), committed ? doc + "|3" : "");

        // After a restart the next turn pins (or keeps) version 3, and keeps
        // it once the playbook has moved on.
        auto restarted = db::testing::open_test_pool(db_path);
        ASSERT_TRUE(restarted) << restarted.error().text();
        // In the first case this turn writes the pin, in the second it finds it. Version 3 is
        // still current, so both must give the same result.
        auto next = load_diligence_context(*restarted, request(ws, conv));
        ASSERT_TRUE(next) << next.error();
        save_playbook(doc, "团队做法第4版");
        auto later = load_diligence_context(*restarted, request(ws, conv));
        ASSERT_TRUE(later) << later.error();
        // Both turns must answer from version 3: `next` ran while it was current, `later` after
        // version 4 had been saved.
        for (const auto* turn : {&*next, &*later}) {
            ASSERT_TRUE(turn->playbook);
            EXPECT_EQ(turn->playbook->version, 3);
            EXPECT_EQ(turn->playbook->body, "团队做法第3版");
        }
        EXPECT_EQ(pin_of(conv), doc + "|3");
        // Counts conversations of the workspace that carry a revision, which confirms that the
        // repeated turns pinned just the one.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_conversations WHERE workspace_id = " + q(ws) +
                         " AND playbook_revision IS NOT NULL"),
                  1);
    }
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
    std::string name;
    // Breaks the database or changes the request so that one chosen step fails while the steps
    // before it still succeed.
    std::function<void(DiligenceContextTest&, DiligenceContextRequest&)> setup;
    std::string text;        // the refusal, or its prefix when `detail` is given
    std::string detail;      // a piece of the database's text after the prefix
    std::string log_prefix;  // the diagnostic line before the detail; "" for none
};

// Runs the same body once per RefusalCase on top of the context fixture, so each case starts from
// a new project.
class DiligenceRefusal : public DiligenceContextTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DiligenceRefusal, RefusesWithTheStepsTextAndWritesNothing) {
    const RefusalCase& c = GetParam();
    DiligenceContextRequest r = request();
    c.setup(*this, r);
    // Without an expected prefix, all lines of either diligence prefix are counted, so the test
    // can show that nothing was logged at all.
    const std::size_t logged_before = c.log_prefix.empty() ? log_lines_with("[diligence-") : log_lines_with(c.log_prefix);
    // Taken after the setup, which may itself set a pin or rename the pin's column; what is
    // compared is the load alone.
    const std::string pins_before = pins();

    auto got = load_diligence_context(database(), r);
    ASSERT_FALSE(got);
    // Without a detail the refusal is a fixed text and must match in full. With one, the start is
    // fixed and the database's wording is searched for a piece.
    if (c.detail.empty()) {
        EXPECT_EQ(got.error(), c.text);
        EXPECT_EQ(log_lines_with("[diligence-"), logged_before);
    } else {
        ASSERT_TRUE(got.error().starts_with(c.text)) << got.error();
        // Whatever follows the prefix is taken as the detail and looked for again in the log, so
        // the shown text and the logged line must carry the same wording.
        const std::string detail = got.error().substr(c.text.size());
        EXPECT_NE(detail.find(c.detail), std::string::npos) << got.error();
        if (c.log_prefix.empty()) {
            EXPECT_EQ(log_lines_with("[diligence-"), logged_before);
        } else {
            EXPECT_GT(log_lines_with(c.log_prefix + detail), 0u);
            EXPECT_GT(log_lines_with(c.log_prefix), logged_before);
        }
    }
    // Covers all conversations of the data space, so a refused turn may not pin another
    // conversation either.
    EXPECT_EQ(pins(), pins_before);
}

// The cases follow the order of the load's steps. Each one damages something that its own step
// needs and earlier steps do not, so the refusal text shows which step was reached.
const RefusalCase kRefusals[] = {
    {"NoProject", [](auto&, auto& r) { r.case_id.reset(); }, "尽调工作台缺少项目身份", "", ""},
    {"NoProfile",
     [](auto& t, auto&) {
         db::testing::exec_unguarded(t.database(), "diligence_profile", "DELETE FROM diligence_profile");
         // A usable playbook is present, so the unchanged pins show that the load stopped before
         // it came to pinning.
         t.playbook(t.workspace, 1);
     },
     "尽调 profile 不存在或跨 DataSpace", "", ""},
    {"ProfileOfAnotherDataSpace", [](auto&, auto& r) { r.data_space_id = core::new_uuid_v4(); },
     "尽调 profile 不存在或跨 DataSpace", "", ""},
    {"ProfileUnreadable", [](auto& t, auto&) { t.exec("ALTER TABLE diligence_profile RENAME TO profile_moved"); },
     "读取尽调 profile 失败:", "no such table: diligence_profile", "[diligence-context] profile query failed: "},
    {"IndexUnreadable",
     [](auto& t, auto&) { t.exec("ALTER TABLE diligence_material_index RENAME TO index_moved"); },
     "读取尽调索引概况失败:", "no such table: diligence_material_index",
     "[diligence-context] index overview query failed: "},
    {"TypeCountsUnreadable",
     [](auto& t, auto&) {
         // The overview query does not name this column, so it still succeeds and the failure
         // falls on the type counts.
         t.exec("ALTER TABLE diligence_material_index RENAME COLUMN material_type TO material_kind");
     },
     "读取尽调材料类型计数失败:", "no such column: material_type", "[diligence-context] type counts query failed: "},
    {"PinUnreadable",
     [](auto& t, auto&) {
         t.playbook(t.workspace, 1);
         // Renaming the column breaks the pin read while the conversation's row stays; pins()
         // prints the missing column as "?" both before and after.
         t.exec("ALTER TABLE workbench_conversations RENAME COLUMN playbook_revision TO pinned_revision");
     },
     "读取团队做法钉版失败:", "no such column: playbook_revision", "[diligence-playbook] pin query failed: "},
    {"PinUndecodable",
     [](auto& t, auto&) {
         // SQLite keeps text that is no number as text, so the query succeeds and the failure
         // comes from decoding the value. The detail therefore names the column and not an SQL
         // error.
         t.exec("UPDATE workbench_conversations SET playbook_revision = 'drei' WHERE id = '" +
                      t.conversation + "'");
     },
     "读取团队做法钉版失败:", "playbook_revision", "[diligence-playbook] pin query failed: "},
    {"PinnedVersionUnreadable",
     [](auto& t, auto&) {
         // The pin points at an existing version, so the load takes the pinned branch and reaches
         // the versions table.
         t.exec("UPDATE workbench_conversations SET playbook_revision = 1, playbook_document_id = '" +
                t.playbook(t.workspace, 2) + "' WHERE id = '" + t.conversation + "'");
         // The query names the column through its alias, which is why the expected detail speaks
         // of v.body.
         t.exec("ALTER TABLE workbench_document_versions RENAME COLUMN body TO stored_body");
     },
     "读取钉住的团队做法版本失败:", "no such column: v.body", ""},
    {"PlaybookUnreadable",
     [](auto& t, auto&) { t.exec("ALTER TABLE workbench_documents RENAME COLUMN current_body TO body_now"); },
     "读取当前团队做法失败:", "no such column: current_body", ""},
    {"PinRefused",
     [](auto& t, auto&) {
         t.playbook(t.workspace, 1);
         // The trigger aborts any update of the revision. All reads succeed and the playbook is
         // usable, so the refusal comes from the write, and the pin must remain unset.
         t.exec("CREATE TRIGGER refuse_pin BEFORE UPDATE OF playbook_revision ON workbench_conversations "
                      "BEGIN SELECT RAISE(ABORT, 'pin refused'); END");
     },
     "钉住团队做法版本失败:", "pin refused", ""},
};

// The case's name becomes part of the test's name, so it must be unique and made of characters
// that are valid in an identifier.
INSTANTIATE_TEST_SUITE_P(Steps, DiligenceRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- the angle gate

class DiligenceEvalGateTest : public DiligenceContextTest {
public:
    // A question of the session: pending, or answered between `asked` and
    // `answered`.
    void ask(const std::string& session, const std::string& questions, const std::string& asked,
             const std::optional<std::string>& answered = std::nullopt) {
        // The two states differ in more than their name: an answered request has revision 2, an
        // operation id and an answer time, a pending one has revision 1 and NULL for both. The
        // hash is computed from the very JSON that is stored.
        const std::string id = core::new_uuid_v4();
        db::testing::exec_unguarded(
            database(), "workbench_user_input_requests",
            "INSERT INTO workbench_user_input_requests (request_id, data_space_id, workspace_id, session_id, run_id, "
            "run_epoch, questions_json, questions_sha256, state, revision, answer_operation_request_id, created_at, "
            "updated_at, answered_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", " + q(session) +
                ", " + q("run-" + id) + ", 1, " + q(questions) + ", " + q(core::sha256_hex(questions)) + ", " +
                (answered ? "'answered', 2, " + q("op-" + id) : std::string("'pending', 1, NULL")) + ", " + q(asked) +
                ", " + q(asked) + ", " + (answered ? q(*answered) : "NULL") + ")");
    }
    void user_message(const std::string& session, const std::string& content, const std::string& at) {
        // Stores a user message in the session; one case below uses it to supply the text of an
        // answer given at the same time as the request was answered.
        db::testing::exec_unguarded(database(), "agent_session_messages",
                                    "INSERT INTO agent_session_messages (session_id, run_epoch, revision, "
                                    "protocol_base_revision, event_id, role, content, created_at) VALUES (" +
                                        q(session) + ", 1, 1, 0, " + q(core::new_uuid_v4()) + ", 'user', " + q(content) +
                                        ", " + q(at) + ")");
    }
};

TEST_F(DiligenceEvalGateTest, DecidesFromTheTaskTheOpenQuestionAndTheLastAnswer) {
    using Kind = DiligenceEvalGateDecision::Kind;
    // The two questions differ in the trusted_diligence_eval_angle entry, which this one has and
    // the other lacks. That lets a case leave an open question which is not about the angle.
    const std::string angle_question =
        R"([{"question":"法律评价按哪个角度写？","options":["先写事实稿","我来给角度","取消"],)"
        R"("trusted_diligence_eval_angle":{"kind":"eval_angle"}}])";
    const std::string other_question = R"([{"question":"本轮材料齐了吗？","options":["齐了","没有"]}])";
    // t2 serves as the answer time of the first question, and t3 places the other question after
    // it.
    const std::string t1 = "2026-03-01T08:00:00+00:00", t2 = "2026-03-01T08:05:00+00:00",
                      t3 = "2026-03-01T08:10:00+00:00";
    struct Case {
        std::string name;
        std::string content;
        bool reply = false;
        std::optional<WorkbenchQuickAction> quick_action = std::nullopt;
        std::optional<std::string> focus = std::nullopt;
        std::function<void(DiligenceEvalGateTest&, const std::string& session)> seed = nullptr;
        // Left empty, it says that the gate must return no decision, as for a plain question of
        // fact.
        std::optional<DiligenceEvalGateDecision> decision = std::nullopt;
    };
    // Leaves the angle question unanswered, so the reply of the turn is itself taken as the answer
    // to it.
    const auto open_angle = [&](DiligenceEvalGateTest& t, const std::string& s) { t.ask(s, angle_question, t1); };
    const std::vector<Case> cases = {
        {"a question of fact", "公司有几家子公司？"},
        {"the evaluation task without a focus", "法律评价", false, WorkbenchQuickAction::diligence_legal_evaluation,
         std::nullopt, nullptr, DiligenceEvalGateDecision{Kind::need_angle, {}, {}, false}},
        {"the evaluation task proposes the opening focus", "法律评价", false,
         WorkbenchQuickAction::diligence_legal_evaluation, "对外担保的合规性", nullptr,
         DiligenceEvalGateDecision{Kind::confirm_review_focus, "对外担保的合规性", {}, false}},
        {"an answer to the open angle question", "我来给角度：重点看对外担保和关联交易的合规风险", true, std::nullopt,
         std::nullopt, open_angle,
         DiligenceEvalGateDecision{Kind::angle_given, "重点看对外担保和关联交易的合规风险",
                                   EvalAngleSource::ask_user_answer, false}},
        {"the opening focus confirmed", "按这个角度写", true, std::nullopt, "对外担保的合规性", open_angle,
         DiligenceEvalGateDecision{Kind::angle_given, "对外担保的合规性", EvalAngleSource::review_focus_confirmed,
                                   false}},
        {"cancelled", "取消", true, std::nullopt, std::nullopt, open_angle,
         DiligenceEvalGateDecision{Kind::declined, {}, {}, true}},
        {"fact draft first", "先写事实稿", true, std::nullopt, std::nullopt, open_angle,
         DiligenceEvalGateDecision{Kind::declined, {}, {}, false}},
        {"a blank reply reads no question", "  ", true, std::nullopt, std::nullopt, open_angle},
        {"a reply to another question falls back on the last angle answer", "请写法律评价", true, std::nullopt,
         "对外担保的合规性",
         [&](DiligenceEvalGateTest& t, const std::string& s) {
             // The angle question is answered at t2 and the newer question, open since t3, is not
             // about the angle. The gate therefore passes over this turn's own text and uses the
             // stored reply, which confirms the review focus.
             t.ask(s, angle_question, t1, t2);
             t.user_message(s, "按这个角度写", t2);
             t.ask(s, other_question, t3);
         },
         DiligenceEvalGateDecision{Kind::angle_given, "对外担保的合规性", EvalAngleSource::review_focus_confirmed,
                                   false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case keeps the questions and answers of earlier cases out of the
        // lookup, which goes by session.
        const std::string session = core::new_uuid_v4();
        if (c.seed) c.seed(*this, session);
        DiligenceEvalGateRequest r;
        r.data_space_id = space;
        r.session_id = session;
        r.content = c.content;
        r.ask_user_reply = c.reply;
        r.quick_action = c.quick_action;
        // The cases name just the quick action, and the task type follows from it: with one the
        // turn is an evaluation task, without one a question about the material.
        r.task_type = c.quick_action ? WorkbenchTaskType::DiligenceLegalEvaluation : WorkbenchTaskType::DiligenceMaterialQa;
        r.review_focus = c.focus;
        const auto got = load_diligence_eval_gate(database(), r);
        // Presence is compared first, so the fields below are read when both sides hold a
        // decision; where none is expected the case ends here.
        ASSERT_EQ(got.has_value(), c.decision.has_value());
        if (!got) continue;
        EXPECT_EQ(got->kind, c.decision->kind);
        EXPECT_EQ(got->angle, c.decision->angle);
        EXPECT_EQ(got->source, c.decision->source);
        EXPECT_EQ(got->cancelled, c.decision->cancelled);
    }
}

}  // namespace
}  // namespace qm::diligence_desk
