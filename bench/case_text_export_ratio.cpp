// export_case_doc_texts of a large case against a bare program doing the
// same required work, in one run: for every material it looks at the
// original (has it changed since the analysis?), reads the recognised text
// (the active source-view file), checks it is UTF-8 and gives it the
// clean-up every read of a recognised text gets (the same function the
// tool's read calls, so that the texts are the ones read_case_doc reads),
// writes the page markers as "#第N页" lines and writes the text as a new
// file under the same four folder levels and the same name as the tool; at
// the end it writes the same JSON manifest of the files written. The case is a
// data space of its own with one litigation case of generated materials,
// each an original in the case folder and its recognised text in an active
// source view, sealed into a complete inventory scan. Every round exports
// into a fresh working folder, removed afterwards; warm page cache; the
// rounds alternate and the medians count.
// Goal: the tool call at most 1.3 times the bare program.
// Usage: qm_case_text_export_ratio [rounds [materials [megabytes]]]
//        (default 3 rounds, 500 materials, 200 MB of text)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_home.h"
#include "bench_support.h"
#include "case_material_seed.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/case_text_export.h"
#include "case/material_access/material_access.h"
#include "case/materials/inventory_scan.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

const std::string kT = "2026-01-01T00:00:00+00:00";
const std::string kTitle = "王五诉赵六借款纠纷";

// Page-marked lines of a record, different on every line, of about `bytes`.
std::string recognised_text(std::size_t bytes, std::uint64_t seed) {
    std::string out;
    out.reserve(bytes + 4096);
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    char line[200];
    int page = 0, lines = 0;
    while (out.size() < bytes) {
        if (lines++ % 60 == 0) {
            if (page) out += "\n\n";
            out += "--- 第 " + std::to_string(++page) + " 页 ---\n\n";
        }
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int len = std::snprintf(line, sizeof line, "第%d行 编号%016llx：原告诉称，被告于二〇二一年借款十万元，按月还款。\n",
                                      lines, static_cast<unsigned long long>(x));
        out.append(line, static_cast<std::size_t>(len));
    }
    return out;
}

struct Material {
    std::string relative;
    fs::path original, view_file;
};

struct Seeded : bench::BenchHome {
    fs::path folder;
    std::string space, case_id, root_id;
    std::vector<Material> materials;
};

Seeded seed(int count, std::size_t total_bytes) {
    Seeded s;
    bench::open_bench_home(s);
    s.folder = s.home / "案件" / kTitle;
    auto& database = *s.database;
    const std::string t = "'" + kT + "'";
    const auto seeded = bench::seed_litigation_case(database, s.folder, kTitle, t);
    s.space = seeded.space;
    s.case_id = seeded.case_id;
    s.root_id = seeded.root_id;
    materials::InventoryRevisionInput scan = bench::first_inventory_scan(seeded);
    const char* folders[] = {"一审", "二审", "证据/书证", "证据/照片", "执行"};
    std::vector<std::string> links;
    for (int i = 0; i < count; ++i) {
        const std::string name = "材料" + std::to_string(i) + ".pdf";
        const std::string relative = std::string(folders[i % 5]) + "/" + name;
        const fs::path original = s.folder / relative;
        fs::create_directories(original.parent_path());
        const std::string bytes_on_disk = "%PDF-1.4 scanned " + core::new_uuid_v4();
        if (!core::atomic_replace_file(original, bytes_on_disk)) die("cannot write " + original.string());
        links.push_back(bench::seed_case_material(
            database,
            {s.space, s.case_id, s.root_id, s.paths.source_views_dir, original, relative, name, bytes_on_disk,
             recognised_text(total_bytes / static_cast<std::size_t>(count), static_cast<std::uint64_t>(i)), t},
            scan));
        s.materials.push_back({relative, original, {}});
    }
    bench::seal_inventory_scan(database, scan);

    auto conn = database.acquire();
    if (!conn) die("no connection");
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto st = conn->get().prepare_uncached("SELECT markdown_ref FROM source_views WHERE state = 'active' AND "
                                               "document_link_id = '" + links[i] + "'");
        if (!st) die(st.error().text());
        auto row = st->step();
        if (!row || !*row) die("a material without an active source view");
        s.materials[i].view_file = s.paths.source_views_dir / st->column_text(0);
    }
    return s;
}

