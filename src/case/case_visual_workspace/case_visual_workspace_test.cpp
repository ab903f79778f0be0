/*
 * Exercises the five case visual workspace commands by name against a test database: saving,
 * loading, listing revisions, loading one revision and exporting a chart file. Small builders make
 * valid views and workspaces, and the tests alter one thing at a time to see which code the
 * refusal carries. Much of the state is a revision chain, so the order of saves inside a test
 * matters: a save has to name the revision the one before it produced. The export tests also need
 * a path grant before each write. One test starts this same binary again as a child, and a static
 * initializer near the top takes over in that child before any test runs.
 */
#include "case/case_visual_workspace/case_visual_workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/db/db_test_support.h"
#include "case/case_records/case_records_test_support.h"

namespace qm::case_visual_workspace {
namespace {

using core::Json;

// The presence of this variable turns a start of the test binary into the child run. The parent
// sets it only between its fork and exec, so an ordinary run is unaffected.
constexpr const char* kKillDbEnv = "QM_CASE_VISUAL_KILL_DB";
constexpr const char* kKillArgsEnv = "QM_CASE_VISUAL_KILL_ARGS";  // space,case,path

// In the child: an export over the file at `path` that dies once the new
// bytes are whole in their temporary file.
[[maybe_unused]] const bool kill_child_ran = [] {
    // Runs during static initialization, before main. Without the variable it returns false at
    // once and the tests start as usual.
    const char* path = std::getenv(kKillDbEnv);
    if (!path) return false;
    auto pool = db::testing::open_test_pool(path);
    if (!pool) std::_Exit(3);
    // Both variables must be set together, because a std::string cannot be built from a null
    // pointer.
    const std::string args = std::getenv(kKillArgsEnv);
    // Splits at the first two commas only, so a path may itself contain commas. For
    // "s1,c1,/tmp/a,b.svg" a is 2 and b is 5, which gives space "s1", case "c1" and path
    // "/tmp/a,b.svg".
    const auto a = args.find(','), b = args.find(',', a + 1);
    // The new content differs from the old file's, so the parent can tell from the bytes whether
    // the replacement took place.
    CaseVisualExportRequest r{args.substr(a + 1, b - a - 1), "svg", core::base64_encode("<svg>new</svg>"),
                              args.substr(b + 1)};
    // The child is a fresh program image after exec, so it registers its own grant; without one
    // the export would be refused before it reached the hook.
    commands::path_grants().grant_save(r.save_path);
    CaseVisualExportHooks hooks;
    // SIGKILL cannot be caught, so no destructor or cleanup handler runs, just as in a sudden loss
    // of the process.
    hooks.before_replace = [] { ::raise(SIGKILL); };
    (void)export_case_visual(pool->pool(), args.substr(0, a), r, hooks);
    // Reached only when the export came back without the hook killing the process. The exit codes
    // tell the failures apart: 3 for a pool that did not open, 4 for this, 6 for a failed exec.
    std::_Exit(4);
}();

// Builds one view with a fixed title and creation time, so whole views can be compared for
// equality after a round trip. Kind, origin, emphasis source and map are parameters because the
// refusal cases vary them.
Json view(std::string id, std::string kind, std::string origin, std::string emphasis, Json map = Json::object()) {
    return Json{{"id", std::move(id)},         {"kind", std::move(kind)},     {"title", "案件时间线"},
                {"renderer", "vtl-svg"},       {"map", std::move(map)},       {"emphasisSource", std::move(emphasis)},
                {"origin", std::move(origin)}, {"createdAt", "2026-03-01T08:00:00+00:00"}};
}
// The plainest view that a save accepts, with an empty map and no emphasis; invalid variants start
// from it and change one field.
Json timeline(std::string id = "v1") { return view(std::move(id), "dated_point_timeline", "projection", "none"); }
Json workspace(Json views, std::string mode = "松烟风") {
    return Json{{"schemaVersion", 1}, {"visualMode", std::move(mode)}, {"views", std::move(views)}};
}
// Emphasises the first `emphasised` nodes: nodes(3, 2) gives n0 and n1 with emphasis true and n2
// with false.
Json nodes(int n, int emphasised) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back(Json{{"id", "n" + std::to_string(i)}, {"emphasis", i < emphasised}});
    return out;
}

// Adds the workspace commands to the table of the case records fixture, so tests go through
// argument decoding and error answers as well as the functions behind them.
class CaseVisualTest : public case_records::testing::CaseRecordsFixture {
protected:
    void SetUp() override {
        CaseRecordsFixture::SetUp();
        register_case_visual_workspace_commands(table_);
    }
    // Optional arguments left null are omitted from the input altogether, so a first save carries
    // no expectedRevision key rather than a null one.
    Json save_args(const std::string& case_id, Json ws, Json expected = nullptr, Json source = nullptr,
                   Json summary = nullptr) {
        Json input{{"caseFileId", case_id}, {"workspace", std::move(ws)}};
        if (!expected.is_null()) input["expectedRevision"] = expected;
        if (!source.is_null()) input["source"] = source;
        if (!summary.is_null()) input["summary"] = summary;
        return Json{{"input", std::move(input)}};
    }
    // Counts the stored history directly, by way of the workspace row that links a revision to its
    // case. It is therefore not bound by the limit of the list command.
    int64_t revisions(const std::string& case_id) {
        return count(
            "SELECT count(*) FROM case_visual_revisions r JOIN case_visual_workspaces w ON w.id = r.workspace_id "
            "WHERE w.case_id = '" + case_id + "'");
    }
    Json export_args(const std::string& case_id, std::string format, std::string base64, std::string path) {
        return Json{{"caseFileId", case_id}, {"format", std::move(format)}, {"contentBase64", std::move(base64)},
                    {"savePath", std::move(path)}};
    }
    // A file that cannot be read yields a marker text, so a comparison fails with a readable
    // difference.
    std::string file(const std::filesystem::path& p) { return core::read_file(p).value_or("<missing>"); }
};

// Walks one case from no workspace at all to revision 6, mixing in saves that must be refused. A
// refused save must not use up a number, or the later expected revisions 2 to 5 would no longer
// fit.
TEST_F(CaseVisualTest, SavesRaiseTheRevisionUnderCompareAndSet) {
    const std::string c = add_case("甲诉乙借款合同纠纷");
    // Before the first save the load answers null and the list is empty, while asking for one
    // particular revision is a refusal.
    EXPECT_TRUE(ok("load_case_visual_workspace_v5", Json{{"caseFileId", c}}).is_null());
    EXPECT_EQ(ok("list_case_visual_revisions_v5", Json{{"caseFileId", c}}), Json::array());
    EXPECT_EQ(refusal("load_case_visual_revision_v5", Json{{"caseFileId", c}, {"revision", 1}}),
              "visual_workspace_revision_not_found");
    // Expecting revision 1 of a workspace that does not exist yet is stale, so a client cannot
    // create a workspace while believing it edits one.
    EXPECT_EQ(refusal("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), 1)),
              "visual_workspace_stale_revision");

    const Json first = ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array({timeline()}))));
    EXPECT_EQ(first["revision"], 1);
    // Both times come out equal on creation; later saves keep createdAt, as checked below.
    EXPECT_EQ(first["createdAt"], first["updatedAt"]);
    // The load gives the same text as the save answered, so a client can go on from the save's
    // answer without loading again.
    EXPECT_EQ(ok("load_case_visual_workspace_v5", Json{{"caseFileId", c}}).dump(), first.dump());

    // Two clients on revision 1: the first wins, the second is stale.
    const Json second = ok("save_case_visual_workspace_v5",
                           save_args(c, workspace(Json::array(), "白描"), 1, "user_edit"));
    EXPECT_EQ(second["revision"], 2);
    // Identity and creation time survive a save; the new revision belongs to the same workspace.
    EXPECT_EQ(second["workspaceId"], first["workspaceId"]);
    EXPECT_EQ(second["createdAt"], first["createdAt"]);
    EXPECT_EQ(refusal("save_case_visual_workspace_v5", save_args(c, workspace(Json::array({timeline()})), 1)),
              "visual_workspace_stale_revision");
    // Leaving out the expected revision is accepted only while there is no workspace. Afterwards
    // it is stale too, so an omitted field cannot overwrite somebody's work.
    EXPECT_EQ(refusal("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()))),
              "visual_workspace_stale_revision");
    // Revisions start at 1, so zero and negative numbers are malformed input and not merely out of
    // date.
    for (int bad : {0, -1})
        EXPECT_EQ(refusal("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), bad)),
                  "visual_workspace_invalid_input");
    // No source and no summary: the list below shows this save as "generated" with the default
    // text for a new chart, which differs from the text the very first revision receives.
    ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), 2));
    ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), 3, "restore"));
    // The summary is stored without its surrounding spaces.
    ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), 4, "generated", "  补入庭审节点  "));
    // A summary of blanks counts as none and falls back to the default text of its source.
    ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), 5, "user_edit", "   "));

    // The list runs from newest to oldest, so the last of the six entries is the creation of the
    // workspace.
    const Json list = ok("list_case_visual_revisions_v5", Json{{"caseFileId", c}});
    std::vector<std::string> summaries;
    for (const Json& e : list) summaries.push_back(e["source"].get<std::string>() + ":" + e["summary"].get<std::string>());
    EXPECT_EQ(summaries, (std::vector<std::string>{"user_edit:律师修改图表", "generated:补入庭审节点",
                                                   "restore:恢复历史版本", "generated:生成新图表",
                                                   "user_edit:律师修改图表", "generated:创建可视化工作区"}));
    // Loading a revision answers the bare workspace without revision or times, and revision 1
    // still holds its timeline although later saves emptied the views.
    EXPECT_EQ(ok("load_case_visual_revision_v5", Json{{"caseFileId", c}, {"revision", 1}}),
              workspace(Json::array({timeline()})));

    // An id with a space, an archived case.
    EXPECT_EQ(refusal("save_case_visual_workspace_v5", save_args(c + " ", workspace(Json::array()), 6)),
              "visual_workspace_invalid_input");
    EXPECT_EQ(refusal("load_case_visual_workspace_v5", Json{{"caseFileId", c + " "}}),
              "visual_workspace_scope_not_found");
    // Archiving closes the case to reading and writing alike. The save names the correct current
    // revision 6, so the refusal can only come from the archived case.
    archive(c);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), 6)},
             {"load_case_visual_workspace_v5", Json{{"caseFileId", c}}},
             {"list_case_visual_revisions_v5", Json{{"caseFileId", c}}},
             {"load_case_visual_revision_v5", Json{{"caseFileId", c}, {"revision", 1}}}})
        EXPECT_EQ(refusal(name, args), "visual_workspace_scope_not_found") << name;
}

