// The intake of a picked folder of 2,000 mixed files into a standalone
// workbench workspace, as `workbench_add_attachments_v5` runs it (the
// program's native-text probe, a worker launcher that only counts the
// queued rows), against `sha256sum` over the same files in one process with
// every path as an argument, in one run. The folder is made from a seed
// before any clock starts: text PDFs of 1 to 12 pages, a few scanned PDFs,
// .txt and .md notes, .docx files (half of them with a picture), JPEG and
// PNG pictures and a few recordings, a few KB to a few hundred KB each,
// nested in case folders. Every intake round opens a fresh data folder and
// workspace (made before its clock starts). Both sides read a warm page
// cache: each runs once before the rounds, which then alternate which side
// goes first. The ratio is time(sha256sum) / time(intake), medians of the
// rounds. The fair baseline adds the text reading intake may not leave out,
// done bare by the same libraries in the same run: poppler's text of every
// page of the text PDFs, the .docx text (libzip and expat over
// word/document.xml) and the notes read whole, one file after another; its
// ratio is time(sha256sum + that reading) / time(intake). Goal: at least 0.8
// of the fair baseline.
// Usage: qm_attachment_intake_ratio [rounds [files [seed]]]   (default 5, 2000, 23)
#include <expat.h>
#include <fcntl.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <spawn.h>
#include <zip.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bench_support.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "case/extraction/extraction.h"
#include "case/extraction/extraction_test_support.h"
#include "case/materials/extraction_gate.h"
#include "case/ocr/text_cleanup.h"
#include "documents/pdf/pdf_test_support.h"
#include "workspace/workbench/workspaces.h"
#include "workspace/workspace_attachments/intake.h"
#include "workspace/workspace_attachments/progress.h"

extern char** environ;

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

const std::string kT = "2026-01-01T00:00:00+00:00";

// ---------------------------------------------------------------------------
// The picked folder

const char* const kSentences[] = {
    "本院认为，被告应当按照合同约定向原告支付货款及逾期付款利息。",
    "原告诉称，二〇二五年三月被告向原告借款十万元，约定同年年底归还，至今未还。",
    "被告辩称，双方之间的款项系投资款而非借款，原告的诉讼请求没有事实依据。",
    "经审理查明，双方于二〇二四年五月签订买卖合同一份，约定货到付款。",
    "上述事实，有借条、银行转账记录、微信聊天记录及当事人陈述在案为证。",
    "依照《中华人民共和国民法典》第六百七十五条、第六百七十六条之规定，判决如下。",
    "如不服本判决，可以在判决书送达之日起十五日内向本院递交上诉状。",
    "委托人陈述：对方多次承诺还款，但每次到期都以资金周转困难为由拖延。",
};

class Writer {
public:
    explicit Writer(uint32_t seed) : rng_(seed) {}

    // A size spread evenly on a log scale between the two bounds.
    std::size_t size_between(std::size_t low, std::size_t high) {
        std::uniform_real_distribution<double> d(std::log(double(low)), std::log(double(high)));
        return static_cast<std::size_t>(std::exp(d(rng_)));
    }
    int int_between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

    // Numbered lines of legal prose, about `bytes` long.
    std::string prose(std::size_t bytes) {
        std::string out;
        for (int line = 1; out.size() < bytes; ++line)
            out += "第" + std::to_string(line) + "条 " + kSentences[rng_() % std::size(kSentences)] + "\n";
        return out;
    }
    std::string noise(std::string head, std::size_t size) {
        head.resize(std::max(size, head.size()));
        for (std::size_t b = 0; b + 8 <= head.size(); b += 8) {
            if (b < 32) continue;  // keep the format's signature
            const uint64_t r = rng_();
            std::memcpy(head.data() + b, &r, 8);
        }
        return head;
    }

private:
    std::mt19937_64 rng_;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + path.string());
}

struct Folder {
    fs::path root;
    std::vector<std::string> files;  // every file, as sha256sum gets them
    std::vector<std::string> file_kinds;  // beside each file, its kind
    uint64_t bytes = 0;
    std::map<std::string, int> kinds;
};

