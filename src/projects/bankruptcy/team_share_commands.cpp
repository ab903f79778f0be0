/*
 * Connects the named commands for collaboration settings, the material inbox, review attachments
 * and the contact directory to the functions that do the work. A handler decodes its input, if it
 * takes one, through the JSON descriptions below, then runs a body in with_store or in_inbox. Both
 * fetch the database and the installation id from the managed state and refuse when either is
 * absent. Error texts travel back as std::expected and become command errors only at the edge. The
 * two preview commands leave an entry in the process's preview store, which later calls read or
 * confirm and a timer ends.
 */
#include "projects/bankruptcy/team_share_commands.h"

#include <functional>

#include <thread>

#include "foundation/feishu_base/cli_install.h"
#include "foundation/feishu_base/cli_locate.h"
#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/material_inbox/material_inbox_access.h"
#include "projects/bankruptcy/material_inbox/material_inbox_list.h"
#include "projects/bankruptcy/submissions/review_attachments.h"
#include "projects/bankruptcy/team_bases/team_members.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

namespace {

using Body = std::function<std::expected<core::Json, std::string>(db::Pool&, const std::string&)>;

// The body on the business database and this installation, logged as one
// bankruptcy command.
commands::CommandAnswer with_store(commands::CommandCall& call, std::string_view operation, const Body& body) {
    // Either pointer may be null while the workbench is not set up. They are fetched here but
    // tested inside the lambda, so that the refusal passes through run_bankruptcy_command like any
    // other failure of the command.
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto result = run_bankruptcy_command(operation, false, [&]() -> std::expected<core::Json, std::string> {
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(database->pool(), setup->installation_id);
    });
    // The bodies speak in plain texts; this is where a text becomes the command error that the
    // caller receives.
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

// The input types sit in their own unnamed namespace, closed before the JSON descriptions: a
// specialisation of a qm::core template cannot be written inside qm::bankruptcy. The handle names
// one previewed file in the preview store.
struct InboxReadPreviewInput {
    std::string handle;
};

// The id that the preview command answered with; it is the only link between the preview and its
// confirmation.
struct InboxConfirmInput {
    std::string confirmation_id;
};

// The remote project may be left open when listing, and the empty value is handed on as it is. A
// preview, by contrast, has to name one.
struct InboxListInput {
    std::string project_id;
    std::optional<std::string> remote_project_id;
};

// The attachments are named by id only. The preview is given nothing else about them, so names or
// sizes shown by an earlier listing play no part.
struct InboxPreviewInput {
    std::string project_id;
    std::string remote_project_id;
    std::vector<std::string> attachment_ids;
};

struct MembersProjectInput {
    std::string project_id;
};

// The query arrives as typed. Trimming and the limit of 50 characters belong to
// team_members_search, so a text that is too long decodes without an error and is refused later
// with its own answer.
struct MembersSearchInput {
    std::string project_id;
    std::string query;
};

// The references replace nothing by themselves: they are checked against the record at the
// revision given in it, and an empty list is valid and means nobody.
struct SavePeopleInput {
    RecordRef record;
    std::vector<PersonRef> refs;
};

// confirmed_name is the name the user saw and agreed to. It goes on unchanged, because the
// directory's current name has to equal it exactly, spaces included.
struct MembersBindInput {
    std::string project_id;
    std::string open_id;
    std::string confirmed_name;
};

}  // namespace
}  // namespace qm::bankruptcy

// These descriptions have to stand before the handlers, since a specialisation must be declared
// before the first use that would instantiate the template. Each refuses unknown fields, so a
// misspelt key is an error and not silently dropped. The quoted keys are what callers send;
// renaming a C++ member does not change them, but changing a key breaks the callers.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::InboxReadPreviewInput> {
    static constexpr std::string_view name = "InboxReadPreviewInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InboxReadPreviewInput::handle>("handle"),
    };
};

