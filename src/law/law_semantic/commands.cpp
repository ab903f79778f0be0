/*
 * Registers the commands through which the application looks at, configures, starts, stops and
 * installs the local semantic service. A handler that changes a setting normalises its argument,
 * asks whether the change is allowed now, logs a refusal, and only then writes. Commands that may
 * change what the service answers also clear the health cache shared with the readiness gate. Most
 * handlers finish with a newly built status, so the caller sees the state after the change. Errors
 * travel as text in std::expected and become failure answers.
 */
#include "law/law_semantic/law_semantic.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "law/law_semantic/installer.h"
#include "law/law_semantic/semantic_settings.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_semantic {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// Set at build time (the release's signing pair); empty refuses every package.
constexpr std::string_view kPackagePublicKey = QM_LAW_SEMANTIC_PACKAGE_PUBLIC_KEY;

// Builds the status anew on each call, so a handler must call it after its last change, not
// before.
CommandAnswer status_answer() {
    auto status = saved_law_semantic_status();
    if (!status) return CommandAnswer::failure(status.error());
    return CommandAnswer(law_semantic_status_json(*status));
}

// Settings without a migrated part are no error and give default knowledge values; only a failed
// load is reported.
std::expected<settings::V5KnowledgeSettings, std::string> saved_knowledge() {
    auto typed = settings::load_typed_v5_settings_with_variant();
    if (!typed) return std::unexpected(typed.error());
    return typed->settings.migrated ? typed->settings.migrated->knowledge : settings::V5KnowledgeSettings{};
}

// What prepare_enable() has checked and the enable command then saves as a pair.
struct EnableValues {
    std::string home;
    std::string address;
};

// Runs the checks for enabling in order and returns the first refusal: install folder, its
// contents, law database, address, port. It saves no settings; that is left to the caller, once
// nothing stands in the way. The order decides which message a user sees when several things are
// wrong.
std::expected<EnableValues, std::string> prepare_enable(const settings::V5KnowledgeSettings& knowledge) {
    const auto folder = law_semantic_data_dir();
    if (!folder) return std::unexpected(std::string("找不到本机语义检索服务的安装位置"));
    // An installation ended between its renames leaves the old version beside the folder.
    restore_interrupted_install(*folder);
    // With the error code form, a folder that cannot be examined counts as not installed instead
    // of throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(*folder, ec)) {
        return std::unexpected(std::string("还没有安装本机语义检索服务，先点「从安装包安装…」"));
    }
    auto layout = inspect_semantic_home(*folder);
    if (!layout) {
        return std::unexpected(
            fmt::format("已安装的本机语义检索服务不完整（{}），请用「从安装包安装…」重新安装", layout.error()));
    }
    if (!probe_configured_law_db(knowledge.law_db_path)) {
        return std::unexpected(std::string("需要先配好可用的本机法条库"));
    }
    // A missing address and one made of blanks are treated alike, and both fall back to the
    // default.
    std::string address = knowledge.law_semantic_addr ? std::string(core::trim_unicode_whitespace(*knowledge.law_semantic_addr)) : "";
    if (address.empty()) address = std::string(kDefaultSemanticAddress);
    auto port = parse_local_semantic_endpoint(address);
    if (!port) return std::unexpected(port.error());
    // A port in use is refused only if nothing there gives a readable health answer. Readiness is
    // not asked for, so a service still building its index passes, as does a free port. The port
    // check runs only after the health request has failed.
    if (!fetch_semantic_health(*port, kSemanticHealthTimeout) && local_port_in_use(*port)) {
        return std::unexpected(fmt::format("{} 端口被别的程序占用了，请在服务地址里改用别的端口", *port));
    }
    return EnableValues{core::to_valid_utf8_lossy(layout->home.native()), fmt::format("127.0.0.1:{}", *port)};
}

// An unknown corpus version is written as null, so the key is present either way.
core::Json install_result_json(const LawSemanticInstallResult& r) {
    core::Json j = core::Json::object();
    j["version"] = r.version;
    j["law_index_corpus_version"] =
        r.law_index_corpus_version ? core::Json(*r.law_index_corpus_version) : core::Json(nullptr);
    j["replaced"] = r.replaced;
    return j;
}

}  // namespace

