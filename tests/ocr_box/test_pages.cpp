/*
 * Draws synthetic test documents in memory and scores recognised text against the text that was
 * drawn. Text is laid out with Pango on a cairo surface and reduced to an 8-bit grey Scan, which
 * can be skewed, blurred, made noisy and turned before libvips encodes it as an image or cairo
 * wraps it in a PDF. Chat screenshots take a separate path in colour, from drawing straight to
 * encoded bytes. Fixed passages and seeded money papers supply the text, and money_scans joins
 * drawing, encoding and expected amounts into complete cases. The scoring counts character edits
 * and ignores white space, so line breaks in a reference cost nothing.
 */
#include "test_pages.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

#include "page_text.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::ocr_box::testing {
namespace {

// Starts libvips on first use, whichever helper gets there first. If the start fails, the
// exception leaves the once_flag unset, so a later call tries again instead of going on with an
// uninitialised library.
void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("qm-ocr-box-test")) throw std::runtime_error("vips init");
    });
}

// Wraps the grey pixels as a one-band image. The pixels are copied, so the image does not depend
// on the Scan's lifetime, and metadata set on it stays off the Scan. The caller owns the reference
// and must release it with g_object_unref.
VipsImage* to_vips(const Scan& scan) {
    ensure_vips();
    VipsImage* img = vips_image_new_from_memory_copy(scan.gray.data(), scan.gray.size(), scan.width, scan.height, 1,
                                                     VIPS_FORMAT_UCHAR);
    if (!img) throw std::runtime_error("vips image");
    return img;
}

// Moves an encoder's output into a string and frees the original with g_free, since libvips
// allocates it through GLib. The explicit length matters because encoded images contain zero
// bytes. The buffer must not be used after this call.
std::string take_buffer(void* buf, std::size_t len) {
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace

// Paints dark text on a white A4 page and then applies the flaws in a fixed order: skew while
// drawing, blur, noise, and last the quarter turn. Turning last means that the other flaws belong
// to the upright page and turn along with it.
Scan draw_page(std::string_view text, const ScanLook& look) {
    // The page is A4 in inches times the resolution: at 300 dpi it is 2481 by 3507 pixels, at 200
    // dpi 1654 by 2338.
    const int w = static_cast<int>(std::lround(8.27 * look.dpi));
    const int h = static_cast<int>(std::lround(11.69 * look.dpi));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Moving the origin to the page centre, rotating and moving back turns the text about the
    // middle of the page. Rotating about the corner instead would shift the far end of the page
    // much further for the same angle. With y pointing down, a positive angle leans clockwise.
    cairo_translate(cr, w / 2.0, h / 2.0);
    cairo_rotate(cr, look.skew_degrees * M_PI / 180.0);
    cairo_translate(cr, -w / 2.0, -h / 2.0);
    const double margin = look.dpi * 0.9;
    cairo_move_to(cr, margin, margin);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    // With the layout's resolution set to the page's, a size in points becomes the right number of
    // pixels: 12 points at 300 dpi are 12 * 300 / 72 = 50 pixels. The context change has to be
    // announced to the layout, which the next call does.
    pango_cairo_context_set_resolution(pango_layout_get_context(layout), look.dpi);
    pango_layout_context_changed(layout);
    PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC");
    pango_font_description_set_size(font, static_cast<int>(look.font_points * PANGO_SCALE));
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, static_cast<int>((w - 2 * margin) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // The extra space between lines is 0.6 of the font size in pixels, then converted to Pango
    // units. For 12 points at 300 dpi that is 50 * 0.6 = 30 pixels.
    pango_layout_set_spacing(layout, static_cast<int>(look.font_points * look.dpi / 72.0 * 0.6 * PANGO_SCALE));
    // The length is passed along because a string_view need not end in a zero byte.
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    Scan scan;
    scan.width = w;
    scan.height = h;
    // A Scan holds one byte per pixel, row after row, with no padding. The encoders, turn and
    // paint_scan all index it as y * width + x and depend on this.
    scan.gray.resize(static_cast<std::size_t>(w) * h);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Cairo may pad its rows, so each row is found through the stride and not through the width.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            // An RGB24 pixel is a native-endian 32-bit word with red in bits 16 to 23, green in 8
            // to 15 and blue in 0 to 7. The weights 30, 59 and 11 add up to 100, so white gives
            // 25500 / 100 = 255 and the result always fits in a byte.
            const std::uint32_t p = row[x];
            scan.gray[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint8_t>((((p >> 16) & 0xff) * 30 + ((p >> 8) & 0xff) * 59 + (p & 0xff) * 11) / 100);
        }
    }
    cairo_surface_destroy(surface);

    // Blur comes before noise, otherwise it would smooth the noise away too. The blurred image is
    // cast back to bytes before it is copied over the scan, and the copy is bounded by the smaller
    // of the two sizes.
    if (look.blur_sigma > 0) {
        VipsImage* img = to_vips(scan);
        VipsImage* out = nullptr;
        if (vips_gaussblur(img, &out, look.blur_sigma, nullptr)) throw std::runtime_error("blur");
        VipsImage* cast = nullptr;
        vips_cast_uchar(out, &cast, nullptr);
        std::size_t size = 0;
        void* mem = vips_image_write_to_memory(cast, &size);
        std::memcpy(scan.gray.data(), mem, std::min(size, scan.gray.size()));
        g_free(mem);
        g_object_unref(cast);
        g_object_unref(out);
        g_object_unref(img);
    }
    if (look.noise > 0) {
        // The fixed seed makes the same text and look give the same noise on every run of a build,
        // so a recognition result can be repeated.
        std::mt19937 rng(12345);
        std::normal_distribution<double> n(0, look.noise);
        // The sum is clamped before the cast because a value outside 0 to 255 does not fit in a
        // byte: white paper at 255 plus a noise of 8 stays 255 instead of wrapping to a dark dot.
        for (auto& px : scan.gray) px = static_cast<std::uint8_t>(std::clamp(px + n(rng), 0.0, 255.0));
    }
    return turn(scan, look.turn_clockwise);
}

// Turns a scan clockwise by a multiple of 90 degrees. Negative and large angles are first brought
// into 0 to 359, so -90 becomes 270 and 450 becomes 90.
Scan turn(const Scan& in, int degrees) {
    degrees = ((degrees % 360) + 360) % 360;
    if (degrees == 0) return in;
    Scan out;
    if (degrees == 180) {
        out = in;
        // With unpadded rows, reversing the whole buffer swaps both the row order and the order
        // within each row, which is exactly a half turn. Width and height stay as they are.
        std::reverse(out.gray.begin(), out.gray.end());
        return out;
    }
    out.width = in.height;
    out.height = in.width;
    out.gray.resize(in.gray.size());
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            // The new row length is in.height. Take a scan 2 wide and 3 high: at 90 degrees its
            // top left pixel goes to 0 * 3 + (3 - 1 - 0) = 2, the top right corner of the turned
            // page; at 270 degrees it goes to (2 - 1 - 0) * 3 + 0 = 3, the bottom left corner.
            const std::size_t dst = degrees == 90 ? static_cast<std::size_t>(x) * in.height + (in.height - 1 - y)
                                                  : static_cast<std::size_t>(in.width - 1 - x) * in.height + y;
            out.gray[dst] = in.gray[static_cast<std::size_t>(y) * in.width + x];
        }
    return out;
}

std::string encode_png(const Scan& scan) {
    VipsImage* img = to_vips(scan);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_pngsave_buffer(img, &buf, &len, nullptr)) throw std::runtime_error("png");
    g_object_unref(img);
    return take_buffer(buf, len);
}

// Encodes the scan as a one-band JPEG at the given quality. The orientation is written only as
// metadata and the pixels are not turned, so a reader sees the page upright only if it honours the
// tag.
std::string encode_jpeg(const Scan& scan, int quality, int exif_orientation) {
    VipsImage* img = to_vips(scan);
    // Orientation 1 means upright, the same as having no tag, so it is left out.
    if (exif_orientation != 1) vips_image_set_int(img, VIPS_META_ORIENTATION, exif_orientation);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(img, &buf, &len, "Q", quality, nullptr)) throw std::runtime_error("jpeg");
    g_object_unref(img);
    return take_buffer(buf, len);
}

std::string encode_tiff(const Scan& scan) {
    VipsImage* img = to_vips(scan);
    void* buf = nullptr;
    std::size_t len = 0;
    // Deflate is lossless, so the TIFF carries the same pixels as the scan, unlike the JPEG and
    // the WebP at quality 90.
    if (vips_tiffsave_buffer(img, &buf, &len, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr))
        throw std::runtime_error("tiff");
    g_object_unref(img);
    return take_buffer(buf, len);
}

std::string encode_webp(const Scan& scan) {
    VipsImage* img = to_vips(scan);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_webpsave_buffer(img, &buf, &len, "Q", 90, nullptr)) throw std::runtime_error("webp");
    g_object_unref(img);
    return take_buffer(buf, len);
}

namespace {

// Cairo calls this with each piece of PDF output. The closure is the caller's string, which has to
// stay alive and in place until the surface is finished, because cairo still writes then.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A layout of `text` in `font` at `size` (in the cairo context's units),
// wrapped to `width`.
PangoLayout* text_layout(cairo_t* cr, std::string_view text, std::string_view font, double size, double width,
                         double resolution) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_cairo_context_set_resolution(pango_layout_get_context(layout), resolution);
    pango_layout_context_changed(layout);
    PangoFontDescription* desc = pango_font_description_from_string(std::string(font).c_str());
    // An absolute size is not scaled by the resolution, so `size` means the same whether the
    // caller passes 72 or 96. The layout keeps its own copy of the font description, which is why
    // it can be freed right after it is set.
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    // The caller owns the layout and releases it with g_object_unref.
    return layout;
}

