/*
 * Binds five command names to the case visual workspace functions. Each handler first decodes its
 * arguments, then resolves the data space through a shared helper, calls one function with the
 * pool and the space, and encodes the result or passes its error on as the answer. No workspace
 * rule is kept here; revisions, validation and path grants are settled by the functions called.
 * Arguments come before the database, so a malformed call is refused without a query.
 */
#include "case/case_visual_workspace/case_visual_workspace.h"
#include "case/case_visual_workspace/case_visual_workspace_json.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::case_visual_workspace {

using core::Json;

namespace {

using commands::CommandAnswer;
using commands::CommandCall;

// Resolves the data space, then runs `body` with the pool and its id.
template <class Body>
CommandAnswer with_space(CommandCall& call, Body body) {
    // The space is resolved anew on every call and never taken from the caller's arguments, so a
    // client cannot name another data space.
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return CommandAnswer::failure(space.error());
    // `body` runs before this function returns, which is why the handlers may capture their local
    // arguments by reference.
    return body(database->pool(), *space);
}

}  // namespace

void register_case_visual_workspace_commands(commands::CommandTable& table) {
    table.add_async("load_case_visual_workspace_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        return with_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            auto view = load_case_visual_workspace(pool, space, case_id);
            if (!view) return CommandAnswer::failure(view.error());
            // Two levels to tell apart: a failed load is an error, while a successful load without
            // a value means nothing has been saved yet and answers null.
            if (!*view) return CommandAnswer::null();
            return core::encode_json(**view);
        });
    });
    table.add_async("save_case_visual_workspace_v5", [](CommandCall& call) -> CommandAnswer {
        // The whole save request is decoded as one object, so a wrongly shaped field is refused
        // here, before a transaction can begin.
        const auto input = QM_TRY(call.arg<CaseVisualSaveInput>("input"));
        return with_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            auto view = save_case_visual_workspace(pool, space, input);
            if (!view) return CommandAnswer::failure(view.error());
            return core::encode_json(*view);
        });
    });
    table.add_async("list_case_visual_revisions_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        return with_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            auto list = list_case_visual_revisions(pool, space, case_id);
            if (!list) return CommandAnswer::failure(list.error());
            return core::encode_json(*list);
        });
    });
    table.add_async("load_case_visual_revision_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const int64_t revision = QM_TRY(call.arg<int64_t>("revision"));
        return with_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            auto payload = load_case_visual_revision(pool, space, case_id, revision);
            // A missing revision arrives as an error, unlike the plain load, which has a null
            // answer for a case without a workspace.
            if (!payload) return CommandAnswer::failure(payload.error());
            return core::encode_json(*payload);
        });
    });
    table.add_async("export_case_visual_v5", [](CommandCall& call) -> CommandAnswer {
        // The request is completed before the space is resolved, so an absent argument stops the
        // export before the database is used.
        CaseVisualExportRequest request;
        request.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        request.format = QM_TRY(call.arg<std::string>("format"));
        request.content_base64 = QM_TRY(call.arg<std::string>("contentBase64"));
        request.save_path = QM_TRY(call.arg<std::string>("savePath"));
        return with_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            auto path = export_case_visual(pool, space, request);
            if (!path) return CommandAnswer::failure(path.error());
            // Answers the written path as a JSON string.
            return Json(*path);
        });
    });
}

}  // namespace qm::case_visual_workspace
