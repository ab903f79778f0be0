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
// margin on top. A page of up to `kWorkerPagePixels` fits in it, enlarged
// for its small print or not.
inline constexpr std::uint64_t kWorkerPageBytes = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kWorkerPagePixels = 9'000'000;  // A4 at 300 dpi: 8.7 million
// A larger page (a 600 dpi scan, a drawing) needs this much more for each
// pixel over that while its pictures are held: on one worker a 600 dpi A4
// picture (34.8 million pixels) peaked 130 MB over a 300 dpi one, and a
// PDF page drawn at 100 million pixels 260 MB over it.
inline constexpr std::uint64_t kLargePageBytesPerPixel = 4;
// The largest page the box takes: pictures over it are refused, PDF pages
// are drawn at a lower resolution to stay within it.
inline constexpr std::uint64_t kLargestPagePixels = 100'000'000;
// The box's own memory besides its workers' pages (115 MB once started,
// the first Tesseract loaded), with a margin.
inline constexpr std::uint64_t kBoxBaseBytes = 160ull * 1024 * 1024;

// What a worker needs while it recognises a page of `pixels` pixels.
std::uint64_t page_need_bytes(std::uint64_t pixels);

struct WorkerChoice {
    int workers = 1;
    // What the box holds at most while its workers recognise pages: its
    // own memory, each worker's share and the large pages' pool.
    std::uint64_t memory_bound_bytes = 0;
    std::uint64_t per_worker_bytes = 0;
    // What pages larger than a worker's share take beyond it, together:
    // room for the largest page the box takes. A large page waits until
    // the pool holds its part, so any mix of pages stays in the bound.
    std::uint64_t large_page_pool_bytes = 0;
    bool limited_by_memory = false;
};

// How many pages the box recognises at once: at most the number asked for
// (`configured`, 0: no number asked), one per processor, and as many as
// fit in three quarters of the memory available at start, its own memory
// and the large pages' pool counted first; always one. Without a reading
// of the available memory only the first two apply.
WorkerChoice choose_workers(int configured, unsigned processors, std::optional<std::uint64_t> available_bytes,
                            std::uint64_t per_worker_bytes = kWorkerPageBytes, std::uint64_t base_bytes = kBoxBaseBytes,
                            std::uint64_t large_page_pool_bytes = page_need_bytes(kLargestPagePixels) -
                                                                  kWorkerPageBytes);

// MemAvailable of /proc/meminfo's text, in bytes.
std::optional<std::uint64_t> memory_available_bytes(std::string_view meminfo);
std::optional<std::uint64_t> memory_available_bytes();

// The bound said in a line: "同时识别 4 页，识别时内存不超过约 1019 MB（每页约 128 MB，
// 更大的页面另从 347 MB 中依次取用）".
std::string worker_bound_text(const WorkerChoice& choice);

std::string box_usage();

std::expected<BoxConfig, std::string> parse_box_arguments(const std::vector<std::string>& args);

// Reads the key from the file named in `config` or else from the
// environment value given; refuses a key file that others may read.
std::expected<std::optional<std::string>, std::string> load_box_key(const BoxConfig& config,
                                                                   std::optional<std::string> environment_value);

}  // namespace qm::ocr_box