// Sizes the PDF's current page to the scan at `dpi` and paints the scan
// over all of it; stored as JPEG of that quality when `jpeg_quality` > 0.
void paint_scan(cairo_surface_t* pdf, cairo_t* cr, const Scan& scan, int dpi, int jpeg_quality) {
    // Cairo accepts a new page size only before anything is drawn on the current page, so this
    // stands first. Pixels become points at 72 per inch: 2481 pixels at 300 dpi give a page 595.44
    // points wide.
    cairo_pdf_surface_set_size(pdf, scan.width * 72.0 / dpi, scan.height * 72.0 / dpi);
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, scan.width, scan.height);
    cairo_surface_flush(img);
    unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    for (int y = 0; y < scan.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < scan.width; ++x) {
            const std::uint32_t g = scan.gray[static_cast<std::size_t>(y) * scan.width + x];
            // Writing the grey value into all three colour channels keeps the pixel neutral.
            row[x] = (g << 16) | (g << 8) | g;
        }
    }
    // The pixels were written behind cairo's back, so cairo has to be told before the surface is
    // used as a source.
    cairo_surface_mark_dirty(img);
    if (jpeg_quality > 0) {
        // With JPEG data attached, the PDF surface can store those bytes instead of compressing
        // the pixels itself. The string lives on the heap because cairo may read it after this
        // function returns; the callback deletes it once cairo lets go of it.
        auto* jpeg = new std::string(encode_jpeg(scan, jpeg_quality));
        cairo_surface_set_mime_data(img, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(jpeg->data()),
                                    jpeg->size(), [](void* p) { delete static_cast<std::string*>(p); }, jpeg);
    }
    // One image pixel is 1 / dpi inch, so this scale makes the picture cover the page exactly. The
    // save and restore keep the scale from carrying over to the next page drawn with the same
    // context.
    cairo_save(cr);
    cairo_scale(cr, 72.0 / dpi, 72.0 / dpi);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
}

}  // namespace

// Makes a PDF with real text on each page by passing every text on as a page without a scan.
std::string text_pdf(const std::vector<std::string>& pages, double font_points, std::string_view font) {
    std::vector<PdfPage> all;
    for (const auto& text : pages) all.push_back({text, std::nullopt});
    return pdf_of_pages(all, font_points, font);
}

