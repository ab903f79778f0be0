// A folder of text-bearing materials from import to the model phase of its
// analysis, against extraction alone over the same files with the same
// concurrency (8 at a time): each file's text read and cleaned and its
// source view's files written durably. In one run, median of interleaved pairs.
// Beside it, a fair baseline that also does the database work the road may
// not leave out, bare: the import's walk and hashing of every file, then the
// import's write transactions, then the same extraction with, after each
// file, its share of the worker's write transactions (the rows of each
// material's recognition, the phase, checkpoint, coverage and heartbeat
// rows), each committed as the road committed it. The transactions are the
// road's own, recorded in one untimed run before the pairs and played again
// on a bare connection to a copy of the database as it was before the import.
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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "recorded_writes.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/ids.h"
#include "foundation/core/fs.h"
#include "foundation/db/database.h"
#include "foundation/db/sql_functions.h"
#include "case/extraction/extraction.h"
#include "case/materials/candidate_text.h"
#include "model_phase_case.h"
#include "case/extraction/extraction_test_support.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/gateway.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "case/ocr/text_cleanup.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/recognition/recognition.h"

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

// The road's write transactions until the model phase, from one run: those
// of the import, then those of the worker; and the database as it was
// before the import, to play them on.
struct Recording {
    fs::path dir;
    fs::path before_import;
    std::vector<bench::RecordedTransaction> import, worker;
};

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

double run_to_model_phase(const fs::path& folder, const std::optional<std::string>& box = std::nullopt,
                          Recording* recording = nullptr) {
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

    std::string file;
    if (recording) {
        recording->dir = make_temp_dir("recorded");
        recording->before_import = recording->dir / "before-import.db";
        auto conn = database->acquire();
        if (!conn || !conn->get().exec("VACUUM INTO '" + recording->before_import.string() + "'"))
            die("cannot copy the database");
        file = sqlite3_db_filename(conn->get().handle(), "main");
        bench::start_recording_writes(file);
    }
    const auto start = Clock::now();
    auto authority = std::make_shared<const case_import::AnalysisAuthority>(
        case_import::freeze_analysis_authority(runtime.get(), *database, space));
    auto r = case_import::register_case_import(database, {runtime->credential_broker(), {}}, space, principal,
                                               {folder.string(), "civil_commercial"}, std::nullopt, authority);
    if (!r) die(std::string(r.error().code()) + " " + r.error().detail);
    const auto imported = Clock::now();
    last_import_ms = std::chrono::duration<double, std::milli>(imported - start).count();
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
    if (recording) {
        for (auto& t : bench::stop_recording_writes()) {
            if (t.committed > stopwatch->reached) continue;
            (t.committed <= imported ? recording->import : recording->worker).push_back(std::move(t));
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return ms;
}

// One file's text read through the extraction gate, cleaned and kept as its
// source view's files.
bool extract_one(materials::GateExtractionPort& port, const fs::path& file, const fs::path& folder,
                 const fs::path& views, const std::string& space) {
    auto read = port.read_material_text(file, file.filename().string());
    if (read.kind != materials::DirectExtractionOutcome::Kind::DirectText) return false;
    materials::CandidateInput in;
    in.text = ocr::clean_ocr_markdown(read.text);
    in.source_views_dir = views;
    in.quality_state = materials::source_view_quality_state(read.quality_state);
    in.data_space_id = space;
    in.content_version = {core::new_uuid_v4(), core::new_uuid_v4(), core::new_uuid_v4(), std::string(64, '0')};
    in.binding.relative_path = fs::relative(file, folder).string();
    in.extraction_backend = read.extraction_backend;
    in.material_path = file;
    auto candidate = materials::prepare_source_view_candidate(std::move(in));
    if (!candidate) return false;
    candidate->folder.keep();
    return true;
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
                if (!extract_one(port, files[i], folder, views, space)) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::error_code ec;
    fs::remove_all(views, ec);
    if (failures) die("extraction failed on " + std::to_string(failures.load()) + " files");
    return ms;
}

// The fair baseline: the import's walk and hashing (8 at a time) and its
// write transactions, then extraction as above, each file followed by its
// share of the worker's write transactions in the order the road committed
// them, all on one bare connection to a copy of the database as it was
// before the import (same schema, triggers, functions and pragmas).
double extraction_with_writes(const fs::path& folder, const Recording& recording, int& failed_statements) {
    const fs::path dir = make_temp_dir("replay");
    const fs::path file = dir / "business.db";
    fs::copy_file(recording.before_import, file);
    auto opened = db::Connection::open(file, db::OpenMode{});
    if (!opened) die(opened.error().text());
    auto conn = std::make_unique<db::Connection>(std::move(*opened));
    if (!db::register_sqlite_functions(*conn)) die("cannot register the SQL functions");
    sqlite3* h = conn->handle();
    sqlite3_busy_timeout(h, 5000);
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = FULL",
                               "SELECT count(*) FROM sqlite_master"})
        if (sqlite3_exec(h, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(h));
    const fs::path views = make_temp_dir("views");
    const std::string space = core::new_uuid_v4();
    materials::GateExtractionPort port(extraction::make_extraction_gate_services());
    std::optional<bench::WriteReplay> replay(std::in_place, h);
    std::atomic<int> failures{0};
    const std::size_t writes = recording.worker.size();

    const auto start = Clock::now();
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    {
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (size_t i = next++; i < files.size(); i = next++)
                    if (!core::sha256_file_hex(files[i])) ++failures;
            });
        for (auto& t : threads) t.join();
    }
    for (const auto& t : recording.import) replay->play(t);
    // The writes are one writer's, as the database's write lock makes them:
    // a file done while another thread is writing leaves its share to that
    // thread and goes on to the next file.
    std::mutex writing;
    std::atomic<std::size_t> extracted{0};
    std::size_t played = 0;
    {
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (size_t i = next++; i < files.size(); i = next++) {
                    if (!extract_one(port, files[i], folder, views, space)) ++failures;
                    ++extracted;
                    std::unique_lock lock(writing, std::try_to_lock);
                    if (!lock) continue;
                    for (;;) {
                        const std::size_t due = (extracted.load() * writes + files.size() - 1) / files.size();
                        if (played >= due || played >= writes) break;
                        replay->play(recording.worker[played++]);
                    }
                }
            });
        for (auto& t : threads) t.join();
    }
    while (played < writes) replay->play(recording.worker[played++]);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    failed_statements = replay->failures();
    replay.reset();
    conn.reset();
    std::error_code ec;
    fs::remove_all(views, ec);
    fs::remove_all(dir, ec);
    if (failures) die("the fair baseline failed on " + std::to_string(failures.load()) + " files");
    return ms;
}

