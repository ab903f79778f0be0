// The case turn's host tools over a case imported from a real folder: the
// worker recognises its materials through the extraction pipeline into
// active source views, every tool of the turn's set answers one call, and a
// run through our runtime reads an imported material for the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_host/case_run_test_support.h"
#include "agent/agent_tools/chat_hooks.h"
#include "agent/agent_tools/dispatcher.h"
#include "tools/kb_tools/kb_read_tool.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "app/app/mcp_wiring.h"
#include "projects/bankruptcy/workbench/case_picker_projects.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/analysis_worker/worker_test_support.h"
#include "foundation/base/paths.h"
#include "workspace/case_import/case_import.h"
#include "workspace/case_import/import_test_support.h"
#include "casework/independent_pi/case_text_export.h"
#include "casework/element_documents/element_documents.h"
#include "foundation/core/json.h"
#include "case/extraction/extraction.h"
#include "case/extraction/extraction_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "case/ocr/artifacts.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/recognition/recognition.h"
#include "foundation/settings/v5_settings.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// These three texts go into the Word file, the PDF and the plain text note in turn. The tests
// search for them in tool answers and exports, so a hit shows that the text travelled through
// recognition and was not made up on the way.
const std::string kComplaint = "原告张三诉称，被告李四于二〇二五年三月借款十万元，约定年底归还，至今未还。";
// Holds "借款金额" once. SetUp writes the line six times, which is where the expected
// total_match_count of 6 comes from.
const std::string kAgreementLine = "甲方张三与乙方李四订立借款协议，借款金额十万元，借期九个月。";
const std::string kStatement = "证人王五陈述：亲眼看见原告把现金交给被告。";

// A case imported from a folder with a text PDF, a Word file and a plain
// text note, its materials recognised by the analysis worker on the
// program's material pipeline into active source views.
class ImportedCaseTools : public case_import::testing::ImportFixture {
protected:
    // Declared before data_home, whose initial value is this directory's path. Members are
    // destroyed in reverse, so the environment variable is dealt with before the directory goes
    // away.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    qm::testing::TempDir folders;
    base::V5Paths paths;
    std::string case_id;
    std::map<std::string, std::string> doc_ids;  // by relative path

