/*
 * Writes a finished export to a path that the user granted beforehand, and registers this as a
 * command. The request is checked from the outside in: header, Base64, UTF-8, blank path, body,
 * and last the grant. Each failure returns its own text and leaves the disk alone until the write
 * itself is tried.
 */
#include "documents/export/framebook_export.h"

#include <string_view>
#include <utility>

#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::exports {

using commands::CommandAnswer;
using commands::path_grants;
using commands::save_not_granted_text;
using commands::write_granted_file;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Printable ASCII and tab, as a header value may carry.
bool is_header_text(std::string_view value) {
    // The cast turns bytes from 0x80 up into 128 to 255, so they fail the upper bound instead of
    // counting as negative.
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> save_framebook_export(const CommandCall& call, PathGrants& grants) {
    const auto header = call.header("x-save-path");
    if (!header || !is_header_text(*header)) return refuse("缺少保存路径");
    auto decoded = core::base64_decode(*header);
    if (!decoded) return refuse("保存路径解码失败:" + decoded.error().text());
    if (!core::is_valid_utf8(*decoded)) return refuse("保存路径不是合法 UTF-8:invalid utf-8 sequence");
    const std::string& path = *decoded;
    if (core::trim_unicode_whitespace(path).empty()) return refuse("保存路径为空");
    const std::string* body = call.body_bytes();
    if (body == nullptr) return refuse("导出内容必须以二进制 body 传入");
    if (body->empty()) return refuse("导出内容为空");
    // Only where the user chose to save: a page cannot name any other file.
    if (!grants.may_write(path)) return refuse(save_not_granted_text(path));
    // The grant is used up only after a successful write, so a failed one can be tried again
    // without asking the user for a path again.
    if (auto written = write_granted_file(path, *body); !written) {
        return refuse("写入 " + path + " 失败:" + written.error().text());
    }
    grants.consume_write(path);
    return path;
}

void register_framebook_export_commands(CommandTable& table) {
    table.add_sync("save_framebook_export", [](CommandCall& call) -> CommandAnswer {
        auto saved = save_framebook_export(call, path_grants());
        if (!saved) return CommandAnswer::failure(std::move(saved.error()));
        // Reached only after the file is written, so refused exports are not counted.
        telemetry::count_feature_if_started(telemetry::FeatureKey::FramebookExport);
        return CommandAnswer(core::Json(std::move(*saved)));
    });
}

}  // namespace qm::exports
