// The workbench of a case imported from a real folder, its materials
// recognised by the analysis worker into active source views: the case's
// workspace resolved, its screen drawn against the record the page reads,
// and after a finished turn its transcript, trace and activity.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "projects/analysis_worker/analysis_worker.h"
#include "projects/analysis_worker/worker_test_support.h"
#include "foundation/base/paths.h"
#include "workspace/case_import/case_import.h"
#include "workspace/case_import/import_test_support.h"
#include "foundation/commands/command_table.h"
#include "case/extraction/extraction.h"
#include "case/extraction/extraction_test_support.h"
#include "fs_test_support.h"
#include "case/ocr/artifacts.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/recognition/recognition.h"
#include "foundation/settings/v5_settings.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/snapshot_test_support.h"
#include "runs/workbench_snapshot/workbench_snapshot.h"

namespace qm::workbench_snapshot {
namespace {

namespace fs = std::filesystem;
using core::Json;
using workbench::testing::TurnSeeder;

// Takes a folder on disk through import and recognition and then reads the result with the
// workbench commands, all over one database. The order in SetUp matters: the data paths are
// resolved under a temporary home, the folder is written and imported, the worker runs until idle,
// and the commands are registered last. The test then goes through call, which uses one window
// label throughout, so a selection finds the surface that the snapshot before it drew.
class ImportedCaseWorkbench : public case_import::testing::ImportFixture {
protected:
    qm::testing::TempDir home;
    // Members are built in order of declaration, so the directory exists before the variable
    // points at it, and the variable is restored before the directory is removed. Both are in
    // place before SetUp resolves the paths.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    qm::testing::TempDir folders;
    base::V5Paths paths;
    std::string case_id;
    commands::CommandTable table;
    commands::ManagedState state;
    std::string window = "window-" + core::new_uuid_v4();

    void SetUp() override {
        ImportFixture::SetUp();
        auto resolved = base::resolve_v5_paths();
        ASSERT_TRUE(resolved);
        paths = *resolved;
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable));

        // The name of the folder becomes the title of the case and of its workspace, and the
        // expected record below repeats it.
        const fs::path folder = folders.path() / "张三诉李四借款纠纷";
        fs::create_directories(folder / "证据");
        std::string agreement;
        // The first pass adds no line break, so the text has six lines and no empty one at the
        // start. One operand must be a std::string, because two character pointers can't be added.
        for (int i = 0; i < 6; ++i) agreement += (i ? "\n" : "") + std::string("甲方张三与乙方李四订立借款协议，借款金额十万元，借期九个月。");
        // This file lies in a subfolder on purpose: the source keeps the relative path in its
        // title, while the draft made from it carries the file name alone.
        pdf::testing::write_test_pdf(folder / "证据" / "借款协议.pdf", {{595, 842, agreement}});
        qm::testing::write_file(folder / "起诉状.docx",
                                extraction::testing::docx(extraction::testing::paragraph("原告张三诉称被告借款未还。")));
        qm::testing::write_file(folder / "证人证言.txt", "证人王五陈述：亲眼看见原告把现金交给被告。");
        auto imported = import(folder, freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        case_id = imported->case_id;
        // Recognition has finished when this returns, so the drafts are already stored when the
        // first command runs.
        recognise_materials();

        register_workbench_snapshot_commands(table);
        state.manage(database);
        state.manage(std::make_shared<base::V5Paths>(paths));
        state.manage(std::make_shared<live_session::WorkbenchRunHub>(nullptr, nullptr));
        state.manage(std::make_shared<live_session::WorkbenchLiveProjection>());
    }

