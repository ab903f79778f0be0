/*
 * Connects three asynchronous commands to the legal research functions. Each handler decodes its
 * arguments, gathers settings and shared services into an inputs struct, and passes that to one
 * function that does the work. Settings are read inside the handlers, so each call works with the
 * values current at that time. The handlers differ in what they tolerate: the law search fails
 * when the source setting cannot be read, while composing the start message carries on with a
 * default choice.
 */
#include "legal_research/commands.h"

#include "legal_research/glossary.h"
#include "legal_research/interpretation.h"
#include "legal_research/quick_research.h"
#include "legal_research/research_start.h"

namespace qm::legal_research {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using core::Json;

void register_legal_research_commands(commands::CommandTable& table) {
    table.add_async("interpret_v5_research_query", [](CommandCall& call) -> CommandAnswer {
        const auto query = QM_TRY(call.arg<std::string>("query"));
        // The opener is passed as a function, so nothing is opened here.
        InterpretationInputs inputs{law_source::open_law_source_from_settings, configured_kb_root()};
        return CommandAnswer(interpretation_to_json(interpret_research_query(query, inputs)));
    });

    table.add_async("search_v5_research_laws", [](CommandCall& call) -> CommandAnswer {
        const auto terms = QM_TRY(call.arg<std::vector<std::string>>("terms"));
        const auto filters_arg = QM_TRY(call.opt_arg<Json>("filters"));
        // Missing filters reach the parser as a null JSON value, so the parser decides what that
        // means.
        auto filters = law_semantic::parse_semantic_search_filters(filters_arg.value_or(Json()));
        if (!filters) return CommandError(commands::invalid_args_text("filters", call.command(), filters.error()));
        const QuickResearchLiteral* literal = call.managed_state().get<QuickResearchLiteral>();
        // The literal search must be in the managed state before this command can work; its
        // absence is reported to the user.
        if (!literal) return CommandError("法条检索没有就绪，请重启卷宗台");
        auto choice = law_source::load_law_source_choice();
        if (!choice) return CommandError(choice.error());
        QuickResearchInputs inputs;
        inputs.literal = literal;
        // Holds its own copy of the choice, so the source opened later is the one examined here.
        inputs.open = [c = *choice] { return law_source::open_law_source(c); };
        // With the source switched off the address is not even read, so a broken address setting
        // cannot fail the search.
        if (!std::holds_alternative<law_source::OffChoice>(*choice)) {
            auto address = law_semantic::load_law_semantic_addr();
            if (!address) return CommandError(address.error());
            inputs.semantic_address = *address;
        }
        auto answer = quick_research(inputs, terms, *filters);
        if (!answer) return CommandError(answer.error());
        return std::move(*answer);
    });

    table.add_async("compose_v5_research_start_message", [](CommandCall& call) -> CommandAnswer {
        const auto input_json = QM_TRY(call.arg<Json>("input"));
        auto input = decode_research_start_input(input_json);
        if (!input) return CommandError(commands::invalid_args_text("input", call.command(), input.error()));
        const ResearchRerank* rerank = call.managed_state().get<ResearchRerank>();
        ResearchStartInputs inputs;
        auto choice = law_source::load_law_source_choice();
        // An unreadable setting is not an error here.
        const law_source::LawSourceChoice chosen = choice ? *choice : law_source::LawSourceChoice{};
        // Just the local and NAS choices count as having a library.
        inputs.has_law_library = std::holds_alternative<law_source::LocalChoice>(chosen) ||
                                 std::holds_alternative<law_source::NasChoice>(chosen);
        inputs.open = [chosen] { return law_source::open_law_source(chosen); };
        // The knowledge-base root is looked up only when there are candidates that need it.
        if (!input->kb_candidates.empty()) inputs.kb_root = configured_kb_root();
        // Reranking is optional: without the service these inputs keep their defaults.
        if (rerank) {
            inputs.rerank.client = rerank->client;
            inputs.rerank.pause = rerank->pause;
        }
        auto answer = compose_research_start(inputs, *input);
        if (!answer) return CommandError(answer.error());
        return std::move(*answer);
    });
}

}  // namespace qm::legal_research