void register_law_semantic_commands(commands::CommandTable& table) {
    table.add_async("load_v5_law_semantic_status", [](CommandCall&) -> CommandAnswer { return status_answer(); });
    // Where the semantic law search package would be found; never fails.
    table.add_sync("detect_v5_law_semantic_home", [](CommandCall&) -> CommandAnswer {
        // The detection result comes as JSON text and is parsed again, so that the answer is an
        // object and not a quoted string.
        return CommandAnswer(
            core::Json::parse(diagnostics::law_semantic_home_status_json_text(diagnostics::detect_v5_law_semantic_home())));
    });

    table.add_async("check_v5_law_semantic", [](CommandCall& call) -> CommandAnswer {
        // The status is built for the address in the call, combined with the saved database path
        // and home. Nothing is written, so an address can be tried before it is saved.
        const auto address = QM_TRY(call.opt_arg<std::string>("address"));
        const auto knowledge = QM_TRY(saved_knowledge());
        return CommandAnswer(law_semantic_status_json(
            build_law_semantic_status(address, knowledge.law_db_path, knowledge.law_semantic_home)));
    });

    table.add_async("save_v5_law_semantic_addr", [](CommandCall& call) -> CommandAnswer {
        const auto address = QM_TRY(call.opt_arg<std::string>("address"));
        auto normalized = normalize_semantic_address_arg(address);
        // Holds the normalised address or whichever refusal came first, so that both kinds pass
        // through the one log call below.
        std::expected<std::optional<std::string>, std::string> checked = normalized;
        if (normalized) {
            if (auto allowed = refuse_semantic_address_change(*normalized); !allowed) {
                checked = std::unexpected(allowed.error());
            }
        }
        checked = log_launcher_failure("保存服务地址", std::move(checked));
        if (!checked) return CommandAnswer::failure(checked.error());
        if (auto saved = save_semantic_addr_setting(*checked); !saved) return CommandAnswer::failure(saved.error());
        // The cache must go before the status is built, or an answer remembered earlier could
        // outlive the change of address.
        clear_semantic_health_cache();
        return status_answer();
    });

    table.add_async("save_v5_law_semantic_home", [](CommandCall& call) -> CommandAnswer {
        const auto path = QM_TRY(call.opt_arg<std::string>("path"));
        auto checked = normalize_semantic_home_arg(path);
        if (checked) {
            // The home may change only while the service is not active; this is asked only for a
            // path that passed normalisation.
            if (auto allowed = refuse_while_semantic_active("服务目录"); !allowed) checked = std::unexpected(allowed.error());
        }
        checked = log_launcher_failure("保存服务目录", std::move(checked));
        if (!checked) return CommandAnswer::failure(checked.error());
        if (auto saved = save_semantic_home_setting(*checked); !saved) return CommandAnswer::failure(saved.error());
        return status_answer();
    });

    table.add_async("start_v5_law_semantic", [](CommandCall&) -> CommandAnswer {
        if (auto started = start_semantic_service(); !started) return CommandAnswer::failure(started.error());
        return status_answer();
    });

    table.add_async("enable_and_start_v5_law_semantic", [](CommandCall&) -> CommandAnswer {
        const auto knowledge = QM_TRY(saved_knowledge());
        auto values = log_launcher_failure("启用并启动", prepare_enable(knowledge));
        if (!values) return CommandAnswer::failure(values.error());
        // Asked before anything is saved, so a refusal leaves the stored home and address as they
        // were.
        if (auto allowed = log_launcher_failure("启用并启动", refuse_while_semantic_active("服务目录")); !allowed) {
            return CommandAnswer::failure(allowed.error());
        }
        // Home and address are saved first because the start call below is handed neither. If the
        // start then fails, the saved values stay.
        if (auto saved = save_semantic_home_and_default_addr(values->home, values->address); !saved) {
            return CommandAnswer::failure(saved.error());
        }
        clear_semantic_health_cache();
        if (auto started = start_semantic_service(); !started) return CommandAnswer::failure(started.error());
        return status_answer();
    });

    table.add_async("stop_v5_law_semantic", [](CommandCall&) -> CommandAnswer {
        if (auto stopped = log_launcher_failure("停止", stop_semantic_service_command()); !stopped) {
            return CommandAnswer::failure(stopped.error());
        }
        return status_answer();
    });

    table.add_async("install_v5_law_semantic_package", [](CommandCall& call) -> CommandAnswer {
        // The dialog is supplied through managed state. Both a missing entry and one without a
        // function mean that no file can be chosen here.
        const auto* dialog = call.managed_state().get<SemanticPackageDialog>();
        if (!dialog || !dialog->choose) return CommandAnswer::failure(std::string("此环境无法打开选择文件对话框"));
        auto chosen = dialog->choose("选择本机语义检索服务安装包", "语义检索服务安装包", "zip");
        if (!chosen) return CommandAnswer::failure(chosen.error());
        // Two layers are told apart: an error means the dialog failed, while an empty optional
        // means nothing was chosen and is answered with null, not a failure. Past this line
        // value() is certain to hold something.
        if (!*chosen) return CommandAnswer::null();
        if (chosen->value().empty()) return CommandAnswer::failure(std::string("安装包选择无效"));
        const auto install_dir = law_semantic_data_dir();
        std::expected<LawSemanticInstallResult, std::string> result;
        if (!install_dir) {
            result = std::unexpected(std::string("找不到本机语义检索服务的安装位置"));
        } else {
            SemanticInstallRequest request;
            request.package_path = chosen->value();
            request.install_dir = *install_dir;
            request.public_key = std::string(kPackagePublicKey);
            request.platform = std::string(diagnostics::law_semantic_host_platform());
            // Any launcher state other than Idle counts as active. It is read just before the
            // install, after the dialog has closed, since the state may change while a user is
            // choosing.
            request.service_active = launcher_snapshot().process != LauncherProcessKind::Idle;
            result = install_semantic_package(request);
        }
        // A missing install location and a refused package meet here, so both are logged under the
        // same action.
        result = log_launcher_failure("从安装包安装", std::move(result));
        if (!result) return CommandAnswer::failure(result.error());
        clear_semantic_health_cache();
        return CommandAnswer(install_result_json(*result));
    });
}

}  // namespace qm::law_semantic
