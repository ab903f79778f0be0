// A case as a lawyer gets it into the program: a folder of text files
// imported as a new civil case, its materials recognised by the analysis
// worker (the job stops where its model phase would begin), so that the case
// has its material root, its workspace and linked, readable materials.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "projects/analysis_worker/analysis_worker.h"
#include "projects/analysis_worker/worker_test_support.h"
#include "foundation/base/paths.h"
#include "workspace/case_import/case_import.h"
#include "workspace/case_import/import_test_support.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"
#include "case/ocr/artifacts.h"
#include "case/recognition/recognition.h"

namespace qm::analysis_worker::testing {

// Writes `files` (relative path → content) under `folder`, imports it and
// runs one worker cycle to its idle end; the case's id (empty, with the
// refusal reported as a test failure, when the import fails).
inline std::string import_recognised_case(const std::shared_ptr<db::V5Database>& database,
                                          const std::shared_ptr<case_import::testing::StandInRuntime>& runtime,
                                          const base::V5Paths& paths, const std::string& space,
                                          const std::string& principal, const std::filesystem::path& folder,
                                          const std::map<std::string, std::string>& files) {
    namespace fs = std::filesystem;
    for (const auto& [relative, content] : files) {
        fs::create_directories((folder / relative).parent_path());
        qm::testing::write_file(folder / relative, content);
    }
    const auto imported = case_import::testing::import_case_folder(database, *runtime, space, principal, folder);
    if (imported.case_id.empty()) return {};
    auto artifacts = std::make_unique<ocr::OcrArtifactCache>(database->pool(), paths.source_views_dir);
    auto links = make_case_document_link_service();
    materials::MaterialPipelineManager manager;
    manager.pool = &database->pool();
    manager.data_root = paths.app_root;
    manager.source_views_dir = paths.source_views_dir;
    manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
    manager.artifacts = artifacts.get();
    manager.links = links.get();
    auto recognition =
        std::make_shared<recognition::RecognitionServices>(recognition::production_recognition_services(&manager));
    AnalysisWorkerServices s;
    s.database = database;
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(runtime);
    s.runtime = registry;
    s.recognition = make_material_recognition_stage(database, recognition);
    s.reporter = std::make_shared<ModelPhaseProbe>();
    s.reports = std::make_shared<NoReports>();
    auto worker = std::make_shared<AnalysisWorker>(std::move(s));
    auto started = worker->dispatch_cycle();
    EXPECT_TRUE(started) << started.error().text();
    worker->wait_for_idle();
    return imported.case_id;
}

}  // namespace qm::analysis_worker::testing
