#include "legal_research/commands.h"

#include "legal_research/glossary.h"
#include "legal_research/interpretation.h"

namespace qm::legal_research {

using commands::CommandAnswer;
using commands::CommandCall;

void register_legal_research_commands(commands::CommandTable& table) {
    table.add_async("interpret_v5_research_query", [](CommandCall& call) -> CommandAnswer {
        const auto query = QM_TRY(call.arg<std::string>("query"));
        InterpretationInputs inputs{law_source::open_law_source_from_settings, configured_kb_root()};
        return CommandAnswer(interpretation_to_json(interpret_research_query(query, inputs)));
    });
}

}  // namespace qm::legal_research
