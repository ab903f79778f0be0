// The runtime's decoder of the host's lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/agent_protocol/credential_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)qm::agent_protocol::decode_host_line(line);
    return 0;
}