// With 120 revisions saved, the list reaches from 120 down to 21, which is exactly 100 entries.
TEST_F(CaseVisualTest, TheListKeepsTheNewestHundred) {
    const std::string c = add_case("丙案");
    ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array())));
    // `r` is the revision expected by the save, which then writes r + 1: the loop starts by
    // writing revision 2 and ends with 119 producing 120.
    for (int r = 1; r < 120; ++r) ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), r));
    const Json list = ok("list_case_visual_revisions_v5", Json{{"caseFileId", c}});
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front()["revision"], 120);
    EXPECT_EQ(list.back()["revision"], 21);
    // Neighbouring entries differ by exactly one, so the list has no gap and no duplicate.
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_EQ(list[i]["revision"].get<int64_t>(), list[i - 1]["revision"].get<int64_t>() - 1);
    // The limit applies to the listing alone; the older 20 revisions stay stored.
    EXPECT_EQ(revisions(c), 120);
}

// Each case is a first save on the same case record. Had one of them been stored, the following
// ones would meet a stale revision and the final count would not be zero.
TEST_F(CaseVisualTest, InvalidWorkspacesAreRefusedAndWriteNothing) {
    const std::string c = add_case("丁案");
    Json renamed = timeline();
    renamed["renderer"] = "vzq-svg";
    Json long_title = timeline();
    // Plain ASCII letters, so the length is 201 whether bytes or characters are counted.
    long_title["title"] = std::string(201, 'a');
    Json array_map = timeline();
    array_map["map"] = Json::array();
    // Serves as the accepted counterpart: two of three nodes are emphasised and the source is the
    // user. The refused variant below changes nothing but the source to "model".
    const Json legal_ok = view("lr", "legal_relation", "assistant", "user",
                               Json{{"nodes", nodes(3, 2)}, {"edges", Json::array()}});
    Json legal_model = legal_ok;
    legal_model["emphasisSource"] = "model";
    // Lacks both schema_version and title_text. With the pipeline as origin this gives the
    // timeline check's own message, but with the assistant or the projection as origin the
    // origin's code is answered instead, so the origin is judged first.
    const Json timeline_map = Json{{"events", Json::array()}};

    // `what` is printed when an expectation fails, to tell which entry of the table it was.
    struct Case {
        const char* what;
        Json ws;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"two views of one id", workspace(Json::array({timeline("v1"), timeline("v1")})), "visual_workspace_invalid_view"},
        {"another renderer", workspace(Json::array({renamed})), "visual_workspace_invalid_view"},
        {"a title of 201 characters", workspace(Json::array({long_title})), "visual_workspace_invalid_view"},
        {"a map that is an array", workspace(Json::array({array_map})), "visual_workspace_invalid_view"},
        {"schema version 2", Json{{"schemaVersion", 2}, {"visualMode", "白描"}, {"views", Json::array()}},
         "visual_workspace_invalid_schema"},
        {"a style of old", workspace(Json::array(), "松涛风"), "visual_workspace_invalid_schema"},
        {"ten legal-relation nodes",
         workspace(Json::array({view("lr", "legal_relation", "assistant", "none",
                                     Json{{"nodes", nodes(10, 0)}, {"edges", Json::array()}})})),
         "visual_workspace_invalid_legal_relation"},
        {"a model's emphasis on a legal relation", workspace(Json::array({legal_model})),
         "visual_workspace_invalid_emphasis"},
        {"a master timeline without version or title",
         workspace(Json::array({view("mt", "master_timeline", "master_timeline_pipeline", "none", timeline_map)})),
         "schema_version 应为 1 或 2，实为 None；缺少 title_text"},
        {"a master timeline of the assistant",
         workspace(Json::array({view("mt", "master_timeline", "assistant", "none", timeline_map)})),
         "visual_workspace_invalid_assistant"},
        {"a master timeline of the projection",
         workspace(Json::array({view("mt", "master_timeline", "projection", "none", timeline_map)})),
         "visual_workspace_invalid_projection"},
        {"a tree without nodes", workspace(Json::array({view("t", "relation_tree", "assistant", "none")})),
         "visual_workspace_invalid_tree"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(refusal("save_case_visual_workspace_v5", save_args(c, k.ws)), k.code) << k.what;
    // Counts over the whole table, so a refused first save may not even leave an empty workspace
    // row behind.
    EXPECT_EQ(count("SELECT count(*) FROM case_visual_workspaces"), 0);

    // The legal relation with two emphasised nodes chosen by the lawyer is kept.
    const Json saved = ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array({legal_ok}), "点阵风")));
    // The view comes back unchanged, emphasis flags included.
    EXPECT_EQ(saved["workspace"]["views"][0], legal_ok);
    EXPECT_EQ(revisions(c), 1);
}

