/*
 * Runs the mark requests against a real test database, from argument checks through single marks,
 * group adoption and changed text to a process killed inside a transaction. Each test gets new
 * space, workspace and conversation ids in a shared database, and its row counts are limited to
 * its own conversation. For the kill test the binary starts itself again with two environment
 * variables set, and a namespace-scope initializer then runs the adoption that is to die, before
 * any test starts.
 */
#include "tools/legal_research/ledger_marking.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "tools/legal_research/commands.h"

namespace qm::legal_research {
namespace {

constexpr const char* kT = "2026-01-01T00:00:00+00:00";
constexpr const char* kLaw = "中华人民共和国民法典";
// The presence of this variable is what turns a start of the binary into the child of the kill
// test.
constexpr const char* kKillDbEnv = "QM_RESEARCH_ADOPT_KILL_DB";
constexpr const char* kKillScopeEnv = "QM_RESEARCH_ADOPT_KILL_SCOPE";  // space,workspace,conversation

// The lookup key is lawdb:n and the stored key is stat:n, so a test can tell which of the two was
// written.
StatuteRow article(const std::string& n, const std::string& law = kLaw, RetrievalLevel level = RetrievalLevel::FullText,
                   ValidityStatus status = ValidityStatus::Effective) {
    StatuteRow r;
    r.key = "lawdb:" + n;
    r.target_keys = {r.key};
    r.identity.law_key = law;
    r.identity.article = n;
    r.retrieval = level;
    r.validity.status = status;
    r.host.item_key = "stat:" + n;
    // Only full-text rows get a digest. The letter depends on the length of n: "577" has 3
    // characters, 3 % 6 is 3, so its digest is 64 times 'd', as for any other three-digit article,
    // while "1" gives 'b'.
    if (level == RetrievalLevel::FullText) {
        r.text.content_hash = std::string(64, static_cast<char>('a' + (n.size() % 6)));
        r.host.content_keys = MarkContentKeys{*r.text.content_hash, "", 0};
    }
    return r;
}

// Three usable articles of one law, and one search hit.
ResearchLedger collected_for(const std::string& space, const std::string& ws, const std::string& conversation) {
    ResearchLedger l;
    l.scope.data_space_id = space;
    l.scope.workspace_id = ws;
    l.scope.conversation_id = conversation;
    // The tests address rows by position: 0 is 577, 1 is 584, 2 is 585 and 3 is the search hit
    // 590. Add new rows at the end, or those indexes shift.
    l.statutes = {article("577"), article("584"), article("585"), article("590", kLaw, RetrievalLevel::SearchHit)};
    return l;
}

// In the child: a group adoption that dies after its second save.
[[maybe_unused]] const bool kill_child_ran = [] {
    // Evaluated on every start of the binary. Without the variable it returns at once and the
    // tests run as usual; with it, the process never gets as far as running tests.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto database = db::testing::open_test_pool(db_path);
    // The exit codes tell the failures apart: 3 when the database does not open, 4 when the
    // adoption returns without being killed, and 6 in the parent's fork branch when exec fails.
    if (!database) std::_Exit(3);
    const std::string s = std::getenv(kKillScopeEnv);
    // A UUID is 36 characters long, so with one comma after each of the first two the ids start at
    // 0, 37 and 74.
    const auto ledger = collected_for(s.substr(0, 36), s.substr(37, 36), s.substr(74, 36));
    MarkWriteOptions options;
    options.after_save = [](std::size_t saved) {
        // With three usable articles this strikes after the second save, before the third and
        // before the commit. SIGKILL cannot be caught, so no destructor or rollback code runs in
        // the child.
        if (saved == 2) ::raise(SIGKILL);
    };
    (void)adopt_research_law_group(database->pool(), ledger, kLaw, options);
    std::_Exit(4);
}();

class LedgerMarking : public ::testing::Test {
protected:
    void SetUp() override {
        space = core::new_uuid_v4();
        ws = core::new_uuid_v4();
        conversation = core::new_uuid_v4();
        const std::string t = q(kT);
        // The rows refer to one another by id and are inserted parent first: data space,
        // workspace, conversation.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + t +
             ");INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES (" +
             q(ws) + ", " + q(space) + ", 'standalone', '工作台', " + t + ", " + t +
             ");INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES (" + q(conversation) + ", " + q(space) + ", " + q(ws) + ", '对话', " + t + ", " + t + ")");
        ledger = collected_for(space, ws, conversation);
        // A fixed clock lets a test compare the stored time exactly.
        options.now = [] { return std::string("2026-02-01T08:00:00+00:00"); };
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static db::Pool& pool() { return database().pool(); }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Adds quotes but escapes nothing, so pass only text without a single quote, such as the ids
    // and times used here.
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    int64_t marks() {
        return db::testing::scalar_int_on(database(), "SELECT count(*) FROM workbench_research_marks WHERE "
                                                      "conversation_id = " + q(conversation));
    }

