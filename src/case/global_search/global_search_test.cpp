/*
 * Checks the global search by running its command against a seeded business database and comparing
 * the hits, their order, the refusal texts and the usage counts. The fixture makes one data space
 * with one local user; its add_ helpers insert rows and hand back their ids, and the search, ids
 * and refusal helpers send a query and a scope through the command table. The later tests call the
 * bankruptcy link readers directly, because what those return decides which cases the whole-board
 * search hides. They build up link, Base and mirror rows step by step and read again after each
 * change, so the order of statements inside a test matters.
 */
#include "case/global_search/global_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "case/global_search/bankruptcy_links.h"

namespace qm::global_search {
namespace {

using core::Json;

// Holds its own SQL quotes, so it is joined into statements bare; passing it through q() would
// quote it twice.
const std::string kT = "'2026-01-01T00:00:00+00:00'";

// A business database of the test's own with one data space, its local
// user, and rows of the searched tables put in as their owners leave them.
class GlobalSearchTest : public ::testing::Test {
protected:
    // The queue comes from a static function and not from a member, so it exists before table_ is
    // built.
    GlobalSearchTest() : table_(&queue()) {}

    // Fresh ids for the space, principal and installation keep rows of one test apart from those
    // of another. The commands and the database must both be registered here, before a test makes
    // its first call.
    void SetUp() override {
        db_ = &db::testing::shared_business_database();
        space_ = core::new_uuid_v4();
        principal_ = core::new_uuid_v4();
        installation_ = core::new_uuid_v4();
        // Clears the spaces and principals first, so that the two rows inserted next are the only
        // ones in their tables.
        exec("DELETE FROM execution_principals; DELETE FROM data_spaces;");
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space_ + "', 'personal', " + kT + ")");
        // This row holds both the data space id and the installation id. The bankruptcy tables
        // name only the installation, while the look-ups are asked by data space, so this pairing
        // is what connects the two.
        exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal_ + "', '" + space_ + "', 'local_user', '" + installation_ + "', " + kT + ")");
        register_global_search_commands(table_);
        // The deleter does nothing because the database is borrowed from the test support; with
        // the default one, dropping the last shared_ptr would delete an object the fixture does
        // not own.
        state_.manage(std::shared_ptr<db::V5Database>(db_, [](db::V5Database*) {}));
    }

    // Built at the first call and then shared by every fixture in the process, so it outlives each
    // table that points to it.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }

    void exec(const std::string& sql) { db::testing::exec_on(*db_, sql); }
    void seed(const std::string& table, const std::string& sql) { db::testing::exec_unguarded(*db_, table, sql); }
    // Adds quotes but escapes nothing: a value with a single quote in it would break the
    // statement.
    static std::string q(const std::string& v) { return "'" + v + "'"; }

