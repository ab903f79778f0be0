// A folder of text-bearing materials from import to the model phase of its
// analysis, against extraction alone over the same files with the same
// concurrency (8 at a time): each file's text read and cleaned and its
// source view's files written durably. In one run, median of interleaved pairs.
// The folder holds what a case folder holds: PDFs with a text layer, Word
// documents and plain texts, a third each; with --plain only plain texts,
// whose reading costs next to nothing.
// Usage: qm_analysis_worker_ratio [--plain] [files [pairs]]   (default 200 files, 3 pairs)
//
// With --scans, a folder of scanned PDFs (copies of SCAN_PDF, each made a
// distinct content) recognised through our OCR box at BOX_URL, against the
// box alone doing the same work through the same client, 4 at a time (the
// stage's limit for the user's own box).
// Usage: qm_analysis_worker_ratio --scans BOX_URL SCAN_PDF [files [pairs]]   (default 12 files, 3 pairs)
// (bench/recognition_scan_ratio.sh starts the box and makes the scan.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "analysis_worker/analysis_worker.h"
#include "base/paths.h"
#include "base/variant.h"
#include "case_import/case_import.h"
#include "core/ids.h"
#include "db/database.h"
#include "extraction/extraction.h"
#include "materials/candidate_text.h"
#include "model_phase_case.h"
#include "extraction/extraction_test_support.h"
#include "ocr/artifacts.h"
#include "ocr/gateway.h"
#include "ocr/production.h"
#include "ocr/route.h"
#include "ocr/text_cleanup.h"
#include "pdf/pdf_test_support.h"
#include "recognition/recognition.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using qm::bench::median;
using qm::bench::die;
using qm::bench::make_temp_dir;

using bench::Clock;

using bench::BenchRuntime;
using bench::NoReports;
using bench::Stopwatch;

void generate(const fs::path& root, int files, bool plain) {
    fs::create_directories(root / "证据");
    for (int i = 0; i < files; ++i) {
        const std::string line =
            "第" + std::to_string(i) + "号材料：原告诉称，被告向原告借款十万元，约定年底前归还本金及利息，至今未还。";
        const fs::path base = root / (i % 2 ? "证据" : ".") / ("材料" + std::to_string(i));
        const int kind = plain ? 0 : i % 3;
        if (kind == 1) {
            // Two pages of eight short lines each.
            std::vector<pdf::testing::TestPdfPage> pages(2);
            for (auto& page : pages) {
                page.text.clear();
                for (int n = 0; n < 8; ++n)
                    page.text += "第" + std::to_string(i) + "号材料：本院认为，被告应当按照合同约定支付货款及利息。\n";
                page.block = false;
            }
            if (!pdf::testing::write_test_pdf(fs::path(base) += ".pdf", pages)) die("cannot write a PDF");
        } else if (kind == 2) {
            std::string body;
            for (int n = 0; n < 40; ++n) body += extraction::testing::paragraph(line);
            std::ofstream(fs::path(base) += ".docx", std::ios::binary) << extraction::testing::docx(body);
        } else {
            std::string text;
            for (int n = 0; n < 40; ++n) text += line + "\n";
            std::ofstream(fs::path(base) += ".txt", std::ios::binary) << text;
        }
    }
}

// How long the last run's import took (registration until the job was queued).
double last_import_ms = 0;

ocr::GatewayOptions gateway_options(const fs::path& cache_root, const std::string& box) {
    ocr::GatewayOptions o;
    o.engine.load_settings = [box] {
        settings::Settings s;
        s.ocr_provider = "local";
        s.local_ocr_endpoint = box;
        return std::expected<settings::Settings, std::string>(s);
    };
    o.engine.keys.local_box_key = [] { return ocr_engines::KeyLookup(std::optional<std::string>()); };
    o.cache_root = cache_root;
    return o;
}

