// A generated case folder of plain texts, imported and analysed up to the
// model phase in a data folder of its own, so that every material has its
// recognised text and the job's catalog is frozen. Shared by the benchmarks
// that work on such a case.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bench_home.h"
#include "bench_support.h"
#include "foundation/db/database.h"
#include "case/extraction/extraction.h"
#include "model_phase_case.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/production.h"
#include "projects/overview_reporter/catalog.h"
#include "case/recognition/recognition.h"

namespace qm::bench {

// Plain texts of about 4 KB in nested folders, as a case folder holds them.
inline void generate_case_folder(const std::filesystem::path& root, int files) {
    const char* folders[] = {"一审", "二审", "证据/书证", "证据/往来函件", "执行", "合同"};
    for (int i = 0; i < files; ++i) {
        // The folder cycles with the file number and the group grows every 200 files: file 205
        // goes to 二审 (205 % 6 = 1), group 2 (205 / 200 + 1). The file number also stands in every
        // line of the text, so no two files have the same content.
        const std::filesystem::path dir = root / folders[i % 6] / ("第" + std::to_string(i / 200 + 1) + "组");
        std::filesystem::create_directories(dir);
        std::string text;
        for (int n = 0; n < 40; ++n)
            text += "第" + std::to_string(i) + "号材料第" + std::to_string(n) +
                    "段：原告诉称，被告向原告借款十万元，约定年底前归还本金及利息，至今未还。\n";
        std::ofstream(dir / ("材料" + std::to_string(i) + ".txt"), std::ios::binary) << text;
    }
}

// The model phase begins as a reporter round does, with the case's catalog
// frozen (and kept), so that the case carries the catalog its reads meet
// afterwards.
class CatalogStopwatch : public Stopwatch {
public:
    // The pool is held by reference and must outlive this object.
    CatalogStopwatch(db::Pool& pool, std::filesystem::path source_views_dir) : pool_(pool), source_views_dir_(std::move(source_views_dir)) {}
    // Freezes the catalog for the running job and keeps it before the base class decides the
    // round, so the catalog is in place by the time the base takes over. A failed freeze ends in
    // die, since a case without its catalog is of no use to the benchmarks.
    std::expected<analysis_worker::RoundDecision, analysis_worker::AnalysisWorkerError> decide_case_overview_round(
        const analysis_worker::JobRunContext& run) override {
        auto frozen = overview_reporter::freeze_case_overview_material_catalog(pool_, source_views_dir_,
                                                                               run.job.data_space_id, run.job.id);
        if (!frozen) die("cannot freeze the catalog: " + frozen.error().text());
        catalog = std::move(*frozen);
        return Stopwatch::decide_case_overview_round(run);
    }
    // Empty until a round has been decided; analyse_case_folder reads an empty value as the model
    // phase not having been reached.
    std::optional<overview_report::JobSourceSet> catalog;

private:
    db::Pool& pool_;
    std::filesystem::path source_views_dir_;
};

struct AnalysedCase : BenchHome {
    std::string space, case_id;
    // The catalog the model phase froze, and when the import began.
    std::optional<overview_report::JobSourceSet> catalog;
    // Taken just before the import is registered, so opening the home, seeding the rows and
    // building the services are not part of a time measured from here.
    Clock::time_point import_started;
};

// Opens a fresh home, seeds a data space with its user, wires the recognition stage and the
// worker, registers the folder as a case and runs its one job until the worker is idle. The result
// carries the open database and paths along with the catalog, so a benchmark can go on reading the
// case. Each failure that is checked ends in die, so a returned case has reached the model phase.
inline AnalysedCase analyse_case_folder(const std::filesystem::path& folder) {
    AnalysedCase out;
    open_bench_home(out, "db");
    out.space = core::new_uuid_v4();
    const std::string principal = core::new_uuid_v4();
    {
        // The block hands the connection back before the import and the worker draw on the same
        // pool. The data space is inserted first because the principal's row names it.
        auto conn = out.database->acquire();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        if (!conn || !conn->get().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + out.space +
                                       "', 'personal', " + t + "); INSERT INTO execution_principals (id, "
                                       "data_space_id, kind, installation_id, created_at) VALUES ('" + principal +
                                       "', '" + out.space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")"))
            die("cannot seed the data space");
    }
    // This one runtime serves the registry, the frozen authority and the credential broker, so the
    // import and the worker deal with the same object.
    auto runtime = std::make_shared<BenchRuntime>();
    ocr::OcrArtifactCache artifacts(out.database->pool(), out.paths.source_views_dir);
    auto links = analysis_worker::make_case_document_link_service();
    // The manager keeps plain pointers to the pool, the artifact cache and the link service, which
    // are owned elsewhere in this function or by the result. They have to stay alive while the
    // worker can still use the manager.
    materials::MaterialPipelineManager manager;
    manager.pool = &out.database->pool();
    manager.data_root = out.paths.app_root;
    manager.source_views_dir = out.paths.source_views_dir;
    manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
    manager.artifacts = &artifacts;
    manager.links = links.get();
    auto services = std::make_shared<recognition::RecognitionServices>();
    services->manager = &manager;
    services->ocr = std::make_shared<ocr::ProductionOcrPort>();
    // Default settings on every load, so the result does not depend on what is configured on the
    // machine.
    services->load_settings = [] { return std::expected<settings::Settings, std::string>(settings::Settings{}); };
    auto stopwatch = std::make_shared<CatalogStopwatch>(out.database->pool(), out.paths.source_views_dir);
    analysis_worker::AnalysisWorkerServices s;
    s.database = out.database;
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(runtime);
    s.runtime = registry;
    s.recognition = analysis_worker::make_material_recognition_stage(out.database, services);
    // The local pointer is kept as well, because the catalog is read from the same object after
    // the job.
    s.reporter = stopwatch;
    s.reports = std::make_shared<NoReports>();
    auto worker = std::make_shared<analysis_worker::AnalysisWorker>(std::move(s));
    out.import_started = Clock::now();
    // The authority is frozen before the registration, which takes it as an argument.
    auto authority = std::make_shared<const case_import::AnalysisAuthority>(
        case_import::freeze_analysis_authority(runtime.get(), *out.database, out.space));
    auto r = case_import::register_case_import(out.database, {runtime->credential_broker(), {}}, out.space, principal,
                                               {folder.string(), "civil_commercial"}, std::nullopt, authority);
    if (!r) die(std::string(r.error().code()) + " " + r.error().detail);
    out.case_id = r->case_id;
    auto started = worker->dispatch_cycle();
    // The data folder is new and holds a single import, so exactly one job must start; any other
    // count means the setup went wrong.
    if (!started || *started != 1) die("the job did not start");
    // The stopwatch is read only after this wait, when the job is no longer writing to it.
    worker->wait_for_idle();
    // A default time point stands for a phase that was never reached.
    if (stopwatch->reached == Clock::time_point{} || !stopwatch->catalog) die("the model phase was not reached");
    out.catalog = std::move(stopwatch->catalog);
    // Stopped before the return, while the manager, cache and links that its recognition stage
    // points to still exist.
    worker->stop();
    return out;
}

}  // namespace qm::bench
