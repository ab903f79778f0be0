/*
 * Decides whether collaboration may run on this computer, then gathers what a run of the command
 * line tool needs. load_firm_collab_context checks the gate, takes the account lock, finds the
 * home and the tool and, on request, joins account.json with the access token from the credential
 * broker. The context it returns owns the lock, and run_collab_json and run_collab_checked work
 * from that context. Separately, the last poll result sits in a mutex-guarded slot; storing a new
 * one may announce unread counts, and load_account_view joins it with the login state.
 */
#include "channels/firm_collab/account.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/utf8.h"

namespace qm::firm_collab {

namespace fs = std::filesystem;
namespace cr = qm::credentials;

namespace {

constexpr std::string_view kNotLoggedIn = "这台电脑还没有登录团队协同";
constexpr cr::CredentialKind kTokenKind[] = {cr::CredentialKind::oauth_access_token};

// Gives none only when the file cannot be opened. An empty file gives an empty string, which the
// JSON parse in read_account_file then rejects.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct BrokerSlot {
    std::mutex mu;
    std::function<std::optional<cr::CredentialBroker>()> get;
};
// The slot is allocated once and not destroyed at exit, so a thread still running during shutdown
// finds a live mutex. poll_slot and firm_collab_account_lock follow the same pattern.
BrokerSlot& broker_slot() {
    static auto* slot = new BrokerSlot();
    return *slot;
}

struct PollSlot {
    std::mutex mu;
    FirmPollStatus status;
};
PollSlot& poll_slot() {
    static auto* slot = new PollSlot();
    return *slot;
}

}  // namespace

// ---------------------------------------------------------------- the gate

std::optional<bool> is_dev_channel() {
    auto variant = base::current_app_variant();
    if (!variant) return std::nullopt;
    return *variant == base::AppVariant::Dev;
}

// An unknown channel is refused before the platform is looked at. A dev build passes even where
// the platform is unsupported, so (true, false) passes, (false, false) gives the platform error
// and (nullopt, true) gives firm_collab_disabled.
Result<void> firm_collab_gate(std::optional<bool> dev, bool platform_supported) {
    if (!dev) return coded("firm_collab_disabled", "团队协同暂时不可用");
    if (*dev || platform_supported) return {};
    return coded("firm_collab_unsupported_platform", "团队协同暂不支持 Windows，需要在 Mac 上使用");
}

Result<void> firm_collab_gate() { return firm_collab_gate(is_dev_channel(), kFirmCollabPlatformSupported); }
bool firm_collab_gate_passes() { return firm_collab_gate().has_value(); }

namespace {
std::optional<fs::path> marker_path() {
    // A home set in the environment is looked up on every call and bypasses the cached path below,
    // so a later change to it takes effect.
    if (firm_collab_environment().home) return *firm_collab_environment().home / "ever-used";
    // The lambda runs once per process, and its first result is kept, including none when the home
    // could not be found.
    static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
        auto home = firm_collab_home();
        if (!home) return std::nullopt;
        return *home / "ever-used";
    }();
    return path;
}
}  // namespace

// Outside a dev build the marker must be a regular file. A missing home or a failed file check
// counts as not used, since the caller gets no error.
bool firm_collab_in_use() {
    if (is_dev_channel().value_or(false)) return true;
    auto path = marker_path();
    std::error_code ec;
    return path && fs::is_regular_file(*path, ec);
}

void mark_firm_collab_used() {
    auto path = marker_path();
    if (!path) return;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    // Stream operations need not set errno on failure, so it is cleared first. Otherwise a value
    // left by an earlier call could be logged as the cause; when it stays 0, EIO stands in.
    errno = 0;
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << "1";
    // Flushing here brings a delayed write error into the stream state before it is tested; the
    // destructor would swallow it.
    out.flush();
    if (!out) {
        // The error's own text: the marker's path names the user's folders.
        const int err = errno ? errno : EIO;
        base::append_diagnostic_log_line("[firm-collab] used marker write failed: " +
                                         std::error_code(err, std::generic_category()).message());
    }
}

// ---------------------------------------------------------------- account.json

std::optional<AccountFile> read_account_file(const fs::path& home) {
    auto text = read_whole(home / "account.json");
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so ends in none like a missing file.
    const Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
    // Each key is tested for presence before it is read, because operator[] on a const Json must
    // not be given a missing key. The id has to be a JSON integer: 12 is accepted, while 12.0 and
    // "12" make the whole file count as absent.
    if (!str("server") || !str("login") || !str("display") || !str("device_name") || !j.contains("device_id") ||
        !j["device_id"].is_number_integer()) {
        return std::nullopt;
    }
    return AccountFile{j["server"], j["login"], j["display"], j["device_id"].get<std::int64_t>(), j["device_name"]};
}

std::expected<void, std::string> write_account_file(const fs::path& home, const AccountFile& a) {
    return cr::write_firm_collab_account(home, {a.server, a.login, a.display, a.device_id, a.device_name});
}