// "confirmationId" is also the key under which the inbox preview answers, so a page can hand the
// value back under the same name.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::InboxConfirmInput> {
    static constexpr std::string_view name = "InboxConfirmInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InboxConfirmInput::confirmation_id>("confirmationId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::InboxListInput> {
    static constexpr std::string_view name = "InboxListInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InboxListInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::InboxListInput::remote_project_id>("remoteProjectId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::InboxPreviewInput> {
    static constexpr std::string_view name = "InboxPreviewInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InboxPreviewInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::InboxPreviewInput::remote_project_id>("remoteProjectId"),
        json_field<&qm::bankruptcy::InboxPreviewInput::attachment_ids>("attachmentIds"),
    };
};

// The record's name is a text of its own and need not follow the C++ type: the members' inputs
// drop their prefix here.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::MembersProjectInput> {
    static constexpr std::string_view name = "ProjectInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::MembersProjectInput::project_id>("projectId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::MembersSearchInput> {
    static constexpr std::string_view name = "SearchInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::MembersSearchInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::MembersSearchInput::query>("query"),
    };
};

// RecordRef comes from the shared record code and is described here for two uses: as the whole
// input of the record people command and as the "record" member when people are saved. A change to
// its keys therefore changes both commands.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::RecordRef> {
    static constexpr std::string_view name = "RecordPeopleInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::RecordRef::project_id>("projectId"),
        json_field<&qm::bankruptcy::RecordRef::kind>("kind"),
        json_field<&qm::bankruptcy::RecordRef::record_id>("recordId"),
        json_field<&qm::bankruptcy::RecordRef::revision>("revision"),
    };
};

// Nested: the keys of the record are read by the RecordRef description above, which has the same
// strictness about unknown fields.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::SavePeopleInput> {
    static constexpr std::string_view name = "SavePeopleInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::SavePeopleInput::record>("record"),
        json_field<&qm::bankruptcy::SavePeopleInput::refs>("refs"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::MembersBindInput> {
    static constexpr std::string_view name = "BindInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::MembersBindInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::MembersBindInput::open_id>("openId"),
        json_field<&qm::bankruptcy::MembersBindInput::confirmed_name>("confirmedName"),
    };
};