Folder generate(const fs::path& root, int count, uint32_t seed) {
    Writer w(seed);
    Folder f;
    f.root = root;
    const char* folders[] = {"一审/起诉材料", "一审/证据/书证", "一审/证据/照片", "二审", "执行", "往来函件", "合同",
                             "庭审笔录"};
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    const std::string png("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x04\x00\x00\x00\x03\x00\x08\x02\x00\x00\x00",
                          29);
    const std::string m4a("\0\0\0\x20" "ftypM4A \0\0\0\0M4A mp42isom", 28);
    for (int i = 0; i < count; ++i) {
        const fs::path dir = root / folders[i % std::size(folders)] / ("第" + std::to_string(i / 250 + 1) + "组");
        fs::create_directories(dir);
        const std::string stem = "材料" + std::to_string(i + 1);
        const int pick = w.int_between(0, 99);
        fs::path path;
        std::string kind;
        if (pick < 30) {  // a text PDF
            kind = "text pdf";
            path = dir / (stem + ".pdf");
            std::vector<pdf::testing::TestPdfPage> pages(static_cast<std::size_t>(w.int_between(1, 12)));
            for (auto& p : pages) {
                p.block = false;
                p.text = w.prose(static_cast<std::size_t>(w.int_between(600, 2400)));
            }
            if (!pdf::testing::write_test_pdf(path, pages)) die("cannot write " + path.string());
        } else if (pick < 33) {  // a scan
            kind = "scanned pdf";
            path = dir / (stem + ".pdf");
            std::vector<pdf::testing::TestPdfPage> pages(static_cast<std::size_t>(w.int_between(1, 3)));
            for (auto& p : pages) p = {595, 842, "", false, 1.0};
            if (!pdf::testing::write_test_pdf(path, pages)) die("cannot write " + path.string());
        } else if (pick < 53) {  // a note
            kind = "text";
            path = dir / (stem + (pick % 2 ? ".md" : ".txt"));
            write_bytes(path, w.prose(w.size_between(2'000, 200'000)));
        } else if (pick < 65) {  // a Word document, half of them with a picture
            kind = "docx";
            path = dir / (stem + ".docx");
            std::string body;
            for (const std::string& line : [&] {
                     std::vector<std::string> lines;
                     std::string text = w.prose(w.size_between(3'000, 120'000));
                     for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
                         nl = text.find('\n', at);
                         lines.push_back(text.substr(at, nl - at));
                     }
                     return lines;
                 }())
                body += extraction::testing::paragraph(line);
            if (pick % 2) {
                body += extraction::testing::picture("rId1");
                write_bytes(path, extraction::testing::docx(body, {{"rId1", "image", "media/image1.png", ""}},
                                                            {{"word/media/image1.png",
                                                              w.noise(png, w.size_between(20'000, 200'000))}}));
            } else {
                write_bytes(path, extraction::testing::docx(body));
            }
        } else if (pick < 97) {  // a picture
            kind = "picture";
            const bool as_png = pick % 3 == 0;
            path = dir / (stem + (as_png ? ".png" : ".jpg"));
            write_bytes(path, w.noise(as_png ? png : jpeg, w.size_between(15'000, 200'000)));
        } else {  // a recording
            kind = "audio";
            path = dir / (stem + (pick % 2 ? ".m4a" : ".mp3"));
            write_bytes(path, w.noise(m4a, w.size_between(60'000, 300'000)));
        }
        f.kinds[kind]++;
        f.file_kinds.push_back(kind);
        f.bytes += fs::file_size(path);
        f.files.push_back(path.string());
    }
    return f;
}

// ---------------------------------------------------------------------------
// The two sides

class CountingLauncher final : public workspace_attachments::AttachmentWorkerLauncher {
public:
    void spawn_attachment_text_worker(const workspace_attachments::AttachmentWorkerRequest&) override { ++started; }
    int started = 0;
};

struct Outcome {
    double ms = 0;
    std::size_t added = 0, skipped = 0;
    int started = 0;
    std::map<std::string, int> statuses;
    std::vector<workspace_attachments::SkippedAttachment> skips;
};

