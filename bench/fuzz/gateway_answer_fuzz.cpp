// Answers of the user's recognition box: the payload, its reason code and
// the page markers of one chunk.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "case/ocr/gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)qm::ocr::gateway_reason(body);
    auto payload = qm::ocr::parse_gateway_payload(body);
    if (!payload) return 0;
    const std::int32_t first = 33, last = 64;
    auto chunk = qm::ocr::mark_chunk_pages(payload->text, first, last, payload->failed_pages);
    for (auto p : chunk.failed_pages)
        if (p < first || p > last) __builtin_trap();  // failed pages stay inside the chunk
    std::set<std::int32_t> covered, failed;
    qm::ocr::record_chunk_coverage(covered, failed, chunk, first, last);
    for (auto p : covered)
        if (p < first || p > last) __builtin_trap();
    (void)qm::ocr::failed_pages_notice(failed);
    return 0;
}
