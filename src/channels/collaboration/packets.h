// Both ends of the Markdown transfer: this computer's files registered as
// artifact versions of the group and turned into packets, and the packets of
// another computer checked, written below the received folder and recorded
// in the device inbox. Also the received-document list and reader, the sync
// cursor and the peer refresh after an exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "channels/collaboration/wire_records.h"
#include "foundation/db/database.h"

namespace qm::collaboration {

// label, "-", SHA-256 hex of label and each part after a zero byte.
std::string derive_device_sync_id(std::string_view label, std::initializer_list<std::string_view> parts);

std::expected<std::vector<ArtifactPacket>, std::string> collect_local_markdown_packets(
    const db::V5Database& database, const base::V5Paths& paths, std::string_view group_id,
    std::string_view local_device_id);

struct AcceptedPacketCounts {
    std::uint64_t stored = 0;
    std::uint64_t skipped = 0;
};
// The caller has checked that the source is an active peer of the group.
std::expected<AcceptedPacketCounts, std::string> accept_received_packets(const db::V5Database& database,
                                                                         const base::V5Paths& paths,
                                                                         std::string_view group_id,
                                                                         std::string_view source_peer_id,
                                                                         const std::vector<ArtifactPacket>& packets);

// Display name and last contact of an active peer.
std::expected<void, std::string> refresh_peer(const db::V5Database& database, std::string_view group_id,
                                              std::string_view peer_id, std::string_view display_name);
// This computer's display name in the group (its own active peer row).
std::expected<std::string, std::string> read_local_display_name(const db::V5Database& database,
                                                                std::string_view group_id,
                                                                std::string_view local_device_id);
// The group's sync cursor; "记录成功同步时间失败" on failure.
std::expected<void, std::string> record_sync_cursor(const db::V5Database& database, std::string_view group_id);

struct ReceivedDocumentSummary {
    std::string id;
    std::string title;
    std::string from_device;
    std::string received_at;
};
struct ReceivedDocument {
    std::string id;
    std::string title;
    std::string content;
};
// Newest copy of each received locator, at most 50; empty without a group.
std::expected<std::vector<ReceivedDocumentSummary>, std::string> list_received_documents(
    const db::V5Database& database);
std::expected<ReceivedDocument, std::string> read_received_document(const db::V5Database& database,
                                                                    const base::V5Paths& paths,
                                                                    std::string_view inbox_id);
std::string received_documents_json(const std::vector<ReceivedDocumentSummary>& items);
std::string received_document_json(const ReceivedDocument& document);

}  // namespace qm::collaboration