namespace qm::bankruptcy {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;

// The inbox commands run on the database and this installation, and log
// their failures by stage only.
template <class Body>
auto in_inbox(CommandCall& call, std::string_view stage, Body&& body)
    -> decltype(body(std::declval<db::V5Database&>(), std::declval<const std::string&>())) {
    using Result = decltype(body(std::declval<db::V5Database&>(), std::declval<const std::string&>()));
    // The same lookups as in with_store, but the body receives the whole database and not just its
    // pool, because the catalog, the preview and the confirmation take the database itself.
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    // The result has the body's own type, so one helper serves the bodies that answer JSON and the
    // one that answers raw bytes. The error has to be constructible from std::string, as the
    // refusal below is one.
    Result result = [&]() -> Result {
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(*database, setup->installation_id);
    }();
    // A failed confirmation is logged as "[bankruptcy] material_inbox_failed stage=confirm". The
    // error text goes to the caller alone, so two different failures of one stage look the same in
    // the log.
    if (!result) base::append_diagnostic_log_line("[bankruptcy] material_inbox_failed stage=" + std::string(stage));
    return result;
}

// The last step for the inbox commands that answer JSON, matching the end of with_store. The
// result is taken by value so that the document can be moved out and not copied.
CommandAnswer json_answer(std::expected<core::Json, std::string> result) {
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return CommandAnswer(std::move(*result));
}

// The pages' event hub: the composed one, else the process's own.
commands::EventHub* event_hub_of(CommandCall& call) {
    // Falls back to the address of an object, so the result is never null and the handlers need no
    // test before they report progress.
    commands::EventHub* hub = call.managed_state().get<commands::EventHub>();
    return hub != nullptr ? hub : &commands::event_hub();
}

// A pending preview is dropped from the store when its lifetime is over.
void expire_later(std::string id) {
    // The id is moved into the thread because the command has long answered when the sleep ends.
    // Nobody joins the thread, and each preview keeps one sleeping for its lifetime. The store is
    // looked up again after the sleep and is called from this thread, so it must cope with calls
    // alongside the commands. A preview confirmed in the meantime still gets this call, so
    // expiring an id that is gone has to be harmless.
    std::thread([id = std::move(id)] {
        std::this_thread::sleep_for(kInboxPreviewLifetime);
        inbox_preview_store().expire(id);
    }).detach();
}

// The one handler here that takes no input.
CommandAnswer bankruptcy_get_collaboration_settings_command(CommandCall& call) {
    return with_store(call, "get_collaboration_settings", [](db::Pool& pool, const std::string& installation)
                                                              -> std::expected<core::Json, std::string> {
        auto settings = load_bankruptcy_collaboration_settings(pool, installation);
        if (!settings) return std::unexpected(settings.error());
        return core::encode_json(*settings);
    });
}

// The answer is the values received, not a re-read.
CommandAnswer bankruptcy_save_collaboration_settings_command(CommandCall& call) {
    // Decoded before the body runs, so a malformed input never reaches the stored settings. The
    // body may capture it by reference because with_store has finished with the body when it
    // returns.
    const auto input = QM_TRY(call.arg<CollaborationSettings>("input"));
    return with_store(call, "save_collaboration_settings", [&](db::Pool& pool, const std::string& installation)
                                                               -> std::expected<core::Json, std::string> {
        if (auto saved = save_bankruptcy_collaboration_settings(pool, installation, input); !saved)
            return std::unexpected(saved.error());
        return core::encode_json(input);
    });
}

// The team project's attachments that the inbox may receive.
CommandAnswer bankruptcy_list_material_inbox_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<InboxListInput>("input"));
    return json_answer(in_inbox(call, "catalog", [&](db::V5Database& database, const std::string& installation)
                                                     -> std::expected<core::Json, std::string> {
        // The switch comes first: with the inbox turned off no catalog is built.
        if (auto on = require_material_inbox_enabled(database.pool(), installation); !on)
            return std::unexpected(on.error());
        auto catalog = build_material_inbox_catalog(database, default_cli_locator(), installation, input.project_id,
                                                    input.remote_project_id, false);
        if (!catalog) return std::unexpected(catalog.error());
        return inbox_catalog_json(*catalog);
    }));
}

// Chosen attachments downloaded into a pending preview, ended by its
// confirmation or after five minutes.
CommandAnswer bankruptcy_preview_material_inbox_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<InboxPreviewInput>("input"));
    // Fetched outside the body, which is given only the database and the installation and has no
    // access to the call.
    commands::EventHub* hub = event_hub_of(call);
    return json_answer(in_inbox(call, "preview", [&](db::V5Database& database, const std::string& installation)
                                                     -> std::expected<core::Json, std::string> {
        if (auto on = require_material_inbox_enabled(database.pool(), installation); !on)
            return std::unexpected(on.error());
        // Progress is reported without an id, since the confirmation id is known to this handler
        // only from the finished answer. The counts are narrowed from size_t to the unsigned that
        // the event takes.
        auto preview = preview_material_inbox(
            database, default_cli_locator(), inbox_preview_store(), installation, input.project_id,
            input.remote_project_id, input.attachment_ids, gateway_inbox_download,
            [&](std::string_view step, std::size_t done, std::size_t total) {
                emit_bankruptcy_progress(hub, "inboxPreview", std::nullopt, step, static_cast<unsigned>(done),
                                         static_cast<unsigned>(total));
            });
        if (!preview) return std::unexpected(preview.error());
        // Reached only when the preview succeeded, so a failed one starts no timer. The lifetime
        // is counted from here, after the downloads, and a slow download does not shorten the time
        // left for confirming.
        expire_later((*preview)["confirmationId"].get<std::string>());
        return preview;
    }));
}

