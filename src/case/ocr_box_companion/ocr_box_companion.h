// Our recognition box as a companion of the program: started when the
// local OCR address is the box's own loopback address and nothing answers
// there, checked to be ours before any file is sent to that address, and
// stopped at shutdown. The box is told the program's process and ends when
// it ends, however it ends; a box left running by an earlier program that
// has ended is stopped, and one of our own takes its place.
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
inline constexpr int kCompanionPort = 8893;
// The environment variable that gives the companion another loopback port,
// for a second program beside the lawyer's own (a test run among them).
inline constexpr std::string_view kCompanionPortVariable = "QUILLMARK_OCR_BOX_PORT";

// The companion's port: QUILLMARK_OCR_BOX_PORT when it holds a port number
// (1 to 65535), else 8893.
int companion_port();
// "http://127.0.0.1:<companion port>".
std::string companion_endpoint();
// The "service" that the box's /health names.
inline constexpr std::string_view kBoxServiceName = "quillmark-ocr-box";

// The endpoint, trimmed and without trailing "/", is the companion's address
// (companion_endpoint()).
bool is_companion_endpoint(std::optional<std::string_view> endpoint);

enum class BoxProbe { Ours, Foreign, Nothing };

// Asks `base_url` + "/health" who answers: our box, something else (also a
// connection that never answers), or nothing at all.
BoxProbe probe_box(std::string_view base_url, std::chrono::milliseconds timeout);

// A box process as /proc shows it.
struct BoxProcess {
    int pid = 0;
    int parent = 0;            // its parent process now
    std::string parent_name;   // that parent's command name
    std::optional<int> owner;  // the program it was started for, when it was told one
};

// The process of this user that runs the box executable and listens on
// 127.0.0.1:`port`; nothing when there is none to be seen.
std::optional<BoxProcess> box_listening_on(int port);

// Whether the program that started the box has ended. A box told its
// program has lost it when that is no longer its parent. A box that was
// not told (started by an earlier version of the program, or by hand) has
// lost it when it has been handed to the system (pid 1) or to the
// session's service manager, which take in processes whose parent ended;
// one started by hand from a shell still has that shell.
bool owner_has_ended(const BoxProcess& box);

struct CompanionOptions {
    std::filesystem::path program;  // the box executable
    std::string base_url = companion_endpoint();
    std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(companion_port())};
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
    // Stops a box on the address whose program has ended; true when the
    // address is free afterwards.
    bool take_over_orphaned_box();
    struct State;
    std::unique_ptr<State> s_;
};

// The program's companion, on the default executable and the companion's address.
OcrBoxCompanion& program_ocr_box_companion(std::function<void(std::string_view)> log = {});

}  // namespace qm::ocr_box_companion
