/*
 * Builds rows in the shared business database and checks how a session id resolves to a
 * conversation, including the wording of each refusal. The fixture adds a new data space before
 * each test; its helpers insert a workspace, a conversation and a session in that order, since
 * each later row carries the id of the earlier one. Resolution then runs on a read transaction
 * over those rows. The last two tests need no rows and cover tag reading and failure logging.
 */
#include "tools/legal_research/ledger_scope.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "foundation/db/read_txn.h"

namespace qm::legal_research {
namespace {

// Serves as every timestamp in the fixture's rows, including archived_at, where any non-null value
// will do for an archived workspace.
constexpr const char* kT = "2026-01-01T00:00:00+00:00";

// Rows are not removed afterwards, so tests stay apart through new UUIDs and a new data space each
// time rather than through an empty database.
class LedgerScope : public ::testing::Test {
protected:
    void SetUp() override {
        space = core::new_uuid_v4();
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + q(kT) + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Adds quotes but does not escape, so it must only be given text without a single quote, such
    // as the UUIDs and fixed words used here.
    static std::string q(const std::string& s) { return "'" + s + "'"; }

    // Returns the id of the new workspace. The defaults describe the kind that resolves
    // successfully, so a test names only the property that should cause a refusal.
    std::string workspace(const std::string& ds, const std::string& kind = "standalone",
                          const std::string& purpose = "user", bool archived = false) {
        const std::string id = core::new_uuid_v4();
        // Holds a finished SQL literal, either a bare NULL or an already quoted id, which is why
        // the inserts below splice it in without q().
        std::string case_id = "NULL";
        if (kind == "case") {
            case_id = q(core::new_uuid_v4());
            const std::string principal = core::new_uuid_v4();
            // The principal goes in before the case because the case row names it as its creator,
            // and both precede the workspace that points at the case.
            exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
                 q(principal) + ", " + q(ds) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) +
                 ");INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                 "created_by_principal_id, created_at, updated_at) VALUES (" + case_id + ", " + q(ds) +
                 ", '案件', 'litigation', 'litigation', 'civil_commercial', " + q(principal) + ", " + q(kT) + ", " +
                 q(kT) + ")");
        }
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, archived_at, "
             "created_at, updated_at, workspace_purpose) VALUES (" + q(id) + ", " + q(ds) + ", " + q(kind) + ", " +
             case_id + ", '工作台', " + (archived ? q(kT) : std::string("NULL")) + ", " + q(kT) + ", " + q(kT) +
             ", " + q(purpose) + ")");
        return id;
    }
    std::string conversation(const std::string& ds, const std::string& ws, const std::string& purpose = "user") {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at, "
             "purpose) VALUES (" + q(id) + ", " + q(ds) + ", " + q(ws) + ", '对话', " + q(kT) + ", " + q(kT) + ", " +
             q(purpose) + ")");
        return id;
    }
    // Binds the session to each listed conversation. An empty list leaves a session row with no
    // binding, which is a refusal case of its own.
    std::string session(const std::string& ds, const std::vector<std::string>& conversations) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO agent_sessions (id, data_space_id, created_at, updated_at) VALUES (" + q(id) + ", " + q(ds) +
             ", " + q(kT) + ", " + q(kT) + ")");
        for (const auto& c : conversations)
            exec("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, "
                 "attached_at) VALUES (" + q(c) + ", " + q(id) + ", 1, " + q(kT) + ")");
        return id;
    }
    // An empty ds stands for the fixture's own space. EXPECT is used because gtest's ASSERT macros
    // cannot return from a function with a result.
    std::expected<ResearchConversation, std::string> resolve(const std::string& sid, const std::string& ds = {}) {
        auto txn = db::ReadTxn::begin(database().pool());
        EXPECT_TRUE(txn);
        return resolve_research_conversation(txn->conn(), ds.empty() ? space : ds, sid);
    }

    std::string space;
};

