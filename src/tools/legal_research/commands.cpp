/*
 * Registers the handlers through which the front end interprets a research query, searches laws,
 * composes the start and draft messages, and reads or marks a session's research ledger. Each
 * handler decodes its arguments, gathers settings and managed state into an inputs struct, and
 * leaves the real work to a function declared in another header. The ledger handlers share
 * ledger_inputs, so reading and marking recheck citations in the same way, and they pass their
 * refusals through ledger_failure. The two that write check the data space first, then their own
 * arguments, then collect the ledger, and answer with the result of the change.
 */
#include "tools/legal_research/commands.h"

#include "foundation/db/database.h"
#include "tools/legal_research/glossary.h"
#include "tools/legal_research/interpretation.h"
#include "tools/legal_research/ledger_loader.h"
#include "tools/legal_research/ledger_marking.h"
#include "tools/legal_research/ledger_recheck.h"
#include "tools/legal_research/ledger_scope.h"
#include "tools/legal_research/research_draft.h"
#include "tools/legal_research/quick_research.h"
#include "tools/legal_research/research_start.h"

namespace qm::legal_research {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using core::Json;

namespace {

// Reads the law source setting once per call and binds it into the recheck step. A setting that
// cannot be read falls back to a default LawSourceChoice instead of failing, so the ledger
// commands carry on where the law search would stop with an error.
ResearchLedgerInputs ledger_inputs() {
    auto choice = law_source::load_law_source_choice();
    const law_source::LawSourceChoice chosen = choice ? *choice : law_source::LawSourceChoice{};
    ResearchLedgerInputs inputs;
    // The choice is captured by value because the function outlives this scope. The same receipts
    // go in twice: once to be looked up in the chosen source, and once as the base that the lookup
    // results are merged into.
    inputs.recheck = [chosen](const std::vector<LedgerReceipt>& receipts) {
        return merge_library_recheck(receipts, recheck_law_db_detail_citations(chosen, receipts));
    };
    return inputs;
}

// Every refusal of a ledger command is logged once before it is answered.
CommandAnswer ledger_failure(std::string text) {
    // Logging comes first because the text is moved into the answer on the next line.
    log_research_ledger_failure(text);
    return CommandError(std::move(text));
}

}  // namespace

// Goes from the stored session to the finished ledger in one step. The writing commands call
// collect_research_ledger instead, because they need the collected stage to apply a change to, but
// they pass the same kind of inputs.
std::expected<ResearchLedger, std::string> load_session_research_ledger(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view session_id) {
    return assemble_research_ledger(pool, data_space_id, session_id, ledger_inputs());
}

void register_legal_research_commands(commands::CommandTable& table) {
    table.add_async("interpret_v5_research_query", [](CommandCall& call) -> CommandAnswer {
        const auto query = QM_TRY(call.arg<std::string>("query"));
        // The opener is passed as a function, not as an opened source, so whether and when to open
        // the law source is left to the interpretation.
        InterpretationInputs inputs{law_source::open_law_source_from_settings, configured_kb_root()};
        return CommandAnswer(interpretation_to_json(interpret_research_query(query, inputs)));
    });

    table.add_async("search_v5_research_laws", [](CommandCall& call) -> CommandAnswer {
        const auto terms = QM_TRY(call.arg<std::vector<std::string>>("terms"));
        const auto filters_arg = QM_TRY(call.opt_arg<Json>("filters"));
        // Omitted filters reach the parser as a null Json, so the parser alone decides what "no
        // filters" means and a later step has one parsed form to handle.
        auto filters = law_semantic::parse_semantic_search_filters(filters_arg.value_or(Json()));
        if (!filters) return CommandError(commands::invalid_args_text("filters", call.command(), filters.error()));
        // The literal search lives in managed state and is borrowed by pointer. Without it the
        // command is refused here, before any setting is read.
        const QuickResearchLiteral* literal = call.managed_state().get<QuickResearchLiteral>();
        if (!literal) return CommandError("法条检索没有就绪，请重启卷宗台");
        auto choice = law_source::load_law_source_choice();
        // An unreadable setting ends the search with its own message. The default used for the
        // ledger and the start message is not applied here.
        if (!choice) return CommandError(choice.error());
        QuickResearchInputs inputs;
        inputs.literal = literal;
        // Captures a copy of the choice, so the opener does not depend on this handler's local
        // variable.
        inputs.open = [c = *choice] { return law_source::open_law_source(c); };
        // The semantic address is loaded for every choice except off. With off chosen,
        // semantic_address keeps its default and a missing or bad address cannot fail the command;
        // with another choice, a failed load ends it.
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
        // Reranking is optional: a null pointer here is not an error and leaves inputs.rerank at
        // its defaults, unlike the literal search above, which is required.
        const ResearchRerank* rerank = call.managed_state().get<ResearchRerank>();
        ResearchStartInputs inputs;
        auto choice = law_source::load_law_source_choice();
        const law_source::LawSourceChoice chosen = choice ? *choice : law_source::LawSourceChoice{};
        // Reflects the setting alone: true for a local or NAS choice, even if opening that source
        // later fails. Any other choice, including an off setting, gives false.
        inputs.has_law_library = std::holds_alternative<law_source::LocalChoice>(chosen) ||
                                 std::holds_alternative<law_source::NasChoice>(chosen);
        inputs.open = [chosen] { return law_source::open_law_source(chosen); };
        // The knowledge base root is looked up only when the input brings candidates from it;
        // otherwise kb_root keeps its default.
        if (!input->kb_candidates.empty()) inputs.kb_root = configured_kb_root();
        if (rerank) {
            inputs.rerank.client = rerank->client;
            inputs.rerank.pause = rerank->pause;
        }
        auto answer = compose_research_start(inputs, *input);
        if (!answer) return CommandError(answer.error());
        return std::move(*answer);
    });

    table.add_async("get_workbench_research_ledger_v5", [](CommandCall& call) -> CommandAnswer {
        const auto space = QM_TRY(call.arg<std::string>("dataSpaceId"));
        const auto session = QM_TRY(call.arg<std::string>("sessionId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto ledger = load_session_research_ledger(database->pool(), space, session);
        if (!ledger) return ledger_failure(ledger.error());
        return CommandAnswer::json_text(write_research_ledger_text(*ledger));
    });

    table.add_async("set_workbench_research_mark_v5", [](CommandCall& call) -> CommandAnswer {
        const auto space = QM_TRY(call.arg<std::string>("dataSpaceId"));
        const auto session = QM_TRY(call.arg<std::string>("sessionId"));
        const auto item_key = QM_TRY(call.arg<std::string>("itemKey"));
        const auto state = QM_TRY(call.arg<std::string>("state"));
        const auto note = QM_TRY(call.opt_arg<std::string>("note"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space first: a request for another one learns nothing from
        // the argument checks. The request's own checks come before the ledger is read.
        if (auto scope = check_research_ledger_scope(database->pool(), space); !scope) return ledger_failure(scope.error());
        // The parsed value serves the checks here, while set_research_mark is given the original
        // state string. A string that does not parse is refused before the ledger is collected.
        const auto parsed = parse_research_mark_state(state);
        if (!parsed) return ledger_failure("标记只能是采用、排除、待核，或清除标记");
        // Clearing a mark skips the note check, so a note can refuse the request only when a mark
        // is being set.
        if (*parsed != MarkState::Unmarked)
            if (auto n = validate_research_mark_note(note); !n) return ledger_failure(n.error());
        // The normalized key is used only as a validity test; the key is passed on as it was
        // received.
        if (!normalize_research_item_key(item_key)) return ledger_failure("条目键不合法");
        // Collecting must precede marking, since set_research_mark works on the collected ledger.
        // The ledger it returns is what gets answered, so the front end needs no second read.
        auto collected = collect_research_ledger(database->pool(), space, session, ledger_inputs());
        if (!collected) return ledger_failure(collected.error());
        auto ledger = set_research_mark(database->pool(), *collected, item_key, state, note);
        if (!ledger) return ledger_failure(ledger.error());
        return CommandAnswer::json_text(write_research_ledger_text(*ledger));
    });

    table.add_async("adopt_workbench_research_law_group_v5", [](CommandCall& call) -> CommandAnswer {
        const auto space = QM_TRY(call.arg<std::string>("dataSpaceId"));
        const auto session = QM_TRY(call.arg<std::string>("sessionId"));
        const auto law_key = QM_TRY(call.arg<std::string>("lawKey"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Same order as in the mark command: scope, then the key, then the collection, so a
        // request for another data space is refused before its key is judged.
        if (auto scope = check_research_ledger_scope(database->pool(), space); !scope) return ledger_failure(scope.error());
        if (!normalize_research_item_key(law_key)) return ledger_failure("法规键不合法");
        auto collected = collect_research_ledger(database->pool(), space, session, ledger_inputs());
        if (!collected) return ledger_failure(collected.error());
        // Takes the whole collected ledger plus one law key, and its result has its own writer
        // because it differs from the plain ledger answer.
        auto result = adopt_research_law_group(database->pool(), *collected, law_key);
        if (!result) return ledger_failure(result.error());
        return CommandAnswer::json_text(write_adopt_law_group_result_text(*result));
    });

    table.add_async("compose_workbench_research_draft_message_v5", [](CommandCall& call) -> CommandAnswer {
        const auto space = QM_TRY(call.arg<std::string>("dataSpaceId"));
        const auto session = QM_TRY(call.arg<std::string>("sessionId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Loads the finished ledger afresh, so the draft is composed from the stored session and
        // not from anything the front end sends.
        auto ledger = load_session_research_ledger(database->pool(), space, session);
        if (!ledger) return ledger_failure(ledger.error());
        auto message = compose_research_draft_message(*ledger);
        if (!message) return CommandError(message.error());  // the composer logged it
        return CommandAnswer(write_research_draft_message(*message));
    });
}

}  // namespace qm::legal_research