// A fresh data folder with one data space and a standalone workspace, then
// the intake of the folder, timed alone.
Outcome intake_once(const Folder& folder, const materials::MaterialExtractionPort& extraction) {
    const fs::path home = make_temp_dir("data");
    const auto paths = base::build_v5_paths(
        home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data",
        base::AppVariant::Stable);
    fs::create_directories(paths.source_views_dir);
    auto opened = db::open_v5_pool(paths);
    if (!opened) die(opened.error().text());
    auto database = std::make_shared<db::V5Database>(std::move(*opened));
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
    std::string workspace;
    {
        auto conn = database->acquire();
        if (!conn || !conn->get().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                                       "', 'personal', '" + kT + "'); INSERT INTO execution_principals (id, "
                                       "data_space_id, kind, installation_id, created_at) VALUES ('" + principal +
                                       "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "')"))
            die("cannot seed the data space");
    }
    {
        auto txn = db::begin_immediate_transaction(database->pool());
        if (!txn) die(txn.error().text());
        auto ws = workbench::create_workbench_workspace(txn->conn(), "工作台", space, principal,
                                                        workbench::WorkspaceScope::standalone());
        if (!ws) die(ws.error().text());
        workspace = ws->id;
        if (!txn->commit()) die("cannot commit the workspace");
    }
    commands::EventHub events;
    CountingLauncher launcher;
    workspace_attachments::AttachmentIntake intake;
    intake.pool = &database->pool();
    intake.paths = &paths;
    intake.extraction = &extraction;
    intake.events = &events;
    intake.worker = &launcher;

    const auto start = Clock::now();
    auto added = workspace_attachments::add_workspace_attachments(intake, space, workspace, {folder.root.string()},
                                                                  std::nullopt);
    Outcome out;
    out.ms = ms_since(start);
    if (!added) die("the intake failed: " + added.error());
    out.added = added->added.size();
    out.skipped = added->skipped.size();
    out.started = launcher.started;
    for (const auto& a : added->added) out.statuses[a.extraction_status]++;
    out.skips = std::move(added->skipped);
    database.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
    return out;
}

// sha256sum over every file in one process, its output thrown away.
double sha256sum_once(const Folder& folder) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sha256sum"));
    for (const std::string& f : folder.files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die(std::string("cannot start sha256sum: ") + std::strerror(rc));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("sha256sum failed");
    return ms_since(start);
}

// The paragraphs' text of word/document.xml: the character data inside
// each <w:t>.
struct DocxText {
    std::string text;
    int depth = 0;
    static void open(void* data, const XML_Char* name, const XML_Char**) {
        if (std::strcmp(name, "w:t") == 0) ++static_cast<DocxText*>(data)->depth;
    }
    static void close(void* data, const XML_Char* name) {
        auto* d = static_cast<DocxText*>(data);
        if (std::strcmp(name, "w:t") == 0 && d->depth > 0) --d->depth;
        else if (std::strcmp(name, "w:p") == 0) d->text += '\n';
    }
    static void chars(void* data, const XML_Char* s, int n) {
        auto* d = static_cast<DocxText*>(data);
        if (d->depth > 0) d->text.append(s, static_cast<std::size_t>(n));
    }
};

std::size_t docx_text_size(const std::string& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) die("bare: cannot open " + path);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive, "word/document.xml", 0, &st) != 0) die("bare: no document.xml in " + path);
    std::string xml(static_cast<std::size_t>(st.size), '\0');
    zip_file_t* entry = zip_fopen(archive, "word/document.xml", 0);
    if (!entry || zip_fread(entry, xml.data(), st.size) != static_cast<zip_int64_t>(st.size))
        die("bare: cannot read " + path);
    zip_fclose(entry);
    zip_discard(archive);
    DocxText d;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &d);
    XML_SetElementHandler(parser, DocxText::open, DocxText::close);
    XML_SetCharacterDataHandler(parser, DocxText::chars);
    if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) die("bare: bad XML in " + path);
    XML_ParserFree(parser);
    return d.text.size();
}

