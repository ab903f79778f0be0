// Small helpers of the turn-building code: which history a turn resends,
// and the move of a direct route's events into the turn's channel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/channel.h"

namespace qm::agent_store {

struct HistoryItem {
    std::string role, content;
};
std::vector<bool> resend_history_mask(const std::vector<HistoryItem>& history,
                                      std::optional<std::string_view> new_message);

// The task body of the direct route of a turn: moves the route's events,
// unchanged and in order, into the turn's channel; ends when the route's
// channel is closed and empty, or when the turn no longer listens.
template <class Event>
void forward_direct_events(core::Receiver<Event> from, core::Sender<Event> to,
                           const core::CancelToken& cancel = core::CancelToken::never()) {
    while (true) {
        auto event = from.recv(cancel);
        if (!event) return;
        if (!to.send(std::move(*event), cancel)) return;
    }
}

}  // namespace qm::agent_store
