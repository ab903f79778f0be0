// All PDF work of the program: opening and counting, page text, rendering,
// cutting page ranges into new files, trimming chunk files, outlines and the
// measurement of how much of a page pictures cover.
//
// Text and pictures of pages come from poppler; the object-level work (page
// ranges, trimming, outlines, picture coverage) from qpdf. Work that goes
// through poppler holds `pdf_library_lock` for its whole length. Everything
// here is blocking; callers run it off the asynchronous pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::pdf {

// The process-wide lock around work with the PDF library that must run one
// at a time; re-entrant for the thread holding it.
std::recursive_mutex& pdf_library_lock();

// ---------------------------------------------------------------------------
// Opening, counting and text (poppler)

enum class OpenFailure {
    unreadable,  // missing, damaged or not a PDF
    locked,      // needs an open password
};

struct OpenError {
    OpenFailure kind = OpenFailure::unreadable;
    std::string reason;  // the user's text: "这份 PDF 已损坏或无法打开。" and the like
};

// Whether the file opens without a password; holds the library lock.
std::expected<void, OpenError> check_pdf_opens(const std::filesystem::path& path);

// The page count; failure "PDF 打开失败:" and the reason. Holds the lock.
std::expected<int, std::string> pdf_page_count(const std::filesystem::path& path);

// The text of every page in order (UTF-8); a page that cannot be read gives
// the empty text. Holds the lock for the whole walk.
std::expected<std::vector<std::string>, OpenError> pdf_page_texts(const std::filesystem::path& path);

// The page marker line of page `page` (1-based): "--- 第 N 页 ---".
std::string page_marker(std::uint32_t page);

// The "Markdown" of a PDF: every page's text under its page marker line, the
// pages separated by a blank line, blank pages included.
std::string join_pages_with_markers(const std::vector<std::string>& page_texts);

// The garbage-text test of a text layer: at least 20 visible characters of
// which 30 % or more are replacement characters, private-use code points,
// control characters or code points outside Unicode's assigned planes (what
// fonts without a usable character map give).
bool text_looks_garbled(std::string_view text);

// ---------------------------------------------------------------------------
// Picture coverage (qpdf objects; nothing is rendered)

// Measurement budgets of one page, shared by its content and its forms.
struct CoverageBudget {
    std::uint32_t operations = 500'000;
    std::uint32_t forms = 2'000;
};

// One measured page. `measured` is false when the page was skipped (no valid
// box, unreadable or oversized content); such a page counts as not scanned.
struct PageCoverage {
    bool measured = false;
    double covered_fraction = 0;  // placed picture area / page area; may exceed 1
    // Some text is shown in a mode that paints it; the invisible mode, in
    // which scanners lay recognised text over the page picture, is not.
    // Known only for the part of the page that was walked.
    bool visible_text = false;
    bool scanned() const { return measured && covered_fraction >= 0.5; }
};

// A PDF loaded for measuring: picture data is never read. From a file it
// reads objects from the file as they are needed; from bytes it keeps them.
class CoverageDocument {
public:
    // Failures: "load_failed" (not a PDF, damaged), "no_pages".
    static std::expected<CoverageDocument, std::string> load_file(const std::filesystem::path& path);
    static std::expected<CoverageDocument, std::string> load_bytes(std::string bytes);
    CoverageDocument(CoverageDocument&&) noexcept;
    CoverageDocument& operator=(CoverageDocument&&) noexcept;
    ~CoverageDocument();

