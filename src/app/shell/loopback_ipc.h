// The command protocol on loopback HTTP, for a real browser and for tests;
// started only when the program is asked to (`--loopback-ipc`).
//
// It listens on 127.0.0.1 on a port the system picks and writes its address
// and a per-run token to `loopback-ipc.json` in the runtime folder
// (owner-only, removed when it stops). Commands (POST /ipc/<name>) and the
// event stream (GET /ipc-events, one JSON line {"event","payload"} per
// event) need the token as `Authorization: Bearer <token>`, never in the
// URL; every request, assets included, must name 127.0.0.1:<port> or
// localhost:<port> as its Host, so a page of another site cannot reach the
// server through a rebound DNS name.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/commands/command_table.h"

namespace qm::commands {
class EventHub;
}

namespace qm::shell {

using commands::ManagedState;
using commands::CommandTable;
using commands::EventHub;

struct LoopbackIpcOptions {
    const CommandTable* table = nullptr;
    const ManagedState* state = nullptr;
    // `<v5 folder>/runtime`; created owner-only when missing.
    std::filesystem::path runtime_dir;
    // The events streamed; null: the process-wide hub.
    EventHub* events = nullptr;
    // Whole-request deadlines, whatever the pace of the client: the head of
    // a request must be in within `head_deadline` of its first byte being
    // awaited, its body within `body_deadline` after the head. A client
    // that trickles a byte at a time is cut off, not waited for.
    std::chrono::milliseconds head_deadline{10'000};
    std::chrono::milliseconds body_deadline{60'000};
    // Connections that have not yet shown the token, at most; a new one
    // beyond this ends the oldest such connection, so slow or idle strangers
    // never take the workers from the page's commands.
    std::size_t max_untokened_connections = 8;
};

inline constexpr const char* kLoopbackIpcFileName = "loopback-ipc.json";

class LoopbackIpcServer {
public:
    struct Impl;
    explicit LoopbackIpcServer(std::unique_ptr<Impl> impl);
    ~LoopbackIpcServer();  // stops
    LoopbackIpcServer(const LoopbackIpcServer&) = delete;
    LoopbackIpcServer& operator=(const LoopbackIpcServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/"
    std::string base_url() const;
    // The runtime file's path.
    const std::filesystem::path& info_path() const;
    // Ends the event streams, answers the commands still waiting with a
    // refusal, stops listening and removes the runtime file. Idempotent.
    void stop();

private:
    std::unique_ptr<Impl> impl_;
};

std::expected<std::unique_ptr<LoopbackIpcServer>, std::string> start_loopback_ipc(LoopbackIpcOptions options);

}  // namespace qm::shell
