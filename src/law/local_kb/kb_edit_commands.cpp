// The editor's commands: each resolves the configured base, runs the
// service, logs one "[kb_manage]" line and answers the record or the code.
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/time.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_edit.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

namespace {

// Turns a bare service code into the failure answer, so the handlers below can pass the service's
// code on unchanged.
CommandAnswer failure(const std::string& code) { return CommandAnswer::failure(kb_manage_failure(code)); }

// Takes the text after the tag. The handlers pass only codes, flags and counts, which keeps
// titles, paths and bodies out of the log.
void log_ok(const std::string& line) { base::append_diagnostic_log_line("[kb_manage] " + line); }

// Names the backup a write makes: the local time, whole seconds.
std::string request_time_now() {
    std::string t = core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds);
    // A zero offset is written in its short form: the last six characters of "10:00:00+00:00" give
    // way to "Z", making "10:00:00Z". Other offsets stay as they are.
    if (t.ends_with("+00:00")) t.replace(t.size() - 6, 6, "Z");
    return t;
}

// Arguments are read before the base is resolved, so a bad argument is answered first, even when
// no base is configured. Title and body go on as sent, because save_entry_edit does the trimming
// and checking.
CommandAnswer save(CommandCall& call) {
    const auto relative_path = QM_TRY(call.arg<std::string>("relativePath"));
    const auto expected = QM_TRY(call.arg<std::string>("expectedFileSha256"));
    const auto title = QM_TRY(call.arg<std::string>("title"));
    const auto body = QM_TRY(call.arg<std::string>("body"));
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return failure("kb_not_configured");
    // No seam is passed, so the write runs through without stops.
    auto saved = save_entry_edit(layout->root, relative_path, expected, title, body, request_time_now());
    if (!saved) return failure(saved.error());
    log_ok(fmt::format("save_entry code=ok verified_reset={}", saved->verified_reset));
    return CommandAnswer(saved->to_json());
}

// The answer's fileSha256 is the value the editor must send back as expectedFileSha256 when it
// saves.
CommandAnswer read_for_edit(CommandCall& call) {
    const auto relative_path = QM_TRY(call.arg<std::string>("relativePath"));
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return failure("kb_not_configured");
    auto view = read_entry_for_edit(layout->root, relative_path);
    if (!view) return failure(view.error());
    log_ok("read_entry code=ok");
    return CommandAnswer(view->to_json());
}

}  // namespace

void register_kb_edit_commands(commands::CommandTable& table) {
    // The entry and note editors send the same arguments to one save.
    table.add_async("save_v5_kb_entry", save);
    table.add_async("save_v5_kb_note", save);
    // Entries and notes are also read by one handler; whether a file may be edited is decided by
    // the service, not by the command's name.
    table.add_async("read_v5_kb_entry_for_edit", read_for_edit);
    table.add_async("read_v5_kb_note_for_edit", read_for_edit);

    table.add_async("set_v5_kb_entry_topics", [](CommandCall& call) -> CommandAnswer {
        const auto relative_path = QM_TRY(call.arg<std::string>("relativePath"));
        // The hash argument is called fileSha256 here, while save and restore call theirs
        // expectedFileSha256.
        const auto expected = QM_TRY(call.arg<std::string>("fileSha256"));
        const auto topics = QM_TRY(call.arg<std::vector<std::string>>("topics"));
        const auto layout = resolve_configured_kb_layout();
        if (!layout) return failure("kb_not_configured");
        // No request time is passed, since a topic change makes no backup that would need a name.
        auto hash = set_entry_topics(layout->root, relative_path, expected, topics);
        if (!hash) return failure(hash.error());
        log_ok("set_topics code=ok");
        // The new hash replaces the one the editor holds; with the old one its next save would
        // fail as changed_externally.
        return CommandAnswer(Json{{"fileSha256", *hash}});
    });

    table.add_async("list_v5_kb_entry_backups", [](CommandCall& call) -> CommandAnswer {
        const auto relative_path = QM_TRY(call.arg<std::string>("relativePath"));
        const auto layout = resolve_configured_kb_layout();
        if (!layout) return failure("kb_not_configured");
        auto backups = list_entry_backups(layout->root, relative_path);
        if (!backups) return failure(backups.error());
        // Starts as an array, so an entry without backups answers an empty list and not null.
        Json list = Json::array();
        // backupId is what the read and restore commands below take to pick a version.
        for (const auto& b : *backups) list.push_back(Json{{"backupId", b.backup_id}, {"savedAt", b.saved_at}});
        log_ok(fmt::format("list_backups code=ok count={}", backups->size()));
        return CommandAnswer(std::move(list));
    });

    table.add_async("read_v5_kb_entry_backup", [](CommandCall& call) -> CommandAnswer {
        const auto relative_path = QM_TRY(call.arg<std::string>("relativePath"));
        const auto backup_id = QM_TRY(call.arg<std::string>("backupId"));
        const auto layout = resolve_configured_kb_layout();
        if (!layout) return failure("kb_not_configured");
        auto content = read_entry_backup(layout->root, relative_path, backup_id);
        if (!content) return failure(content.error());
        // The content is the kept file's whole text, header included, not the title and body split
        // of the editor's read.
        return CommandAnswer(Json{{"content", std::move(*content)}});
    });

    table.add_async("restore_v5_kb_entry_backup", [](CommandCall& call) -> CommandAnswer {
        const auto relative_path = QM_TRY(call.arg<std::string>("relativePath"));
        const auto backup_id = QM_TRY(call.arg<std::string>("backupId"));
        // This is the hash of the entry as it stands now, not of the backup: it guards the text
        // about to be replaced.
        const auto expected = QM_TRY(call.arg<std::string>("expectedFileSha256"));
        const auto layout = resolve_configured_kb_layout();
        if (!layout) return failure("kb_not_configured");
        // The time names the new backup of the replaced version, not the one being restored.
        auto restored = restore_entry_backup(layout->root, relative_path, backup_id, expected, request_time_now());
        if (!restored) return failure(restored.error());
        log_ok(fmt::format("restore_backup code=ok verified_reset={}", restored->verified_reset));
        return CommandAnswer(restored->to_json());
    });
}

}  // namespace qm::local_kb
