/*
 * Checks the marks from three sides: storage against a real database with its table constraints,
 * the cleaning of states, notes and keys, and the judgement of a stored mark against current
 * digests. The storage tests use a fixture that creates a data space, workspace and conversation
 * with new ids, then writes through committed transactions and reads back on an acquired
 * connection. The input and view tests need no database and call the functions directly.
 */
#include "tools/legal_research/research_marks.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::legal_research {
namespace {

constexpr const char* kT = "2026-01-01T00:00:00+00:00";
// Digests in the shape the table accepts: 64 lower-case hexadecimal characters. The two differ
// only so that they compare unequal.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// The database is shared between tests, so isolation rests on the new ids each test gets; nothing
// is cleaned up afterwards.
class ResearchMarksStore : public ::testing::Test {
protected:
    // Inserts the parents from the outside in, data space, workspace, then conversation, because
    // each later row refers to the ones before it, and a mark for a conversation that does not
    // exist is refused.
    void SetUp() override {
        scope.data_space_id = core::new_uuid_v4();
        scope.workspace_id = core::new_uuid_v4();
        scope.conversation_id = core::new_uuid_v4();
        const std::string t = q(kT);
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(scope.data_space_id) + ", 'personal', " + t +
             ");INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES (" +
             q(scope.workspace_id) + ", " + q(scope.data_space_id) + ", 'standalone', '工作台', " + t + ", " + t +
             ");INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES (" + q(scope.conversation_id) + ", " + q(scope.data_space_id) + ", " + q(scope.workspace_id) +
             ", '对话', " + t + ", " + t + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Adds quotes without escaping, so it suits only text with no single quote in it, such as the
    // ids and times used here.
    static std::string q(const std::string& s) { return "'" + s + "'"; }

    // Runs one save in its own transaction, as the function under test leaves that to its caller.
    // `other` replaces the whole scope, letting a test write under a different workspace or
    // conversation.
    std::expected<void, std::string> save(const std::string& key, MarkState state,
                                          const std::optional<std::string>& hash, const std::string& note = "",
                                          const std::string& at = kT, ResearchMarkScope* other = nullptr) {
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto done = save_research_mark(txn->conn(), other ? *other : scope, key, state, note, hash, at);
        // Only a successful save is committed. After a refusal the transaction goes out of scope
        // uncommitted and the error is handed to the test.
        if (done) {
            EXPECT_TRUE(txn->commit());
        }
        return done;
    }
    // Reads the fixture's own conversation whatever scope was used to save. A failed load is
    // reported and then yields an empty map, so the test can go on.
    StoredResearchMarks load() {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto marks = load_research_marks(conn.value().get(), scope.data_space_id, scope.conversation_id);
        EXPECT_TRUE(marks) << marks.error();
        return marks.value_or(StoredResearchMarks{});
    }

    ResearchMarkScope scope;
};

// Takes one key through pending, adopted and excluded, then clears it. Every write must land on
// the same row and leave nothing of the earlier note or digest behind.
TEST_F(ResearchMarksStore, LastWriteWinsOnOneRowAndClearingRemovesIt) {
    ASSERT_TRUE(save("stat:1", MarkState::Unmarked, std::nullopt));  // clearing nothing is fine
    EXPECT_TRUE(load().empty());

    ASSERT_TRUE(save("stat:1", MarkState::Pending, std::nullopt, "先核"));
    ASSERT_TRUE(save("stat:1", MarkState::Adopted, kHashA, "", "2026-01-02T00:00:00+00:00"));
    ResearchMarkScope moved = scope;
    moved.workspace_id = "elsewhere";  // a later write never moves the row
    // This workspace id belongs to no row. The write still succeeds because the key already
    // exists, so it becomes an update, and that does not touch the workspace column.
    ASSERT_TRUE(save("stat:1", MarkState::Excluded, std::nullopt, "不用", "2026-01-03T00:00:00+00:00", &moved));

    auto marks = load();
    ASSERT_EQ(marks.size(), 1u);
    const auto& m = marks.at("stat:1");
    EXPECT_EQ(m.state, MarkState::Excluded);
    EXPECT_EQ(m.note, "不用");
    // The adoption before it stored a digest; the exclusion passed none, and that must overwrite
    // the old value instead of keeping it.
    EXPECT_FALSE(m.content_hash);
    EXPECT_EQ(m.updated_at, "2026-01-03T00:00:00+00:00");
    auto conn = database().acquire();
    // Loaded marks do not carry the workspace, so the column is read directly. The query filters
    // on the item key alone and so counts on this being the only such row.
    auto st = conn.value()->query("SELECT workspace_id FROM workbench_research_marks WHERE item_key = 'stat:1'");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), scope.workspace_id);

