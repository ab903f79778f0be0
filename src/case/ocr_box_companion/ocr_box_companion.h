// Our recognition box as a companion of the program: started by the first
// upload to the box's own loopback address, and stopped at shutdown. Only a
// box this program started is used there: it is handed a secret at its start
// (in its environment), checks it on every request, and proves it holds it
// before any file goes to it. Something else listening on the address gets
// no request; the box is then started on a free port of its own. The box is
// told the program's process and ends when it ends, however it ends; a box
// left running by an earlier program that has ended is stopped, and one of
// our own takes its place.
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

// Asks `base_url` + "/health" who answers: a box that names itself ours,
// something else (also a connection that never answers), or nothing at all.
// The name proves nothing; only proves_ours does.
BoxProbe probe_box(std::string_view base_url, std::chrono::milliseconds timeout);

// The environment variable that hands the box its key.
inline constexpr std::string_view kBoxKeyVariable = "QUILLMARK_OCR_BOX_KEY";
// The request header that asks a box's /health for its proof.
inline constexpr std::string_view kChallengeHeader = "X-Box-Challenge";
// The proof a box holding `key` gives for `challenge` while it listens on
// `port`: a program that passes the question on to a box elsewhere gets
// back a proof for another port.
std::string ownership_proof(std::string_view key, int port, std::string_view challenge);
// Whether the box on `base_url` proves that it holds `key`. The key itself
// is not sent.
bool proves_ours(std::string_view base_url, std::string_view key, std::chrono::milliseconds timeout);

// Whether nothing listens on 127.0.0.1:`port`.
bool loopback_port_is_free(int port);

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
    // The address the settings name our box by, where it listens when that
    // port is free.
    std::string base_url = companion_endpoint();
    // Further arguments of the box; the address it listens on is added.
    std::vector<std::string> args;
    std::chrono::milliseconds start_timeout{60'000};
    std::chrono::milliseconds stop_grace{5'000};
    std::function<void(std::string_view line)> log;
};

// Where a request to our box's address goes: the box this program started,
// and the key it checks.
struct OwnBoxRoute {
    std::string url;
    std::string key;
};

// The box executable installed beside the program.
std::filesystem::path default_box_program();

class OcrBoxCompanion {
public:
    explicit OcrBoxCompanion(CompanionOptions options);
    ~OcrBoxCompanion();
    OcrBoxCompanion(const OcrBoxCompanion&) = delete;
    OcrBoxCompanion& operator=(const OcrBoxCompanion&) = delete;

    // Starts the box unless the one started here runs; succeeds once it has
    // proved that it is ours.
    std::expected<void, std::string> start_if_absent();
    // Before a request goes to `url`: when it is on the companion's address,
    // where it goes instead (the box started here, started now when it does
    // not run and `start` says so) and with which key; nothing for any other
    // address, which the lawyer chose.
    std::expected<std::optional<OwnBoxRoute>, std::string> route_request(std::string_view url, bool start = true);
    // The address of the box started here; empty before it answers.
    std::string own_base_url() const;
    // Stops a box this companion started; a box it did not start is left alone.
    void stop();
    bool started_by_us() const;

private:
    // Stops a box on the port whose program has ended; true when the port
    // is free afterwards.
    bool take_over_orphaned_box(int port);
    struct State;
    std::unique_ptr<State> s_;
};

// The program's companion, on the default executable and the companion's address.
OcrBoxCompanion& program_ocr_box_companion(std::function<void(std::string_view)> log = {});

}  // namespace qm::ocr_box_companion
