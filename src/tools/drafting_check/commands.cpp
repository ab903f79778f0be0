/*
 * Exposes the drafting check as an asynchronous command that answers with the report as JSON. The
 * handler reads its arguments, fills DraftingCheckInputs with the date, the knowledge base root,
 * the law source opener and the cases already retrieved, and hands them to the check. The
 * knowledge base look-up is passed in as a function, so the check itself does not call the preview
 * code directly. Failing to load the law source choice or the retrieved cases does not stop the
 * command, while a failed check becomes a command error.
 */
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/database.h"
#include "tools/drafting_check/drafting_check.h"
#include "law/law_source/config.h"
#include "tools/citation_preview/article_versions.h"

namespace qm::drafting_check {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;

KnowledgeArticleBatch cited_article_knowledge_batch() {
    return [](const std::filesystem::path& root, const std::vector<citation_law_identity::LawArticleIdentity>& citations,
              const std::string& today) -> std::expected<std::vector<KnowledgeArticleAnswer>, std::string> {
        auto previews = citation_preview::preview_cited_law_articles(root, citations, today);
        if (!previews) return std::unexpected(previews.error());
        std::vector<KnowledgeArticleAnswer> out;
        out.reserve(previews->size());
        // Answers keep the order of the previews, because the caller pairs them with its citations
        // by position.
        for (const auto& p : *previews)
            out.push_back({std::string(citation_preview::cited_article_status_text(p.status)), p.non_current});
        return out;
    };
}

void register_drafting_check_commands(commands::CommandTable& table) {
    table.add_async("check_drafting_document_v5", [](CommandCall& call) -> CommandAnswer {
        const auto markdown = QM_TRY(call.arg<std::string>("markdown"));
        const auto doc_type = QM_TRY(call.opt_arg<std::string>("docType"));
        const auto title = QM_TRY(call.opt_arg<std::string>("title"));
        const auto space = QM_TRY(call.opt_arg<std::string>("dataSpaceId"));
        const auto workspace = QM_TRY(call.opt_arg<std::string>("workspaceId"));

        DraftingCheckInputs inputs;
        inputs.today = china_today();
        inputs.kb_root = citation_preview::configured_citation_kb_root();
        auto choice = law_source::load_law_source_choice();
        // An unreadable choice falls back to the default one.
        const law_source::LawSourceChoice chosen = choice ? *choice : law_source::LawSourceChoice{};
        // The choice is captured by value, so the opener does not depend on this handler's locals.
        // Nothing is opened until it is called.
        inputs.open_law_source = [chosen] { return law_source::open_law_source(chosen); };
        inputs.knowledge = cited_article_knowledge_batch();
        if (space && workspace) {
            db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
            auto retrieved = collect_retrieved_cases(database->pool(), *space, *workspace);
            // On failure the list stays empty and the reason goes only to the log.
            if (retrieved) inputs.retrieved_cases = std::move(*retrieved);
            else base::append_diagnostic_log_line("[drafting-check] retrieved cases unavailable: " + retrieved.error());
        }
        // Stays empty without a title, leaving doc_type as the check's only hint to the kind of
        // document.
        std::optional<DraftingDocumentChoice> document;
        if (title) document = resolve_drafting_document_type(doc_type, *title);
        auto report = check_drafting_document(markdown, document, doc_type, inputs);
        if (!report) {
            base::append_diagnostic_log_line("[drafting-check] " + report.error());
            return CommandError(report.error());
        }
        return CommandAnswer(drafting_report_json(*report));
    });
}

}  // namespace qm::drafting_check
