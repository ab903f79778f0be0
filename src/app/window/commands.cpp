// The window's own routes for what only the desktop can do: the native save
// chooser. A path the user picks there is granted for writing, so commands
// that write a file the page names accept only what the user chose; the
// bytes a command answered (an export built in memory) reach such a path
// through the file-write route.
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/desktop/main_loop.h"
#include "foundation/db/database.h"
#include "foundation/commands/path_grants.h"
#include "app/window/close_guard.h"
#include "app/window/window.h"
#include "app/window/window_internal.h"
#include "app/window/window_rules.h"
#include "foundation/core/error.h"

namespace qm::window {

namespace {

void add_file_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& pattern : f.patterns) {
            gtk_file_filter_add_pattern(filter, pattern.c_str());
            // GTK matches patterns by case; "*.DOCX" is the same file type.
            gchar* upper = g_ascii_strup(pattern.c_str(), -1);
            gtk_file_filter_add_pattern(filter, upper);
            g_free(upper);
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

std::optional<std::string> run_save_chooser(const SaveDialogRequest& request, const SaveDialogFolders& known) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.empty() ? "保存" : request.title.c_str(),
                                                    detail::main_gtk_window(),
                                                    GTK_FILE_CHOOSER_ACTION_SAVE, "取消", GTK_RESPONSE_CANCEL,
                                                    "保存", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, save_dialog_start_folder(request, known).c_str());
    if (!request.file_name.empty()) gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
    add_file_filters(chooser, request.filters);
    std::optional<std::string> chosen;
    desktop::register_modal_dialog(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    desktop::unregister_modal_dialog(dialog);
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

// The open chooser: one folder, or one or more files; each path in the file
// system's own bytes, not converted to UTF-8.
std::vector<std::string> run_open_chooser(const OpenDialogRequest& request) {
    const char* fallback = request.files ? "选择文件" : "选择文件夹";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.title.empty() ? fallback : request.title.c_str(), detail::main_gtk_window(),
        request.files ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
        GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    if (!request.folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
    add_file_filters(chooser, request.filters);
    std::vector<std::string> chosen;
    desktop::register_modal_dialog(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    desktop::unregister_modal_dialog(dialog);
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* n = names; n; n = n->next) chosen.emplace_back(static_cast<const char*>(n->data));
        g_slist_free_full(names, g_free);
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> choose_one_file(std::string_view title,
                                                                       std::string_view filter_name,
                                                                       std::string_view extension) {
    std::optional<std::string> chosen;
    const std::string title_text(title);
    const std::string filter_text(filter_name);
    const std::string pattern = "*." + std::string(extension);
    const bool shown = desktop::run_on_gtk_thread([&] {
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title_text.c_str(), detail::main_gtk_window(), GTK_FILE_CHOOSER_ACTION_OPEN,
                                        "取消", GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filter_text.c_str());
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
        desktop::register_modal_dialog(dialog);
        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        desktop::unregister_modal_dialog(dialog);
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                chosen = std::string(name);
                g_free(name);
            } else {
                chosen = std::string();  // a choice that is no local path
            }
        }
        gtk_widget_destroy(dialog);
    });
    if (!shown) return std::unexpected(std::string("此环境无法打开选择文件对话框"));
    return chosen;
}

std::expected<std::optional<std::string>, std::string> choose_one_folder(std::string_view title) {
    std::optional<std::string> chosen;
    const std::string title_text(title);
    const bool shown = desktop::run_on_gtk_thread([&] {
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title_text.c_str(), detail::main_gtk_window(),
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL, "选择",
                                        GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        desktop::register_modal_dialog(dialog);
        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        desktop::unregister_modal_dialog(dialog);
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                chosen = std::string(name);
                g_free(name);
            } else {
                chosen = std::string();  // a choice that is no local path
            }
        }
        gtk_widget_destroy(dialog);
    });
    if (!shown) return std::unexpected(std::string("此环境无法打开选择文件夹对话框"));
    return chosen;
}