double run_to_model_phase(const fs::path& folder, const std::optional<std::string>& box = std::nullopt) {
    const fs::path home = make_temp_dir("db");
    const auto paths = base::build_v5_paths(
        home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data", base::AppVariant::Stable);
    auto opened = db::open_v5_pool(paths);
    if (!opened) die(opened.error().text());
    auto database = std::make_shared<db::V5Database>(std::move(*opened));
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
    {
        auto conn = database->acquire();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        if (!conn || !conn->get().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                                       "', 'personal', " + t + "); INSERT INTO execution_principals (id, "
                                       "data_space_id, kind, installation_id, created_at) VALUES ('" + principal +
                                       "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")"))
            die("cannot seed the data space");
    }
    auto runtime = std::make_shared<BenchRuntime>();
    ocr::OcrArtifactCache artifacts(database->pool(), paths.source_views_dir);
    auto links = analysis_worker::make_case_document_link_service();
    materials::MaterialPipelineManager manager;
    manager.pool = &database->pool();
    manager.data_root = paths.app_root;
    manager.source_views_dir = paths.source_views_dir;
    manager.extraction = std::make_shared<materials::GateExtractionPort>(extraction::make_extraction_gate_services());
    manager.artifacts = &artifacts;
    manager.links = links.get();
    auto services = std::make_shared<recognition::RecognitionServices>();
    services->manager = &manager;
    services->ocr = std::make_shared<ocr::ProductionOcrPort>();
    services->load_settings = [] { return std::expected<settings::Settings, std::string>(settings::Settings{}); };
    if (box) {
        const auto options = gateway_options(home / "chunk-cache", *box);
        ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
        calls.load_settings = options.engine.load_settings;
        calls.local_gateway = [options](std::string_view endpoint, const fs::path& path, std::uint64_t budget,
                                        const ocr_engines::OcrProgressSink& progress) {
            return ocr::recognize_with_local_gateway(endpoint, path, budget, progress, options);
        };
        services->ocr = std::make_shared<ocr::ProductionOcrPort>(calls);
        services->load_settings = options.engine.load_settings;
    }
    auto stopwatch = std::make_shared<Stopwatch>();
    analysis_worker::AnalysisWorkerServices s;
    s.database = database;
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(runtime);
    s.runtime = registry;
    s.recognition = analysis_worker::make_material_recognition_stage(database, services);
    s.reporter = stopwatch;
    s.reports = std::make_shared<NoReports>();
    auto worker = std::make_shared<analysis_worker::AnalysisWorker>(std::move(s));

    const auto start = Clock::now();
    auto authority = std::make_shared<const case_import::AnalysisAuthority>(
        case_import::freeze_analysis_authority(runtime.get(), *database, space));
    auto r = case_import::register_case_import(database, {runtime->credential_broker(), {}}, space, principal,
                                               {folder.string(), "civil_commercial"}, std::nullopt, authority);
    if (!r) die(std::string(r.error().code()) + " " + r.error().detail);
    last_import_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto started = worker->dispatch_cycle();
    if (!started || *started != 1) die("the job did not start");
    worker->wait_for_idle();
    if (stopwatch->reached == Clock::time_point{}) {
        // Say why: the job's recorded failure.
        std::string why;
        if (auto conn = database->acquire()) {
            auto st = conn->get().prepare("SELECT group_concat(reason_code || ': ' || message, '; ') FROM "
                                          "analysis_job_failures");
            if (st && *st->step()) why = st->column_optional_text(0).value_or("");
        }
        die("the model phase was not reached" + (why.empty() ? std::string() : " (" + why + ")"));
    }
    const double ms = std::chrono::duration<double, std::milli>(stopwatch->reached - start).count();
    worker->stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return ms;
}

// Extraction's own run over the folder: each file's text read through the
// extraction gate, cleaned as a read text is before it becomes a source view,
// and written as its source view's text and page files, flushed as the
// source views keep them, 8 at a time.
double extraction_alone(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    const fs::path views = make_temp_dir("views");
    const std::string space = core::new_uuid_v4();
    materials::GateExtractionPort port(extraction::make_extraction_gate_services());
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < files.size(); i = next++) {
                auto read = port.read_material_text(files[i], files[i].filename().string());
                if (read.kind != materials::DirectExtractionOutcome::Kind::DirectText) {
                    ++failures;
                    continue;
                }
                materials::CandidateInput in;
                in.text = ocr::clean_ocr_markdown(read.text);
                in.source_views_dir = views;
                in.quality_state = materials::source_view_quality_state(read.quality_state);
                in.data_space_id = space;
                in.content_version = {core::new_uuid_v4(), core::new_uuid_v4(), core::new_uuid_v4(), std::string(64, '0')};
                in.binding.relative_path = fs::relative(files[i], folder).string();
                in.extraction_backend = read.extraction_backend;
                in.material_path = files[i];
                auto candidate = materials::prepare_source_view_candidate(std::move(in));
                if (!candidate) {
                    ++failures;
                    continue;
                }
                candidate->folder.keep();
            }
        });
    for (auto& t : threads) t.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::error_code ec;
    fs::remove_all(views, ec);
    if (failures) die("extraction failed on " + std::to_string(failures.load()) + " files");
    return ms;
}

