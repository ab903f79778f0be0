/*
 * Validates and stores the address and home folder of a semantic search service on this machine,
 * and turns the stored values into a status report with a JSON form. Every save goes through one
 * locked read-change-write of the settings document. A status is built in two stages: first the
 * address is parsed and the service's health queried, then that result is combined with a launcher
 * snapshot to pick a phase. Blank settings count as unset throughout.
 */
#include "law/law_semantic/semantic_settings.h"

#include <fmt/format.h>

#include "foundation/base/shell_helpers.h"
#include "foundation/core/utf8.h"
#include "law/law_semantic/client.h"
#include "law/local_kb/layout.h"
#include "foundation/settings/local_kb.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_semantic {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = core::trim_unicode_whitespace(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Strips quotes of either kind from both ends without pairing them, so "'abc" and 'abc' both give
// abc. Whitespace is trimmed only once, before the quotes go, so spaces just inside them stay. The
// result is a view into the caller's text and must not outlive it.
std::string_view strip_quotes(std::string_view text) {
    text = core::trim_unicode_whitespace(text);
    while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
    return text;
}

// Read, change, write the whole document under the settings write lock.
std::expected<void, std::string> save_knowledge(std::string_view failure,
                                                const std::function<void(settings::V5Settings&)>& change) {
    // The lock comes before the load and is held until return. Loading first would let another
    // writer that takes this lock save in between, and its change would then be overwritten by the
    // stale copy.
    auto guard = settings::lock_settings_write();
    if (!guard) return std::unexpected(guard.error());
    auto typed = settings::load_typed_v5_settings_with_variant();
    if (!typed) return std::unexpected(typed.error());
    change(typed->settings);
    // The whole document is written back with the paths and variant it was loaded with. Only this
    // error gets the caller's prefix; lock and load errors are returned as they are.
    if (auto saved = settings::update_v5_settings(typed->paths, typed->variant, typed->settings); !saved) {
        return std::unexpected(std::string(failure) + saved.error().text());
    }
    return {};
}

core::Json opt_json(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

}  // namespace

// Pairs the trimmed path with what the probe found. An unset path and a failed probe both give
// nullopt, so callers can't tell them apart.
std::optional<std::pair<std::string, law_db::LawDbInfo>> probe_configured_law_db(const std::optional<std::string>& path) {
    const auto trimmed = trimmed_or_none(path);
    if (!trimmed) return std::nullopt;
    auto info = law_db::probe_law_db(*trimmed);
    if (!info) return std::nullopt;
    return std::pair{*trimmed, std::move(*info)};
}

std::expected<std::optional<std::string>, std::string> normalize_semantic_address_arg(
    const std::optional<std::string>& address) {
    if (!address || strip_quotes(*address).empty()) return std::optional<std::string>();
    auto port = parse_local_semantic_endpoint(*address);
    if (!port) return std::unexpected(port.error());
    return std::optional<std::string>(fmt::format("127.0.0.1:{}", *port));
}

std::expected<std::optional<std::string>, std::string> normalize_semantic_home_arg(const std::optional<std::string>& path) {
    auto cleaned = base::normalize_path_argument(path ? std::optional<std::string_view>(*path) : std::nullopt);
    if (!cleaned) return std::unexpected(cleaned.error().message);
    if (!*cleaned) return std::optional<std::string>();
    const std::string text = settings::expand_home_path(**cleaned);
    std::error_code ec;
    // canonical resolves symlinks and relative parts, and fails if the path doesn't exist, so a
    // missing folder and a path to a plain file end in the same error.
    const fs::path canonical = fs::canonical(text, ec);
    if (ec || !fs::is_directory(canonical, ec)) return std::unexpected(std::string("服务目录不存在或不是文件夹"));
    return std::optional<std::string>(core::to_valid_utf8_lossy(canonical.native()));
}

std::expected<void, std::string> save_semantic_addr_setting(const std::optional<std::string>& address) {
    return save_knowledge("保存本机语义检索服务地址失败: ", [&](settings::V5Settings& s) {
        // Blank input is stored as nullopt, so saving an empty string clears the setting.
        settings::ensure_migrated(s).knowledge.law_semantic_addr = trimmed_or_none(address);
    });
}

std::expected<void, std::string> save_semantic_home_setting(const std::optional<std::string>& home) {
    return save_knowledge("保存本机语义检索服务目录失败: ", [&](settings::V5Settings& s) {
        settings::ensure_migrated(s).knowledge.law_semantic_home = trimmed_or_none(home);
    });
}

std::expected<void, std::string> save_semantic_home_and_default_addr(const std::string& home,
                                                                     const std::string& address) {
    return save_knowledge("保存本机语义检索服务设置失败: ", [&](settings::V5Settings& s) {
        auto& knowledge = settings::ensure_migrated(s).knowledge;
        knowledge.law_semantic_home = trimmed_or_none(home);
        // The address is only a default: one already saved is kept, while the home is replaced
        // each time. Both changes share one write, so they are saved together.
        if (!trimmed_or_none(knowledge.law_semantic_addr)) knowledge.law_semantic_addr = trimmed_or_none(address);
    });
}

// Gives nullopt when the settings, the root or the layout can't be obtained. The status is still
// built then, with no expected hash to compare against.
std::optional<std::string> expected_kb_root_hash() {
    auto typed = settings::load_typed_v5_settings_with_variant();
    if (!typed) return std::nullopt;
    auto root = local_kb::configured_kb_root(typed->variant, typed->settings);
    if (!root) return std::nullopt;
    auto layout = local_kb::yuandian_cache_paths(*root);
    if (!layout) return std::nullopt;
    return kb_root_hash(layout->root);
}

