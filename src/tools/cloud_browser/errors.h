// The one failure value of the remote browser's session layer: a kind
// without text (the connector layer supplies the messages), carrying the
// rendering service's kind where that is the cause.
#pragma once

#include <cstdint>

#include "tools/cloud_browser/client.h"

namespace qm::cloud_browser {

struct CloudBrowserSessionError {
    enum class Kind : std::uint8_t {
        session_not_found,
        session_not_owned,
        session_expired,
        stale_ref,
        action_limit,
        action_refused,
        invalid_arguments,
        browser_unavailable,
        rendering_service,
        page_off_host,
    };
    Kind kind = Kind::invalid_arguments;
    BrowserRenderingError rendering = BrowserRenderingError::ServiceUnavailable;  // rendering_service only

    // The kinds after which a failed action ends the session.
    bool ends_session() const {
        return kind == Kind::rendering_service || kind == Kind::session_expired || kind == Kind::action_limit ||
               kind == Kind::browser_unavailable || kind == Kind::page_off_host;
    }
    friend bool operator==(const CloudBrowserSessionError&, const CloudBrowserSessionError&) = default;
};

inline CloudBrowserSessionError session_error(CloudBrowserSessionError::Kind kind) { return {kind, {}}; }
inline CloudBrowserSessionError rendering_error(BrowserRenderingError e) {
    return {CloudBrowserSessionError::Kind::rendering_service, e};
}

}  // namespace qm::cloud_browser
