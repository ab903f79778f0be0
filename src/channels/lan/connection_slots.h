// The admission of accepted connections shared by every LAN listener: a
// cap on the connections open at once, over all addresses and per address.
// A connection that has not yet delivered its request is idle; when a new
// connection finds its address's share or all slots taken, the idle
// connection that has waited longest is cut to make room, so connections
// held open without a request cannot crowd out a peer that asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::collaboration::lan {

class ConnectionSlots {
    struct State;

public:
    ConnectionSlots(int total, unsigned per_address);

    // A held slot, given back when dropped.
    class Admission {
    public:
        Admission(Admission&&) noexcept;
        Admission& operator=(Admission&&) = delete;
        Admission(const Admission&) = delete;
        ~Admission();
        // The request has arrived: from now on the connection is working
        // and is no longer cut for a newcomer.
        void mark_working();

    private:
        friend class ConnectionSlots;
        Admission(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // Admits the connection `fd` from `ip`, cutting an idle connection when
    // that makes room; none when every slot in the way is working. Without
    // a descriptor (-1) the connection counts as working from the start.
    std::optional<Admission> try_admit(const std::string& ip, int fd = -1);

    // Connections holding a slot now.
    int in_use() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qm::collaboration::lan
