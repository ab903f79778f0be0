/*
 * Gathers what filling a form can draw on in a case: the recorded parties, the recognised texts of
 * its materials and the drafts of its workbench. Free functions run the queries and hold the rules
 * on which rows count; DatabaseCaseSources finds the data space first and then combines them into
 * one named source, the text of the whole case or lists of candidates. Assembled texts put the
 * party lines first and are capped as the last step. Errors travel back as text, except in the two
 * plain candidate lists, which come back empty. The commands at the end offer the source list and
 * a prefill made from the parties alone.
 */
#include "casework/pleadings_fill/case_sources.h"

#include <algorithm>

#include <fmt/format.h>

#include "case/case_detail/case_detail.h"
#include "case/case_domain/live_party.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/host_scope.h"
#include "case/material_access/material_access.h"

namespace qm::pleadings_fill {
namespace {

// A blank file name falls back to the relative path, so that a candidate can still be told apart
// in a list.
std::string display_name(const material_access::AccessibleCaseMaterial& m) {
    const std::string title = core::trim_copy(m.display_file_name);
    return title.empty() ? m.display_relative_path : title;
}

// leading_party_role takes the first word that fits, so a longer word must stand before its own
// beginning: with 被告 ahead of 被告人, the latter would never be found.
const char* kRoleWords[] = {"被答辩人", "被上诉人", "答辩人", "上诉人", "第三人", "被告人", "原告", "被告"};
// Parts of names that mark an organisation. They are consulted only for a party whose kind is
// unknown; a recorded kind is taken as it is.
const char* kOrganisationMarkers[] = {"公司", "厂",   "商店",   "中心",   "事务所", "合作社", "银行",   "协会",
                                      "学校", "学院", "大学",   "医院",   "集团",   "机构",   "委员会", "有限",
                                      "股份", "企业", "基金会", "研究院", "研究所", "管理处", "服务社", "合伙"};

// The candidates stay empty for failures that happen before a list could be read.
ElementSourceFailure failure(std::string reason, std::vector<ElementSourceCandidate> candidates = {}) {
    return ElementSourceFailure{std::move(reason), std::move(candidates)};
}

// Puts a blank line between two parts that both have content; if one is blank, the other stands
// alone without stray line breaks.
std::string join_source_text(std::string_view party_lines, std::string_view text) {
    const std::string a = core::trim_copy(party_lines), b = core::trim_copy(text);
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "\n\n" + b;
}

}  // namespace

// Reads the parties in the order they were recorded. The latest status event of an entity is the
// one with the highest revision, then the newest time; an entity without any event yields NULL,
// which is not 'active', and is left out. Someone who is a party in two procedures comes back
// twice, so callers that need distinct names must sort that out.
std::expected<std::vector<CaseParty>, std::string> load_case_parties(const db::V5Database& database,
                                                                    std::string_view data_space_id,
                                                                    std::string_view case_id) {
    auto fail = [](std::string why) { return std::unexpected("读取案件当事人失败: " + why); };
    auto conn = database.acquire();
    if (!conn) return fail(conn.error().text());
    // Only parties that stand, of a procedure and an entity active by their
    // latest status event; a procedure without one is not read.
    auto stmt = (*conn)->prepare(std::string(R"(
        SELECT entity.display_name, party.legal_role, entity.entity_kind
        FROM procedure_parties party
        JOIN procedures procedure ON procedure.id = party.procedure_id
            AND procedure.data_space_id = party.data_space_id AND procedure.case_file_id = party.case_file_id
        JOIN party_entities entity ON entity.id = party.party_entity_id
            AND entity.data_space_id = party.data_space_id AND entity.case_file_id = party.case_file_id
        WHERE party.data_space_id = ?1 AND party.case_file_id = ?2
          AND (SELECT e.state FROM domain_object_status_events e
               WHERE e.data_space_id = party.data_space_id AND e.case_file_id = party.case_file_id
                 AND e.object_type = 'party_entity' AND e.object_id = entity.id
               ORDER BY e.result_revision DESC, e.created_at DESC LIMIT 1) = 'active'
          AND )") + case_domain::procedure_party_stands_in_recorded_procedure_sql("party") +
                                 " ORDER BY party.created_at, party.id");
    if (!stmt) return fail(stmt.error().text());
    if (auto b = stmt->bind_all(std::string(data_space_id), std::string(case_id)); !b) return fail(b.error().text());
    std::vector<CaseParty> out;
    for (;;) {
        // A step has three outcomes: an error, false at the end of the rows, or true with a row to
        // read. The other loaders here follow the same pattern.
        auto row = stmt->step();
        if (!row) return fail(row.error().text());
        if (!*row) break;
        // Every stored kind other than natural_person counts as an organisation, so Unknown does
        // not come from this function.
        CaseParty p{core::trim_copy(stmt->column_text(0)), core::trim_copy(stmt->column_text(1)),
                    stmt->column_text(2) == "natural_person" ? PartyKind::Natural : PartyKind::Organisation};
        if (!p.name.empty()) out.push_back(std::move(p));
    }
    return out;
}

// Writes one line per party, for example "被告：甲公司（法人/组织）". A blank role becomes 当事人 and a party
// without a name is skipped, so the result is empty when no one has a name.
std::string format_case_party_lines(const std::vector<CaseParty>& parties) {
    std::string out;
    for (const CaseParty& p : parties) {
        const std::string name = core::trim_copy(p.name);
        if (name.empty()) continue;
        const std::string role = core::trim_copy(p.role);
        const char* kind = p.kind == PartyKind::Natural ? "自然人" : p.kind == PartyKind::Organisation ? "法人/组织" : "未知";
        if (!out.empty()) out += "\n";
        out += fmt::format("{}：{}（{}）", role.empty() ? "当事人" : role, name, kind);
    }
    return out;
}

// Reduces a role or a row title to the role word it begins with: "被告人（自然人）" gives 被告人. A role
// further inside the text does not count, and leading spaces prevent a match.
std::optional<std::string> leading_party_role(std::string_view text) {
    for (const char* word : kRoleWords)
        if (text.starts_with(word)) return std::string(word);
    return std::nullopt;
}

// Assigns each party to the first row of the form that fits its role and kind, and fills in
// nothing but the name. Parties without a known role or a fitting row are left out. Several
// parties in one row become several instances of it.
std::vector<pleadings::RawFilledRow> prefill_rows_from_parties(const ElementTemplateSchema& schema,
                                                              const std::vector<CaseParty>& parties) {
    // A defence names the sides from the answering party's view, so the recorded roles have to be
    // translated below.
    const bool defence = schema.template_id.starts_with("defense_");
    std::vector<pleadings::RawFilledRow> rows;
    // Finds the collected row or appends it, which keeps rows in the order of their first party.
    // The reference holds only until the next append, so it is fetched anew for each party.
    auto row_of = [&](const std::string& id) -> pleadings::RawFilledRow& {
        for (auto& r : rows)
            if (r.row_id == id) return r;
        rows.push_back(pleadings::RawFilledRow{id, {}});
        return rows.back();
    };
    for (const CaseParty& party : parties) {
        const auto role = leading_party_role(party.role);
        if (core::trim_copy(party.name).empty() || !role) continue;
        bool natural = party.kind == PartyKind::Natural;
        // The name decides when the kind is unknown: 甲公司 contains 公司 and counts as an
        // organisation, while a name with none of the markers counts as a natural person.
        if (party.kind == PartyKind::Unknown)
            natural = std::none_of(std::begin(kOrganisationMarkers), std::end(kOrganisationMarkers),
                                   [&](const char* m) { return party.name.find(m) != std::string::npos; });
        const pleadings::ElementRow* accepted = nullptr;
        bool inferred = false;
        for (const auto& section : schema.sections) {
            for (const auto& row : section.rows) {
                // Rows for representatives are excluded by title, because such a title may begin
                // with a party's role and would otherwise take the party's name.
                if (!row.repeatable || row.title.find("委托诉讼代理人") != std::string::npos) continue;
                const auto row_role = leading_party_role(row.title);
                if (!row_role) continue;
                bool fits = false;
                // In a defence the claimant goes to 被答辩人 and the defendant to 答辩人. Both are
                // conclusions and are marked as inferred; a third party keeps its role and is not.
                // Every branch that fits sets the flag anew, so a row rejected later for its kind
                // leaves no wrong mark on the accepted one.
                if (defence) {
                    if (*row_role == "被答辩人" && *role == "原告") fits = inferred = true;
                    else if (*row_role == "答辩人" && (*role == "被告人" || *role == "被告")) fits = inferred = true;
                    else if (*row_role == "第三人" && *role == "第三人") fits = true, inferred = false;
                } else {
                    // Outside a defence the roles must be equal, except that a recorded 被告人 also
                    // fits a row for 被告. The reverse does not hold.
                    fits = *row_role == *role || (*row_role == "被告" && *role == "被告人");
                    inferred = false;
                }
                if (!fits) continue;
                // The row id or the title tells which kind a row takes, and the sign for a natural
                // person is checked first. A row with neither sign accepts both kinds.
                const bool for_natural = row.row_id.ends_with("_natural") || row.title.find("自然人") != std::string::npos;
                const bool for_organisation = !for_natural && (row.row_id.ends_with("_legal") ||
                                                               row.title.find("法人") != std::string::npos ||
                                                               row.title.find("组织") != std::string::npos);
                if ((for_natural && !natural) || (for_organisation && natural)) continue;
                accepted = &row;
                break;
            }
            // The inner break leaves only the rows of one section; this one ends the search, so
            // the first fit in the order of the form stands.
            if (accepted) break;
        }
        if (!accepted) continue;
        // The name goes to the first key that mentions 姓名 or 名称. Without such a key the party is
        // skipped before row_of runs, so no row without instances is created.
        const auto name_key = std::find_if(accepted->keys.begin(), accepted->keys.end(), [](const pleadings::ElementKey& k) {
            return k.key.find("姓名") != std::string::npos || k.key.find("名称") != std::string::npos;
        });
        if (name_key == accepted->keys.end()) continue;
        auto& raw = row_of(accepted->row_id);
        const std::string name = core::trim_copy(party.name);
        // A party recorded in several procedures appears once: a name already present in this row
        // is not added again.
        const bool seen = std::any_of(raw.instances.begin(), raw.instances.end(), [&](const auto& inst) {
            return std::any_of(inst.begin(), inst.end(), [&](const auto& k) { return k.value == name; });
        });
        if (seen) continue;
        // An inferred role gets confidence 0.7 and its own source note, a directly matched one
        // 0.9.
        raw.instances.push_back({pleadings::RawFilledKey{
            name_key->key, name, inferred ? "案件已录当事人（被告→答辩人推定）" : "案件已录当事人", inferred ? 0.7 : 0.9}});
    }
    return rows;
}

// Tells whether a path starts in the folder for generated forms. Only the first non-empty part
// counts: "/要素式文书/a.docx" is inside, "证据/要素式文书/a.docx" is not. Both kinds of slash separate parts.
bool is_in_element_output_folder(std::string_view relative_path) {
    std::size_t start = 0;
    // `start` may equal the length after a trailing slash; substr accepts that position and gives
    // an empty piece, which ends the search.
    while (start <= relative_path.size()) {
        const auto at = relative_path.find_first_of("/\\", start);
        const std::string_view piece =
            relative_path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!piece.empty()) return piece == "要素式文书";
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return false;
}

// Decides which workbench documents are offered as a source. resolve_named tests the same
// conditions one by one to give a reason for a refusal, so a change here must be made there as
// well, or a listed document could be refused.
bool is_usable_workspace_source_document(const WorkbenchSourceDocumentRow& row) {
    return !row.is_case_overview && row.document_kind != "material_recognition_draft" &&
           !row.stored_kind.ends_with("_playbook") && !row.document_kind.ends_with("_playbook") &&
           !row.title.starts_with("要素式·") && !core::is_blank(row.current_body);
}

// Returns the workbench only if the case has exactly one that is not archived and the case itself
// is not archived. None and more than one are errors with texts of their own, because picking one
// of several would be a guess.
std::expected<std::string, std::string> find_active_case_workbench(const db::V5Database& database,
                                                                  std::string_view data_space_id,
                                                                  std::string_view case_id) {
    auto fail = [](std::string why) { return std::unexpected("读取本案工作台失败:" + why); };
    auto conn = database.acquire();
    if (!conn) return fail(conn.error().text());
    auto stmt = (*conn)->prepare(R"(
        SELECT workspace.id FROM workbench_workspaces workspace
        JOIN case_files owner ON owner.id = workspace.case_id AND owner.data_space_id = workspace.data_space_id
            AND owner.archived_at IS NULL
        WHERE workspace.data_space_id = ?1 AND workspace.scope_kind = 'case' AND workspace.case_id = ?2
          AND workspace.archived_at IS NULL)");
    if (!stmt) return fail(stmt.error().text());
    if (auto b = stmt->bind_all(std::string(data_space_id), std::string(case_id)); !b) return fail(b.error().text());
    std::vector<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error().text());
        if (!*row) break;
        ids.push_back(stmt->column_text(0));
    }
    if (ids.empty()) return std::unexpected(std::string("本案还没有活动工作台"));
    if (ids.size() > 1) return std::unexpected(std::string("本案活动工作台不唯一"));
    return ids[0];
}

