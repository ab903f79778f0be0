/*
 * Decides from a document row's overview flag, kinds and title who may change the document, and
 * supplies the matching user texts. The checks share the same small predicates and mostly run in a
 * fixed order, where the first match wins. Nothing is stored between calls.
 */
#include "tools/workspace_tools/artifact_edit_policy.h"

namespace qm::workspace_tools {

namespace {

// Either kind is enough.
bool playbook(const WorkspaceDocumentRow& r) {
    return is_playbook_kind(r.stored_kind) || is_playbook_kind(r.document_kind);
}
// Matches the phrase anywhere in the title.
bool structure_draft(const WorkspaceDocumentRow& r) { return r.title.find("案件结构底稿") != std::string::npos; }

}  // namespace

// The underscore counts: "diligence_playbook" matches, "playbook" alone doesn't.
bool is_playbook_kind(std::string_view kind) { return kind.ends_with("_playbook"); }

// Order matters: a playbook titled 案件结构底稿 is a team_playbook.
DocumentEditPolicy classify_document_edit_policy(const WorkspaceDocumentRow& r) {
    if (r.is_case_overview) return DocumentEditPolicy::case_overview;
    if (playbook(r)) return DocumentEditPolicy::team_playbook;
    if (structure_draft(r)) return DocumentEditPolicy::case_structure_draft;
    if (r.document_kind == "material_recognition_draft") return DocumentEditPolicy::material_recognition_draft;
    return DocumentEditPolicy::editable;
}

std::optional<std::string> document_read_only_reason(const WorkspaceDocumentRow& r) {
    if (r.is_case_overview) return "只读：只能通过「重新分析」更新";
    if (playbook(r)) {
        return "团队做法文稿只能通过「记下」确认后由专用工具写入，不能用 save_artifact / edit_artifact 改写。请改用 "
               "append_diligence_playbook_rule。";
    }
    if (structure_draft(r)) {
        return "仅「建底稿」任务可在原稿上增量更新；其他对话只读参考，新用途用 save_artifact 另存，已有同用途普通成果先读最新版再用 "
               "edit_artifact 增量更新";
    }
    // Material recognition drafts also end here, without a reason, though they have their own
    // policy.
    return std::nullopt;
}

std::string label_document_kind(const WorkspaceDocumentRow& r) {
    if (r.document_kind == "material_recognition_draft") return "材料识别稿";
    if (playbook(r)) return "团队做法";
    return "助手文稿";
}

// Structure drafts pass, although they have a read-only reason.
bool ai_editable(const WorkspaceDocumentRow& r) { return !r.is_case_overview && !playbook(r); }

std::string_view mcp_edit_policy_text(DocumentEditPolicy policy) {
    switch (policy) {
        case DocumentEditPolicy::editable:
            return "可修改：写入开关开着、卷宗台开着时，用 update_case_workspace_doc（带上这里的 revision 作为 expected_revision）";
        case DocumentEditPolicy::case_overview: return "只读：《案件总览》只能通过卷宗台「重新分析」更新（analyze_case）";
        case DocumentEditPolicy::team_playbook: return "只读：团队做法文稿只能由卷宗台里确认后的专用流程写入";
        case DocumentEditPolicy::case_structure_draft: return "只读：《案件结构底稿》只能由卷宗台里的「建底稿」任务更新";
        case DocumentEditPolicy::material_recognition_draft:
            return "只读：材料识别稿由识别产线生成，不通过文稿接口修改；新材料请 attach_case_file 后 analyze_case";
    }
    // Reached only by a value outside the enum.
    return "";
}

}  // namespace qm::workspace_tools
