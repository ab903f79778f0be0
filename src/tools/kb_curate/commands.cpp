/*
 * Connects the curation flows to the command table and to the managed state. A handler reads its
 * arguments, builds a card or issue environment where the flow needs one, runs the flow and lets
 * answer_of turn the result into a command answer. State is looked up when a command runs, not
 * when it is registered: the drafts find the model setup there, and the environments find the
 * legal-data road.
 */
#include "tools/kb_curate/commands.h"

#include "tools/kb_curate/kb_card_draft.h"
#include "tools/kb_curate/kb_cards.h"
#include "tools/kb_curate/kb_issue_flow.h"
#include "tools/kb_curate/whole_regulations.h"
#include "law/local_kb/commands.h"

namespace qm::kb_curate {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// The error string becomes the failure answer as it stands, so flows must return text or codes fit
// for the caller.
CommandAnswer answer_of(std::expected<core::Json, std::string> out) {
    if (!out) return CommandAnswer::failure(std::move(out.error()));
    return CommandAnswer(std::move(*out));
}

// The composed legal-data road, when there is one.
LawLookupEnv with_legal_data(LawLookupEnv lookup, const CommandCall& call) {
    // Without a road in the state the pointer is null and the lookup keeps its default gateway and
    // runs.
    if (const auto* road = call.managed_state().get<KbLegalDataRoad>()) {
        lookup.gateway = road->gateway;
        lookup.runs = road->runs;
    }
    return lookup;
}
// The environment is built anew for each call, so a handler may change it without touching another
// call's.
CardFlowEnv card_env(const CommandCall& call) {
    CardFlowEnv env = default_card_flow_env();
    env.lookup = with_legal_data(std::move(env.lookup), call);
    return env;
}
IssueFlowEnv issue_env(const CommandCall& call) {
    IssueFlowEnv env = default_issue_flow_env();
    env.lookup = with_legal_data(std::move(env.lookup), call);
    return env;
}

}  // namespace

// Both objects are managed under their type, which is also the key the handlers use to get them.
// The port captures nothing and builds its card environment at each commit, so it holds no state
// of its own.
void manage_kb_curate_state(commands::ManagedState& state, KbDraftModelSetup model) {
    state.manage(std::make_shared<KbDraftModelSetup>(std::move(model)));
    state.manage(std::make_shared<local_kb::KbCardCommitPort>(local_kb::KbCardCommitPort{
        [](std::string_view preview_id) { return commit_kb_card(default_card_flow_env(), preview_id); }}));
}

void register_kb_curate_commands(commands::CommandTable& table) {
    register_whole_regulation_command(table);
    table.add_async("prefill_v5_kb_card", [](CommandCall& call) -> CommandAnswer {
        const std::string source_path = QM_TRY(call.arg<std::string>("sourcePath"));
        CardFlowEnv env = card_env(call);
        const KbDraftModelSetup* model = call.managed_state().get<KbDraftModelSetup>();
        // The lambda copies only the pointer; the setup belongs to the managed state and must
        // outlive the environment.
        env.model_label = [model] { return configured_draft_model_label(model); };
        return answer_of(prefill_kb_card(env, source_path));
    });
    table.add_async("preview_v5_kb_card", [](CommandCall& call) -> CommandAnswer {
        const core::Json input = QM_TRY(call.arg<core::Json>("input"));
        return answer_of(preview_kb_card(card_env(call), input));
    });
    table.add_async("draft_v5_kb_card", [](CommandCall& call) -> CommandAnswer {
        const std::string source_path = QM_TRY(call.arg<std::string>("sourcePath"));
        // Drafting a card needs just the root, not the law lookup. The root is optional, and
        // draft_kb_card answers an empty one with its own failure.
        return answer_of(draft_kb_card(default_card_flow_env().kb_root(), call.managed_state().get<KbDraftModelSetup>(),
                                       source_path));
    });
    table.add_async("draft_v5_kb_issues", [](CommandCall& call) -> CommandAnswer {
        const std::string relative_path = QM_TRY(call.arg<std::string>("relativePath"));
        return answer_of(
            draft_kb_issues(issue_env(call), call.managed_state().get<KbDraftModelSetup>(), relative_path));
    });
    table.add_async("prefill_v5_kb_issues_manual", [](CommandCall& call) -> CommandAnswer {
        const std::string relative_path = QM_TRY(call.arg<std::string>("relativePath"));
        return answer_of(prefill_kb_issues_manual(issue_env(call), relative_path));
    });
    table.add_async("check_v5_kb_law_refs", [](CommandCall& call) -> CommandAnswer {
        const core::Json refs = QM_TRY(call.arg<core::Json>("refs"));
        return answer_of(check_kb_law_refs(issue_env(call), refs));
    });
    // Issue annotations are committed right here, whereas a card's commit goes through the port
    // set up in manage_kb_curate_state.
    table.add_async("commit_v5_kb_issues", [](CommandCall& call) -> CommandAnswer {
        const core::Json input = QM_TRY(call.arg<core::Json>("input"));
        return answer_of(commit_kb_issues(issue_env(call), input));
    });
}

}  // namespace qm::kb_curate
