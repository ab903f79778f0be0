// The box's HTTP interface: health, the model list, file recognition, and
// the refusal of transcription.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recognizer.h"

namespace qm::ocr_box {

// The name /health gives, by which the program knows the box is ours.
inline constexpr std::string_view kBoxServiceName = "quillmark-ocr-box";
inline constexpr std::string_view kNoTranscriptionText = "本机识别盒不提供录音转写";

struct BoxOptions {
    std::string host = "127.0.0.1";
    int port = 8893;  // 0: any free port
    std::optional<std::string> key;
    std::uint64_t max_upload_bytes = 200ull * 1024 * 1024;
    int max_pages = 2000;
    int default_max_wait_secs = 120;  // when the request names no wait
    int max_wait_cap_secs = 3600;
    std::size_t max_waiting_jobs = 16;
    int queue_retry_after_secs = 30;
    std::filesystem::path temp_dir;  // a private folder of the box's own
    // The memory the box holds at most while it recognises, said by /health
    // (0: not said), and the same in a line for the settings.
    std::uint64_t memory_bound_bytes = 0;
    std::string worker_bound_text;
    std::function<void(std::string_view line)> log;
};

// Loopback addresses: 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// On a loopback address every route is served; on any other only the
// upload with the key, the model list and the health check.
bool route_served(std::string_view path, bool remote_address);

class BoxServer {
public:
    BoxServer(BoxOptions options, Recognizer& recognizer);
    ~BoxServer();
    // Binds the address; the port actually bound, or a text.
    std::expected<int, std::string> bind();
    // Serves until stop().
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::ocr_box