    std::string space, ws, conversation;
    ResearchLedger ledger;
    MarkWriteOptions options;
};

TEST_F(LedgerMarking, RequestsAreCheckedInOrderBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::string key, state;
        std::optional<std::string> note;
        const char* error;
    };
    // The lengths sit on the limits: a note of 201 characters is one too many, and so is a key of
    // 257. A key of 256 passes the form check and fails only because no item has it. State text
    // must match exactly, with no trimming or change of case.
    const Case cases[] = {
        {"capital state", "lawdb:577", "Adopted", std::nullopt, "标记只能是采用、排除、待核，或清除标记"},
        {"spaced state", "lawdb:577", " adopted", std::nullopt, "标记只能是采用、排除、待核，或清除标记"},
        {"control in note", "lawdb:577", "pending", std::string("a\x07"), "备注里有不能保存的字符"},
        {"long note", "lawdb:577", "pending", std::string(201, 'x'), "备注最多 200 字，请精简后再保存"},
        {"blank key", "   ", "pending", std::nullopt, "条目键不合法"},
        {"long key", std::string(257, 'k'), "pending", std::nullopt, "条目键不合法"},
        {"unknown key", std::string(256, 'k'), "pending", std::nullopt,
         "这一条不在本对话的检索结果里，请刷新检索结果后重试"},
        {"adopt a search hit", "lawdb:590", "adopted", std::nullopt, "还没有取回全文的依据不能采用，只能标待核或排除"},
    };
    for (const Case& c : cases) {
        auto r = set_research_mark(pool(), ledger, c.key, c.state, c.note, options);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Every case fails before the transaction is opened, so no row may exist.
    EXPECT_EQ(marks(), 0);
}

// A request for another data space is refused as such before its own
// arguments are looked at, whatever is wrong with them.
TEST_F(LedgerMarking, TheCommandsCheckTheDataSpaceBeforeTheirArguments) {
    commands::CommandTable table;
    register_legal_research_commands(table);
    commands::ManagedState state;
    // The deleter does nothing because the shared database is not owned here; a normal deleter
    // would destroy it along with state.
    state.manage(std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {}));
    auto call = [&](const std::string& name, core::Json args) {
        commands::CommandRequest request{name, commands::CommandPayload::json(std::move(args)), {}};
        const auto answer = commands::call_command(table, state, std::move(request));
        return answer.error() ? answer.error()->text() : std::string("ok");
    };
    // This id belongs to no stored data space, and the keys are blank too. Getting the data space
    // message rather than a key or state message shows which check came first.
    const std::string other = core::new_uuid_v4();
    EXPECT_EQ(call("set_workbench_research_mark_v5",
                   {{"dataSpaceId", other}, {"sessionId", "s"}, {"itemKey", " "}, {"state", "Adopted"}, {"note", nullptr}}),
              "拒绝跨数据空间读取检索结果");
    EXPECT_EQ(call("adopt_workbench_research_law_group_v5", {{"dataSpaceId", other}, {"sessionId", "s"}, {"lawKey", " "}}),
              "拒绝跨数据空间读取检索结果");
    EXPECT_EQ(marks(), 0);
}

TEST_F(LedgerMarking, AMarkIsStoredUnderTheItemWithItsDigestAndUnmarkedDeletesIt) {
    // The spaces around the key are trimmed, and the line breaks and space inside the note are
    // folded into one space.
    auto adopted = set_research_mark(pool(), ledger, " lawdb:584 ", "adopted", std::string("要点\n\n 在此"), options);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(adopted->statutes[1].mark.state, MarkState::Adopted);
    EXPECT_EQ(adopted->statutes[1].mark.note, "要点 在此");
    EXPECT_EQ(adopted->statutes[1].mark.at, "2026-02-01T08:00:00+00:00");
    EXPECT_EQ(db::testing::scalar_text_on(database(), "SELECT item_key || '|' || content_hash FROM "
                                                      "workbench_research_marks WHERE conversation_id = " +
                                                          q(conversation)),
              "stat:584|" + *ledger.statutes[1].text.content_hash);

    // Row 3 is only a search hit and has no digest, which is enough for a pending mark.
    auto pending = set_research_mark(pool(), ledger, "lawdb:590", "pending", std::nullopt, options);
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(pending->statutes[3].mark.state, MarkState::Pending);
    EXPECT_EQ(marks(), 2);

    // Clearing ignores the note, even one that could not be saved.
    auto cleared = set_research_mark(pool(), ledger, "lawdb:584", "unmarked", std::string(300, 'x'), options);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(cleared->statutes[1].mark.state, MarkState::Unmarked);
    // The count drops from 2 to 1 because clearing removes the row instead of storing an unmarked
    // state.
    EXPECT_EQ(marks(), 1);
}

TEST_F(LedgerMarking, GroupAdoptionCountsEveryArticleOnce) {
    // These become rows 4 and 5. With 585 excluded below, the five rows of kLaw split into 2
    // adopted, 1 kept, 1 without full text and 1 not current; the article of the other law is not
    // counted.
    ledger.statutes.push_back(article("1", kLaw, RetrievalLevel::FullText, ValidityStatus::Repealed));
    ledger.statutes.push_back(article("9", "其他法"));
    ASSERT_TRUE(set_research_mark(pool(), ledger, "lawdb:585", "excluded", std::nullopt, options));

    auto r = adopt_research_law_group(pool(), ledger, std::string(" ") + kLaw, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->adopted, 2u);
    EXPECT_EQ(r->kept, 1u);
    EXPECT_EQ(r->skipped_not_full_text, 1u);
    EXPECT_EQ(r->skipped_non_current, 1u);
    EXPECT_EQ(r->ledger.statutes[0].mark.state, MarkState::Adopted);
    EXPECT_EQ(r->ledger.statutes[5].mark.state, MarkState::Unmarked);  // another law
    // Two new adoptions plus the earlier exclusion of 585.
    EXPECT_EQ(marks(), 3);

    // Again: nothing new, the ledger comes back with the same marks.
    auto again = adopt_research_law_group(pool(), ledger, kLaw, options);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->adopted, 0u);
    EXPECT_EQ(again->already_adopted, 2u);
    EXPECT_EQ(marks(), 3);

