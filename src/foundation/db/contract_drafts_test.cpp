/*
 * Exercises the draft and preference store against real business databases, going through the
 * public functions and checking stored state with direct SQL where those functions do not show it.
 * The first fixture shares one database among its tests, so its queries are narrowed to a single
 * draft id. Tests that look at whole tables work on a fresh copy of their own. Direct SQL also
 * sets up what the store does not offer, such as old timestamps and triggers that make a chosen
 * statement fail.
 */
#include "foundation/db/contract_drafts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::db {
namespace {

// Tests here may find rows left by others in the shared database, so they create their own draft
// and assert only on what belongs to it.
class ContractDraftStore : public ::testing::Test {
protected:
    static V5Database& db() { return testing::shared_business_database(); }

    // Expects SQL with exactly one placeholder and returns the first column of the first row as an
    // integer. The name fits count(*) queries, but it also reads latest_version. A query that
    // finds no row fails the test at step_row.
    static int64_t count(const std::string& sql, const std::string& arg) {
        auto conn = db().acquire().value();
        auto stmt = conn->prepare(sql).value();
        EXPECT_TRUE(stmt.bind(1, arg));
        EXPECT_TRUE(stmt.step_row());
        return stmt.column_int64(0);
    }
};

TEST_F(ContractDraftStore, ANewDraftStoresEmptyTextsAndItsInitialVersion) {
    // The initializer follows the member order of NewContractDraft: name, type, stance,
    // requirement, Markdown. The three empty texts check that empty input is stored as such and
    // not replaced by a column default.
    auto draft = save_contract_draft(db(), {"租赁合同", "", "", "", "# 正文"});
    ASSERT_TRUE(draft) << draft.error().text();
    EXPECT_TRUE(core::is_uuid_v4(draft->id));
    EXPECT_EQ(draft->contract_name, "租赁合同");
    EXPECT_EQ(draft->contract_type, "");
    EXPECT_EQ(draft->stance, "");  // not the column default 'neutral'
    EXPECT_EQ(draft->requirement, "");
    EXPECT_EQ(draft->status, "working");
    EXPECT_EQ(draft->latest_version, 1);
    EXPECT_EQ(draft->created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

    auto versions = list_contract_draft_versions(db(), draft->id);
    ASSERT_TRUE(versions) << versions.error().text();
    ASSERT_EQ(versions->size(), 1u);
    const ContractDraftVersion& v = versions->front();
    EXPECT_TRUE(core::is_uuid_v4(v.id));
    // The draft and its first version each get an id of their own; a shared one would let lookups
    // by the wrong kind of id appear to work.
    EXPECT_NE(v.id, draft->id);
    EXPECT_EQ(v.draft_id, draft->id);
    EXPECT_EQ(v.version_no, 1);
    EXPECT_EQ(v.source, "initial");
    EXPECT_EQ(v.based_on_version, std::nullopt);
    EXPECT_EQ(v.purpose, "初稿");
    EXPECT_EQ(v.draft_md, "# 正文");
    EXPECT_EQ(v.change_summary, "");
    EXPECT_EQ(v.is_final, 0);
}

TEST_F(ContractDraftStore, VersionsAreNumberedInTurnAndListedInOrder) {
    auto draft = save_contract_draft(db(), {"买卖合同", "sale", "buyer", "要求", "v1"});
    ASSERT_TRUE(draft);
    // Members in order: draft id, source, base version, purpose, Markdown, change summary. The
    // empty source shows that only preferences replace a blank source; versions keep it.
    auto v2 = add_contract_draft_version(db(), {draft->id, "", 1, "修改", "v2", "改了违约金"});
    ASSERT_TRUE(v2) << v2.error().text();
    EXPECT_EQ(v2->version_no, 2);
    EXPECT_EQ(v2->source, "");  // stored as given, not the default
    EXPECT_EQ(v2->based_on_version, 1);
    auto v3 = add_contract_draft_version(db(), {draft->id, "ai", std::nullopt, "", "v3", ""});
    ASSERT_TRUE(v3) << v3.error().text();
    EXPECT_EQ(v3->version_no, 3);
    EXPECT_EQ(v3->based_on_version, std::nullopt);
    // A version number that does not exist is stored unchecked.
    auto v4 = add_contract_draft_version(db(), {draft->id, "ai", 99, "", "v4", ""});
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->based_on_version, 99);

    // One initial version plus three additions gives 4, so the counter on the draft agrees with
    // the number of version rows.
    EXPECT_EQ(count("SELECT latest_version FROM contract_drafts WHERE id = ?", draft->id), 4);
    auto versions = list_contract_draft_versions(db(), draft->id).value();
    ASSERT_EQ(versions.size(), 4u);
    // Index 0 holds version 1, index 1 holds version 2 and so on: this checks ascending order and
    // the absence of gaps in one pass.
    for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].version_no, int64_t(i + 1));
    EXPECT_EQ(versions[2].draft_md, "v3");
}