    // matter: "litigation", "consultation" or "diligence".
    std::string add_case(const std::string& title, const std::string& matter = "litigation",
                         const std::string& classification = "civil_commercial", int minute = 0) {
        const std::string id = "case-" + core::new_uuid_v4().substr(0, 8);
        // Classification applies to litigation only; for another matter the argument is dropped
        // and the column is NULL.
        const bool lit = matter == "litigation";
        // Keeps scenario in step with the other two columns. A consultation gets "consultation",
        // litigation classified "enforcement" gets "enforcement", and litigation classified
        // "civil_commercial" gets "litigation".
        const std::string scenario = !lit ? matter : classification == "criminal" ? "criminal"
                                                 : classification == "enforcement" ? "enforcement"
                                                                                   : "litigation";
        // The minute goes into updated_at alone and sets the order of case hits: 2 gives 00:02:00,
        // newer than 1, which gives 00:01:00. It is padded to two digits and must stay below 60.
        seed("case_files",
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES (" +
                 q(id) + ", " + q(space_) + ", " + q(title) + ", " + q(matter) + ", " + q(scenario) + ", " +
                 (lit ? q(classification) : "NULL") + ", " + q(principal_) + ", " + kT + ", '2026-01-01T00:" +
                 (minute < 10 ? "0" : "") + std::to_string(minute) + ":00+00:00')");
        return id;
    }
    void add_material(const std::string& case_id, const std::string& link, const std::string& path, int generation) {
        // One root per case, its id derived from the case id. Together with INSERT OR IGNORE this
        // lets a second material of the same case reuse the root.
        const std::string root = "root-" + case_id;
        seed("material_roots",
             "INSERT OR IGNORE INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, "
             "canonical_path, file_identity, confirmed_at, updated_at) VALUES (" +
                 q(root) + ", " + q(space_) + ", 'case', " + q(case_id) + ", '/m', '/m/" + root + "', 'fid', " + kT +
                 ", " + kT + ")");
        // The file name is what follows the last slash. Without a slash rfind gives npos, and npos
        // + 1 wraps to 0, so "债权申报.pdf" is kept whole.
        const std::string name = path.substr(path.rfind('/') + 1);
        // Each call adds a new observation row, even for a link already seen, so two calls with
        // one link and generations 1 and 2 stand for two scans of one document.
        seed("material_observations",
             "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, "
             "scan_generation, relative_path, file_name, file_identity, byte_size, access_state, observed_at) VALUES (" +
                 q(core::new_uuid_v4()) + ", " + q(space_) + ", " + q(root) + ", " + q(link) + ", " +
                 std::to_string(generation) + ", " + q(path) + ", " + q(name) + ", 'fid', 1, 'accessible', " + kT + ")");
    }
    // kind: "case", "case_series" or "standalone".
    std::string add_workspace(const std::string& title, const std::string& kind, const std::string& owner = "",
                              const std::string& purpose = "user") {
        const std::string id = "ws-" + core::new_uuid_v4().substr(0, 8);
        // The owner lands in case_id or case_series_id according to the kind, and the other column
        // is NULL. For "standalone" both are NULL and the owner is ignored.
        seed("workbench_workspaces",
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, case_series_id, title, "
             "created_at, updated_at, workspace_purpose) VALUES (" +
                 q(id) + ", " + q(space_) + ", " + q(kind) + ", " + (kind == "case" ? q(owner) : "NULL") + ", " +
                 (kind == "case_series" ? q(owner) : "NULL") + ", " + q(title) + ", " + kT + ", " + kT + ", " +
                 q(purpose) + ")");
        return id;
    }
    std::string add_series() {
        const std::string id = "series-" + core::new_uuid_v4().substr(0, 8);
        seed("case_series", "INSERT INTO case_series (id, data_space_id, scope_revision) VALUES (" + q(id) + ", " +
                                q(space_) + ", 1)");
        return id;
    }
    std::string add_output(const std::string& table, const std::string& ws, const std::string& title) {
        const std::string id = "out-" + core::new_uuid_v4().substr(0, 8);
        // Of the two output tables only workbench_artifacts is given a kind. The extra column and
        // its value both go last in their lists, which keeps names and values aligned.
        const std::string extra_col = table == "workbench_artifacts" ? ", kind" : "";
        const std::string extra_val = table == "workbench_artifacts" ? ", 'note'" : "";
        seed(table, "INSERT INTO " + table + " (id, data_space_id, workspace_id, title, created_at, updated_at" +
                        extra_col + ") VALUES (" + q(id) + ", " + q(space_) + ", " + q(ws) + ", " + q(title) + ", " +
                        kT + ", " + kT + extra_val + ")");
        return id;
    }
    std::string add_task(const std::string& title, const std::string& case_id = "") {
        const std::string id = "task-" + core::new_uuid_v4().substr(0, 8);
        seed("agent_tasks", "INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES (" +
                                q(id) + ", " + q(space_) + ", " + q(title) + ", 'completed', " + kT + ", " + kT + ")");
        // The task row has no case column; a task belongs to a case through an analysis job that
        // names both. Without a case id no job is written, and the task is a free one.
        if (!case_id.empty()) {
            // The owner kind here is 'case_file', while workspaces and material roots use 'case'
            // for the same owner. The root and skill ids are placeholders for which the fixture
            // inserts no rows.
            seed("analysis_jobs",
                 "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
                 "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, revision, created_at, "
                 "updated_at, terminal_at, publication_fence_state) VALUES (" +
                     q(core::new_uuid_v4()) + ", " + q(space_) + ", " + q(id) + ", 'case_file', " + q(case_id) +
                     ", 'root-x', 1, 'initial_case_analysis', 'skills-1', '{}', 'succeeded', 1, " + kT + ", " + kT +
                     ", " + kT + ", 'open')");
        }
        return id;
    }
    // With deleted set the project keeps its case id but carries a deletion time, which must be
    // enough for the case to count as unlinked.
    void link_bankruptcy(const std::string& case_id, bool deleted = false) {
        exec("INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, created_at, updated_at, "
             "deleted_at) VALUES (" +
             q(core::new_uuid_v4()) + ", " + q(installation_) + ", '破产项目', " + q(case_id) + ", " + kT + ", " + kT +
             ", " + (deleted ? kT : "NULL") + ")");
    }

    // Makes no check of its own, so that both the answered and the refused path can be tested
    // through it.
    commands::CommandAnswer call(const std::string& query, Json scope) {
        return commands::call_command(
            table_, state_,
            commands::CommandRequest{"global_search_v5",
                                     commands::CommandPayload::json(Json{{"query", query}, {"scope", std::move(scope)}}),
                                     {}});
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // A failed search therefore goes on with an empty array, which callers can still loop over.
    Json search(const std::string& query, Json scope = Json{{"kind", "all"}}) {
        const auto a = call(query, std::move(scope));
        EXPECT_TRUE(a.ok()) << a.body();
        return a.json() ? *a.json() : Json::array();
    }
    // Keeps the order of the answer and any duplicates, since callers compare both.
    std::vector<std::string> ids(const std::string& query, Json scope = Json{{"kind", "all"}}) {
        std::vector<std::string> out;
        for (const auto& h : search(query, std::move(scope))) out.push_back(h["id"]);
        return out;
    }
    // Fails the test if the search is answered after all, and then returns an empty text, so the
    // caller's comparison fails as well.
    std::string refusal(const std::string& query, Json scope = Json{{"kind", "all"}}) {
        const auto a = call(query, std::move(scope));
        EXPECT_FALSE(a.ok()) << a.body();
        return a.error() ? a.error()->text() : "";
    }

    // Borrowed, and null until SetUp has run.
    db::V5Database* db_ = nullptr;
    std::string space_, principal_, installation_;
    commands::CommandTable table_;
    commands::ManagedState state_;
};

// One case with something of every source, a consultation, a series and a
// standalone workspace: which hits each scope gives, in the fixed order.
TEST_F(GlobalSearchTest, EachScopeSearchesItsSources) {
    // Minute 2 against minute 1 for the next case: this one is the newer and must come first among
    // the case hits.
    const std::string a = add_case("借款纠纷甲案", "litigation", "civil_commercial", 2);
    const std::string b = add_case("借款咨询乙", "consultation", "civil_commercial", 1);
    // The title matches the query, so only the matter kind can keep this case out of the hits.
    const std::string diligence = add_case("借款尽调丙", "diligence");
    const std::string archived = add_case("借款旧案");
    exec("UPDATE case_files SET archived_at = " + kT + " WHERE id = '" + archived + "'");
    add_material(a, "link-1", "证据/借款合同.pdf", 1);
    add_material(a, "link-1", "证据/借款合同.pdf", 2);  // a second scan of the same document
    const std::string ws_a = add_workspace("借款工作台", "case", a);
    // Document and artifact share title, workspace and timestamps, so the expected order between
    // them cannot come from any of those.
    const std::string doc = add_output("workbench_documents", ws_a, "借款起诉状");
    const std::string art = add_output("workbench_artifacts", ws_a, "借款起诉状");
    const std::string series = add_series();
    const std::string ws_s = add_workspace("借款系列", "case_series", series);
    const std::string ws_own = add_workspace("借款研究", "standalone");
    // Matches by title and is standalone, yet its purpose must keep it out. Its id is dropped
    // because no expectation names it.
    add_workspace("借款助手", "standalone", "", "skill_assistant");
    const std::string task_a = add_task("借款分析", a);
    const std::string task_free = add_task("借款整理");

    // Listed in the exact order expected from the whole board; the first row below uses it as a
    // set, the check after the loop as a sequence. The archived and diligence cases are missing on
    // purpose.
    const std::vector<std::string> everything = {
        "case:" + a,        "case:" + b,          "material:link-1",    "artifact:" + doc,   "artifact:" + art,
        "workspace:" + ws_a, "workspace:" + ws_s, "workspace:" + ws_own, "task:" + task_a, "task:" + task_free};
    struct Row {
        Json scope;
        std::set<std::string> expected;
    };
    // The category "civil-arbitration" stands for the stored "civil_commercial", so it finds the
    // first case and not the consultation, whose classification is NULL. The case scope expects
    // the case with its own material, outputs, workspace and task, and neither the series nor the
    // free items.
    const Row rows[] = {
        {Json{{"kind", "all"}}, {everything.begin(), everything.end()}},
        {Json{{"kind", "cases"}}, {"case:" + a, "case:" + b}},
        {Json{{"kind", "cases"}, {"category", "civil-arbitration"}}, {"case:" + a}},
        {Json{{"kind", "case"}, {"caseId", a}},
         {"case:" + a, "material:link-1", "artifact:" + doc, "artifact:" + art, "workspace:" + ws_a, "task:" + task_a}},
        {Json{{"kind", "case-series"}, {"seriesId", series}}, {"workspace:" + ws_s}},
        {Json{{"kind", "independent-work"}}, {"workspace:" + ws_own}},
        {Json{{"kind", "independent-work"}, {"workspaceId", ws_own}}, {"workspace:" + ws_own}},
    };
    for (const auto& row : rows) {
        const auto got = ids("借款", row.scope);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), row.expected) << row.scope.dump();
        // The set comparison hides duplicates, so the count is checked too. If both scans of
        // link-1 came back, the case scope would give 7 hits where 6 are expected.
        EXPECT_EQ(got.size(), row.expected.size()) << row.scope.dump();
    }
    EXPECT_EQ(ids("借款"), everything);  // sources in their order, the newer case first, the document first

