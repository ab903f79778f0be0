// The box's command line and its key. The key comes from a file only its
// owner can read, or from the environment; never from the command line,
// where every user of the machine could see it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::ocr_box {

inline constexpr const char* kKeyEnvironmentVariable = "QUILLMARK_OCR_BOX_KEY";

struct BoxConfig {
    std::string host = "127.0.0.1";
    int port = 8893;
    std::optional<std::string> key_file;
    std::optional<std::string> key;  // filled by load_box_key
    int workers = 0;                 // 0: one per processor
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

std::string box_usage();

std::expected<BoxConfig, std::string> parse_box_arguments(const std::vector<std::string>& args);

// Reads the key from the file named in `config` or else from the
// environment value given; refuses a key file that others may read.
std::expected<std::optional<std::string>, std::string> load_box_key(const BoxConfig& config,
                                                                   std::optional<std::string> environment_value);

}  // namespace qm::ocr_box
