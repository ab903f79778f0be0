// Helpers shared by the launcher's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::agent_runtime::detail {

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A text with every byte overwritten before it is released.
struct WipedString {
    std::string value;
    ~WipedString() { std::fill(value.begin(), value.end(), '\0'); }
};

}  // namespace qm::agent_runtime::detail

namespace qm::agent_runtime {
std::string handshake_timeout_text(std::chrono::milliseconds limit);
}