// The text reading alone, bare, one file after another; returns the
// milliseconds and counts the bytes of text it read.
double bare_text_once(const Folder& folder, std::size_t* text_bytes = nullptr) {
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < folder.files.size(); ++i) {
        const std::string& kind = folder.file_kinds[i];
        const std::string& path = folder.files[i];
        if (kind == "text pdf") {
            std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
            if (!doc) die("bare: poppler cannot open " + path);
            for (int p = 0; p < doc->pages(); ++p) {
                std::unique_ptr<poppler::page> page(doc->create_page(p));
                if (page) bytes += page->text().to_utf8().size();
            }
        } else if (kind == "docx") {
            bytes += docx_text_size(path);
        } else if (kind == "text") {
            std::ifstream in(path, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            bytes += text.size();
        }
    }
    if (text_bytes) *text_bytes = bytes;
    return ms_since(start);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    const uint32_t seed = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 23;
    const fs::path tree = make_temp_dir("folder");
    std::printf("generating %d files, seed %u ...\n", files, seed);
    const Folder folder = generate(tree / "卷宗", files, seed);
    std::printf("%zu files, %.1f MB:", folder.files.size(), double(folder.bytes) / (1024.0 * 1024.0));
    for (const auto& [kind, n] : folder.kinds) std::printf(" %s %d", kind.c_str(), n);
    std::printf("\n");

    // The program's native-text probe, as the running program composes it.
    extraction::ExtractorOptions extractor;
    extractor.clean_text_layer = [](std::string_view text) { return ocr::remove_repeated_watermarks(text); };
    const materials::GateExtractionPort extraction(extraction::make_extraction_gate_services(std::move(extractor)));

    // Warm-up: both sides read every file once.
    sha256sum_once(folder);
    std::size_t text_bytes = 0;
    bare_text_once(folder, &text_bytes);
    std::printf("bare text reading: %.1f MB of text\n", double(text_bytes) / (1024.0 * 1024.0));
    const Outcome first = intake_once(folder, extraction);
    std::printf("intake: %zu added (", first.added);
    for (const auto& [status, n] : first.statuses) std::printf(" %s %d", status.c_str(), n);
    std::printf(" ), %zu skipped, %d worker starts\n", first.skipped, first.started);
    for (std::size_t i = 0; i < first.skips.size() && i < 5; ++i)
        std::printf("  skipped %s: %s\n", first.skips[i].display_name.c_str(), first.skips[i].reason.c_str());
    if (first.added + first.skipped != folder.files.size()) die("the intake did not account for every file");

    std::vector<double> intakes, sums, fairs;
    for (int i = 0; i < rounds; ++i) {
        double intake_ms = 0, sum_ms = 0, text_ms = 0;
        if (i % 2 == 0) {
            intake_ms = intake_once(folder, extraction).ms;
            sum_ms = sha256sum_once(folder);
            text_ms = bare_text_once(folder);
        } else {
            sum_ms = sha256sum_once(folder);
            text_ms = bare_text_once(folder);
            intake_ms = intake_once(folder, extraction).ms;
        }
        intakes.push_back(intake_ms);
        sums.push_back(sum_ms);
        fairs.push_back(sum_ms + text_ms);
        std::printf("round %d: intake %.0f ms, sha256sum %.0f ms, bare text reading %.0f ms\n", i + 1, intake_ms,
                    sum_ms, text_ms);
    }
    const double intake_ms = median(intakes), sum_ms = median(sums), fair_ms = median(fairs);
    std::printf("median intake %.0f ms, median sha256sum %.0f ms, speed ratio (sha256sum time / intake time) %.2f\n",
                intake_ms, sum_ms, sum_ms / intake_ms);
    std::printf("fair: median sha256sum plus the bare text reading %.0f ms, speed ratio (its time / intake time) %.2f "
                "(goal >= 0.80)\n",
                fair_ms, fair_ms / intake_ms);
    std::error_code ec;
    fs::remove_all(tree, ec);
    return 0;
}