// Loads the live documents of a workbench, newest first, with the id settling equal times.
// Unusable ones are included, so that resolve_named can say why one is refused. The derived kind
// checks the material mapping first, so a mapped document is a recognition draft whatever its
// stored kind. An archived or unknown workbench gives an empty list, not an error.
std::expected<std::vector<WorkbenchSourceDocumentRow>, std::string> load_workbench_source_documents(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id) {
    auto fail = [](std::string why) { return std::unexpected("读取工作台文稿失败:" + why); };
    auto conn = database.acquire();
    if (!conn) return fail(conn.error().text());
    auto stmt = (*conn)->prepare(R"(
        SELECT document.id, document.title, document.current_body,
               CASE WHEN EXISTS (SELECT 1 FROM material_workspace_documents mapping
                                 WHERE mapping.data_space_id = document.data_space_id AND mapping.document_id = document.id)
                    THEN 'material_recognition_draft'
                    WHEN document.kind GLOB '*_playbook' THEN document.kind
                    ELSE 'assistant_draft' END,
               document.kind,
               EXISTS (SELECT 1 FROM case_overview_report_heads head
                       WHERE head.data_space_id = document.data_space_id AND head.workspace_id = document.workspace_id
                         AND head.document_id = document.id)
        FROM workbench_documents document
        JOIN workbench_workspaces workspace ON workspace.id = document.workspace_id
            AND workspace.data_space_id = document.data_space_id AND workspace.id = ?1 AND workspace.archived_at IS NULL
        WHERE document.data_space_id = ?2 AND document.workspace_id = ?3 AND document.archived_at IS NULL
        ORDER BY document.updated_at DESC, document.id DESC)");
    if (!stmt) return fail(stmt.error().text());
    // The workspace id is bound twice, once for the join that requires a live workbench and once
    // for the document filter.
    if (auto b = stmt->bind_all(std::string(workspace_id), std::string(data_space_id), std::string(workspace_id)); !b)
        return fail(b.error().text());
    std::vector<WorkbenchSourceDocumentRow> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error().text());
        if (!*row) break;
        out.push_back(WorkbenchSourceDocumentRow{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                                 stmt->column_text(3), stmt->column_text(4), stmt->column_int64(5) != 0});
    }
    return out;
}

