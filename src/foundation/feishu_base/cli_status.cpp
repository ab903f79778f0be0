/*
 * Reports on the lark-cli tool by locating it, running probes and turning their output into
 * three-valued answers, in which an empty optional means "could not be told" and not "no".
 * cli_status_with drives this: it runs the version, config and auth probes in one temporary
 * folder, then lets the parsers above it fill a CliStatus. With verify set, a confirmed sign-in is
 * also held against two tenant probes, which may add the tenant name or clear what was read about
 * the account. Saving a configured path uses the same locator and version parser before the
 * settings change, and ends with an unverified status.
 */
#include "foundation/feishu_base/cli_status.h"

#include "foundation/feishu_base/read_folder.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/feishu_cli/feishu_cli.h"
#include "foundation/settings/settings_store.h"

namespace qm::feishu_base {

using core::Json;

namespace {

// An unknown becomes JSON null, so the front end can tell it from false.
Json tri(const std::optional<bool>& v) { return v ? Json(*v) : Json(); }
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Gives nullptr for a missing path and also for whatever the JSON library throws, such as a path
// that runs through an array by name. A key that holds null still gives a non-null pointer. The
// result points into value, so value has to outlive it.
const Json* at(const Json& value, const char* pointer) {
    try {
        const Json::json_pointer p{std::string(pointer)};
        if (!value.contains(p)) return nullptr;
        return &value.at(p);
    } catch (...) {
        return nullptr;
    }
}

bool one_of(const std::string& v, std::initializer_list<std::string_view> set) {
    for (auto s : set)
        if (v == s) return true;
    return false;
}

}  // namespace

Json CliStatus::to_json() const {
    Json out = Json::object();
    out["source"] = std::string(feishu_cli_source_json(source));
    // The version key is left out when unknown, while the optional fields below stay in the output
    // as null.
    if (version) out["version"] = *version;
    out["appConfigured"] = tri(app_configured);
    out["loggedIn"] = tri(logged_in);
    out["accountName"] = opt_text(account_name);
    out["tenantName"] = opt_text(tenant_name);
    out["appName"] = opt_text(app_name);
    out["permissions"] = {{"contact", tri(permissions.contact)}, {"base", tri(permissions.base)},
                          {"drive", tri(permissions.drive)}};
    return out;
}

// Separates "not configured" from "cannot tell". A null or blank appId, or a null or empty
// appSecret, means not configured; a missing key, another type or an unexpected shape stays
// undetermined.
CliAppConfigState classify_cli_app_config(const Json& value) {
    if (!value.is_object() || !value.contains("appId")) return CliAppConfigState::AppUndetermined;
    const Json& id = value["appId"];
    if (id.is_null()) return CliAppConfigState::AppNotConfigured;
    if (!id.is_string()) return CliAppConfigState::AppUndetermined;
    const std::string& s = id.get_ref<const std::string&>();
    if (core::is_blank(s)) return CliAppConfigState::AppNotConfigured;
    // At least one character must follow the prefix: "cli_" has size 4 and fails, "cli_a1b2"
    // passes.
    bool shaped = s.size() > 4 && s.starts_with("cli_");
    // The loop variable is unsigned because std::isalnum is undefined for the negative values a
    // plain char can hold.
    for (unsigned char c : s) shaped = shaped && (std::isalnum(c) || c == '_');
    if (!shaped) return CliAppConfigState::AppUndetermined;
    auto secret = value.find("appSecret");
    if (secret == value.end()) return CliAppConfigState::AppUndetermined;
    if (secret->is_null()) return CliAppConfigState::AppNotConfigured;
    if (!secret->is_string()) return CliAppConfigState::AppUndetermined;
    const std::string& t = secret->get_ref<const std::string&>();
    // Has to come before the loop, which would let an empty string through and report it as
    // configured.
    if (t.empty()) return CliAppConfigState::AppNotConfigured;
    // Only a masked secret counts; one shown in clear is not trusted.
    for (const core::Utf8Step& step : core::Utf8Scalars(t))
        if (step.scalar != U'*' && step.scalar != U'•') return CliAppConfigState::AppUndetermined;
    return CliAppConfigState::AppConfigured;
}

// Takes the fixed prefix followed by exactly three dot-separated groups of digits, and returns the
// digits without the prefix: "lark-cli version 1.0.98\n" gives "1.0.98".
std::optional<std::string> parse_cli_version(std::string_view bytes) {
    if (!core::is_valid_utf8(bytes)) return std::nullopt;
    const std::string_view t = core::trim_unicode_whitespace(bytes);
    constexpr std::string_view kPrefix = "lark-cli version ";
    if (!t.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = t.substr(kPrefix.size());
    if (rest.size() > 64) return std::nullopt;
    // Starts at one because two dots separate three parts.
    int parts = 1;
    // Dots at either end are caught here and neighbouring dots in the loop. "1..98" counts as
    // three parts, so empty_part is what rejects it.
    bool empty_part = rest.empty() || rest.front() == '.' || rest.back() == '.';
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '.') {
            ++parts;
            if (i + 1 < rest.size() && rest[i + 1] == '.') empty_part = true;
        } else if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    if (parts != 3 || empty_part) return std::nullopt;
    return std::string(rest);
}

// Reads the sign-in from the auth answer. Words it does not know lead to nullopt and not to a
// guess: "ready" with "valid" is true, "ready" with "expired" is false, "ready" with an unknown
// token status is undecided.
std::optional<bool> login_state(const Json& value) {
    const Json* user = at(value, "/identities/user");
    // The const operator[] requires an existing key, so it stands last, after the pointer lookup
    // has proved that identities is there.
    if (!value.is_object() || user == nullptr || !user->is_object() || !value["identities"].is_object())
        return std::nullopt;
    const Json* available = at(*user, "/available");
    if (available == nullptr || !available->is_boolean()) return std::nullopt;
    // An unavailable user settles the matter, so the status fields are not needed.
    if (!available->get<bool>()) return false;
    const Json* status = at(*user, "/status");
    const Json* token = at(*user, "/tokenStatus");
    if (status == nullptr || !status->is_string() || token == nullptr || !token->is_string()) return std::nullopt;
    const std::string s = status->get<std::string>(), ts = token->get<std::string>();
    const bool lapsed = one_of(ts, {"expired", "invalid", "missing", "unavailable"});
    if (one_of(s, {"ready", "needs_refresh"})) {
        if (one_of(ts, {"valid", "needs_refresh"})) return true;
        if (lapsed) return false;
        return std::nullopt;
    }
    // With an unfamiliar status a lapsed token still proves the user is signed out, but a valid
    // one does not prove the opposite.
    if (lapsed) return false;
    return std::nullopt;
}

// Accepts a true from login_state only with a non-empty openId and verified set to true; otherwise
// that true becomes unknown.
std::optional<bool> verified_login_state(const Json& value) {
    // Tested first because login_state could answer false here, for instance with a lapsed token,
    // and a failed verification says nothing about the sign-in.
    if (json_text_at(value, "/identities/user/status") == "verify_failed") return std::nullopt;
    const auto r = login_state(value);
    if (r != std::optional<bool>(true)) return r;
    const auto open_id = json_text_at(value, "/identities/user/openId");
    if (!open_id || open_id->empty()) return std::nullopt;
    const Json* verified = at(value, "/identities/user/verified");
    if (verified != nullptr && verified->is_boolean() && verified->get<bool>()) return true;
    return std::nullopt;
}

// Accepts scopes as an array or as text split at white space. A missing scope, another type or a
// single non-string entry leaves the three answers unknown, whereas an empty list makes them
// false.
CliDomainPermissions cli_permissions(const Json& value) {
    std::vector<std::string> scopes;
    const Json* scope = at(value, "/identities/user/scope");
    if (scope == nullptr) return {};
    if (scope->is_array()) {
        for (const auto& s : *scope) {
            if (!s.is_string()) return {};
            scopes.push_back(s.get<std::string>());
        }
    } else if (scope->is_string()) {
        std::string word;
        // The added space ends the last word, so it is pushed like the others.
        for (char c : scope->get<std::string>() + " ") {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                if (!word.empty()) scopes.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
    } else {
        return {};
    }
    // An exact match wins at once, even after an undecided one. A scope that merely shares the
    // prefix makes the answer unknown: "contact:department:read" leaves contact undecided but base
    // false.
    auto judge = [&](std::initializer_list<std::string_view> granted,
                     std::initializer_list<std::string_view> prefixes) -> std::optional<bool> {
        bool undetermined = false;
        for (const auto& s : scopes) {
            for (auto g : granted)
                if (s == g) return true;
            for (auto p : prefixes)
                if (s.starts_with(p)) undetermined = true;
        }
        if (undetermined) return std::nullopt;
        return false;
    };
    CliDomainPermissions p;
    p.contact = judge({"contact:contact:access_as_user", "contact:user:search", "contact:user:readonly",
                       "contact:user:read"},
                      {"contact:"});
    p.base = judge({"bitable:app", "bitable:app:readonly", "base:app:read"}, {"bitable:", "base:"});
    p.drive = judge({"drive:drive", "drive:drive:readonly", "drive:file:read", "drive:file:readonly"}, {"drive:"});
    return p;
}

void apply_identity_check(CliStatus& status, const TenantProbeOutcome& outcome) {
    switch (outcome.kind) {
        case TenantProbeOutcome::Kind::Verified:
            // The name from the auth answer stays when the probe brings none.
            if (outcome.user_name) status.account_name = outcome.user_name;
            status.tenant_name = outcome.tenant_name;
            break;
        case TenantProbeOutcome::Kind::IdentityChanged:
            // What was read may belong to another account, so it is dropped. Source and version
            // describe the program itself and stay.
            status.app_configured.reset();
            status.logged_in.reset();
            status.permissions = {};
            status.account_name.reset();
            status.tenant_name.reset();
            status.app_name.reset();
            base::append_diagnostic_log_line("[bankruptcy-cli] status_identity_changed");
            break;
        case TenantProbeOutcome::Kind::Unavailable: break;
    }
}

TenantProbeOutcome verify_cli_identity(const std::string& tool, const std::filesystem::path& folder,
                                       const std::string& expected_open_id, ProbeLimits limits) {
    // Results are read by position, so the user probe must stay first and the tenant probe second.
    auto out = run_probes({{tool, user_info_probe_args()}, {tool, tenant_query_probe_args()}}, folder, limits);
    return parse_tenant_probe(out[0], out[1], expected_open_id);
}

std::expected<CliStatus, std::string> cli_status_with(const CliLocatorInputs& inputs, bool verify, ProbeLimits limits) {
    auto located = locate_feishu_cli_with(inputs);
    if (!located) return std::unexpected(located.error());
    CliStatus status;
    status.source = located->source;
    // A missing tool is a normal answer, given before a folder is made or a probe started.
    if (located->source == FeishuCliSource::Missing) return status;
    // Held until the function returns, because the identity check at the end works in the same
    // folder.
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(cli_install_error("status_temp", "无法创建飞书 CLI 本地状态读取目录。"));
    const std::string tool = located->path.string();
    CliArgs auth = {"auth", "status", "--json"};
    if (verify) auth.push_back("--verify");
    // The slots of out follow this list: 0 version, 1 config, 2 auth. An empty slot leaves its
    // fields unknown and does not stop the rest.
    auto out = run_probes({{tool, {"--version"}}, {tool, {"config", "show"}}, {tool, auth}}, folder->path(), limits);
    if (out[0]) status.version = parse_cli_version(*out[0]);
    if (out[1]) {
        auto value = core::parse_json(*out[1]);
        if (!value) {
            // The returned text is dropped: a config answer that does not parse leaves
            // app_configured unknown and the report goes on.
            cli_install_error("config_shape", "飞书 CLI 应用配置暂不可判定。");
        } else {
            const auto state = classify_cli_app_config(*value);
            if (state != CliAppConfigState::AppUndetermined) status.app_configured = state == CliAppConfigState::AppConfigured;
        }
    }
    std::optional<std::string> open_id;
    if (out[2]) {
        auto value = core::parse_json(*out[2]);
        if (!value) {
            cli_install_error("auth_shape", "飞书 CLI 登录状态暂不可判定。");
        } else {
            const auto state = classify_cli_app_config(*value);
            // The auth answer is judged by the same rule and replaces the config result when it is
            // decisive; an undetermined state keeps the earlier value.
            if (state != CliAppConfigState::AppUndetermined) status.app_configured = state == CliAppConfigState::AppConfigured;
            status.logged_in = verify ? verified_login_state(*value) : login_state(*value);
            if (status.logged_in == std::optional<bool>(true)) {
                if (auto id = json_text_at(*value, "/identities/user/openId"); id && !id->empty()) open_id = id;
                status.account_name = feishu_cli::feishu_cli_display_value(at(*value, "/identities/user/userName"));
                status.permissions = cli_permissions(*value);
            }
            // Read outside the sign-in branch because it comes from the bot identity, which does
            // not depend on a user.
            status.app_name = feishu_cli::feishu_cli_display_value(at(*value, "/identities/bot/appName"));
        }
    }
    // verified_login_state has already demanded a non-empty openId, so open_id is set when this
    // runs.
    if (verify && status.logged_in == std::optional<bool>(true)) {
        apply_identity_check(status, verify_cli_identity(tool, folder->path(), open_id.value_or(""), limits));
    }
    return status;
}

std::expected<CliStatus, std::string> cli_status(bool verify) {
    auto in = cli_locator_inputs();
    if (!in) return std::unexpected(in.error());
    return cli_status_with(*in, verify);
}

std::expected<std::string, std::string> check_configured_cli(std::string_view path, ProbeLimits limits) {
    CliLocatorInputs in;
    in.configured_path = std::string(path);
    auto located = locate_feishu_cli_with(in);
    if (!located) return std::unexpected(located.error());
    // A blank path counts as not configured in the locator, so it fails here through its source. A
    // relative result is refused even where the locator accepts it.
    if (located->source != FeishuCliSource::Configured || !located->path.is_absolute())
        return std::unexpected(cli_install_error("configured_invalid", "飞书 CLI 配置路径无效，请选择实际可执行文件的完整路径。"));
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(cli_install_error("status_temp", "无法创建飞书 CLI 本地状态读取目录。"));
    const auto printed = run_status_probe(located->path.string(), {"--version"}, folder->path(), limits);
    // No answer and an unrecognised answer both end as an empty version, with the same error.
    auto version = printed ? parse_cli_version(*printed) : std::nullopt;
    if (!version)
        return std::unexpected(cli_install_error(
            "configured_version", "所选程序没有按飞书 CLI 回答版本（--version），未保存，请选择 lark-cli 本身。"));
    return *version;
}

std::expected<CliStatus, std::string> set_configured_cli_path(std::string_view path, ProbeLimits limits) {
    // The trimmed text is what gets checked and stored.
    const std::string chosen(core::trim_unicode_whitespace(path));
    // The check comes before the settings update, so a refused path leaves the stored one as it
    // was.
    if (!chosen.empty())
        if (auto checked = check_configured_cli(chosen, limits); !checked) return std::unexpected(checked.error());
    auto saved = settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
        // A cleared setting is stored as absent and not as empty text.
        s.feishu_lark_cli_path = chosen.empty() ? std::nullopt : std::optional<std::string>(chosen);
        return {};
    });
    if (!saved) return std::unexpected(cli_install_error("settings_write", "无法保存飞书 CLI 的位置：" + saved.error()));
    base::append_diagnostic_log_line(chosen.empty() ? "[bankruptcy-cli] configured_path status=cleared"
                                                    : "[bankruptcy-cli] configured_path status=saved");
    // The setting is already saved here, so an error from this call concerns the status and not
    // the path.
    return cli_status(false);
}

}  // namespace qm::feishu_base
