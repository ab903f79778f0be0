/*
 * Drives the knowledge base's writing tools through an assembled road and checks three sides of
 * each call: the answer, the ledger rows and the files on disk. The fixture builds a temporary
 * knowledge base, assembles a tool set over it, and reads invocations and audit events back with
 * SQL. One test covers which tools a run gets, a table of cases covers the writes and their
 * failures, and the last test separates a schema refusal from a refusal by the tool itself. The
 * ledger helpers filter by the fixture's run id, so the expected strings list everything the test
 * has run so far.
 */
#include "tools/connector_road/local_knowledge_family.h"

#include <filesystem>
#include <functional>

#include "tools/connector_road/assembly.h"
#include "tools/connector_road/road_test_support.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "fs_test_support.h"

namespace qm::connector_road {
namespace {

namespace fs = std::filesystem;
using testing::RoadTest;

// A standalone run whose road carries the legal-data family and, when the
// run has one, the knowledge base of this test.
class LocalKnowledgeRoadTest : public RoadTest {
protected:
    // The base set-up comes first because the knowledge base borrows the fixture's clock through a
    // plain pointer. Maintenance is switched on here; a test that wants it off changes a copy of
    // `kb`.
    void SetUp() override {
        RoadTest::SetUp();
        kb_root = kb_dir.path() / "知识库";
        fs::create_directories(kb_root / "raw/notes");
        kb.maintenance_enabled = true;
        kb.kb_root = kb_root;
        kb.clock = clock.get();
    }

    std::shared_ptr<ConnectorRoadHost> road_host() { return road_host_over(registry, true); }

    // Each call assembles a new tool set over a new host, so a test can pass a changed
    // environment. Rows of earlier sets still show up in `invocations()`, since the run stays the
    // same.
    host_tools::ToolSet tools(const std::optional<kb_tools::KbToolEnv>& env) {
        return assemble_workbench_connector_tools(road_host(), run, env).tools;
    }

    // Finds the tool by name and calls it with a default context. An unknown name marks the test
    // failed and still returns an error value, so the caller's own checks go on without a crash.
    ToolResult<ToolOutput> call(const host_tools::ToolSet& set, std::string_view name, const Json& args) {
        host_tools::ToolCallContext ctx;
        for (const auto& t : set)
            if (t->name() == name) return t->call(args, ctx);
        ADD_FAILURE() << "no tool " << name;
        return std::unexpected(internal("no tool"));
    }

    // The invocations of the run, oldest first: "connector:state".
    std::string invocations() {
        // The inner query fixes the row order before the rows are joined. With no rows
        // group_concat yields NULL, which COALESCE turns into the empty string that a test can
        // compare with.
        return scalar("SELECT COALESCE(group_concat(connector_id || ':' || state, ','), '') FROM (SELECT connector_id, "
                      "state FROM connector_invocations WHERE run_id = '" + run_id + "' ORDER BY rowid)");
    }
    // The highest rowid of the run is the newest invocation, so call this directly after the call
    // under test.
    std::string last_invocation() {
        return scalar("SELECT id FROM connector_invocations WHERE run_id = '" + run_id + "' ORDER BY rowid DESC LIMIT 1");
    }
    std::string events_of(const std::string& id) {
        return scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM connector_audit_events "
                      "WHERE connector_invocation_id = '" + id + "' ORDER BY rowid)");
    }
    // The detail of the closing audit event, as JSON text; it is used both parsed and as raw text
    // to search.
    std::string terminal_detail(const std::string& id) {
        return scalar("SELECT detail_json FROM connector_audit_events WHERE connector_invocation_id = '" + id +
                      "' AND event_type = 'terminal_persisted'");
    }

