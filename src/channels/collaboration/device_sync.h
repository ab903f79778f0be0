// Device sync between the user's own computers: one computer creates a
// device group and opens a pairing window with a one-time code; another
// joins with that code (found on the LAN by mDNS, or through a manual join
// ticket); from then on each sends the others its derived Markdown files in
// sealed envelopes and keeps what they send back in its inbox.
//
// Every operation answers the text the front end receives: JSON on success,
// "device_sync:" and a category on failure (the reason is logged, never
// shown).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "channels/collaboration/runtime.h"

namespace qm::collaboration {

using DeviceSyncAnswer = std::expected<std::string, std::string>;

inline constexpr std::string_view kGroupName = "我的设备组";
inline constexpr std::string_view kPlatform = "linux";

DeviceSyncAnswer device_sync_create(DeviceSyncRuntime& runtime);
DeviceSyncAnswer device_sync_open_pairing(DeviceSyncRuntime& runtime);
DeviceSyncAnswer device_sync_status(DeviceSyncRuntime& runtime);
DeviceSyncAnswer device_sync_sync_now(DeviceSyncRuntime& runtime);
DeviceSyncAnswer device_sync_join(DeviceSyncRuntime& runtime, std::string_view device_id,
                                  std::string_view pairing_code);
DeviceSyncAnswer device_sync_join_manual(DeviceSyncRuntime& runtime, std::string_view ticket,
                                         std::string_view pairing_code);
DeviceSyncAnswer device_sync_discover(DeviceSyncRuntime& runtime);
DeviceSyncAnswer device_sync_forget(DeviceSyncRuntime& runtime);
// Retires one paired computer and changes the group key: the others get the
// new key under their pair keys, now or at their next exchange with a
// computer that has it. The status view with "keyChange": the names of the
// computers that got the key now ("handedTo"), that get it later
// ("waiting") and that paired without a pair key and must pair again
// ("needsPairing").
DeviceSyncAnswer device_sync_remove_peer(DeviceSyncRuntime& runtime, std::string_view device_id);
DeviceSyncAnswer device_sync_received_list(const db::V5Database& database);
DeviceSyncAnswer device_sync_read_received(const db::V5Database& database, const base::V5Paths& paths,
                                           std::string_view inbox_id);

// 29 characters: six groups of four upper-case hex digits of a fresh UUID v4.
std::string generate_pairing_code();

}  // namespace qm::collaboration