// The tables the recorded statements write, with counts, for the note.
void print_recorded(const Recording& r) {
    std::map<std::string, int> by_table;
    std::size_t statements = 0, unsynced = 0;
    for (const auto* list : {&r.import, &r.worker})
        for (const auto& t : *list) {
            unsynced += t.unsynced;
            for (const auto& s : t.statements) {
                ++statements;
                std::string words;
                std::size_t taken = 0, i = 0;
                const std::string& q = s.sql;
                while (taken < 5 && i < q.size()) {
                    while (i < q.size() && std::isspace(static_cast<unsigned char>(q[i]))) ++i;
                    std::size_t j = i;
                    while (j < q.size() && !std::isspace(static_cast<unsigned char>(q[j])) && q[j] != '(') ++j;
                    const std::string w = q.substr(i, j - i);
                    i = j + 1;
                    if (w.empty()) continue;
                    words += (words.empty() ? "" : " ") + w;
                    ++taken;
                    const std::string u = bench::recorded_detail::upper(w);
                    if (u != "INSERT" && u != "INTO" && u != "OR" && u != "IGNORE" && u != "REPLACE" && u != "DELETE" &&
                        u != "FROM" && u != "UPDATE" && u != "ABORT")
                        break;
                }
                ++by_table[words];
            }
        }
    std::printf("recorded: %zu import and %zu worker write transactions (%zu without their own flush), %zu statements\n",
                r.import.size(), r.worker.size(), unsynced, statements);
    for (const auto& [what, n] : by_table) std::printf("  %5d  %s\n", n, what.c_str());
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
    qm::bench::install_write_recorder();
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
    qm::Recording recording;
    qm::run_to_model_phase(folder, std::nullopt, &recording);
    qm::print_recorded(recording);
    std::vector<double> runs, bases, imports, fairs;
    int failed_statements = 0;
    for (int i = 0; i < pairs; ++i) {
        runs.push_back(qm::run_to_model_phase(folder));
        imports.push_back(qm::last_import_ms);
        bases.push_back(qm::extraction_alone(folder));
        fairs.push_back(qm::extraction_with_writes(folder, recording, failed_statements));
    }
    const double run = qm::median(runs), base = qm::median(bases), import = qm::median(imports),
                 fair = qm::median(fairs);
    std::printf("%s files %d: import to model phase %.1f ms (import %.1f ms), extraction alone %.1f ms, ratio %.2f "
                "(after the import %.2f)\n",
                plain ? "plain-text" : "mixed", files, run, import, base, run / base, (run - import) / base);
    std::printf("  fair: the import's walk, hashing and writes, extraction, and the worker's write transactions, "
                "bare: %.1f ms  ratio %.2f (goal <= 1.3)%s\n",
                fair, run / fair,
                failed_statements ? (" [" + std::to_string(failed_statements) + " statements failed in the replay]").c_str()
                                  : "");
    std::error_code ec;
    fs::remove_all(top, ec);
    fs::remove_all(recording.dir, ec);
    return 0;
}