    // Runs one cycle of the analysis worker in the test's own process. The recognition stage is
    // built from the production services; the reporter and the reports are doubles from the
    // worker's testing namespace.
    void recognise_materials() {
        artifacts = std::make_unique<ocr::OcrArtifactCache>(database->pool(), paths.source_views_dir);
        links = analysis_worker::make_case_document_link_service();
        manager.pool = &database->pool();
        manager.data_root = paths.app_root;
        manager.source_views_dir = paths.source_views_dir;
        manager.extraction =
            std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
        // The manager takes plain pointers here and for the links and the pool, and the
        // recognition services get the address of the manager in turn. That is why these objects
        // are members of the fixture and not locals of this function.
        manager.artifacts = artifacts.get();
        manager.links = links.get();
        auto recognition =
            std::make_shared<recognition::RecognitionServices>(recognition::production_recognition_services(&manager));
        analysis_worker::AnalysisWorkerServices s;
        s.database = database;
        auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
        registry->set(runtime);
        s.runtime = registry;
        s.recognition = analysis_worker::make_material_recognition_stage(database, recognition);
        s.reporter = std::make_shared<analysis_worker::testing::ModelPhaseProbe>();
        s.reports = std::make_shared<analysis_worker::testing::NoReports>();
        auto worker = std::make_shared<analysis_worker::AnalysisWorker>(std::move(s));
        auto started = worker->dispatch_cycle();
        ASSERT_TRUE(started) << started.error().text();
        // The dispatch only starts the work. Without this wait the snapshot could be drawn before
        // the drafts are filed, and the number of items would depend on timing.
        worker->wait_for_idle();
    }

    Json call(const std::string& name, Json args) {
        commands::CommandRequest request{name, commands::CommandPayload::json(std::move(args)), {}};
        request.window_label = window;
        auto answer = commands::call_command(table, state, std::move(request));
        // The ASSERT macros can't be used in a function that returns a value, so a refusal is
        // recorded here and a null value returned. The caller has to stop on that itself, as the
        // test does with is_object.
        EXPECT_TRUE(answer.ok()) << name << ": " << answer.body();
        return answer.ok() ? Json::parse(answer.body()) : Json();
    }

    // Declared before the manager that points to them, so that they are destroyed after it.
    std::unique_ptr<ocr::OcrArtifactCache> artifacts;
    std::unique_ptr<materials::DocumentLinkService> links;
    materials::MaterialPipelineManager manager;
};

// The record with its ids, keys and times written as names, in the order
// they first appear, so that it can be compared as text.
std::string named(const Json& snapshot, const std::map<std::string, std::string>& known) {
    std::string text = snapshot.dump();
    // Known values are replaced first, so they keep their own names and the numbering below is
    // left for ids nobody has named. The search goes on behind the inserted name, so a replaced
    // piece is never scanned again.
    for (const auto& [value, name] : known) {
        for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + name.size()))
            text.replace(at, value.size(), name);
    }
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::map<std::string, std::string> seen;
    std::string out;
    // The iterators point into text, so it must not change from here on; the result is collected
    // in a separate string.
    auto begin = std::sregex_iterator(text.begin(), text.end(), uuid);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::string id = it->str();
        // An id seen before keeps its first name, since emplace leaves an existing entry alone.
        // Ids A, B, A become <id1>, <id2>, <id1>, so the text still shows which places refer to
        // the same thing.
        auto [pos, fresh] = seen.emplace(id, "<id" + std::to_string(seen.size() + 1) + ">");
        out += text.substr(last, it->position() - last) + pos->second;
        last = it->position() + it->length();
    }
    // Adds what follows the last match. When there was no match, last is still 0 and this is the
    // whole text.
    out += text.substr(last);
    return out;
}

