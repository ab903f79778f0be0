#include "tools/cloud_browser/session.h"

#include <set>

#include "foundation/core/ids.h"
#include "foundation/core/timer.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/core/json_member.h"

namespace qm::cloud_browser {

namespace {

using Kind = CloudBrowserSessionError::Kind;
using std::chrono::milliseconds;

std::unexpected<CloudBrowserSessionError> fail(Kind k) { return std::unexpected(session_error(k)); }

// A child of the call's cancellation that is also cancelled when `limit`
// passes; `expired()` tells the two apart.
class StepLimit {
public:
    StepLimit(const core::CancelToken& parent, std::chrono::steady_clock::duration limit)
        : token_(parent.child()), expired_(std::make_shared<std::atomic<bool>>(false)) {
        timer_ = core::ScopedTimer(limit, [token = token_, expired = expired_] {
            expired->store(true);
            token.cancel();
        });
    }
    const core::CancelToken& token() const { return token_; }
    bool expired() const { return expired_->load(); }
    void stop() { timer_.reset(); }

private:
    core::CancelToken token_;
    std::shared_ptr<std::atomic<bool>> expired_;
    core::ScopedTimer timer_;
};

// Releases a half-opened remote browser in the background unless disarmed.
struct CloserReleaseGuard {
    std::shared_ptr<BrowserSessionCloser> closer;
    bool armed = true;
    ~CloserReleaseGuard() {
        if (!armed || !closer) return;
        core::WorkerPool::shared().spawn([closer = closer] { (void)closer->close(std::chrono::seconds(5)); });
    }
};

std::expected<std::string, std::string> text_member(const Json& v, const char* key) {
    const Json* member = core::json_member(v, key);
    if (member == nullptr) return std::unexpected(std::string("missing field `") + key + "`");
    if (!member->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`");
    return member->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------- decoding

std::expected<SessionOperation, std::string> decode_session_operation(const Json& v) {
    if (!v.is_object()) return std::unexpected(std::string("operation is not an object"));
    auto action = text_member(v, "action");
    if (!action) return std::unexpected(action.error());
    static const std::map<std::string, std::set<std::string>> kMembers = {
        {"open", {"url"}},        {"observe", {}},          {"click", {"ref"}},       {"type", {"ref", "text"}},
        {"select", {"ref", "option"}}, {"press", {"key"}},  {"scroll", {"direction", "amount"}},
        {"navigate", {"url"}},    {"back", {}},             {"forward", {}},          {"reload", {}},
        {"wait", {"wait_ms"}},    {"screenshot", {"full_page"}}, {"close", {}},
    };
    auto known = kMembers.find(*action);
    if (known == kMembers.end()) return std::unexpected("unknown variant `" + *action + "`");
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it.key() != "action" && !known->second.contains(it.key()))
            return std::unexpected("unknown field `" + it.key() + "`");
    const std::string& a = *action;
    auto text = [&](const char* key) { return text_member(v, key); };
    if (a == "open" || a == "navigate") {
        auto url = text("url");
        if (!url) return std::unexpected(url.error());
        if (a == "open") return OpOpen{*url};
        return OpNavigate{*url};
    }
    if (a == "observe") return OpObserve{};
    if (a == "click") {
        auto ref = text("ref");
        if (!ref) return std::unexpected(ref.error());
        return OpClick{*ref};
    }
    if (a == "type") {
        auto ref = text("ref");
        auto t = text("text");
        if (!ref) return std::unexpected(ref.error());
        if (!t) return std::unexpected(t.error());
        return OpType{*ref, *t};
    }
    if (a == "select") {
        auto ref = text("ref");
        auto option = text("option");
        if (!ref) return std::unexpected(ref.error());
        if (!option) return std::unexpected(option.error());
        return OpSelect{*ref, *option};
    }
    if (a == "press") {
        auto key = text("key");
        if (!key) return std::unexpected(key.error());
        return OpPress{*key};
    }
    if (a == "scroll") {
        auto direction = text("direction");
        if (!direction) return std::unexpected(direction.error());
        auto amount = v.find("amount");
        if (amount == v.end()) return std::unexpected(std::string("missing field `amount`"));
        if (!amount->is_number_unsigned() || amount->get<std::uint64_t>() > 255)
            return std::unexpected(std::string("invalid type for `amount`"));
        return OpScroll{*direction, static_cast<std::uint8_t>(amount->get<std::uint64_t>())};
    }
    if (a == "back") return OpBack{};
    if (a == "forward") return OpForward{};
    if (a == "reload") return OpReload{};
    if (a == "wait") {
        auto ms = v.find("wait_ms");
        if (ms == v.end()) return std::unexpected(std::string("missing field `wait_ms`"));
        if (!ms->is_number_unsigned()) return std::unexpected(std::string("invalid type for `wait_ms`"));
        return OpWait{ms->get<std::uint64_t>()};
    }
    if (a == "screenshot") {
        auto full = v.find("full_page");
        if (full == v.end() || full->is_null()) return OpScreenshot{false};
        if (!full->is_boolean()) return std::unexpected(std::string("invalid type for `full_page`"));
        return OpScreenshot{full->get<bool>()};
    }
    return OpClose{};
}

// ---------------------------------------------------------------- the registry

CloudBrowserSessionRegistry::CloudBrowserSessionRegistry(SessionRegistryOptions options) : options_(options) {}

std::shared_ptr<CloudBrowserSessionRegistry> CloudBrowserSessionRegistry::process_wide() {
    static auto* registry = new std::shared_ptr<CloudBrowserSessionRegistry>(std::make_shared<CloudBrowserSessionRegistry>());
    return *registry;
}

std::size_t CloudBrowserSessionRegistry::size() {
    std::lock_guard g(mu_);
    return sessions_.size();
}

std::expected<std::shared_ptr<CloudBrowserSession>, CloudBrowserSessionError> CloudBrowserSessionRegistry::lookup(
    const std::string& handle) {
    std::lock_guard g(mu_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return fail(Kind::session_not_found);
    return it->second;
}

void CloudBrowserSessionRegistry::register_session(const std::string& handle, CloudBrowserSessionState state) {
    auto session = std::make_shared<CloudBrowserSession>(std::move(state));
    {
        std::lock_guard g(mu_);
        sessions_[handle] = session;
    }
    if (!options_.end_of_life) return;
    // The backstop for a session nobody touches after its deadline: a timer,
    // whose callback hands the retiring to the pool.
    core::TimerQueue::shared().schedule_after(*options_.end_of_life, [weak = weak_from_this(), handle] {
        core::WorkerPool::shared().spawn([weak, handle] {
            auto registry = weak.lock();
            if (!registry) return;
            if (auto s = registry->lookup(handle)) registry->retire(handle, *s);
        });
    });
}

void close_session_resources(CloudBrowserSessionState& state) {
    if (auto transport = std::move(state.page.transport)) {
        (void)transport->send_command("Target.closeTarget", Json{{"targetId", state.target_id}}, std::nullopt,
                                      milliseconds(2'000), core::CancelToken::never());
        transport->close();
    }
    if (auto closer = std::move(state.closer)) (void)closer->close(std::chrono::seconds(5));
}

void CloudBrowserSessionRegistry::retire(const std::string& handle, const std::shared_ptr<CloudBrowserSession>& session,
                                         const core::CancelToken& cancel) {
    session->closed.store(true);
    bool removed = false;
    {
        std::lock_guard g(mu_);
        auto it = sessions_.find(handle);
        if (it != sessions_.end() && it->second == session) {
            sessions_.erase(it);
            removed = true;
        }
    }
    if (!removed) return;
    // The closing runs in a task of its own so that it finishes even when
    // the waiting caller gives up.
    auto done = std::make_shared<core::OneShot<bool>>();
    core::WorkerPool::shared().spawn([session, done] {
        if (auto g = session->state.lock(core::CancelToken::never())) close_session_resources(**g);
        done->set(true);
    });
    (void)done->wait(cancel);
}

void CloudBrowserSessionRegistry::retire_in_background(const std::string& handle,
                                                       std::shared_ptr<CloudBrowserSession> session) {
    session->closed.store(true);
    core::WorkerPool::shared().spawn(
        [self = shared_from_this(), handle, session = std::move(session)] { self->retire(handle, session); });
}

std::expected<void, CloudBrowserSessionError> CloudBrowserSessionRegistry::close(const SessionOwner& owner,
                                                                                 const std::string& handle) {
    auto found = lookup(handle);
    if (!found) return std::unexpected(found.error());
    auto session = *found;
    {
        auto g = session->state.lock(core::CancelToken::never());
        if (!g) return fail(Kind::session_not_found);
        if (!((**g).owner == owner)) return fail(Kind::session_not_owned);
        session->closed.store(true);
    }
    retire(handle, session);
    return {};
}

template <class R>
std::expected<R, CloudBrowserSessionError> CloudBrowserSessionRegistry::gate(const SessionOwner& owner,
                                                                             const std::string& handle,
                                                                             const Action<R>& action,
                                                                             const HostResolver& resolver,
                                                                             const core::CancelToken& cancel) {
    auto found = lookup(handle);
    if (!found) return std::unexpected(found.error());
    auto session = *found;
    auto guard = session->state.lock(cancel);
    if (!guard) {
        // Abandoned while waiting its turn.
        retire_in_background(handle, session);
        return fail(Kind::session_expired);
    }
    if (session->closed.load()) return fail(Kind::session_not_found);
    CloudBrowserSessionState& state = **guard;
    if (!(state.owner == owner)) return fail(Kind::session_not_owned);
    const auto now = options_.clock->steady_now();
    auto end_session = [&](CloudBrowserSessionError e) -> std::expected<R, CloudBrowserSessionError> {
        session->closed.store(true);
        guard = std::unexpected(core::WaitError::Closed);  // releases the session's lock
        retire(handle, session, cancel);
        return std::unexpected(e);
    };
    if (now >= state.page.deadline) return end_session(session_error(Kind::session_expired));
    if (state.action_count > kSessionActionBudget - 1) return end_session(session_error(Kind::action_limit));
    ++state.action_count;
    StepLimit limit(cancel, state.page.deadline - now);
    PageContext context{state.page, *options_.clock, limit.token(), resolver, handle};
    auto result = action(context);
    limit.stop();
    if (cancel.is_cancelled()) {
        // The caller gave up midway: the session closes in the background.
        guard = std::unexpected(core::WaitError::Closed);
        retire_in_background(handle, session);
        return fail(Kind::session_expired);
    }
    if (limit.expired()) result = fail(Kind::session_expired);
    if (!result && result.error().ends_session()) return end_session(result.error());
    return result;
}

std::expected<PageObservation, CloudBrowserSessionError> CloudBrowserSessionRegistry::run_gated(
    const SessionOwner& owner, const std::string& handle, const Action<PageObservation>& action,
    const HostResolver& resolver, const core::CancelToken& cancel) {
    return gate<PageObservation>(owner, handle, action, resolver, cancel);
}

std::expected<PageScreenshot, CloudBrowserSessionError> CloudBrowserSessionRegistry::run_gated_screenshot(
    const SessionOwner& owner, const std::string& handle, const Action<PageScreenshot>& action,
    const HostResolver& resolver, const core::CancelToken& cancel) {
    return gate<PageScreenshot>(owner, handle, action, resolver, cancel);
}

// ---------------------------------------------------------------- opening

std::expected<std::pair<std::string, PageObservation>, CloudBrowserSessionError> open_cloud_browser_session(
    std::string_view url, const SessionOwner& owner, std::string_view account_id, std::string_view token,
    CloudBrowserSessionRegistry& registry, const SessionServices& services, const core::CancelToken& cancel) {
    const core::Clock& clock = registry.clock();
    const core::SteadyTime deadline = clock.steady_now() + kSessionLifetime;
    auto remaining = [&]() -> std::optional<std::chrono::steady_clock::duration> {
        const auto now = clock.steady_now();
        if (now >= deadline) return std::nullopt;
        return deadline - now;
    };
    auto gone = [&](const StepLimit& l) { return l.expired() || cancel.is_cancelled(); };
    const HostResolver resolver = host_resolver_with(services.endpoints.resolve_map);

    auto left = remaining();
    if (!left) return fail(Kind::session_expired);
    std::optional<core::WebUrl> checked;
    {
        StepLimit limit(cancel, *left);
        auto r = check_remote_url(url, resolver, limit.token());
        if (gone(limit)) return fail(Kind::session_expired);
        if (!r || r->host.empty()) return fail(Kind::invalid_arguments);
        checked = std::move(*r);
    }
    const std::string bound_host = ascii_lower(checked->host);
    auto client = new_cloud_browser_client(services.endpoints);
    if (!client) return std::unexpected(rendering_error(client.error()));

    left = remaining();
    if (!left) return fail(Kind::session_expired);
    std::optional<RemoteBrowserSession> remote;
    {
        StepLimit limit(cancel, *left);
        auto r = create_browser_session(*client, account_id, token, {bound_host}, services.cdp.devtools_domain,
                                        limit.token());
        if (gone(limit)) return fail(Kind::session_expired);
        if (!r) return std::unexpected(rendering_error(r.error()));
        remote = std::move(*r);
    }
    CloserReleaseGuard release{std::make_shared<BrowserSessionCloser>(*client, std::string(account_id), WipedText(token),
                                                                      remote->session_id)};

    left = remaining();
    if (!left) return fail(Kind::session_expired);
    std::shared_ptr<CdpTransport> transport;
    {
        StepLimit limit(cancel, *left);
        auto r = connect_cdp(remote->web_socket_debugger_url, token, services.cdp, limit.token());
        if (gone(limit)) return fail(Kind::session_expired);
        if (!r) {
            (void)release.closer->close(std::chrono::seconds(5));
            release.armed = false;
            return fail(Kind::browser_unavailable);
        }
        transport = std::move(*r);
    }

    RemotePageState page;
    page.transport = transport;
    page.bound_host = bound_host;
    page.deadline = deadline;
    left = remaining();
    if (!left) return fail(Kind::session_expired);
    std::optional<OpenedPage> opened;
    {
        StepLimit limit(cancel, *left);
        PageContext context{page, clock, limit.token(), resolver, {}};
        auto r = open_remote_page(context, checked->text());
        if (gone(limit)) return fail(Kind::session_expired);
        if (!r) {
            transport->close();
            page.transport.reset();
            transport.reset();
            (void)release.closer->close(std::chrono::seconds(5));
            release.armed = false;
            return std::unexpected(r.error());
        }
        opened = std::move(*r);
    }
    transport.reset();

    const std::string handle = core::new_uuid_v4();
    CloudBrowserSessionState state;
    state.owner = owner;
    state.target_id = opened->target_id;
    state.page = std::move(page);
    state.page.cdp_session_id = opened->cdp_session_id;
    state.closer = release.closer;
    state.action_count = 1;

    std::optional<PageObservation> first;
    std::optional<CloudBrowserSessionError> failure;
    left = remaining();
    if (!left) {
        failure = session_error(Kind::session_expired);
    } else {
        StepLimit limit(cancel, *left);
        PageContext context{state.page, clock, limit.token(), resolver, handle};
        auto r = observe_page(context);
        if (gone(limit)) failure = session_error(Kind::session_expired);
        else if (!r) failure = r.error();
        else first = std::move(*r);
    }
    if (failure) {
        auto orphan = std::make_shared<CloudBrowserSession>(std::move(state));
        auto done = std::make_shared<core::OneShot<bool>>();
        core::WorkerPool::shared().spawn([orphan, done] {
            if (auto g = orphan->state.lock(core::CancelToken::never())) close_session_resources(**g);
            done->set(true);
        });
        (void)done->wait(core::CancelToken::never());
        release.armed = false;
        return std::unexpected(*failure);
    }
    registry.register_session(handle, std::move(state));
    release.armed = false;
    return std::make_pair(handle, std::move(*first));
}

// ---------------------------------------------------------------- the run

bool is_acceptable_type_text(std::string_view text) {
    if (text.empty()) return false;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return false;
        }
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return count <= 2000;
}

std::expected<SessionRunResult, CloudBrowserSessionError> run_session_operations(
    std::vector<SessionOperation> operations, const SessionOwner& owner, std::string_view account_id,
    std::string_view token, std::optional<std::string>& handle_slot, bool& closed_flag,
    std::optional<std::string>& mirror, CloudBrowserSessionRegistry& registry, const SessionServices& services,
    const core::CancelToken& cancel) {
    const HostResolver resolver = host_resolver_with(services.endpoints.resolve_map);
    std::optional<PageObservation> observation;
    std::optional<PageScreenshot> screenshot;
    for (auto& op : operations) {
        const bool is_open = std::holds_alternative<OpOpen>(op);
        if (is_open ? (handle_slot.has_value() || closed_flag) : (!handle_slot || closed_flag))
            return fail(Kind::invalid_arguments);
        auto gated = [&](auto fn) -> std::expected<PageObservation, CloudBrowserSessionError> {
            return registry.run_gated(owner, *handle_slot, fn, resolver, cancel);
        };
        std::expected<PageObservation, CloudBrowserSessionError> step = fail(Kind::invalid_arguments);
        bool observes = true;
        if (auto* o = std::get_if<OpOpen>(&op)) {
            auto opened = open_cloud_browser_session(o->url, owner, account_id, token, registry, services, cancel);
            if (!opened) return std::unexpected(opened.error());
            handle_slot = opened->first;
            mirror = opened->first;
            step = std::move(opened->second);
        } else if (std::holds_alternative<OpObserve>(op)) {
            step = gated([](PageContext& c) { return observe_action(c); });
        } else if (auto* o = std::get_if<OpClick>(&op)) {
            step = gated([ref = o->ref](PageContext& c) { return click_action(c, ref); });
        } else if (auto* o = std::get_if<OpType>(&op)) {
            if (!is_acceptable_type_text(o->text)) return fail(Kind::invalid_arguments);
            step = gated([o](PageContext& c) { return type_action(c, o->ref, o->text, true); });
        } else if (std::holds_alternative<OpSelect>(op) || std::holds_alternative<OpPress>(op)) {
            return fail(Kind::action_refused);
        } else if (auto* o = std::get_if<OpScroll>(&op)) {
            std::int32_t delta = 0;
            if (o->direction == "up") delta = -720;
            else if (o->direction == "down") delta = 720;
            else return fail(Kind::invalid_arguments);
            for (std::uint8_t i = 0; i < o->amount; ++i) {
                step = gated([delta](PageContext& c) { return scroll_action(c, delta); });
                if (!step) return std::unexpected(step.error());
            }
        } else if (auto* o = std::get_if<OpNavigate>(&op)) {
            auto checked = check_remote_url(o->url, resolver, cancel);
            if (!checked) return fail(Kind::invalid_arguments);
            step = gated([url = std::move(*checked)](PageContext& c) { return navigate_action(c, url); });
        } else if (std::holds_alternative<OpBack>(op)) {
            step = gated([](PageContext& c) { return history_action(c, "back"); });
        } else if (std::holds_alternative<OpForward>(op)) {
            step = gated([](PageContext& c) { return history_action(c, "forward"); });
        } else if (std::holds_alternative<OpReload>(op)) {
            step = gated([](PageContext& c) { return reload_action(c); });
        } else if (auto* o = std::get_if<OpWait>(&op)) {
            step = gated([ms = o->wait_ms](PageContext& c) { return wait_action(c, ms); });
        } else if (auto* o = std::get_if<OpScreenshot>(&op)) {
            observes = false;
            auto shot = registry.run_gated_screenshot(
                owner, *handle_slot, [full = o->full_page](PageContext& c) { return screenshot_action(c, full); },
                resolver, cancel);
            if (!shot) return std::unexpected(shot.error());
            screenshot = std::move(*shot);
        } else if (std::holds_alternative<OpClose>(op)) {
            observes = false;
            if (auto r = registry.close(owner, *handle_slot); !r) return std::unexpected(r.error());
            handle_slot.reset();
            mirror.reset();
            closed_flag = true;
        }
        if (!observes) continue;
        if (!step) return std::unexpected(step.error());
        observation = std::move(*step);
    }
    return SessionRunResult{std::move(observation), std::move(screenshot), handle_slot, closed_flag};
}

}  // namespace qm::cloud_browser
