// The direct-extraction gate: whether a material's directly extracted text is
// used (and with which quality), or the material goes to recognition, is
// skipped, or is too short. The extractor and the PDF scan analysis belong
// to the text-extraction side and come in as interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/materials/material_classification.h"

namespace qm::materials {

struct ExtractedText {
    std::string text;
    std::string backend;  // "read_direct", "csv_direct", "docx-native", "pdftotext", ...
    std::optional<uint32_t> page_count;  // PDFs
    // Every page's text is drawn as text (a PDF's fonts, no scan under it):
    // trusted however short it is.
    bool drawn = false;
};

// Reads a material's text straight from the file. The error "__NEEDS_OCR__"
// means there is no usable text layer, "csv_encoding_unsupported" that a
// delimited table's encoding is not supported.
class DirectTextExtractor {
public:
    virtual ~DirectTextExtractor() = default;
    virtual std::expected<ExtractedText, std::string> extract_material_text(const std::filesystem::path& path,
                                                                            MaterialFormatClass kind) const = 0;
};

struct PdfScanPages {
    uint32_t page_count = 0;
    uint32_t scanned_pages = 0;
};

// Loads a PDF and counts the pages that look scanned; a reason text
// ("load_failed", "no_pages", ...) when it cannot. Blocking; called from a
// thread of its own, so it must be safe to call from any thread.
class PdfScanAnalyzer {
public:
    virtual ~PdfScanAnalyzer() = default;
    virtual std::expected<PdfScanPages, std::string> analyze_pdf_scan_pages(const std::filesystem::path& path) const = 0;
};

struct ExtractionGateOptions {
    bool allow_short_plain_text = false;
    bool audio_to_recognition = false;
    uint8_t direct_text_mode = 1;  // 0 keep suspect, 2 keep ready, 3 forced re-recognition
};
// Bit 0, bit 8 and bits 16..23 of one word.
uint32_t pack_extraction_options(const ExtractionGateOptions& o);
ExtractionGateOptions unpack_extraction_options(uint32_t word);

struct DirectExtractionOutcome {
    enum class Kind { DirectText, NeedsRecognition, TooShort, Skipped, Error };
    Kind kind = Kind::Error;
    std::string text;  // DirectText: the text; otherwise the reason or error text
    std::string extraction_backend;
    std::string quality_state;  // "ready", "partial", "review", "suspect"

    static DirectExtractionOutcome direct(std::string text, std::string backend, std::string quality) {
        return {Kind::DirectText, std::move(text), std::move(backend), std::move(quality)};
    }
    static DirectExtractionOutcome of(Kind k, std::string reason) { return {k, std::move(reason), {}, {}}; }
};

struct ExtractionGateServices {
    std::shared_ptr<const DirectTextExtractor> extractor;
    std::shared_ptr<const PdfScanAnalyzer> scan_analyzer;  // none: no scan evidence, logged
    std::chrono::milliseconds probe_timeout{10'000};
    uint64_t probe_size_limit = 536'870'912;
};

DirectExtractionOutcome decide_direct_extraction(const ExtractionGateServices& services,
                                                 const std::filesystem::path& path, std::string_view file_name,
                                                 const ExtractionGateOptions& options);

// "direct_text_too_short" for a plain-text file whose trimmed text has 10
// characters or fewer. Reads at most a bounded prefix of the file: a large
// file is never read whole for this.
std::optional<std::string> direct_text_too_short_reason(const std::filesystem::path& path, std::string_view file_name);

std::string extraction_quality_summary(std::string_view backend, std::string_view text);
bool direct_text_needs_review(std::string_view backend, std::string_view text, bool size_known, uint64_t bytes_per_page);
std::vector<std::string> scan_suspect_reasons(std::string_view text, uint64_t page_count, uint64_t file_size,
                                              bool scan_evidence);
std::vector<std::string> collect_scan_suspect_reasons(const ExtractionGateServices& services,
                                                      const std::filesystem::path& path, std::string_view text,
                                                      uint64_t page_count, uint64_t file_size);
bool pdf_scan_evidence(const ExtractionGateServices& services, const std::filesystem::path& path);
DirectExtractionOutcome direct_text_suspect_outcome(DirectExtractionOutcome direct,
                                                    const std::vector<std::string>& reasons, uint8_t mode);
// A line "〔只读到前 N 个单元格〕" left by a spreadsheet reader that stopped early.
bool spreadsheet_truncation_note_present(std::string_view text);

// What a plain text too large to read whole says of itself, on its last
// line: "〔文件过大（200 MB），只读取了前 N 字〕", the file's size and the
// characters kept.
std::string direct_text_cut_note(uint64_t file_bytes, uint64_t kept_chars);
// The words of that note ("文件过大（…），只读取了前 N 字") when the text
// ends with it.
std::optional<std::string> direct_text_cut_note_in(std::string_view text);
// A file's size as the lawyer reads it: "200 MB", "1.5 MB", "12 KB".
std::string readable_file_size(uint64_t bytes);

// --- the extraction port -------------------------------------------------------------

// How the pipeline asks for a material's direct text. Shared and stateless.
class MaterialExtractionPort {
public:
    virtual ~MaterialExtractionPort() = default;
    // Options: not short, no audio recognition, mode 1.
    virtual DirectExtractionOutcome read_material_text(const std::filesystem::path& path,
                                                       std::string_view file_name) const = 0;
    virtual DirectExtractionOutcome read_material_text_with_options(const std::filesystem::path& path,
                                                                    std::string_view file_name,
                                                                    uint32_t options) const = 0;
};

// The port over the gate.
class GateExtractionPort final : public MaterialExtractionPort {
public:
    explicit GateExtractionPort(ExtractionGateServices services) : services_(std::move(services)) {}
    DirectExtractionOutcome read_material_text(const std::filesystem::path& path,
                                               std::string_view file_name) const override;
    DirectExtractionOutcome read_material_text_with_options(const std::filesystem::path& path,
                                                            std::string_view file_name,
                                                            uint32_t options) const override;

private:
    ExtractionGateServices services_;
};

}  // namespace qm::materials
