#include <poppler-document.h>
#include <poppler-page.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>

#include "documents/pdf/pdf.h"
#include "documents/pdf/poppler_support.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::pdf {
namespace {

const std::string kDamaged = "这份 PDF 已损坏或无法打开。";
const std::string kLocked = "这份 PDF 设有打开密码，无法读取。";

struct Opened {
    std::unique_ptr<poppler::document> doc;
};

// `bytes`, when given, are the file's whole content; they must outlive the
// document.
std::expected<Opened, OpenError> open_document(const std::filesystem::path& path,
                                               const std::string* bytes = nullptr) {
    quiet_poppler();
    try {
        Opened out;
        out.doc.reset(bytes ? poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size()))
                            : poppler::document::load_from_file(path.string()));
        if (!out.doc) return std::unexpected(OpenError{OpenFailure::unreadable, kDamaged});
        if (out.doc->is_locked()) return std::unexpected(OpenError{OpenFailure::locked, kLocked});
        return out;
    } catch (const std::exception&) {
        return std::unexpected(OpenError{OpenFailure::unreadable, kDamaged});
    }
}

// Up to this size a file's text is read from a copy in memory, read before
// the library lock is taken: the library reads a file a few hundred bytes
// at a time, and those reads would otherwise hold every other PDF waiting.
// Larger files (mostly scans, whose pictures the text never needs) are read
// by the library itself, so that a few at once hold little memory.
constexpr std::uintmax_t kReadAheadLimit = 8u << 20;

// The whole file, or nothing when it is larger than the limit or cannot be
// read (then the library opens the file itself and tells what is wrong).
std::optional<std::string> read_ahead(const std::filesystem::path& path) {
    // Anything but a regular file (a named pipe could block the open) is
    // left to the library, as before.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uintmax_t>(size) > kReadAheadLimit) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size) || in.gcount() != size) return std::nullopt;
    // A file that grew since its size was taken is read by the library.
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return bytes;
}

// One code point of UTF-8 at `i`; invalid bytes give U+FFFD and one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        if (!cont(i + k)) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

bool is_junk(char32_t c) {
    if (c == 0xFFFD || c == 0xFFFE || c == 0xFFFF) return true;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // controls (white space is counted apart)
    if (c >= 0xE000 && c <= 0xF8FF) return true;             // private use
    if (c >= 0x40000 && c <= 0xDFFFF) return true;           // planes without assignments
    if (c >= 0xF0000) return true;                           // supplementary private use
    return false;
}

std::size_t visible_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();)
        if (!core::is_unicode_whitespace(next_code_point(text, i))) ++n;
    return n;
}

std::size_t junk_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (!core::is_unicode_whitespace(c) && is_junk(c)) ++n;
    }
    return n;
}

enum class SpacingClass { other, cjk, digit };

SpacingClass spacing_class(char32_t c) {
    if ((c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19)) return SpacingClass::digit;
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x2FFFF) || (c >= 0x3001 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF65))
        return SpacingClass::cjk;
    return SpacingClass::other;
}

}  // namespace

std::string join_layout_spacing(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    SpacingClass before = SpacingClass::other;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '\t') {
            std::size_t end = i;
            while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
            SpacingClass after = SpacingClass::other;
            if (end < text.size()) {
                std::size_t k = end;
                after = spacing_class(next_code_point(text, k));
            }
            const bool join = (before == SpacingClass::cjk && after == SpacingClass::digit) ||
                              (before == SpacingClass::digit && after == SpacingClass::cjk);
            if (!join) out.append(text.substr(i, end - i));
            before = SpacingClass::other;
            i = end;
            continue;
        }
        const std::size_t start = i;
        before = spacing_class(next_code_point(text, i));
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::recursive_mutex& pdf_library_lock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;  // never destroyed: threads may outlive exit
    return *lock;
}

std::expected<void, OpenError> check_pdf_opens(const std::filesystem::path& path) {
    std::lock_guard lock(pdf_library_lock());
    auto doc = open_document(path);
    if (!doc) return std::unexpected(std::move(doc).error());
    return {};
}

std::expected<int, std::string> pdf_page_count(const std::filesystem::path& path) {
    std::lock_guard lock(pdf_library_lock());
    auto doc = open_document(path);
    if (!doc) return std::unexpected("PDF 打开失败:" + doc.error().reason);
    try {
        return doc->doc->pages();
    } catch (const std::exception&) {
        return std::unexpected("PDF 打开失败:" + kDamaged);
    }
}

