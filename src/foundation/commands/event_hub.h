// Events from the back end to the pages: one process-wide hub that every
// page transport (the window, the loopback event stream) subscribes to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::commands {

class EventHub {
public:
    using Listener = std::function<void(const std::string& name, const core::Json& payload)>;

    EventHub() = default;
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // The id to unsubscribe with (never 0).
    std::uint64_t subscribe(Listener listener);
    // After it returns no new call of that listener starts; one already
    // running on another thread may still finish. Unknown ids are ignored.
    void unsubscribe(std::uint64_t id);
    // Calls every listener on this thread, outside the hub's lock, so a
    // listener may emit, subscribe or unsubscribe. Listeners must not throw;
    // one that does is skipped and the others still run. Nothing when every
    // listener took the event, else the first failure's text, for a caller
    // that tells the user the page may not have heard of it.
    std::optional<std::string> emit(std::string_view name, core::Json payload);

    std::size_t listener_count() const;

private:
    struct Entry;
    mutable std::mutex mu_;
    std::uint64_t next_id_ = 1;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// The hub of the process; never destroyed.
EventHub& event_hub();

}  // namespace qm::commands
