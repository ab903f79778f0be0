/*
 * Registers the commands that write repayments, progress events and work records. Each handler
 * follows the same path: take the database from the call's state, decode `input`, resolve the
 * host, run the ledger operation, and answer with its JSON or a failure text. Bad input is
 * therefore refused before the host is looked up, and an unresolved host before the operation
 * runs. The repayment commands share one template, while the other two are written out because
 * their scope, error type or answer differs.
 */
#include "enforcement/execution_ledgers/commands.h"

#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "enforcement/execution_ledgers/ledger_inputs.h"
#include "enforcement/execution_ledgers/progress.h"
#include "enforcement/execution_ledgers/repayments.h"

namespace qm::execution_ledgers {

namespace {

// `input` decoded into the command's record, or the shell's refusal.
template <class T>
std::expected<T, commands::CommandError> input_of(commands::CommandCall& call) {
    // An absent `input` leaves here with the error of call.arg. One that is present but does not
    // decode gets the command name and the decoder's reason, such as a missing field
    // `procedureId`.
    auto raw = QM_TRY(call.arg<core::Json>("input"));
    auto decoded = decode_execution_input<T>(raw);
    if (!decoded) return std::unexpected(commands::CommandError(commands::invalid_args_text("input", call.command(), decoded.error())));
    return std::move(*decoded);
}

// The principal is looked up within the space just found, so the order is fixed. Either failure
// becomes nullopt and its detail is dropped; the caller supplies its own "host unavailable" text.
std::optional<LedgerScope> host_scope(const db::V5Database& database) {
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return std::nullopt;
    auto principal = db::resolve_host_principal(database.pool(), *space);
    if (!principal) return std::nullopt;
    return LedgerScope{*space, *principal};
}

// Input appears in no parameter and has to be named at each call, while Run is deduced. What `run`
// returns must carry an error with text() and a value that execution_repayment_json accepts.
template <class Input, class Run>
void add_repayment_command(commands::CommandTable& table, std::string_view name, Run run) {
    // `run` is captured by value, since the handler is called after this function has returned.
    table.add_async(std::string(name), [run](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        Input input = QM_TRY(input_of<Input>(call));
        const auto scope = host_scope(*database);
        if (!scope) return commands::CommandAnswer::failure(std::string(kRepaymentHostUnavailable));
        auto done = run(*database, *scope, input);
        if (!done) return commands::CommandAnswer::failure(done.error().text());
        return execution_repayment_json(*done);
    });
}

}  // namespace

void register_execution_ledgers_commands(commands::CommandTable& table) {
    add_repayment_command<CreateExecutionRepaymentInput>(
        table, "create_execution_repayment_v5",
        [](const db::V5Database& d, const LedgerScope& s, const CreateExecutionRepaymentInput& i) {
            return create_execution_repayment(d, s, i);
        });
    add_repayment_command<SupplementExecutionRepaymentInput>(table, "supplement_execution_repayment_v5",
                                                             supplement_execution_repayment);
    add_repayment_command<ReviewLegacyExecutionRepaymentInput>(table, "review_legacy_execution_repayment_v5",
                                                               review_legacy_execution_repayment);
    add_repayment_command<DeleteExecutionRepaymentInput>(table, "delete_execution_repayment_v5",
                                                         delete_execution_repayment);

    // Needs the data space only, so an unresolved principal does not stop a progress event as it
    // would stop a repayment or a work record.
    table.add_async("append_execution_progress_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto input = QM_TRY(input_of<CreateExecutionProgressInput>(call));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(std::string(kWorkspaceHostUnavailable));
        auto done = append_execution_progress(*database, *space, input);
        // The error is passed on as it is here, whereas the repayment operations return one that
        // needs text().
        if (!done) return commands::CommandAnswer::failure(done.error());
        return execution_progress_event_json(*done);
    });

    table.add_async("create_execution_work_record_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto input = QM_TRY(input_of<CreateExecutionWorkRecordInput>(call));
        const auto scope = host_scope(*database);
        // Takes the full scope like the repayments, but answers with the work record's own text.
        if (!scope) return commands::CommandAnswer::failure(std::string(kWorkRecordHostUnavailable));
        auto done = create_execution_work_record(*database, *scope, input);
        if (!done) return commands::CommandAnswer::failure(done.error());
        return execution_work_record_json(*done);
    });
}

}  // namespace qm::execution_ledgers
