/*
 * Binds command names to the work of the local knowledge base. A handler reads its arguments from
 * the call, finds the configured layout when the work needs a folder, calls the function that does
 * the work, and turns its value or error into a CommandAnswer. Without a configured base the entry
 * edits, the entry read and the cache prune answer with a failure, while the recent list and the
 * quick search succeed with a default result. Services such as the card commit port, the fetch
 * network and the semantic search come from the call's managed state and may be absent. The
 * registration function at the end is what makes the handlers reachable.
 */
#include "law/local_kb/commands.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/cache_maintenance.h"
#include "law/local_kb/capture_commit.h"
#include "law/local_kb/capture_preview.h"
#include "law/local_kb/entry_read.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/guide.h"
#include "law/local_kb/kb_edit.h"
#include "law/local_kb/kb_share.h"
#include "law/local_kb/kb_trash.h"
#include "law/local_kb/quick_search.h"
#include "law/local_kb/status.h"
#include "foundation/settings/v5_settings.h"

namespace qm::local_kb {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

namespace {

// Logs the code and answers with the same code, so the log and the caller agree. The
// kb_not_configured answers below do not pass through here and leave no such line.
CommandAnswer curate_failure(const std::string& code) {
    base::append_diagnostic_log_line("[kb_curate] code=" + code);
    return CommandAnswer::failure(code);
}

// Hands the id to the commit port from managed state and passes its JSON back as the answer.
CommandAnswer commit_v5_kb_card_command(CommandCall& call) {
    const std::string preview_id = QM_TRY(call.arg<std::string>("previewId"));
    const KbCardCommitPort* port = call.managed_state().get<KbCardCommitPort>();
    // Both checks are needed: the port may be absent from managed state, and a port may hold an
    // empty std::function, which would throw when called.
    if (!port || !port->commit) return curate_failure("not_found");
    auto done = port->commit(preview_id);
    // The port's contract describes its failures as logged codes, so the error is passed on
    // without a second log line.
    if (!done) return CommandAnswer::failure(std::move(done.error()));
    return CommandAnswer(std::move(*done));
}

// Changes the entry's wiki_status through set_entry_wiki_skipped. The log line on success carries
// the flag but not the path.
CommandAnswer set_v5_kb_entry_skipped_command(CommandCall& call) {
    const std::string relative_path = QM_TRY(call.arg<std::string>("relativePath"));
    const bool skipped = QM_TRY(call.arg<bool>("skipped"));
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return CommandAnswer::failure(std::string("kb_not_configured"));
    if (auto done = set_entry_wiki_skipped(layout->root, relative_path, skipped); !done)
        return curate_failure(done.error());
    // Runs after the write has succeeded, so a refused edit announces no change.
    notify_kb_changed();
    base::append_diagnostic_log_line(fmt::format("[kb_curate] skipped code=ok skipped={}", skipped));
    return CommandAnswer::null();
}

// Sets or clears the lawyer's confirmation of a research note and answers with the state that the
// write returned.
CommandAnswer set_v5_kb_note_verified_command(CommandCall& call) {
    const std::string relative_path = QM_TRY(call.arg<std::string>("relativePath"));
    const bool verified = QM_TRY(call.arg<bool>("verified"));
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return CommandAnswer::failure(std::string("kb_not_configured"));
    // The time is taken here and handed in as text, local time with whole seconds. It is an offer:
    // a note that is already confirmed keeps its first time.
    const std::string now = core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds);
    auto done = set_research_note_verified(layout->root, relative_path, verified, now);
    if (!done) return curate_failure(done.error());
    notify_kb_changed();
    base::append_diagnostic_log_line("[kb_curate] verified code=ok");
    Json out = Json::object();
    // Reads the result, not the arguments: on a repeated confirmation the stored time differs from
    // now. When the confirmation is removed there is no time, and the verifiedAt key is left out.
    out["verified"] = done->verified;
    if (done->verified_at) out["verifiedAt"] = *done->verified_at;
    return CommandAnswer(std::move(out));
}

// Both failures go through kb_quick_failure_code, so this command's error answers share the quick
// search's form instead of the bare codes of the edits above.
CommandAnswer read_v5_kb_entry_command(CommandCall& call) {
    const std::string relative_path = QM_TRY(call.arg<std::string>("relativePath"));
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return CommandAnswer::failure(kb_quick_failure_code("kb_not_configured"));
    auto view = read_kb_entry_view(layout->root, relative_path);
    if (!view) return CommandAnswer::failure(kb_quick_failure_code(view.error()));
    return CommandAnswer(view->to_json());
}

CommandAnswer list_v5_kb_recent_command(CommandCall& call) {
    const auto raw = QM_TRY(call.opt_arg<Json>("options"));
    // Missing options become a JSON null, so the decoder is the one place that decides the
    // defaults.
    auto options = decode_kb_recent_options(raw.value_or(Json()));
    if (!options) return CommandAnswer::failure(commands::invalid_args_text("options", call.command(), options.error()));
    const auto layout = resolve_configured_kb_layout();
    // An unconfigured base is a normal state for this list, so it answers with a success holding a
    // default result.
    if (!layout) return CommandAnswer(KbRecentResult{}.to_json());
    KbRecentResult result = list_kb_recent_entries(layout->root, *options);
    // Set on the path that had a layout, so a configured base with no entries differs from the
    // default result above.
    result.configured = true;
    return CommandAnswer(result.to_json());
}

CommandAnswer prune_yuandian_cache_command(CommandCall& call) {
    const auto max_age_days = QM_TRY(call.arg<std::uint32_t>("maxAgeDays"));
    // Loads the settings itself instead of calling resolve_configured_kb_layout, so a settings
    // load error reaches the caller with its own text, apart from the answer for a base that is
    // not enabled.
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return CommandAnswer::failure(typed.error());
    const auto layout = configured_kb_layout_of(typed->variant, typed->settings);
    if (!layout) return CommandAnswer::failure(std::string("本地知识库未启用,无法清理"));
    auto pruned = prune_yuandian_cache_entries(*layout, max_age_days);
    if (!pruned) return CommandAnswer::failure(pruned.error().text());
    // The reply keys are snake_case although the argument is camelCase; callers read these exact
    // names.
    return CommandAnswer(Json{{"removed_entries", pruned->removed_entries}, {"removed_files", pruned->removed_files}});
}

// Fetches or builds the capture and stages it; writes nothing. The
// network's resolver and address check are the system's unless the
// composition gives others.
CommandAnswer preview_v5_kb_capture_command(CommandCall& call) {
    const Json raw = QM_TRY(call.arg<Json>("input"));
    auto input = decode_kb_capture_input(raw);
    if (!input) return CommandAnswer::failure(commands::invalid_args_text("input", call.command(), input.error()));
    const WebFetchNetwork* network = call.managed_state().get<WebFetchNetwork>();
    // The conditional yields a temporary in both cases, a copy of the managed network or a default
    // one. It lives until this statement ends, so the preview must not keep a reference to it. The
    // cancel token goes along so that a long fetch can be stopped.
    auto preview = preview_kb_capture(*input, network ? *network : WebFetchNetwork{}, call.cancel_token());
    if (!preview) return CommandAnswer::failure(preview.error());
    return CommandAnswer(std::move(*preview));
}

// The share package of the legal-data cache, and the capture commit.
CommandAnswer export_kb_to_zip_command(CommandCall& call) {
    const std::string output_path = QM_TRY(call.arg<std::string>("outputPath"));
    auto done = export_kb_to_zip(output_path);
    if (!done) return CommandAnswer::failure(done.error());
    return CommandAnswer(std::move(*done));
}

CommandAnswer import_kb_from_zip_command(CommandCall& call) {
    const std::string zip_path = QM_TRY(call.arg<std::string>("zipPath"));
    // Passed on as plain text; import_kb_from_zip is what gives the conflict choice its meaning.
    const std::string on_conflict = QM_TRY(call.arg<std::string>("onConflict"));
    auto done = import_kb_from_zip(zip_path, on_conflict);
    if (!done) return CommandAnswer::failure(done.error());
    return CommandAnswer(std::move(*done));
}

// Takes the id of an earlier preview and calls the commit directly, with no port as the card
// commit has.
CommandAnswer commit_v5_kb_capture_command(CommandCall& call) {
    const std::string preview_id = QM_TRY(call.arg<std::string>("previewId"));
    auto done = commit_v5_kb_capture(preview_id);
    if (!done) return CommandAnswer::failure(done.error());
    return CommandAnswer(std::move(*done));
}

// The search box: the literal and the semantic search fused.
CommandAnswer search_v5_kb_quick_command(CommandCall& call) {
    const auto terms = QM_TRY(call.arg<std::vector<std::string>>("terms"));
    const auto raw = QM_TRY(call.opt_arg<Json>("options"));
    auto options = decode_kb_quick_search_options(raw.value_or(Json()));
    if (!options) return CommandAnswer::failure(commands::invalid_args_text("options", call.command(), options.error()));
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return CommandAnswer(KbQuickSearchResult{}.to_json());
    // Stays empty when the settings cannot be loaded or have no migrated part. Neither case fails
    // the command: the search still runs and is told that there is no address.
    std::optional<std::string> address;
    if (auto typed = settings::load_typed_v5_settings(); !typed) {
        base::append_diagnostic_log_line("[kb-quick] 读取语义服务地址失败：" + typed.error());
    } else if (typed->settings.migrated) {
        address = typed->settings.migrated->knowledge.law_semantic_addr;
    }
    // The search receives a pointer into the managed object, or null when the program provided
    // none, so that object must outlive the call.
    const KbQuickSemantic* semantic = call.managed_state().get<KbQuickSemantic>();
    return CommandAnswer(
        search_kb_quick(layout->root, terms, *options, address, semantic ? &semantic->search : nullptr).to_json());
}

}  // namespace