// The fixture's space passes, while a random id that was never inserted gets the cross-space
// refusal.
TEST_F(LedgerScope, OnlyTheHostDataSpaceMayRead) {
    EXPECT_TRUE(check_research_ledger_scope(database().pool(), space));
    EXPECT_EQ(check_research_ledger_scope(database().pool(), core::new_uuid_v4()).error(),
              "拒绝跨数据空间读取检索结果");
}

TEST_F(LedgerScope, AStandaloneUserConversationIsFound) {
    const std::string ws = workspace(space);
    const std::string c = conversation(space, ws);
    auto found = resolve(session(space, {c}));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->conversation_id, c);
    EXPECT_EQ(found->workspace_id, ws);
    EXPECT_EQ(found->data_space_id, space);
}

// Each case departs from the accepted setup in one respect. The three binding failures share one
// message, and a case workspace shares its message with a system conversation, so `what` is
// printed to tell them apart.
TEST_F(LedgerScope, SessionsThatCannotShowALedgerAreRefused) {
    const std::string other = core::new_uuid_v4();
    exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(other) + ", 'personal', " + q(kT) + ")");
    const std::string ws = workspace(space);
    const std::string c1 = conversation(space, ws), c2 = conversation(space, ws);
    // Only the workspace is archived here; the conversation inside it is an ordinary user one, so
    // the refusal must come from the workspace's state.
    const std::string archived_ws = workspace(space, "standalone", "user", true);
    const std::string in_archived = conversation(space, archived_ws);
    const std::string case_ws = workspace(space, "case");
    const std::string of_case = conversation(space, case_ws);
    const std::string system_c = conversation(space, ws, "system");
    const std::string other_ws = workspace(other);
    const std::string of_other = conversation(other, other_ws);

    struct Case {
        const char* what;
        std::string session;
        const char* error;
    };
    // The session rows are inserted while this array is being built. The first entry is a plain
    // string with no row behind it, and the second is resolved against the fixture's space
    // although it belongs to `other`.
    const Case cases[] = {
        {"missing session", "no-such-session", "对话不存在，无法读取检索结果"},
        {"session of another data space", session(other, {of_other}), "拒绝跨数据空间读取检索结果"},
        {"bound to two conversations", session(space, {c1, c2}), "对话不存在、已归档或不属于任何工作区"},
        {"bound to an archived one only", session(space, {in_archived}), "对话不存在、已归档或不属于任何工作区"},
        {"bound to none", session(space, {}), "对话不存在、已归档或不属于任何工作区"},
        {"case workspace", session(space, {of_case}), "检索结果只在写文书工作区可用"},
        {"system conversation", session(space, {system_c}), "检索结果只在写文书工作区可用"},
    };
    for (const Case& c : cases) {
        auto r = resolve(c.session);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

// A missing or empty tag reads as Local. Surrounding spaces are ignored but case is not, so "  nas
// " is Nas while "NAS" gives none.
TEST(LedgerLawSourceKind, TagsReadAsStored) {
    EXPECT_EQ(read_law_source_kind(std::nullopt), LawSourceKind::Local);
    EXPECT_EQ(read_law_source_kind(""), LawSourceKind::Local);
    EXPECT_EQ(read_law_source_kind("local"), LawSourceKind::Local);
    EXPECT_EQ(read_law_source_kind("  nas "), LawSourceKind::Nas);
    EXPECT_FALSE(read_law_source_kind("NAS"));
    EXPECT_FALSE(read_law_source_kind("web"));
}

TEST(LedgerFailureLog, EachFailureIsOneLine) {
    // The UUID makes the text unique, so lines logged by other tests cannot change the count.
    const std::string text = "拒绝跨数据空间读取检索结果 " + core::new_uuid_v4();
    log_research_ledger_failure(text);
    int seen = 0;
    for (const auto& line : base::recent_log_lines())
        if (line.find("[research-ledger] " + text) != std::string::npos) ++seen;
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace qm::legal_research