// A comparison row counts as emphasised by naming its emphasised cell; the
// row's own flag is not needed, and a blank cell name counts for nothing.
TEST_F(CaseVisualTest, AComparisonRowIsEmphasisedByItsEmphasisCell) {
    // The rows carry no emphasis flag of their own, so the outcome depends on emphasisCell and the
    // source alone.
    auto table = [](Json rows, std::string source) {
        return workspace(Json::array({view("ct", "comparison_table", "assistant", std::move(source),
                                           Json{{"columns", Json::array()}, {"rows", std::move(rows)}})}));
    };
    struct Case {
        const char* what;
        Json rows;
        std::string source;
        bool kept;
    };
    // The emphasised cells are set against the declared source: the model may choose one but not
    // two, the user may choose two, and "none" must go with no emphasis at all. The third case
    // uses a full-width space, which counts as blank just like the ASCII one.
    const std::vector<Case> cases = {
        {"a named cell chosen by the model", Json::array({Json{{"emphasisCell", "金额"}}}), "model", true},
        {"a named cell and no emphasis source", Json::array({Json{{"emphasisCell", "金额"}}}), "none", false},
        {"a blank cell name chosen by the model", Json::array({Json{{"emphasisCell", "　"}}}), "model", false},
        {"a blank cell name and no emphasis source", Json::array({Json{{"emphasisCell", " "}}}), "none", true},
        {"two named cells chosen by the model",
         Json::array({Json{{"emphasisCell", "金额"}}, Json{{"emphasisCell", "期限"}}}), "model", false},
        {"two named cells chosen by the lawyer",
         Json::array({Json{{"emphasisCell", "金额"}}, Json{{"emphasisCell", "期限"}}}), "user", true},
    };
    for (const Case& k : cases) {
        // A new case record for each entry keeps every save a first save, so no expected revision
        // is needed.
        const Json args = save_args(add_case(std::string("戊案 ") + k.what), table(k.rows, k.source));
        if (k.kept)
            EXPECT_TRUE(ok("save_case_visual_workspace_v5", args).contains("workspace")) << k.what;
        else
            EXPECT_EQ(refusal("save_case_visual_workspace_v5", args), "visual_workspace_invalid_emphasis") << k.what;
    }
}

