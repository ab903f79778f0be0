/*
 * Binds six named commands to the template store and to the learner that reads a Word sample. A
 * handler first pulls its arguments out of the call, then the five store commands resolve the
 * database and the data space through one shared helper, and the store's result becomes the
 * answer. Learning needs neither of these: it reads one file and answers with what it learned,
 * without storing it. Keeping a learned look therefore takes a second call, in which the caller
 * sends the profile back to be saved.
 */
#include "documents/export_templates/commands.h"

#include "foundation/commands/path_grants.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "documents/export_templates/learning.h"
#include "documents/export_templates/store.h"

namespace qm::export_templates {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;

// A clock held in the managed state wins over the system clock, so whoever sets up the state can
// fix the times handed to the store.
const core::Clock& clock_of(CommandCall& call) {
    if (const core::Clock* c = call.managed_state().get<core::Clock>()) return *c;
    return core::system_clock_instance();
}

// The profile argument, refused with the shell's own text when it does not
// read as a profile.
std::expected<StoredStyleProfile, commands::CommandError> profile_arg(CommandCall& call) {
    // An error from reading the argument leaves here unchanged; only a value that was read but
    // does not form a profile gets the text built below.
    auto raw = QM_TRY(call.arg<core::Json>("profile"));
    auto profile = style_profile_from_json_value(raw);
    if (!profile)
        return std::unexpected(commands::CommandError(commands::invalid_args_text("profile", call.command(), profile.error())));
    return std::move(*profile);
}

// What a store call needs to find its rows. The database is borrowed from the call's state, so a
// Scope must not be kept beyond the call.
struct Scope {
    db::V5Database* database;
    std::string space;
};

// The database comes first because the space is looked up through its pool. Either failure is
// already a finished answer, which lets a handler return it as it is.
std::expected<Scope, CommandAnswer> scope_of(CommandCall& call) {
    auto database = call.state<db::V5Database>("database");
    if (!database) return std::unexpected(CommandAnswer(std::move(database.error())));
    auto space = db::resolve_host_data_space((*database)->pool());
    if (!space) return std::unexpected(CommandAnswer::failure(space.error()));
    return Scope{*database, std::move(*space)};
}

}  // namespace

void register_export_templates_commands(commands::CommandTable& table) {
    table.add_async("learn_export_template", [](CommandCall& call) -> CommandAnswer {
        const std::string path = QM_TRY(call.arg<std::string>("path"));
        // Only a file the user picked in the open dialog or dropped on the window.
        if (!commands::path_grants().may_read(path))
            return CommandAnswer::failure(commands::read_not_granted_text(std::filesystem::path(path).filename().string()));
        // Reached only once the grant check has passed, so a path without a grant is refused
        // before the sample is opened. The byte limit is handed to the learner along with the
        // path.
        auto learned = learn_template_from_docx(path, kSampleByteLimit);
        if (!learned) return CommandAnswer::failure(learned.error());
        return learned_template_result_json(*learned);
    });
    table.add_async("save_export_template", [](CommandCall& call) -> CommandAnswer {
        const std::string name = QM_TRY(call.arg<std::string>("name"));
        const auto description = QM_TRY(call.opt_arg<std::string>("description"));
        const StoredStyleProfile profile = QM_TRY(profile_arg(call));
        const auto source_file_name = QM_TRY(call.opt_arg<std::string>("sourceFileName"));
        // The arguments, the profile included, are read before this, so a malformed call is
        // refused without looking for the database.
        auto scope = scope_of(call);
        if (!scope) return std::move(scope.error());
        auto saved = save_export_template(*scope->database, scope->space, name, description, profile, source_file_name,
                                          clock_of(call));
        if (!saved) return CommandAnswer::failure(saved.error());
        // The whole stored template goes back, which gives the caller the id that update, rename
        // and delete ask for.
        return export_style_template_json(*saved);
    });
    // Replaces description and profile together and takes no name; a new name goes through the
    // rename command.
    table.add_async("update_export_template", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        const auto description = QM_TRY(call.opt_arg<std::string>("description"));
        const StoredStyleProfile profile = QM_TRY(profile_arg(call));
        auto scope = scope_of(call);
        if (!scope) return std::move(scope.error());
        return CommandAnswer::done(
            update_export_template(*scope->database, scope->space, id, description, profile, clock_of(call)));
    });
    table.add_async("rename_export_template", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        const std::string name = QM_TRY(call.arg<std::string>("name"));
        auto scope = scope_of(call);
        if (!scope) return std::move(scope.error());
        return CommandAnswer::done(rename_export_template(*scope->database, scope->space, id, name, clock_of(call)));
    });
    table.add_async("delete_export_template", [](CommandCall& call) -> CommandAnswer {
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        auto scope = scope_of(call);
        if (!scope) return std::move(scope.error());
        // The space goes along with the id, as in the other store calls; no clock is passed here.
        return CommandAnswer::done(delete_export_template(*scope->database, scope->space, id));
    });
    table.add_async("list_export_templates", [](CommandCall& call) -> CommandAnswer {
        auto scope = scope_of(call);
        if (!scope) return std::move(scope.error());
        auto list = list_export_templates(*scope->database, scope->space);
        if (!list) return CommandAnswer::failure(list.error());
        // Starts as an array rather than a null value, so a space without templates answers [].
        core::Json out = core::Json::array();
        for (const auto& t : *list) out.push_back(export_style_template_json(t));
        return out;
    });
}

}  // namespace qm::export_templates
