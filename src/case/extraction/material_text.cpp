/*
 * Turns a material's file into plain text, or reports that it has to go to recognition instead.
 * The caller gives a kind, or a file name from which the kind is worked out, and each readable
 * kind has its own reader. Plain and delimited text share a bounded read that tells whether the
 * file was longer; Word, Excel and PDF files go through their own parsers. The need for
 * recognition travels as an error with one fixed text, which the classifying function turns back
 * into an ordinary outcome. For PDFs a further test decides whether the embedded text is good
 * enough to replace recognition.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "case/materials/candidate_text.h"
#include "case/materials/regular_file.h"

namespace qm::extraction {
namespace fs = std::filesystem;

namespace {

// The readers return this as their error, and `classify_and_extract_material_text` recognises it
// by comparing the text. Adding detail to it at any return would turn a request for recognition
// into a plain failure.
const std::string kNeedsOcrText(kNeedsOcr);

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Up to `limit` bytes of the file, and whether more followed.
struct Prefix {
    std::string bytes;
    // Set only when at least one byte lay beyond the limit; a file of exactly `limit` bytes is
    // whole.
    bool cut = false;
};

// Asks for one byte more than the limit: if it arrives, the file is longer, and the extra byte is
// dropped again. Capping the limit at SIZE_MAX - 1 keeps the added one from wrapping round to
// zero.
std::expected<Prefix, std::string> read_prefix(const fs::path& path, std::uint64_t limit) {
    // A material's name may by now stand for a pipe: the read never waits.
    auto bytes = materials::read_regular_file_prefix(
        path, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1) + 1));
    if (!bytes) {
        const auto& e = bytes.error();
        // A non-zero system code is shown as the system's message; otherwise the reader's own text
        // is used.
        return std::unexpected("读文件失败: " + (e.os_code != 0 ? system_error_text(e.os_code) : e.text()));
    }
    Prefix out;
    out.bytes = std::move(*bytes);
    if (out.bytes.size() > limit) {
        out.bytes.resize(static_cast<std::size_t>(limit));
        out.cut = true;
    }
    return out;
}

// The valid UTF-8 prefix of a cut text: an unfinished last sequence is
// dropped; an invalid sequence anywhere gives none.
std::optional<std::string_view> valid_prefix_of_cut(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        if (!step.valid) {
            // An unfinished sequence at the very end is only the cut.
            const std::size_t rest = text.size() - pos;
            const auto lead = static_cast<unsigned char>(text[pos]);
            // The lead byte announces the length of its sequence. A byte below 0xC0 gives 1, which
            // can never count as unfinished.
            const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            // Fills the missing places with 0x80 and asks whether that would be valid. E4 B8 at
            // the end needs three bytes and becomes E4 B8 80, a real character, so the two bytes
            // are dropped as a result of the cut.
            if (need > 1 && rest < need && core::is_valid_utf8(std::string(text.substr(pos)) + std::string(need - rest, '\x80')))
                return text.substr(0, pos);
            return std::nullopt;
        }
        pos += step.length;
    }
    return text;
}

// A file within the limit is passed on unchanged, even when empty. Bytes that are not UTF-8 are an
// error in either branch, so no replacement characters slip into the text.
std::expected<ExtractedText, std::string> read_direct(const fs::path& path) {
    auto prefix = read_prefix(path, kMaxDirectTextBytes);
    if (!prefix) return std::unexpected(std::move(prefix).error());
    std::string_view text = prefix->bytes;
    if (!prefix->cut) {
        if (!core::is_valid_utf8(text)) return std::unexpected(std::string("读文件失败: stream did not contain valid UTF-8"));
        return ExtractedText{std::move(prefix->bytes), "read_direct", std::nullopt, false};
    }
    // A file above the limit is cut at its last line end inside it, like a
    // large table, and says so on a last line of its own; the text with that
    // line stays within the limit, so that it is read as a whole wherever
    // recognised texts are read.
    text = text.substr(0, kMaxDirectTextBytes - kDirectTextNoteRoom);
    // Cutting at a line feed also ends on a whole character. Without one in the window the cut may
    // fall inside a character, which is why the tail is checked next.
    if (const auto lf = text.rfind('\n'); lf != std::string_view::npos) text = text.substr(0, lf);
    auto valid = valid_prefix_of_cut(text);
    if (!valid) return std::unexpected(std::string("读文件失败: stream did not contain valid UTF-8"));
    std::error_code ec;
    // The size is asked for only to be named in the note; if that fails, the number of bytes read
    // takes its place.
    const std::uint64_t file_bytes = fs::file_size(path, ec);
    std::string out(*valid);
    out += "\n\n" + materials::direct_text_cut_note(ec ? prefix->bytes.size() : file_bytes, core::count_scalars(*valid)) + "\n";
    return ExtractedText{std::move(out), "read_direct", std::nullopt, false};
}

// Bytes read from a delimited file at most, 4 MiB; what lies beyond is never looked at.
constexpr std::uint64_t kCsvWindow = 4ull * 1024 * 1024;
// Second limit beside the byte window, for files with very many short lines. Reaching either one
// adds the closing note.
constexpr std::size_t kCsvMaxLines = 50'000;

// The length of 4 includes the dot. Any other extension makes the comma the delimiter.
bool extension_is_tsv(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() != 4) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return lower(ext[1]) == 't' && lower(ext[2]) == 's' && lower(ext[3]) == 'v';
}

// Returns the table as raw text, not as parsed cells; the delimiter is needed only to count cells
// for the note. Two things can shorten the text, the byte window and the line limit, and both end
// in that same note.
std::expected<ExtractedText, std::string> read_delimited(const fs::path& path) {
    auto prefix = read_prefix(path, kCsvWindow);
    if (!prefix) return std::unexpected(std::move(prefix).error());
    const char delimiter = extension_is_tsv(path) ? '\t' : ',';
    std::string_view text = prefix->bytes;
    bool cut = prefix->cut;
    if (text.size() >= 2 || cut) {
        // These are the two UTF-16 byte order marks. Neither can occur in valid UTF-8, so such a
        // file is turned down before any decoding.
        if (text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF')))
            return std::unexpected(std::string("csv_encoding_unsupported"));
        // Drops the UTF-8 byte order mark, which would otherwise stick to the first cell.
        if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    }
    if (!cut) {
        if (!core::is_valid_utf8(text)) return std::unexpected(std::string("csv_encoding_unsupported"));
    } else {
        // Gives up the last, probably incomplete row, so that half a row is neither shown nor
        // counted.
        if (const auto lf = text.rfind('\n'); lf != std::string_view::npos) text = text.substr(0, lf);
        auto valid = valid_prefix_of_cut(text);
        if (!valid) return std::unexpected(std::string("csv_encoding_unsupported"));
        text = *valid;
    }
    // Lines end at a line feed; a carriage return before it belongs to the end.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    bool over = false;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lines.size() == kCsvMaxLines) {
            over = true;
            break;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    std::string out;
    // Past the line limit the text is rebuilt from the kept lines, which have lost their carriage
    // returns. Otherwise it is copied as it stands, carriage returns included.
    if (over) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out += '\n';
            out += lines[i];
        }
        cut = true;
    } else {
        out = std::string(text);
    }
    if (cut) {
        // A line has one cell more than it has delimiters, so "a,b,c" counts 3. Lines of nothing
        // but whitespace add none.
        std::uint64_t cells = 0;
        for (const auto line : lines) {
            if (core::trim_unicode_whitespace(line).empty()) continue;
            cells += static_cast<std::uint64_t>(std::count(line.begin(), line.end(), delimiter)) + 1;
        }
        out += fmt::format("\n\n〔只读到前 {} 个单元格〕\n", cells);
    }
    return ExtractedText{std::move(out), "csv_direct", std::nullopt, false};
}

bool has_visible(std::string_view text) { return !core::trim_unicode_whitespace(text).empty(); }


bool path_is_utf8(const fs::path& path) { return core::is_valid_utf8(path.native()); }

// The order of the tests matters: a document holding only pictures has no visible text, so the
// completeness test would refuse it outright if it came before the one that sends it to
// recognition.
std::expected<ExtractedText, std::string> read_docx(const fs::path& path) {
    if (!path_is_utf8(path)) return std::unexpected("路径含非 UTF-8 字符: " + core::to_valid_utf8_lossy(path.native()));
    auto doc = extract_docx_text(path);
    if (!doc) return std::unexpected("DOCX 原生抽取失败: " + doc.error());
    if (picture_only_docx_pictures(*doc)) return std::unexpected(kNeedsOcrText);
    if (doc->incomplete_any || !has_visible(doc->full_text))
        return std::unexpected(std::string("DOCX 原生抽取不完整，已拒绝把正文碎片交给 AI"));
    return ExtractedText{std::move(doc->full_text), "docx-native", std::nullopt, false};
}

// A workbook that cannot be parsed and one read only in part both go to recognition, so no partial
// table is handed on as complete. Only the parse failure is logged, as its reason would otherwise
// be lost.
std::expected<ExtractedText, std::string> read_workbook(const fs::path& path, bool xlsx) {
    if (!path_is_utf8(path)) return std::unexpected("路径含非 UTF-8 字符: " + core::to_valid_utf8_lossy(path.native()));
    auto outcome = xlsx ? read_xlsx_text(path) : read_xls_workbook_text(path);
    if (!outcome) {
        base::append_diagnostic_log_line((xlsx ? "[extractor] xlsx 本地解析失败,落 MinerU: "
                                               : "[extractor] xls 本地解析失败,落 MinerU: ") +
                                         outcome.error());
        return std::unexpected(kNeedsOcrText);
    }
    if (outcome->completeness == SpreadsheetCompleteness::incomplete) return std::unexpected(kNeedsOcrText);
    return ExtractedText{std::move(outcome->text), xlsx ? "xlsx-native" : "xls-native", std::nullopt, false};
}

// Prefers the inspection, which classifies the pages as well as reading them; the plain page texts
// are used only when it fails. Both ways end in text with a page count or in the request for
// recognition.
std::expected<ExtractedText, std::string> read_pdf(const fs::path& path, const ExtractorOptions& options) {
    auto inspected = pdf::inspect_pdf(path);
    if (inspected) {
        if (inspected->garbage_text) return std::unexpected(kNeedsOcrText);
        if (inspected->kind == pdf::PdfClass::scanned || inspected->kind == pdf::PdfClass::image_based)
            return std::unexpected(kNeedsOcrText);
        // One scanned page is enough to send the whole file on. A mixed file that lists no such
        // page carries on with its text layer.
        if (inspected->kind == pdf::PdfClass::mixed && !inspected->pages_needing_ocr.empty()) {
            base::append_diagnostic_log_line(fmt::format("[pdf] Mixed PDF 共 {} 页,其中 {} 页是扫描页,转入识别（文字页仍用文字层）",
                                                         inspected->page_count,
                                                         inspected->pages_needing_ocr.size()));
            return std::unexpected(kNeedsOcrText);
        }
        // Missing markdown counts as empty text, which then fails the usability test unless the
        // text is known to be drawn.
        std::string text = inspected->markdown.value_or(std::string());
        const std::uint32_t pages = std::max<std::uint32_t>(inspected->page_count, 1);
        // Text drawn as text is what the page shows, however short: a
        // recognition could only give it back worse.
        if (!inspected->text_drawn &&
            !text_layer_is_usable(text, pdf_bytes_per_page(path, pages), options.clean_text_layer))
            return std::unexpected(kNeedsOcrText);
        // Rebuilds the text page by page when it should show page breaks but has no markers. Blank
        // pages stay in the list so that positions still match page numbers. With fewer than two
        // pages of visible text the markdown is kept.
        if (pages >= 2 && !materials::has_page_markers(text)) {
            std::vector<std::string> page_texts;
            std::size_t non_blank = 0;
            for (const auto& p : inspected->pages) {
                page_texts.push_back(p.text);
                if (has_visible(p.text)) ++non_blank;
            }
            if (non_blank >= 2) text = pdf::join_pages_with_markers(page_texts);
        }
        return ExtractedText{std::move(text), "pdf-inspector", pages, inspected->text_drawn};
    }
    // The inspection could not read the file: the page texts alone.
    auto texts = pdf::pdf_page_texts(path);
    if (!texts) return std::unexpected(kNeedsOcrText);
    std::string text = pdf::join_pages_with_markers(*texts);
    // The pages read are the page count.
    const auto pages = static_cast<std::uint32_t>(std::max<std::size_t>(texts->size(), 1));
    // Nothing here tells whether the text was drawn, so this way always has to pass the usability
    // test.
    if (!text_layer_is_usable(text, pdf_bytes_per_page(path, pages), options.clean_text_layer))
        return std::unexpected(kNeedsOcrText);
    return ExtractedText{std::move(text), "pdftotext", pages, false};
}

// Covers Extension A, the main block and the compatibility ideographs. Han characters beyond
// U+FFFF are left out, so they count as letters below but not as Han.
bool is_han(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

}  // namespace

// Decides by converting the character and looking at its place in the code table, which orders the
// common characters first: 中 becomes D6D0 and lies within level 1.
bool is_gb2312_level1_hanzi(char32_t c) {
    // Also guarantees that the character fits a single UTF-16 unit, which the conversion below
    // relies on.
    if (c < 0x4E00 || c > 0x9FFF) return false;
    // A converter keeps state between calls, so each thread opens its own, once. If opening fails,
    // the null is kept and every character on that thread counts as not level 1.
    thread_local UConverter* converter = [] {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* conv = ucnv_open("GB2312", &status);
        return U_SUCCESS(status) ? conv : nullptr;
    }();
    if (!converter) return false;
    const UChar in[1] = {static_cast<UChar>(c)};
    char out[8];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter);
    // ICU would otherwise write a substitute for a character the set lacks, and that could pass
    // for a real code. With this callback the conversion fails instead.
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(converter, out, sizeof out, in, 1, &status);
    if (U_FAILURE(status) || n != 2) return false;
    const auto hi = static_cast<unsigned char>(out[0]), lo = static_cast<unsigned char>(out[1]);
    // Level 1: rows 16 to 55 (0xB0A1 to 0xD7F9).
    const unsigned code = hi << 8 | lo;
    // The range alone would admit pairs with an impossible second byte, such as B120, so the low
    // byte is checked separately.
    return code >= 0xB0A1 && code <= 0xD7F9 && lo >= 0xA1 && lo <= 0xFE;
}

// Judges a cleaned copy; the caller's text is not altered. Under 200 characters it always fails.
// Above that, a sufficient share of Han among the letters passes, and a file with few bytes per
// page gets a second, milder test.
bool text_layer_is_usable(std::string_view text, std::optional<std::uint64_t> bytes_per_page,
                          const TextLayerCleanup& cleanup) {
    const std::string cleaned = cleanup ? cleanup(text) : std::string(text);
    const std::string_view trimmed = core::trim_unicode_whitespace(cleaned);
    if (core::count_scalars(trimmed) < 200) return false;
    std::size_t letters = 0, han = 0, level1 = 0;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const auto step = core::decode_utf8_at(trimmed, pos);
        // Advances at least one byte, so a sequence reported with length 0 cannot hold the loop in
        // place.
        pos += std::max<std::size_t>(step.length, 1);
        const char32_t c = step.scalar;
        const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Han characters are alphabetic in Unicode, so `letters` includes them and the later ratio
        // is a true share. Digits and punctuation count on neither side.
        if (ascii_letter || (c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c)))) ++letters;
        if (is_han(c)) {
            ++han;
            if (is_gb2312_level1_hanzi(c)) ++level1;
        }
    }
    // With 300 letters, 90 Han characters are enough. The test for letters keeps a page of nothing
    // but digits from passing as 0 out of 0.
    if (letters > 0 && static_cast<double>(han) >= 0.3 * static_cast<double>(letters)) return true;
    // Many bytes per page suggest page images, so the milder test is kept for small pages. There
    // 10 Han characters pass if 5 of them are level 1, as wrongly mapped text tends to hit rare
    // ones. An unknown size gets no second chance.
    if (bytes_per_page && *bytes_per_page < 100'000) return han >= 8 && level1 * 2 >= han;
    return false;
}

// No value means the size could not be read, which leaves only the stricter test above. A page
// count of 0 is taken as 1 to avoid dividing by zero.
std::optional<std::uint64_t> pdf_bytes_per_page(const fs::path& path, std::uint64_t page_count) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size / std::max<std::uint64_t>(page_count, 1);
}

// Compares as written, so the caller has to pass a lower-case name: "a.MP3" gives false.
bool is_audio_file_name(std::string_view name) {
    for (const std::string_view ext : {".mp3", ".m4a", ".wav", ".aac", ".flac", ".ogg", ".opus", ".wma", ".amr",
                                       ".aiff", ".aif", ".caf"})
        if (name.ends_with(ext)) return true;
    return false;
}

// Trusts the kind it is given and does not look at the name. Kinds that need recognition or
// transcription are answered without touching the file, so a missing picture gives the same reply
// as an existing one.
std::expected<ExtractedText, std::string> extract_material_text(const fs::path& path, MaterialTextKind kind,
                                                                const ExtractorOptions& options) {
    using K = MaterialTextKind;
    switch (kind) {
        case K::PlainText: return read_direct(path);
        case K::DelimitedTable: return read_delimited(path);
        case K::WordDocument: return read_docx(path);
        case K::ExcelWorkbook: return read_workbook(path, true);
        case K::LegacyExcelWorkbook: return read_workbook(path, false);
        case K::PdfDocument: return read_pdf(path, options);
        // A legacy .doc, .rtf or .odt, a presentation and a picture go to
        // recognition whole, without the file being opened here.
        case K::OtherWordProcessor:
        case K::Presentation:
        case K::ImageFile: return std::unexpected(kNeedsOcrText);
        case K::AudioFile: return std::unexpected(std::string("录音需要先转录为文字"));
        case K::OtherFormat: break;
    }
    return std::unexpected(std::string("不支持的格式"));
}

// Takes the kind from `file_name` alone, which may differ from the name in `path`. Of a successful
// reading only the text is kept; the reader's name and the page count are dropped.
std::expected<TextRouting, std::string> classify_and_extract_material_text(const fs::path& path,
                                                                           std::string_view file_name,
                                                                           const ExtractorOptions& options) {
    std::string lower(file_name);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto kind = materials::classify_text_file_extension(lower);
    switch (kind) {
        case MaterialTextKind::ImageFile: return TextRouting{TextRouting::Kind::NeedsOcr, {}};
        case MaterialTextKind::AudioFile: return TextRouting{TextRouting::Kind::Audio, {}};
        case MaterialTextKind::OtherFormat: return TextRouting{TextRouting::Kind::Unsupported, {}};
        default: break;
    }
    auto got = extract_material_text(path, kind, options);
    if (got) return TextRouting{TextRouting::Kind::Text, std::move(got->text)};
    // This one error becomes an outcome; any other, such as an unreadable file or an incomplete
    // document, goes back to the caller as an error.
    if (got.error() == kNeedsOcr) return TextRouting{TextRouting::Kind::NeedsOcr, {}};
    return std::unexpected(std::move(got).error());
}

std::expected<ExtractedText, std::string> MaterialTextExtractor::extract_material_text(
    const fs::path& path, materials::MaterialFormatClass kind) const {
    // The namespace is needed: inside the class the bare name finds this member and hides the free
    // function.
    return extraction::extract_material_text(path, kind, options_);
}

}  // namespace qm::extraction