// A submission's attachments downloaded for its reviewer to look at; a
// view-only preview of the inbox's store, never received into a case.
CommandAnswer bankruptcy_review_attachments_preview_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<ReviewAttachmentsInput>("input"));
    commands::EventHub* hub = event_hub_of(call);
    return json_answer(in_inbox(call, "review_preview", [&](db::V5Database& database, const std::string& installation)
                                                            -> std::expected<core::Json, std::string> {
        // Filled in through the last argument of the call below. The inbox preview reads its id
        // from the answer instead; here the timer gets it without relying on the shape of the
        // JSON.
        std::string id;
        auto preview = preview_review_attachments(
            database.pool(), default_cli_locator(), inbox_preview_store(), installation, input,
            gateway_inbox_download,
            [&](std::string_view step, unsigned done, unsigned total) {
                emit_bankruptcy_progress(hub, "reviewPreview", std::nullopt, step, done, total);
            },
            &id);
        if (!preview) return std::unexpected(preview.error());
        // The id is moved away, so nothing after this line may use it.
        expire_later(std::move(id));
        return preview;
    }));
}

// One previewed file's bytes, verified again, as a raw answer.
CommandAnswer bankruptcy_material_inbox_read_preview_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<InboxReadPreviewInput>("input"));
    auto bytes = in_inbox(call, "read_preview", [&](db::V5Database& database, const std::string& installation)
                                                    -> std::expected<std::string, std::string> {
        // The reader check has to come before the read: read_file is given only the handle and the
        // installation, not the account that is asking.
        if (auto may = require_preview_reader(database.pool(), default_cli_locator(), inbox_preview_store(),
                                              installation, input.handle);
            !may)
            return std::unexpected(may.error());
        return inbox_preview_store().read_file(input.handle, installation);
    });
    // The result is a std::string and not JSON, so json_answer does not fit and the error is
    // converted by hand.
    if (!bytes) return std::unexpected(commands::CommandError(bytes.error()));
    return CommandAnswer::bytes(std::move(*bytes));
}

// A pending preview into the linked case's "飞书收件/".
CommandAnswer bankruptcy_confirm_material_inbox_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<InboxConfirmInput>("input"));
    // The rescan is optional in the managed state. Without it an empty InboxCaseRescan is passed
    // on below, so the absence alone does not refuse the confirmation here.
    const MaterialInboxRescan* rescan = call.managed_state().get<MaterialInboxRescan>();
    commands::EventHub* hub = event_hub_of(call);
    return json_answer(in_inbox(call, "confirm", [&](db::V5Database& database, const std::string& installation)
                                                     -> std::expected<core::Json, std::string> {
        // Asked again although the preview already did: the switch may have been turned off in the
        // minutes between the two commands.
        if (auto on = require_material_inbox_enabled(database.pool(), installation); !on)
            return std::unexpected(on.error());
        InboxConfirmPorts ports = inbox_confirm_ports(database, default_cli_locator(), installation,
                                                      rescan != nullptr ? rescan->rescan : InboxCaseRescan());
        // Set on the ports after they are built. Unlike the preview's, these events carry the
        // confirmation id, so a page can tell which preview they belong to. The callback refers to
        // the hub and the input of this call, so the ports must not be kept beyond it.
        ports.progress = [&](std::string_view step, std::size_t done, std::size_t total) {
            emit_bankruptcy_progress(hub, "inboxConfirm", input.confirmation_id, step, static_cast<unsigned>(done),
                                     static_cast<unsigned>(total));
        };
        return confirm_inbox_preview(inbox_preview_store(), input.confirmation_id, installation, ports);
    }));
}