    // One text for every reason, so the answer does not tell an archived case from a missing one.
    // The five calls cover an archived case, an unknown one, a matter that is not searched, a
    // case's workspace asked for as independent work, and an unknown series.
    const std::string not_found = "search_scope_not_found: scope 不存在、已归档或不属于当前 DataSpace";
    EXPECT_EQ(refusal("借款", Json{{"kind", "case"}, {"caseId", archived}}), not_found);
    EXPECT_EQ(refusal("借款", Json{{"kind", "case"}, {"caseId", "case-none"}}), not_found);
    EXPECT_EQ(refusal("借款", Json{{"kind", "case"}, {"caseId", diligence}}), not_found);
    EXPECT_EQ(refusal("借款", Json{{"kind", "independent-work"}, {"workspaceId", ws_a}}), not_found);
    EXPECT_EQ(refusal("借款", Json{{"kind", "case-series"}, {"seriesId", "nope"}}), not_found);
}

// Titles come in pairs: one holds the special character, the other would match as well if the
// character kept its LIKE meaning. Unescaped, "0%约" would also find "利率100X约定", "甲_乙" would find
// "甲丙乙协议", and a lone "%" would find all seven cases.
TEST_F(GlobalSearchTest, WildcardsMatchOnlyThemselves) {
    const std::string pct = add_case("利率100%约定");
    add_case("利率100X约定");
    const std::string under = add_case("甲_乙协议");
    add_case("甲丙乙协议");
    // A single backslash once the C++ literal is read. Left unescaped in the pattern, it would act
    // as the LIKE escape and make "C\D" match "CD", which is the title of the next case.
    const std::string slash = add_case("路径C\\D目录");
    add_case("路径CD目录");
    const std::string mixed = add_case("Loan Case");
    // The last two rows add other rules: ASCII letters match in either case, and blanks around the
    // query are cut. With its blanks kept, "  Loan  " could not match "Loan Case", which has one
    // space.
    const std::pair<std::string, std::vector<std::string>> rows[] = {
        {"%", {"case:" + pct}},
        {"0%约", {"case:" + pct}},
        {"_", {"case:" + under}},
        {"甲_乙", {"case:" + under}},
        {"\\", {"case:" + slash}},
        {"C\\D", {"case:" + slash}},
        {"loan case", {"case:" + mixed}},
        {"  Loan  ", {"case:" + mixed}},
    };
    for (const auto& [query, expected] : rows)
        EXPECT_EQ(ids(query, Json{{"kind", "cases"}}), expected) << query;
    EXPECT_EQ(escape_like_pattern("a%b_c\\d"), "a\\%b\\_c\\\\d");
}

