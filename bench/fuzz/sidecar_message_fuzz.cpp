// The program's decoder of the runtime's lines: any bytes must give a message
// or a refusal, never a crash; a decoded message must read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/agent_protocol/message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    namespace ap = qm::agent_protocol;
    if (auto m = ap::decode_sidecar_message(line)) {
        (void)ap::check_sidecar_reply(*m, "r");
        auto again = ap::decode_sidecar_message(ap::encode_sidecar_message(*m));
        if (!again || again->index() != m->index()) __builtin_trap();
    }
    if (auto d = ap::decode_direct_sidecar_message(line)) (void)ap::check_direct_sidecar_reply(*d, "r");
    return 0;
}