// A master timeline is stored when its map passes the timeline's rule check;
// otherwise the save is refused with every error of the check.
TEST_F(CaseVisualTest, AMasterTimelineIsStoredOnlyWithAValidMap) {
    const std::string c = add_case("庚案");
    auto event = [](const std::string& id, const std::string& date) {
        return Json{{"id", id},
                    {"head", "签订合同"},
                    {"body", "双方签订买卖合同"},
                    {"time", {{"certainty", "exact"}, {"date", date}, {"raw", date}}}};
    };
    // A complete map that passes the check; the two invalid maps below are copies of it with only
    // the tested parts changed.
    const Json map{{"schema_version", 2},
                   {"title_text", "买卖合同纠纷时间轴"},
                   {"layout", "numbered_point_timeline"},
                   {"events", Json::array({event("e1", "2021/3/5"), event("e2", "2021/4/1")})}};
    // Breaks one rule in each event. The refusal joins both messages, and the one about e2 comes
    // before the one about e1, so the order follows the check and not the position of the events.
    Json invalid = map;
    invalid["events"][0]["note"] = "审计";
    invalid["events"][1]["time"] = Json{{"certainty", "relative"}, {"raw", "其后"}};
    EXPECT_EQ(refusal("save_case_visual_workspace_v5",
                      save_args(c, workspace(Json::array({view("mt", "master_timeline", "master_timeline_pipeline",
                                                               "none", invalid)})))),
              "事件 e2: certainty=relative 必须给出 anchor；事件 e1: 审计说明只能写在 index_note，不得用 note");
    // Two emphasised events are refused even with the user as source, whereas a legal relation
    // with two emphasised nodes chosen by the user is accepted.
    Json emphasised = map;
    emphasised["events"][0]["emphasis"] = true;
    emphasised["events"][1]["emphasis"] = true;
    EXPECT_EQ(refusal("save_case_visual_workspace_v5",
                      save_args(c, workspace(Json::array({view("mt", "master_timeline", "master_timeline_pipeline",
                                                               "user", emphasised)})))),
              "visual_workspace_invalid_emphasis");
    // Neither refusal created a revision, so the valid save below starts at 1.
    EXPECT_EQ(revisions(c), 0);

    const Json stored = workspace(Json::array({view("mt", "master_timeline", "master_timeline_pipeline", "none", map)}));
    const Json saved = ok("save_case_visual_workspace_v5", save_args(c, stored));
    EXPECT_EQ(saved["revision"], 1);
    // The map is kept as sent; dates such as "2021/3/5" are not rewritten on the way in.
    EXPECT_EQ(saved["workspace"], stored);
    const Json list = ok("list_case_visual_revisions_v5", Json{{"caseFileId", c}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["summary"], "创建可视化工作区");
    EXPECT_EQ(ok("load_case_visual_revision_v5", Json{{"caseFileId", c}, {"revision", 1}}), stored);
}

// Changes rows by SQL to reach states that the save command itself would refuse, then checks which
// code each reader reports.
TEST_F(CaseVisualTest, StoredContentThatCannotBeReadIsReported) {
    const std::string c = add_case("辛案");
    ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array({timeline()}))));
    // A stored workspace in an old style fails the load with the check's code,
    // and a save on its current revision replaces it.
    exec("UPDATE case_visual_workspaces SET workspace_json = json_set(workspace_json, '$.visualMode', '青瓷风') "
         "WHERE case_id = '" + c + "'");
    EXPECT_EQ(refusal("load_case_visual_workspace_v5", Json{{"caseFileId", c}}), "visual_workspace_invalid_schema");
    EXPECT_EQ(ok("save_case_visual_workspace_v5", save_args(c, workspace(Json::array()), 1))["revision"], 2);
    // A workspace without its schemaVersion and visualMode is reported as corrupt, while the
    // complete one with an unknown style above got the schema code.
    exec("UPDATE case_visual_workspaces SET workspace_json = '{\"views\": []}' WHERE case_id = '" + c + "'");
    EXPECT_EQ(refusal("load_case_visual_workspace_v5", Json{{"caseFileId", c}}), "visual_workspace_corrupt");
    // The history row is damaged separately from the current workspace, and loading it answers a
    // code of its own.
    exec("UPDATE case_visual_revisions SET workspace_json = '[]' WHERE revision = 1 AND workspace_id = "
         "(SELECT id FROM case_visual_workspaces WHERE case_id = '" + c + "')");
    EXPECT_EQ(refusal("load_case_visual_revision_v5", Json{{"caseFileId", c}, {"revision", 1}}),
              "visual_workspace_history_corrupt");
    // Zero is refused as input and does not count as a revision that is missing.
    EXPECT_EQ(refusal("load_case_visual_revision_v5", Json{{"caseFileId", c}, {"revision", 0}}),
              "visual_workspace_invalid_input");
    // A single unreadable row fails the whole list; it is not skipped in silence.
    exec("UPDATE case_visual_revisions SET summary = NULL WHERE revision = 2");
    EXPECT_EQ(refusal("list_case_visual_revisions_v5", Json{{"caseFileId", c}}), "visual_workspace_history_failed");
}

