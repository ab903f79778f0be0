// HTML tables, the Markdown clean-up and the removal of repeated watermarks
// over what recognition engines return.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "case/ocr/text_cleanup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto compacted = qm::ocr::compact_html_tables(text);
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("<table") == std::string::npos && (compacted.changed || compacted.text != text)) {
        __builtin_trap();  // text without tables must come back unchanged
    }
    (void)qm::ocr::html_cell_text(text);
    (void)qm::ocr::sanitize_ocr_markdown(text);
    (void)qm::ocr::assess_ocr_text_quality(text);
    (void)qm::ocr::fold_repeated_tokens(text);
    const std::string cleaned = qm::ocr::remove_repeated_watermarks(text);
    if (qm::ocr::remove_repeated_watermarks(cleaned).size() > cleaned.size() + 64 * 1024) __builtin_trap();
    return 0;
}
