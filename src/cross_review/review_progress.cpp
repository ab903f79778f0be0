/*
 * Turns one progress event into the Chinese line shown for it. Four kinds return from the switch
 * directly, one of them adding the model name; a tool call leaves the switch and is worded by its
 * tool name.
 */
#include "cross_review/review_progress.h"

namespace qm::cross_review {

std::string adversarial_review_progress_text(const AdversarialReviewProgress& event) {
    switch (event.kind) {
        case AdversarialReviewProgress::Kind::preparing: return "准备审查进程…";
        case AdversarialReviewProgress::Kind::slow_start: return "审查进程启动较慢（刚安装或更新后第一次会这样），请稍候…";
        case AdversarialReviewProgress::Kind::model_known: return "审查中 · 模型 " + event.detail;
        case AdversarialReviewProgress::Kind::finished: return "审查完成，正在整理报告…";
        case AdversarialReviewProgress::Kind::tool_used: break;
    }
    const std::string& t = event.detail;
    // A tool not named below keeps this general phrase, so its raw name is not shown.
    std::string phrase = "查阅材料";
    if (t == "read_case_doc" || t == "read_document" || t == "read_case_workspace_doc") phrase = "阅读材料";
    else if (t == "list_case_docs" || t == "list_case_workspace_docs") phrase = "翻看材料清单";
    else if (t == "find_in_case_doc") phrase = "在材料里查找";
    else if (t == "get_case_brief") phrase = "查看案件概况";
    return "审查中 · 正在" + phrase;
}

}  // namespace qm::cross_review