TEST_F(GlobalSearchTest, QueryLengthAndCaseListFilters) {
    std::string hundred;
    // Each of these characters takes three bytes in UTF-8, so the text is 300 bytes long but 100
    // characters. It passes only if the limit counts characters.
    for (int i = 0; i < 100; ++i) hundred += "案";
    const std::string c = add_case(hundred);
    EXPECT_EQ(ids(hundred, Json{{"kind", "cases"}}), std::vector<std::string>{"case:" + c});
    // One character more, 101 in all, is the first length refused.
    EXPECT_EQ(refusal(hundred + "案"), "检索词过长(上限 100 字符)");
    // A space, a tab and a full-width space: the trimming must know the last one too, or the query
    // would not count as empty.
    EXPECT_EQ(refusal(" \t　"), "检索词不能为空");

    // The next case shares the searched text but has the default classification, so the category
    // "execution" has to select this one through "enforcement".
    const std::string enf = add_case("执行案一", "litigation", "enforcement");
    add_case("执行案二");
    // The stored name "civil_commercial" is not a category a caller may send. A non-empty status
    // list and archived = true are refused outright and not silently ignored, so a caller never
    // takes unfiltered hits for filtered ones.
    const std::pair<Json, std::string> refusals[] = {
        {Json{{"kind", "cases"}, {"category", "civil_commercial"}}, "search_category_not_supported: 未知案件分类 civil_commercial"},
        {Json{{"kind", "cases"}, {"filters", {{"statuses", {"open"}}}}},
         "search_filter_not_supported: v5 尚无案件 status/tag 权威检索投影"},
        {Json{{"kind", "cases"}, {"filters", {{"archived", true}}}},
         "search_filter_not_supported: 已归档对象只能从软删除治理入口读取"},
    };
    for (const auto& [scope, text] : refusals) EXPECT_EQ(refusal("案", scope), text) << scope.dump();
    // Only the prefix is compared, for a filter key that the filters do not have.
    EXPECT_TRUE(refusal("案", Json{{"kind", "cases"}, {"filters", {{"owner", "me"}}}}).starts_with("search_filter_invalid: "));
    EXPECT_EQ(ids("执行", Json{{"kind", "cases"}, {"category", "execution"}}), std::vector<std::string>{"case:" + enf});
    // An empty status list and archived = false ask for nothing special and are accepted. The
    // filter's own text is trimmed and narrows further: both cases match "执行", but only one also
    // holds "二". Untrimmed, " 二 " would leave no hit.
    EXPECT_EQ(ids("执行", Json{{"kind", "cases"},
                             {"filters", {{"query", " 二 "}, {"statuses", Json::array()}, {"archived", false}}}})
                  .size(),
              1u);
    // An unknown key in the scope itself is refused as well, even next to a valid case id.
    EXPECT_FALSE(call("案", Json{{"kind", "case"}, {"caseId", c}, {"extra", 1}}).ok());
}

// Each search answered counts one use for the usage reports; a refused one
// counts nothing.
TEST_F(GlobalSearchTest, AnAnsweredSearchCountsOneUse) {
    std::vector<std::string> counted;
    // The callback holds a reference to the local vector, while state_ lives as long as the
    // fixture, so no search may run once the test body has ended.
    state_.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    add_case("买卖合同纠纷");
    (void)search("买卖");
    (void)search("没有这样的案");
    (void)refusal(" ");
    // The second search finds nothing but is still an answer and counts; the blank query is
    // refused and does not.
    EXPECT_EQ(counted, (std::vector<std::string>{"action:global_search", "action:global_search"}));
}

