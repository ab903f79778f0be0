// The box's command line and its key. The key comes from a file only its
// owner can read, or from the environment; never from the command line,
// where every user of the machine could see it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ocr_box {

inline constexpr const char* kKeyEnvironmentVariable = "QUILLMARK_OCR_BOX_KEY";

struct BoxConfig {
    std::string host = "127.0.0.1";
    int port = 8893;
    std::optional<std::string> key_file;
    std::optional<std::string> key;  // filled by load_box_key
    int workers = 0;                 // 0: one per processor; at most this many, memory allowing
    std::string languages = "chi_sim";
    std::string tessdata;
    int psm = 4;  // one column of lines of any size: keeps the reading order of forms and chats
    // Seconds without work after which a worker releases its Tesseract.
    int idle_release_secs = 60;
    // The program that started the box as its companion: the box ends
    // when that process ends, however it ends.
    std::optional<int> parent_pid;
    bool help = false;
};

// What one worker needs while it recognises a scanned A4 page at 300 dpi:
// its own Tesseract with the Chinese model and the page's pictures. Measured
// with bench/ocr_box_memory.sh (peak resident size per added worker, 90 MB
// on one-page files and 107 MB with 15 workers on two-page files), with a
// margin on top.
inline constexpr std::uint64_t kWorkerPageBytes = 128ull * 1024 * 1024;
// The box's own memory besides its workers' pages (115 MB once started,
// the first Tesseract loaded), with a margin.
inline constexpr std::uint64_t kBoxBaseBytes = 160ull * 1024 * 1024;

struct WorkerChoice {
    int workers = 1;
    // What the box holds at most while its workers recognise pages.
    std::uint64_t memory_bound_bytes = 0;
    std::uint64_t per_worker_bytes = 0;
    bool limited_by_memory = false;
};

// How many pages the box recognises at once: at most the number asked for
// (`configured`, 0: no number asked), one per processor, and as many as
// fit in three quarters of the memory available at start, its own memory
// counted first; always one. Without a reading of the available memory
// only the first two apply.
WorkerChoice choose_workers(int configured, unsigned processors, std::optional<std::uint64_t> available_bytes,
                            std::uint64_t per_worker_bytes = kWorkerPageBytes, std::uint64_t base_bytes = kBoxBaseBytes);

// MemAvailable of /proc/meminfo's text, in bytes.
std::optional<std::uint64_t> memory_available_bytes(std::string_view meminfo);
std::optional<std::uint64_t> memory_available_bytes();

// The bound said in a line: "同时识别 4 页，识别时内存不超过约 672 MB（每页约 128 MB）".
std::string worker_bound_text(const WorkerChoice& choice);

std::string box_usage();

std::expected<BoxConfig, std::string> parse_box_arguments(const std::vector<std::string>& args);

// Reads the key from the file named in `config` or else from the
// environment value given; refuses a key file that others may read.
std::expected<std::optional<std::string>, std::string> load_box_key(const BoxConfig& config,
                                                                   std::optional<std::string> environment_value);

}  // namespace qm::ocr_box
