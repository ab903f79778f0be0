// Writes the presentation page of a Markdown file, as the d1 export lays it
// out, for the player test in the browser.
//   qm_write_deck <markdown file> <html file>
#include <fstream>
#include <iostream>
#include <sstream>

#include "documents/export_design/slide_deck.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qm_write_deck <markdown> <html>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    qm::export_design::IdentityContext context;
    context.date_cn = "二〇二六年十月十七日";
    const auto deck = qm::export_design::build_slide_deck(text.str(), context);
    const auto html = qm::export_design::render_report_html(deck, context);
    if (!html) {
        std::cerr << html.error() << "\n";
        return 1;
    }
    std::ofstream(argv[2], std::ios::binary) << *html;
    return 0;
}