    // Leaves each test with an imported case, its materials recognised and doc_ids filled. The
    // base fixture comes first, since the database and the import helpers belong to it; then the
    // paths are resolved, which must follow the change of XDG_DATA_HOME.
    void SetUp() override {
        ImportFixture::SetUp();
        auto resolved = base::resolve_v5_paths();
        ASSERT_TRUE(resolved);
        paths = *resolved;
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable));

        const fs::path folder = folders.path() / "张三诉李四借款纠纷";
        fs::create_directories(folder / "证据");
        std::string agreement;
        // Joins the lines with a newline between them and none at the front, so the one page of
        // the PDF holds six equal lines.
        for (int i = 0; i < 6; ++i) agreement += (i ? "\n" : "") + kAgreementLine;
        pdf::testing::write_test_pdf(folder / "证据" / "借款协议.pdf", {{595, 842, agreement}});
        qm::testing::write_file(folder / "起诉状.docx",
                                extraction::testing::docx(extraction::testing::paragraph(kComplaint)));
        qm::testing::write_file(folder / "证人证言.txt", kStatement);

        auto imported = import(folder, freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        case_id = imported->case_id;
        // A fatal assertion inside the helper returns from the helper alone. The test of
        // HasFatalFailure stops SetUp as well, so a failed recognition is not buried under later
        // errors.
        recognise_materials();
        if (HasFatalFailure()) return;

        // The ids are made during the import, so they are learned from the listing tool itself.
        // Keys are paths relative to the case folder with forward slashes, such as "证据/借款协议.pdf".
        auto listed = call("list_case_docs", Json::object());
        ASSERT_TRUE(listed.success) << listed.content;
        auto list = core::parse_json(listed.content);
        ASSERT_TRUE(list && list->is_array()) << listed.content;
        for (const auto& d : *list) doc_ids[d["relative_path"].get<std::string>()] = d["doc_id"].get<std::string>();
        // One id for each of the three files. A missing or extra material ends the set-up here,
        // which lets the tests use doc_ids.at without checking.
        ASSERT_EQ(doc_ids.size(), 3u) << listed.content;
    }

    // The worker runs the queued analysis with the real recognition stage;
    // the job stops when it reaches its model phase.
    void recognise_materials() {
        // The cache and the pipeline manager are given the same source-views directory, so what
        // recognition writes is found by the tools that read through paths.
        artifacts = std::make_unique<ocr::OcrArtifactCache>(database->pool(), paths.source_views_dir);
        links = analysis_worker::make_case_document_link_service();
        // The manager receives raw pointers to the pool, the cache and the link service. The
        // latter two are fixture members declared before it, so they outlive it.
        manager.pool = &database->pool();
        manager.data_root = paths.app_root;
        manager.source_views_dir = paths.source_views_dir;
        manager.extraction =
            std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
        manager.artifacts = artifacts.get();
        manager.links = links.get();
        // Recognition keeps the address of the manager, which is why the manager is a fixture
        // member and not a local of this function.
        auto recognition =
            std::make_shared<recognition::RecognitionServices>(recognition::production_recognition_services(&manager));

        // Stands at the end of the path: it takes the place of the reporter and counts how often
        // the job gets as far as the model phase, so no model is needed.
        auto probe = std::make_shared<analysis_worker::testing::ModelPhaseProbe>();
        analysis_worker::AnalysisWorkerServices s;
        s.database = database;
        auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
        registry->set(runtime);
        s.runtime = registry;
        s.recognition = analysis_worker::make_material_recognition_stage(database, recognition);
        s.reporter = probe;
        s.reports = std::make_shared<analysis_worker::testing::NoReports>();
        auto worker = std::make_shared<analysis_worker::AnalysisWorker>(std::move(s));
        // One imported case gives one queued job, so exactly one is expected to start. The call
        // returns the count of started jobs and not their outcome.
        auto started = worker->dispatch_cycle();
        ASSERT_TRUE(started) << started.error().text();
        ASSERT_EQ(*started, 1);
        // The work goes on after the dispatch returns. Without this wait the count below could be
        // read too early, and the function could end while the job still uses the services.
        worker->wait_for_idle();
        // A count of 1 means recognition let the job through to its model phase. If it did not,
        // the message joins the failures recorded for this case, since the count alone would not
        // tell the cause.
        ASSERT_EQ(probe->rounds.load(), 1) << text(
            "SELECT group_concat(message, ' | ') FROM analysis_job_failures WHERE analysis_job_id IN "
            "(SELECT id FROM analysis_jobs WHERE owner_id = '" + case_id + "')");
    }

    std::shared_ptr<const db::V5Database> db_handle() const { return database; }
    // The case's own tools and the knowledge base's readers, with no
    // knowledge base set up.
    host_tools::ToolSet case_turn_tools() const {
        // Builds a fresh set on each call. Nothing is carried from one call to the next in the
        // tools themselves, so a note that is read back later must have been stored.
        host_tools::ToolSet set = tool_sets::case_run_tool_set({db_handle(), paths, space, case_id});
        // With nullopt as the configuration the readers are still in the set, and the first test
        // expects their "not enabled" answers.
        for (auto& tool : kb_tools::local_kb_tools(std::nullopt)) set.push_back(std::move(tool));
        return set;
    }
    host_tools::ToolCallContext context() const {
        host_tools::ToolCallContext c;
        c.database = db_handle();
        c.case_id = case_id;
        return c;
    }
    // Sends one call the way a turn does, by name through the dispatcher, so tool lookup and error
    // text are covered too and not just the tool's own function.
    agent_tools::HostToolCallOutcome call(const std::string& name, Json args) {
        auto set = case_turn_tools();
        return agent_tools::dispatch_host_tool_call("call-1", name, std::move(args), set, context());
    }

    std::unique_ptr<ocr::OcrArtifactCache> artifacts;
    std::unique_ptr<materials::DocumentLinkService> links;
    materials::MaterialPipelineManager manager;
};