// Measures in Unicode scalars, not bytes, so the cut cannot fall inside a Chinese character. A
// text of exactly the limit is returned whole; the flag is true only if something was removed.
std::pair<std::string, bool> cap_source_text(std::string_view text) {
    if (core::count_scalars(text) <= kFillTextLimit) return {std::string(text), false};
    return {std::string(core::prefix_scalars(text, kFillTextLimit)), true};
}

// `report_head` may be null, and the case text then has no report in it. `data_space` may be
// empty, and the space is then looked up from the database.
DatabaseCaseSources::DatabaseCaseSources(db::V5Database database, base::V5Paths paths,
                                         std::shared_ptr<case_reads::CaseOverviewReportHeadSource> report_head,
                                         DataSpace data_space)
    : database_(std::move(database)), paths_(std::move(paths)), report_head_(std::move(report_head)),
      data_space_(std::move(data_space)) {}

// A supplied function takes precedence over the host's data space. Nothing is cached, so each
// operation asks once at its start and uses that answer throughout.
std::expected<std::string, std::string> DatabaseCaseSources::data_space() const {
    if (data_space_) return data_space_();
    return db::resolve_host_data_space(database_.pool());
}

// Offers the materials of the case outside the output folder, including those without recognised
// text. resolve_named refuses the latter with a hint to run recognition.
std::expected<std::vector<ElementSourceCandidate>, std::string> DatabaseCaseSources::case_material_candidates(
    std::string_view data_space_id, std::string_view case_id) {
    auto listed = material_access::list_accessible_case_materials(database_.pool(), data_space_id, case_id);
    if (!listed) return std::unexpected(listed.error());
    std::vector<ElementSourceCandidate> out;
    for (const auto& m : *listed)
        if (!is_in_element_output_folder(m.display_relative_path))
            out.push_back(ElementSourceCandidate{m.document_link_id, display_name(m), "case_material"});
    return out;
}