    qm::testing::TempDir kb_dir;
    fs::path kb_root;
    kb_tools::KbToolEnv kb;
};

std::vector<std::string> names(const host_tools::ToolSet& set) {
    std::vector<std::string> out;
    for (const auto& t : set) out.push_back(t->name());
    return out;
}

TEST_F(LocalKnowledgeRoadTest, TheRunGetsTheSixWritingToolsOnlyWithAKnowledgeBase) {
    const std::vector<std::string> writes = {"save_local_kb_material", "write_kb_file",   "move_kb_file",
                                             "delete_kb_file",         "promote_kb_wiki", "save_company_report"};
    // The names are filtered in the order the tool set lists them, so the comparison below checks
    // the order as well as the presence of the tools.
    const auto with = names(tools(kb));
    std::vector<std::string> kb_tools;
    for (const auto& n : with)
        if (std::find(writes.begin(), writes.end(), n) != writes.end()) kb_tools.push_back(n);
    EXPECT_EQ(kb_tools, writes) << "manifest order";
    for (const char* reading : {"search_local_kb", "read_kb_file", "get_local_kb_guide"})
        EXPECT_EQ(std::count(with.begin(), with.end(), reading), 0) << reading;
    EXPECT_EQ(with.front(), "search_laws") << "the legal-data tools come first";
    // Across the whole set, legal-data tools included, exactly the listed names may report that
    // they mutate.
    for (const auto& t : tools(kb)) {
        const bool write = std::find(writes.begin(), writes.end(), t->name()) != writes.end();
        EXPECT_EQ(t->mutates(), write) << t->name();
    }

    // Two ways to have no knowledge base: no environment at all, and an environment whose root is
    // unset. Both must leave the writing tools out.
    kb_tools::KbToolEnv none = kb;
    none.kb_root.reset();
    for (const auto& env : {std::optional<kb_tools::KbToolEnv>(), std::optional<kb_tools::KbToolEnv>(none)}) {
        const auto without = names(tools(env));
        for (const auto& w : writes) EXPECT_EQ(std::count(without.begin(), without.end(), w), 0) << w;
    }
}

// One row of the table: a tool call and what must follow from it. `code` is compared only when
// `state` is "failed". An empty `starts` matches every text, and a null `check` is skipped.
struct WriteCase {
    std::string name;
    std::string tool;
    Json args;
    std::string state;   // of the invocation: "succeeded" or "failed"
    std::string code;    // the failure code the ledger keeps
    std::string starts;  // the text the model reads begins so
    std::function<void(const fs::path& root)> check;
};
// googletest prints a failing parameter through this function, so a report shows the case name and
// not the raw bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class LocalKnowledgeWrites : public LocalKnowledgeRoadTest, public ::testing::WithParamInterface<WriteCase> {};

// Every write passes authorized → started → terminal in the ledger; the
// model reads the knowledge base tool's own text, a failure with the code
// the ledger keeps and nothing written.
TEST_P(LocalKnowledgeWrites, RunThroughTheLedgerAndAnswerWithTheToolsText) {
    const WriteCase& c = GetParam();
    // These two files exist before every case. Cases move, delete or cite them, and the capture
    // case counts on there being exactly two entries in raw/notes.
    qm::testing::write_file(kb_root / "raw/notes/旧.md", "旧文\n");
    qm::testing::write_file(kb_root / "raw/notes/出处.md", "出处\n");
    const auto set = tools(kb);
    auto result = call(set, c.tool, c.args);
    const std::string text = result ? result->content : result.error().text();
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_EQ(text.find(kb_root.string()), std::string::npos) << "no absolute path: " << text;
    // Comparing the whole string also proves that the call left exactly one invocation; a second
    // would add a comma and another entry.
    EXPECT_EQ(invocations(), "builtin.local-knowledge:" + c.state);
    const std::string id = last_invocation();
    EXPECT_EQ(events_of(id), "authorized,started,terminal_persisted");
    if (c.state == "failed") {
        // Must stop the test here, since `result.error()` below is only valid when the call
        // failed.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        // The ledger keeps the code (by its digest), never the text.
        const Json detail = Json::parse(terminal_detail(id));
        EXPECT_EQ(detail["outcome"], "failed");
        EXPECT_EQ(detail["error_hash"], core::sha256_hex(c.code));
        EXPECT_EQ(terminal_detail(id).find(text), std::string::npos);
    } else {
        EXPECT_TRUE(result) << text;
    }
    // Runs for failed cases too, where it checks that the disk was left as it was.
    if (c.check) c.check(kb_root);
}

// 20,010 bytes: 9 for the heading line with its two three-byte characters, 20,000 letters and a
// final newline. That is far below the 8 MiB string limit of the family.
const std::string kLongPage = "# 长页\n" + std::string(20'000, 'x') + "\n";

// In the first case the reported 7 bytes are two three-byte characters and a newline. Parameter
// names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalKnowledgeWrites,
    ::testing::Values(
        WriteCase{"WriteANewFile", "write_kb_file", {{"relative_path", "raw/notes/新.md"}, {"content_md", "新文\n"}},
                  "succeeded", "", "✅ 已写入：raw/notes/新.md（7 字节）",
                  [](const fs::path& root) { EXPECT_EQ(core::read_file(root / "raw/notes/新.md").value_or(""), "新文\n"); }},
        WriteCase{"APageLargerThanTheCommonArgumentLimit", "write_kb_file",
                  {{"relative_path", "wiki/topics/长页.md"}, {"content_md", kLongPage}}, "succeeded", "",
                  "✅ 已写入：wiki/topics/长页.md",
                  [](const fs::path& root) { EXPECT_EQ(core::read_file(root / "wiki/topics/长页.md").value_or(""), kLongPage); }},
        WriteCase{"PasteMaterial", "save_local_kb_material",
                  {{"material_type", "note"}, {"title", "违约金"}, {"content_md", "约定过高可请求调整。"}}, "succeeded", "",
                  "✅ 已新增 L1 raw 材料：raw/notes/违约金_", nullptr},
        WriteCase{"APathOutsideTheRoot", "write_kb_file", {{"relative_path", "../外面.md"}, {"content_md", "x"}}, "failed",
                  "knowledge_base_failed", "本地 KB 错误:路径越界(疑似攻击)",
                  [](const fs::path& root) { EXPECT_FALSE(fs::exists(root.parent_path() / "外面.md")); }},
        WriteCase{"AnExistingFileWithoutOverwrite", "write_kb_file",
                  {{"relative_path", "raw/notes/旧.md"}, {"content_md", "新"}}, "failed", "knowledge_base_failed",
                  "本地 KB 错误:",
                  [](const fs::path& root) { EXPECT_EQ(core::read_file(root / "raw/notes/旧.md").value_or(""), "旧文\n"); }},
        WriteCase{"DeleteIntoTheTrash", "delete_kb_file", {{"relative_path", "raw/notes/旧.md"}}, "succeeded", "",
                  "✅ 已移到最近删除：raw/notes/旧.md",
                  [](const fs::path& root) {
                      EXPECT_FALSE(fs::exists(root / "raw/notes/旧.md"));
                      // Asserted first, because iterating a directory that does not exist throws.
                      ASSERT_TRUE(fs::is_directory(root / "00_ARCHIVE/已删除"));
                      EXPECT_EQ(std::distance(fs::directory_iterator(root / "00_ARCHIVE/已删除"), fs::directory_iterator()), 1);
                  }},
        WriteCase{"Move", "move_kb_file", {{"from_path", "raw/notes/旧.md"}, {"to_path", "raw/articles/旧.md"}},
                  "succeeded", "", "✅ 已移动：raw/notes/旧.md → raw/articles/旧.md",
                  [](const fs::path& root) { EXPECT_TRUE(fs::exists(root / "raw/articles/旧.md")); }},
        WriteCase{"PromoteWithAMissingSource", "promote_kb_wiki",
                  {{"layer", "topics"}, {"title", "违约金"}, {"content_md", "要点"}, {"source_paths", {"raw/notes/无.md"}}},
                  "failed", "invalid_arguments", "参数错误:source_paths 里的 raw/notes/无.md 在知识库里不存在",
                  [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "wiki/topics/违约金.md")); }},
        WriteCase{"Promote", "promote_kb_wiki",
                  {{"layer", "sources"}, {"title", "出处卡"}, {"content_md", "要点"}, {"source_paths", {"raw/notes/出处.md"}}},
                  "succeeded", "", "✅ 已生成Wiki sources 页：wiki/sources/出处卡.md（出处 1 条）", nullptr},
        WriteCase{"CompanyReport", "save_company_report", {{"company_name", "某某科技有限公司"}, {"content_md", "# 报告\n"}},
                  "succeeded", "", "", nullptr},
        // The capture by address reaches the tool (and its address check).
        WriteCase{"CaptureOfALocalAddress", "save_local_kb_material", {{"url", "http://127.0.0.1:8080/a"}}, "failed",
                  "invalid_arguments", "参数错误:拒绝抓取本机",
                  [](const fs::path& root) {
                      // The two entries are the files written before the call; a saved capture in
                      // this folder would make three.
                      EXPECT_EQ(std::distance(fs::directory_iterator(root / "raw/notes"), fs::directory_iterator()), 2);
                  }},
        WriteCase{"TidyPreview", "save_local_kb_material", {{"action", "plan_normalize"}}, "succeeded", "",
                  "{\"_note\":\"这是预览，尚未写盘。", nullptr}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// Refusals before the tool runs: an argument outside the schema is refused
// with its path and leaves nothing in the ledger; with the switch off the
// tool's own sentence comes back through the ledger.
TEST_F(LocalKnowledgeRoadTest, ASchemaRefusalLeavesNoInvocationAndTheSwitchOffIsTheToolsSentence) {
    // `mode` is the undeclared field; the other two arguments are valid, so nothing else can cause
    // the refusal.
    auto refused = call(tools(kb), "write_kb_file", {{"relative_path", "a.md"}, {"content_md", "x"}, {"mode", "append"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "参数错误:$ contains an undeclared field");
    EXPECT_EQ(invocations(), "");
    EXPECT_FALSE(fs::exists(kb_root / "a.md"));

    // Switched off in a copy, so the fixture's own environment keeps its setting.
    kb_tools::KbToolEnv off = kb;
    off.maintenance_enabled = false;
    auto switched_off = call(tools(off), "write_kb_file", {{"relative_path", "a.md"}, {"content_md", "x"}});
    ASSERT_FALSE(switched_off);
    EXPECT_EQ(switched_off.error().code(), "runtime_failed");
    EXPECT_TRUE(switched_off.error().text().starts_with("内部错误:内置 AI 知识库维护已被用户关闭")) << switched_off.error().text();
    // This refusal comes from the running tool, so it is recorded as a failed invocation. It is
    // the only entry because the schema refusal above left none.
    EXPECT_EQ(invocations(), "builtin.local-knowledge:failed");
    EXPECT_FALSE(fs::exists(kb_root / "a.md"));
}

}  // namespace
}  // namespace qm::connector_road
