// The whole analysis of a large case folder up to the model's first call,
// against its parts done bare. The road: the import, the recognition of
// every file, the coverage and phase steps, the catalog frozen as the
// reporter freezes it, and the reporter's check of every current material's
// original against the frozen revision before it starts its run. The bare
// parts, over the same files: each file hashed once (the import), its text
// read and written durably as a source view's text (the recognition, 8 at a
// time as the stage), then each original hashed again and each text read
// back, one after the other (the check). In one run, median of interleaved
// pairs; each pair on a fresh copy of the folder's data.
// Usage: qm_whole_analysis_ratio [files [pairs]]   (default 2000 files, 3 pairs)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "analysed_case.h"
#include "assembly/overview_reporter/catalog.h"
#include "assembly/overview_reporter/run_rows.h"
#include "bench_support.h"
#include "foundation/core/fs.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::Clock;
using bench::die;
using bench::median;
using bench::ms_since;

// The model phase begins as a reporter round does: the catalog frozen and
// kept, so that the reporter's check before its run can be made on it.
class KeepingCatalog : public bench::Stopwatch {
public:
    KeepingCatalog(db::Pool& pool, fs::path views) : pool_(pool), views_(std::move(views)) {}
    std::expected<analysis_worker::RoundDecision, analysis_worker::AnalysisWorkerError> decide_case_overview_round(
        const analysis_worker::JobRunContext& run) override {
        auto frozen = overview_reporter::freeze_case_overview_material_catalog(pool_, views_, run.job.data_space_id,
                                                                               run.job.id);
        if (!frozen) die("cannot freeze the catalog: " + frozen.error().text());
        catalog = std::move(*frozen);
        return Stopwatch::decide_case_overview_round(run);
    }
    std::optional<overview_report::JobSourceSet> catalog;

private:
    db::Pool& pool_;
    fs::path views_;
};

// The road, from the import to the end of the reporter's check.
double road(const fs::path& folder, size_t& checked) {
    bench::AnalysedCase c;
    bench::open_bench_home(c, "db");
    c.space = core::new_uuid_v4();
    const std::string principal = core::new_uuid_v4();
    {
        auto conn = c.database->acquire();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        if (!conn || !conn->get().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + c.space +
                                       "', 'personal', " + t + "); INSERT INTO execution_principals (id, "
                                       "data_space_id, kind, installation_id, created_at) VALUES ('" + principal +
                                       "', '" + c.space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")"))
            die("cannot seed the data space");
    }
    auto runtime = std::make_shared<bench::BenchRuntime>();
    ocr::OcrArtifactCache artifacts(c.database->pool(), c.paths.source_views_dir);
    auto links = analysis_worker::make_case_document_link_service();
    materials::MaterialPipelineManager manager;
    manager.pool = &c.database->pool();
    manager.data_root = c.paths.app_root;
    manager.source_views_dir = c.paths.source_views_dir;
    manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
    manager.artifacts = &artifacts;
    manager.links = links.get();
    auto services = std::make_shared<recognition::RecognitionServices>();
    services->manager = &manager;
    services->ocr = std::make_shared<ocr::ProductionOcrPort>();
    services->load_settings = [] { return std::expected<settings::Settings, std::string>(settings::Settings{}); };
    auto reporter = std::make_shared<KeepingCatalog>(c.database->pool(), c.paths.source_views_dir);
    analysis_worker::AnalysisWorkerServices s;
    s.database = c.database;
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(runtime);
    s.runtime = registry;
    s.recognition = analysis_worker::make_material_recognition_stage(c.database, services);
    s.reporter = reporter;
    s.reports = std::make_shared<bench::NoReports>();
    auto worker = std::make_shared<analysis_worker::AnalysisWorker>(std::move(s));

    const auto start = Clock::now();
    auto authority = std::make_shared<const case_import::AnalysisAuthority>(
        case_import::freeze_analysis_authority(runtime.get(), *c.database, c.space));
    auto r = case_import::register_case_import(c.database, {runtime->credential_broker(), {}}, c.space, principal,
                                               {folder.string(), "civil_commercial"}, std::nullopt, authority);
    if (!r) die(std::string(r.error().code()) + " " + r.error().detail);
    auto started = worker->dispatch_cycle();
    if (!started || *started != 1) die("the job did not start");
    worker->wait_for_idle();
    if (!reporter->catalog) die("the model phase was not reached");
    // What the reporter does before its run: the catalog as the case tools
    // name it, and every current material's original checked.
    std::pair<overview_report::JobSourceSet, overview_report::FrontDoorMaterials> docs;
    {
        auto conn = c.database->acquire();
        if (!conn) die("no connection");
        auto named = overview_reporter::detail::catalog_as_case_docs(conn->get(), *reporter->catalog);
        if (!named) die("the catalog cannot be named: " + named.error());
        docs = std::move(*named);
    }
    const size_t current = docs.second.current.size();
    auto checked_all = overview_reporter::detail::check_catalog_originals(*c.database, c.paths, docs.first, docs.second);
    if (!checked_all) die("the check of the originals failed: " + checked_all.error());
    const double ms = ms_since(start);
    worker->stop();
    if (docs.second.current.size() != current || current == 0) die("the check left materials out");
    checked = current;
    worker.reset();
    c.database.reset();
    std::error_code ec;
    fs::remove_all(c.home, ec);
    return ms;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same work bare: hash, write each text durably (8 at a time), then
// hash every original again and read every text back.
double bare(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    const fs::path views = bench::make_temp_dir("bare-views");
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    auto each = [&](auto work) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (size_t i = next++; i < files.size(); i = next++) work(i);
            });
        for (auto& t : threads) t.join();
    };
    each([&](size_t i) {
        if (!core::sha256_file_hex(files[i])) ++failures;
    });
    each([&](size_t i) {
        const std::string text = read_all(files[i]);
        const fs::path out = views / (std::to_string(i) + ".md");
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
            ++failures;
        if (fd >= 0) ::close(fd);
    });
    size_t bytes = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!core::sha256_file_hex(files[i])) ++failures;
        bytes += read_all(views / (std::to_string(i) + ".md")).size();
    }
    const double ms = ms_since(start);
    std::error_code ec;
    fs::remove_all(views, ec);
    if (failures || bytes == 0) die("the bare parts failed");
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path folder = qm::bench::make_temp_dir("whole") / "王五诉赵六借款纠纷";
    qm::bench::generate_case_folder(folder, files);
    std::vector<double> roads, bares;
    size_t checked = 0;
    for (int i = 0; i < pairs; ++i) {
        roads.push_back(qm::road(folder, checked));
        bares.push_back(qm::bare(folder));
        std::printf("pair %d: whole analysis %.0f ms, its parts bare %.0f ms\n", i + 1, roads.back(), bares.back());
    }
    const double a = qm::median(roads), b = qm::median(bares);
    std::printf("%d files (%zu originals checked before the model's first call): whole analysis %.0f ms, "
                "its parts bare %.0f ms, ratio %.2f\n",
                files, checked, a, b, a / b);
    return 0;
}
