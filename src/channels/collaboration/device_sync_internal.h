// Shared between the runtime, the inbound handlers, the outbound round and
// the commands of this module only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <span>

#include "channels/collaboration/device_store.h"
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

// A failed handoff; `needs_pairing` when the two computers share no pair
// key (here or on the peer), so that only pairing again can bring the key.
struct KeyHandoffFailure {
    std::string text;
    bool needs_pairing = false;
};

// Hands the group's current key to one paired computer under the pair key
// of the two; the peer's answer, sealed with that key, confirms it.
std::expected<void, KeyHandoffFailure> hand_over_group_key(const DeviceSyncContext& ctx, const ActiveDeviceGroup& g,
                                                           std::span<const std::uint8_t> group_key,
                                                           const DiscoveredDevicePeer& peer);

// A failed exchange: why, and the status the peer refused it with (0 when
// no refusal came back).
struct ExchangeFailure {
    std::string text;
    int status = 0;
};

// POSTs the envelope and reads the peer's reply envelope, unopened.
std::expected<EncryptedEnvelope, ExchangeFailure> exchange_envelope(const std::string& url,
                                                                    const EncryptedEnvelope& envelope,
                                                                    std::chrono::milliseconds connect_timeout,
                                                                    std::chrono::milliseconds total_timeout);
// The same, with the failure's text alone.
std::expected<EncryptedEnvelope, std::string> post_envelope(const std::string& url, const EncryptedEnvelope& envelope,
                                                            std::chrono::milliseconds connect_timeout,
                                                            std::chrono::milliseconds total_timeout);

// A sync refused because the peer holds an older group key than the one
// the request was sealed with: the peer answers it with a conflict.
bool peer_asks_for_new_key(const ExchangeFailure& failure);
// A key handoff the peer refused for want of a pair key with this
// computer; the peer says so in these words only.
bool peer_has_no_pair_key(const ExchangeFailure& failure);

// The status view as JSON text.
std::expected<std::string, std::string> load_device_sync_status(const db::V5Database& database);

}  // namespace qm::collaboration