// The tool's call into a fresh working folder; its time in ms.
double export_once(const Seeded& s, const fs::path& cwd) {
    fs::create_directories(cwd);
    independent_pi::IndependentToolContext context;
    context.database = s.database;
    context.data_space_id = s.space;
    context.linked_case_id = s.case_id;
    context.cwd = cwd;
    const auto start = Clock::now();
    auto out = independent_pi::run_case_text_export(s.paths, core::Json::object(), context);
    const double ms = ms_since(start);
    if (out.is_error) die("export_case_doc_texts failed: " + out.text.substr(0, 300));
    return ms;
}

void write_new(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path.string());
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) die("cannot write " + path.string());
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// "--- 第 N 页 ---" lines as "#第N页".
std::string mark_pages(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        if (line.starts_with("--- 第 ") && line.ends_with(" 页 ---")) {
            out += "#第";
            out += line.substr(8, line.size() - 16);
            out += "页";
            out.append(text, at + line.size(), next - at - line.size());
        } else {
            out.append(text, at, next - at);
        }
        at = next;
    }
    return out;
}

// The bare program: the same originals looked at, the same texts read,
// cleaned, marked and written new under the same names, one manifest.
double bare_once(const Seeded& s, const fs::path& cwd) {
    const auto start = Clock::now();
    const fs::path folder = cwd / "产出" / "卷宗台" / "_材料原文" / kTitle;
    fs::create_directories(folder);
    std::vector<std::string> names;
    for (const auto& m : s.materials) {
        struct stat st {};
        if (::stat(m.original.c_str(), &st) != 0) die("cannot look at " + m.original.string());
        std::ifstream in(m.view_file, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string bytes = buffer.str();
        if (!core::is_valid_utf8(bytes)) die("not UTF-8: " + m.view_file.string());
        const std::string name = fs::path(m.relative).filename().string() + ".txt";
        write_new(folder / name, mark_pages(material_access::compress_empty_table_cells(bytes)));
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    core::Json manifest = core::Json::object();
    manifest["files"] = names;
    manifest["note"] = "记录本文件夹里哪些文件是卷宗台导出的；重新导出时只会覆盖这里列出的文件。";
    manifest["tool"] = "export_case_doc_texts";
    write_new(folder / ".卷宗台导出清单.json", manifest.dump(2));
    return ms_since(start);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
    const std::size_t megabytes = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : 200;
    auto seeded = qm::seed(count, megabytes << 20);
    std::printf("%d materials, %zu MB of recognised text\n", count, megabytes);
    const std::filesystem::path work = seeded.home / "work";
    std::error_code ec;
    std::vector<double> tool, bare;
    // One warm-up round each, then alternating rounds.
    for (int i = -1; i < rounds; ++i) {
        const auto a = work / ("tool-" + std::to_string(i + 1)), b = work / ("bare-" + std::to_string(i + 1));
        const double t = qm::export_once(seeded, a);
        const double p = qm::bare_once(seeded, b);
        if (i >= 0) {
            tool.push_back(t);
            bare.push_back(p);
        }
        std::filesystem::remove_all(a, ec);
        std::filesystem::remove_all(b, ec);
    }
    const double t = qm::median(tool), b = qm::median(bare);
    std::printf("export_case_doc_texts: %.1f ms (median of %d)\n", t, rounds);
    std::printf("bare look, read, clean, mark, write and manifest: %.1f ms (median of %d)\n", b, rounds);
    std::printf("ratio %.2f (goal <= 1.3)\n", t / b);
    seeded.database.reset();
    std::filesystem::remove_all(seeded.home, ec);
    return 0;
}