TEST_F(GlobalSearchTest, CasesOfABankruptcyProjectAreLeftOutOfTheWholeBoard) {
    const std::string linked = add_case("重整债权案");
    const std::string other = add_case("债权确认案");
    const std::string was = add_case("债权旧项目案");
    link_bankruptcy(linked);
    // A deleted project's link, so this case must stay visible.
    link_bankruptcy(was, true);
    add_material(linked, "link-b", "债权申报.pdf", 1);
    const std::string ws = add_workspace("债权工作台", "case", linked);
    add_output("workbench_documents", ws, "债权表");
    add_task("债权分析", linked);
    const std::string free_task = add_task("债权汇总");

    // Checks the look-up by itself first, so that a wrong set can be told apart from a wrong use
    // of it in the search below.
    auto set = bankruptcy_linked_case_ids(db_->pool(), space_);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, std::set<std::string>{linked});

    // Hiding the linked case also hides its material, document, workspace and task; the task tied
    // to no case stays.
    EXPECT_EQ(ids("债权"), (std::vector<std::string>{"case:" + other, "case:" + was, "task:" + free_task}));
    EXPECT_EQ(ids("债权", Json{{"kind", "cases"}}).size(), 2u);
    // Naming the case directly lifts the exclusion: the case, its material, document, workspace
    // and task make 5 hits.
    EXPECT_EQ(ids("债权", Json{{"kind", "case"}, {"caseId", linked}}).size(), 5u);

    // A look-up that fails is logged and leaves the hits unfiltered.
    exec("DROP TABLE bankruptcy_local_projects; CREATE TABLE bankruptcy_local_projects (id TEXT, case_id TEXT)");
    // The replacement table lacks the installation and deletion columns, so the look-up fails
    // while the search still answers. The 8 hits are 3 cases, 1 material, 1 document, 1 workspace
    // and 2 tasks.
    const auto unfiltered = ids("债权");
    EXPECT_EQ(unfiltered.size(), 8u) << ::testing::PrintToString(unfiltered);
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("[global_search] project_cases_read_failed error_class=database detail=") != std::string::npos;
    }));
}

TEST_F(GlobalSearchTest, ACaseLinkedOnOneOfTheAccountsBasesCounts) {
    const std::string linked = add_case("重整案");
    const std::string creating = add_case("生成中案");
    // Binds the installation to account fpA. The steps below change this row to show that stored
    // links count for the bound account alone.
    seed("bankruptcy_read_cache_identity",
         "INSERT INTO bankruptcy_read_cache_identity (installation_id, account_fingerprint) VALUES (" + q(installation_) +
             ", 'fpA')");
    // The Base is given as a full link with a query part, whereas the Base tables hold the bare
    // token. The link counts only if "tokJ" is cut out of ".../base/tokJ?table=tblP".
    const auto link_row = [&](const std::string& token, const std::string& case_id) {
        seed("bankruptcy_project_links",
             "INSERT INTO bankruptcy_project_links (installation_id, account_fingerprint, base_url, projects_table_id, "
             "project_id, case_id, created_at, updated_at) VALUES (" + q(installation_) + ", 'fpA', " +
                 q("https://x.feishu.cn/base/" + token + "?table=tblP") + ", 'tblP', 'rec1', " + q(case_id) + ", " +
                 kT + ", " + kT + ")");
    };
    link_row("tokJ", linked);
    link_row("tokC", creating);
    // The stage 'creating' is the point here: the row exists, but its Base must not count until
    // the stage is 'ready'.
    seed("bankruptcy_project_bases",
         "INSERT INTO bankruptcy_project_bases (installation_id, project_id, account_fingerprint, base_token, stage, "
         "created_at, updated_at) VALUES (" + q(installation_) + ", 'lp1', 'fpA', 'tokC', 'creating', " + kT + ", " +
             kT + ")");
    auto before = bankruptcy_linked_case_ids(db_->pool(), space_);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty());  // neither Base is one the account works on yet

    // Joining tokJ brings in the first case only; tokC is still being created.
    seed("bankruptcy_joined_bases",
         "INSERT INTO bankruptcy_joined_bases (installation_id, account_fingerprint, base_token, base_url, "
         "connection_json, created_at, updated_at) VALUES (" + q(installation_) +
             ", 'fpA', 'tokJ', 'https://x.feishu.cn/base/tokJ', '{}', " + kT + ", " + kT + ")");
    auto joined = bankruptcy_linked_case_ids(db_->pool(), space_);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, std::set<std::string>{linked});
    {
        // The check for a single case must agree with the set read above. The inner block ends the
        // connection's lifetime before the tables are changed again.
        auto conn = db_->pool().acquire();
        ASSERT_TRUE(conn);
        EXPECT_TRUE(*is_bankruptcy_linked_case(conn->get(), space_, linked));
        EXPECT_FALSE(*is_bankruptcy_linked_case(conn->get(), space_, creating));
    }
    // Another account bound to the cache: its links are not this account's.
    exec("UPDATE bankruptcy_read_cache_identity SET account_fingerprint='fpB'");
    EXPECT_TRUE(bankruptcy_linked_case_ids(db_->pool(), space_)->empty());
    // Leaving the Base drops the link.
    exec("UPDATE bankruptcy_read_cache_identity SET account_fingerprint='fpA'");
    exec("DELETE FROM bankruptcy_joined_bases");
    EXPECT_TRUE(bankruptcy_linked_case_ids(db_->pool(), space_)->empty());
    // A project Base counts once it is ready.
    exec("UPDATE bankruptcy_project_bases SET stage='ready'");
    // Only the case on tokC is expected, since the row that joined tokJ was deleted above.
    EXPECT_EQ(*bankruptcy_linked_case_ids(db_->pool(), space_), std::set<std::string>{creating});
    // The token runs up to the next slash and may contain a dot. A link without the /base/ segment
    // gives no token at all.
    EXPECT_EQ(base_token_from_link("https://x.feishu.cn/base/a.b/more"), "a.b");
    EXPECT_EQ(base_token_from_link("https://x.feishu.cn/wiki/a"), std::nullopt);
}