TEST_F(ImportedCaseWorkbench, TheScreenOfTheImportedCaseIsTheRecordThePageReads) {
    const Json resolved = call("resolve_workbench_workspace_v5", {{"scopeKind", "case"}, {"ownerId", case_id}});
    const std::string workspace = resolved["workspaceId"].get<std::string>();
    EXPECT_EQ(resolved["scopeKind"], "case");
    EXPECT_EQ(resolved["ownerId"], case_id);
    const auto conversation = workbench::create_user_conversation(database->pool(), space, workspace).value();
    // The recognition drafts the worker filed, in a fixed order of change.
    exec("UPDATE workbench_documents SET updated_at = CASE WHEN title LIKE '起诉状%' THEN '2026-01-03T00:00:00+00:00' "
         "WHEN title LIKE '证人%' THEN '2026-01-02T00:00:00+00:00' ELSE '2026-01-01T00:00:00+00:00' END "
         "WHERE workspace_id = '" + workspace + "'");

    // The dates just written put the drafts in the order 起诉状, 证人证言, 借款协议, newest first. They also
    // decide what is open, because the first item is the one selected.
    Json snapshot = call("workbench_shell_snapshot_v5", {{"workspaceId", workspace}});
    ASSERT_TRUE(snapshot.is_object());
    // Three files give six items, a source and a recognition draft for each. The test stops here
    // on another count, because later steps pick items by position.
    ASSERT_EQ(snapshot["items"].size(), 6u) << snapshot.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : snapshot.items()) keys.push_back(k);
    // The order of the keys is part of the check, as the record is compared as text further down.
    // A failure here names the key, which is easier to read than a difference between two long
    // strings.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "scope", "scopeKind", "dataSpaceId", "workspaceId",
                                              "workspaceRevision", "caseId", "caseSeriesId", "title", "items", "folders",
                                              "selectedItemId", "material", "artifact", "sessions", "activeSessionId",
                                              "permissionMode", "visualCapability", "availableQuickActions",
                                              "generatedAt"}));
    // The folder tree and the time are the only parts not compared as text.
    EXPECT_TRUE(snapshot["folders"].is_array());
    snapshot["folders"] = "<folders>";
    // The time is checked for its form before it is overwritten; after the next line there would
    // be nothing left to parse.
    EXPECT_TRUE(core::parse_rfc3339(snapshot["generatedAt"].get<std::string>()));
    snapshot["generatedAt"] = "<now>";
    std::map<std::string, std::string> known = {{space, "<space>"}, {workspace, "<workspace>"}, {case_id, "<case>"},
                                                {conversation.conversationId, "<conversation>"},
                                                {conversation.sessionId, "<session>"}};
    // Items are named by their place in the list, counted from 1. As selectedItemId and the
    // artifact's id go through the same names, the comparison also proves that they refer to the
    // first item.
    for (std::size_t i = 0; i < snapshot["items"].size(); ++i) {
        known[snapshot["items"][i]["id"].get<std::string>()] = "<item" + std::to_string(i + 1) + ">";
    }
    auto source = [&](int n, const std::string& title) {
        return R"({"id":"<item)" + std::to_string(n) + R"(>","kind":"source","title":")" + title +
               R"(","memberCaseId":"<case>","status":"ready","lastError":null,"referenceable":true,"imageOnlyDocx":false})";
    };
    // A draft differs from a source in more than its title suffix: it belongs to the workspace, so
    // its memberCaseId is null, where a source carries the case.
    auto draft = [&](int n, const std::string& title) {
        return R"({"id":"<item)" + std::to_string(n) + R"(>","kind":"artifact","title":")" + title +
               R"(（识别稿）","memberCaseId":null,"status":"ready","lastError":null,"referenceable":true,"imageOnlyDocx":false})";
    };
    // The drafts come first, then the sources. No run exists yet, which is why run is null and
    // both the permission mode and the provider read unknown; the last part of the test sees them
    // filled in.
    const std::string expected =
        R"({"schemaVersion":4,"scope":{"kind":"case","dataSpaceId":"<space>","workspaceId":"<workspace>",)"
        R"("caseId":"<case>","caseClassification":"civil_commercial","matterKind":"litigation","scenario":"litigation",)"
        R"("caseSeriesId":null},"scopeKind":"case","dataSpaceId":"<space>","workspaceId":"<workspace>",)"
        R"("workspaceRevision":1,"caseId":"<case>","caseSeriesId":null,"title":"张三诉李四借款纠纷","items":[)" +
        draft(1, "起诉状.docx") + "," + draft(2, "证人证言.txt") + "," + draft(3, "借款协议.pdf") + "," +
        source(4, "证人证言.txt") + "," + source(5, "证据/借款协议.pdf") + "," + source(6, "起诉状.docx") +
        R"(],"folders":"<folders>","selectedItemId":"<item1>","material":null,"artifact":{"id":"<item1>",)"
        R"("kind":"workbench_document","editable":true,"title":"起诉状.docx（识别稿）","revision":2,)"
        R"("markdown":"原告张三诉称被告借款未还。","conflictCandidates":[]},"sessions":[{"sessionId":"<session>",)"
        R"("conversationId":"<conversation>","label":"新对话 1","sessionRevision":0,"sessionState":"active",)"
        R"("memberCaseId":null,"messages":[],"run":null,"liveOverlay":null,"activities":[],"plan":null,)"
        R"("compactionState":"idle","queuedFollowUps":0,"pendingControl":null,"controlError":null,)"
        R"("userInputRequestId":null,"userInputRequestRevision":null,"userInputRequestState":null,)"
        R"("userInputRequest":null,"contextUsage":null,"cumulativeUsage":null,"sessionBudgetWarning":null}],)"
        R"("activeSessionId":"<session>","permissionMode":{"current":"unknown","options":[]},)"
        R"("visualCapability":{"requested":false,"supported":false,"providerLabel":"unknown"},)"
        R"("availableQuickActions":[],"generatedAt":"<now>"})";
    // The expected text holds no numbered id, so a UUID that turns up in a new place comes out as
    // <id1> and fails the comparison.
    EXPECT_EQ(named(snapshot, known), expected);

    // A case material opens with the key its content is read by.
    const std::string link = snapshot["items"][3]["id"].get<std::string>();
    const Json opened = call("workbench_select_item_v5", {{"workspaceId", workspace}, {"itemId", link}});
    const Json& access = opened["material"]["access"];
    EXPECT_EQ(access["kind"], "host-scoped-v5");
    EXPECT_EQ(access["documentLinkId"], link);
    EXPECT_TRUE(access["inventoryRef"].is_string());
    EXPECT_FALSE(access.contains("attachmentId"));
    // The content key is given twice, beside the document and inside access, and the two must
    // agree.
    EXPECT_EQ(opened["material"]["contentKey"], access["contentKey"]);
    EXPECT_EQ(opened["material"]["document"]["displayName"], "证人证言.txt");
    // The screen opens one thing at a time: the first snapshot had an artifact and no material,
    // and choosing a source turns that round.
    EXPECT_TRUE(opened["artifact"].is_null());

    // A finished turn, as the run bridge and the run loop leave it.
    TurnSeeder seed(*database, space, principal);
    // The time given here goes with the elapsedMs of 4000 checked below; whoever changes one has
    // to change the other.
    const auto run = seed.open_run(conversation.sessionId, 1, "completed",
                                   TurnSeeder::envelope(space, workspace, case_id, "r", conversation.sessionId),
                                   "2026-01-01T00:00:04+00:00");
    seed.message(run, 1, "user", "证人说了什么？", "u1");
    seed.message(run, 2, "assistant", "证人王五看见原告交付现金。", "a1");
    // The message id a1 ties these figures to the answer above, so the trace appears on the second
    // message.
    seed.assistant_turn(run, "a1", "deepseek-chat", 900, 120, 3500);
    seed.event(run, workbench::testing::tool_call_event("read_case_doc", "call-1", "succeeded",
                                                          std::pair{link, std::string("证人证言.txt")}));
    // The citation names the same link as the tool call, a real material of this case, and is
    // expected back as linkable.
    seed.citation(run, 1, "document", link, "证人证言.txt", "亲眼看见原告把现金交给被告");

    const Json after = call("workbench_shell_snapshot_v5", {{"workspaceId", workspace}});
    const Json& session = after["sessions"][0];
    ASSERT_EQ(session["messages"].size(), 2u);
    EXPECT_EQ(session["messages"][0]["text"], "证人说了什么？");
    const Json& trace = session["messages"][1]["turnTrace"];
    EXPECT_EQ(trace["state"], "succeeded");
    EXPECT_EQ(trace["model"], "deepseek-chat");
    EXPECT_EQ(trace["inputTokens"], 900);
    EXPECT_EQ(trace["toolCalls"][0]["tool"], "read_case_doc");
    EXPECT_EQ(trace["citations"][0]["linkable"], true);
    EXPECT_EQ(session["run"]["state"], "succeeded");
    EXPECT_EQ(session["run"]["elapsedMs"], 4000);
    EXPECT_EQ(session["run"]["error"], nullptr);
    // Null before the run; now it is the case that the run's envelope names.
    EXPECT_EQ(session["memberCaseId"], case_id);
    ASSERT_EQ(session["activities"].size(), 1u);
    EXPECT_EQ(session["activities"][0]["label"], "tool_execution:read_case_doc");
    // This and the provider below were unknown in the first snapshot. The workspace has not
    // changed in between, so both come from the run.
    EXPECT_EQ(after["permissionMode"]["current"], "default");
    EXPECT_EQ(after["visualCapability"]["providerLabel"], "deepseek");
}

}  // namespace
}  // namespace qm::workbench_snapshot