// First come the refusals that need no grant, then the rules about grants, folders and
// replacement.
TEST_F(CaseVisualTest, TheExportChecksThenReplacesTheFileWhole) {
    const std::string c = add_case("戊案");
    const std::string archived = add_case("己案");
    archive(archived);
    // Left uncreated on purpose: its absence after the refusals proves that none of them made a
    // folder or a file.
    const std::filesystem::path dir = dir_.path() / "exports";
    const std::string svg = core::base64_encode("<svg>chart</svg>");

    struct Case {
        const char* what;
        Json args;
        std::string code;
    };
    // The table also fixes the order of the checks. An unsupported format is reported even for a
    // case that does not exist, and none of these paths was granted, yet each entry gets its own
    // code, so the grant is looked at after format, case, path and content.
    const std::vector<Case> cases = {
        {"upper-case format", export_args("case-none", "SVG", svg, (dir / "a.svg").string()),
         "visual_export_unsupported_format"},
        {"jpg", export_args(c, "jpg", svg, (dir / "a.svg").string()), "visual_export_unsupported_format"},
        {"no format", export_args(c, "", svg, (dir / "a.svg").string()), "visual_export_unsupported_format"},
        {"archived case", export_args(archived, "svg", svg, (dir / "a.svg").string()),
         "visual_workspace_scope_not_found"},
        {"case id with a space", export_args(c + " ", "svg", svg, (dir / "a.svg").string()),
         "visual_workspace_scope_not_found"},
        {"empty path", export_args(c, "svg", svg, ""), "visual_export_invalid_path"},
        {"relative path", export_args(c, "svg", svg, "exports/a.svg"), "visual_export_invalid_path"},
        {"unpadded Base64", export_args(c, "png", "YWI", (dir / "a.png").string()), "visual_export_invalid_content"},
        {"a line break", export_args(c, "png", "YWJj\nZGVm", (dir / "a.png").string()),
         "visual_export_invalid_content"},
        {"no bytes", export_args(c, "png", "", (dir / "a.png").string()), "visual_export_empty_content"},
    };
    for (const Case& k : cases) EXPECT_EQ(refusal("export_case_visual_v5", k.args), k.code) << k.what;
    EXPECT_FALSE(std::filesystem::exists(dir));

    // Only a place the save dialog answered is written, and no folder is
    // made; a grant is good for one write. An existing file is replaced;
    // the bytes are written as sent whatever the format says.
    const std::filesystem::path target = dir / "nested" / "时间线.svg";
    const std::string refused = "「" + target.string() + "」不是在保存对话框里选定的位置，未写入";
    // The grant is given while the parent folder does not exist, and the export is still refused.
    commands::path_grants().grant_save(target);
    EXPECT_EQ(refusal("export_case_visual_v5", export_args(c, "svg", svg, target.string())), refused);
    EXPECT_FALSE(std::filesystem::exists(dir));
    // Creating the folder afterwards does not bring the earlier grant to life; the next export is
    // refused until a new one is given.
    std::filesystem::create_directories(target.parent_path());
    // Existing content lets the following check show that a refused export leaves the file
    // untouched.
    ASSERT_TRUE(core::atomic_replace_file(target, "notes"));
    EXPECT_EQ(refusal("export_case_visual_v5", export_args(c, "svg", svg, target.string())), refused);
    EXPECT_EQ(file(target), "notes");
    commands::path_grants().grant_save(target);
    // The command answers the path it wrote.
    EXPECT_EQ(ok("export_case_visual_v5", export_args(c, "svg", svg, target.string())), target.string());
    EXPECT_EQ(file(target), "<svg>chart</svg>");
    // The explicit length of 8 covers the PNG signature. These bytes are sent under the format
    // "svg" to show that content is not compared with the format.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
    // The previous export used up its grant, so the same path is refused the second time.
    EXPECT_EQ(refusal("export_case_visual_v5", export_args(c, "svg", core::base64_encode(png), target.string())),
              refused);
    commands::path_grants().grant_save(target);
    EXPECT_EQ(ok("export_case_visual_v5", export_args(c, "svg", core::base64_encode(png), target.string())),
              target.string());
    EXPECT_EQ(file(target), png);
}

