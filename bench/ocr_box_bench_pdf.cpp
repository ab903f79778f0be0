// Writes the box benchmark's input: a scanned PDF of N pages at 300 dpi,
// drawn from the reference passages with a little noise and skew.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_pages.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.pdf PAGES\n", argv[0]);
        return 2;
    }
    using namespace qm::ocr_box::testing;
    const int n = std::atoi(argv[2]);
    std::vector<Scan> pages;
    const auto& passages = reference_passages();
    for (int i = 0; i < n; ++i) {
        std::string text;
        // A full page: the passages one after another.
        for (std::size_t k = 0; k < passages.size(); ++k) text += passages[(i + k) % passages.size()] + "\n\n";
        pages.push_back(draw_page(text, {.skew_degrees = (i % 3 - 1) * 0.8, .noise = 10}));
    }
    std::ofstream(argv[1], std::ios::binary) << scanned_pdf(pages);
    return 0;
}
