/*
 * Delivers named events with a JSON payload to registered callbacks. The list is changed and
 * copied under one mutex, but callbacks run from the copy with no lock held, so they can call back
 * into the hub. An atomic flag in each entry links the two: it lets a removal reach a copy that is
 * already being walked.
 */
#include "foundation/commands/event_hub.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace qm::commands {

struct EventHub::Entry {
    std::uint64_t id;
    Listener listener;
    std::atomic<bool> live{true};
};

std::uint64_t EventHub::subscribe(Listener listener) {
    auto entry = std::make_shared<Entry>();
    entry->listener = std::move(listener);
    std::lock_guard lock(mu_);
    entry->id = next_id_++;
    entries_.push_back(entry);
    return entry->id;
}

void EventHub::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
    if (it == entries_.end()) return;
    // An emit that already copied the list sees the flag and skips it.
    (*it)->live.store(false);
    entries_.erase(it);
}

std::optional<std::string> EventHub::emit(std::string_view name, core::Json payload) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
        std::lock_guard lock(mu_);
        // The copied pointers keep an entry alive even if it is removed during the walk; a
        // listener added meanwhile waits for the next event.
        snapshot = entries_;
    }
    const std::string event_name(name);
    std::optional<std::string> failure;
    for (const auto& entry : snapshot) {
        if (!entry->live.load()) continue;
        // A faulty page transport must not keep the event from the others.
        try {
            entry->listener(event_name, payload);
        } catch (const std::exception& e) {
            if (!failure) failure = e.what();
        } catch (...) {
            if (!failure) failure = "事件监听方异常退出";
        }
    }
    return failure;
}

std::size_t EventHub::listener_count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

EventHub& event_hub() {
    // The destructor never runs, so a thread still emitting while the process exits finds the hub
    // intact.
    static auto* hub = new EventHub();
    return *hub;
}

}  // namespace qm::commands