TEST_F(ContractDraftStore, ConcurrentAdditionsGetDistinctNumbers) {
    auto draft = save_contract_draft(db(), {"合伙协议", "", "", "", "v1"});
    ASSERT_TRUE(draft);
    std::vector<std::thread> threads;
    // Atomic because all four threads may increment it. The threads only count failures, and the
    // assertions run on the main thread after the joins.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                if (!add_contract_draft_version(db(), {draft->id, "ai", std::nullopt, "", "vx", ""})) ++failures;
        });
    }
    // The lambdas hold references to `draft` and `failures`, so all threads must finish before the
    // results are read and before those locals go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto versions = list_contract_draft_versions(db(), draft->id).value();
    // Four threads adding three versions each make 12, and the initial version makes 13. A lost or
    // doubled number would break the sequence 1 to 13 checked next.
    ASSERT_EQ(versions.size(), 13u);
    for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].version_no, int64_t(i + 1));
    EXPECT_EQ(count("SELECT latest_version FROM contract_drafts WHERE id = ?", draft->id), 13);
}

TEST_F(ContractDraftStore, AnUnknownDraftIsRowNotFoundAndWritesNothing) {
    const std::string unknown = core::new_uuid_v4();
    auto v = add_contract_draft_version(db(), {unknown, "ai", std::nullopt, "", "x", ""});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, DbError::Kind::RowNotFound);
    // The addition reads the draft before it inserts, so the error leaves no version row behind
    // under the unknown id.
    EXPECT_EQ(count("SELECT count(*) FROM contract_draft_versions WHERE draft_id = ?", unknown), 0);
    auto list = list_contract_draft_versions(db(), unknown);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST(ContractPreferences, KeepTheirTextAndSortByType) {
    // A database of its own: other tests of this executable add preferences too.
    testing::TempDir dir;
    auto opened = testing::copy_business_database(testing::fresh_layout(dir));
    ASSERT_TRUE(opened) << opened.error().text();
    V5Database& own = *opened;

    auto empty = list_contract_preferences(own);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The spaces around the text are deliberate: they show that a preference is stored without
    // trimming.
    auto a = add_contract_preference(own, "lease", "违约金", "  不超过 20%  ", "user");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->preference, "  不超过 20%  ");
    EXPECT_EQ(a->source, "user");
    // U+3000 is the ideographic space, so this source is blank only if the trimming knows Unicode
    // whitespace and not just ASCII.
    auto b = add_contract_preference(own, "", "管辖", "约定原告所在地法院", " \u3000");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->source, "user");  // a blank source becomes "user"
    auto c = add_contract_preference(own, "lease", "押金", "两个月", "imported");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->source, "imported");

    auto all = list_contract_preferences(own).value();
    ASSERT_EQ(all.size(), 3u);
    // The empty type was added second, so its first place comes from sorting and not from
    // insertion order. Which lease row comes first is left unasserted, as their created_at values
    // may be equal.
    EXPECT_EQ(all[0].contract_type, "");  // the empty type sorts first
    EXPECT_EQ(all[1].contract_type, "lease");
    EXPECT_EQ(all[2].contract_type, "lease");
}


// Each test below has a database of its own: the list is over all drafts.
class ContractDraftLifecycle : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can dereference `own`
    // without checking it.
    void SetUp() override {
        auto opened = testing::copy_business_database(testing::fresh_layout(dir));
        ASSERT_TRUE(opened) << opened.error().text();
        own.emplace(std::move(*opened));
    }
    int64_t count(const std::string& sql) {
        auto conn = own->acquire().value();
        auto stmt = conn->prepare(sql).value();
        EXPECT_TRUE(stmt.step_row());
        return stmt.column_int64(0);
    }
    // For changes the store has no function for: setting updated_at to a chosen time, and creating
    // or dropping triggers.
    void exec(const std::string& sql) { testing::exec_unguarded(*own, "", sql); }

    testing::TempDir dir;
    // Empty until SetUp has opened the copy. Declared after `dir` because members are destroyed in
    // reverse order: the database goes first, while its directory object still exists.
    std::optional<V5Database> own;
};