TEST_F(ImportedCaseTools, EveryToolOfTheCaseTurnAnswersOnce) {
    const std::string complaint = doc_ids.at("起诉状.docx");
    const std::string agreement = doc_ids.at("证据/借款协议.pdf");
    const std::string statement = doc_ids.at("证人证言.txt");
    // One call and what it must give: success or failure, and a piece of text that has to appear
    // in the answer. A piece is enough, so wording around it may change.
    struct Case {
        std::string tool;
        Json args;
        bool success;
        std::string expect;  // a piece of the model's text
    };
    // Run in this order, and the order counts: the sticky note is read as empty before the next
    // entry writes it. Some expected failures are proper answers, such as the visual annotation
    // without a vision model. The malformed questions for ask_user still give a success, and the
    // plan's one item in state "doing" gives accepted 1 and done 0.
    std::vector<Case> cases = {
        {"list_case_docs", Json::object(), true, "\"relative_path\": \"证据/借款协议.pdf\""},
        {"read_case_doc", Json{{"doc_id", complaint}}, true, kComplaint},
        {"find_in_document", Json{{"doc_id", agreement}, {"query", "借款金额"}}, true, "\"total_match_count\":6"},
        {"read_case_sticky_note", Json::object(), true, "办案便签为空"},
        {"write_case_sticky_note", Json{{"content", "要点：核对借款协议原件"}}, true, "便签已更新"},
        {"request_case_doc_reocr", Json{{"doc_id", statement}}, true, R"("request_status":"queued")"},
        {"annotate_case_doc_visually", Json{{"doc_id", agreement}}, false, "当前没有可用的识图模型"},
        {"ask_user", Json{{"questions", "不是数组"}}, true, "正在等待用户"},
        {"update_task_plan", Json{{"items", Json::array({Json{{"title", "读材料"}, {"status", "doing"}}})}}, true,
         R"({"accepted":1,"done":0,"note":)"},
        {"search_local_kb", Json{{"keyword", "借款"}}, false, "本地知识库未启用"},
        {"read_kb_file", Json{{"relative_path", "合同/借款.md"}}, false, "本地知识库未启用"},
        {"get_local_kb_guide", Json::object(), true, "本地法律知识库"},
        {"list_element_templates", Json::object(), true, "\"id\": \"complaint_private_lending\""},
    };
    // The catalog's tools whose feature this build does not carry answer so.
    const std::vector<std::string> not_built = {
        "read_previous_case_overview_report", "submit_case_overview_projection", "submit_timeline_parts",
        "submit_timeline_verdicts", "submit_timeline_items", "search_case_docs", "read_diligence_section_template",
        "extract_diligence_section_table", "save_diligence_section_draft",
        "generate_element_document", "inspect_court_delivery", "list_dingtalk_minutes", "import_dingtalk_minute",
        "enforcement_person_lookup", "read_hearing_turns", "get_case_courier_tracks",
        "read_legal_skill",
        "list_mobile_cases", "search_mobile_cases", "read_mobile_case_summary", "list_mobile_case_todos",
        "list_mobile_case_materials", "search_mobile_case_materials", "read_mobile_case_file",
        "send_mobile_case_file", "propose_diligence_match", "propose_diligence_profile", "request_manual_lookup",
        "read_diligence_playbook", "append_diligence_playbook_rule", "get_diligence_checklist_status",
        "propose_diligence_round_resolution", "lookup_execution_award", "run_execution_lead_research",
        "adversarial_review", "law_db_get_article", "law_db_search", "law_db_verify",
        "law_db_get_articles", "law_semantic_search", "read_case_overview_change_set",
        "write_case_overview_report", "query_and_track_courier",
    };
    // The answer repeats the tool's name in full-width brackets, so each entry also shows that the
    // call reached the tool it named.
    for (const auto& name : not_built)
        cases.push_back({name, Json::object(), false, "本工具所属的功能尚未接入（" + name + "）"});

    // The turn's own tools, the template listing (built, and bound to no
    // case), then the catalog's others not already among them.
    host_tools::ToolSet set = case_turn_tools();
    set.push_back(element_documents::element_document_tool(std::nullopt, false));
    std::set<std::string> in_set;
    for (const auto& tool : set) in_set.insert(tool->name());
    // insert reports true for a name not seen before, so a placeholder is added just where no real
    // tool has that name. This also makes in_set the full list of names in the set.
    for (auto& tool : tool_sets::unavailable_catalog_tools())
        if (in_set.insert(tool->name()).second) set.push_back(std::move(tool));

    std::set<std::string> dispatched;
    for (const auto& c : cases) {
        auto out = agent_tools::dispatch_host_tool_call("call-1", c.tool, c.args, set, context());
        dispatched.insert(c.tool);
        EXPECT_EQ(out.success, c.success) << c.tool << ": " << out.content;
        EXPECT_NE(out.content.find(c.expect), std::string::npos) << c.tool << ": " << out.content;
        // An internal marker that must not appear in the text given to the model.
        EXPECT_EQ(out.content.find("_host_read_ordinal"), std::string::npos) << c.tool;
    }
    // Compares both ways. A tool added to the set without an entry above fails here, and so does
    // an entry whose name is not in the set.
    EXPECT_EQ(dispatched, in_set);

    // The three materials' texts came from the files themselves.
    auto pdf = call("read_case_doc", Json{{"doc_id", agreement}});
    EXPECT_NE(pdf.content.find(kAgreementLine), std::string::npos) << pdf.content;
    auto txt = call("read_case_doc", Json{{"doc_id", statement}});
    EXPECT_NE(txt.content.find(kStatement), std::string::npos) << txt.content;
    // The note written by the table's entry is read through a newly built set, which shows it was
    // stored under the case and not kept in the tool object.
    EXPECT_NE(call("read_case_sticky_note", Json::object()).content.find("要点：核对借款协议原件"), std::string::npos);
}

