// Pages drawn from known Chinese text, as a scanner or a phone would give
// them, and the character accuracy of what comes back.
#pragma once

#include <cstdint>
#include <optional>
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

// A PDF whose pages carry `pages` as text of their own (not pictures), set
// in `font` on A4 pages, as a word processor exports it.
std::string text_pdf(const std::vector<std::string>& pages, double font_points = 12,
                     std::string_view font = "Noto Serif CJK SC");

// One page of a PDF: its text set as text, or else its scan placed as the
// page's picture (at `dpi`).
struct PdfPage {
    std::string text;
    std::optional<Scan> scan;
};
std::string pdf_of_pages(const std::vector<PdfPage>& pages, double font_points = 12,
                         std::string_view font = "Noto Serif CJK SC", int dpi = 300);

// A scanned PDF page as scanners with recognition write it: the page picture
// with `hidden_text` laid over it in the invisible text mode (ASCII only,
// in a standard font).
std::string scanned_pdf_with_hidden_text(const Scan& page, std::string_view hidden_text, int dpi = 300);

// A chat on a screen: a title bar and bubbles of messages, alternating
// sides, drawn in colour and saved as PNG (or JPEG when `jpeg_quality` > 0).
struct ScreenLook {
    int width = 1080;          // pixels
    double scale = 3;          // device pixels per layout pixel
    double font_px = 17;       // layout pixels
    int jpeg_quality = 0;      // 0: PNG
    double shrink_to = 0;      // when > 0, the shot is scaled to this width (a shared copy)
    bool avatars = true;       // a coloured square beside each bubble
    bool dark = false;         // the phone in dark mode: light text on a dark ground
};
struct Screenshot {
    std::string bytes;
    std::string reference;  // every text on the screen, in reading order
};
Screenshot draw_screenshot(std::string_view title, const std::vector<std::string>& messages,
                           const ScreenLook& look = {});

// How a recognised text is compared with its reference.
enum class Compare {
    compatible,  // after NFKC (full-width and half-width forms count as equal)
    exact,       // code points as they are
};

// Errors (edit distance over code points, white space removed from both)
// and the reference length they are counted against.
struct CharacterErrors {
    std::size_t errors = 0;
    std::size_t length = 0;
};
CharacterErrors character_errors(std::string_view reference, std::string_view recognised,
                                 Compare compare = Compare::compatible);

// 1 - edit distance / reference length over code points, after NFKC and
// with all white space removed.
double character_accuracy(std::string_view reference, std::string_view recognised);

// Reference passages, each a page of a legal document.
const std::vector<std::string>& reference_passages();

// Passages with dates, sums, articles and Latin letters among the Chinese,
// and the brackets, quotes and marks of Chinese text.
const std::vector<std::string>& mixed_passages();
// Court papers that date everything in Chinese numerals (二〇二四年三月十五日,
// 二零二四年三月, 十二月三十一日), and the dates each holds.
struct CourtPaper {
    std::string text;
    std::vector<std::string> dates;
};
const std::vector<CourtPaper>& court_papers();

// Messages of a chat between a lawyer and a client.
const std::vector<std::string>& chat_messages();

// Pages of other cases (a lease, a guarantee, a labour dispute, a hearing,
// a court's notice) and another chat, written apart from the passages
// above: the held-out set on which the box's checking of lines is measured
// beside the usual one, so that it is not fitted to those pages.
const std::vector<std::string>& held_out_passages();
const std::vector<std::string>& held_out_chat_messages();

// A second held-out set, written after the checking of lines was worked out
// on both sets above: a preservation ruling, a lawyer's letter, clauses of a
// loan contract, a police interview record, a receipt, a power of attorney,
// a mediation paper, a road accident finding, a divorce agreement and an
// enforcement notice, and a chat about a payment.
const std::vector<std::string>& held_out_b_passages();
const std::vector<std::string>& held_out_b_chat_messages();

// A third held-out set, written after the checking of lines was worked out
// on all sets above: a statement of claim, the operative part of a
// judgment, a guarantee contract, a proof of service, an IOU, a bank's
// transfer receipt, a labour arbitration award, a vehicle pledge loan
// agreement, a security bond for preservation and a fee agreement for a
// lawyer's services, and a chat about a car sold on instalments.
const std::vector<std::string>& held_out_c_passages();
const std::vector<std::string>& held_out_c_chat_messages();

// A fourth held-out set, written after the checking of lines was worked out
// on the third: a statement of defence, an arbitral award, a shop
// lease, an investigation record, a page of a bank account's statement, a
// courier's waybill, a ruling on jurisdiction, an equity transfer, a notice
// ending a labour contract and a loan extension, and a chat about a deposit.
const std::vector<std::string>& held_out_d_passages();
const std::vector<std::string>& held_out_d_chat_messages();

// An amount in fen in digits, with thousands separators when asked: "200,000.00".
std::string amount_in_digits(long long fen, bool separators = false);

// Papers of a loan dispute with money on them: IOUs, receipts and bank
// transfer slips, their parties, dates and amounts drawn from `seed`.
struct FinancialPaper {
    std::string kind;                         // "iou", "receipt", "transfer"
    std::string text;                         // the page as written
    std::vector<std::string> amounts_in_words;  // as they stand in the text
};
std::vector<FinancialPaper> financial_papers(unsigned seed);

// The papers of `seed` as a lawyer gets them: scanned to PDF, or
// photographed to JPEG and PNG, at 300 and 200 dpi; with the amounts (in
// words, and in digits with their sign) that must come back as written.
struct MoneyScan {
    std::string name;
    std::string file_name;
    std::string bytes;
    std::string reference;
    std::vector<std::string> amounts;
};
std::vector<MoneyScan> money_scans(unsigned seed);

}  // namespace qm::ocr_box::testing