TEST_F(ContractDraftLifecycle, ListNewestFirstAndMarkingMovesADraftUp) {
    auto empty = list_contract_drafts(*own);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());
    auto a = save_contract_draft(*own, {"甲合同", "", "", "", "# 甲"}).value();
    auto b = save_contract_draft(*own, {"乙合同", "", "", "", "# 乙"}).value();
    // Fixed times replace the ones written on saving. Those have a resolution of one second, so
    // two drafts saved in quick succession could tie and leave their order open.
    exec("UPDATE contract_drafts SET updated_at = '2020-01-01 00:00:00' WHERE id = '" + a.id + "'");
    exec("UPDATE contract_drafts SET updated_at = '2021-01-01 00:00:00' WHERE id = '" + b.id + "'");
    auto listed = list_contract_drafts(*own).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, b.id);

    const auto v1 = list_contract_draft_versions(*own, a.id).value().at(0);
    auto v2 = add_contract_draft_version(*own, {a.id, "ai", int64_t{1}, "修订", "# 甲 2", "改了"}).value();
    // Adding v2 refreshed the draft's updated_at. Setting it back to 2020, behind the other
    // draft's 2021, ensures that only the marking below can bring this draft to the top.
    exec("UPDATE contract_drafts SET updated_at = '2020-01-01 00:00:00' WHERE id = '" + a.id + "'");
    ASSERT_TRUE(mark_contract_draft_final(*own, a.id, v1.id));
    ASSERT_TRUE(mark_contract_draft_final(*own, a.id, v2.id));
    listed = list_contract_drafts(*own).value();
    EXPECT_EQ(listed[0].id, a.id) << "a draft just marked final moves to the top";
    EXPECT_EQ(listed[0].status, "final");
    const auto versions = list_contract_draft_versions(*own, a.id).value();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].is_final, 0);
    EXPECT_EQ(versions[1].is_final, 1);
    // A version of another draft is marked nowhere; the draft still turns final.
    const auto other = list_contract_draft_versions(*own, b.id).value().at(0);
    // The call first clears the mark on v2 and then matches no version, so the count over all
    // drafts drops from 1 to 0.
    ASSERT_TRUE(mark_contract_draft_final(*own, a.id, other.id));
    EXPECT_EQ(count("SELECT count(*) FROM contract_draft_versions WHERE is_final = 1"), 0);
}

TEST_F(ContractDraftLifecycle, DeletesAreWholeOrNothing) {
    auto draft = save_contract_draft(*own, {"租赁合同", "", "", "", "# 租赁"}).value();
    ASSERT_TRUE(add_contract_draft_version(*own, {draft.id, "ai", int64_t{1}, "", "# 2", ""}));
    auto pref = add_contract_preference(*own, "lease", "押金", "两个月", "user").value();

    // An id that matches nothing changes nothing.
    ASSERT_TRUE(delete_contract_draft(*own, "no-such-id"));
    ASSERT_TRUE(delete_contract_preference(*own, "no-such-id"));
    EXPECT_EQ(count("SELECT count(*) FROM contract_draft_versions"), 2);

    // A failure in the second statement keeps the versions too.
    exec("CREATE TRIGGER refuse_draft_delete BEFORE DELETE ON contract_drafts BEGIN SELECT RAISE(ABORT, '拒绝删除'); END");
    auto refused = delete_contract_draft(*own, draft.id);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("拒绝删除"), std::string::npos) << refused.error().text();
    EXPECT_EQ(count("SELECT count(*) FROM contract_draft_versions"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM contract_drafts"), 1);
    exec("DROP TRIGGER refuse_draft_delete");

    // A failure in the last statement of marking keeps the old marks.
    const auto versions = list_contract_draft_versions(*own, draft.id).value();
    ASSERT_TRUE(mark_contract_draft_final(*own, draft.id, versions[0].id));
    // Only the last statement of marking sets status, so the trigger lets both mark updates run
    // before it aborts. The mark still being on versions[0] shows that they were undone together.
    exec("CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON contract_drafts BEGIN SELECT RAISE(ABORT, 'x'); END");
    ASSERT_FALSE(mark_contract_draft_final(*own, draft.id, versions[1].id));
    EXPECT_EQ(list_contract_draft_versions(*own, draft.id).value()[0].is_final, 1);
    exec("DROP TRIGGER refuse_status");

    ASSERT_TRUE(delete_contract_draft(*own, draft.id));
    EXPECT_EQ(count("SELECT count(*) FROM contract_draft_versions"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM contract_drafts"), 0);
    ASSERT_TRUE(delete_contract_preference(*own, pref.id));
    EXPECT_EQ(count("SELECT count(*) FROM contract_preferences"), 0);
}

}  // namespace
}  // namespace qm::db