// Reduces the loaded documents to the usable ones and keeps their order, newest first.
std::expected<std::vector<ElementSourceCandidate>, std::string> DatabaseCaseSources::workspace_document_candidates(
    std::string_view data_space_id, std::string_view workspace_id) {
    auto rows = load_workbench_source_documents(database_, data_space_id, workspace_id);
    if (!rows) return std::unexpected(rows.error());
    std::vector<ElementSourceCandidate> out;
    for (const auto& r : *rows)
        if (is_usable_workspace_source_document(r)) out.push_back(ElementSourceCandidate{r.id, r.title, "workspace_document"});
    return out;
}

// Turns a chosen id into the text to fill from, along one branch for materials and one for
// workbench documents. Both read the list first, check the choice against it and only then load
// the parties and the text. Failures after the list was read carry the candidates, so that the
// caller can offer another choice.
std::expected<ResolvedElementSource, ElementSourceFailure> DatabaseCaseSources::resolve_named(
    std::string_view case_id, NamedSourceKind kind, std::string_view id, std::optional<std::string_view> bound_workspace) {
    auto space = data_space();
    if (!space) return std::unexpected(failure(space.error()));
    if (kind == NamedSourceKind::CaseMaterial) {
        auto listed = material_access::list_accessible_case_materials(database_.pool(), *space, case_id);
        if (!listed) return std::unexpected(failure(listed.error()));
        std::vector<ElementSourceCandidate> candidates;
        for (const auto& m : *listed)
            if (!is_in_element_output_folder(m.display_relative_path))
                candidates.push_back(ElementSourceCandidate{m.document_link_id, display_name(m), "case_material"});
        // The search runs over the full list and not the candidates, so a generated form gets its
        // own explanation instead of being reported as not found.
        const auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& m) { return m.document_link_id == id; });
        if (found == listed->end())
            return std::unexpected(failure(fmt::format("找不到这份案件材料（doc_id 不属于本案或已失效）：{}", id), candidates));
        const std::string name = display_name(*found);
        if (is_in_element_output_folder(found->display_relative_path))
            return std::unexpected(
                failure(fmt::format("《{}》在「要素式文书」子目录里，是本功能自己生成的，不能当底稿", name), candidates));
        // Only recognised text can be used, so a material without it is refused before any reading
        // starts.
        if (!found->has_derived_text)
            return std::unexpected(failure(
                fmt::format("《{}》还没有识别稿，请先在材料页识别，或让助手调用 request_case_doc_reocr", name), candidates));
        auto parties = load_case_parties(database_, *space, case_id);
        if (!parties) return std::unexpected(failure(parties.error(), candidates));
        // The reference is built from the row just listed, so the read asks for the material and
        // content key that were checked above.
        auto text = material_access::read_case_material_text(
            database_.pool(), paths_, *space,
            material_access::MaterialReference{std::string(case_id), found->inventory_ref, found->document_link_id,
                                               found->content_key},
            material_access::CaseMaterialTextKind::derived);
        if (!text) return std::unexpected(failure(text.error(), candidates));
        // The party lines come first, so that a cut takes away the end of the document and not the
        // parties.
        auto [capped, cut] = cap_source_text(join_source_text(format_case_party_lines(*parties), *text));
        return ResolvedElementSource{std::move(capped), name, cut};
    }
    std::string workspace;
    // A blank workspace id counts as none given. Only then is the case's single active workbench
    // looked up, so a case with several can still be served by naming one.
    if (bound_workspace && !core::is_blank(*bound_workspace)) {
        workspace = std::string(*bound_workspace);
    } else {
        auto active = find_active_case_workbench(database_, *space, case_id);
        if (!active) return std::unexpected(failure(active.error()));
        workspace = *active;
    }
    auto rows = load_workbench_source_documents(database_, *space, workspace);
    if (!rows) return std::unexpected(failure(rows.error()));
    std::vector<ElementSourceCandidate> candidates;
    for (const auto& r : *rows)
        if (is_usable_workspace_source_document(r)) candidates.push_back(ElementSourceCandidate{r.id, r.title, "workspace_document"});
    // All loaded rows are searched, unusable ones included, to tell a refused document from a
    // missing one.
    const auto found = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.id == id; });
    if (found == rows->end())
        return std::unexpected(
            failure(fmt::format("找不到这份工作区文稿（document_id 不属于本案工作台或已失效）：{}", id), candidates));
    const std::string& title = found->title;
    // The first condition that applies gives the reason. An overview with an empty body, for
    // instance, is refused as an overview.
    std::optional<std::string> refused;
    if (found->is_case_overview) refused = fmt::format("《{}》是《案件总览》，不能当底稿", title);
    else if (found->document_kind == "material_recognition_draft") refused = fmt::format("《{}》是材料识别稿，不能当底稿", title);
    else if (found->stored_kind.ends_with("_playbook") || found->document_kind.ends_with("_playbook"))
        refused = fmt::format("《{}》是团队做法文稿，不能当底稿", title);
    else if (title.starts_with("要素式·")) refused = fmt::format("《{}》是要素式复核稿，不能当底稿", title);
    else if (core::is_blank(found->current_body)) refused = fmt::format("《{}》正文为空，不能当底稿", title);
    if (refused) return std::unexpected(failure(*refused, candidates));
    auto parties = load_case_parties(database_, *space, case_id);
    if (!parties) return std::unexpected(failure(parties.error(), candidates));
    // The same assembly as for a material, with the document's body in place of the recognised
    // text.
    auto [capped, cut] = cap_source_text(join_source_text(format_case_party_lines(*parties), found->current_body));
    return ResolvedElementSource{std::move(capped), title, cut};
}

