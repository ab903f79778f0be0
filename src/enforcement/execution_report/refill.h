// 补填: when the saved execution work report's board could not be projected
// and none was handed in, one short turn in the lawyer's own execution
// conversation asks the agent to submit the board for that report. The
// command never writes the board itself: it starts the turn, waits for it,
// and answers the board that is projected afterwards.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"
#include "assembly/run_contract/assembly.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::execution_report {

using execution_ledgers::ExecutionBoardProjection;
using execution_ledgers::ExecutionReportVersion;

// The turn a refill starts on the lawyer's behalf: a message of the
// execution conversation on the report page, and the report version whose
// board it fills (the run contract reads that version's body for the run).
struct BoardRefillTurn {
    workbench_messages::WorkbenchTurnRequest request;
    ExecutionReportVersion board_refill_source;
};

// How the run hub answered for the turn: it ran to its end, or it was
// handed over without the wait the refill asked for.
enum class BoardRefillRunEnd { ended, handed_over_without_waiting };

// Runs the turn through the run contract and waits for the run's end; the
// error is the run contract's own text.
using BoardRefillRun = std::function<std::expected<BoardRefillRunEnd, std::string>(const BoardRefillTurn&)>;

// The program's composition installs it as managed state; without it no
// refill turn can start.
struct BoardRefillRunPort {
    BoardRefillRun run;
};

inline constexpr std::string_view kBoardRefillTurnContent = "补填执行看板";
inline constexpr std::string_view kBoardRefillRunUnavailable = "工作台运行服务尚未就绪";

// The board projected for the case's current report after the refill's
// turn, or the refusal: one of the command's own sentences, or the text of
// the data space, report or run contract read that failed. A refused refill
// changes nothing.
std::expected<ExecutionBoardProjection, std::string> refill_execution_board_projection(
    const db::V5Database& database, const BoardRefillRun& run, std::string_view case_file_id);

// The refill turn of an execution board, run through the context's run
// contract with the wait for its end.
BoardRefillRunPort board_refill_run_port(std::shared_ptr<const run_contract::AssemblyContext> context);

// refill_execution_board_projection_v5.
void register_execution_board_refill_commands(commands::CommandTable& table);

}  // namespace qm::execution_report
