// Small PDFs for tests: drawn ones (cairo), each page of its own size, with
// a line of real text, a black block in its upper-left quarter and, when
// asked, a picture across the top of the page; and hand-written ones whose
// objects the test spells out.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qm::pdf::testing {

struct TestPdfPage {
    double width = 595;
    double height = 842;
    std::string text = "Sample page";
    bool block = true;
    // The share of the page's height that a picture covers, across its whole
    // width from the top (0: no picture); what a scanner gives is 1.
    double picture = 0;
    std::string font = "sans-serif";
};

inline bool write_test_pdf(const std::filesystem::path& path, const std::vector<TestPdfPage>& pages) {
    if (pages.empty()) return false;
    cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
    // A fixed creation date: the same pages give the same bytes, whichever
    // second they were drawn in.
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATE_DATE, "2020-01-01T00:00:00Z");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& p = pages[i];
        if (i > 0) cairo_pdf_surface_set_size(pdf, p.width, p.height);
        cairo_t* cr = cairo_create(pdf);
        if (p.picture > 0) {
            // A grey noise bitmap, so that it stays a picture of its own.
            cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 64);
            cairo_surface_flush(image);
            unsigned char* data = cairo_image_surface_get_data(image);
            const int stride = cairo_image_surface_get_stride(image);
            std::uint32_t seed = 12345u + static_cast<std::uint32_t>(i);
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) {
                    seed = seed * 1103515245u + 12345u;
                    const std::uint32_t v = 128 + ((seed >> 16) & 0x7f);
                    *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) = (v << 16) | (v << 8) | v;
                }
            cairo_surface_mark_dirty(image);
            cairo_save(cr);
            cairo_scale(cr, p.width / 64.0, p.height * p.picture / 64.0);
            cairo_set_source_surface(cr, image, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
            cairo_surface_destroy(image);
        }
        if (p.block) {
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_rectangle(cr, p.width * 0.1, p.height * 0.1, p.width * 0.3, p.height * 0.3);
            cairo_fill(cr);
        }
        if (!p.text.empty()) {
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_select_font_face(cr, p.font.c_str(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
            cairo_set_font_size(cr, 12);
            // One line per "\n" of the text.
            double y = p.height * 0.7;
            std::size_t start = 0;
            while (start <= p.text.size()) {
                const std::size_t end = p.text.find('\n', start);
                const std::string line = p.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                cairo_move_to(cr, p.width * 0.1, y);
                cairo_show_text(cr, line.c_str());
                y += 16;
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        cairo_show_page(cr);
        cairo_destroy(cr);
    }
    cairo_surface_finish(pdf);
    const bool ok = cairo_surface_status(pdf) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(pdf);
    return ok;
}

// A PDF of the given objects (numbered from 1, without "obj" framing) with
// a correct cross-reference table; object 1 is the catalog.
inline std::string hand_written_pdf(const std::vector<std::string>& objects, const std::string& extra_trailer = {}) {
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t o : offsets) {
        std::string n = std::to_string(o);
        out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + extra_trailer +
           ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A stream object's text: the dictionary entries and the bytes.
inline std::string stream_object(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace qm::pdf::testing