TEST_F(ImportedCaseTools, ARunThroughOurRuntimeReadsTheImportedWordFile) {
    // Answers in the model's place from a script, in order: first a call for the Word file, then
    // the closing text. The runtime itself is the real executable, started by the request below.
    qm::testing::FakeChatCompletions fake;
    const std::string complaint = doc_ids.at("起诉状.docx");
    fake.script(qm::testing::FakeAnswer::call("call-1", "read_case_doc",
                                              core::to_json_text(Json{{"doc_id", complaint}})));
    // Sent in two pieces. The reply expected further down is the two joined, "原告主张被告借款未还。".
    fake.script(qm::testing::FakeAnswer::say({"原告主张", "被告借款未还。"}));

    auto host = std::make_shared<agent_host::RunToolHost>();
    host->tools = case_turn_tools();
    host->context = context();
    host->hooks = agent_tools::default_chat_hooks();
    host->hook_context = agent_tools::new_hook_context(db_handle(), std::nullopt);
    agent_run::RunController controller;
    auto r = agent_run::drive_pi_sidecar_run(agent_host::testing::fake_model_case_run_request(
        QM_RUNTIME_EXE, fake.base_url(), host, std::make_shared<agent_run::RunEventChannel>(), controller,
        [](const agent_runtime::RuntimeTraceEvent&) {}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->reply, "原告主张被告借款未还。");
    ASSERT_EQ(r->tool_results.size(), 1u);
    EXPECT_TRUE(r->tool_results[0].success) << r->tool_results[0].error_message.value_or("");
    // A fatal check, because the next line dereferences the optional. The citation there must name
    // the imported document by the same id the listing gave.
    ASSERT_TRUE(r->tool_results[0].details);
    EXPECT_EQ((*r->tool_results[0].details)["citation"]["document_link_id"], complaint);

    // The model's second request carries the Word file's text as the tool's result.
    auto requests = fake.requests();
    // One request brought the tool call and the second carried its result. Checking the count
    // first makes requests[1] valid to read.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(agent_host::testing::tool_results_carry(requests[1].body, kComplaint)) << requests[1].body.dump();
}

// A local bankruptcy project linked to the imported case lists, through the
// program's own project reader and read-only document tools, the entries the
// case's own list_case_docs gives; unlinked, it lists none and says why.
TEST_F(ImportedCaseTools, ALinkedBankruptcyProjectListsTheCasesMaterials) {
    const std::string installation = core::new_uuid_v4();
    bankruptcy::LocalProjectFields fields;
    fields.name = "张三破产清算";
    auto made = bankruptcy::create_local_project(*database, installation, fields);
    ASSERT_TRUE(made) << made.error();
    // The id is taken from the first entry of the returned list, which is the new project because
    // this installation id was made a moment ago and has no others.
    const std::string project = (*made)["projects"][0]["id"];
    auto linked = bankruptcy::link_local_project_case(
        *database, installation, bankruptcy::LinkLocalCaseInput{project, 1, case_id}, [](const std::string&) {});
    ASSERT_TRUE(linked) << linked.error();

    // reads keeps a raw pointer to this object, so it has to stay in scope until the last listing
    // below.
    const auto projects = bankruptcy::workbench_case_picker_projects(*database, installation);
    case_reads::PickerReads reads;
    reads.database = db_handle();
    reads.paths = paths;
    reads.documents = read_only_case_document_tools();
    reads.projects = projects.get();
    auto listed = case_reads::bankruptcy_list_case_materials(reads, project);
    ASSERT_TRUE(listed) << listed.error();
    const Json materials = Json::parse(*listed);
    ASSERT_TRUE(materials.is_array()) << *listed;
    std::map<std::string, std::string> by_path;
    // The entries use relativePath and docId where list_case_docs uses relative_path and doc_id.
    // Both are brought to the same map form, so the comparison shows that paths and ids agree
    // exactly, with none missing on either side.
    for (const auto& m : materials) by_path[m.at("relativePath").get<std::string>()] = m.at("docId").get<std::string>();
    EXPECT_EQ(by_path, doc_ids) << *listed;

    // Cleared, the project has no case to list.
    auto cleared = bankruptcy::link_local_project_case(
        *database, installation, bankruptcy::LinkLocalCaseInput{project, 2, std::nullopt}, [](const std::string&) {});
    ASSERT_TRUE(cleared) << cleared.error();
    // The same reads object is used again, so the changed answer shows the link is looked up for
    // each listing and not remembered from the first one.
    auto none = case_reads::bankruptcy_list_case_materials(reads, project);
    ASSERT_FALSE(none) << *none;
    EXPECT_EQ(none.error(), "这个本机项目还没有关联案件，请先关联案件再查看材料。");
}

// Binary mode keeps line ends as they are, so two reads can be compared byte for byte. A file that
// cannot be opened gives an empty string, which the searches for text then report.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The case's texts exported into a session's working directory: page
// markers as "#第N页", a re-export replacing its own edited file, a foreign
// file of the same name left alone, the manifest's place taken, and
// "产出" leading elsewhere.
TEST_F(ImportedCaseTools, TheCaseTextsAreExportedIntoTheSessionsFolder) {
    const fs::path cwd = folders.path() / "会话";
    fs::create_directories(cwd);
    independent_pi::IndependentToolContext ctx;
    ctx.database = database;
    ctx.data_space_id = space;
    ctx.cwd = cwd;
    // Holds ctx by reference, so setting the linked case or another working directory below takes
    // effect in the next run.
    const auto run = [&](Json args) { return independent_pi::run_case_text_export(paths, args, ctx); };

    // No case is linked yet. The refusal must come before any folder is made, which the check for
    // "产出" confirms.
    const auto unlinked = run(Json::object());
    EXPECT_TRUE(unlinked.is_error);
    EXPECT_TRUE(unlinked.text.starts_with("export_case_doc_texts 失败：本会话没有关联案件")) << unlinked.text;
    EXPECT_FALSE(fs::exists(cwd / "产出"));

    ctx.linked_case_id = case_id;
    const auto first = run(Json::object());
    ASSERT_FALSE(first.is_error) << first.text;
    // The last part is the name of the imported folder, which the export uses unless a case_name
    // is given.
    const fs::path folder = cwd / "产出" / "卷宗台" / "_材料原文" / "张三诉李四借款纠纷";
    EXPECT_TRUE(first.text.starts_with("已导出 3 份材料识别稿到「产出/卷宗台/_材料原文/张三诉李四借款纠纷」")) << first.text;
    // ".txt" is added to the full original name, so "证人证言.txt" becomes "证人证言.txt.txt". The
    // agreement came from the subfolder "证据" and still lands directly in this folder.
    const fs::path agreement = folder / "借款协议.pdf.txt";
    const std::string text = read_text(agreement);
    EXPECT_NE(text.find("#第1页"), std::string::npos) << text;
    // The page marker in its other form must be gone entirely; the new form appearing once would
    // not show that.
    EXPECT_EQ(text.find("--- 第"), std::string::npos) << text;
    EXPECT_NE(text.find(kAgreementLine), std::string::npos);
    EXPECT_NE(read_text(folder / "证人证言.txt.txt").find(kStatement), std::string::npos);

    // The lawyer edits an exported file; the next export replaces it.
    qm::testing::write_file(agreement, "律师改过");
    const auto again = run(Json::object());
    ASSERT_FALSE(again.is_error) << again.text;
    // The edit is gone and the first export's text is back. With no "改存为" in the answer, the
    // export knew the file as its own and did not write beside it.
    EXPECT_EQ(read_text(agreement), text);
    EXPECT_EQ(again.text.find("改存为"), std::string::npos) << again.text;

    // Under another case name a file of that name is someone else's.
    const fs::path other = cwd / "产出" / "卷宗台" / "_材料原文" / "另一案";
    // This folder and its file are made by the test before any export goes there, so no manifest
    // lists the file. The export has to leave it and take the next name, with "（2）" placed before
    // the final ".txt".
    fs::create_directories(other);
    qm::testing::write_file(other / "起诉状.docx.txt", "别人的");
    const auto beside = run(Json{{"case_name", "另一案"}});
    ASSERT_FALSE(beside.is_error) << beside.text;
    EXPECT_EQ(read_text(other / "起诉状.docx.txt"), "别人的");
    EXPECT_TRUE(fs::is_regular_file(other / "起诉状.docx（2）.txt"));
    EXPECT_NE(beside.text.find("改存为：起诉状.docx（2）.txt。"), std::string::npos) << beside.text;

    // The manifest's place taken by a folder: nothing is overwritten.
    fs::remove(folder / ".卷宗台导出清单.json");
    // A directory with the manifest's name can be neither read nor replaced as a file. Without the
    // manifest the export cannot tell its own files from others, so the edited agreement must stay
    // as it is. The run still succeeds and mentions the manifest in its text.
    fs::create_directory(folder / ".卷宗台导出清单.json");
    qm::testing::write_file(agreement, "律师又改了");
    const auto occupied = run(Json::object());
    ASSERT_FALSE(occupied.is_error) << occupied.text;
    EXPECT_EQ(read_text(agreement), "律师又改了");
    EXPECT_NE(occupied.text.find("导出清单没能写入（清单位置被占用）"), std::string::npos) << occupied.text;

    // "产出" as a link to a folder elsewhere is refused, nothing written there.
    const fs::path elsewhere = folders.path() / "别处";
    fs::create_directories(elsewhere);
    const fs::path linked_cwd = folders.path() / "另一个会话";
    fs::create_directories(linked_cwd);
    // The link points outside the session's folder. Following it would write there, so the test
    // asks for the refusal and also looks into the target itself, which must still be empty.
    fs::create_directory_symlink(elsewhere, linked_cwd / "产出");
    ctx.cwd = linked_cwd;
    const auto refused = run(Json::object());
    EXPECT_TRUE(refused.is_error);
    EXPECT_NE(refused.text.find("「产出」不是普通文件夹"), std::string::npos) << refused.text;
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace qm::app
