// mDNS/DNS-SD: announcing one service instance with TXT entries and the
// daemon's own host name and addresses, and browsing a service type for a
// while. The system's avahi-daemon does the wire work; without a daemon the
// start fails with Avahi's own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::collaboration::lan {

struct MdnsService {
    std::string type;      // "_name._tcp"
    std::string instance;  // instance name
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
    // An instance name this computer already announces, or one the network
    // later reports in conflict, is taken as its alternative ("name #2", …)
    // instead of failing; for services whose browsers read the TXT entries,
    // not the name.
    bool rename_on_collision = false;
};

// Closed: the daemon went away after the announcement was made; the
// announcement is gone with it and no further event comes.
enum class MdnsEvent { Announced, Failed, Closed };

// Which step failed, so callers can word it.
struct MdnsError {
    enum class Stage { Start, Describe, Subscribe, Register, Browse };
    Stage stage = Stage::Start;
    std::string text;
};

struct MdnsResolved {
    std::string instance;
    std::string address;  // dotted IPv4
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// Destroying it withdraws the announcement and shuts its daemon client down.
class MdnsAnnouncement {
public:
    virtual ~MdnsAnnouncement() = default;
    // Replaces the TXT entries in place: the instance keeps its name and is
    // never withdrawn, so browsers see one record change. A backend that
    // cannot answers Register and the caller announces anew.
    virtual std::expected<void, MdnsError> update_txt(const std::vector<std::pair<std::string, std::string>>&) {
        return std::unexpected(MdnsError{MdnsError::Stage::Register, "TXT update not supported"});
    }
};

class MdnsBackend {
public:
    virtual ~MdnsBackend() = default;
    // `on_event` may be called from the daemon's thread.
    virtual std::expected<std::unique_ptr<MdnsAnnouncement>, MdnsError> announce(
        const MdnsService& service, std::function<void(MdnsEvent)> on_event) = 0;
    // Resolved IPv4 instances, each once with the latest records seen, in the
    // order they first answered; blocks for `duration`.
    virtual std::expected<std::vector<MdnsResolved>, MdnsError> browse(std::string_view type,
                                                                       std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<MdnsBackend> avahi_mdns_backend();

}  // namespace qm::collaboration::lan