// Joins everything readable about the case: the party lines, the overview report and each
// material. The order matters, because the cap cuts from the end and the last materials go first.
// A failed read ends the whole collection, so a text with silent gaps is not returned.
std::expected<std::string, std::string> DatabaseCaseSources::collect_case_text(std::string_view case_id) {
    auto space = data_space();
    if (!space) return std::unexpected(space.error());
    auto parties = load_case_parties(database_, *space, case_id);
    if (!parties) return std::unexpected(parties.error());
    std::vector<std::string> parts;
    if (auto lines = format_case_party_lines(*parties); !core::is_blank(lines)) parts.push_back(core::trim_copy(lines));
    // Two things may be missing without being an error: the report source itself and a report for
    // this case.
    if (report_head_) {
        const case_reads::ReadContext ctx{std::make_shared<const db::V5Database>(database_), *space};
        auto head = report_head_->load_case_overview_report_head(ctx, case_id);
        if (!head) return std::unexpected(head.error());
        if (*head && !core::is_blank((*head)->body)) parts.push_back(core::trim_copy((*head)->body));
    }
    auto listed = material_access::list_accessible_case_materials(database_.pool(), *space, case_id);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& m : *listed) {
        // Excluded materials and those without recognised text are passed over, not reported.
        if (m.exclusion || !m.has_derived_text) continue;
        auto text = material_access::read_case_material_text(
            database_.pool(), paths_, *space,
            material_access::MaterialReference{std::string(case_id), m.inventory_ref, m.document_link_id, m.content_key},
            material_access::CaseMaterialTextKind::derived);
        if (!text) return std::unexpected(text.error());
        // The heading names the material, so that passages can be traced to their source after
        // everything is joined.
        if (!core::is_blank(*text))
            parts.push_back(fmt::format("【材料：{}】\n{}", m.display_file_name, core::trim_copy(*text)));
    }
    std::string joined;
    // The separator is added only once something is there, so the text does not begin with blank
    // lines.
    for (const auto& p : parts) joined += (joined.empty() ? "" : "\n\n") + p;
    // Only the text is returned; this caller does not learn whether it was cut.
    return cap_source_text(joined).first;
}

