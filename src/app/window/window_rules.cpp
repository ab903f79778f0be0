/*
 * Decides for the window without touching a display: arguments, scheme paths, headers and JSON go
 * in, plain values come out, and no state is kept between calls. For a page's call,
 * ipc_command_from_path finds the command's name, invoke_key_matches checks the key, and
 * window_call_headers drops the key and adds the window's mark. The two dialog parsers share
 * read_dialog_filters and answer bad input with an empty optional and a text.
 * save_dialog_start_folder then picks a folder from the parsed request and the known folders.
 */
#include "app/window/window_rules.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/platform/dirs.h"

namespace qm::window {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; the decoder below tells failure by
// the sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds only A to Z, so the answer does not depend on the locale, and bytes above 0x7f must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Decodes bytes without judging them: the result may hold a NUL, a slash or text that is not
// UTF-8, so callers check it afterwards. One broken escape fails the whole text, with *ok false
// and an empty string. A plus sign stays a plus sign.
std::string percent_decode_uri_path(std::string_view text, bool* ok) {
    std::string out;
    *ok = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text: in "bad%2" the percent sign is at 3 and the
            // size is 5, so 3 + 2 >= 5 refuses it before text[5] is read.
            if (i + 2 >= text.size()) {
                *ok = false;
                return {};
            }
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) {
                *ok = false;
                return {};
            }
            // "%3A" gives 3 * 16 + 10 = 58, the colon.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

bool should_hide_to_tray(bool tray_ready, bool tray_close_enabled, bool quit_requested) {
    return tray_ready && tray_close_enabled && !quit_requested;
}

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && flag == argv[i]) return true;
    }
    return false;
}

std::string make_invoke_key() {
    const std::string raw = core::random_bytes(32);
    std::string hex;
    hex.reserve(64);
    // Unsigned, so a byte from 0x80 up is not formatted as a negative number. The width keeps the
    // leading zero, 0x0a giving "0a", without which the key would not have a fixed length.
    for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
    return hex;
}

std::string invoke_key_script(std::string_view key) {
    // The key goes between the quotes unescaped, which works because it is hex digits. Doubled
    // braces are fmt's spelling of one brace. The frozen object in a fixed property keeps later
    // page scripts from replacing the key or the transport.
    return fmt::format(
        "Object.defineProperty(window, '__QUILLMARK_IPC__', {{value: Object.freeze({{key: '{}', transport: "
        "'scheme'}}), writable: false, configurable: false}});",
        key);
}

std::optional<std::string> ipc_command_from_path(std::string_view path) {
    constexpr std::string_view prefix = "/ipc/";
    if (!path.starts_with(prefix)) return std::nullopt;
    auto rest = path.substr(prefix.size());
    // Cut before decoding, so a bare "?" ends the name while an encoded "%3F" stays part of it.
    if (const auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    if (rest.empty()) return std::nullopt;
    bool ok = false;
    std::string name = percent_decode_uri_path(rest, &ok);
    if (!ok || name.empty()) return std::nullopt;
    // Looks at the decoded bytes, so "a%2Fb" is refused like "a/b". NUL, controls and the blank
    // lie below 0x21; bytes from 0x80 up pass.
    for (unsigned char c : name) {
        if (c < 0x21 || c == 0x7f || c == '/') return std::nullopt;
    }
    return name;
}

bool invoke_key_matches(const commands::CommandHeaders& headers, std::string_view key) {
    // Without this, an empty key would match a header of just "Bearer ".
    if (key.empty()) return false;
    bool matched = false;
    int seen = 0;
    for (const auto& [name, value] : headers) {
        if (!ascii_iequals(name, "authorization")) continue;
        // Counted before the value is looked at, so a header with another scheme also spoils a
        // right one beside it.
        ++seen;
        std::string_view v = value;
        constexpr std::string_view scheme = "Bearer ";
        if (v.size() < scheme.size() || !ascii_iequals(v.substr(0, scheme.size()), scheme)) continue;
        matched = core::equal_in_constant_time(v.substr(scheme.size()), key);
    }
    // Two authorization headers are a confused request, not a credential.
    return matched && seen == 1;
}

commands::CommandHeaders headers_for_command(const commands::CommandHeaders& headers) {
    commands::CommandHeaders out;
    for (const auto& h : headers) {
        if (!ascii_iequals(h.first, "authorization")) out.push_back(h);
    }
    return out;
}

// Entries that do not fit are left out without an error, so positions in the result need not match
// those in the list.
std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris) {
    std::vector<std::string> out;
    for (std::string_view uri : uris) {
        uri = core::trim_chars_end(uri, {"\r", "\n", " "});
        if (uri.empty() || uri.front() == '#') continue;
        constexpr std::string_view scheme = "file://";
        if (uri.size() < scheme.size() || !ascii_iequals(uri.substr(0, scheme.size()), scheme)) continue;
        auto rest = uri.substr(scheme.size());
        // "file:///p" or "file://localhost/p"; other hosts are not ours.
        if (rest.starts_with("localhost/")) rest.remove_prefix(std::strlen("localhost"));
        if (!rest.starts_with("/")) continue;
        bool ok = false;
        std::string path = percent_decode_uri_path(rest, &ok);
        // C file calls would take a NUL as the end of the path and reach another file.
        if (!ok || path.find('\0') != std::string::npos) continue;
        out.push_back(std::move(path));
    }
    return out;
}

