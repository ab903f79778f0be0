/*
 * Runs the team channel on this computer: it binds a listener, announces it over mDNS, and turns
 * browse results and failure texts into what the rest of the program stores or shows. A start
 * passes from the stored membership through the LAN address, the listener and the recorded port to
 * the announcement, and the result is published under mu_ only when all of these succeeded. The
 * signer for local events is registered along the way and outlives the transport until the runtime
 * is destroyed or the membership no longer supports it. Failures travel as text, so the wording of
 * the messages decides the kind that is filed.
 */
#include "channels/team/team_runtime.h"

#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/addresses.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_events.h"
#include "channels/team/team_store.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration::team {

namespace {

// Each prefix contains "mDNS", which classify_team_runtime_error files as "listen" unless the
// daemon's own text matches an earlier kind such as "permission denied".
std::string mdns_text(const lan::MdnsError& e) {
    switch (e.stage) {
        case lan::MdnsError::Stage::Start: return "mDNS 启动失败：" + e.text;
        case lan::MdnsError::Stage::Describe: return "mDNS 服务信息无效：" + e.text;
        case lan::MdnsError::Stage::Browse: return "mDNS 浏览失败：" + e.text;
        default: return "mDNS 注册失败：" + e.text;
    }
}

}  // namespace

std::string team_id_hash(std::string_view team_id) {
    const auto digest = core::sha256(team_id);
    return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

std::vector<DiscoveredTeam> teams_from_browse(const std::vector<lan::MdnsResolved>& resolved) {
    std::vector<DiscoveredTeam> out;
    for (const auto& r : resolved) {
        auto th = r.txt.find("th");
        if (th == r.txt.end() || th->second.empty()) continue;
        // An address with a colon is IPv6 and would make "address:port" ambiguous. It is dropped
        // before the duplicate check, so a later IPv4 answer of the same team can still be listed.
        if (r.address.empty() || r.address.find(':') != std::string::npos) continue;
        bool seen = false;
        // The first usable answer of a team supplies its endpoint; further members announcing the
        // same hash are ignored.
        for (const auto& t : out) seen = seen || t.team_id_hash == th->second;
        if (seen) continue;
        std::uint16_t version = 1;
        // Five characters at most keep n at or below 99999, so the sum cannot overflow. "2" gives
        // 2, while "70000" passes the length check, exceeds 65535 and leaves the version at 1.
        if (auto v = r.txt.find("v"); v != r.txt.end() && !v->second.empty() && v->second.size() <= 5) {
            unsigned n = 0;
            bool digits = true;
            for (char c : v->second) {
                if (c < '0' || c > '9') digits = false;
                else n = n * 10 + static_cast<unsigned>(c - '0');
            }
            if (digits && n <= 65535) version = static_cast<std::uint16_t>(n);
        }
        out.push_back({th->second, r.address + ":" + std::to_string(r.port), version});
    }
    return out;
}

// The order of the checks is the rule: the first kind that matches wins, and specific causes come
// before the general words that our own prefixes contain. "连接团队节点失败：Connection refused" matches
// both "firewall" and "network" and is filed as "firewall".
std::string_view classify_team_runtime_error(std::string_view text) {
    const std::string lower = core::ascii_lower(text);
    const auto any = [&](std::initializer_list<std::string_view> needles) {
        // The text is searched as written and in ASCII lower case, so English needles must be
        // lower case here to match regardless of case.
        for (auto n : needles)
            if (text.find(n) != std::string_view::npos || lower.find(n) != std::string::npos) return true;
        return false;
    };
    // The no-address text names the firewall among what to check; it is still
    // the computer having no LAN address.
    if (text.starts_with("没有可用的局域网地址")) return "permission";
    if (any({"防火墙", "actively refused", "10061", "connection refused"})) return "firewall";
    if (any({"本地网络", "没有可用的局域网地址", "operation not permitted", "permission denied"})) return "permission";
    if (any({"AP 隔离", "同网段但连不上", "host is unreachable", "no route to host", "network is unreachable"}))
        return "apIsolation";
    if (any({"绑定", "监听", "mDNS", "bind", "listen"})) return "listen";
    if (any({"连接", "timeout", "timed out"})) return "network";
    return "unknown";
}

TeamNetRuntime::TeamNetRuntime(TeamNetContext context) : context_(std::move(context)) {
    if (!context_.lan_addresses) context_.lan_addresses = [] { return lan::lan_ipv4_addresses(); };
}

TeamNetRuntime::~TeamNetRuntime() {
    stop_transport();
    if (!signer_file_.empty()) unregister_local_team_signer(signer_file_);
}

void TeamNetRuntime::register_signer(const std::optional<TeamMembership>& membership) {
    // Local events are signed with this device's identity key whenever the
    // vault can lease it; without a membership nothing is signed.
    const std::string file = read_main_database_file(context_.database.pool());
    if (file.empty()) return;
    // A membership that cannot sign also withdraws an earlier registration, so events are not
    // signed with an identity this database no longer holds.
    if (!membership || membership->identity_handle.empty() || !context_.broker) {
        unregister_local_team_signer(file);
        return;
    }
    register_local_team_signer(file, LocalTeamSigner{membership->identity_handle, membership->identity_revision,
                                                     context_.broker});
    std::lock_guard lock(mu_);
    signer_file_ = file;
}

// The signer is brought up to date before the early returns, so it follows the stored membership
// even when the listener already runs or a pending leave keeps the channel down.
std::expected<void, std::string> TeamNetRuntime::ensure_transport() {
    auto membership = load_team_membership(context_.database);
    if (!membership) return std::unexpected(membership.error());
    register_signer(*membership);
    if (!*membership) return {};
    // A member on its way out keeps its channel down until the leave completes.
    if ((*membership)->lifecycle_state == "leave_pending") return {};
    // A listener whose accept loop ended (an accept that failed) counts as
    // stopped and is started afresh.
    if (transport_running()) return {};
    return start_transport();
}

std::expected<void, std::string> TeamNetRuntime::start_transport() {
    // The old listener goes first, which frees its port for the new one. A failure further down
    // therefore leaves the channel stopped, not running on the earlier listener.
    stop_transport();
    auto membership = load_team_membership(context_.database);
    if (!membership) return std::unexpected(membership.error());
    if (!*membership) return std::unexpected(log_team_error("尚未加入团队"));
    const TeamMembership& m = **membership;
    if (m.local_device_id != context_.installation_id) return std::unexpected(log_team_error("团队身份与当前安装不匹配"));
    const auto addresses = context_.lan_addresses();
    if (addresses.empty()) return std::unexpected(log_team_error(std::string(kNoLanAddress)));
    // The recorded port again when it is free: members that knew this
    // address still reach it after a restart of either side.
    std::uint16_t preferred = 0;
    if (auto recorded = load_team_listen_port(context_.database, m.team_id); recorded && *recorded)
        preferred = **recorded;
    // The addresses are ascending, so the front one is the lowest. A recorded port that cannot be
    // read is treated like none, and preferred stays 0.
    auto server = TeamServer::start(addresses.front(), preferred, limits_,
                                    context_.routes ? context_.routes() : TeamRoutes{});
    if (!server) return std::unexpected(log_team_error("绑定团队通道端口失败：" + server.error()));
    // The port comes from the server, since it can differ from the preferred one, and it is stored
    // before the announcement makes it known to others.
    if (auto r = record_team_listen_port(context_.database, m.team_id, (*server)->port()); !r)
        return std::unexpected("写入团队监听端口失败: " + r.error());
    lan::MdnsService service;
    service.type = std::string(kTeamServiceType);
    service.instance = team_id_hash(m.team_id);
    service.port = (*server)->port();
    service.txt = {{"th", service.instance}, {"v", "1"}};
    // Every member of the team announces the same name; a second member on
    // this computer's daemon (another account, a test) takes an alternative.
    // Browsers find the team by its TXT entry.
    service.rename_on_collision = true;
    auto announcement = context_.mdns ? context_.mdns->announce(service, nullptr)
                                      : std::unexpected(lan::MdnsError{lan::MdnsError::Stage::Start, "no daemon"});
    if (!announcement) return std::unexpected(log_team_error(mdns_text(announcement.error())));
    {
        // Address, team, server and announcement change together under the lock, so listen_address
        // never reports a listener whose start failed.
        std::lock_guard lock(mu_);
        listen_address_ = (*server)->address();
        active_team_id_ = m.team_id;
        server_ = std::move(*server);
        announcement_ = std::move(*announcement);
    }
    // The channel is up: a problem recorded by an earlier start is over. A
    // failed write leaves the old issue shown, never the channel down.
    (void)clear_team_runtime_error(context_.database, m.team_id);
    return {};
}

void TeamNetRuntime::stop_transport() {
    // Both objects are moved out under the lock and torn down after it is released, so callers of
    // listen_address are not held up meanwhile. A second call finds them empty and does nothing.
    std::unique_ptr<TeamServer> server;
    std::unique_ptr<lan::MdnsAnnouncement> announcement;
    {
        std::lock_guard lock(mu_);
        server = std::move(server_);
        announcement = std::move(announcement_);
        listen_address_.reset();
    }
    // The announcement is withdrawn before the listener closes, so browsers are not sent to a port
    // that no longer answers.
    announcement.reset();
    if (server) server->stop();
}

void TeamNetRuntime::stop_on_shutdown() {
    stop_transport();
    std::string team_id;
    {
        std::lock_guard lock(mu_);
        // The id survives stop_transport, so the team is still known here if the channel went down
        // earlier. Taking it out makes a repeated call forget nothing.
        team_id = std::exchange(active_team_id_, std::string());
    }
    if (!core::trim(team_id, core::is_ascii_whitespace).empty()) remove_team_event_registry_entry(team_id);
}

std::optional<std::string> TeamNetRuntime::listen_address() const {
    std::lock_guard lock(mu_);
    return listen_address_;
}

bool TeamNetRuntime::transport_running() const {
    std::lock_guard lock(mu_);
    return server_ && server_->accepting();
}

void TeamNetRuntime::start_in_background() {
    auto ensured = ensure_transport();
    if (ensured) return;
    const std::string_view kind = record_start_failure(ensured.error());
    base::append_diagnostic_log_line("[team] startup status=degraded category=" + std::string(kind));
}

std::string_view TeamNetRuntime::record_start_failure(const std::string& text) {
    // The kind is a view of a string literal in the classifier, so it may be returned after the
    // text is gone.
    const std::string_view kind = classify_team_runtime_error(text);
    if (auto m = load_team_membership(context_.database); m && *m)
        (void)record_team_runtime_error(context_.database, (*m)->team_id, kind, truncate_team_error_text(text));
    return kind;
}

// Needs neither a membership nor a running listener, so a computer that has not joined yet can
// look for teams.
std::expected<std::vector<DiscoveredTeam>, std::string> TeamNetRuntime::discover(std::chrono::milliseconds duration) {
    if (!context_.mdns) return std::unexpected(log_team_error("mDNS 启动失败：no daemon"));
    auto found = context_.mdns->browse(kTeamServiceType, duration);
    if (!found) return std::unexpected(log_team_error(mdns_text(found.error())));
    return teams_from_browse(*found);
}

}  // namespace qm::collaboration::team