void move_old_account_file(const fs::path& old_home, const fs::path& home) {
    std::error_code ec;
    const fs::path old_file = old_home / "account.json";
    // Equal paths are left alone, and so is a home that already has an account.json: the rename
    // would replace it on POSIX systems.
    if (old_home == home || !fs::is_regular_file(old_file, ec)) return;
    if (fs::exists(home / "account.json", ec)) return;
    fs::create_directories(home, ec);
    fs::rename(old_file, home / "account.json", ec);
    // A failed move is only logged. The old file stays where it was, so a later call can try
    // again.
    if (ec) base::append_diagnostic_log_line("[firm-collab] old account move failed: " + ec.message());
}

// ---------------------------------------------------------------- the context

std::mutex& firm_collab_account_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}

void set_firm_collab_broker(std::function<std::optional<cr::CredentialBroker>()> broker) {
    std::lock_guard guard(broker_slot().mu);
    broker_slot().get = std::move(broker);
}

std::optional<cr::CredentialBroker> firm_collab_broker() {
    std::function<std::optional<cr::CredentialBroker>()> get;
    {
        // The function is copied under the lock and called after its release. A provider that is
        // slow, or that calls set_firm_collab_broker itself, therefore cannot block or deadlock on
        // this mutex.
        std::lock_guard guard(broker_slot().mu);
        get = broker_slot().get;
    }
    // An installed provider has the last word: if it returns none, the default broker is not
    // tried.
    if (get) return get();
    auto opened = cr::open_credential_broker();
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

namespace {

// Keeps two outcomes apart: an error means the vault lookup failed, while an empty optional means
// it worked and found no token. Callers must test both layers before reading the metadata.
std::expected<std::optional<cr::CredentialMetadata>, CodedError> token_metadata(const cr::CredentialBroker& broker) {
    auto found = broker.resolve_canonical_credential(cr::CredentialOwnerScope::global(), cr::kFirmCollabConnectorId,
                                                     kTokenKind);
    if (!found) {
        return std::unexpected(
            base::new_coded_error_owned("firm_collab_vault_failed", "本机凭据库操作失败：" + found.error().text()));
    }
    return std::move(*found);
}

bool ready(const cr::CredentialMetadata& m) { return m.secret_present && m.state == cr::CredentialState::valid; }

}  // namespace

// The context carries the account lock until it is destroyed. The mutex is not recursive, so a
// thread that still holds one context must not ask for another. Without with_login the config
// stays empty, and neither the account file nor the vault is touched.
Result<FirmCollabContext> load_firm_collab_context(bool with_login) {
    if (auto gate = firm_collab_gate(); !gate) return std::unexpected(gate.error());
    FirmCollabContext context;
    // Taken before the cleanup, the tool lookup and the login reads, so these steps cannot
    // interleave with another holder. An early return below releases it with the local context.
    context.guard = std::unique_lock(firm_collab_account_lock());
    context.home = QM_TRY(firm_collab_home());
    static std::atomic<bool> cleaned{false};
    // exchange returns the previous value, so only the first call to get this far does the
    // cleanup. A call that failed to find the home has not used up that turn.
    if (!cleaned.exchange(true)) cr::remove_collab_tool_config(context.home);
    context.tool = QM_TRY(locate_collab_cli());
    if (!with_login) return context;

    auto account = read_account_file(context.home);
    if (!account) return coded("firm_collab_not_logged_in", std::string(kNotLoggedIn));
    auto broker = firm_collab_broker();
    if (!broker) return coded("firm_collab_vault_failed", "本机凭据库操作失败：凭据库打不开");
    auto meta = token_metadata(*broker);
    if (!meta) return std::unexpected(meta.error());
    // A missing token and one that is present but not valid are both reported as not logged in,
    // unlike the vault errors above.
    if (!*meta || !ready(**meta)) return coded("firm_collab_not_logged_in", std::string(kNotLoggedIn));
    const cr::CredentialMetadata& m = **meta;
    // The lease is requested for the exact handle and revision just read, with a deadline on the
    // steady clock, which wall-clock changes do not move. The same binding is presented again when
    // the lease is consumed.
    cr::SecretLeaseBinding binding;
    binding.provider_or_connector_id = m.provider_or_connector_id;
    binding.deadline = core::system_clock_instance().steady_now() + cr::kDefaultLeaseLifetime;
    binding.handle = m.handle.text();
    binding.revision = m.revision;
    binding.consumer = cr::LeaseConsumer::connector;
    auto lease = broker->issue_secret_lease(binding);
    if (!lease) return coded("firm_collab_not_logged_in", std::string(kNotLoggedIn));
    // A different handle means the lease is not for the credential whose metadata was checked, so
    // its token must not be paired with this account; the user is asked to retry.
    if (lease->binding().handle != m.handle.text()) {
        return coded("firm_collab_vault_failed", "登录凭证刚刚变化，请重试");
    }
    // The callback copies the bytes into a string with an explicit length, so the token needs no
    // terminating zero.
    auto token = cr::consume_secret_lease(*lease, binding, [](std::span<const std::uint8_t> b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    });
    if (!token) return coded("firm_collab_vault_failed", "本机凭据库操作失败：" + token.error().text());
    CliConfig config;
    config.server = account->server;
    config.token = std::move(*token);
    config.login = account->login;
    config.display = account->display;
    config.device_id = account->device_id;
    config.device_name = account->device_name;
    context.config = std::move(config);
    return context;
}

// Answers without the gate or the account lock. A broker that will not open and a failed vault
// lookup also give false, so the result cannot tell a fault from a signed-out computer.
bool has_usable_login(const fs::path& home) {
    if (!read_account_file(home)) return false;
    auto broker = firm_collab_broker();
    if (!broker) return false;
    auto meta = token_metadata(*broker);
    return meta && *meta && ready(**meta);
}

Result<CollabReply> run_collab_json(const FirmCollabContext& context, std::chrono::seconds limit,
                                    const std::vector<std::string>& options, const std::vector<std::string>& words,
                                    const fs::path& cwd) {
    CollabCliRequest request;
    request.mode = context.config ? CollabCliMode::WithLogin : CollabCliMode::WithoutLogin;
    request.config = context.config;
    request.limit = limit;
    request.program = context.tool;
    request.home = context.home;
    request.cwd = cwd;
    request.args = collab_cli_args(options, words);
    auto out = run_collab_cli(request);
    // request holds its own copy of the token. It is wiped before the outcome is examined, so a
    // failed run clears it too, while the context keeps its config for a further run.
    if (request.config) cr::wipe_secret_string(request.config->token);
    if (!out) return std::unexpected(out.error());
    return CollabReply{std::move(out->reply), out->exit_code};
}

Result<Json> run_collab_checked(const FirmCollabContext& context, std::chrono::seconds limit,
                                const std::vector<std::string>& options, const std::vector<std::string>& words,
                                const fs::path& cwd) {
    auto ran = QM_TRY(run_collab_json(context, limit, options, words, cwd));
    return envelope_into_result(ran.reply, ran.exit_code);
}

// ---------------------------------------------------------------- poll status and the account view

Json poll_status_json(const FirmPollStatus& s) {
    Json out = Json::object();
    out["state"] = s.state;
    if (s.last_ok_at) out["lastOkAt"] = *s.last_ok_at;
    out["unread"] = s.unread;
    Json by_case = Json::object();
    for (const auto& [id, n] : s.by_case) by_case[id] = n;
    out["byCase"] = by_case;
    if (s.message) out["message"] = *s.message;
    return out;
}

FirmPollStatus poll_status_snapshot() {
    std::lock_guard guard(poll_slot().mu);
    return poll_slot().status;
}

FirmPollStatus store_poll_status(FirmPollStatus status) {
    bool changed = false;
    {
        std::lock_guard guard(poll_slot().mu);
        const FirmPollStatus& old = poll_slot().status;
        // Only the counts and the newest id decide whether an event goes out; a new state, time or
        // message is stored silently. Moving 2 unread from one case to another leaves the total at
        // 2 but changes by_case, so it is still announced.
        changed = old.unread != status.unread || old.newest_id != status.newest_id || old.by_case != status.by_case;
        poll_slot().status = status;
    }
    // The event is sent after the lock is released, so a listener may call poll_status_snapshot
    // without deadlock and will find the new record already stored.
    if (changed) {
        Json payload = Json::object();
        payload["unread"] = status.unread;
        // newestId is sent as null when absent, whereas poll_status_json leaves out its absent
        // optional fields.
        payload["newestId"] = status.newest_id ? Json(*status.newest_id) : Json(nullptr);
        Json by_case = Json::object();
        for (const auto& [id, n] : status.by_case) by_case[id] = n;
        payload["byCase"] = by_case;
        if (auto failed = commands::event_hub().emit("firm-collab://unread", std::move(payload))) {
            base::append_diagnostic_log_line("[firm-collab] emit unread failed: " + *failed);
        }
    }
    return status;
}

Result<std::string> check_display_name(std::string_view text) {
    std::string name = QM_TRY(check_input_text(text, "显示名", 40));
    // Applied to the text that check_input_text returns, not to the raw argument.
    if (name.starts_with('-') || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return coded("firm_collab_bad_input", "显示名不能以 - 开头，也不能含 / 或 \\");
    }
    return name;
}

Result<Json> load_account_view() {
    const fs::path home = QM_TRY(firm_collab_home());
    Json out = Json::object();
    std::optional<AccountFile> account;
    // The file is read again after the login check. If it disappears in between, account stays
    // empty and the view says logged out instead of showing partial fields.
    if (has_usable_login(home)) account = read_account_file(home);
    out["loggedIn"] = account.has_value();
    if (account) {
        out["server"] = account->server;
        out["login"] = account->login;
        // Names are stripped of terminal controls for the view only; account.json keeps what was
        // written.
        out["display"] = cr::strip_terminal_controls(account->display);
        out["deviceName"] = cr::strip_terminal_controls(account->device_name);
    }
    out["poll"] = poll_status_json(poll_status_snapshot());
    return out;
}

}  // namespace qm::firm_collab