// A convenience for offering choices: a failed lookup looks the same as a case without materials.
// Callers that need the error use case_material_candidates.
std::vector<ElementSourceCandidate> DatabaseCaseSources::material_candidates(std::string_view case_id) {
    auto space = data_space();
    if (!space) return {};
    return case_material_candidates(*space, case_id).value_or(std::vector<ElementSourceCandidate>{});
}

// Likewise gives an empty list on failure; workspace_document_candidates keeps the error.
std::vector<ElementSourceCandidate> DatabaseCaseSources::document_candidates(std::string_view workspace_id) {
    auto space = data_space();
    if (!space) return {};
    return workspace_document_candidates(*space, workspace_id).value_or(std::vector<ElementSourceCandidate>{});
}

// Lists materials first and workbench documents after them. Unlike the resolver it does not turn
// away excluded or unrecognised materials but marks them with `excluded` and `hasText`, which
// leaves the choice to the reader of the list.
std::expected<Json, std::string> DatabaseCaseSources::list_case_sources(std::string_view case_id_arg) {
    const std::string case_id = core::trim_copy(case_id_arg);
    if (case_id.empty()) return std::unexpected(std::string("缺少有效 case_id"));
    auto space = data_space();
    if (!space) return std::unexpected(space.error());
    // Failures are told and logged as the case reads tell theirs.
    auto read_failed = [](const std::string& error) {
        return std::unexpected(case_detail::map_case_read_error("element_list_case_sources", error, false));
    };
    auto listed = material_access::list_accessible_case_materials(database_.pool(), *space, case_id);
    if (!listed) return read_failed(listed.error());
    Json out = Json::array();
    for (const auto& m : *listed) {
        if (is_in_element_output_folder(m.display_relative_path)) continue;
        out.push_back(Json{{"kind", "case_material"},
                           {"id", m.document_link_id},
                           {"name", display_name(m)},
                           {"hasText", m.has_derived_text},
                           {"excluded", m.exclusion.has_value()}});
    }
    auto workspace = find_active_case_workbench(database_, *space, case_id);
    // A case without one clear active workbench still has its materials, so any error here ends
    // the list early instead of failing it.
    if (!workspace) return out;
    auto docs = workspace_document_candidates(*space, *workspace);
    if (!docs) return read_failed(docs.error());
    // `hasText` can be fixed at true because documents with a blank body were filtered out. These
    // entries carry no `excluded` field.
    for (const auto& d : *docs) out.push_back(Json{{"kind", d.kind}, {"id", d.id}, {"name", d.name}, {"hasText", true}});
    return out;
}

