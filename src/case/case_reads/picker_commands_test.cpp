/*
 * Runs both picker commands against a real test database, with fakes for the document tools, the
 * local projects and the home projection. The fixture wires these into one PickerReads, and each
 * test then changes the fakes or clears a pointer to reach a given branch. A manual clock that
 * moves while a project loads makes the logged duration exact. Failures are checked twice, as the
 * returned text and as the line in the diagnostic log.
 */
#include "case/case_reads/picker_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_reads_test_support.h"
#include "foundation/core/time.h"

namespace qm::case_reads {
namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// `list_case_docs` answers the text set per case; the other reads are not used here.
struct FakeDocuments : CaseDocumentTools {
    // Keyed by the bare case id. A value may also hold an error, which is how a test makes the
    // tool itself fail.
    std::map<std::string, ToolResult<ToolOutput>> by_case;
    // Mutable because the interface's methods are const, yet the test needs to see what the
    // command passed.
    mutable std::vector<Json> arguments_seen;

    ToolResult<ToolOutput> list_case_docs(const ReadOnlyMaterialScope& scope, const Json& arguments,
                                          const ToolCallContext&) const override {
        arguments_seen.push_back(arguments);
        auto it = by_case.find(scope.case_file_id);
        // A case with no entry counts as a case without materials, so a test sets up only the
        // cases whose answer matters.
        if (it == by_case.end()) return ToolOutput{"[]", {}, 0, false};
        return it->second;
    }
    ToolResult<ToolOutput> read_case_doc(const ReadOnlyMaterialScope&, const Json&,
                                         const ToolCallContext&) const override {
        return std::unexpected(HostToolError::internal("unused"));
    }
    ToolResult<ToolOutput> find_in_document(const ReadOnlyMaterialScope&, const Json&,
                                            const ToolCallContext&) const override {
        return std::unexpected(HostToolError::internal("unused"));
    }
    std::optional<std::string> document_label(const ReadOnlyMaterialScope&, const Json&,
                                              const ToolCallContext&) const override {
        return std::nullopt;
    }
    std::expected<std::vector<Json>, std::string> load_case_workspace_doc_list(const db::V5Database&,
                                                                               std::string_view,
                                                                               std::string_view) const override {
        return std::vector<Json>{};
    }
    std::expected<Json, std::string> read_case_workspace_doc(const db::V5Database&, std::string_view,
                                                             std::string_view, const Json&) const override {
        return Json();
    }
};

// Projects by id; loading one takes the time the test sets on the clock.
struct FakeProjects : LocalBankruptcyProjects {
    // Holds a result and not a plain project, so an entry can stand for a failed load too.
    std::map<std::string, std::expected<LocalBankruptcyProject, std::string>> by_id;
    core::ManualClock* clock = nullptr;
    std::chrono::milliseconds load_takes{0};

    std::expected<LocalBankruptcyProject, std::string> load_project(std::string_view project_id) const override {
        // The clock moves before the lookup, so a project that is not found takes the same time as
        // one that is.
        if (clock) clock->advance(load_takes);
        auto it = by_id.find(std::string(project_id));
        if (it == by_id.end()) return std::unexpected(std::string("找不到这个本机项目，可能已被删除。"));
        return it->second;
    }
};

struct FakeHome : HomeCaseProjectionSource {
    std::vector<HomeCaseCard> cards;
    std::expected<std::vector<HomeCaseCard>, std::string> load_home_case_projection(
        const ReadContext&, std::chrono::system_clock::time_point) const override {
        return cards;
    }
};

HomeCaseCard card(std::string id, std::string title, std::string eligibility) {
    HomeCaseCard c;
    c.case_id = std::move(id);
    c.title = std::move(title);
    c.classification = "civil_commercial";
    c.eligibility = std::move(eligibility);
    c.case_number = "";
    c.court_label = " 北京一中院 ";
    return c;
}

// Keeps the order of the log, so the last element is the latest matching line.
std::vector<std::string> log_lines_with(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& line : base::recent_log_lines())
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

class PickerCommandsTest : public ::testing::Test {
protected:
    // The reads hold plain pointers to the fixture's own members, which live as long as the test
    // does. The documents are shared instead, and the fixture keeps its own typed pointer so that
    // a test can fill in answers after the wiring.
    PickerCommandsTest() {
        documents = std::make_shared<FakeDocuments>();
        projects.clock = &clock;
        reads.database = own.handle();
        reads.home_projection = &home;
        reads.documents = documents;
        reads.projects = &projects;
        reads.clock = &clock;
    }