// Adds the commands to the table. The handlers sit in an unnamed namespace, so a new one does
// nothing until its name is listed here, under the mode it should run in.
void register_local_kb_commands(commands::CommandTable& table) {
    table.add_all(commands::CommandMode::Sync,
                  {
                      {"detect_kb_status", [](CommandCall&) -> CommandAnswer { return CommandAnswer(detect_kb_status()); }},
                      {"install_local_kb_ai_entry",
                       [](CommandCall&) -> CommandAnswer {
                           // Lets json_of treat the value and the error alike for every caller;
                           // the lambda says how the written files become JSON.
                           return CommandAnswer::json_of(install_local_kb_ai_entry(),
                                                         [](const auto& written) { return written.to_json(); });
                       }},
                  });
    // These handlers read or write files, and the capture preview may use the network, so they are
    // registered as Async, apart from the two Sync commands above.
    table.add_all(commands::CommandMode::Async,
                  {
                      {"commit_v5_kb_card", commit_v5_kb_card_command},
                      {"set_v5_kb_entry_skipped", set_v5_kb_entry_skipped_command},
                      {"set_v5_kb_note_verified", set_v5_kb_note_verified_command},
                      {"read_v5_kb_entry", read_v5_kb_entry_command},
                      {"list_v5_kb_recent", list_v5_kb_recent_command},
                      {"prune_yuandian_cache", prune_yuandian_cache_command},
                      {"preview_v5_kb_capture", preview_v5_kb_capture_command},
                  });
    register_kb_edit_commands(table);
    table.add_all(commands::CommandMode::Async,
                  {
                      {"export_kb_to_zip", export_kb_to_zip_command},
                      {"import_kb_from_zip", import_kb_from_zip_command},
                      {"commit_v5_kb_capture", commit_v5_kb_capture_command},
                  });
    // The trash, restore, reveal and batch actions and the cache tidy.
    register_kb_trash_commands(table);
    table.add_all(commands::CommandMode::Async,
                  {
                      {"search_v5_kb_quick", search_v5_kb_quick_command},
                  });
}

}  // namespace qm::local_kb
