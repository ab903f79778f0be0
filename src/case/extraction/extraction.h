// The native text of material files, read without any recognition engine:
// plain text and HTML, delimited tables, Word documents, workbooks and PDFs
// with a usable text layer; and whether a PDF's pages are scans. When no
// trustworthy text can be had the answer is the needs-OCR marker, and the
// material goes to recognition. Everything here is blocking file work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/materials/extraction_gate.h"
#include "case/materials/material_classification.h"
#include "case/materials/visual_annotation.h"
#include "documents/pdf/pdf.h"

namespace qm::commands {
class CommandTable;
class CommandAnswer;
}  // namespace qm::commands

namespace qm::extraction {

// The commands of this module: `prepare_image_preview`.
void register_extraction_commands(commands::CommandTable& table);
// The command's body: the size check, the one-at-a-time gate, the
// conversion and its log lines.
commands::CommandAnswer prepare_image_preview(const std::string& bytes, std::string_view file_name);

// Not an error for the user: the material has no trustworthy native text.
inline constexpr std::string_view kNeedsOcr = "__NEEDS_OCR__";

using MaterialTextKind = materials::MaterialFormatClass;
using ExtractedText = materials::ExtractedText;

// The largest plain text read directly; a larger file is cut at its last
// line end inside the limit and carries a note line.
inline constexpr std::uint64_t kMaxDirectTextBytes = 32ull * 1024 * 1024;
// Room kept under that limit for the note line of a cut text.
inline constexpr std::uint64_t kDirectTextNoteRoom = 4096;

// The clean-up applied to a PDF's text layer before its trust test (repeated
// watermarks removed); the OCR side supplies it, identity until then.
using TextLayerCleanup = std::function<std::string(std::string_view)>;

struct ExtractorOptions {
    TextLayerCleanup clean_text_layer;  // empty: the text as read
};

std::expected<ExtractedText, std::string> extract_material_text(const std::filesystem::path& path,
                                                                MaterialTextKind kind,
                                                                const ExtractorOptions& options = {});

struct TextRouting {
    enum class Kind { Text, NeedsOcr, Audio, Unsupported };
    Kind kind = Kind::Text;
    std::string text;  // Text only
};
std::expected<TextRouting, std::string> classify_and_extract_material_text(const std::filesystem::path& path,
                                                                           std::string_view file_name,
                                                                           const ExtractorOptions& options = {});

bool is_audio_file_name(std::string_view file_name);
bool text_layer_is_usable(std::string_view text, std::optional<std::uint64_t> bytes_per_page,
                          const TextLayerCleanup& cleanup = {});
std::optional<std::uint64_t> pdf_bytes_per_page(const std::filesystem::path& path, std::uint64_t page_count);
// Whether U+4E00..U+9FFF `c` is one of the 3,755 level-1 Hanzi of GB 2312.
bool is_gb2312_level1_hanzi(char32_t c);

// ---------------------------------------------------------------------------
// Spreadsheets

enum class SpreadsheetCompleteness { complete, truncated, incomplete };

struct SpreadsheetTextOutcome {
    std::string text;
    SpreadsheetCompleteness completeness = SpreadsheetCompleteness::complete;
    std::uint64_t cells_read = 0;  // meaningful when truncated
};

inline constexpr std::uint64_t kSpreadsheetCellBudget = 200'000;
inline constexpr std::uint64_t kMaxOfficeFileBytes = 52'428'800;  // 50 MiB
inline constexpr std::uint64_t kMaxPackagePartBytes = 268'435'456;  // 256 MiB

// The checked entry for an .xlsx file (existence, size, ZIP) and its reader.
std::expected<SpreadsheetTextOutcome, std::string> read_xlsx_text(const std::filesystem::path& path);
// The same reader over a package already in memory (the checks on the file
// left out).
std::expected<SpreadsheetTextOutcome, std::string> read_xlsx_package_bytes(std::string bytes);
std::expected<SpreadsheetTextOutcome, std::string> read_xls_workbook_text(const std::filesystem::path& path);

// Resolves a worksheet relationship target inside "xl/".
std::expected<std::string, std::string> resolve_xlsx_target(std::string_view target);


// ---------------------------------------------------------------------------
// Word documents (.docx, OOXML only: a legacy binary .doc goes to
// recognition as a whole document, never to this reader)

struct DocxTextExtraction {
    std::string full_text;
    std::string body_text;
    std::vector<std::string> image_parts;
    bool incomplete_any = false;
    bool incomplete_body = false;
};

std::expected<DocxTextExtraction, std::string> extract_docx_text(const std::filesystem::path& path);
std::expected<DocxTextExtraction, std::string> extract_docx_package_bytes(std::string bytes);
std::expected<std::string, std::string> resolve_docx_target(std::string_view target);

// Pictures of the main document, in the order of `image_parts`, each at
// most 64 MiB (the size the archive records is checked before inflating).
struct DocxImage {
    std::string part_path;
    std::string bytes;
};
std::expected<std::vector<DocxImage>, std::string> extract_docx_images(const std::filesystem::path& path);
// A PDF of one page per picture, each flattened onto white and re-encoded
// as JPEG, for the PDF recognition engines.
std::expected<std::string, std::string> build_docx_image_pdf(const std::filesystem::path& path);

// A picture-only Word document prepared for recognition: "source.pdf" in a
// private temporary folder that goes with the handle.
struct PreparedDocxInput {
    std::filesystem::path folder;
    std::filesystem::path pdf_path;
    std::string display_name;  // the document's stem and ".pdf"
    std::optional<std::string> own_text;
    ~PreparedDocxInput();
};
// None when the document is not picture-only (or cannot be read as a Word
// package: it then goes to recognition unchanged, with a log line).
std::expected<std::optional<std::unique_ptr<PreparedDocxInput>>, std::string> prepare_picture_only_docx(
    const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Image preview (pictures the web view cannot show)

struct ImagePreview {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

bool is_heic_container(std::string_view bytes);
std::string heic_unsupported_error(std::string_view bytes);
std::expected<void, std::string> check_preview_input_size(std::string_view bytes);
// TIFF scans become PNGs of at most 3000 x 3000 pixels; sizes are checked
// from the header before any pixel is decoded.
std::expected<ImagePreview, std::string> convert_image_for_preview(const std::string& bytes,
                                                                   std::string_view file_name);

// The shorter side of a picture file in pixels, from its header alone; none
// for a file above 64 MiB, unreadable, or not one of our raster formats.
std::optional<std::uint32_t> picture_short_side(const std::filesystem::path& path);

// A picture file decoded to 8-bit RGBA rows, turned upright by its EXIF
// orientation; the failure is the decoder's text. A picture whose pixels
// would take more than `max_bytes` is refused from its header alone.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};
std::expected<DecodedPicture, std::string> decode_picture_rgba(const std::string& bytes,
                                                             std::uint64_t max_bytes = 512ull * 1024 * 1024);
std::expected<std::string, std::string> encode_rgba_png(const std::vector<std::uint8_t>& rgba, int width, int height);
// The small form of a volume page for a draft: the longer side at most
// 1,600 pixels (Lanczos, three lobes), laid over white, JPEG quality 88.
std::expected<pdf::CompactImage, std::string> compact_volume_jpeg(const std::uint8_t* rgba, int width, int rows,
                                                                  std::size_t stride);

// ---------------------------------------------------------------------------
// Preview thumbnails of a material's source file for the case archive. The
// source is only read; a picture is cut into virtual pages of a portrait
// page's proportions.

// Before any thumbnail is made the source's SHA-256 must equal the verified
// digest on record (hex, letter case ignored): "没有已核验摘要，缩略图没有
// 生成。原件未改动。" without one, "原图和已核验摘要不一致，缩略图没有生成。
// 原件未改动。" when it differs.
std::expected<void, std::string> check_verified_digest(std::string_view bytes,
                                                       const std::optional<std::string>& verified_digest);

// A picture W x H cut into pages max(1, floor(762 / (539 / W))) rows high;
// 1 page when either side is 0.
std::uint32_t picture_virtual_page_count(std::uint32_t width, std::uint32_t height);
struct PictureRows {
    std::uint32_t top = 0;
    std::uint32_t height = 1;
};
// The rows of virtual page `page` (1-based) of `pages`: each ceil(H / pages)
// high, the last one what is left.
PictureRows picture_page_rows(std::uint32_t height, std::uint32_t pages, std::uint32_t page);

struct MaterialPreviewRequest {
    std::filesystem::path case_root;
    std::string recorded_path;  // the material's path inside the case root
    std::optional<std::string> verified_digest;
    std::uint32_t page = 1;  // 1-based
};
struct MaterialPagePreview {
    std::string png;
    std::uint32_t page = 1;
    std::int32_t total_pages = 1;
};
inline constexpr std::uint64_t kMaxMaterialPreviewBytes = 8'388'608;
// One page of a PDF (72 dpi) or of a picture (at most 480 px on its longer
// side) as PNG. The file is read twice; a change between the reads stops the
// preview.
std::expected<MaterialPagePreview, std::string> render_material_page_preview(const MaterialPreviewRequest& request);

// A picture made ready for a vision model: PNG, JPEG or WebP at most 4 MiB
// and 2000 pixels on its longer side (1568 after the last step).
struct VisionImage {
    std::string bytes;
    std::string format;  // "PNG", "JPEG" or "WebP"
    std::uint64_t tile_units = 0;
};
std::expected<VisionImage, std::string> normalize_image_for_vision(std::string bytes);
// The media type a vision model is told for a `VisionImage` format.
std::string_view vision_image_media_type(std::string_view format);
// The one check of a PNG that leaves the host for a vision model: a plain,
// single-image PNG of bounded size, intact chunk by chunk, whose data
// inflates and decodes within fixed limits. Gives 2 x ceil(w/16) x ceil(h/16).
std::expected<std::uint64_t, std::string> check_governed_png(std::string_view bytes);
// 2 x ceil(width / 16) x ceil(height / 16).
std::expected<std::uint64_t, std::string> estimate_image_tile_units(std::uint64_t width, std::uint64_t height);

// ---------------------------------------------------------------------------
// A material's first page for a vision model

// The number of pictures of a Word document that holds nothing else (at
// most 29 visible characters of body text, a complete body, one picture or
// more); none for any other document.
std::optional<std::size_t> picture_only_docx_pictures(const DocxTextExtraction& doc);
// By the lower-cased extension: a PDF, a picture, or a picture-only Word
// document (which is read for it), or the refusal text.
std::expected<materials::VisionSource, std::string> classify_vision_source(const std::filesystem::path& path);
// The first page as one picture a vision model reads: a picture file's own
// bytes, a PDF's first page drawn at 110 dpi, a Word document's first
// picture; then brought within the vision sizes (`normalize_image_for_vision`).
std::expected<materials::VisionPicture, std::string> build_vision_page_payload(const std::filesystem::path& path,
                                                                              const materials::VisionSource& source);
// Page `page_number` (from 1) of a material as image bytes before they are
// brought within the vision sizes: a picture file's own bytes (page 1 only),
// a PDF page drawn at 110 dpi as PNG, the n-th picture of a Word document.
// The file is read from `fd` (an open regular file; `name` gives its kind by
// extension) and its SHA-256 must be `expected_sha256`, or nothing is read.
std::expected<std::string, std::string> read_visual_page_source(int fd, const std::filesystem::path& name,
                                                                std::string_view expected_sha256,
                                                                std::int64_t page_number);
// The same over the file at `path`, opened without following a link.
std::expected<std::string, std::string> read_visual_page_source(const std::filesystem::path& path,
                                                                std::string_view expected_sha256,
                                                                std::int64_t page_number);
// The program's page service over the two above; lives for the process.
materials::VisionPageService& material_vision_pages();

// ---------------------------------------------------------------------------
// Scan evidence and the ports of the material pipeline

// At most this many scan measurements run at once in the process.
inline constexpr int kMaxScanEvidenceThreads = 2;

// Measures a PDF's sampled pages from the file (never read whole), within
// the measurement budgets. Safe from any thread; holds one of the process's
// measurement slots while it works and answers "busy" when none frees up
// within `slot_wait`.
class FilePdfScanAnalyzer final : public materials::PdfScanAnalyzer {
public:
    using Measure = std::function<std::expected<pdf::ScanEvidence, std::string>(const std::filesystem::path&)>;
    explicit FilePdfScanAnalyzer(std::chrono::milliseconds slot_wait = std::chrono::milliseconds(10'000))
        : slot_wait_(slot_wait) {}
    // With a measurement of the caller's (tests hold it to fill the slots).
    FilePdfScanAnalyzer(std::chrono::milliseconds slot_wait, Measure measure)
        : slot_wait_(slot_wait), measure_(std::move(measure)) {}
    std::expected<materials::PdfScanPages, std::string> analyze_pdf_scan_pages(
        const std::filesystem::path& path) const override;

private:
    std::chrono::milliseconds slot_wait_;
    Measure measure_;
};

class MaterialTextExtractor final : public materials::DirectTextExtractor {
public:
    explicit MaterialTextExtractor(ExtractorOptions options = {}) : options_(std::move(options)) {}
    std::expected<ExtractedText, std::string> extract_material_text(const std::filesystem::path& path,
                                                                    materials::MaterialFormatClass kind) const override;

private:
    ExtractorOptions options_;
};

// The gate's services over the two readers above.
materials::ExtractionGateServices make_extraction_gate_services(ExtractorOptions options = {});

// ---------------------------------------------------------------------------
// Archive volume bookmarks and the timeline-parts tool text

struct VolumeSection {
    std::string title;
    std::uint32_t pages = 0;
};

struct VolumeMaterialEntry {
    std::string source_name;  // also named in messages
    std::string group_key;
    std::string title;
    std::optional<std::string> first_alternative;
    std::optional<std::string> second_alternative;
};

// Lookup name -> (first page, last page), 1-based within the materials block.
using MaterialPageRanges = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>;

// The two-level outline of a volume: head sections, a bold bookmark per
// material group with its materials below, tail sections.
std::expected<std::vector<pdf::OutlineEntry>, std::string> volume_outline(
    const std::vector<VolumeSection>& head, const std::vector<VolumeMaterialEntry>& materials,
    const MaterialPageRanges& ranges, const std::map<std::string, std::string>& group_titles,
    const std::vector<VolumeSection>& tail);

// Writes that outline into the master copy in place (replaced only by a
// complete file).
std::expected<void, std::string> write_volume_bookmarks(const std::filesystem::path& master,
                                                        const std::vector<VolumeSection>& head,
                                                        const std::vector<VolumeMaterialEntry>& materials,
                                                        const MaterialPageRanges& ranges,
                                                        const std::map<std::string, std::string>& group_titles,
                                                        const std::vector<VolumeSection>& tail);

std::expected<std::chrono::year_month_day, std::string> require_closing_date(
    std::optional<std::chrono::year_month_day> closing_date);

// The description of the host tool `submit_timeline_parts`.
std::string_view submit_timeline_parts_description();

}  // namespace qm::extraction
