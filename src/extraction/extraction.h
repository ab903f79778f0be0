// The native text of material files, read without any recognition engine:
// plain text and HTML, delimited tables, Word documents, workbooks and PDFs
// with a usable text layer; and whether a PDF's pages are scans. When no
// trustworthy text can be had the answer is the needs-OCR marker, and the
// material goes to recognition. Everything here is blocking file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "materials/extraction_gate.h"
#include "materials/material_classification.h"
#include "pdf/pdf.h"

namespace qm::extraction {

// Not an error for the user: the material has no trustworthy native text.
inline constexpr std::string_view kNeedsOcr = "__NEEDS_OCR__";

using MaterialTextKind = materials::MaterialFormatClass;
using ExtractedText = materials::ExtractedText;

// The largest plain text read directly; a larger file is cut at its last
// line end inside the limit and carries a note line.
inline constexpr std::uint64_t kMaxDirectTextBytes = 32ull * 1024 * 1024;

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

// One typed cell of the older workbook format, for `spreadsheet_cell_text`.
struct SpreadsheetCell {
    enum class Type { empty, integer, floating, text, boolean, datetime, error };
    Type type = Type::empty;
    std::int64_t integer = 0;
    double number = 0;  // floating, or an Excel serial date-time
    std::string text;
    bool boolean = false;
};
std::string spreadsheet_cell_text(const SpreadsheetCell& cell);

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
    explicit FilePdfScanAnalyzer(std::chrono::milliseconds slot_wait = std::chrono::milliseconds(10'000))
        : slot_wait_(slot_wait) {}
    std::expected<materials::PdfScanPages, std::string> analyze_pdf_scan_pages(
        const std::filesystem::path& path) const override;

private:
    std::chrono::milliseconds slot_wait_;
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

}  // namespace qm::extraction
