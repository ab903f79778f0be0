// The words of a PDF page with their positions, as pdftotext -bbox reads
// them: for tests that check where a text was set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/process.h"

namespace qm::export_pdf::testing {

struct PdfWord {
    double x_min = 0, x_max = 0, y_min = 0;
    std::string text;
};

// The words on page `page` (from 1), in pdftotext's reading order.
inline std::vector<PdfWord> pdf_page_words(const std::filesystem::path& file, int page = 1) {
    core::ProcessSpec spec;
    spec.program = "pdftotext";
    spec.args = {"-bbox", "-f", std::to_string(page), "-l", std::to_string(page), file.string(), "-"};
    auto out = core::run_process(spec);
    std::vector<PdfWord> words;
    if (!out) return words;
    const std::string& html = out->stdout_data;
    const auto number = [&](size_t from, std::string_view key) {
        const size_t at = html.find(std::string(key) + "=\"", from);
        return at == std::string::npos ? 0.0 : std::stod(html.substr(at + key.size() + 2));
    };
    for (size_t at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
        const size_t open = html.find('>', at), close = html.find("</word>", at);
        if (open == std::string::npos || close == std::string::npos) break;
        words.push_back({number(at, "xMin"), number(at, "xMax"), number(at, "yMin"),
                         html.substr(open + 1, close - open - 1)});
    }
    return words;
}

}  // namespace qm::export_pdf::testing