// A mirrored project record counts with its local project's case; a stored
// link of the same record to another case counts for nothing.
TEST_F(GlobalSearchTest, AMirroredRecordsStaleStoredLinkDoesNotCount) {
    const std::string mirrored = add_case("重整案");
    const std::string stale = add_case("旧关联案");
    const std::string project_id = core::new_uuid_v4();
    exec("INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, created_at, updated_at) VALUES (" +
         q(project_id) + ", " + q(installation_) + ", '破产项目', " + q(mirrored) + ", " + kT + ", " + kT + ")");
    seed("bankruptcy_read_cache_identity",
         "INSERT INTO bankruptcy_read_cache_identity (installation_id, account_fingerprint) VALUES (" + q(installation_) +
             ", 'fpA')");
    exec("INSERT INTO bankruptcy_sync_targets (installation_id, account_fingerprint, base_token, base_url, "
         "template_version, stage, created_at, updated_at) VALUES (" + q(installation_) +
         ", 'fpA', 'tokM', 'https://x.feishu.cn/base/tokM', '1', 'ready', " + kT + ", " + kT + ")");
    // Ties record recA of the Base to the local project, and so to that project's case.
    exec("INSERT INTO bankruptcy_sync_links (base_token, table_id, record_id, installation_id, entity, local_id, "
         "created_at, updated_at) VALUES ('tokM', 'tblP', 'recA', " + q(installation_) + ", 'project', " +
         q(project_id) + ", " + kT + ", " + kT + ")");
    // Same Base, table and record as the mirror above, but another case, so the two rows
    // contradict each other.
    exec("INSERT INTO bankruptcy_project_links (installation_id, account_fingerprint, base_url, projects_table_id, "
         "project_id, case_id, revision, created_at, updated_at) VALUES (" + q(installation_) +
         ", 'fpA', 'https://x.feishu.cn/base/tokM', 'tblP', 'recA', " + q(stale) + ", 3, " + kT + ", " + kT + ")");
    auto set = bankruptcy_linked_case_ids(db_->pool(), space_);
    ASSERT_TRUE(set) << set.error().text();
    // The local project alone would already bring in the mirrored case; what this adds is that the
    // stale case is absent.
    EXPECT_EQ(*set, std::set<std::string>{mirrored});
}

