// The setup hook: every step that prepares the program's state before the
// event loop starts, timed and logged, with its refusals. The shell runs it
// once on its main thread; a refusal answers the user-facing cause, which
// the shell shows in the start-up failure dialog before ending with code 1.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "models/connectors/registry.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "case/recognition/recognition.h"

namespace qm::run_contract {
struct AssemblyContext;
}

namespace qm::app {

// What a test puts in place of what the program builds itself; each left
// empty is the program's own.
struct SetupSeams {
    std::function<std::expected<connectors::ConnectorRegistration, std::string>()> register_builtin_connectors;
    // Sees the runs' assembly context once it is built, before setup reads it.
    std::function<void(run_contract::AssemblyContext&)> adjust_assembly_context;
    // In place of the start-up reconcile of the phone's remote bridge.
    std::function<feishu_bot::BindingResult<void>(const db::V5Database&)> reconcile_remote_bridge;
};

// Fills `state` with what commands need (paths, settings, the business
// database, ...). Nothing registered before a refusal is undone.
std::expected<void, std::string> run_setup_hook(commands::ManagedState& state, const SetupSeams& seams = {});

// The material pipeline the analysis worker's recognition stage runs on, as
// setup composes it from the managed state: the file reads, the OCR
// artifact cache, the case domain's links, the recognition port for the
// pictures and the page service of their first pages. Kept for the life of
// the process; a later call recomposes the same pipeline.
std::shared_ptr<const recognition::RecognitionServices> material_recognition_services(
    commands::ManagedState& state, const db::V5Database& database, const base::V5Paths& paths);

}  // namespace qm::app
