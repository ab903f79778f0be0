// The runtime's reader of streamed chat-completions answers: the bytes are
// cut at a point chosen by the first byte, as a network would cut them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0] % size;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    qm::agent_runtime::ChatTurn turn;
    qm::agent_runtime::SseParser sse([&](std::string_view event) {
        qm::agent_runtime::ChunkPieces pieces;
        (void)qm::agent_runtime::apply_chat_chunk(event, turn, pieces);
    });
    sse.feed(bytes.substr(0, std::min(cut, bytes.size())));
    if (cut < bytes.size()) sse.feed(bytes.substr(cut));
    sse.finish();
    return 0;
}
