// Our recognition box as a companion of the program: started when the
// local OCR address is the box's own loopback address and nothing answers
// there, checked to be ours before any file is sent to that address, and
// stopped at shutdown.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ocr_box_companion {

inline constexpr std::string_view kCompanionEndpoint = "http://127.0.0.1:8893";
// The "service" that the box's /health names.
inline constexpr std::string_view kBoxServiceName = "quillmark-ocr-box";

// The endpoint, trimmed and without trailing "/", is the companion's address.
bool is_companion_endpoint(std::optional<std::string_view> endpoint);

enum class BoxProbe { Ours, Foreign, Nothing };

// Asks `base_url` + "/health" who answers: our box, something else (also a
// connection that never answers), or nothing at all.
BoxProbe probe_box(std::string_view base_url, std::chrono::milliseconds timeout);

struct CompanionOptions {
    std::filesystem::path program;  // the box executable
    std::string base_url{kCompanionEndpoint};
    std::vector<std::string> args{"--listen", "127.0.0.1:8893"};
    std::chrono::milliseconds start_timeout{60'000};
    std::chrono::milliseconds stop_grace{5'000};
    std::function<void(std::string_view line)> log;
};

// The box executable installed beside the program.
std::filesystem::path default_box_program();

class OcrBoxCompanion {
public:
    explicit OcrBoxCompanion(CompanionOptions options);
    ~OcrBoxCompanion();
    OcrBoxCompanion(const OcrBoxCompanion&) = delete;
    OcrBoxCompanion& operator=(const OcrBoxCompanion&) = delete;

    // Starts the box unless something already answers; succeeds once our
    // box answers. Something else on the address is a refusal.
    std::expected<void, std::string> start_if_absent();
    // Before files go to `endpoint`: when it is the companion's address,
    // what answers there must be our box (started now when nothing does).
    std::expected<void, std::string> check_before_upload(std::string_view endpoint);
    // Stops a box this companion started; a box it did not start is left alone.
    void stop();
    bool started_by_us() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The program's companion, on the default executable and address.
OcrBoxCompanion& program_ocr_box_companion(std::function<void(std::string_view)> log = {});

}  // namespace qm::ocr_box_companion
