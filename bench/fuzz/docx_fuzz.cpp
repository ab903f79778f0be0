// The Word reader over arbitrary packages: ZIP, relationships, XML parts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "case/extraction/extraction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qm::extraction::extract_docx_package_bytes(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
