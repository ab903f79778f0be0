// The page of a remote browser session as the agent sees it: after every
// action an observation lists the page's interactive elements (at most 80,
// read from the accessibility tree) with references that later actions
// name. Clicks are plain same-host navigations (links, GET search forms)
// worked out in an isolated read-only script world; typing writes only
// into search boxes; sensitive elements (log in, pay, delete, submit, ...)
// are refused. Every CDP failure is `browser_unavailable`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cloud_browser/cdp.h"
#include "tools/cloud_browser/errors.h"
#include "tools/cloud_browser/url_policy.h"
#include "foundation/core/cancel.h"
#include "foundation/core/time.h"

namespace qm::cloud_browser {

struct ElementRefEntry {
    std::string role, name;  // untruncated
    std::uint64_t backend_node_id = 0;
    std::uint32_t epoch = 0;
};

struct RemotePageState {
    std::shared_ptr<CdpTransport> transport;
    std::string cdp_session_id;
    std::string bound_host;  // ASCII lower case
    core::SteadyTime deadline{};
    std::map<std::string, ElementRefEntry> element_refs;
    std::uint32_t epoch = 0;
};

struct ObservedNode {
    std::string reference, role, name;
    std::optional<std::string> value;
};
struct PageObservation {
    std::string session_handle;
    std::vector<ObservedNode> nodes;
    std::uint32_t epoch = 0;
};
// {"session_handle","epoch","nodes":[{"reference","role","name","value"}]}, in that order.
Json observation_json(const PageObservation& observation);

struct PageScreenshot {
    std::string bytes;
    std::string media_type = "image/png";
};

// What a page action works with: the page, the session's clock, the call's
// cancellation (and the gate's time limit), and the URL policy's resolver.
struct PageContext {
    RemotePageState& page;
    const core::Clock& clock;
    const core::CancelToken& cancel;
    const HostResolver& resolver;
    std::string session_handle;
};

bool is_observable_role(std::string_view role);
bool is_sensitive_element(std::string_view role, std::string_view name);
bool is_safe_click_target(std::string_view role, std::string_view name);
bool is_search_text_input(std::string_view role, std::string_view name, const Json& description);
std::string ax_value_text(const Json& property);
// The URL a link or GET form would request, or `action_refused`.
std::expected<std::string, CloudBrowserSessionError> form_submission_target(const Json& inspection,
                                                                            std::string_view bound_host);
std::optional<std::string> decode_screenshot_data(std::string_view base64);

std::expected<void, CloudBrowserSessionError> ensure_page_on_bound_host(PageContext& c);
std::expected<PageObservation, CloudBrowserSessionError> observe_page(PageContext& c);
std::expected<ElementRefEntry, CloudBrowserSessionError> resolve_element_ref(PageContext& c, std::string_view ref,
                                                                            bool need_editable);

struct OpenedPage {
    std::string target_id, cdp_session_id;
};
std::expected<OpenedPage, CloudBrowserSessionError> open_remote_page(PageContext& c, std::string_view url);
std::expected<void, CloudBrowserSessionError> navigate_page(PageContext& c, std::string_view url);

std::expected<PageObservation, CloudBrowserSessionError> observe_action(PageContext& c);
std::expected<PageObservation, CloudBrowserSessionError> wait_action(PageContext& c, std::uint64_t wait_ms);
std::expected<PageObservation, CloudBrowserSessionError> navigate_action(PageContext& c, const core::WebUrl& url);
std::expected<PageObservation, CloudBrowserSessionError> reload_action(PageContext& c);
std::expected<PageObservation, CloudBrowserSessionError> history_action(PageContext& c, std::string_view direction);
std::expected<PageObservation, CloudBrowserSessionError> scroll_action(PageContext& c, std::int32_t delta);
std::expected<PageScreenshot, CloudBrowserSessionError> screenshot_action(PageContext& c, bool full_page);
std::expected<PageObservation, CloudBrowserSessionError> click_action(PageContext& c, std::string_view ref);
std::expected<PageObservation, CloudBrowserSessionError> type_action(PageContext& c, std::string_view ref,
                                                                     std::string_view text, bool replace);

}  // namespace qm::cloud_browser
