/*
 * Adapts the skill library's functions to the command table. A handler reads its arguments,
 * resolves a scope (database pool, data space id, folder layout), calls one library function and
 * turns the returned Json or error text into an answer. No handler keeps state between calls: the
 * database, and for the local pick also the file dialog, come from the managed state of the call.
 */
#include "models/skills/commands.h"

#include <filesystem>

#include "foundation/core/error.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "models/skills/library.h"
#include "models/skills/quarantine.h"

namespace qm::skills {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// What every command of the library needs: the pool, the host data space
// and the layout of the running build, resolved afresh.
struct Scope {
    db::Pool* pool = nullptr;
    std::string data_space_id;
    base::V5Paths paths;
};

// Stops at the first step that fails and wraps its error as a CommandError, so a handler can pass
// it straight on through QM_TRY. The pool is borrowed from the managed database, so a Scope must
// not outlive that database.
std::expected<Scope, commands::CommandError> resolve_scope(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return std::unexpected(commands::CommandError(std::move(space.error())));
    auto paths = resolve_skill_library_paths();
    if (!paths) return std::unexpected(commands::CommandError(std::move(paths.error())));
    return Scope{&database->pool(), std::move(*space), std::move(*paths)};
}

// Takes the result by value so that the Json or the error text can be moved out instead of copied.
CommandAnswer answer(std::expected<core::Json, std::string> result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(std::move(*result));
}

}  // namespace

void register_skills_commands(commands::CommandTable& table) {
    table.add_async("skill_library_list_metadata", [](CommandCall& call) -> CommandAnswer {
        const auto scope = QM_TRY(resolve_scope(call));
        return answer(list_skill_library_metadata(*scope.pool, scope.paths, scope.data_space_id));
    });

    table.add_async("skill_library_set_enabled", [](CommandCall& call) -> CommandAnswer {
        // Arguments are read before the scope is resolved, so a call with a missing or mistyped
        // argument ends before the database is looked up.
        const std::string skill_id = QM_TRY(call.arg<std::string>("skillId"));
        const bool enabled = QM_TRY(call.arg<bool>("enabled"));
        const auto scope = QM_TRY(resolve_scope(call));
        return answer(set_skill_enabled(*scope.pool, scope.paths, scope.data_space_id, skill_id, enabled));
    });

    table.add_async("skill_library_logical_uninstall", [](CommandCall& call) -> CommandAnswer {
        const std::string skill_id = QM_TRY(call.arg<std::string>("skillId"));
        const auto scope = QM_TRY(resolve_scope(call));
        return answer(logical_uninstall_skill(*scope.pool, scope.paths, scope.data_space_id, skill_id));
    });

    table.add_async("skill_library_propose_acquisition", [](CommandCall& call) -> CommandAnswer {
        const std::string source = QM_TRY(call.arg<std::string>("source"));
        const auto scope = QM_TRY(resolve_scope(call));
        return answer(propose_skill_acquisition(*scope.pool, scope.paths, scope.data_space_id, source));
    });

    table.add_async("skill_library_pick_local_acquisition", [](CommandCall& call) -> CommandAnswer {
        const auto* dialog = call.managed_state().get<SkillArchiveDialog>();
        // Both cases count as having no dialog: no entry in the managed state, or an entry whose
        // function was left empty. Calling an empty std::function would throw.
        if (!dialog || !dialog->choose) return CommandAnswer::failure(std::string("此环境无法打开选择文件对话框"));
        auto chosen = dialog->choose("选择技能包", "QuillMark Skill ZIP", "zip");
        // The result has two layers: the outer one fails when no dialog could be shown, the inner
        // one is empty when the user cancelled. A cancel is a null answer, not a failure.
        if (!chosen) return CommandAnswer::failure(chosen.error());
        // A cancelled dialog answers before any data-space check.
        if (!*chosen) return CommandAnswer::null();
        // A relative path would be read against the process's working directory, so "relative.zip"
        // is refused before any file is touched.
        if (chosen->value().empty() || !std::filesystem::path(chosen->value()).is_absolute())
            return CommandAnswer::failure(std::string("invalid_source_url: 原生选择器未返回本地文件"));
        const auto scope = QM_TRY(resolve_scope(call));
        return answer(acquire_local_archive(*scope.pool, scope.paths, scope.data_space_id, chosen->value()));
    });

    table.add_async("skill_library_list_pending_acquisitions", [](CommandCall& call) -> CommandAnswer {
        // This listing needs no folder layout, so it skips resolve_scope and cannot fail because
        // the layout did not resolve.
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(space.error());
        return answer(list_pending_acquisitions(database->pool(), *space));
    });

    table.add_async("skill_library_confirm_install", [](CommandCall& call) -> CommandAnswer {
        const std::string candidate_id = QM_TRY(call.arg<std::string>("candidateId"));
        // The caller sends back both hashes it received with the candidate, which ties the
        // confirmation to that archive and that content and not just to an id.
        const std::string archive = QM_TRY(call.arg<std::string>("expectedArchiveSha256"));
        const std::string content = QM_TRY(call.arg<std::string>("expectedContentSha256"));
        const auto scope = QM_TRY(resolve_scope(call));
        return answer(confirm_skill_install(*scope.pool, scope.paths, scope.data_space_id, candidate_id, archive,
                                            content));
    });
}

}  // namespace qm::skills
