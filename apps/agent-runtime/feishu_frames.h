// The frames of Feishu's long connection: protocol-buffer messages
// (pbbp2.Frame) carried in binary WebSocket messages. Only the fields the
// channel uses are named; unknown fields are skipped on reading.
#pragma once

#include <algorithm>
#include <chrono>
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

// How a dropped long connection is opened again, as the endpoint answer's
// ClientConfig gives it: `count` attempts in a row (negative: no limit), the
// first after a random pause of up to `nonce_seconds` (so that clients do
// not all come back at once), each later one after a pause doubling from one
// second up to `interval_seconds`.
struct FeishuReconnectPolicy {
    std::int64_t count = -1;
    std::int64_t interval_seconds = 120;
    std::int64_t nonce_seconds = 30;
};

// The pause before attempt `attempt` (0 the first); `fraction` in [0, 1)
// picks the first pause's share of the nonce.
inline std::chrono::milliseconds feishu_reconnect_delay(const FeishuReconnectPolicy& policy, std::int64_t attempt,
                                                        double fraction) {
    using std::chrono::milliseconds;
    if (attempt <= 0) {
        const auto nonce_ms = std::clamp<std::int64_t>(policy.nonce_seconds, 0, 3600) * 1000;
        return milliseconds(static_cast<std::int64_t>(static_cast<double>(nonce_ms) * std::clamp(fraction, 0.0, 1.0)));
    }
    const std::int64_t cap = std::clamp<std::int64_t>(policy.interval_seconds, 1, 3600);
    const std::int64_t doubled = attempt > 12 ? cap : std::int64_t{1} << (attempt - 1);
    return milliseconds(std::min(doubled, cap) * 1000);
}

}  // namespace qm::agent_runtime