LawSemanticStatus build_law_semantic_status(const std::optional<std::string>& address,
                                            const std::optional<std::string>& law_db_path,
                                            const std::optional<std::string>& home, SemanticLauncher& launcher) {
    const std::optional<std::string> expected_root = expected_kb_root_hash();
    std::optional<std::string> corpus_version;
    if (auto probed = probe_configured_law_db(law_db_path)) corpus_version = probed->second.corpus_version;

    LawSemanticStatus status;
    const auto trimmed = trimmed_or_none(address);
    if (!trimmed) {
        status.state = "unconfigured";
    } else if (auto port = parse_local_semantic_endpoint(*trimmed); !port) {
        status.state = "invalid";
        status.reason = port.error();
    } else {
        status.address = fmt::format("127.0.0.1:{}", *port);
        auto health = fetch_semantic_health(*port, kSemanticHealthTimeout);
        if (!health) {
            log_law_semantic_failure("健康检查", health.error());
            status.state = "unreachable";
            // Every failed health check gives the state "unreachable", but service_down is set
            // only for the unreachable error kind. The launch phase later relies on this
            // difference.
            status.service_down = health.error().kind == LawSemanticErrorKind::unreachable;
            status.reason = status.service_down ? std::string("服务没开") : health.error().text();
        } else {
            status.state = "connected";
            status.model = health->model;
            status.articles = health->articles;
            status.ready = health->ready;
            status.kb = kb_index_state(*health, expected_root);
            // A direct comparison wins when both versions are known: index "v3" against database
            // "v4" is a mismatch even if the service reports a match. Otherwise the service's own
            // verdict is used.
            if (health->index_corpus_version && corpus_version) {
                status.versions_match = *health->index_corpus_version == *corpus_version;
            } else {
                status.versions_match = health->corpus_match;
            }
        }
    }
    // Has to come last, since the phase is derived from the state, address and service_down set
    // above.
    status.launch = describe_semantic_launch(home, launcher_snapshot(launcher), status);
    return status;
}

std::optional<LawSemanticLaunchInfo> describe_semantic_launch(const std::optional<std::string>& home,
                                                              const LauncherSnapshot& snapshot,
                                                              const LawSemanticStatus& status) {
    const auto folder = trimmed_or_none(home);
    if (!folder) return std::nullopt;
    LawSemanticLaunchInfo info;
    info.home = *folder;
    // A bad folder is recorded as a problem but doesn't stop the phase from being worked out.
    if (auto layout = inspect_semantic_home(*folder); !layout) info.problem = layout.error();
    std::optional<std::uint16_t> status_port;
    if (status.address) status_port = parse_local_semantic_endpoint(*status.address).value_or(0);
    using Kind = LauncherLastResult::Kind;
    // The order of these branches sets priority. Starting beats everything, and a live connection
    // beats an old stop or failure result. If our process runs on port 8001 while the configured
    // address uses 8002 and answers, the phase is "running_external", because the ports differ.
    if (snapshot.process == LauncherProcessKind::Starting) {
        info.phase = "starting";
    } else if (snapshot.process == LauncherProcessKind::Running && status_port && *status_port == snapshot.port) {
        info.phase = status.state == "connected" ? "running_own" : "no_response";
    } else if (status.state == "connected") {
        info.phase = "running_external";
    } else if (snapshot.last_result && snapshot.last_result->kind == Kind::Stopped) {
        info.phase = "stopped";
        if (!snapshot.last_result->text.empty()) info.detail = snapshot.last_result->text;
    } else if (snapshot.last_result && snapshot.last_result->kind == Kind::Failed) {
        info.phase = "failed";
        info.detail = snapshot.last_result->text;
    } else if (status.service_down) {
        info.phase = "none";
    } else {
        // Reached without a stop or failure result when the address is unset or invalid, or when
        // the health check failed for a reason other than the service being down.
        info.phase = "unavailable";
    }
    return info;
}

// Each key is always written, with null for a missing value, so readers needn't test for its
// presence.
core::Json law_semantic_status_json(const LawSemanticStatus& s) {
    core::Json j = core::Json::object();
    j["state"] = s.state;
    j["address"] = opt_json(s.address);
    j["model"] = opt_json(s.model);
    j["articles"] = s.articles ? core::Json(*s.articles) : core::Json(nullptr);
    j["ready"] = s.ready ? core::Json(*s.ready) : core::Json(nullptr);
    j["versions_match"] = s.versions_match ? core::Json(*s.versions_match) : core::Json(nullptr);
    j["reason"] = opt_json(s.reason);
    if (s.launch) {
        core::Json launch = core::Json::object();
        launch["home"] = s.launch->home;
        launch["problem"] = opt_json(s.launch->problem);
        launch["phase"] = s.launch->phase;
        launch["detail"] = opt_json(s.launch->detail);
        j["launch"] = std::move(launch);
    } else {
        j["launch"] = nullptr;
    }
    j["kb"] = s.kb ? kb_index_state_json(*s.kb) : core::Json(nullptr);
    return j;
}

std::expected<LawSemanticStatus, std::string> saved_law_semantic_status(SemanticLauncher& launcher) {
    auto typed = settings::load_typed_v5_settings_with_variant();
    if (!typed) return std::unexpected(typed.error());
    // Settings without a migrated section fall back to default knowledge values instead of an
    // error; only a failed load is returned as one.
    const settings::V5KnowledgeSettings knowledge =
        typed->settings.migrated ? typed->settings.migrated->knowledge : settings::V5KnowledgeSettings{};
    return build_law_semantic_status(knowledge.law_semantic_addr, knowledge.law_db_path, knowledge.law_semantic_home,
                                     launcher);
}

}  // namespace qm::law_semantic