void register_window_commands(commands::CommandTable& table) {
    // On a worker: the chooser runs on the GTK thread while this call waits
    // for its answer, so neither the window nor the IPC thread is held.
    table.add_async("plugin:dialog|save", [](commands::CommandCall& call) -> commands::CommandAnswer {
        std::string error;
        const core::Json* args = std::get_if<core::Json>(&call.payload().value);
        if (!args) return commands::CommandAnswer::failure("保存对话框的参数必须是 JSON");
        auto request = parse_save_dialog_args(*args, &error);
        if (!request) return commands::CommandAnswer::failure(error);
        // A page saving for a case opens the dialog in the case's folder.
        std::optional<std::filesystem::path> case_folder;
        if (!request->case_id.empty())
            if (auto database = call.state<db::V5Database>("database"))
                case_folder = save_dialog_case_folder(**database, request->case_id);
        const SaveDialogFolders known = user_save_dialog_folders(std::move(case_folder));
        std::optional<std::string> chosen;
        if (!desktop::run_on_gtk_thread([&] { chosen = run_save_chooser(*request, known); })) {
            return commands::CommandAnswer::failure("此环境无法打开保存对话框");
        }
        if (!chosen) return commands::CommandAnswer::null();
        commands::path_grants().grant_save(*chosen);
        return commands::CommandAnswer(core::Json(*chosen));
    });

    // Bytes the page holds (0-255 integers under "data") written to "path",
    // which must be where the save dialog answered; the write uses the grant up.
    table.add_async("plugin:fs|write_file", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto path = QM_TRY(call.arg<std::string>("path"));
        auto data = QM_TRY(call.arg<core::Json>("data"));
        auto bytes = file_bytes_from_json(data);
        if (!bytes) return commands::CommandAnswer::failure("写入的内容必须是 0 到 255 的字节数组");
        if (!commands::path_grants().may_write(path))
            return commands::CommandAnswer::failure(commands::save_not_granted_text(path));
        if (auto written = commands::write_granted_file(path, *bytes); !written)
            return commands::CommandAnswer::failure("写入文件失败：" + written.error().text());
        commands::path_grants().consume_write(path);
        return commands::CommandAnswer::null();
    });

    // One folder, or files (several with "multiple"): what was chosen is
    // granted for reading, so a command that reads a path the page names
    // (the case import) accepts it. File mode answers a list with
    // "multiple", else one path; folder mode one path; a cancel null.
    table.add_async("plugin:dialog|open", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const core::Json* args = std::get_if<core::Json>(&call.payload().value);
        std::string error;
        auto request = args ? parse_open_dialog_args(*args, &error) : std::nullopt;
        if (!request) return commands::CommandAnswer::failure(args ? error : "打开对话框的参数必须是 JSON");
        std::vector<std::string> chosen;
        if (!desktop::run_on_gtk_thread([&] { chosen = run_open_chooser(*request); })) {
            return commands::CommandAnswer::failure(request->files ? "此环境无法打开选择文件对话框"
                                                                   : "此环境无法打开选择文件夹对话框");
        }
        if (chosen.empty()) return commands::CommandAnswer::null();
        for (const std::string& p : chosen) commands::path_grants().grant_read(p);
        if (!request->multiple) return commands::CommandAnswer(chosen_path_json(chosen.front()));
        core::Json out = core::Json::array();
        for (const std::string& p : chosen) out.push_back(chosen_path_json(p));
        return commands::CommandAnswer(std::move(out));
    });

    table.add_sync("begin_app_close_guard", [](commands::CommandCall&) -> commands::CommandAnswer {
        auto id = app_close_guard().begin();
        if (!id) return commands::CommandAnswer::failure(id.error());
        return commands::CommandAnswer(core::Json(*id));
    });
    table.add_sync("resolve_app_close_guard", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto id = QM_TRY(call.arg<std::uint64_t>("attemptId"));
        auto allow = QM_TRY(call.arg<bool>("allowClose"));
        if (auto done = app_close_guard().resolve(id, allow); !done) {
            return commands::CommandAnswer::failure(done.error());
        }
        return commands::CommandAnswer::null();
    });
    register_window_bounds_commands(table);
}

}  // namespace qm::window