core::Json drag_drop_payload(const std::vector<std::string>& paths) {
    core::Json list = core::Json::array();
    core::Json native = core::Json::array();
    for (const auto& p : paths) {
        // The text form is for showing; a name that is not UTF-8 survives
        // only in the byte form, which the read command accepts.
        list.push_back(core::to_valid_utf8_lossy(p));
        native.push_back(core::Json{{"codec", "unix_bytes"}, {"bytes", core::base64_encode(p)}});
    }
    return core::Json{{"paths", std::move(list)}, {"nativePaths", std::move(native)}};
}

// {"filters": [{"name"?, "extensions": ["docx", ...]}]} of either dialog;
// the refusal text names the dialog.
static std::optional<std::string> read_dialog_filters(const core::Json& o, std::string_view dialog,
                                                      std::vector<DialogFilter>& out) {
    // An empty result means success, a text means refusal. Filters are appended as they are read,
    // so out may be partly filled after a refusal; both callers then drop the whole request.
    const std::string label(dialog);
    auto it = o.find("filters");
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) return label + "的 filters 必须是数组";
    for (const auto& f : *it) {
        if (!f.is_object()) return label + "的 filters 每一项必须是对象";
        DialogFilter filter;
        // A name that is missing or not text is not refused; it is filled in below from the first
        // pattern.
        if (auto n = f.find("name"); n != f.end() && n->is_string()) filter.name = n->get<std::string>();
        auto exts = f.find("extensions");
        if (exts == f.end() || !exts->is_array()) return label + "的 filters 每一项都要有 extensions 数组";
        for (const auto& e : *exts) {
            if (!e.is_string()) return label + "的 extensions 必须是文本";
            std::string ext = e.get<std::string>();
            while (!ext.empty() && (ext.front() == '.' || ext.front() == '*')) ext.erase(ext.begin());
            // ".doc" and "*.doc" both become "*.doc"; "*" is stripped to nothing and becomes "*"
            // again.
            filter.patterns.push_back(ext.empty() ? std::string("*") : "*." + ext);
        }
        if (filter.name.empty()) filter.name = filter.patterns.empty() ? "文件" : filter.patterns.front();
        out.push_back(std::move(filter));
    }
    return std::nullopt;
}

// One bad element refuses the whole array; an empty array is valid and gives an empty string, not
// none.
std::optional<std::string> file_bytes_from_json(const core::Json& data) {
    if (!data.is_array()) return std::nullopt;
    std::string out;
    out.reserve(data.size());
    for (const core::Json& b : data) {
        if (!b.is_number_integer()) return std::nullopt;
        const auto n = b.get<std::int64_t>();
        // Checked while still wide: 256 narrowed first would turn into 0.
        if (n < 0 || n > 255) return std::nullopt;
        out.push_back(static_cast<char>(static_cast<unsigned char>(n)));
    }
    return out;
}

