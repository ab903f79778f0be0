/*
 * Binds four command names to the engine checks. Each handler reads its arguments, calls the
 * context factory at the time of the command, passes on the call's cancel token and turns an error
 * text into a failure answer.
 */
#include "case/ocr_engines/engine_commands.h"

#include <memory>

#include "foundation/core/error.h"

namespace qm::ocr_engines {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

void register_ocr_engines_commands(commands::CommandTable& table, std::function<EngineContext()> context,
                                   EngineCheckTimeouts timeouts) {
    // The handlers outlive this function and share one factory through the pointer. An empty
    // context falls back to default_engine_context, so the handlers can call it without a test.
    auto make = std::make_shared<std::function<EngineContext()>>(context ? std::move(context)
                                                                         : std::function<EngineContext()>(default_engine_context));
    table.add_async("verify_transcription_endpoint", [make, timeouts](CommandCall& call) -> CommandAnswer {
        const std::string provider = QM_TRY(call.arg<std::string>("provider"));
        const std::string endpoint = QM_TRY(call.arg<std::string>("endpoint"));
        auto r = verify_transcription_endpoint((*make)(), provider, endpoint, timeouts, call.cancel_token());
        if (!r) return CommandAnswer::failure(r.error());
        return CommandAnswer(Json(*r));
    });
    table.add_async("verify_local_ocr_endpoint", [make, timeouts](CommandCall& call) -> CommandAnswer {
        const std::string endpoint = QM_TRY(call.arg<std::string>("endpoint"));
        auto r = verify_local_ocr_endpoint((*make)(), endpoint, timeouts, call.cancel_token());
        if (!r) return CommandAnswer::failure(r.error());
        // Success has nothing to report beyond itself, so the answer is null.
        return CommandAnswer::null();
    });
    // Fails only when the settings cannot be read. A missing key, a refused address or an
    // unreachable service arrives in the error field of a successful answer.
    table.add_async("transcription_engine_status", [make, timeouts](CommandCall& call) -> CommandAnswer {
        auto r = transcription_engine_status((*make)(), timeouts, call.cancel_token());
        if (!r) return CommandAnswer::failure(r.error());
        return CommandAnswer(std::move(*r));
    });
    table.add_async("warmup_transcription_engine", [make, timeouts](CommandCall& call) -> CommandAnswer {
        auto r = warmup_transcription_engine((*make)(), timeouts, call.cancel_token());
        if (!r) return CommandAnswer::failure(r.error());
        return CommandAnswer::null();
    });
}

}  // namespace qm::ocr_engines