    EXPECT_EQ(adopt_research_law_group(pool(), ledger, "无此法", options).error(),
              "这部法规不在本对话的检索结果里，请刷新检索结果后重试");
    EXPECT_EQ(adopt_research_law_group(pool(), ledger, " ", options).error(), "法规键不合法");
    // Excluding the other law's only article leaves nothing to adopt and nothing already adopted,
    // which is the case that gives the error below.
    ASSERT_TRUE(set_research_mark(pool(), ledger, "lawdb:9", "excluded", std::nullopt, options));
    EXPECT_EQ(adopt_research_law_group(pool(), ledger, "其他法", options).error(),
              "这部法规下没有可以整组采用的条文：未取回全文、非现行、两处原话不同或原文已变的条文请逐条处理");
}

TEST_F(LedgerMarking, AStaleAdoptionIsLeftForTheLawyer) {
    ASSERT_TRUE(set_research_mark(pool(), ledger, "lawdb:577", "adopted", std::nullopt, options));
    ledger.statutes[0].text.content_hash = std::string(64, 'f');  // the article's text changed since
    // Both places that hold the digest change together, as article() fills them with the same
    // value. The stored mark still has the old one.
    ledger.statutes[0].host.content_keys = MarkContentKeys{std::string(64, 'f'), "", 0};
    auto r = adopt_research_law_group(pool(), ledger, kLaw, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->skipped_stale, 1u);
    EXPECT_EQ(r->adopted, 2u);
    // The group request did not rewrite this mark, so it comes back still flagged as stale.
    EXPECT_TRUE(r->ledger.statutes[0].mark.stale);
}

// A kill inside the group's transaction leaves none of its marks; after the
// restart the same request adopts them all.
TEST_F(LedgerMarking, AKillDuringGroupAdoptionLeavesAllOrNone) {
    // Asks SQLite for the file behind the shared database, so that the child opens the same one.
    const std::string path =
        db::testing::scalar_text_on(database(), "SELECT file FROM pragma_database_list WHERE name = 'main'").value();
    // The child replaces itself through exec at once, since SQLite connections must not be used
    // across a fork. The --gtest_list_tests flag means that a child that got past the initializer
    // would list the tests and not run them, this one included.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kKillDbEnv, path.c_str(), 1);
        ::setenv(kKillScopeEnv, (space + "," + ws + "," + conversation).c_str(), 1);
        ::execl("/proc/self/exe", "research-adopt-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Any ordinary exit, with whatever code, fails here; only death by SIGKILL shows that the
    // adoption was cut off where intended.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The child had saved two marks without committing, and neither may be visible.
    EXPECT_EQ(marks(), 0);

    // Adopting all three also shows that the dead child left no lock that blocks a new write.
    auto r = adopt_research_law_group(pool(), ledger, kLaw, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->adopted, 3u);
    EXPECT_EQ(marks(), 3);
}

}  // namespace
}  // namespace qm::legal_research
