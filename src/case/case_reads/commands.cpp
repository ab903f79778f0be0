/*
 * Registers two asynchronous commands that answer with lists for the pickers. Each one decodes its
 * argument, gathers the services it needs from managed state through picker_reads, calls the
 * matching read and turns the resulting JSON text into a value. A failure at any of these steps
 * ends the command with an error, and the later steps do not run.
 */
#include "case/case_reads/commands.h"

#include <memory>
#include <string>

#include "foundation/base/paths.h"
#include "case/case_reads/picker_commands.h"
#include "foundation/db/database.h"

namespace qm::case_reads {

using commands::CommandError;
using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandCall;
using commands::CommandTable;
using core::Json;

namespace {

struct ListLinkableCasesInput {
    bool include_ended = false;
};

// A shared handle of a service that managed state keeps for the life of the
// program; no ownership is taken.
template <class T>
std::shared_ptr<const T> managed_handle(const T* service) {
    if (!service) return nullptr;
    // The aliasing constructor with an empty owner gives a pointer that counts no references and
    // deletes nothing, so the service must outlive every copy of the handle.
    return std::shared_ptr<const T>(std::shared_ptr<const void>(), service);
}

// The database and the paths are required, and a failure to get either ends the command. The other
// services are optional: an absent overview leaves the default in place, and absent document tools
// become a null handle.
std::expected<case_reads::PickerReads, CommandError> picker_reads(const CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    const ManagedState& state = call.managed_state();
    case_reads::PickerReads reads;
    reads.database = managed_handle<db::V5Database>(database);
    reads.paths = *paths;
    reads.home_projection = state.get<case_reads::HomeCaseProjectionSource>();
    if (const auto* overview = state.get<case_reads::OverviewReads>()) reads.overview = *overview;
    reads.documents = managed_handle(state.get<case_reads::CaseDocumentTools>());
    reads.projects = state.get<case_reads::LocalBankruptcyProjects>();
    return reads;
}

// Our own JSON text, handed on as a value.
CommandAnswer json_answer(const std::expected<std::string, std::string>& text) {
    if (!text) return CommandAnswer::failure(text.error());
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // and is tested for below.
    Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded()) return CommandAnswer::failure(std::string("结果无法写成 JSON"));
    return CommandAnswer(std::move(value));
}

}  // namespace

}  // namespace qm::case_reads

template <>
struct qm::core::JsonRecord<qm::case_reads::ListLinkableCasesInput> {
    // This specialization has to be declared before the command below decodes the input type, and
    // outside qm::case_reads, which is why that namespace is closed and opened again around it.
    static constexpr std::string_view name = "ListLinkableCasesInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::case_reads::ListLinkableCasesInput::include_ended>("includeEnded", {.use_default = true}),
    };
};

namespace qm::case_reads {

void register_case_reads_commands(CommandTable& table) {
    table.add_async("independent_pi_list_linkable_cases", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<ListLinkableCasesInput>("input"));
        const auto reads = QM_TRY(picker_reads(call));
        // An input without includeEnded arrives here as false, the member's default.
        return json_answer(case_reads::independent_pi_list_linkable_cases(reads, input.include_ended));
    });
    table.add_async("bankruptcy_list_case_materials", [](CommandCall& call) -> CommandAnswer {
        // The argument is a plain string, so unlike the command above it needs no record
        // description.
        const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
        const auto reads = QM_TRY(picker_reads(call));
        return json_answer(case_reads::bankruptcy_list_case_materials(reads, project_id));
    });
}

}  // namespace qm::case_reads