// Feeds one Base from two tables of sync rows, the team's and a project's own, and follows the
// result through each reader built on it. Records are keyed by table id and record id; each row
// either survives, is dropped because its local record is not live or does not belong, or is
// replaced by a project's own row.
TEST_F(GlobalSearchTest, MirrorsCountOnlyLiveLocalRecordsAndAProjectBaseRowWins) {
    const auto project = [&](const std::string& id, const std::string& case_id, bool deleted) {
        exec("INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, created_at, updated_at, "
             "deleted_at) VALUES (" + q(id) + ", " + q(installation_) + ", '破产项目', " + q(case_id) + ", " + kT +
             ", " + kT + ", " + (deleted ? kT : "NULL") + ")");
    };
    const auto task = [&](const std::string& id, const std::string& project_id) {
        exec("INSERT INTO bankruptcy_local_tasks (id, installation_id, project_id, name, created_at, updated_at) "
             "VALUES (" + q(id) + ", " + q(installation_) + ", " + q(project_id) + ", '任务', " + kT + ", " + kT + ")");
    };
    // A row of the team's mirror: it says which local record a Base record stands for, without
    // naming a project Base.
    const auto team = [&](const std::string& entity, const std::string& local, const std::string& table,
                          const std::string& record) {
        exec("INSERT INTO bankruptcy_sync_links (base_token, table_id, record_id, installation_id, entity, local_id, "
             "created_at, updated_at) VALUES ('tokM', " + q(table) + ", " + q(record) + ", " + q(installation_) +
             ", " + q(entity) + ", " + q(local) + ", " + kT + ", " + kT + ")");
    };
    // A row of a project's own Base. Here project_id is the project that owns the Base, and local
    // is the record mirrored, which may wrongly belong to another project.
    const auto own = [&](const std::string& project_id, const std::string& entity, const std::string& local,
                         const std::string& table, const std::string& record) {
        exec("INSERT INTO bankruptcy_project_sync_links (installation_id, account_fingerprint, base_token, project_id, "
             "entity, local_id, table_id, record_id, created_at, updated_at) VALUES (" + q(installation_) +
             ", 'fpA', 'tokM', " + q(project_id) + ", " + q(entity) + ", " + q(local) + ", " + q(table) + ", " +
             q(record) + ", " + kT + ", " + kT + ")");
    };
    project("lp1", "case-1", false);
    project("lp2", "case-2", true);
    project("lp3", "case-3", false);
    project("lp4", "case-4", false);
    task("lt1", "lp1");
    task("lt2", "lp2");  // a live task of a deleted project
    task("lt3", "lp1");
    // The token tokM is set up both as the team's target and, in the next statement, as the Base
    // of lp3. Both kinds of row therefore compete for the same keys.
    exec("INSERT INTO bankruptcy_sync_targets (installation_id, account_fingerprint, base_token, base_url, "
         "template_version, stage, created_at, updated_at) VALUES (" + q(installation_) +
         ", 'fpA', 'tokM', 'https://x.feishu.cn/base/tokM', '1', 'ready', " + kT + ", " + kT + ")");
    exec("INSERT INTO bankruptcy_project_bases (installation_id, project_id, account_fingerprint, base_token, stage, "
         "created_at, updated_at) VALUES (" + q(installation_) + ", 'lp3', 'fpA', 'tokM', 'ready', " + kT + ", " + kT +
         ")");
    // Of the team rows, recA is kept, recB is dropped because lp2 is deleted, and recC starts out
    // as lp4. The task recT2 is dropped with its deleted project, and the progress row fits
    // neither result map.
    team("project", "lp1", "tblP", "recA");
    team("project", "lp2", "tblP", "recB");
    team("project", "lp4", "tblP", "recC");
    team("task", "lt1", "tblT", "recT1");
    team("task", "lt2", "tblT", "recT2");
    team("progress", "lp1", "tblG", "recG");
    own("lp3", "project", "lp3", "tblP", "recC");  // replaces the team row of recC
    own("lp3", "task", "lt3", "tblT", "recT3");    // a task of another project
    own("lp3", "project", "lp1", "tblQ", "recQ");  // a project row for another project

    auto conn = db_->pool().acquire();
    ASSERT_TRUE(conn);
    using Key = std::pair<std::string, std::string>;
    auto mirrors = load_team_mirrors_on(conn->get(), installation_, "https://x.feishu.cn/base/tokM", "fpA");
    ASSERT_TRUE(mirrors) << mirrors.error();
    // Here recC has moved from lp4 to lp3 because the project's own row wins, and recQ is gone
    // because a project's Base may mirror only that project. The tasks keep recT1 alone, since
    // recT3 belongs to lp1 and not to lp3.
    EXPECT_EQ(mirrors->projects, (std::map<Key, std::string>{{{"tblP", "recA"}, "lp1"}, {{"tblP", "recC"}, "lp3"}}));
    EXPECT_EQ(mirrors->tasks, (std::map<Key, std::string>{{{"tblT", "recT1"}, "lt1"}}));
    // Links that do not fit give an empty result and not an error. The first is refused here for
    // its extra path segment, although base_token_from_link does read a token from a link of that
    // form.
    for (const char* link : {"https://x.feishu.cn/base/tokM/more", "https://x.feishu.cn/wiki/tokM", "not a link"}) {
        auto none = load_team_mirrors_on(conn->get(), installation_, link, "fpA");
        ASSERT_TRUE(none) << link;
        EXPECT_TRUE(none->projects.empty() && none->tasks.empty()) << link;
    }
    EXPECT_TRUE(load_team_mirrors_on(conn->get(), installation_, "https://x.feishu.cn/base/tokM", "fpB")->projects.empty());

    // The workbench's links: the stored row of recA comes first, so a reader
    // of one project takes it; the mirrors follow in key order. The read
    // side's: a mirrored record's stored row gives way to its mirror.
    exec("INSERT INTO bankruptcy_project_links (installation_id, account_fingerprint, base_url, projects_table_id, "
         "project_id, case_id, revision, created_at, updated_at) VALUES (" + q(installation_) +
         ", 'fpA', 'https://x.feishu.cn/base/tokM', 'tblP', 'recA', 'case-9', 3, " + kT + ", " + kT + ")");
    using Seen = std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t, std::optional<std::string>>>;
    // Reduces a link to the fields that tell its origin: a stored link has its own revision and no
    // local project, a mirrored one has revision 0 and a local project id.
    const auto seen_of = [](const std::vector<ProjectCaseLink>& links) {
        Seen seen;
        for (const ProjectCaseLink& l : links) seen.emplace_back(l.project_id, l.case_id, l.revision, l.local_project_id);
        return seen;
    };
    // Both links of recA are returned, the stored one with case-9 and the mirrored one with
    // case-1, so a caller that expects one link per record has to choose.
    auto links = load_table_project_links(conn->get(), installation_, "fpA", "https://x.feishu.cn/base/tokM", "tblP");
    ASSERT_TRUE(links) << links.error();
    EXPECT_EQ(seen_of(*links),
              (Seen{{"recA", "case-9", 3, std::nullopt}, {"recA", "case-1", 0, "lp1"}, {"recC", "case-3", 0, "lp3"}}));
    // Same arguments, but one link per record: case-9 is gone and only the mirror's case-1 remains
    // for recA.
    auto listed = list_project_case_links(conn->get(), installation_, "fpA", "https://x.feishu.cn/base/tokM", "tblP");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(seen_of(*listed), (Seen{{"recA", "case-1", 0, "lp1"}, {"recC", "case-3", 0, "lp3"}}));

    // A failing mirror read fails the links, and with them the case stage.
    exec("INSERT INTO bankruptcy_read_cache_identity (installation_id, account_fingerprint) VALUES (" +
         q(installation_) + ", 'fpA')");
    // The new table has the installation column alone, so reading the mirrors fails instead of
    // finding nothing. The account row inserted just before is needed for the look-up by data
    // space, which takes no account as an argument.
    exec("DROP TABLE bankruptcy_project_sync_links; CREATE TABLE bankruptcy_project_sync_links (installation_id TEXT)");
    EXPECT_EQ(load_table_project_links(conn->get(), installation_, "fpA", "https://x.feishu.cn/base/tokM", "tblP").error(),
              "无法核对项目飞书同步记录，请稍后重试。");
    auto stage = bankruptcy_linked_case_ids(db_->pool(), space_);
    ASSERT_FALSE(stage);
    // The error is passed on and not turned into an empty set, which would read as "no case is
    // linked". Only part of the text is compared, unlike in the check above.
    EXPECT_NE(stage.error().text().find("无法核对项目飞书同步记录"), std::string::npos) << stage.error().text();
}