// Registers the two commands. Both need the database-backed source, so they answer with a failure
// if the services hold another kind or none.
void register_case_source_commands(commands::CommandTable& table) {
    table.add_async("element_list_case_sources", [](commands::CommandCall& call) -> commands::CommandAnswer {
        ElementFillServices* services = QM_TRY(call.state<ElementFillServices>("database"));
        auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        // The service is held by its general type, while list_case_sources belongs to this class.
        // The cast gives null for another implementation and for an empty pointer alike.
        auto* sources = dynamic_cast<DatabaseCaseSources*>(services->case_sources.get());
        if (!sources) return commands::CommandAnswer::failure(std::string("本案材料服务不可用"));
        auto listed = sources->list_case_sources(case_id);
        if (!listed) return commands::CommandAnswer::failure(listed.error());
        return commands::CommandAnswer(std::move(*listed));
    });
    table.add_async("element_prefill_from_case", [](commands::CommandCall& call) -> commands::CommandAnswer {
        ElementFillServices* services = QM_TRY(call.state<ElementFillServices>("database"));
        auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        auto id = QM_TRY(call.arg<std::string>("templateId"));
        // The template is checked before any case data is read, so an unknown id is reported as
        // such even if the database is unavailable.
        auto schema = pleadings::find_element_template_schema(id);
        if (!schema) return commands::CommandAnswer::failure(pleadings::unknown_template_text(id));
        auto* sources = dynamic_cast<DatabaseCaseSources*>(services->case_sources.get());
        if (!sources) return commands::CommandAnswer::failure(std::string("本案材料服务不可用"));
        auto space = sources->data_space();
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto parties = load_case_parties(sources->database(), *space, case_id);
        if (!parties) return commands::CommandAnswer::failure(parties.error());
        // The matched names pass through build_filled_document, so the answer has the form of a
        // filled document with its remaining fields still to be completed.
        return commands::CommandAnswer(
            pleadings::filled_document_json(pleadings::build_filled_document(*schema, prefill_rows_from_parties(*schema, *parties))));
    });
}

}  // namespace qm::pleadings_fill