    // A helper that returns a value cannot use ASSERT, so a failure is recorded and a null JSON
    // goes back, which the caller's size check then catches.
    Json linkable(bool include_ended) {
        auto got = independent_pi_list_linkable_cases(reads, include_ended);
        EXPECT_TRUE(got) << got.error();
        return got ? Json::parse(*got) : Json();
    }
    // The mirror image of the above: an unexpected success is recorded with its output, and the
    // empty string returned cannot match an expected sentence.
    std::string materials_failure(const std::string& project_id) {
        auto got = bankruptcy_list_case_materials(reads, project_id);
        EXPECT_FALSE(got) << *got;
        return got ? std::string() : got.error();
    }
    // Only the fake project is written here. Whether the case exists is left open, which lets a
    // test link to an id that is blank or unknown.
    void link(const std::string& project_id, std::optional<std::string> case_id) {
        projects.by_id[project_id] = LocalBankruptcyProject{project_id, std::move(case_id)};
    }

    testing::OwnBusinessDatabase own;
    std::shared_ptr<FakeDocuments> documents;
    FakeProjects projects;
    FakeHome home;
    core::ManualClock clock;
    PickerReads reads;
};

TEST_F(PickerCommandsTest, LinkableCasesFollowTheAgentsCaseList) {
    // One card for each rule: "a" has a blank title, "b" has ended, "c" has an unknown eligibility
    // that still counts as open, and "d", added below, carries a bankruptcy stage.
    home.cards = {card("a", "  ", "active"), card("b", "乙案", "ended_closed"), card("c", "丙案", "unknown")};
    HomeCaseCard bankruptcy = card("d", "破产案", "active");
    bankruptcy.procedure_stage_label = "破产";
    home.cards.push_back(bankruptcy);

    const Json open = linkable(false);
    // Leaves "a" and "c": "b" is dropped as ended and "d" because of its stage.
    ASSERT_EQ(open.size(), 2u) << open.dump();
    // Compares the whole entry, so it also covers the default title, the empty case number turned
    // into null, and the court label trimmed of its blanks.
    EXPECT_EQ(open[0], Json::parse(R"({"caseId":"a","title":"（未命名案件）","caseNumber":null,"court":"北京一中院",
        "status":null,"partySummary":null,"ended":false})"));
    EXPECT_EQ(open[1]["caseId"], "c");

    const Json all = linkable(true);
    // Asking for ended cases brings back "b" in its old place between "a" and "c", but not "d".
    ASSERT_EQ(all.size(), 3u) << all.dump();
    EXPECT_EQ(all[1]["caseId"], "b");
    EXPECT_EQ(all[1]["ended"], true);
}

TEST_F(PickerCommandsTest, LinkableCasesFailWithoutHomeProjectionOrSinglePersonalSpace) {
    reads.home_projection = nullptr;
    auto no_home = independent_pi_list_linkable_cases(reads, false);
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error(), "首页案件投影不可用");

    // Put back first, so that the next failure can only come from the data spaces.
    reads.home_projection = &home;
    // The test database already has one personal space. A second makes the choice ambiguous, and
    // the command must refuse rather than pick one.
    own.exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('second-space', 'personal', '" +
             std::string(own.kT) + "')");
    auto two = independent_pi_list_linkable_cases(reads, false);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "当前个人 DataSpace 不唯一，已拒绝写入独立 Pi 目录");
}

