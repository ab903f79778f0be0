// The commands of the engine checks.
#pragma once

#include <functional>

#include "foundation/commands/command_table.h"
#include "case/ocr_engines/engine_checks.h"

namespace qm::ocr_engines {

// verify_transcription_endpoint, verify_local_ocr_endpoint,
// transcription_engine_status, warmup_transcription_engine (asynchronous).
// `context` gives the settings and keys of each call (null: the program's).
void register_ocr_engines_commands(commands::CommandTable& table, std::function<EngineContext()> context = nullptr,
                                   EngineCheckTimeouts timeouts = {});

}  // namespace qm::ocr_engines
