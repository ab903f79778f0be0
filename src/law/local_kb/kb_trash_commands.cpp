// The trash, restore, reveal and batch commands of the knowledge base, and
// the tidy of single-article caches of the legal-data service. Each runs its
// file work on the command's worker; a failure is logged and answered as its
// bare code (the tidy answers a sentence).
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/cache_tidy.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_paths.h"
#include "law/local_kb/kb_trash.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

namespace {

// The two tidy commands answer this sentence itself when no knowledge base is configured; the
// commands run by run_kb_manage answer the code kb_not_configured instead.
constexpr std::string_view kNoKbSentence = kNoKbConfiguredSentence;

// Local time with its offset at whole seconds, the form in which trash_kb_entry and
// trash_kb_entries take the request time. It is read inside the work, after the arguments and the
// configured root have been accepted.
std::string request_time_now() {
    return core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds);
}

// The tidy commands do not come through here: they write their own log lines and answer text meant
// for the reader.
CommandAnswer manage_failure(std::string_view code) { return CommandAnswer::failure(kb_manage_failure(code)); }

// The file work of one call; an exception it lets out answers "internal".
template <class Work>
CommandAnswer run_kb_manage(Work&& work) {
    // The root is looked up on each call, so a knowledge base configured or removed later takes
    // effect without registering the commands again.
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return manage_failure("kb_not_configured");
    try {
        // The work runs to its end before this returns, which is why the callers' lambdas may
        // capture their arguments by reference.
        return work(layout->root);
    } catch (const std::exception&) {
        // The exception's text is dropped, so the front end gets a code it can word. Only types
        // derived from std::exception are caught.
        return manage_failure("internal");
    }
}

}  // namespace