TEST_F(GlobalSearchTest, EachHitNamesTheViewThatShowsIt) {
    const std::string lit = add_case("房屋租赁案");
    const std::string cons = add_case("房屋咨询", "consultation");
    add_material(lit, "link-r", "租赁/房屋合同.docx", 1);
    const std::string ws_lit = add_workspace("房屋案工作台", "case", lit);
    const std::string art = add_output("workbench_artifacts", ws_lit, "房屋答辩状");
    const std::string ws_cons = add_workspace("房屋咨询工作台", "case", cons);
    const std::string series = add_series();
    const std::string ws_series = add_workspace("房屋系列", "case_series", series);
    const std::string ws_own = add_workspace("房屋笔记", "standalone");
    // Tied to the consultation, which must show in the scope of the hit but not in its location.
    const std::string task = add_task("房屋分析", cons);

    std::map<std::string, Json> by_id;
    for (const auto& h : search("房屋")) by_id[h["id"]] = h;
    // The same kind of hit leads to different views depending on its owner: a consultation is
    // named by consultationId and opens its detail view, even for a hit on its workspace. Tasks
    // open the task center whether or not they have a case.
    const std::pair<std::string, Json> rows[] = {
        {"case:" + lit, {{"caseId", lit}, {"kind", "case-detail"}, {"tab", "overview"}}},
        {"case:" + cons, {{"consultationId", cons}, {"kind", "consultation-detail"}, {"tab", "overview"}}},
        {"material:link-r", {{"caseId", lit}, {"kind", "case-detail"}, {"tab", "materials"}}},
        {"artifact:" + art, {{"caseId", lit}, {"kind", "case-workbench"}}},
        {"workspace:" + ws_cons, {{"consultationId", cons}, {"kind", "consultation-detail"}, {"tab", "overview"}}},
        {"workspace:" + ws_series, {{"kind", "case-series-workbench"}, {"seriesId", series}}},
        {"workspace:" + ws_own, {{"kind", "independent-work"}, {"workspaceId", ws_own}}},
        {"task:" + task, {{"kind", "task-center"}, {"taskId", task}}},
    };
    for (const auto& [id, location] : rows) {
        // Stops before the lookups below, because operator[] on the map would add a null value for
        // a missing id and hide the real reason for the failure.
        ASSERT_TRUE(by_id.count(id)) << id;
        EXPECT_EQ(by_id[id]["location"], location) << id;
        EXPECT_EQ(by_id[id]["provenance"]["stale"], false);
    }
    const Json& a = by_id["artifact:" + art];
    // Pins the whole object for one hit. The scope id is the case, not the workspace; the
    // workspace title serves as the source label and the end of the snippet; and the revision is
    // the text "0" for an output inserted without one.
    EXPECT_EQ(a.dump(), Json({{"id", "artifact:" + art},
                              {"kind", "artifact"},
                              {"title", "房屋答辩状"},
                              {"snippet", "工作台成果 · 房屋案工作台"},
                              {"scope", {{"id", lit}, {"kind", "case"}, {"label", "案件工作台"}}},
                              {"provenance",
                               {{"sourceId", art}, {"sourceKind", "artifact"}, {"sourceLabel", "房屋案工作台"},
                                {"sourceRevision", "0"}, {"stale", false}}},
                              {"location", {{"caseId", lit}, {"kind", "case-workbench"}}}})
                          .dump());
    // The scope kind is "case" for a consultation too, with the case title as its label; only
    // locations tell the two matters apart.
    EXPECT_EQ(by_id["task:" + task]["scope"], Json({{"id", cons}, {"kind", "case"}, {"label", "房屋咨询"}}));
}

}  // namespace
}  // namespace qm::global_search