    ASSERT_TRUE(save("stat:1", MarkState::Unmarked, std::nullopt));
    EXPECT_TRUE(load().empty());
}

// Calls the save function without the input helpers, so each refusal comes from the table itself.
TEST_F(ResearchMarksStore, TableRefusesWhatTheHostWouldNeverWrite) {
    struct Case {
        std::string key;
        MarkState state;
        std::optional<std::string> hash;
        std::string note;
        bool ok;
    };
    // An adoption needs a digest, and it must be 64 characters in lower case, while a pending mark
    // may go without. Notes may run to 500 characters here, wider than the 200 the note check
    // allows. Keys stop at 256 and may not begin with a space, which matches what key trimming
    // produces.
    const Case cases[] = {
        {"k-adopt-no-hash", MarkState::Adopted, std::nullopt, "", false},
        {"k-pending-no-hash", MarkState::Pending, std::nullopt, "", true},
        {"k-upper-hash", MarkState::Adopted, std::string(64, 'A'), "", false},
        {"k-short-hash", MarkState::Adopted, std::string(63, 'a'), "", false},
        {"k-note-500", MarkState::Excluded, std::nullopt, std::string(500, 'x'), true},
        {"k-note-501", MarkState::Excluded, std::nullopt, std::string(501, 'x'), false},
        {std::string(256, 'k'), MarkState::Pending, std::nullopt, "", true},
        {std::string(257, 'k'), MarkState::Pending, std::nullopt, "", false},
        {" k-leading-space", MarkState::Pending, std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        auto done = save(c.key, c.state, c.hash, c.note);
        EXPECT_EQ(done.has_value(), c.ok) << c.key.substr(0, 20);
        if (!done) {
            EXPECT_TRUE(done.error().starts_with("保存律师标记失败:")) << done.error();
        }
    }
    // Three of the nine cases are accepted: the pending mark without a digest, the note of 500 and
    // the key of 256. The refused ones must leave no row.
    EXPECT_EQ(load().size(), 3u);
}

TEST_F(ResearchMarksStore, MarksGoWithTheirConversationAndUnknownStatesAreSkipped) {
    ASSERT_TRUE(save("case:1", MarkState::Adopted, kHashA));
    ResearchMarkScope gone = scope;
    gone.conversation_id = "no-such-conversation";
    // Uses the same item key under a conversation that does not exist; the row already saved for
    // the real conversation must not be affected.
    auto refused = save("case:1", MarkState::Pending, std::nullopt, "", kT, &gone);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("保存律师标记失败:"));

    // A state written by some other build is not shown as a mark.
    db::testing::exec_unguarded(database(), "",
                                "INSERT INTO workbench_research_marks "
                                "(data_space_id, workspace_id, conversation_id, item_key, state, note, updated_at) "
                                "VALUES (" + q(scope.data_space_id) + ", " + q(scope.workspace_id) + ", " +
                                    q(scope.conversation_id) + ", 'odd', 'maybe', '', " + q(kT) +
                                    ")", true);
    // The table now holds two rows for this conversation, but the state 'maybe' has no counterpart
    // in the enumeration, so one is dropped without failing the load.
    auto marks = load();
    EXPECT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks.contains("case:1"));

    // Loading filters on the marks table alone, with no join to conversations, so an empty result
    // shows that the rows themselves went with the conversation.
    exec("DELETE FROM workbench_conversations WHERE id = " + q(scope.conversation_id));
    EXPECT_TRUE(load().empty());
}

TEST(ResearchMarkInputs, StateTextsAreExact) {
    EXPECT_EQ(parse_research_mark_state("unmarked"), MarkState::Unmarked);
    EXPECT_EQ(parse_research_mark_state("adopted"), MarkState::Adopted);
    EXPECT_EQ(parse_research_mark_state("excluded"), MarkState::Excluded);
    EXPECT_EQ(parse_research_mark_state("pending"), MarkState::Pending);
    // Neither case nor outer white space is forgiven, unlike item keys, which are trimmed.
    for (const char* bad : {"Adopted", " adopted", "adopted ", "", "PENDING"})
        EXPECT_FALSE(parse_research_mark_state(bad)) << bad;
}

