// The 点阵风 look applied to a drawn 64-event timeline (the numbered chart
// down a portrait page) against a bare PCRE2 program that runs the same
// patterns over the same SVG text, each as one global substitution with the
// JIT, in the order the look applies them (the passes that compute their
// replacement per match substitute the match itself). Rounds alternate which
// side goes first; the figures are medians after one warm-up round each.
// Goal: the look at most 1.2× the baseline.
// Usage: qm_dotted_style_ratio [rounds]   (default 15)
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "documents/charts/charts.h"
#include "documents/timeline_chart/timeline_chart.h"

namespace qm {
namespace {

using core::Json;

std::string chart() {
    Json events = Json::array();
    for (int i = 1; i <= 64; ++i) {
        Json e{{"id", "e" + std::to_string(i)},
               {"head", "第" + std::to_string(i) + "次交付货物并对账，金额" + std::to_string(i * 3) + "万元"},
               {"time", {{"certainty", i % 5 == 0 ? "relative" : "order"}, {"date_text", "2024年" + std::to_string(i % 12 + 1) + "月"}}}};
        if (i == 7) e["emphasis"] = true;
        events.push_back(std::move(e));
    }
    auto drawn = timeline_chart::render_timeline_chart(Json{{"title_text", "六十四次交付与对账"}, {"events", events}});
    if (!drawn || !drawn->ok) bench::die("the chart was not drawn");
    return drawn->svg;
}

// The look's patterns, with the replacement each substitution writes.
const std::vector<std::pair<const char*, const char*>> kPasses = {
    {"font-family=\"[^\"]*\"", "font-family=\"Inter, 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif\""},
    {"rx=\"([\\d.]+)\"", "rx=\"0\""},
    {"(<rect width=\"\\d+\" height=\"\\d+\" )fill=\"[^\"]*\"", "${1}fill=\"#FAFAF8\""},
    {"<svg[^>]*width=\"(\\d+)\"[^>]*height=\"(\\d+)\"", "$0"},
    {"<text [^>]*stroke-width=\"0\\.3\"[^>]*>[^<]*</text>", "$0"},
    {"(?s)<g data-role=\"spans\">.*?</g>", "$0"},
    {"(?s)<g data-role=\"node\".*?</g>", "$0"},
    {"(?s)<g data-role=\"span\" [^>]*?>.*?</g>", "$0"},
    {"<rect data-role=\"axis\"[^>]*y=\"([\\d.]+)\"[^>]*height=\"([\\d.]+)\"", "$0"},
    {"<line[^>]*/>", "$0"},
    {"<text[^>]*>[^<]*</text>", "$0"},
    {"(?s)<g data-role=\"event\".*?</g>", "$0"},
    {"(<path d=\"[^\"]*\" fill=\"none\" stroke=\")#[0-9A-Fa-f]{6}(\" stroke-width=\"[\\d.]+\")", "${1}#BDBDBD${2}"},
    {"#1F2933", "#333333"},
    {"#6B7280", "#333333"},
    {"#991B1B", "#333333"},
    {"(?s)(<text\\b[^>]*?)>([^<]*)</text>", "$0"},
    {"(<text\\b[^>]*?fill=\")(#[0-9A-Fa-f]{6})(\")", "$0"},
    {"stroke=\"(#[0-9A-Fa-f]{6})\"", "$0"},
    {"fill=\"(#[0-9A-Fa-f]{6})\"", "$0"},
    {"<svg[^>]*width=\"(\\d+)\"[^>]*height=\"(\\d+)\"[^>]*viewBox=\"0 0 \\d+ (\\d+)\"", "$0"},
    {"font-family=\"[^\"]*sans-serif\"", "font-family=\"Inter, 'Noto Sans SC', sans-serif\""},
};

struct Compiled {
    pcre2_code* code;
    std::string replacement;
};

std::vector<Compiled> compile_all() {
    std::vector<Compiled> out;
    for (const auto& [pattern, replacement] : kPasses) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        if (!code) bench::die(std::string("pattern does not compile: ") + pattern);
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        out.push_back({code, replacement});
    }
    return out;
}

std::string substitute(const Compiled& c, const std::string& subject) {
    std::string out(subject.size() + subject.size() / 2 + 256, '\0');
    for (;;) {
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(c.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                        reinterpret_cast<PCRE2_SPTR>(c.replacement.data()), c.replacement.size(),
                                        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.resize(length);
            continue;
        }
        if (rc < 0) bench::die("substitution failed");
        out.resize(length);
        return out;
    }
}

double ours(const std::string& svg, std::size_t& size) {
    const auto start = std::chrono::steady_clock::now();
    const std::string styled = charts::apply_dotted_background_style(svg);
    const double ms = bench::ms_since(start);
    size = styled.size();
    return ms;
}

double bare(const std::vector<Compiled>& passes, const std::string& svg, std::size_t& size) {
    const auto start = std::chrono::steady_clock::now();
    std::string text = svg;
    for (const Compiled& c : passes) text = substitute(c, text);
    const double ms = bench::ms_since(start);
    size = text.size();
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const std::string svg = chart();
    const std::vector<Compiled> passes = compile_all();
    std::size_t ours_size = 0, bare_size = 0;
    ours(svg, ours_size);
    bare(passes, svg, bare_size);
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2) {
            b.push_back(bare(passes, svg, bare_size));
            a.push_back(ours(svg, ours_size));
        } else {
            a.push_back(ours(svg, ours_size));
            b.push_back(bare(passes, svg, bare_size));
        }
    }
    const double ma = bench::median(a), mb = bench::median(b);
    std::printf("点阵风 on a 64-event chart (%zu bytes in, %zu out): look %.2f ms, bare PCRE2 %zu passes %.2f ms, ratio %.2f (goal <= 1.2)\n",
                svg.size(), ours_size, ma, passes.size(), mb, ma / mb);
    for (const Compiled& c : passes) pcre2_code_free(c.code);
    return 0;
}
