// The reads of a large case against the same reads of a small one, in one
// run: the case page's detail (load_case_detail_v5) and the reporter's
// case-material tools (list_case_docs, read_case_doc, find_in_document).
// Each case is a generated folder of plain texts, imported and analysed up
// to the model phase, so that every material has its recognised text. The
// figures are medians of repeated reads after one warm-up read; the first
// (cold) detail read is printed apart.
// Goals: the detail at the large case at most 3× the small one, one tool
// read at most 2×.
// Usage: qm_case_read_ratio [small [large [reads]]]   (default 20, 2000, 15)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "case/case_detail/case_detail.h"
#include "foundation/core/json_text.h"
#include "foundation/db/database.h"
#include "case/extraction/extraction.h"
#include "models/host_tools/host_tools.h"
#include "analysed_case.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/production.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/round_tools.h"
#include "case/recognition/recognition.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using qm::bench::median;
using qm::bench::die;

using bench::Clock;
using bench::ms_since;
using core::Json;

struct Figures {
    double detail_cold = 0, detail = 0, list = 0, read = 0, find = 0;
    size_t detail_bytes = 0, docs = 0;
};

Figures measure(const bench::AnalysedCase& c, int reads) {
    Figures f;
    auto detail = [&] {
        const auto start = Clock::now();
        auto text = case_detail::load_case_detail_answer_text(c.database->pool(), c.space, c.case_id);
        const double ms = ms_since(start);
        if (!text) die("the case detail failed: " + text.error());
        f.detail_bytes = text->size();
        return ms;
    };
    f.detail_cold = detail();
    std::vector<double> times;
    for (int i = 0; i < reads; ++i) times.push_back(detail());
    f.detail = median(times);

    const auto tools = overview_reporter::reporter_reading_tools({c.database, c.paths, c.space, c.case_id});
    auto tool = [&](std::string_view name) -> const host_tools::HostTool& {
        for (const auto& t : tools)
            if (t->name() == name) return *t;
        die("no tool " + std::string(name));
    };
    host_tools::ToolCallContext context;
    context.database = c.database;
    context.case_id = c.case_id;
    auto call = [&](std::string_view name, const Json& arguments, std::string* content) {
        const auto start = Clock::now();
        auto out = tool(name).call(arguments, context);
        const double ms = ms_since(start);
        if (!out) die(std::string(name) + " failed: " + out.error().message);
        if (content) *content = out->content;
        return ms;
    };
    std::string listed;
    call("list_case_docs", Json::object(), &listed);
    times.clear();
    for (int i = 0; i < reads; ++i) times.push_back(call("list_case_docs", Json::object(), nullptr));
    f.list = median(times);
    auto docs = core::parse_json(listed);
    if (!docs || !docs->is_array() || docs->empty()) die("the case lists no readable material");
    f.docs = docs->size();
    std::vector<double> read_times, find_times;
    for (int i = 0; i <= reads; ++i) {
        // Materials spread over the whole case, a different one each time.
        const std::string doc = (*docs)[static_cast<size_t>(i) * 7919 % docs->size()]["doc_id"].get<std::string>();
        std::string content;
        const double read_ms = call("read_case_doc", Json{{"doc_id", doc}}, &content);
        const double find_ms = call("find_in_document", Json{{"doc_id", doc}, {"query", "借款十万元"}}, nullptr);
        auto answer = core::parse_json(content);
        if (!answer || !answer->contains("content") || (*answer)["content"].get<std::string>().empty())
            die("read_case_doc gave no text: " + content.substr(0, 300));
        if (i == 0) continue;  // the warm-up read
        read_times.push_back(read_ms);
        find_times.push_back(find_ms);
    }
    f.read = median(read_times);
    f.find = median(find_times);
    return f;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int small = argc > 1 ? std::atoi(argv[1]) : 20;
    const int large = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int reads = argc > 3 ? std::atoi(argv[3]) : 15;
    const fs::path top = qm::bench::make_temp_dir("folders");
    std::vector<qm::Figures> figures;
    std::vector<qm::bench::AnalysedCase> cases;
    for (int n : {small, large}) {
        const fs::path folder = top / (std::to_string(n) + "件") / "王五诉赵六借款纠纷";
        qm::bench::generate_case_folder(folder, n);
        const auto start = qm::Clock::now();
        cases.push_back(qm::bench::analyse_case_folder(folder));
        std::printf("case of %d materials analysed to the model phase in %.1f s\n", n, qm::ms_since(start) / 1000);
    }
    for (const auto& c : cases) figures.push_back(qm::measure(c, reads));
    const int sizes[] = {small, large};
    for (size_t i = 0; i < 2; ++i) {
        const auto& f = figures[i];
        std::printf("%5d materials (%zu readable): detail %.1f ms (first %.1f ms, %zu bytes), list_case_docs %.1f ms, "
                    "read_case_doc %.2f ms, find_in_document %.2f ms\n",
                    sizes[i], f.docs, f.detail, f.detail_cold, f.detail_bytes, f.list, f.read, f.find);
    }
    const auto& a = figures[0];
    const auto& b = figures[1];
    std::printf("ratios %d/%d: detail %.2f (goal <= 3), read_case_doc %.2f (goal <= 2), find_in_document %.2f, "
                "list_case_docs %.2f, first detail %.2f\n",
                large, small, b.detail / a.detail, b.read / a.read, b.find / a.find, b.list / a.list,
                b.detail_cold / a.detail_cold);
    std::error_code ec;
    // QM_CASE_READ_KEEP=1 keeps the data folders, to look at their databases.
    if (const char* keep = std::getenv("QM_CASE_READ_KEEP"); keep && std::string(keep) == "1") {
        for (const auto& c : cases) std::printf("kept %s (case %s)\n", c.paths.app_root.c_str(), c.case_id.c_str());
        return 0;
    }
    for (const auto& c : cases) fs::remove_all(c.home, ec);
    fs::remove_all(top, ec);
    return 0;
}