// Each handler reads its arguments before it looks up the knowledge base, so a missing argument is
// reported first even when none is configured.
void register_kb_trash_commands(commands::CommandTable& table) {
    table.add_async("trash_v5_kb_entry", [](CommandCall& call) -> CommandAnswer {
        const std::string relative_path = QM_TRY(call.arg<std::string>("relativePath"));
        return run_kb_manage([&](const std::filesystem::path& root) -> CommandAnswer {
            auto trashed = trash_kb_entry(root, relative_path, request_time_now());
            if (!trashed) return manage_failure(trashed.error());
            base::append_diagnostic_log_line("[kb_manage] trash code=ok");
            return CommandAnswer(trashed->to_json());
        });
    });

    table.add_async("restore_v5_kb_entry", [](CommandCall& call) -> CommandAnswer {
        // trashId names the batch and originalRelative one item in it. The item proves that the
        // batch holds what the user chose; the whole batch still goes back.
        const std::string trash_id = QM_TRY(call.arg<std::string>("trashId"));
        const std::string original = QM_TRY(call.arg<std::string>("originalRelative"));
        return run_kb_manage([&](const std::filesystem::path& root) -> CommandAnswer {
            auto restored = restore_kb_trash_entry(root, trash_id, original);
            if (!restored) return manage_failure(restored.error());
            // A restore that skipped everything is also logged and answered as ok, with
            // restored=0, so the counts have to be read to know what came back.
            base::append_diagnostic_log_line(
                fmt::format("[kb_manage] restore code=ok restored={} skipped={}", restored->restored, restored->skipped));
            return CommandAnswer(restored->to_json());
        });
    });

    table.add_async("list_v5_kb_trash", [](CommandCall&) -> CommandAnswer {
        return run_kb_manage([&](const std::filesystem::path& root) -> CommandAnswer {
            // The listing has no failure code of its own; an exception from it becomes "internal"
            // in run_kb_manage.
            const auto list = list_kb_trash(root);
            base::append_diagnostic_log_line(fmt::format("[kb_manage] list_trash code=ok items={}", list.items.size()));
            return CommandAnswer(list.to_json());
        });
    });

    table.add_async("reveal_v5_kb_trash", [](CommandCall& call) -> CommandAnswer {
        // Looked up on each call and handed on as a pointer, unchecked here, so the reveal
        // function is the one that meets a program with no file manager registered.
        const KbFileManager* file_manager = call.managed_state().get<KbFileManager>();
        return run_kb_manage([&](const std::filesystem::path& root) -> CommandAnswer {
            if (auto shown = reveal_kb_trash_folder(root, file_manager); !shown) return manage_failure(shown.error());
            base::append_diagnostic_log_line("[kb_manage] reveal_trash code=ok");
            return CommandAnswer::null();
        });
    });

    table.add_async("reveal_v5_kb_entry", [](CommandCall& call) -> CommandAnswer {
        const std::string relative_path = QM_TRY(call.arg<std::string>("relativePath"));
        const KbFileManager* file_manager = call.managed_state().get<KbFileManager>();
        return run_kb_manage([&](const std::filesystem::path& root) -> CommandAnswer {
            if (auto shown = reveal_kb_entry_file(root, relative_path, file_manager); !shown)
                return manage_failure(shown.error());
            base::append_diagnostic_log_line("[kb_manage] reveal code=ok");
            return CommandAnswer::null();
        });
    });

    table.add_async("batch_v5_kb_entries", [](CommandCall& call) -> CommandAnswer {
        const std::string raw_action = QM_TRY(call.arg<std::string>("action"));
        const auto paths = QM_TRY(call.arg<std::vector<std::string>>("paths"));
        // Only the ends are trimmed and case counts: "  trash\t" is accepted, "Trash" is not. The
        // trimmed word is also the one logged below.
        const std::string action(core::trim_unicode_whitespace(raw_action));
        return run_kb_manage([&](const std::filesystem::path& root) -> CommandAnswer {
            // Starts as the refusal, so an action matching neither branch falls through to
            // invalid_input before any file is touched.
            std::expected<KbBatchResult, std::string> done = std::unexpected(std::string("invalid_input"));
            if (action == "trash") done = trash_kb_entries(root, paths, request_time_now());
            else if (action == "skip" || action == "unskip") done = set_kb_entries_skipped(root, paths, action == "skip");
            if (!done) return manage_failure(done.error());
            // Failed items do not fail the command. Five results of which two are not_found log
            // done=3 total=5 and still answer the full record.
            size_t ok = 0;
            for (const auto& r : done->results) ok += r.ok ? 1 : 0;
            base::append_diagnostic_log_line(
                fmt::format("[kb_manage] batch code=ok action={} done={} total={}", action, ok, done->results.size()));
            return CommandAnswer(done->to_json());
        });
    });

    // Not run through run_kb_manage, because a failure here must reach the user as a sentence and
    // not as a code.
    table.add_async("preview_v5_kb_yuandian_cache_tidy", [](CommandCall&) -> CommandAnswer {
        const auto layout = resolve_configured_kb_layout();
        if (!layout) return CommandAnswer::failure(std::string(kNoKbSentence));
        // This starting error is never answered: either the assignment below replaces it or the
        // catch returns first.
        std::expected<CacheTidyPreview, std::string> plan = std::unexpected(std::string());
        try {
            plan = plan_yuandian_cache_tidy(layout->root);
        } catch (const std::exception&) {
            // The log tells an exception (preview_join) from a refusal by the planner (preview),
            // while the user sees different sentences for the two.
            base::append_diagnostic_log_line("[kb_manage] tidy code=preview_join");
            return CommandAnswer::failure(std::string("预览没有完成，请重试"));
        }
        if (!plan) {
            base::append_diagnostic_log_line("[kb_manage] tidy code=preview");
            return CommandAnswer::failure(plan.error());
        }
        return CommandAnswer(plan->to_json());
    });

    table.add_async("move_v5_kb_yuandian_cache_tidy", [](CommandCall& call) -> CommandAnswer {
        // The cache keys ticked in the preview. The cache may have changed since then; a key that
        // no longer matches comes back under skipped and does not fail the call.
        const auto keys = QM_TRY(call.arg<std::vector<std::string>>("keys"));
        const auto layout = resolve_configured_kb_layout();
        if (!layout) return CommandAnswer::failure(std::string(kNoKbSentence));
        std::expected<CacheTidyMoveReport, std::string> report = std::unexpected(std::string());
        try {
            report = move_yuandian_cache_tidy(layout->root, keys);
        } catch (const std::exception&) {
            base::append_diagnostic_log_line("[kb_manage] tidy code=move_join");
            return CommandAnswer::failure(std::string("移走没有完成，请重试"));
        }
        if (!report) {
            base::append_diagnostic_log_line("[kb_manage] tidy code=move");
            return CommandAnswer::failure(report.error());
        }
        // The moved responses leave the legal-data connector's memory too.
        if (!report->moved.empty()) {
            // Runs after the move and for moved keys alone, so skipped and failed responses keep
            // their in-memory answers. A missing evictor is only logged, because the files have
            // already gone and the move must still be reported.
            const auto* evictor = call.managed_state().get<KbLegalDataResponseEvictor>();
            if (evictor && evictor->evict)
                for (const auto& m : report->moved) evictor->evict(m.key);
            else
                base::append_diagnostic_log_line("[kb_manage] tidy evict skipped code=store_unavailable");
        }
        // Single failures are part of a successful answer, so the front end must read the failed
        // list as well.
        base::append_diagnostic_log_line(fmt::format("[kb_manage] tidy move moved={} skipped={} failed={}",
                                                     report->moved.size(), report->skipped.size(), report->failed.size()));
        return CommandAnswer(report->to_json());
    });
}

}  // namespace qm::local_kb