std::expected<std::vector<std::string>, OpenError> pdf_page_texts(const std::filesystem::path& path) {
    const std::optional<std::string> bytes = read_ahead(path);
    // Only the library's own work holds the lock: the reading before it and
    // the conversion of the texts after it run beside other PDFs.
    std::vector<poppler::ustring> texts;
    {
        std::lock_guard lock(pdf_library_lock());
        auto doc = open_document(path, bytes ? &*bytes : nullptr);
        if (!doc) return std::unexpected(std::move(doc).error());
        int pages = 0;
        try {
            pages = doc->doc->pages();
        } catch (const std::exception&) {
            return std::unexpected(OpenError{OpenFailure::unreadable, kDamaged});
        }
        texts.reserve(static_cast<std::size_t>(std::max(pages, 0)));
        for (int i = 0; i < pages; ++i) {
            try {
                std::unique_ptr<poppler::page> page(doc->doc->create_page(i));
                texts.push_back(page ? page->text() : poppler::ustring());
            } catch (const std::exception&) {
                texts.emplace_back();
            }
        }
    }
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const poppler::ustring& text : texts) out.push_back(text.empty() ? std::string() : join_layout_spacing(utf8_of(text)));
    return out;
}

std::string page_marker(std::uint32_t page) { return fmt::format("--- 第 {} 页 ---", page); }

std::string join_pages_with_markers(const std::vector<std::string>& page_texts) {
    std::string out;
    for (std::size_t i = 0; i < page_texts.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += page_marker(static_cast<std::uint32_t>(i + 1));
        out += "\n\n";
        std::string_view text = page_texts[i];
        // Poppler ends a page with a form feed and line ends; the marker
        // already separates pages.
        text = core::trim_chars_end(text, {"\f", "\n", "\r", " "});
        out += text;
    }
    return out;
}

bool text_looks_garbled(std::string_view text) {
    std::size_t visible = 0, junk = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (core::is_unicode_whitespace(c)) continue;
        ++visible;
        if (is_junk(c)) ++junk;
    }
    return visible >= 20 && junk * 10 >= visible * 3;
}

bool page_text_stands_for_page(const PageCoverage& coverage, std::string_view text) {
    return coverage.measured && !coverage.scanned() && coverage.visible_text && visible_chars(text) >= kMinPageTextChars &&
           !text_looks_garbled(text);
}

bool page_text_is_drawn(const PageCoverage& coverage, std::string_view text) {
    if (!coverage.measured || coverage.scanned() || !coverage.visible_text) return false;
    const std::size_t visible = visible_chars(text);
    return visible > 0 && junk_chars(text) * 10 < visible * 3;
}

std::expected<PdfInspection, OpenError> inspect_pdf(const std::filesystem::path& path) {
    auto texts = pdf_page_texts(path);
    if (!texts) return std::unexpected(std::move(texts).error());
    PdfInspection out;
    out.page_count = static_cast<std::uint32_t>(texts->size());
    auto coverage = CoverageDocument::load_file(path);
    const bool measured = coverage && coverage->page_count() == out.page_count;

    std::size_t with_content = 0, scans = 0;
    bool any_text = false;
    std::string all_text;
    for (std::uint32_t i = 0; i < out.page_count; ++i) {
        PageInspection page;
        page.text = std::move((*texts)[i]);
        page.visible = visible_chars(page.text);
        if (measured) page.coverage = coverage->measure_page(i + 1, {}, false);
        const bool thin = page.visible < kMinPageTextChars;
        // Without a measurement a page of too little text goes to OCR: that
        // costs a recognition, where trusting it would lose the page.
        const bool pictured = !measured || (page.coverage.measured && page.coverage.covered_fraction >= 0.1);
        page.needs_ocr = thin && pictured;
        page.drawn = measured && page_text_is_drawn(page.coverage, page.text);
        if (page.visible > 0) any_text = true;
        if (page.needs_ocr) {
            out.pages_needing_ocr.push_back(i + 1);
            if (page.coverage.scanned() || !measured) ++scans;
        }
        if (page.needs_ocr || !thin) ++with_content;
        all_text += page.text;
        all_text += '\n';
        out.pages.push_back(std::move(page));
    }
    out.garbage_text = text_looks_garbled(all_text);
    if (any_text) {
        std::vector<std::string> page_texts;
        page_texts.reserve(out.pages.size());
        for (const auto& p : out.pages) page_texts.push_back(p.text);
        out.markdown = join_pages_with_markers(page_texts);
    }
    const std::size_t needing = out.pages_needing_ocr.size();
    out.text_drawn = any_text && needing == 0 && !out.garbage_text &&
                     std::all_of(out.pages.begin(), out.pages.end(),
                                 [](const PageInspection& p) { return p.visible == 0 || p.drawn; });
    if (needing == 0) {
        out.kind = PdfClass::text_based;
    } else if (needing == with_content) {
        out.kind = scans * 2 >= needing ? PdfClass::scanned : PdfClass::image_based;
    } else {
        out.kind = PdfClass::mixed;
    }
    return out;
}

}  // namespace qm::pdf