// Separates the two refusals and fixes what counts towards the limit: code points left after white
// space is collapsed.
TEST(ResearchMarkInputs, NotesAreCollapsedAndLimited) {
    std::string two_hundred;
    for (int i = 0; i < 100; ++i) two_hundred += "注\n";  // 100 characters and 99 breaks between them inside
    auto collapsed = validate_research_mark_note(two_hundred);
    ASSERT_TRUE(collapsed);
    // The last line break has nothing after it and is dropped: 100 characters and 99 single spaces
    // make 199.
    EXPECT_EQ(core::count_scalars(*collapsed), 199u);
    EXPECT_EQ(collapsed->find('\n'), std::string::npos);

    std::string exact;
    // Each of these characters takes three bytes, so the 600-byte note would fail if the limit
    // were measured in bytes.
    for (int i = 0; i < 200; ++i) exact += "字";
    EXPECT_TRUE(validate_research_mark_note(exact));
    EXPECT_EQ(validate_research_mark_note(exact + "字").error(), "备注最多 200 字，请精简后再保存");
    EXPECT_EQ(validate_research_mark_note(std::string("a\x01b")).error(), "备注里有不能保存的字符");
    // The two bytes encode U+0080, which shows that the check looks at decoded characters and
    // covers the upper control range. The literal is split because a hexadecimal escape would
    // otherwise take in the b as another digit.
    EXPECT_EQ(validate_research_mark_note(std::string("a\xc2\x80") + "b").error(), "备注里有不能保存的字符");
    // The character check comes before the length check.
    EXPECT_EQ(validate_research_mark_note(exact + "字\x7f").error(), "备注里有不能保存的字符");
    EXPECT_EQ(validate_research_mark_note("   \t ").value(), "");
    EXPECT_EQ(validate_research_mark_note(std::nullopt).value(), "");
    // The ideographic space U+3000 counts as white space, so the run of three becomes one plain
    // space.
    EXPECT_EQ(validate_research_mark_note("  甲 \u3000 乙  ").value(), "甲 乙");
}

TEST(ResearchMarkInputs, ItemKeysAreTrimmedAndBounded) {
    EXPECT_EQ(normalize_research_item_key("  stat:ab "), "stat:ab");
    EXPECT_TRUE(normalize_research_item_key(std::string(256, 'k')));
    EXPECT_FALSE(normalize_research_item_key(std::string(257, 'k')));
    // Nothing is left after trimming, and an empty key is refused rather than returned.
    EXPECT_FALSE(normalize_research_item_key("    "));
}

// Covers each library state with marks made on different texts. In most cases digest A is the
// row's current text and B the changed one, so `adopted_a` stands for a mark made before the
// change and `adopted_b` for one made on the changed text.
TEST(ResearchMarkView, StaleAndUnverifiableFollowTheLibraryState) {
    const StoredResearchMark adopted_a{MarkState::Adopted, "", kHashA, kT};
    const StoredResearchMark adopted_b{MarkState::Adopted, "要点", kHashB, kT};
    const StoredResearchMark pending{MarkState::Pending, "", std::nullopt, kT};
    struct Case {
        const char* what;
        const StoredResearchMark* mark;
        std::optional<MarkContentKeys> keys;
        bool stale, unverifiable;
    };
    const std::string kHashC(64, 'c');
    // The same mark gives different answers as the state moves: `adopted_a` holds at 0, is stale
    // at 1 and holds again at 2, where the change is unchecked. `adopted_b` is stale at 0, holds
    // at 1 and is unverifiable at 2. The last case uses C as the current text, so the mark matches
    // neither digest and is stale.
    const Case cases[] = {
        {"no stored hash", &pending, MarkContentKeys{kHashA, kHashB, 0}, false, false},
        {"no observed text", &adopted_a, std::nullopt, false, true},
        {"same text", &adopted_a, MarkContentKeys{kHashA, kHashB, 0}, false, false},
        {"text changed", &adopted_b, MarkContentKeys{kHashA, kHashB, 0}, true, false},
        {"library change confirmed", &adopted_a, MarkContentKeys{kHashA, kHashB, 1}, true, false},
        {"marked with the changed text", &adopted_b, MarkContentKeys{kHashA, kHashB, 1}, false, false},
        {"change not checked, old text", &adopted_a, MarkContentKeys{kHashA, kHashB, 2}, false, false},
        {"change not checked, changed text", &adopted_b, MarkContentKeys{kHashA, kHashB, 2}, false, true},
        {"change not checked, other text", &adopted_a, MarkContentKeys{kHashC, kHashB, 2}, true, false},
    };
    for (const Case& c : cases) {
        const ItemMark m = stored_mark_view(*c.mark, c.keys);
        EXPECT_EQ(m.stale, c.stale) << c.what;
        EXPECT_EQ(m.unverifiable, c.unverifiable) << c.what;
        // A lapsed mark keeps its state and time; only the two flags tell that it can no longer be
        // relied on as it stands.
        EXPECT_EQ(m.state, c.mark->state) << c.what;
        EXPECT_EQ(m.at, kT) << c.what;
    }
    // An empty stored note is shown as no note at all, not as an empty text.
    EXPECT_FALSE(stored_mark_view(adopted_a, std::nullopt).note);
    EXPECT_EQ(stored_mark_view(adopted_b, std::nullopt).note, "要点");
}

}  // namespace
}  // namespace qm::legal_research
