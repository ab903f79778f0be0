/*
 * Limits how many connections are held at once, in total and for each address. try_admit hands out
 * an Admission that keeps the slot until it is destroyed; when a limit is reached, the oldest idle
 * connection is cut to make room. Both sides share the state through a shared_ptr, so an Admission
 * may outlive the ConnectionSlots, and the mutex guards the list of entries.
 */
#include "channels/lan/connection_slots.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qm::collaboration::lan {

struct ConnectionSlots::State {
    struct Entry {
        std::uint64_t id = 0;
        std::string ip;
        // Owned by the entry, which must close it. A shutdown through it also ends the connection
        // for the holder's own descriptor, which closing the duplicate would not do.
        int watch_fd = -1;  // a duplicate of the connection, to cut it while idle
        bool working = false;
    };
    int total = 0;
    unsigned per_address = 0;
    mutable std::mutex mu;
    std::list<Entry> entries;  // oldest first
    std::uint64_t next_id = 1;

    // Cuts the oldest idle entry that `matches`; false when there is none.
    template <class Match>
    bool evict_oldest_idle(Match matches) {
        // The caller must already hold mu. Working entries and those without a duplicate are
        // passed over.
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return !e.working && e.watch_fd >= 0 && matches(e); });
        if (it == entries.end()) return false;
        // The connection's own reads end at once; its holder then finds
        // its slot already given back.
        ::shutdown(it->watch_fd, SHUT_RDWR);
        ::close(it->watch_fd);
        entries.erase(it);
        return true;
    }
};

ConnectionSlots::ConnectionSlots(int total, unsigned per_address) : state_(std::make_shared<State>()) {
    state_->total = total;
    state_->per_address = per_address;
}

// The source is left without a state, so its destructor does nothing and the slot is given back
// once.
ConnectionSlots::Admission::Admission(Admission&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ConnectionSlots::Admission::~Admission() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    auto it = std::find_if(state_->entries.begin(), state_->entries.end(),
                           [&](const State::Entry& e) { return e.id == id_; });
    if (it == state_->entries.end()) return;  // cut for a newcomer
    if (it->watch_fd >= 0) ::close(it->watch_fd);
    state_->entries.erase(it);
}

void ConnectionSlots::Admission::mark_working() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    for (auto& e : state_->entries)
        if (e.id == id_) e.working = true;
}

std::optional<ConnectionSlots::Admission> ConnectionSlots::try_admit(const std::string& ip, int fd) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    const auto from_ip = static_cast<unsigned>(
        std::count_if(s.entries.begin(), s.entries.end(), [&](const State::Entry& e) { return e.ip == ip; }));
    // Only a connection from the same address may make room here. With a limit of 2 and two idle
    // ones, the older goes; with both working, the newcomer is refused.
    if (from_ip >= s.per_address && !s.evict_oldest_idle([&](const State::Entry& e) { return e.ip == ip; }))
        return std::nullopt;
    // A cut made above has already shortened the list, so a second one happens only if the total
    // is still reached.
    if (static_cast<int>(s.entries.size()) >= s.total && !s.evict_oldest_idle([](const State::Entry&) { return true; }))
        return std::nullopt;
    State::Entry entry;
    entry.id = s.next_id++;
    entry.ip = ip;
    if (fd >= 0) entry.watch_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Without a duplicate the connection could not be cut, so it counts as working from the start.
    entry.working = entry.watch_fd < 0;
    s.entries.push_back(std::move(entry));
    return Admission(state_, s.entries.back().id);
}

int ConnectionSlots::in_use() const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(state_->entries.size());
}

}  // namespace qm::collaboration::lan