std::optional<SaveDialogRequest> parse_save_dialog_args(const core::Json& args, std::string* error) {
    SaveDialogRequest out;
    // Writes the text only on refusal, so after a success *error still holds what it held before.
    const auto fail = [&](std::string text) -> std::optional<SaveDialogRequest> {
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    // No arguments mean a dialog with defaults; the open dialog refuses null, as it needs its
    // directory value.
    if (args.is_null()) return out;
    if (!args.is_object()) return fail("保存对话框的参数必须是对象");
    // The front end may wrap the options as {"options": {...}}.
    const core::Json& o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    if (auto it = o.find("title"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return fail("保存对话框的 title 必须是文本");
        out.title = it->get<std::string>();
    }
    if (auto it = o.find("defaultPath"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return fail("保存对话框的 defaultPath 必须是文本");
        const std::filesystem::path p(it->get<std::string>());
        if (p.is_absolute()) {
            // "/home/u/a.docx" splits into "/home/u" and "a.docx"; "/home/u/" has no last part and
            // is taken whole as the folder.
            if (p.has_filename()) {
                out.folder = p.parent_path().string();
                out.file_name = p.filename().string();
            } else {
                out.folder = p.string();
            }
        } else {
            // Of a relative path only the last part is kept, "x/a.pdf" giving "a.pdf"; the folder
            // stays empty, for save_dialog_start_folder to fill.
            out.file_name = p.filename().string();
        }
    }
    if (auto it = o.find("caseId"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return fail("保存对话框的 caseId 必须是文本");
        out.case_id = it->get<std::string>();
    }
    if (auto bad = read_dialog_filters(o, "保存对话框", out.filters)) return fail(std::move(*bad));
    return out;
}

std::optional<std::filesystem::path> save_dialog_case_folder(const db::V5Database& database, std::string_view case_id) {
    if (case_id.empty()) return std::nullopt;
    auto space = case_reads::resolve_personal_data_space(database);
    if (!space) return std::nullopt;
    auto root = case_reads::load_case_material_root(database, *space, case_id);
    if (!root) return std::nullopt;
    // The stored path, not looked up on disk here; save_dialog_start_folder skips it if it is no
    // existing folder.
    return std::filesystem::path(root->canonical_path);
}

SaveDialogFolders user_save_dialog_folders(std::optional<std::filesystem::path> case_folder) {
    SaveDialogFolders out;
    out.case_folder = std::move(case_folder);
    out.documents = platform::documents_dir();
    if (auto home = platform::home_dir()) out.home = *home;
    return out;
}

std::string save_dialog_start_folder(const SaveDialogRequest& request, const SaveDialogFolders& known) {
    // Taken as given, with no check that it exists.
    if (!request.folder.empty()) return request.folder;
    for (const auto* candidate : {&known.case_folder, &known.documents, &known.home}) {
        std::error_code ec;
        // The error_code form makes a path that cannot be examined count as no folder instead of
        // throwing.
        if (*candidate && (*candidate)->is_absolute() && std::filesystem::is_directory(**candidate, ec))
            return (*candidate)->string();
    }
    return std::filesystem::path("/").string();
}

}  // namespace qm::window

namespace qm::window {

std::optional<OpenDialogRequest> parse_open_dialog_args(const core::Json& args, std::string* error) {
    const auto fail = [&](std::string text) -> std::optional<OpenDialogRequest> {
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    if (!args.is_object()) return fail("打开对话框的参数必须是对象");
    const core::Json& o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    const auto directory = o.find("directory");
    if (directory == o.end() || !directory->is_boolean())
        return fail("打开对话框的 directory 必须为 true（选择文件夹）或 false（选择文件）");
    OpenDialogRequest out;
    out.files = !directory->get<bool>();
    if (auto it = o.find("multiple"); it != o.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail("打开对话框的 multiple 必须是 true 或 false");
        out.multiple = it->get<bool>();
        if (out.multiple && !out.files) return fail("选择文件夹对话框一次只能选一个文件夹");
    }
    if (auto it = o.find("title"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return fail("打开对话框的 title 必须是文本");
        out.title = it->get<std::string>();
    }
    if (auto it = o.find("defaultPath"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return fail("打开对话框的 defaultPath 必须是文本");
        const std::string p = it->get<std::string>();
        // A relative path is ignored, not refused, and the folder stays empty.
        if (!p.empty() && p.front() == '/') out.folder = p;
    }
    // Folder mode does not look at the filters, so even malformed ones pass there.
    if (out.files)
        if (auto bad = read_dialog_filters(o, "打开对话框", out.filters)) return fail(std::move(*bad));
    return out;
}

core::Json chosen_path_json(const std::string& path) {
    if (core::is_valid_utf8(path)) return core::Json(path);
    return core::Json{{"codec", "unix_bytes"}, {"bytes", core::base64_encode(path)}};
}

commands::CommandHeaders window_call_headers(const commands::CommandHeaders& headers) {
    commands::CommandHeaders out;
    for (const auto& h : headers_for_command(headers))
        if (!ascii_iequals(h.first, kWindowHostHeader)) out.push_back(h);
    // Added after the page's own copies were dropped, so the result holds this header exactly
    // once.
    out.emplace_back(std::string(kWindowHostHeader), "window");
    return out;
}

}  // namespace qm::window
