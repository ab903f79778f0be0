// Pages drawn from known Chinese text, as a scanner or a phone would give
// them, and the character accuracy of what comes back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ocr_box::testing {

struct Scan {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> gray;  // rows top to bottom
};

struct ScanLook {
    int dpi = 300;
    double font_points = 12;
    double skew_degrees = 0;   // a page laid on the glass slightly askew
    double noise = 0;          // standard deviation of grey noise, 0..255
    double blur_sigma = 0;     // out of focus, in pixels
    int turn_clockwise = 0;    // 0, 90, 180, 270: how the page lies
};

// An A4 page (at `look.dpi`) with `text` set in Noto Sans CJK SC.
Scan draw_page(std::string_view text, const ScanLook& look = {});

// Encodings of a scan; JPEG with its quality, and with an EXIF orientation
// tag when `exif_orientation` is not 1.
std::string encode_png(const Scan& scan);
std::string encode_jpeg(const Scan& scan, int quality, int exif_orientation = 1);
std::string encode_tiff(const Scan& scan);
std::string encode_webp(const Scan& scan);
Scan turn(const Scan& scan, int clockwise_degrees);

// A PDF whose pages are the scans, as a scanner writes it (one picture per page).
std::string scanned_pdf(const std::vector<Scan>& pages, int dpi = 300);

// 1 - edit distance / reference length over code points, after NFKC and
// with all white space removed.
double character_accuracy(std::string_view reference, std::string_view recognised);

// Reference passages, each a page of a legal document.
const std::vector<std::string>& reference_passages();

}  // namespace qm::ocr_box::testing
