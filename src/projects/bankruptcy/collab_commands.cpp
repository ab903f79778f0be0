// The front-end commands of the collaboration tables of a joined project
// Base: setup preview and apply, the stored table names, management items,
// opening a record, and reminder drafts.
#include "projects/bankruptcy/collab_commands.h"

#include "projects/bankruptcy/collab_tables/collab_records.h"
#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/collab_tables/management_items.h"
#include "projects/bankruptcy/collab_tables/reminders.h"
#include "foundation/core/json_codec.h"
#include "foundation/credentials/service_commands.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// Looks up the shared state, runs the body inside the command frame and turns its result into a
// command answer. The error text is passed on unchanged, so a body must return a sentence the
// front end can show.
commands::CommandAnswer run_collaboration_command(commands::CommandCall& call, std::string_view operation,
                                                  const CollaborationCommandBody& body) {
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    // The null check sits inside the frame, so a command called before the database or the setup
    // is managed fails by the same path as a failing body. The body can therefore rely on both
    // being present.
    auto result = run_bankruptcy_command(operation, false, [&]() -> std::expected<core::Json, std::string> {
        if (database == nullptr || setup == nullptr) return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(database->pool(), setup->installation_id);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

namespace {

// The result can be called without a check. When no opener is managed, or its function is empty,
// the stand-by function returns an error sentence, where calling an empty std::function would
// throw.
UrlOpener url_opener(commands::CommandCall& call) {
    auto* opener = call.managed_state().get<credentials::ExternalUrlOpener>();
    if (opener && opener->open) return UrlOpener(opener->open);
    return [](std::string_view) -> std::expected<void, std::string> {
        return std::unexpected(std::string("本机没有可以打开链接的程序"));
    };
}

// A reminder's input is read strictly: a key given twice is refused by name
// rather than read as its last value.
std::optional<commands::CommandError> repeated_reminder_key(commands::CommandCall& call) {
    // The key was noted when the payload text was parsed and may lie deep inside the input, such
    // as offsetDays within timing. No value means the handler goes on to decode.
    const auto& repeated = call.payload().repeated_key;
    if (!repeated) return std::nullopt;
    return commands::CommandError("提醒输入含有重复的成员 " + *repeated + "。");
}

}  // namespace

// Each handler decodes its arguments before it enters run_collaboration_command, so a missing or
// mistyped one ends the call before the body can touch the database or the CLI. The bodies capture
// those locals by reference, so they must finish before the handler returns; a frame that deferred
// them would leave the references dangling.
void register_collaboration_commands(commands::CommandTable& table) {
    table.add_async("bankruptcy_preview_setup", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        return run_collaboration_command(call, "preview_setup", [&](db::Pool& pool, const std::string& installation) {
            return preview_collaboration_setup_for(pool, default_cli_locator(), installation, token);
        });
    });
    table.add_async("bankruptcy_apply_setup", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        // Required: a call that gives only a baseToken ends here and applies nothing.
        auto fingerprint = QM_TRY(call.arg<std::string>("fingerprint"));
        return run_collaboration_command(call, "apply_setup", [&](db::Pool& pool, const std::string& installation) {
            return apply_collaboration_setup(pool, default_cli_locator(), installation, token, fingerprint);
        });
    });
    table.add_async("bankruptcy_save_collaboration_config", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        // Decoding is strict: an object without submissionsTableName is refused, and so is one
        // with a third member beside the two names.
        auto config = QM_TRY(call.arg<CollaborationConfig>("config"));
        return run_collaboration_command(call, "save_collaboration_config",
                        [&](db::Pool& pool, const std::string& installation) -> std::expected<core::Json, std::string> {
                            auto saved = save_collaboration_config(pool, default_cli_locator(), installation, token,
                                                                   config);
                            if (!saved) return std::unexpected(saved.error());
                            // Answers with the names in the saved config rather than those sent,
                            // so the front end shows what the save returned.
                            return core::Json{{"managementTableName", saved->management_table_name},
                                              {"submissionsTableName", saved->submissions_table_name}};
                        });
    });
    table.add_async("bankruptcy_get_collaboration_config", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        return run_collaboration_command(call, "get_collaboration_config", [&](db::Pool& pool, const std::string& installation) {
            return get_collaboration_config(pool, default_cli_locator(), installation, token);
        });
    });
    table.add_async("bankruptcy_open_collaboration_record", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        auto kind = QM_TRY(call.arg<std::string>("kind"));
        auto record = QM_TRY(call.arg<std::string>("recordId"));
        // Resolved here because the body is handed only the pool and the installation id. A
        // missing opener is no error yet; it shows when open_collaboration_record calls the
        // function.
        const UrlOpener open = url_opener(call);
        return run_collaboration_command(call, "open_collaboration_record",
                        [&](db::Pool& pool, const std::string& installation) -> std::expected<core::Json, std::string> {
                            auto done = open_collaboration_record(pool, default_cli_locator(), open, installation,
                                                                  token, kind, record);
                            if (!done) return std::unexpected(done.error());
                            // Success carries no data, so the answer is JSON null.
                            return core::Json();
                        });
    });
    table.add_async("bankruptcy_create_management_item", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<CreateManagementItemInput>("input"));
        return run_collaboration_command(call, "create_management_item",
                        [&](db::Pool& pool, const std::string& installation) -> std::expected<core::Json, std::string> {
                            auto id = create_management_item(pool, default_cli_locator(), installation, input);
                            if (!id) return std::unexpected(id.error());
                            return core::Json(*id);
                        });
    });
    table.add_async("get_bankruptcy_reminder_capability_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        return run_collaboration_command(call, "reminder_capability", [&](db::Pool& pool, const std::string& installation) {
            return get_reminder_capability(pool, default_cli_locator(), installation, token);
        });
    });
    table.add_async("prepare_bankruptcy_reminder_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        // Must come before the input is decoded. A JSON object holds one value per key, so
        // {"offsetDays":-3,"offsetDays":5} would by then have lost one of its values and the
        // repeat could no longer be seen.
        if (auto repeated = repeated_reminder_key(call)) return std::unexpected(std::move(*repeated));
        // Taken as raw JSON and parsed by reminder_input_from_json, so that a refusal carries that
        // parser's own sentence, for example one naming an undeclared member such as sendNow.
        auto raw = QM_TRY(call.arg<core::Json>("input"));
        auto input = reminder_input_from_json(raw);
        if (!input) return std::unexpected(commands::CommandError(input.error()));
        return run_collaboration_command(call, "prepare_reminder",
                        [&](db::Pool& pool, const std::string& installation) -> std::expected<core::Json, std::string> {
                            auto prepared = prepare_reminder_preview(pool, default_cli_locator(), installation, *input,
                                                                     core::system_clock_instance().now());
                            if (!prepared) return std::unexpected(prepared.error());
                            // Only the preview part goes to the front end; the rest of the
                            // prepared value is dropped here.
                            return prepared->preview;
                        });
    });
    table.add_async("save_bankruptcy_reminder_draft_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        if (auto repeated = repeated_reminder_key(call)) return std::unexpected(std::move(*repeated));
        auto raw = QM_TRY(call.arg<core::Json>("input"));
        // Parsed only as a check, and the parsed value ends with this statement. The raw JSON is
        // what save_reminder_draft receives. As the check comes first, a malformed reminder is
        // reported ahead of a missing previewFingerprint.
        if (auto input = reminder_input_from_json(raw); !input)
            return std::unexpected(commands::CommandError(input.error()));
        auto fingerprint = QM_TRY(call.arg<std::string>("previewFingerprint"));
        return run_collaboration_command(call, "save_reminder_draft", [&](db::Pool& pool, const std::string& installation) {
            return save_reminder_draft(pool, default_cli_locator(), installation, raw, fingerprint,
                                       core::system_clock_instance().now());
        });
    });
    table.add_async("list_bankruptcy_reminder_drafts_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        // The account comes from the caller because this handler, unlike its neighbours, passes no
        // CLI locator from which the signed-in account could be found.
        auto account = QM_TRY(call.arg<std::string>("accountFingerprint"));
        return run_collaboration_command(call, "list_reminder_drafts", [&](db::Pool& pool, const std::string& installation) {
            return list_reminder_drafts(pool, installation, token, account);
        });
    });
}

}  // namespace qm::bankruptcy
