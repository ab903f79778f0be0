// The frames of Feishu's long connection: protocol-buffer messages
// (pbbp2.Frame) carried in binary WebSocket messages. Only the fields the
// channel uses are named; unknown fields are skipped on reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::agent_runtime {

struct FeishuFrame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int32_t service = 0;
    std::int32_t method = 0;  // 0 control (ping, pong), 1 data (events, card clicks)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload_encoding;
    std::string payload_type;
    std::string payload;
    std::string log_id_new;

    std::string header(std::string_view key) const {
        for (const auto& [k, v] : headers) {
            if (k == key) return v;
        }
        return {};
    }
};

inline constexpr std::int32_t kFrameControl = 0;
inline constexpr std::int32_t kFrameData = 1;

std::string encode_feishu_frame(const FeishuFrame& frame);
// Nothing when the bytes are not a well-formed frame.
std::optional<FeishuFrame> decode_feishu_frame(std::string_view bytes);

}  // namespace qm::agent_runtime