// Builds one PDF page for each entry: a picture when the entry has a scan, otherwise drawn text. A
// text is laid out once and not carried over to a second page, so it has to fit on one sheet.
std::string pdf_of_pages(const std::vector<PdfPage>& pages, double font_points, std::string_view font, int dpi) {
    std::string out;
    cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(append_to_string, &out, 595, 842);
    cairo_t* cr = cairo_create(pdf);
    const double margin = 72;
    for (const PdfPage& page : pages) {
        if (page.scan) {
            // Quality 0 attaches no JPEG, so the picture goes in from its pixels and picks up no
            // compression marks.
            paint_scan(pdf, cr, *page.scan, dpi, 0);
        } else {
            // A scan page before this one may have changed the page size, so text pages set A4
            // again each time.
            cairo_pdf_surface_set_size(pdf, 595, 842);
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_move_to(cr, margin, margin);
            // A PDF surface counts in points, so the font size can be passed as it is. The text
            // wraps at 595 - 2 * 72 = 451 points.
            PangoLayout* layout = text_layout(cr, page.text, font, font_points, 595 - 2 * margin, 72);
            pango_layout_set_spacing(layout, static_cast<int>(font_points * 0.6 * PANGO_SCALE));
            pango_cairo_show_layout(cr, layout);
            g_object_unref(layout);
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // Finishing writes the end of the PDF into `out`. It has to happen before the return, while
    // the string that the surface writes to is still there and before its content is handed back.
    cairo_surface_finish(pdf);
    cairo_surface_destroy(pdf);
    return out;
}

// Writes a one-page PDF by hand: the scan as a JPEG over the whole page, with a text layer that a
// viewer does not show but text extraction finds. The two need not agree, so a test can give the
// hidden layer any wording.
std::string scanned_pdf_with_hidden_text(const Scan& page, std::string_view hidden_text, int dpi) {
    const std::string jpeg = encode_jpeg(page, 85);
    const double w = page.width * 72.0 / dpi, h = page.height * 72.0 / dpi;
    std::string escaped;
    for (const char c : hidden_text) {
        // Parentheses delimit a PDF string and the backslash is its escape sign, so each gets a
        // backslash in front: a(b) becomes a\(b\). An unescaped bracket could end the string
        // early.
        if (c == '(' || c == ')' || c == '\\') escaped += '\\';
        escaped += c;
    }
    char geometry[128];
    // A PDF image fills a unit square, and this matrix stretches it to the page size in points.
    // For 2481 by 3507 pixels at 300 dpi it reads 595.440 0 0 841.680 0 0.
    std::snprintf(geometry, sizeof geometry, "%.3f 0 0 %.3f 0 0", w, h);
    // Text mode 3 draws neither fill nor outline, which hides the layer. PDF measures y from the
    // bottom, so h - 60 puts the line near the top: 841.68 - 60 is cut to 781.
    const std::string content = std::string("q ") + geometry + " cm /Im1 Do Q\nBT 3 Tr /F1 12 Tf 1 0 0 1 40 " +
                                std::to_string(static_cast<int>(h - 60)) + " Tm (" + escaped + ") Tj ET";
    char box[128];
    std::snprintf(box, sizeof box, "[0 0 %.3f %.3f]", w, h);
    // The objects refer to each other by their place in this list, counted from 1: the page is 3 0
    // R, its content 4 0 R, the image 5 0 R and the font 6 0 R. Adding or moving an entry means
    // renumbering these references.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box +
            " /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R >> /Font << /F1 6 0 R >> >> >>",
        qm::pdf::testing::stream_object("", content),
        qm::pdf::testing::stream_object("/Type /XObject /Subtype /Image /Width " + std::to_string(page.width) + " /Height " +
                   std::to_string(page.height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode",
               jpeg),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    };
    return qm::pdf::testing::hand_written_pdf(objects);
}

// Draws a chat window in two passes: the first measures every bubble to find the height of the
// screen, the second paints with the sizes found. The title and the messages in order become the
// reference text. The height is never below a minimum taken from the width, 2.1 times it for
// scales above 1.5 and 0.6 times it otherwise.
Screenshot draw_screenshot(std::string_view title, const std::vector<std::string>& messages, const ScreenLook& look) {
    // The scale multiplies fonts, gaps and bars but not the width, which is already in final
    // pixels. A larger scale at the same width therefore leaves room for less text on a line.
    const double s = look.scale;
    const int w = look.width;
    const double font = look.font_px * s;
    const double pad = 11 * s, avatar = 40 * s, gap = 16 * s, side = 10 * s;
    const double bubble_max = w * 0.64;
    const char* face = "Noto Sans CJK SC";

    // Measured first on a scratch surface, so the screen is as tall as its content.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* measure = cairo_create(scratch);
    // Bubbles start below a 24-unit status bar, a 48-unit title bar and one gap: at scale 2 that
    // is 144 + 32 = 176 pixels. The painting pass starts from the same value, and the two have to
    // stay equal.
    double y = (24 + 48) * s + gap;
    std::vector<std::pair<double, double>> sizes;
    for (const auto& m : messages) {
        // Font, size, wrap width and resolution must match the layout made while painting. If they
        // differed, lines would break elsewhere and the text would not fit the bubble measured
        // here.
        PangoLayout* layout = text_layout(measure, m, face, font, bubble_max - 2 * pad, 96);
        int lw = 0, lh = 0;
        pango_layout_get_pixel_size(layout, &lw, &lh);
        g_object_unref(layout);
        sizes.emplace_back(lw, lh);
        y += lh + 2 * pad + gap;
    }
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);
    // A phone's screen is tall; a desktop window about as high as it is wide.
    const int h = std::max(static_cast<int>(y + gap), static_cast<int>(w * (s > 1.5 ? 2.1 : 0.6)));

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    struct Rgb {
        double r, g, b;
    };
    // Splits a 0xRRGGBB value into the 0 to 1 range cairo expects: 0xED is 237, which becomes
    // about 0.93.
    auto hex = [](std::uint32_t v) { return Rgb{((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0}; };
    const Rgb ground = hex(look.dark ? 0x111111 : 0xEDEDED), edge = hex(look.dark ? 0x262626 : 0xD6D6D6);
    const Rgb title_ink = hex(look.dark ? 0xD5D5D5 : 0x1A1A1A), theirs = hex(look.dark ? 0x2C2C2C : 0xFFFFFF);
    const Rgb theirs_ink = hex(look.dark ? 0xD5D5D5 : 0x191919), mine_fill = hex(look.dark ? 0x3EB575 : 0x95EC69);
    const Rgb mine_ink = hex(0x191919);
    auto paint = [&](const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); };
    paint(ground);
    cairo_paint(cr);
    // Status bar icons and the title bar's lower edge.
    paint(title_ink);
    cairo_rectangle(cr, w - 60 * s, 8 * s, 24 * s, 10 * s);
    cairo_fill(cr);
    paint(edge);
    // The line is one scaled unit thick and ends exactly at the lower edge of the title bar, 72
    // units down.
    cairo_rectangle(cr, 0, (24 + 48) * s - s, w, s);
    cairo_fill(cr);
    {
        paint(title_ink);
        // Giving the layout the full screen width lets Pango centre the title across it, so it is
        // drawn from x = 0.
        PangoLayout* layout = text_layout(cr, title, face, 17 * s, w, 96);
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        int lw = 0, lh = 0;
        pango_layout_get_pixel_size(layout, &lw, &lh);
        // Centres the title by its measured height inside the 48-unit bar: at scale 1 a title 24
        // pixels high starts at 24 + (48 - 24) / 2 = 36.
        cairo_move_to(cr, 0, 24 * s + (48 * s - lh) / 2);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
    y = (24 + 48) * s + gap;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Messages alternate between the two sides, beginning with the other person on the left.
        // Lists passed in should therefore be ordered as strict turns of a conversation.
        const bool mine = i % 2 == 1;
        const auto [lw, lh] = sizes[i];
        const double bw = lw + 2 * pad, bh = lh + 2 * pad;
        const double ax = mine ? w - side - avatar : side;
        // The right-hand bubble is placed from its right edge, so its width moves its start. At
        // width 750 and scale 2 the own avatar stands at 750 - 20 - 80 = 650 and the bubble ends
        // at 634, while the left bubble starts at 20 + 80 + 16 = 116.
        const double bx = mine ? ax - 8 * s - bw : ax + avatar + 8 * s;
        if (mine) cairo_set_source_rgb(cr, 0xF6 / 255.0, 0xBD / 255.0, 0x16 / 255.0);
        else cairo_set_source_rgb(cr, 0x5B / 255.0, 0x8F / 255.0, 0xF9 / 255.0);
        // Without avatars only the coloured squares are missing; the column they stood in stays
        // empty, so the bubbles keep their places.
        if (look.avatars) {
            cairo_rectangle(cr, ax, y, avatar, avatar);
            cairo_fill(cr);
        }
        paint(mine ? mine_fill : theirs);
        const double r = 4 * s;
        // Starting a new sub-path stops cairo from drawing a line from the last current point to
        // the first arc. The four corner arcs then run clockwise from the top right, and cairo
        // adds the straight sides between them.
        cairo_new_sub_path(cr);
        cairo_arc(cr, bx + bw - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, bx + bw - r, y + bh - r, r, 0, M_PI / 2);
        cairo_arc(cr, bx + r, y + bh - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, bx + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        cairo_fill(cr);
        paint(mine ? mine_ink : theirs_ink);
        PangoLayout* layout = text_layout(cr, messages[i], face, font, bubble_max - 2 * pad, 96);
        cairo_move_to(cr, bx + pad, y + pad);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
        y += bh + gap;
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    // Packs the picture into three bytes per pixel in the order red, green, blue, dropping cairo's
    // unused fourth byte and its row padding, because libvips expects tightly packed rows.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int yy = 0; yy < h; ++yy) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(yy) * stride);
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = rgb.data() + (static_cast<std::size_t>(yy) * w + x) * 3;
            px[0] = (row[x] >> 16) & 0xff;
            px[1] = (row[x] >> 8) & 0xff;
            px[2] = row[x] & 0xff;
        }
    }
    cairo_surface_destroy(surface);

    // This path makes its three-band image without to_vips, so it has to start the library itself.
    ensure_vips();
    VipsImage* img = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!img) throw std::runtime_error("vips image");
    // Shrinking happens before encoding, so JPEG marks, if any, appear at the final size as they
    // would in a picture saved small. Zero or less skips the step.
    if (look.shrink_to > 0) {
        VipsImage* out = nullptr;
        if (vips_resize(img, &out, look.shrink_to / w, nullptr)) throw std::runtime_error("resize");
        g_object_unref(img);
        img = out;
    }
    void* buf = nullptr;
    std::size_t len = 0;
    // A quality above 0 selects JPEG, anything else PNG. The image is released before the result
    // is checked, so it is freed when encoding fails as well.
    const int failed = look.jpeg_quality > 0 ? vips_jpegsave_buffer(img, &buf, &len, "Q", look.jpeg_quality, nullptr)
                                             : vips_pngsave_buffer(img, &buf, &len, nullptr);
    g_object_unref(img);
    if (failed) throw std::runtime_error("screenshot encode");
    Screenshot shot;
    shot.bytes = take_buffer(buf, len);
    // The reference lists the title first and then each message on its own line, the order in
    // which they stand on the screen from top to bottom.
    shot.reference = std::string(title);
    for (const auto& m : messages) shot.reference += "\n" + m;
    return shot;
}

std::string scanned_pdf(const std::vector<Scan>& pages, int dpi) {
    std::string out;
    cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(append_to_string, &out, 595, 842);
    cairo_t* cr = cairo_create(pdf);
    // The size given when the surface was made is only a start value: paint_scan sets each page to
    // its own scan, so pages of different sizes can share one PDF. cairo_show_page closes one page
    // before the next size is set.
    for (const Scan& page : pages) {
        // As a scanner stores it: the page picture as JPEG inside the PDF.
        paint_scan(pdf, cr, page, dpi, 80);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(pdf);
    cairo_surface_destroy(pdf);
    return out;
}

// Counts the fewest insertions, deletions and substitutions that turn the reference into the
// recognised text, over code points and not bytes, so one wrong Chinese character is one error and
// not three. The returned length is that of the reference after white space is removed.
CharacterErrors character_errors(std::string_view reference, std::string_view recognised_text, Compare compare) {
    const std::string_view recognised = recognised_text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    auto prepare = [&](std::string_view s) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
        // Compatibility normalisation folds width variants together: a full-width bracket or colon
        // then equals its ASCII form. In any other mode such a difference counts as an error.
        if (compare == Compare::compatible) u = nfkc->normalize(u, status);
        std::vector<UChar32> cps;
        for (int32_t i = 0; i < u.length();) {
            const UChar32 c = u.char32At(i);
            if (!u_isUWhiteSpace(c)) cps.push_back(c);
            // ICU strings are UTF-16, so a character outside the basic plane takes two units and
            // has to be stepped over as a whole.
            i += U16_LENGTH(c);
        }
        return cps;
    };
    const auto a = prepare(reference), b = prepare(recognised);
    // Only two rows of the edit table are kept. prev[j] is the cost of turning the first i - 1
    // reference characters into the first j recognised ones; row 0 is j, since all of them must be
    // inserted.
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Column 0 is the cost of deleting i reference characters. Each further cell takes the
        // cheapest of a deletion, an insertion and a match or substitution: abc against abd costs
        // 1.
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    // After the last swap the finished row is in prev. With an empty reference the loop never runs
    // and prev still holds row 0, so every recognised character counts as an error.
    return {prev[b.size()], a.size()};
}

// One minus the errors per reference character: 1 error in 4 gives 0.75. An empty reference scores
// 1 only if nothing was recognised. Extra text can push the result below zero: five wrong
// characters for a reference of two give 1 - 5 / 2 = -1.5.
double character_accuracy(std::string_view reference, std::string_view recognised) {
    const auto e = character_errors(reference, recognised);
    if (e.length == 0) return e.errors == 0 ? 1.0 : 0.0;
    return 1.0 - static_cast<double>(e.errors) / static_cast<double>(e.length);
}

// Legal texts that mix Chinese with Arabic digits, grouped amounts, percentages, long identifiers
// and full-width punctuation. The list is built on the first call and shared by reference
// afterwards, as are the other text lists here.
const std::vector<std::string>& mixed_passages() {
    static const std::vector<std::string> passages = {
        "借款合同\n甲方（出借人）：陈晓东，身份证号码：110105198203154512。\n"
        "乙方（借款人）：深圳市南山区恒达科技有限公司，统一社会信用代码：91440300MA5F2K3L8X。\n"
        "第一条 借款金额为人民币500,000.00元（大写：伍拾万元整），借款期限自2022年3月1日起至2023年2月28日止。\n"
        "第二条 年利率为8.5%，按月付息，到期还本。",
        "第三条 乙方应于每月25日前将当月利息支付至甲方指定账户（开户行：中国工商银行北京分行，账号：6222 0200 1234 5678）。\n"
        "第四条 乙方逾期还款的，应按逾期金额每日万分之五向甲方支付违约金；逾期超过30日的，甲方有权宣布借款提前到期。\n"
        "第五条 本合同一式两份，双方各执一份，自双方签字（盖章）之日起生效。",
        "律师函\n致：上海浦江物业管理有限公司\n"
        "本所接受业主委员会的委托，就贵司“擅自提高物业服务收费标准”一事，郑重致函如下：\n"
        "一、根据《物业管理条例》第四十一条，物业服务收费应当遵循合理、公开以及费用与服务水平相适应的原则。\n"
        "二、贵司自2023年7月起将收费标准由每平方米2.80元调整为3.50元，未经业主大会同意，涉嫌违约。\n"
        "请贵司于收到本函之日起7日内书面答复！",
        "询问笔录\n问：你与被告是什么关系？\n答：我们是大学同学，2015年毕业后一起开过公司。\n"
        "问：借条是谁写的？当时有没有其他人在场？\n答：借条是他本人手写的，当时我妻子王丽也在场。\n"
        "问：你能提供转账记录吗？\n答：可以，我手机银行里有三笔转账记录，分别是10万元、15万元和8万元。",
    };
    return passages;
}

// The messages take turns between client and lawyer, which fits draw_screenshot's rule of even
// entries on the left and odd ones on the right. Inserting a single message would put every later
// one on the wrong side.
const std::vector<std::string>& chat_messages() {
    static const std::vector<std::string> messages = {
        "张律师您好，我想咨询一下劳动仲裁的事情。",
        "您好，请问具体是什么情况？",
        "公司拖欠了我三个月工资，一共是36,000元，也没签劳动合同。",
        "未签书面劳动合同的，可以主张二倍工资差额（最长11个月）。您是什么时候入职的？",
        "2022年8月15日入职的，今年4月被辞退。",
        "好的，请您把工资条、银行流水和考勤记录整理一下，明天下午3点来所里面谈。",
        "收到，谢谢！需要带身份证吗？",
        "需要，原件和复印件各一份。",
    };
    return messages;
}

// Here dates, house numbers and sums are written in Chinese numerals throughout, so these texts
// test characters without any Arabic digits.
const std::vector<std::string>& held_out_passages() {
    static const std::vector<std::string> passages = {
        "房屋租赁合同\n出租人（甲方）：广州市天河区宏远置业有限公司，住所地广州市天河区体育西路一百二十号。\n"
        "承租人（乙方）：周文斌，男，一九八五年十月三日出生，住广州市海珠区江南大道中二十六号。\n"
        "第一条 甲方将其所有的位于天河路三百号的商铺出租给乙方，建筑面积为八十六平方米，用于经营餐饮。",
        "第二条 租赁期限为三年，自二〇二二年一月一日起至二〇二四年十二月三十一日止。\n"
        "第三条 月租金为人民币一万二千元，乙方应于每月五日前支付当月租金，并向甲方交纳押金两万四千元。"
        "乙方逾期支付租金超过十五日的，甲方有权解除合同，押金不予退还。",
        "保证合同\n债权人：中国建设银行股份有限公司杭州西湖支行。\n保证人：杭州恒信担保有限公司。\n"
        "鉴于债务人浙江华东纺织有限公司与债权人签订了借款合同，保证人自愿为债务人的全部债务提供连带责任保证。"
        "保证期间为主债务履行期限届满之日起两年，保证范围包括本金、利息、违约金和实现债权的费用。",
        "劳动仲裁申请书\n申请人：刘海涛，男，住成都市武侯区人民南路四段十号。\n被申请人：成都锦程物流有限公司。\n"
        "仲裁请求：一、裁决被申请人支付拖欠的工资及加班费；二、裁决被申请人支付解除劳动合同的经济补偿金。\n"
        "事实与理由：申请人自入职以来一直从事仓库管理工作，被申请人未依法为申请人缴纳社会保险。",
        "庭审笔录\n审判长：现在开庭。请原告陈述诉讼请求及事实理由。\n"
        "原告：请求判令被告归还借款本金及利息。被告向原告借款后出具了借条，到期后经多次催要仍未归还。\n"
        "审判长：被告对原告提交的借条及转账凭证有无异议？\n被告：对借条的真实性没有异议，但已经归还了一部分。",
        "应诉通知书\n你方与南京金陵建材有限公司买卖合同纠纷一案，本院已经立案。现将有关事项通知如下：\n"
        "一、你方应当在收到起诉状副本之日起十五日内提交答辩状；二、你方应当在举证期限内向本院提交证据材料，"
        "逾期提交的，应当承担相应的法律后果。\n特此通知。",
    };
    return passages;
}

const std::vector<std::string>& held_out_chat_messages() {
    static const std::vector<std::string> messages = {
        "李律师，房东突然要收回店面，说要提前解约。",
        "合同里对提前解约有没有约定？违约金是多少？",
        "约定的是赔三个月租金，可他只肯退押金。",
        "那您先把租赁合同、付款记录和他发的消息都保存好，发我看一下。",
        "好的，我晚上整理好发给您。",
        "收到。明天上午十点前我给您回复处理意见。",
    };
    return messages;
}

// Longer papers dense with case numbers, identity numbers, plates and sums. Many sums stand both
// in digits and in capital numerals, as in 386,500, and the figures agree with each other: 150,000
// less 20,000 leaves 130,000. An edit to one figure has to be carried through to its partners.
const std::vector<std::string>& held_out_b_passages() {
    static const std::vector<std::string> passages = {
        "民事裁定书\n（2024）苏0583民初3156号\n"
        "申请人（原告）：顾建平，男，1979年4月16日出生，汉族，住江苏省昆山市玉山镇亭林路218号，"
        "公民身份号码320583197904162719。\n"
        "被申请人（被告）：昆山市鑫达五金制品有限公司，住所地江苏省昆山市周市镇长江北路66号。\n"
        "申请人顾建平于二〇二四年五月九日向本院提出财产保全申请，请求冻结被申请人名下银行存款人民币386,500元"
        "或查封、扣押其他等值财产，并以其所有的房产提供担保。\n"
        "本院经审查认为，申请人的申请符合法律规定。依照《中华人民共和国民事诉讼法》第一百零三条、第一百零五条、"
        "第一百零六条之规定，裁定如下：\n"
        "冻结被申请人昆山市鑫达五金制品有限公司名下银行存款人民币386,500元（叁拾捌万陆仟伍佰元整），"
        "或查封、扣押其相应价值的财产。\n本裁定立即开始执行。\n审判员 沈丽萍\n二〇二四年五月十三日\n书记员 陆晨",
        "律师函\n（2024）浙金律函字第087号\n致：徐海峰先生（身份证号码：330782198603215517）\n"
        "地址：浙江省义乌市稠城街道工人北路399号\n"
        "浙江金华同信律师事务所接受楼晓燕女士的委托，指派本律师就您拖欠借款一事致函如下：\n"
        "2023年6月18日，您向委托人借款人民币150,000元（壹拾伍万元整），约定于2023年12月31日前归还。"
        "借款到期后，委托人多次通过电话、微信、短信催要，您至今仅归还20,000元，尚欠130,000元（壹拾叁万元整）未还。\n"
        "请您于收到本函之日起十日内将欠款及利息支付至委托人账户。逾期未付的，委托人将依法提起诉讼，"
        "由此产生的诉讼费、保全费、律师费等均由您承担。\n律师：何文涛\n二〇二四年三月二十日",
        "第六条 担保\n6.1 本合同项下的借款由丙方长沙县星沙镇福源建材经营部提供连带责任保证，"
        "保证期间为借款期限届满之日起三年。\n"
        "6.2 乙方以其名下位于湖南省长沙县星沙街道开元东路1288号的房产"
        "（不动产权证号：湘（2021）长沙县不动产权第0035712号）提供抵押担保。\n"
        "第七条 违约责任\n乙方未按期归还借款本金的，应自逾期之日起按未还本金每日万分之五支付逾期利息，"
        "并承担甲方为实现债权支出的诉讼费、律师费、差旅费、公告费。\n"
        "第八条 争议解决\n因本合同引起的争议，由甲方住所地长沙县人民法院管辖。\n"
        "第九条 本合同自各方签字、按手印之日起生效，一式三份，甲、乙、丙三方各执一份。\n"
        "借款金额：人民币280,000元（大写：贰拾捌万元整）\n签订日期：2022年8月5日",
        "询问笔录\n时间：2024年1月22日14时10分至15时05分\n地点：福清市公安局音西派出所询问室\n"
        "询问人：林志强、郑宇 工作单位：福清市公安局音西派出所\n"
        "被询问人：陈美玉，女，身份证号码350181198807153226，住福建省福清市音西街道清荣大道45号。\n"
        "问：你今天来派出所反映什么情况？\n答：我借给同村的林国华十二万元，他一直不还，现在电话也打不通了。\n"
        "问：钱是怎么给他的？有没有借条？\n"
        "答：2023年9月3日我用农业银行卡转给他80,000元，9月10日又给了现金40,000元，他当场写了借条。\n"
        "问：以上所说是否属实？\n答：属实。\n以上笔录我看过，和我说的相符。陈美玉（手印）",
        "收条\n今收到仁怀市茅台镇宏兴酒业有限公司（统一社会信用代码：91520382MA6DL4XK2R）支付的货款"
        "人民币壹拾陆万叁仟贰佰元整（¥163,200.00），系2023年第四季度酱香型白酒包装盒的货款，"
        "以银行转账方式支付，收款账户为贵州仁怀农村商业银行茅台支行6230 9581 0021 4476 395。\n"
        "双方确认，截至本收条出具之日，付款方尚欠货款¥47,800.00（肆万柒仟捌佰元整），应于2024年6月30日前付清。\n"
        "收款单位：遵义市汇川区印象包装制品厂\n经办人：罗德明\n身份证号码：52030219750918301X\n2024年1月15日",
        "授权委托书\n委托人：青岛市即墨区海润水产品有限公司\n法定代表人：孙立华，职务：执行董事\n"
        "受托人：姜文博，山东琴岛律师事务所律师，联系电话：0532-88776655\n"
        "现委托上列受托人在我方与荣成市石岛渔业有限公司买卖合同纠纷一案中，作为我方的诉讼代理人。\n"
        "代理权限为特别授权：代为起诉、应诉，代为承认、放弃、变更诉讼请求，代为进行和解、调解，"
        "代为提起上诉，代为签收法律文书。\n"
        "委托期限：自二〇二四年二月二十六日起至本案一审终结之日止。\n案号：（2024）鲁0282民初1107号\n"
        "委托人（盖章）：青岛市即墨区海润水产品有限公司\n2024年2月26日",
        "民事调解书\n（2023）川0116民初9482号\n"
        "原告：杨丽娟，女，1990年11月2日出生，住四川省成都市双流区东升街道棠湖北路三段17号。\n"
        "被告：邓志军，男，1987年7月25日出生，住四川省眉山市彭山区凤鸣街道彭祖大道二段88号。\n"
        "本案在审理过程中，经本院主持调解，双方当事人自愿达成如下协议：\n"
        "一、被告邓志军于2023年12月31日前一次性支付原告杨丽娟借款本金95,000元、利息5,700元，"
        "共计100,700元（壹拾万零柒佰元）；\n二、如被告未按期足额付款，原告有权就全部未付款项申请强制执行；\n"
        "三、案件受理费1,157元，减半收取578.50元，由被告负担。\n"
        "上述协议，符合有关法律规定，本院予以确认。\n审判员 何晓梅\n二〇二三年十二月八日",
        "道路交通事故认定书\n第330326320230001586号\n交通事故时间：2023年10月14日18时35分\n"
        "交通事故地点：平阳县昆阳镇104国道K1852+300米处\n"
        "当事人：黄振宇，男，身份证号码330326199203147011，驾驶浙C·7M2X5号小型轿车；\n"
        "当事人：蔡秀英，女，身份证号码33032619650823402X，驾驶电动自行车。\n"
        "交通事故事实：黄振宇驾驶浙C·7M2X5号小型轿车由东向西行驶至事故地点时，与同向行驶的蔡秀英驾驶的"
        "电动自行车发生碰撞，造成蔡秀英受伤、两车损坏。\n"
        "当事人导致交通事故的过错及责任：黄振宇未与前车保持安全距离，承担此次事故的主要责任；"
        "蔡秀英未按规定佩戴安全头盔，承担此次事故的次要责任。\n平阳县公安局交通警察大队\n二〇二三年十月二十七日",
        "离婚协议书（节选）\n"
        "男方：吴建新，1984年3月9日出生，身份证号码：410122198403093512，住河南省中牟县城关镇青年路56号。\n"
        "女方：马春兰，1986年12月20日出生，身份证号码：410122198612204528，住同上。\n"
        "三、夫妻共同财产的处理\n"
        "1.位于中牟县城关镇商都大道与建设路交叉口东南角的锦绣家园3号楼2单元601室住房一套，归女方所有，"
        "女方于2024年4月30日前一次性给付男方房屋折价款人民币360,000元（叁拾陆万元整）。\n"
        "2.车牌号为豫A·56Q8R的大众轿车一辆归男方所有。\n3.双方名下的存款、股票、理财产品各自归各自所有。\n"
        "四、债务处理：婚姻关系存续期间，双方无共同债务。如一方对外负有债务的，由负债方自行承担。\n"
        "男方（签字）：吴建新 女方（签字）：马春兰\n二〇二四年三月十八日",
        "执行通知书\n（2024）鲁0211执1874号\n刘洪亮：\n"
        "申请执行人青岛西海岸新区联合小额贷款有限公司与你方借款合同纠纷一案，本院作出的（2023）鲁0211民初12903号"
        "民事判决书已经发生法律效力。申请执行人于2024年3月4日向本院申请强制执行，本院依法立案执行。"
        "依照《中华人民共和国民事诉讼法》第二百五十二条、第二百六十条之规定，责令你方立即履行下列义务：\n"
        "一、支付借款本金人民币523,600元、利息及逾期利息；\n二、负担案件受理费9,036元、保全费3,270元；\n"
        "三、加倍支付迟延履行期间的债务利息。\n逾期不履行的，本院将依法强制执行，并可将你方纳入失信被执行人名单。\n"
        "联系人：王法官，联系电话：0532-86161234\n二〇二四年三月七日",
    };
    return passages;
}

const std::vector<std::string>& held_out_b_chat_messages() {
    static const std::vector<std::string> messages = {
        "王律师，对方说今天转账，到现在还没到账。",
        "他答应转多少？是通过微信还是银行卡？",
        "说先转15,000元，剩下的35,000元月底前付清。",
        "让他转账时备注“还款”，到账后您截图发我。",
        "刚到了一笔，备注写的是“货款”，不是还款。",
        "没关系，把聊天记录和转账截图一起保存，开庭时作为证据提交。",
        "好的，那剩下的钱还要不要催？",
        "先等到1月31日，逾期不付我们就申请执行。",
    };
    return messages;
}

// Adds forms with a layout of their own, such as a bank receipt and a proof of service, to letters
// and judgments. Partial sums add up here too: 20,000 and 33,600 make the 53,600 of the debt note.
const std::vector<std::string>& held_out_c_passages() {
    static const std::vector<std::string> passages = {
        "民事起诉状\n"
        "原告：谭雪梅，女，1982年6月3日出生，汉族，住湖南省醴陵市阳三石街道瓷城大道178号，"
        "公民身份号码430281198206034427，联系电话13873312056。\n"
        "被告：醴陵市恒晟陶瓷贸易有限公司，住所地湖南省醴陵市浦口镇工业园8栋，"
        "统一社会信用代码91430281MA4RQ7TN3B。\n法定代表人：钟国良，该公司经理。\n"
        "诉讼请求：\n一、判令被告支付原告货款人民币268,450元（贰拾陆万捌仟肆佰伍拾元整）；\n"
        "二、判令被告自2024年2月1日起按全国银行间同业拆借中心公布的一年期贷款市场报价利率支付逾期付款利息至实际付清之日止；\n"
        "三、本案诉讼费、保全费由被告负担。\n"
        "事实与理由：2023年3月至9月，原告按被告订单分七批向其供应釉料及包装材料，被告在送货单上签收。"
        "经双方于2024年1月12日对账确认，被告尚欠货款268,450元，承诺于2024年1月31日前付清，至今分文未付。\n"
        "此致\n醴陵市人民法院\n具状人：谭雪梅\n二〇二四年四月八日",
        "广东省深圳市宝安区人民法院\n民事判决书\n（2024）粤0306民初15872号\n"
        "本院认为，原、被告之间的民间借贷关系合法有效，被告蒋立伟收到借款后未按约定归还，应承担还款责任。"
        "原告主张的利息未超过合同成立时一年期贷款市场报价利率四倍，本院予以支持。\n"
        "依照《中华人民共和国民法典》第六百七十五条、第六百七十六条，"
        "《中华人民共和国民事诉讼法》第六十七条之规定，判决如下：\n"
        "一、被告蒋立伟于本判决发生法律效力之日起十日内偿还原告欧阳慧借款本金420,000元及利息"
        "（以420,000元为基数，自2023年5月20日起按年利率6%计至实际清偿之日止）；\n"
        "二、被告深圳市沙井鸿福五金有限公司对上述第一项债务承担连带清偿责任；\n三、驳回原告的其他诉讼请求。\n"
        "如果未按本判决指定的期间履行给付金钱义务，应当依照《中华人民共和国民事诉讼法》第二百六十四条之规定，"
        "加倍支付迟延履行期间的债务利息。\n"
        "案件受理费7,600元，由被告蒋立伟、深圳市沙井鸿福五金有限公司共同负担。\n"
        "审判员 龚燕\n二〇二四年九月十九日\n书记员 卢嘉怡",
        "保证合同\n合同编号：HZ-BZ-2023-0417\n"
        "债权人（甲方）：浙江萧山农村商业银行股份有限公司瓜沥支行\n"
        "保证人（乙方）：沈剑锋，身份证号码：330181197511236638，住杭州市萧山区瓜沥镇航民村38号\n"
        "鉴于甲方与债务人杭州瓜沥宏达纺织有限公司（以下简称债务人）于2023年10月9日签订编号为HZ-JK-2023-0417的"
        "《流动资金借款合同》，乙方自愿为债务人在主合同项下的债务向甲方提供保证担保。\n"
        "第一条 被担保的主债权为人民币捌拾万元整（¥800,000.00），借款期限自2023年10月9日至2024年10月8日。\n"
        "第二条 保证方式为连带责任保证。\n"
        "第三条 保证范围包括主债权本金、利息、罚息、复利、违约金、损害赔偿金以及甲方实现债权的诉讼费、律师费。\n"
        "第四条 保证期间为主债务履行期限届满之日起三年。\n"
        "甲方（盖章）：浙江萧山农村商业银行股份有限公司瓜沥支行\n乙方（签字）：沈剑锋\n签订地点：杭州市萧山区",
        "送达回证\n案号：（2024）皖0104民初6215号\n案由：房屋租赁合同纠纷\n"
        "送达文书：起诉状副本、应诉通知书、举证通知书、传票（2024年7月16日9时30分开庭）\n"
        "受送达人：合肥市蜀山区鑫源餐饮管理有限公司\n送达地址：安徽省合肥市蜀山区望江西路520号皖通大厦1206室\n"
        "送达方式：直接送达\n"
        "受送达人签收：姚红霞（代收，系该公司行政主管），2024年6月3日\n"
        "代收人与受送达人关系：员工\n送达人：汪俊、朱文静\n"
        "备注：受送达人法定代表人方志刚不在单位，由其员工代为签收，已告知开庭时间及举证期限。\n"
        "合肥市蜀山区人民法院（印）",
        "欠条\n"
        "今欠到梁志华（身份证号码：450422198907151836）装修工程款人民币伍万叁仟陆佰元整（¥53,600.00），"
        "系其为我位于广西藤县藤州镇西江二路16号的房屋完成的水电及泥瓦工程款。\n"
        "我承诺于2024年5月30日前先支付20,000元（贰万元整），余款33,600元（叁万叁仟陆佰元整）于2024年8月31日前付清。"
        "如逾期未付，愿按未付金额每日千分之一支付违约金，并承担梁志华为追讨欠款支出的律师费、交通费。\n"
        "欠款人：覃家豪\n身份证号码：45042219850302171X\n联系电话：18977412630\n2024年3月16日",
        "中国农业银行网上银行电子回单\n回单编号：20240521103377625\n交易日期：2024年05月21日 10:33:41\n"
        "付款人户名：甘肃陇原种业有限责任公司\n付款人账号：2739 0101 0400 1186 5\n付款人开户行：中国农业银行张掖甘州支行\n"
        "收款人户名：临泽县沙河镇兴农农机专业合作社\n收款人账号：6228 4808 3612 0457 219\n"
        "收款人开户行：中国农业银行临泽县支行\n金额（大写）：人民币壹拾贰万柒仟零伍拾元整\n金额（小写）：¥127,050.00\n"
        "用途：2024年春播玉米制种款（第二期）\n摘要：转账\n交易渠道：企业网银\n"
        "本回单仅作为付款记录，不作为收款方入账依据，重复打印无效。",
        "劳动人事争议仲裁委员会\n仲裁裁决书\n昆劳人仲案字〔2024〕第318号\n"
        "申请人：岳晓峰，男，1991年8月27日出生，住云南省昆明市呈贡区吴家营街道彩云北路99号。\n"
        "被申请人：昆明滇池智联物流有限公司，住所地云南省昆明市官渡区矣六街道小板桥社区。\n"
        "本委查明：申请人于2021年4月6日入职被申请人处任仓库调度员，月工资6,800元。"
        "2024年2月29日被申请人以业务调整为由口头解除劳动合同，未支付经济补偿。\n"
        "本委认为，被申请人解除劳动合同缺乏事实依据，属违法解除，应向申请人支付赔偿金。裁决如下：\n"
        "一、被申请人于本裁决生效之日起五日内支付申请人违法解除劳动合同赔偿金47,600元；\n"
        "二、被申请人支付申请人2024年2月工资6,800元；\n三、驳回申请人的其他仲裁请求。\n"
        "仲裁员：段志明\n二〇二四年五月二十三日",
        "汽车质押借款协议\n"
        "出借人（甲方）：尹春燕，身份证号码：510623198004215346\n"
        "借款人（乙方）：廖文斌，身份证号码：510681198712092215，住四川省广汉市雒城街道北京大道二段66号\n"
        "一、乙方向甲方借款人民币壹拾捌万元整（¥180,000.00），借款期限六个月，自2024年1月10日至2024年7月9日，"
        "月利率1%。\n"
        "二、乙方以其所有的川F·3K7P2号长城哈弗H6越野车一辆（车架号LGWEF4A59KF218736）作质押，"
        "于本协议签订当日将车辆、行驶证、钥匙交甲方保管。\n"
        "三、乙方到期未还款的，甲方有权将质押车辆折价或者拍卖、变卖，所得价款优先受偿。\n"
        "四、因本协议发生争议，由甲方住所地德阳市旌阳区人民法院管辖。\n"
        "甲方：尹春燕 乙方：廖文斌\n2024年1月10日于德阳市旌阳区",
        "财产保全担保书\n"
        "晋中市榆次区人民法院：\n"
        "申请人武宏伟与被申请人山西太谷永丰农资有限公司买卖合同纠纷一案，申请人已向贵院申请财产保全，"
        "请求冻结被申请人银行存款人民币356,900元或查封其同等价值的其他财产。\n"
        "担保人中国人民财产保险股份有限公司晋中市分公司自愿为申请人的上述保全申请提供担保，担保金额为人民币"
        "叁拾伍万陆仟玖佰元整。如因申请人申请保全错误给被申请人造成损失的，由担保人在担保金额内承担赔偿责任。\n"
        "保单号：PPAA202414070000008125\n"
        "担保人（盖章）：中国人民财产保险股份有限公司晋中市分公司\n二〇二四年八月十二日",
        "委托代理合同\n合同编号：（2024）黔筑律代字第0926号\n"
        "委托人（甲方）：遵义市播州区龙坑街道余庆路31号 冉建军\n受托人（乙方）：贵州黔筑律师事务所\n"
        "甲方因与贵州播州顺达建筑劳务有限公司建设工程施工合同纠纷一案，委托乙方指派律师担任一审诉讼代理人。\n"
        "一、乙方指派邹海燕律师、彭亮律师承办本案，代理权限为一般代理。\n"
        "二、律师代理费为人民币38,000元（叁万捌仟元整），甲方于本合同签订之日起三日内一次性支付至乙方账户。"
        "办案中发生的鉴定费、公告费、差旅费由甲方另行承担。\n"
        "三、乙方律师应当勤勉尽责，不得超越代理权限，不得泄露甲方的商业秘密和个人隐私。\n"
        "甲方（签字）：冉建军 乙方（盖章）：贵州黔筑律师事务所\n2024年9月26日",
    };
    return passages;
}

const std::vector<std::string>& held_out_c_chat_messages() {
    static const std::vector<std::string> messages = {
        "邹律师，那台车的分期他又停了两个月没交。",
        "合同约定的是每月15日前交3,200元吗？一共欠了几期？",
        "对，去年12月和今年1月都没交，加起来6,400元。",
        "车现在在谁手上？车牌是不是贵C·8N5Q1？",
        "在他那儿开着，我打电话他不接，微信也把我拉黑了。",
        "先别去强行把车开回来，把分期合同、转账记录截图都发我。",
        "好的，我今晚发您，还有他写的那张保证书。",
        "收到后我起草律师函，2月20日前寄给他。",
    };
    return messages;
}

const std::vector<std::string>& held_out_d_passages() {
    static const std::vector<std::string> passages = {
        "民事答辩状\n"
        "答辩人（被告）：宁乡市金洲湖农业开发有限公司，住所地湖南省长沙市宁乡市玉潭街道春城路127号，"
        "统一社会信用代码91430124MA4L2X8K6D。\n法定代表人：贺建平，该公司执行董事。\n"
        "被答辩人（原告）：易红英，女，1979年11月2日出生，汉族，住湖南省长沙市望城区高塘岭街道郭亮北路45号。\n"
        "答辩人就被答辩人诉答辩人土地承包经营权流转合同纠纷一案〔（2024）湘0182民初3391号〕，答辩如下：\n"
        "一、双方签订的《土地流转协议》约定流转费每亩每年680元，答辩人已于2023年12月28日付清当年流转费"
        "共计人民币91,800元（玖万壹仟捌佰元整），有银行转账凭证为证，不存在拖欠。\n"
        "二、被答辩人主张的水渠修复费用系其自行施工，未经答辩人同意，答辩人不应承担。\n"
        "三、请求法院依法驳回被答辩人的全部诉讼请求。\n"
        "此致\n宁乡市人民法院\n答辩人：宁乡市金洲湖农业开发有限公司（盖章）\n二〇二四年六月十七日",
        "洛阳仲裁委员会\n裁决书\n（2024）洛仲裁字第0562号\n"
        "申请人：洛阳伊滨精工机械制造有限公司，住所地河南省洛阳市伊滨区庞村镇创业大道18号。\n"
        "被申请人：偃师市顾县镇宏昌铸造厂，经营者翟永强，住河南省洛阳市偃师区顾县镇曲家寨村三组。\n"
        "仲裁庭查明：2023年8月15日，双方签订《铸件加工合同》，约定被申请人为申请人加工齿轮箱壳体1,200件，"
        "单价385元，申请人预付加工款人民币138,600元。被申请人交付的首批300件经洛阳市产品质量检验中心检测不合格。\n"
        "仲裁庭认为，被申请人交付的产品不符合约定的质量标准，构成违约。裁决如下：\n"
        "（一）解除双方签订的《铸件加工合同》；\n"
        "（二）被申请人于本裁决书送达之日起十五日内返还申请人预付款138,600元；\n"
        "（三）本案仲裁费9,870元由被申请人承担。\n"
        "本裁决为终局裁决，自作出之日起发生法律效力。\n首席仲裁员 闫振华\n仲裁员 骆春林 司马婧\n二〇二四年三月二十八日",
        "房屋租赁合同\n"
        "出租人（甲方）：韦丽萍，身份证号码：452122198305186020\n"
        "承租人（乙方）：南宁市武鸣区桂香源米粉店，经营者：黄宗伟\n"
        "第一条 甲方将位于广西南宁市武鸣区城厢镇灵源路82号一楼临街铺面（建筑面积63.5平方米）出租给乙方作餐饮经营使用。\n"
        "第二条 租赁期限自2024年3月1日起至2027年2月28日止，共三年。\n"
        "第三条 月租金为人民币4,300元（肆仟叁佰元整），每三个月支付一次，乙方应于每期开始前五日内付清；"
        "押金8,600元于签订本合同时一次付清，期满无违约的无息退还。\n"
        "第四条 租赁期间的水费、电费、燃气费及物业管理费由乙方承担。\n"
        "第五条 乙方逾期支付租金超过十五日的，甲方有权解除合同，押金不予退还。\n"
        "甲方（签字）：韦丽萍 乙方（签字）：黄宗伟\n签订日期：2024年2月20日",
        "调查笔录\n"
        "时间：2024年7月9日14时20分至15时05分\n地点：浙江省湖州市长兴县雉城街道金陵北路长兴县人民法院第三调解室\n"
        "调查人：邵文杰 记录人：钱佳琪\n被调查人：吕桂芬，女，1966年出生，住长兴县洪桥镇陆汇村\n"
        "问：你与原告祁国庆是什么关系？\n答：我是他家邻居，住在隔壁三十多年了。\n"
        "问：2022年10月原告和被告陆建新之间有没有发生借款？\n"
        "答：有的。那天晚上被告到原告家里，我正好在场，看到原告从柜子里拿出一沓现金，说是五万块，被告当场写了借条。\n"
        "问：借条上写的还款日期你还记得吗？\n答：记不清了，好像是过年前还。\n"
        "问：以上所说是否属实？\n答：属实。\n"
        "被调查人（签名）：吕桂芬 2024年7月9日",
        "中国建设银行个人活期账户交易明细\n"
        "户名：程晓东 账号：6217 0021 3005 8846 271\n开户机构：中国建设银行股份有限公司六安舒城支行\n"
        "起止日期：2023年09月01日至2023年09月30日 币种：人民币 第2页\n"
        "交易日期 摘要 交易金额 账户余额 对方户名\n"
        "2023-09-04 转账存入 +20,000.00 26,418.35 庐江县汤池镇永盛茶叶专业合作社\n"
        "2023-09-11 网银转出 -15,500.00 10,918.35 舒城县春秋山庄农家乐\n"
        "2023-09-15 工资 +7,236.80 18,155.15 安徽舒茶集团有限公司\n"
        "2023-09-22 消费 -1,280.00 16,875.15 合肥市包河区滨湖世纪金源购物中心\n"
        "2023-09-28 转账存入 +50,000.00 66,875.15 邵光荣\n"
        "本页交易笔数：5 收入合计：77,236.80 支出合计：16,780.00\n"
        "本明细仅供参考，以银行系统记录为准。",
        "顺丰速运 寄件存根\n运单号：SF1429 6038 7751 2\n寄件时间：2024-05-13 16:42\n"
        "寄件人：宁波信诺律师事务所 冯思远 电话：0574-87613320\n"
        "寄件地址：浙江省宁波市鄞州区首南街道天童南路588号宁波商会国贸中心A座21层\n"
        "收件人：慈溪市观海卫镇鸿达电器配件厂 毛国栋 电话：13906748215\n"
        "收件地址：浙江省宁波市慈溪市观海卫镇工业东区卫海路266号\n"
        "托寄物：律师函一份、对账单复印件二份\n"
        "付款方式：寄付月结 月结账号：5742036118\n声明价值：无 保价费：0元 运费：12元\n"
        "收件人签名：______ 日期：______",
        "浙江省温州市鹿城区人民法院\n民事裁定书\n（2024）浙0302民初8817号\n"
        "原告：瑞安市塘下镇华联汽配有限公司，住所地浙江省瑞安市塘下镇罗凤街道塘川路109号。\n"
        "被告：乐清市柳市镇恒泰电气设备厂，住所地浙江省乐清市柳市镇长虹路320号。\n"
        "本院在审理原告瑞安市塘下镇华联汽配有限公司与被告乐清市柳市镇恒泰电气设备厂买卖合同纠纷一案中，"
        "被告在提交答辩状期间对管辖权提出异议，认为双方合同约定由被告住所地人民法院管辖。\n"
        "本院经审查认为，双方签订的《采购合同》第十二条约定“因本合同产生的争议由乙方所在地人民法院管辖”，"
        "被告为合同乙方，其住所地在乐清市，该约定合法有效。依照《中华人民共和国民事诉讼法》第三十五条、"
        "第一百三十条第一款之规定，裁定如下：\n被告乐清市柳市镇恒泰电气设备厂对管辖权提出的异议成立，本案移送浙江省乐清市人民法院处理。\n"
        "如不服本裁定，可以在裁定书送达之日起十日内，向本院递交上诉状。\n审判员 戴晓鸥\n二〇二四年十月十一日\n书记员 卓雅婷",
        "股权转让协议\n"
        "转让方（甲方）：仇海鹰，身份证号码：320981197709104417\n"
        "受让方（乙方）：盐城市大丰区沿海滩涂水产养殖有限公司\n"
        "目标公司：东台市弶港镇蓝海紫菜加工有限公司（注册资本人民币500万元）\n"
        "一、甲方将其持有的目标公司35%股权（对应出资额175万元）以人民币2,260,000元（贰佰贰拾陆万元整）转让给乙方。\n"
        "二、乙方于本协议生效后十个工作日内支付转让款的60%即1,356,000元，其余904,000元于股权变更登记完成后五日内付清。\n"
        "三、甲方保证所转让股权不存在质押、冻结等权利限制。\n"
        "四、本协议经双方签字盖章并经目标公司股东会决议通过后生效。\n"
        "甲方（签字）：仇海鹰 乙方（盖章）：盐城市大丰区沿海滩涂水产养殖有限公司\n"
        "签订日期：2023年11月6日 签订地点：江苏省东台市",
        "解除劳动合同通知书\n"
        "致：卜晓蕾（身份证号码：37078419920615352X）\n"
        "您于2020年7月13日入职潍坊安丘市景芝酒业销售有限公司，任区域销售经理，劳动合同期限至2025年7月12日。\n"
        "因公司销售区域调整，您所在的昌乐县、临朐县销售片区撤销，经双方协商未能就变更劳动合同内容达成协议。"
        "根据《中华人民共和国劳动合同法》第四十条第三项的规定，公司决定自2024年4月30日起解除与您的劳动合同。\n"
        "公司将依法支付经济补偿金人民币31,850元（叁万壹仟捌佰伍拾元整）及代替提前通知的一个月工资7,280元，"
        "请于2024年5月10日前到人力资源部办理工作交接及离职手续。\n"
        "潍坊安丘市景芝酒业销售有限公司（盖章）\n二〇二四年三月二十九日",
        "借款展期协议\n"
        "出借人：鄂尔多斯市准格尔旗薛家湾镇鑫旺煤炭运销有限公司\n"
        "借款人：达拉特旗树林召镇兴源物流有限责任公司，法定代表人：乌日娜\n"
        "保证人：郝宝平，身份证号码：152722198101063318\n"
        "鉴于借款人于2022年12月5日向出借人借款人民币1,500,000元，约定2023年12月4日到期，借款人因资金周转困难申请展期。"
        "经三方协商一致，达成如下协议：\n"
        "一、借款期限展期至2024年12月4日，展期期间年利率为8.5%，利息按季支付。\n"
        "二、借款人应于2024年6月30日前先行归还本金500,000元（伍拾万元整）。\n"
        "三、保证人同意对展期后的全部债务继续承担连带保证责任。\n"
        "四、本协议未变更的内容，仍按原借款合同执行。\n"
        "出借人（盖章） 借款人（盖章） 保证人（签字）：郝宝平\n二〇二三年十一月二十日",
    };
    return passages;
}

const std::vector<std::string>& held_out_d_chat_messages() {
    static const std::vector<std::string> messages = {
        "司律师，房东说下个月要把押金扣掉一半，说我墙面弄坏了。",
        "合同里押金是多少？退租交接的时候拍照了吗？",
        "押金8,600元，交钥匙那天拍了视频，墙是原来就有裂缝的。",
        "好，把视频和当初入住时的照片都留好，别删。",
        "他要是只退4,300元，我能去武鸣法院告他吗？",
        "可以，租赁的房子在武鸣区，向武鸣区法院起诉就行。",
        "那我先发个微信问他要个书面说法？",
        "对，让他写清楚扣钱的理由，周五前回我。",
    };
    return messages;
}

const std::vector<std::string>& reference_passages() {
    static const std::vector<std::string> passages = {
        "民事起诉状\n原告：北京市朝阳区某某商贸有限公司，住所地北京市朝阳区建国路八十八号。"
        "法定代表人：王建国，该公司总经理。\n被告：李明华，男，一九七八年五月十二日出生，汉族，住上海市浦东新区世纪大道一百号。\n"
        "诉讼请求：一、判令被告向原告支付货款人民币三十六万五千元及逾期付款利息；二、本案诉讼费用由被告承担。",
        "事实与理由：二〇二一年三月，原告与被告签订《买卖合同》一份，约定原告向被告供应办公设备一批，"
        "被告应于收货后三十日内付清全部货款。原告已按约定交付全部货物，被告签收无异议。"
        "此后原告多次催告，被告均以资金紧张为由拒绝付款。为维护原告的合法权益，特向贵院提起诉讼，请求依法判决。",
        "证据目录\n证据一：买卖合同原件一份，证明双方之间存在买卖合同关系及付款期限的约定。\n"
        "证据二：送货单及签收记录共十二页，证明原告已经履行交货义务。\n"
        "证据三：催款函及邮寄凭证，证明原告曾多次向被告催要货款，诉讼时效因此中断。",
        "本院认为，当事人应当按照约定全面履行自己的义务。被告未按合同约定期限支付货款，已构成违约，"
        "应承担继续履行及赔偿损失等违约责任。原告主张的逾期付款利息，按照全国银行间同业拆借中心公布的"
        "贷款市场报价利率计算，于法有据，本院予以支持。依照《中华人民共和国民法典》第五百七十七条之规定，判决如下。",
    };
    return passages;
}

// Each paper pairs its text with the date phrases to look for, and every phrase occurs word for
// word in the text, so both must be edited together. The second paper writes the zero of the year
// in two ways, 零 and 〇, which normalisation does not make equal; a reader that settles on one form
// is caught.
const std::vector<CourtPaper>& court_papers() {
    static const std::vector<CourtPaper> papers = {
        {"受理案件通知书\n北京市朝阳区某某商贸有限公司：\n本院于二〇二四年三月十五日立案受理你诉李明华买卖合同纠纷一案。"
         "现将有关事项通知如下：请于二〇二四年三月二十五日前预交案件受理费。",
         {"本院于二〇二四年三月十五日立案受理", "二〇二四年三月二十五日前"}},
        {"本院于二零二四年三月立案后，依法适用普通程序，于二〇二四年五月二十日公开开庭进行了审理。"
         "原告的委托诉讼代理人张伟、被告李明华到庭参加诉讼。本案现已审理终结。",
         {"本院于二零二四年三月立案后", "二〇二四年五月二十日公开开庭"}},
        {"如不服本判决，可以在判决书送达之日起十五日内，向本院递交上诉状，上诉于北京市第三中级人民法院。\n"
         "审判员王明\n二〇二四年十二月三十一日\n书记员刘洋",
         {"二〇二四年十二月三十一日"}},
    };
    return papers;
}

// Turns a non-negative amount in fen, a hundredth of a yuan, into yuan with two decimals: 50000000
// becomes 500000.00, or 500,000.00 with separators. Whole numbers avoid any rounding.
std::string amount_in_digits(long long fen, bool separators) {
    std::string whole = std::to_string(fen / 100);
    // Commas go in from the right, so an insertion does not move the places still to come. For
    // 500000 the first place is 6 - 3 = 3, the next is 0 and ends the loop, so no comma leads the
    // number.
    if (separators)
        for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(static_cast<std::size_t>(at), ",");
    char cents[4];
    std::snprintf(cents, sizeof cents, "%02lld", fen % 100);
    return whole + "." + cents;
}

// Makes invented loan papers from a seed; the same seed gives the same papers on one build. All
// draws share one generator, so adding or removing a draw changes what follows it, in this paper
// and in later ones.
std::vector<FinancialPaper> financial_papers(unsigned seed) {
    std::mt19937 rng(seed);
    // Picks evenly from a list that must not be empty, as size() - 1 is the upper bound. Draws are
    // independent, so two names in one paper can be the same.
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    auto number = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::vector<std::string> people = {"陈晓东", "李明华", "王丽", "张伟", "刘芳", "赵磊", "孙静", "周强", "吴海燕", "郑国平"};
    const std::vector<std::string> banks = {"中国工商银行", "中国建设银行", "中国农业银行", "招商银行", "中国银行"};
    const std::vector<std::string> purposes = {"资金周转", "购房首付", "经营周转", "支付货款", "装修房屋"};
    // Round sums, sums with zeros inside and sums with jiao and fen, as
    // the papers of a loan dispute carry them.
    auto amount = [&]() -> long long {
        // The result is in fen, and each case aims at a different way of writing a sum in words.
        // Case 0 gives whole ten-thousands of yuan: 20 * 1000000 fen is 200,000 yuan.
        switch (number(0, 4)) {
            case 0: return static_cast<long long>(number(1, 99)) * 1000000;               // 贰拾万元整
            // Leaves zeros inside the number, which the wording has to bridge: 1 * 10000000 + 5 *
            // 10000 fen is 100,500 yuan.
            case 1: return static_cast<long long>(number(1, 9)) * 10000000 + number(1, 9) * 10000;  // 壹拾万零伍佰
            case 2: return static_cast<long long>(number(1000, 99999)) * 100;
            case 3: return static_cast<long long>(number(100000, 9999999)) * 100 + number(1, 99);
            // Small sums whose last digit is never zero, while the jiao digit may be: 25 yuan, 0
            // jiao and 7 fen make 2507, that is 25.07.
            default: return static_cast<long long>(number(10, 999)) * 100 + number(0, 9) * 10 + number(1, 9);
        }
    };
    auto id_number = [&] {
        // Builds 18 digits: a 6-digit area part, a birth date of 8 and 4 random digits, with no
        // check digit worked out. Days stop at 28, so every month gives a real date.
        std::string id = "1101" + std::to_string(number(10, 99)) + std::to_string(number(1960, 1999));
        char rest[12];
        std::snprintf(rest, sizeof rest, "%02d%02d%04d", number(1, 12), number(1, 28), number(0, 9999));
        return id + rest;
    };
    auto date = [&](int year) {
        return std::to_string(year) + "年" + std::to_string(number(1, 12)) + "月" + std::to_string(number(1, 28)) + "日";
    };
    auto account = [&] {
        // Gives 19 digits in groups, 4 + 3 * 4 + 3, with spaces between them as bank papers print
        // them.
        std::string a = "6222";
        for (int k = 0; k < 3; ++k) a += " " + std::to_string(number(1000, 9999));
        return a + " " + std::to_string(number(100, 999));
    };

    std::vector<FinancialPaper> out;
    // Two rounds of three kinds give six papers in the order iou, receipt, transfer. money_scans
    // chooses the file format by position, so this order also decides which kind gets which
    // format.
    for (int round = 0; round < 2; ++round) {
        {
            const long long fen = amount();
            // Words and digits come from the same amount, so the two forms in a paper always
            // agree. The words are also stored beside the text as the answer to look for.
            const std::string words = amount_in_words(fen);
            const std::string lender = pick(people), borrower = pick(people);
            const int year = number(2019, 2024);
            out.push_back({"iou",
                           "借条\n今借到" + lender + "（身份证号码：" + id_number() + "）人民币" + words + "（¥" +
                               amount_in_digits(fen) + "），用于" + pick(purposes) + "，借款期限自" + date(year) +
                               "起至" + date(year + 1) + "止，到期一次性归还本金。\n借款人：" + borrower +
                               "\n身份证号码：" + id_number() + "\n" + date(year),
                           {words}});
        }
        {
            const long long fen = amount();
            const std::string words = amount_in_words(fen);
            out.push_back({"receipt",
                           "收条\n今收到" + pick(people) + "归还的借款人民币" + words + "（¥" +
                               amount_in_digits(fen, true) + "），以银行转账方式支付。\n收款人：" + pick(people) +
                               "\n" + date(number(2019, 2024)),
                           {words}});
        }
        {
            const long long fen = amount();
            const std::string words = amount_in_words(fen);
            const int year = number(2019, 2024);
            char time[40];
            // Two-digit fields keep the time at a fixed 19 characters, such as 2023-03-07
            // 09:05:00, well within the buffer.
            std::snprintf(time, sizeof time, "%d-%02d-%02d %02d:%02d:%02d", year, number(1, 12), number(1, 28),
                          number(8, 20), number(0, 59), number(0, 59));
            const std::string bank = pick(banks);
            out.push_back({"transfer",
                           bank + "网上银行电子回单\n交易时间：" + time + "\n付款人户名：" + pick(people) +
                               "\n付款人账号：" + account() + "\n收款人户名：" + pick(people) + "\n收款人账号：" +
                               account() + "\n收款人开户行：" + pick(banks) + "北京分行\n金额（小写）：¥" +
                               amount_in_digits(fen, true) + "\n金额（大写）：人民币" + words + "\n用途：" +
                               pick(purposes),
                           {words}});
        }
    }
    return out;
}

// Turns each financial paper into a finished test file with its name, bytes, full text and
// expected amounts. Looks and formats are dealt out by position and not at random, so every run
// covers the same mix.
std::vector<MoneyScan> money_scans(unsigned seed) {
    std::vector<MoneyScan> out;
    const ScanLook clean{.dpi = 300, .skew_degrees = 0.3, .noise = 6};
    const ScanLook clean200{.dpi = 200, .skew_degrees = -0.3, .noise = 6};
    const ScanLook looks[] = {clean, clean200, {.dpi = 300, .skew_degrees = -0.6, .noise = 10},
                              {.dpi = 200, .skew_degrees = 0.5, .noise = 10, .blur_sigma = 0.6}};
    // The counter chooses the look by n % 4 and the format by n % 3. As the papers also come in
    // threes, an iou is always a PDF, a receipt a JPEG and a transfer a PNG, while the look
    // shifts: paper 0 gets look 0 and paper 3, also an iou, gets look 3.
    int n = 0;
    for (const auto& paper : financial_papers(seed)) {
        const ScanLook& look = looks[n % 4];
        const Scan scan = draw_page(paper.text, look);
        const std::string stem = paper.kind + std::to_string(n);
        std::vector<std::string> amounts = paper.amounts_in_words;
        // The amount in digits, with its sign, as it stands in the text.
        const std::size_t sign = paper.text.find("¥");
        if (sign != std::string::npos) {
            // The sign takes more than one byte in UTF-8, so the scan starts after its full
            // length. It then runs over digits, commas and dots and stops at the first other byte,
            // here a closing bracket or a line break. The cast keeps isdigit defined for the bytes
            // of Chinese characters, which may be negative as plain char.
            std::size_t end = sign + std::string_view("¥").size();
            while (end < paper.text.size() && (std::isdigit(static_cast<unsigned char>(paper.text[end])) ||
                                               paper.text[end] == ',' || paper.text[end] == '.'))
                ++end;
            amounts.push_back(paper.text.substr(sign, end - sign));
        }
        const std::string name = stem + "_" + std::to_string(look.dpi) + "dpi";
        switch (n % 3) {
            // The PDF is built at the look's own resolution, so its page comes out at true A4
            // size. A wrong dpi here would keep the pixels but change the size of the sheet.
            case 0: out.push_back({name + "_pdf", stem + ".pdf", scanned_pdf({scan}, look.dpi), paper.text, amounts}); break;
            case 1: out.push_back({name + "_jpeg", stem + ".jpg", encode_jpeg(scan, 85), paper.text, amounts}); break;
            default: out.push_back({name + "_png", stem + ".png", encode_png(scan), paper.text, amounts}); break;
        }
        ++n;
    }
    return out;
}

}  // namespace qm::ocr_box::testing
