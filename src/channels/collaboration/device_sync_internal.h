// Shared between the runtime, the inbound handlers, the outbound round and
// the commands of this module only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "channels/collaboration/runtime.h"
#include "channels/collaboration/wire_records.h"

namespace qm::collaboration {

struct InboundAnswer {
    int status = 200;
    std::string body;
};

// One request read off the LAN, answered by the join or sync handler.
InboundAnswer handle_device_sync_request(DeviceSyncRuntime& runtime, const std::string& path, const std::string& body);

// One outbound round with every reachable paired peer: files sent plus
// files newly stored.
std::expected<std::uint64_t, std::string> run_device_sync_round(DeviceSyncRuntime& runtime, const WorkGuard* guard);

// POSTs the envelope and reads the peer's reply envelope, unopened.
std::expected<EncryptedEnvelope, std::string> post_envelope(const std::string& url, const EncryptedEnvelope& envelope,
                                                            std::chrono::milliseconds connect_timeout,
                                                            std::chrono::milliseconds total_timeout);

// The status view as JSON text.
std::expected<std::string, std::string> load_device_sync_status(const db::V5Database& database);

}  // namespace qm::collaboration