TEST_F(PickerCommandsTest, MaterialsAreTheAgentsListOfTheLinkedCase) {
    const std::string with_docs = own.add_case("有材料");
    const std::string empty = own.add_case("无材料");
    documents->by_case[with_docs] = ToolOutput{
        R"([{"doc_id":"doc-1","display_name":"起诉状.pdf","excluded":false},{"doc_id":"doc-2","relative_path":"证据/合同.pdf","excluded":true}])",
        {}, 0, false};
    // The blanks around the id are deliberate. The fake looks up the bare id and answers "[]" for
    // anything else, so getting two materials proves that the id was trimmed on the way.
    link("p1", " " + with_docs + " ");
    link("p2", empty);
    // The log is shared by the whole process and may already hold failures from other tests, so
    // the check at the end compares counts.
    const std::size_t failures_before = log_lines_with("[bankruptcy] command_failed").size();

    auto got = bankruptcy_list_case_materials(reads, "p1");
    ASSERT_TRUE(got) << got.error();
    const Json list = Json::parse(*got);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["docId"], "doc-1");
    EXPECT_EQ(list[0]["displayName"], "起诉状.pdf");
    EXPECT_EQ(list[1]["docId"], "doc-2");
    EXPECT_EQ(list[1]["relativePath"], "证据/合同.pdf");
    EXPECT_EQ(list[1]["excluded"], true);
    ASSERT_FALSE(documents->arguments_seen.empty());
    // The case travels in the scope, not in the arguments, which must be an empty object.
    EXPECT_EQ(documents->arguments_seen.back(), Json::object());

    // An empty list is a success and must not be confused with a failure.
    auto none = bankruptcy_list_case_materials(reads, "p2");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, "[]");
    // A success writes no line.
    EXPECT_EQ(log_lines_with("[bankruptcy] command_failed").size(), failures_before);
}

TEST_F(PickerCommandsTest, MaterialFailuresAreAnsweredAndLogged) {
    const std::string archived = own.add_case("已归档");
    const std::string flagged = own.add_case("无效文档");
    const std::string garbled = own.add_case("格式错误");
    const std::string failing = own.add_case("工具失败");
    // Three ways for the tool step to go wrong: an object with the invalid-id flag, an object
    // where an array is due, and an error from the tool.
    documents->by_case[flagged] = ToolOutput{R"({"doc_id_invalid":true,"message":"文档不存在"})", {}, 0, false};
    documents->by_case[garbled] = ToolOutput{R"({"docs":[]})", {}, 0, false};
    documents->by_case[failing] = std::unexpected(HostToolError::internal("列材料失败"));
    link("unlinked", std::nullopt);
    // Blank is not the same as absent: this id passes the check for a link and is turned down
    // later, by the check for an active case.
    link("blank", "   ");
    link("archived", archived);
    // No case with this id is in the database, so it gives the same answer as an archived one.
    link("foreign", "case-of-another-space");
    link("flagged", flagged);
    link("garbled", garbled);
    link("failing", failing);
    own.archive(archived);

    struct Case {
        std::string project, text;
    };
    // Listed roughly in the order in which the command meets the failures: loading the project,
    // its link, the active case, then the tool's output.
    const Case cases[] = {
        {"gone", "找不到这个本机项目，可能已被删除。"},
        {"unlinked", "这个本机项目还没有关联案件，请先关联案件再查看材料。"},
        {"blank", "关联的案件不存在或已归档，请重新关联案件。"},
        {"archived", "关联的案件不存在或已归档，请重新关联案件。"},
        {"foreign", "关联的案件不存在或已归档，请重新关联案件。"},
        {"flagged", R"({"doc_id_invalid":true,"message":"文档不存在"})"},
        {"garbled", "案件材料清单格式无法识别。"},
        {"failing", "内部错误:列材料失败"},
    };
    // Each command loads its project once, which moves the clock by 42 ms between the two
    // readings, hence elapsed_ms=42 for every row.
    projects.load_takes = std::chrono::milliseconds(42);
    for (const Case& c : cases) {
        EXPECT_EQ(materials_failure(c.project), c.text) << c.project;
        const auto lines = log_lines_with("[bankruptcy] command_failed op=list_case_materials");
        ASSERT_FALSE(lines.empty());
        // Compares the end of the line only, since the log may put its own prefix in front. The
        // text must match what the caller was given.
        EXPECT_TRUE(lines.back().ends_with("[bankruptcy] command_failed op=list_case_materials elapsed_ms=42 "
                                           "error_class=host_error message=" + c.text))
            << lines.back();
    }
}

TEST_F(PickerCommandsTest, MissingServicesAreNamed) {
    reads.projects = nullptr;
    EXPECT_EQ(materials_failure("p"), "本机破产项目尚不可用");
    // The project service is restored and linked to an active case, so the command gets as far as
    // the tool call and fails on the missing documents alone.
    reads.projects = &projects;
    const std::string case_id = own.add_case();
    link("p", case_id);
    reads.documents = nullptr;
    EXPECT_EQ(materials_failure("p"), "内部错误:" + std::string(kMaterialReadsUnavailable));
}

}  // namespace
}  // namespace qm::case_reads