// Copies of one scan, each with its own bytes after the end of the file so
// that no result is reused between them.
void generate_scans(const fs::path& root, const fs::path& scan, int files) {
    fs::create_directories(root / "证据");
    std::ifstream in(scan, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) die("cannot read the scan " + scan.string());
    for (int i = 0; i < files; ++i)
        std::ofstream(root / (i % 2 ? "证据" : ".") / ("扫描" + std::to_string(i) + ".pdf"), std::ios::binary)
            << bytes << "\n% copy " << i << "\n";
}

double box_alone(const fs::path& folder, const std::string& box) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    const fs::path cache = make_temp_dir("box-cache");
    const auto options = gateway_options(cache, box);
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < files.size(); i = next++)
                if (!ocr::recognize_with_local_gateway(box, files[i], 1800, std::nullopt, options)) ++failures;
        });
    for (auto& t : threads) t.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::error_code ec;
    fs::remove_all(cache, ec);
    if (failures) die("the box failed on " + std::to_string(failures.load()) + " files");
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--scans") {
        if (argc < 4) qm::die("usage: --scans BOX_URL SCAN_PDF [files [pairs]]");
        const std::string box = argv[2];
        const int files = argc > 4 ? std::atoi(argv[4]) : 12;
        const int pairs = argc > 5 ? std::atoi(argv[5]) : 3;
        const fs::path top = qm::bench::make_temp_dir("scans");
        const fs::path folder = top / "王五诉赵六借款纠纷";
        qm::generate_scans(folder, argv[3], files);
        std::vector<double> runs, bases, imports;
        for (int i = 0; i < pairs; ++i) {
            // Alternate the order so that neither side always meets a warm box.
            if (i % 2) runs.push_back(qm::run_to_model_phase(folder, box));
            bases.push_back(qm::box_alone(folder, box));
            if (!(i % 2)) runs.push_back(qm::run_to_model_phase(folder, box));
            imports.push_back(qm::last_import_ms);
        }
        const double run = qm::median(runs), base = qm::median(bases), import = qm::median(imports);
        std::printf("scans %d: import to model phase %.1f ms (import %.1f ms), box alone %.1f ms, ratio %.2f "
                    "(after the import %.2f)\n",
                    files, run, import, base, run / base, (run - import) / base);
        std::error_code ec;
        fs::remove_all(top, ec);
        return 0;
    }
    const bool plain = argc > 1 && std::string(argv[1]) == "--plain";
    if (plain) --argc, ++argv;
    const int files = argc > 1 ? std::atoi(argv[1]) : 200;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path top = qm::bench::make_temp_dir("folder");
    const fs::path folder = top / "王五诉赵六借款纠纷";
    qm::generate(folder, files, plain);
    std::vector<double> runs, bases, imports;
    for (int i = 0; i < pairs; ++i) {
        runs.push_back(qm::run_to_model_phase(folder));
        imports.push_back(qm::last_import_ms);
        bases.push_back(qm::extraction_alone(folder));
    }
    const double run = qm::median(runs), base = qm::median(bases), import = qm::median(imports);
    std::printf("%s files %d: import to model phase %.1f ms (import %.1f ms), extraction alone %.1f ms, ratio %.2f "
                "(after the import %.2f)\n",
                plain ? "plain-text" : "mixed", files, run, import, base, run / base, (run - import) / base);
    std::error_code ec;
    fs::remove_all(top, ec);
    return 0;
}