    std::uint32_t page_count() const;
    // Page `number` (1-based). A number without a page is not measured. The
    // walk stops once half of the page is covered unless `full` is set.
    PageCoverage measure_page(std::uint32_t number, CoverageBudget budget = {}, bool full = false) const;

private:
    struct State;
    explicit CoverageDocument(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Up to eight page numbers spread evenly over `pages`, first and last
// included: floor(j * (n - 1) / 7) + 1 for j = 0..7, adjacent duplicates
// removed; 1..n when n <= 8.
std::vector<std::uint32_t> scan_sample_pages(std::uint32_t pages);

struct ScanEvidence {
    std::uint32_t sampled = 0;
    std::uint32_t scanned = 0;
    bool operator==(const ScanEvidence&) const = default;
};

// Samples the document's pages and counts the scanned ones; failures
// "load_failed" or "no_pages".
std::expected<ScanEvidence, std::string> pdf_scan_evidence(std::string bytes);
std::expected<ScanEvidence, std::string> pdf_scan_evidence_of_file(const std::filesystem::path& path);

// 0 gives 1, above `max` gives `max` (at least 1), otherwise the value.
std::uint32_t clamp_page_count(std::uint32_t requested, std::uint32_t max);

// Whether a page's own text is what the page shows, so that it can stand
// for the page without recognition: the page was measured, pictures cover
// less than half of it, it shows text visibly, and its text has at least
// kMinPageTextChars visible characters and is not garbled. A scanner's
// page (its picture with invisible recognised text over it) is not.
bool page_text_stands_for_page(const PageCoverage& coverage, std::string_view text);

// Whether a page's text is drawn as text, readable as it stands whatever its
// length: the page was measured, it is no scan, its text is shown visibly
// (not the invisible layer a scanner lays over its picture) and its fonts
// give real characters (less than 30 % garbage).
bool page_text_is_drawn(const PageCoverage& coverage, std::string_view text);

// Joins the gaps a PDF's letter spacing leaves between a CJK character and a
// digit on one line ("京 0105 民初" gives "京0105民初"); line ends and
// other spaces stay.
std::string join_layout_spacing(std::string_view text);

// ---------------------------------------------------------------------------
// Inspection: the text layer and the pictures of every page together.

enum class PdfClass { text_based, scanned, image_based, mixed };

struct PageInspection {
    std::string text;         // poppler's text of the page
    std::size_t visible = 0;  // characters of the text that are not white space
    PageCoverage coverage;
    bool needs_ocr = false;  // too little text and a page that carries pictures
    // The page's text is drawn as text (see page_text_is_drawn).
    bool drawn = false;
};

struct PdfInspection {
    PdfClass kind = PdfClass::text_based;
    std::uint32_t page_count = 0;
    std::vector<std::uint32_t> pages_needing_ocr;  // 1-based
    bool garbage_text = false;
    std::optional<std::string> markdown;  // absent when no page has text
    std::vector<PageInspection> pages;
    // Some page has text, every page with text is drawn and no page needs
    // OCR: the text layer is what the document shows, however short.
    bool text_drawn = false;
};

// A page with fewer visible characters than this counts as having no text.
inline constexpr std::size_t kMinPageTextChars = 20;

// Reads every page's text (under the lock) and measures every page's
// pictures. A page needs OCR when it has fewer than kMinPageTextChars visible
// characters and pictures cover at least a tenth of it. The document is
// scanned when every page with content needs OCR and half or more of them
// are scans, image-based when every such page needs OCR otherwise, mixed
// when some do, text-based when none does.
std::expected<PdfInspection, OpenError> inspect_pdf(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Page ranges into new files (qpdf)

// The step of a page-range export that failed.
enum class ExportStep { open, create, copy, save };

struct ExportError {
    ExportStep step = ExportStep::open;
    std::string reason;  // the library's text
};

// A source PDF opened once for cutting into page ranges.
class PageRangeSource {
public:
    static std::expected<PageRangeSource, ExportError> open(const std::filesystem::path& path);
    PageRangeSource(PageRangeSource&&) noexcept;
    PageRangeSource& operator=(PageRangeSource&&) noexcept;
    ~PageRangeSource();

    std::uint32_t page_count() const;
    // A complete PDF of pages first..last (1-based, inclusive), as bytes.
    std::expected<std::string, ExportError> export_pages(std::uint32_t first, std::uint32_t last) const;

private:
    struct State;
    explicit PageRangeSource(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// The page count of a PDF through the object reader (qpdf); failure: the
// reader's text.
std::expected<std::uint32_t, std::string> object_page_count(const std::filesystem::path& path);
// The same for a PDF the program has just written; failure:
// "读取生成件页数失败：" and the reader's text.
std::expected<std::uint32_t, std::string> written_pdf_page_count(const std::filesystem::path& path);

// Rewrites a chunk file so that each page keeps only the fonts and pictures
// its content names; the chunk is replaced only by a smaller file with the
// same pages. Answers (bytes before, bytes after) or a sentence.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> trim_chunk_pdf(const std::filesystem::path& chunk);

// ---------------------------------------------------------------------------
// Binding (qpdf)

// One file of a binding: all its pages, or pages first..last (1-based).
struct MergeInput {
    std::filesystem::path path;
    std::uint32_t first = 0, last = 0;
};
struct MergeError {
    std::optional<std::size_t> input;  // the file that failed, none for the output
    std::string reason;
};
// The inputs' pages in order into a new file at `output`, pages
// [first_numbered, end_numbered) (0-based) stamped 1, 2, … in Helvetica
// 9 pt at the top right. Answers the page count. Holds the PDF library lock.
std::expected<std::uint32_t, MergeError> merge_pdf_files(const std::vector<MergeInput>& inputs,
                                                         const std::filesystem::path& output,
                                                         std::uint32_t first_numbered, std::uint32_t end_numbered);

// ---------------------------------------------------------------------------
// Outlines (qpdf)

struct OutlineEntry {
    std::string title;
    std::uint32_t page = 1;  // 1-based target page
    bool bold = false;
    double red = 0, green = 0, blue = 0;
    std::vector<OutlineEntry> children;
    bool operator==(const OutlineEntry&) const = default;
};

enum class OutlineStep { load, page_out_of_range, catalog_missing, catalog_invalid, save };

struct OutlineError {
    OutlineStep step = OutlineStep::load;
    std::string reason;  // the library's text, or the page number for page_out_of_range
};

// Replaces the document's outline with `entries` (and opens it with the
// outline panel shown). The file is written beside itself and renamed over
// itself, so a failed write leaves it as it was.
std::expected<void, OutlineError> write_pdf_outline(const std::filesystem::path& path,
                                                    const std::vector<OutlineEntry>& entries);

// The document's outline as written; failure: the library's text.
std::expected<std::vector<OutlineEntry>, std::string> read_pdf_outline(const std::filesystem::path& path);
// Whether the catalog asks for the outline panel (PageMode UseOutlines).
std::expected<bool, std::string> pdf_opens_with_outline(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Rendering (poppler)

struct GrayPage {
    int width = 0;
    int height = 0;
    double dpi = 0;                    // the resolution actually used
    std::vector<std::uint8_t> pixels;  // rows top to bottom, `width` bytes each
};

// Colour pixels as 32-bit words 0xffRRGGBB in the machine's byte order.
struct RgbPage {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row
    std::vector<std::uint8_t> pixels;
};

// A page's size in points as it is shown, its own rotation applied.
struct PageSize {
    double width = 0;
    double height = 0;
};

// One document handle per thread: poppler's objects are not shared between
// threads, so each worker opens its own.
// A rendered page as PNG bytes (8-bit RGBA); "PDF 页图编码失败:…" on failure.
std::expected<std::string, std::string> encode_page_png(const RgbPage& page);

// Page `page` (1-based) at `dpi` as PNG: the width follows the page's width
// at that resolution, each side at most 20000 pixels (a tall page is scaled
// down to fit). "视觉页码无效" below 1, "该 PDF 没有这一页" beyond the last
// page, "PDF 打开失败:…" for a file that does not open. Holds the lock.
std::expected<std::string, std::string> render_pdf_page_image(const std::filesystem::path& path, std::int64_t page,
                                                               std::uint32_t dpi);

// The same PDF with `producer` as its document information's producer.
std::expected<std::string, std::string> set_pdf_producer(std::string_view pdf, std::string_view producer);

class PdfRenderDocument {
public:
    // A locked, damaged or unreadable file gives the user's text.
    static std::expected<PdfRenderDocument, std::string> open(const std::filesystem::path& path);
    PdfRenderDocument(PdfRenderDocument&&) noexcept;
    PdfRenderDocument& operator=(PdfRenderDocument&&) noexcept;
    ~PdfRenderDocument();

    int page_count() const;
    // The page's pixel count at `dpi`, from its size alone (nothing is drawn).
    std::expected<std::uint64_t, std::string> pixels_at(int index, double dpi) const;
    // Renders page `index` (0-based) at `dpi`, lowered so that the page stays
    // within `max_pixels`; the page's own rotation is applied.
    std::expected<GrayPage, std::string> render_gray(int index, double dpi, std::uint64_t max_pixels) const;
    // The shown size of page `index`; fails only when there is no such page.
    std::expected<PageSize, std::string> page_size(int index) const;
    // Renders page `index` in colour to exactly `width` x `height` pixels
    // (the page stretched to fill them), its own rotation applied.
    std::expected<RgbPage, std::string> render_rgb(int index, int width, int height) const;
    // The text of page `index` (UTF-8); empty when it has none.
    std::string page_text(int index) const;

private:
    struct State;
    explicit PdfRenderDocument(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// A PDF rebuilt from pictures of its pages, "rasterized.pdf" inside a
// temporary folder of its own; the folder is removed when the handle goes.
class RasterizedPdf {
public:
    RasterizedPdf(std::filesystem::path dir, std::filesystem::path file);
    RasterizedPdf(RasterizedPdf&& other) noexcept;
    RasterizedPdf& operator=(RasterizedPdf&& other) noexcept;
    RasterizedPdf(const RasterizedPdf&) = delete;
    RasterizedPdf& operator=(const RasterizedPdf&) = delete;
    ~RasterizedPdf();

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& file() const { return file_; }

private:
    void remove();
    std::filesystem::path dir_;
    std::filesystem::path file_;
};

// Renders each page of the PDF at `path`, in order, `dpi` dots per inch:
// the bitmap is round(width in points * dpi / 72) pixels wide, kept within
// 1..20000, and as high as the page's proportions give; each becomes one
// full-page image on a page of the source page's size. Holds the lock.
std::expected<RasterizedPdf, std::string> rasterize_pdf_pages(const std::filesystem::path& path, int dpi);

// Volume pages made from pictures (cairo)

// A4 portrait in points, and the box a picture is fitted into: 28 points
// free at the left, right and top, 52 at the bottom.
inline constexpr double kVolumePageWidth = 595.2756;
inline constexpr double kVolumePageHeight = 841.8898;
inline constexpr double kVolumeRenderWidth = 1400;
// The longer side of a picture in its small form, in pixels.
inline constexpr int kCompactLongestSide = 1600;
// A width × height picture's size in its small form: reduced, in
// proportion, until its longer side is at most `kCompactLongestSide`.
struct PixelSize {
    int width = 0, height = 0;
};
PixelSize compact_picture_size(int width, int height);

// Where a w × h picture lands on a volume page, in points from the page's
// lower left corner; small pictures are enlarged to the box.
struct ImagePlacement {
    double x = 0, y = 0, width = 0, height = 0;
};
ImagePlacement volume_image_placement(double width, double height);

// A picture made small for a draft: JPEG bytes and their size in pixels.
struct CompactImage {
    std::string jpeg;
    int width = 0, height = 0;
};
// Turns `rows` rows of 8-bit RGBA pixels, `stride` bytes apart, into the
// small form of the picture.
using CompactEncoder =
    std::function<std::expected<CompactImage, std::string>(const std::uint8_t* rgba, int width, int rows, std::size_t stride)>;

// A new PDF of volume pages, each one picture fitted into the box. Nothing
// is left at `output` unless `finish` succeeds. With `compact`, every
// picture is embedded in its small form, placed where the full picture
// would be.
class VolumeImagePdf {
public:
    static std::expected<VolumeImagePdf, std::string> create(const std::filesystem::path& output,
                                                             CompactEncoder compact = {});
    VolumeImagePdf(VolumeImagePdf&&) noexcept;
    VolumeImagePdf& operator=(VolumeImagePdf&&) noexcept;
    ~VolumeImagePdf();

    // `rows` rows of 8-bit RGBA pixels, `stride` bytes apart, laid over
    // white and embedded without lossy re-encoding.
    std::expected<void, std::string> add_rgba(const std::uint8_t* rgba, int width, int rows, std::size_t stride);
    // Pages first..last (1-based; 0, 0: all) of the PDF at `source`, each
    // rendered 1,400 pixels wide on white. In compact mode a page is drawn
    // straight at its small size, placed where the 1,400 pixel picture
    // would be. Holds the PDF library lock.
    // `after_page` may stop the rendering with its text.
    std::expected<std::uint32_t, std::string> add_rendered_pages(
        const std::filesystem::path& source, std::uint32_t first, std::uint32_t last,
        const std::function<std::optional<std::string>()>& after_page = {});
    std::uint32_t pages() const;
    std::expected<std::uint32_t, std::string> finish();

private:
    struct State;
    explicit VolumeImagePdf(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// The bitmap width for a page `points` wide at `dpi`.
int rasterized_width(double points, int dpi);

}  // namespace qm::pdf
