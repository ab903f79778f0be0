// Small PDFs drawn for tests: each page of its own size, with a line of
// real text and a black block in its upper-left quarter.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::materials::testing {

struct TestPdfPage {
    double width = 595;
    double height = 842;
    std::string text = "Sample page";
};

inline bool write_test_pdf(const std::filesystem::path& path, const std::vector<TestPdfPage>& pages) {
    if (pages.empty()) return false;
    cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& p = pages[i];
        if (i > 0) cairo_pdf_surface_set_size(pdf, p.width, p.height);
        cairo_t* cr = cairo_create(pdf);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, p.width * 0.1, p.height * 0.1, p.width * 0.3, p.height * 0.3);
        cairo_fill(cr);
        if (!p.text.empty()) {
            cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
            cairo_set_font_size(cr, 12);
            cairo_move_to(cr, p.width * 0.1, p.height * 0.7);
            cairo_show_text(cr, p.text.c_str());
        }
        cairo_show_page(cr);
        cairo_destroy(cr);
    }
    cairo_surface_finish(pdf);
    const bool ok = cairo_surface_status(pdf) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(pdf);
    return ok;
}

}  // namespace qm::materials::testing
