/*
 * Reads from the database what a run must know about its workspace, and divides a model's context
 * window into input and output. The readers in the unnamed namespace return database errors, which
 * the public loaders turn into text for the caller. A standalone workspace is loaded in one go
 * into a context, and that context or its separate parts go through fill_layer to become the
 * drafting layer. The citation scope takes another path, from the workspace row to its cases or
 * attachments and on to files. The functions keep no state between calls.
 */
#include "assembly/run_contract/workspace_loads.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "law/judge_reference_documents/judge_reference_documents.h"
#include "case/material_access/material_access.h"
#include "models/promptvault/promptvault.h"
#include "assembly/run_contract/case_block.h"
#include "assembly/run_contract/context_readers.h"
#include "assembly/run_contract/domain_packs.h"
#include "assembly/run_contract/failure_text.h"

namespace qm::run_contract {

namespace {

using Fail = std::unexpected<std::string>;

// Returns the newest attachments first, up to the limit, so a workspace with more loses its oldest
// ones. The id settles the order of attachments with the same time, which keeps the list stable
// from one call to the next. Removed attachments do not count towards the limit.
db::DbResult<std::vector<WorkspaceAttachmentLine>> read_attachments(const db::V5Database& database,
                                                                    std::string_view space,
                                                                    std::string_view workspace) {
    auto conn = QM_TRY(database.acquire());
    auto stmt =
        QM_TRY(conn->query("SELECT display_name, filename, extraction_status, created_at FROM workspace_attachments "
                           "WHERE data_space_id = ?1 AND workspace_id = ?2 AND removed_at IS NULL "
                           "ORDER BY created_at DESC, id DESC LIMIT ?3",
                           space, workspace, kWorkspaceAttachmentLimit));
    std::vector<WorkspaceAttachmentLine> out;
    while (QM_TRY(stmt.step())) {
        WorkspaceAttachmentLine a;
        a.display_name = QM_TRY(stmt.get<std::string>(0));
        a.filename = QM_TRY(stmt.get<std::string>(1));
        a.extraction_status = QM_TRY(stmt.get<std::string>(2));
        a.created_at = QM_TRY(stmt.get<std::string>(3));
        out.push_back(std::move(a));
    }
    return out;
}

// An empty optional means that no type is stored, which is a normal state. A failed read is an
// error instead, so the caller can tell the two apart.
db::DbResult<std::optional<std::string>> read_doc_type(const db::V5Database& database, std::string_view space,
                                                       std::string_view workspace) {
    auto conn = QM_TRY(database.acquire());
    auto stmt = QM_TRY(conn->query(
        "SELECT doc_type FROM workbench_workspace_doc_types WHERE data_space_id = ?1 AND workspace_id = ?2 LIMIT 1",
        space, workspace));
    if (!QM_TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
}

// Translates a catalogue entry into the form the prompt builder takes. The order of the elements
// is kept.
promptvault::GenreDescriptor genre_of(const drafting_catalog::DraftingEntry& kind) {
    promptvault::GenreDescriptor g;
    g.label = kind.label;
    for (const auto& e : kind.elements) {
        // Required is the starting value and two other needs replace it. A need added to the
        // catalogue later would therefore be passed on as required until it gets a line here.
        promptvault::ElementNeed need = promptvault::ElementNeed::required;
        if (e.need == drafting_catalog::DraftingNeed::placeholder) need = promptvault::ElementNeed::placeholder;
        if (e.need == drafting_catalog::DraftingNeed::from_material) need = promptvault::ElementNeed::from_material;
        g.elements.push_back({e.name, need});
    }
    g.guide = kind.guide;
    g.skill = kind.skill;
    return g;
}

// The workspace row as read, with both ids optional. The loader accepts a row of a case or a
// series when it has the id that fits its kind and lacks the other one.
struct ScopeRow {
    std::string scope_kind;
    std::optional<std::string> case_id, case_series_id;
};

// The readable materials of one case; a material whose access or source-view
// file does not resolve is left out.
void add_case_materials(const db::V5Database& database, const base::V5Paths& paths, std::string_view space,
                        const std::string& case_id, std::vector<CitationScopeEntry>& out) {
    auto records = material_access::match_accessible_case_materials(database.pool(), space, case_id);
    // A failed match adds nothing for this case and is not reported to the caller. The materials
    // of the remaining cases are still collected.
    if (!records) return;
    for (const auto& record : *records) {
        if (!record.markdown_ref) continue;
        auto file = material_access::resolve_source_view_markdown_path(paths, *record.markdown_ref);
        if (!file) continue;
        // The link id is given twice, as the second and as the last value. For a workspace
        // attachment those two places hold the file name and the row's id.
        out.push_back({case_id, record.document_link_id, record.display_relative_path, file->string(),
                       record.document_link_id});
    }
}

}  // namespace

std::expected<std::vector<WorkspaceAttachmentLine>, std::string> load_workspace_attachment_lines(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id) {
    auto lines = read_attachments(database, data_space_id, workspace_id);
    if (!lines) return Fail("读取工作区附件清单失败:" + lines.error().text());
    return std::move(*lines);
}

// Has three outcomes: an error when the read fails, null when there is no type to use, and
// otherwise an entry of the catalogue. The pointer is not owned by the caller.
std::expected<const drafting_catalog::DraftingEntry*, std::string> load_workspace_document_kind(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id) {
    auto type = read_doc_type(database, data_space_id, workspace_id);
    if (!type) return Fail("读取工作区文种失败:" + type.error().text());
    if (!*type) return nullptr;
    const drafting_catalog::DraftingEntry* kind = drafting_catalog::find_document_type(**type);
    // A stored type that the catalogue does not know is logged and then treated like no type, so
    // an outdated value does not stop the run.
    if (!kind)
        base::append_diagnostic_log_line(
            fmt::format("[workbench-drafting] 工作区文种「{}」不在文书类型目录中，本轮不注入文种", **type));
    return kind;
}

// All or nothing: the first part that cannot be read ends the load, and the parts read before it
// are dropped with the local context.
std::expected<StandaloneWorkspaceContext, std::string> load_standalone_workspace_context(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id) {
    StandaloneWorkspaceContext out;
    auto attachments = load_workspace_attachment_lines(database, data_space_id, workspace_id);
    if (!attachments) return Fail(wrap_failure("读取工作区附件清单失败：", attachments.error()));
    out.attachments = std::move(*attachments);

    auto kind = load_workspace_document_kind(database, data_space_id, workspace_id);
    // Logged as well as returned, like the failure to read the workspace's research kind below. A
    // null kind is a success and passes this check.
    if (!kind) {
        base::append_diagnostic_log_line(fmt::format("[workbench-drafting] 读取工作区文种失败: {}", kind.error()));
        return Fail(wrap_failure("读取工作区文种失败：", kind.error()));
    }
    out.document_kind = *kind;

    auto research = is_research_workspace(database, data_space_id, workspace_id);
    if (!research) {
        base::append_diagnostic_log_line(fmt::format("[workbench-drafting] 读取工作区种类失败: {}", research.error()));
        return Fail(wrap_failure("读取工作区种类失败：", research.error()));
    }
    out.research = *research;
    return out;
}

namespace {

void fill_layer(CaseContextLayerInputs& in, const std::optional<std::vector<WorkspaceAttachmentLine>>& attachments,
                const drafting_catalog::DraftingEntry* document_kind, bool research) {
    // Keeps two states apart: an absent list leaves the field unset, while an empty list sets it
    // to a list without entries. An attachment is passed on with a label derived from its file
    // name, not with the name itself.
    if (attachments) {
        in.attachments.emplace();
        for (const auto& a : *attachments)
            in.attachments->push_back({a.display_name, std::string(material_type_label(a.filename)), a.extraction_status});
    }
    if (document_kind) in.document_kind_block = promptvault::build_document_genre_block(genre_of(*document_kind));
    in.research_workspace = research;
}

}  // namespace

// A loaded context has its attachments set even when there are none, so the layer then receives an
// empty list and not an absent one.
void fill_standalone_layer_inputs(CaseContextLayerInputs& in, const StandaloneWorkspaceContext& context) {
    fill_layer(in, context.attachments, context.document_kind, context.research);
}

// Renders the standalone layer by itself as text. It goes through the same fill_layer as a loaded
// context, so equal parts give equal inputs. Fields that are not set here keep their defaults.
std::string render_standalone_drafting_block(const std::optional<std::vector<WorkspaceAttachmentLine>>& attachments,
                                             const drafting_catalog::DraftingEntry* document_kind, bool research,
                                             bool free_question_turn) {
    CaseContextLayerInputs in;
    in.task_type = free_question_turn ? workbench_messages::WorkbenchTaskType::FreeQa
                                      : workbench_messages::WorkbenchTaskType::CaseWorkpaper;
    fill_layer(in, attachments, document_kind, research);
    std::string out;
    append_standalone_layer(out, in);
    return out;
}

std::optional<JudgeReferencePointer> load_judge_reference_pointer(
    const db::V5Database& database, std::string_view data_space_id, const std::optional<std::string>& case_id,
    std::optional<workbench_messages::WorkbenchQuickAction> quick_action) {
    using QA = workbench_messages::WorkbenchQuickAction;
    // The two presence checks stand first because the comparison reads the action. Complaints and
    // defences are the two actions that get a pointer; other actions return before the database is
    // asked.
    if (!case_id || !quick_action || (*quick_action != QA::write_complaint && *quick_action != QA::write_defense))
        return std::nullopt;
    auto found = judge_reference_documents::find_judge_reference_document(database, data_space_id, *case_id);
    // The pointer is an addition to the run, so a failed lookup is logged and then answered like a
    // case without such a document.
    if (!found) {
        base::append_diagnostic_log_line(
            fmt::format("[workbench-message] operation=judge_reference_pointer status=lookup_failed error={}",
                        found.error().text()));
        return std::nullopt;
    }
    if (!*found) return std::nullopt;
    return JudgeReferencePointer{(*found)->id, (*found)->title};
}

std::expected<std::vector<CitationScopeEntry>, std::string> load_citation_verification_scope(
    const db::V5Database& database, const base::V5Paths& paths, std::string_view data_space_id,
    std::string_view workspace_id) {
    std::vector<CitationScopeEntry> out;
    // Filled while the connection is held, but worked through after it is given back. A standalone
    // workspace leaves this empty and writes its entries straight to the result.
    std::vector<std::string> cases;
    {
        auto conn = database.acquire();
        if (!conn) return Fail("读取引用核验工作区失败:" + conn.error().text());
        // QM_TRY returns from the function it stands in. The lambda gives it one that returns a
        // database result, so the error can be turned into text afterwards; the two queries below
        // do the same.
        auto scope = [&]() -> db::DbResult<std::optional<ScopeRow>> {
            auto stmt =
                QM_TRY((*conn)->query("SELECT scope_kind, case_id, case_series_id FROM workbench_workspaces "
                                      "WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL LIMIT 1",
                                      workspace_id, data_space_id));
            // A workspace that is archived, unknown or in another data space gives no row. The
            // result is then an empty scope and not an error.
            if (!QM_TRY(stmt.step())) return std::optional<ScopeRow>();
            return std::optional<ScopeRow>(ScopeRow{QM_TRY(stmt.get<std::string>(0)),
                                                    QM_TRY(stmt.get<std::optional<std::string>>(1)),
                                                    QM_TRY(stmt.get<std::optional<std::string>>(2))});
        }();
        if (!scope) return Fail("读取引用核验工作区失败:" + scope.error().text());

        // A row that carries both ids, or lacks the one its kind needs, matches no branch and adds
        // nothing.
        if (*scope && (*scope)->scope_kind == "case" && (*scope)->case_id && !(*scope)->case_series_id) {
            cases.push_back(*(*scope)->case_id);
        } else if (*scope && (*scope)->scope_kind == "case_series" && (*scope)->case_series_id && !(*scope)->case_id) {
            auto members = [&]() -> db::DbResult<std::vector<std::string>> {
                // A member counts while neither it has been removed nor its series or case
                // archived. The joins also compare the data space, so an id from another space
                // cannot bring in a case.
                auto stmt = QM_TRY((*conn)->query(
                    "SELECT m.case_file_id FROM case_series_members m "
                    "JOIN case_series s ON s.id = m.case_series_id AND s.data_space_id = m.data_space_id "
                    "AND s.archived_at IS NULL "
                    "JOIN case_files c ON c.id = m.case_file_id AND c.data_space_id = m.data_space_id "
                    "AND c.archived_at IS NULL "
                    "WHERE m.data_space_id = ?1 AND m.case_series_id = ?2 AND m.removed_at IS NULL "
                    "ORDER BY m.confirmed_at, m.id",
                    data_space_id, *(*scope)->case_series_id));
                std::vector<std::string> ids;
                while (QM_TRY(stmt.step())) ids.push_back(QM_TRY(stmt.get<std::string>(0)));
                return ids;
            }();
            if (!members) return Fail("读取案件组引用核验范围失败:" + members.error().text());
            cases = std::move(*members);
        } else if (*scope && (*scope)->scope_kind == "standalone") {
            // An attachment without derived text has nothing a citation could be checked against,
            // so the query leaves it out. The stored reference is passed on as it is, without the
            // file check that case materials go through.
            auto attached = [&]() -> db::DbResult<std::vector<CitationScopeEntry>> {
                auto stmt =
                    QM_TRY((*conn)->query("SELECT filename, display_name, derived_text_ref, id FROM workspace_attachments "
                                          "WHERE data_space_id = ?1 AND workspace_id = ?2 AND removed_at IS NULL "
                                          "AND derived_text_ref IS NOT NULL",
                                          data_space_id, workspace_id));
                std::vector<CitationScopeEntry> rows;
                while (QM_TRY(stmt.step()))
                    rows.push_back({std::string(workspace_id), QM_TRY(stmt.get<std::string>(0)),
                                    QM_TRY(stmt.get<std::string>(1)), QM_TRY(stmt.get<std::string>(2)),
                                    QM_TRY(stmt.get<std::string>(3))});
                return rows;
            }();
            if (!attached) return Fail("读取引用核验附件索引失败:" + attached.error().text());
            out = std::move(*attached);
        }
    }  // the material checks take connections of their own

    for (const auto& case_id : cases) add_case_materials(database, paths, data_space_id, case_id, out);
    // std::unique removes neighbours alone, so equal entries have to be brought together first: A,
    // B, A becomes A, A, B and then A, B. Sorting also replaces the order in which the members of
    // a series were read.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Output is settled first and input gets the rest. With a window of 200000 and no stated maximum,
// the output is 50000 and the input 150000.
OutputTokenBudget output_token_budget(std::uint64_t context_window, std::optional<std::uint64_t> max_output_tokens) {
    // Output may take at most half of the window, but at least 1 token, so a window of 0 or 1
    // still gives a budget that is not zero.
    const std::uint64_t half = std::max<std::uint64_t>(context_window / 2, 1);
    std::uint64_t budget = 0;
    // A stated maximum of 0 counts as not stated. A maximum of 100000 with a window of 128000 is
    // cut to the half, 64000.
    if (max_output_tokens && *max_output_tokens != 0) {
        budget = std::min(*max_output_tokens, half);
    } else {
        // The limit joins without a gap: 32771 gives 8192, and 32772 gives a quarter, 8193. The
        // next line caps both ends: a window of 10000 gets its half, 5000, instead of 8192, and
        // one of 1000000 gets 65536 instead of 250000.
        budget = context_window < 32772 ? 8192 : context_window / 4;
        budget = std::min<std::uint64_t>(std::min(budget, half), 65536);
    }
    OutputTokenBudget out;
    // The result field has 32 bits. Without the cap, a very large stated maximum with a matching
    // window would lose its upper bits in the cast.
    out.output_tokens =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, std::numeric_limits<std::uint32_t>::max()));
    // Both numbers are unsigned, so a window of 0 with its output of 1 would wrap round to a huge
    // input. It gives 0 instead.
    out.input_tokens = context_window >= out.output_tokens ? context_window - out.output_tokens : 0;
    return out;
}

}  // namespace qm::run_contract