// The project's contact directory: search the organisation, bind a
// verified identity, list the bound ones.
CommandAnswer bankruptcy_team_members_search_command(CommandCall& call) {
    // This handler and the other members' handlers only decode and pass on. The access step, the
    // checks and the answer texts are in the directory functions, so a new rule belongs there and
    // not here.
    const auto input = QM_TRY(call.arg<MembersSearchInput>("input"));
    return with_store(call, "team_members_search", [&](db::Pool& pool, const std::string& installation) {
        return team_members_search(pool, default_cli_locator(), installation, input.project_id, input.query);
    });
}

// The answer is the bound contact, taken from the directory check and not from the input, so it
// can hold more than the caller sent, such as isCrossTenant.
CommandAnswer bankruptcy_team_members_bind_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<MembersBindInput>("input"));
    return with_store(call, "team_members_bind", [&](db::Pool& pool, const std::string& installation) {
        return team_members_bind(pool, default_cli_locator(), installation, input.project_id, input.open_id,
                                 input.confirmed_name);
    });
}

// The confirmed people behind one local record's names.
CommandAnswer bankruptcy_team_members_record_people_command(CommandCall& call) {
    // The reference is the whole input, including the revision the page is showing.
    const auto input = QM_TRY(call.arg<RecordRef>("input"));
    return with_store(call, "team_members_record_people", [&](db::Pool& pool, const std::string& installation) {
        return team_members_record_people(pool, default_cli_locator(), installation, input);
    });
}

// The revision in the record guards against a change in between: people chosen at revision 2 are
// refused once the record stands at 3, and the page has to reload before choosing again.
CommandAnswer bankruptcy_team_members_save_people_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<SavePeopleInput>("input"));
    return with_store(call, "team_members_save_people", [&](db::Pool& pool, const std::string& installation) {
        return team_members_save_people(pool, default_cli_locator(), installation, input.record, input.refs);
    });
}

// The list includes the signed-in user, so it is not empty even for a project to which nobody has
// been bound.
CommandAnswer bankruptcy_team_members_list_command(CommandCall& call) {
    const auto input = QM_TRY(call.arg<MembersProjectInput>("input"));
    return with_store(call, "team_members_list", [&](db::Pool& pool, const std::string& installation) {
        return team_members_list(pool, default_cli_locator(), installation, input.project_id);
    });
}

}  // namespace

// The only way to the handlers above, which are local to this unit: one that is not entered here
// cannot be called. The quoted names are what callers use. For the settings and members' commands
// the name without "bankruptcy_" is also the operation passed to with_store, so the two should
// change together; the inbox commands log shorter stage names instead.
void register_team_share_commands(commands::CommandTable& table) {
    table.add_all(commands::CommandMode::Async,
                  {
                      {"bankruptcy_get_collaboration_settings", bankruptcy_get_collaboration_settings_command},
                      {"bankruptcy_save_collaboration_settings", bankruptcy_save_collaboration_settings_command},
                      {"bankruptcy_list_material_inbox", bankruptcy_list_material_inbox_command},
                      {"bankruptcy_preview_material_inbox", bankruptcy_preview_material_inbox_command},
                      {"bankruptcy_review_attachments_preview", bankruptcy_review_attachments_preview_command},
                      {"bankruptcy_material_inbox_read_preview", bankruptcy_material_inbox_read_preview_command},
                      {"bankruptcy_confirm_material_inbox", bankruptcy_confirm_material_inbox_command},
                      {"bankruptcy_team_members_search", bankruptcy_team_members_search_command},
                      {"bankruptcy_team_members_bind", bankruptcy_team_members_bind_command},
                      {"bankruptcy_team_members_record_people", bankruptcy_team_members_record_people_command},
                      {"bankruptcy_team_members_save_people", bankruptcy_team_members_save_people_command},
                      {"bankruptcy_team_members_list", bankruptcy_team_members_list_command},
                  });
}

}  // namespace qm::bankruptcy
