// The scan evidence of a PDF: object loading, content reading and the
// picture-coverage walk over whatever bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "documents/pdf/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qm::pdf::pdf_scan_evidence(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