// Needs a real process death, since an exception or early return would still run cleanup code. The
// child is killed when the temporary file is complete but the target has not been replaced yet.
TEST_F(CaseVisualTest, AnExportKilledBeforeItsRenameLeavesTheOldFile) {
    const std::string c = add_case("庚案");
    const std::filesystem::path target = dir_.path() / "图表.svg";
    ASSERT_TRUE(core::atomic_replace_file(target, "<svg>old</svg>"));
    const pid_t pid = ::fork();
    // Sets the variables in the child only and then runs this binary anew, so the static
    // initializer takes over. With --gtest_list_tests a process that got past the initializer
    // would just list the tests and not run them, this one included.
    if (pid == 0) {
        ::setenv(kKillDbEnv, db_path_.c_str(), 1);
        ::setenv(kKillArgsEnv, (scope.data_space_id + "," + c + "," + target.string()).c_str(), 1);
        ::execl("/proc/self/exe", "case-visual-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        // exec returns only on failure. _Exit leaves without the exit handlers copied from the
        // parent.
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Only death by SIGKILL counts; an ordinary exit with 3, 4 or 6 means the child never reached
    // the hook and fails here with its status.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_EQ(file(target), "<svg>old</svg>");

    // The next export replaces it.
    commands::path_grants().grant_save(target);
    EXPECT_EQ(ok("export_case_visual_v5",
                 export_args(c, "svg", core::base64_encode("<svg>new</svg>"), target.string())),
              target.string());
    EXPECT_EQ(file(target), "<svg>new</svg>");
}

}  // namespace
}  // namespace qm::case_visual_workspace
