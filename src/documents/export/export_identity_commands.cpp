/*
 * Answers the commands that load and save the firm identity printed on exports, and that store or
 * remove its logo. The text fields and the logo's file name live in the settings, while the PNG is
 * a file of its own, so the two can drift apart. Loading and saving therefore check the stored
 * name against the logo path each time. The logo commands change the file first and the setting
 * second, and stop at the first failure they report.
 */
#include "documents/export/export_identity_commands.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/encoding.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/export_identity_logo.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/settings/settings_store.h"

namespace qm::exports {

using core::Json;

using commands::CommandAnswer;
using commands::invalid_args_text;
using commands::CommandCall;
using commands::CommandTable;

namespace {

namespace st = qm::settings;

// Drops the error, so that loading and saving the identity go on when no logo path can be had.
// save_export_identity_logo asks for the path itself, because there the failure must be reported.
std::optional<std::filesystem::path> logo_path_or_none() {
    auto path = st::export_identity_logo_path();
    if (!path) return std::nullopt;
    return std::move(*path);
}

void trim_value(st::IdentityFieldSetting& field) {
    field.value = std::string(core::trim_unicode_whitespace(field.value));
}

CommandAnswer load_export_identity() {
    auto loaded = st::load_settings();
    if (!loaded) return CommandAnswer::failure(std::move(loaded.error()));
    // Settings without a saved identity give a default one, not an error.
    st::ExportIdentitySettings identity = loaded->export_identity.value_or(st::ExportIdentitySettings{});
    const auto logo_path = logo_path_or_none();
    // Only this copy is corrected; loading writes nothing back to the settings.
    identity.logo_file = st::normalize_logo_file(identity.logo_file, logo_path);
    // A logo that cannot be read is answered as null, and the text fields still arrive.
    const auto logo = st::read_logo_png(identity.logo_file, logo_path);
    return CommandAnswer(Json{{"identity", st::export_identity_to_json(identity)},
                              {"logo_png_base64", logo ? Json(core::base64_encode(*logo)) : Json(nullptr)}});
}

// Works on its own copy and answers with it, so the caller sees the trimmed fields and the logo
// name as they were stored.
CommandAnswer save_export_identity(st::ExportIdentitySettings identity) {
    for (st::IdentityFieldSetting* f : {&identity.firm_name, &identity.address, &identity.postcode, &identity.phone,
                                        &identity.lawyer_name, &identity.bar_no, &identity.doc_no_prefix}) {
        trim_value(*f);
    }
    // Only the one logo name is ever stored, and only while its file is there.
    identity.logo_file = st::normalize_logo_file(identity.logo_file, logo_path_or_none());
    if (auto stored = st::store_export_identity(identity); !stored) return CommandAnswer::failure(stored.error());
    base::append_diagnostic_log_line("[export-identity] saved");
    return CommandAnswer(st::export_identity_to_json(identity));
}

CommandAnswer save_export_identity_logo(const std::vector<std::uint8_t>& raw) {
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    // Checked before anything on disk is touched, so a rejected picture leaves the present logo
    // and setting as they were.
    if (auto valid = st::validate_logo_png(bytes); !valid) return CommandAnswer::failure(valid.error());
    auto path = st::export_identity_logo_path();
    if (!path) return CommandAnswer::failure(path.error());
    std::error_code ec;
    // A directory that already exists sets no error here.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return CommandAnswer::failure("无法准备标志图目录: " + core::IoError::from_errno(ec.value()).text());
    // Mode 0600 lets only the file's owner read and write it.
    if (auto written = core::atomic_replace_file(*path, bytes, 0600); !written) {
        return CommandAnswer::failure("写入标志图失败: " + written.error().text());
    }
    // The setting follows the file, so it never names a logo whose write has just failed. If this
    // step fails, the new file stays in place.
    if (auto stored = st::store_export_identity_logo(); !stored) return CommandAnswer::failure(stored.error());
    base::append_diagnostic_log_line("[export-identity] logo saved");
    return CommandAnswer(Json(std::string(st::kExportLogoFileName)));
}

CommandAnswer clear_export_identity_logo() {
    // Without a path the file step is skipped and the setting is still cleared. If the removal
    // fails, the setting is kept, and clearing can be tried again.
    if (auto path = st::export_identity_logo_path()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);  // a missing file is no error
        if (ec) return CommandAnswer::failure("删除标志图失败: " + core::IoError::from_errno(ec.value()).text());
    }
    if (auto cleared = st::clear_export_identity_logo_setting(); !cleared) {
        return CommandAnswer::failure(cleared.error());
    }
    base::append_diagnostic_log_line("[export-identity] logo cleared");
    return CommandAnswer::null();
}

}  // namespace

// Binds each command name to its function; all four are added as synchronous commands.
void register_export_identity_commands(CommandTable& table) {
    table.add_sync("load_export_identity", [](CommandCall&) { return load_export_identity(); });
    table.add_sync("save_export_identity", [](CommandCall& call) -> CommandAnswer {
        const Json value = QM_TRY(call.arg<Json>("identity"));
        // The argument is taken as plain JSON and parsed in a second step, so that a malformed
        // identity is reported with the argument's name, the command and the parser's own message.
        auto identity = st::export_identity_from_json(value);
        if (!identity) return CommandAnswer::failure(invalid_args_text("identity", call.command(), identity.error()));
        return save_export_identity(std::move(*identity));
    });
    table.add_sync("save_export_identity_logo", [](CommandCall& call) -> CommandAnswer {
        const std::vector<std::uint8_t> bytes = QM_TRY(call.arg<std::vector<std::uint8_t>>("bytes"));
        return save_export_identity_logo(bytes);
    });
    table.add_sync("clear_export_identity_logo", [](CommandCall&) { return clear_export_identity_logo(); });
}

}  // namespace qm::exports
