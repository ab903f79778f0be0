// The outcome of a workbench turn and the sentences of its codes.
#include "runs/workbench_messages/outcome_record.h"

#include <map>

namespace qm::workbench_messages {

// Builds the result of a workbench turn and turns it into JSON for the pages. Each builder sets
// the fields that belong to its status, and the encoder then picks the keys to write by that
// status. Only a rejection takes its sentence from the code table here; a code missing from it,
// such as workbench_message_internal, gets the general retry sentence.
std::string outcome_reason_for_code(std::string_view code) {
    // Built once, on the first call. The views point at string literals, which live as long as the
    // program.
    static const std::map<std::string_view, std::string_view> reasons = {
        {"workbench_message_input_rejected", "这条消息的格式不符合要求，请检查后再发送"},
        {"workbench_message_input_too_long", "单条最多 32,768 字。长材料请拖进工作区作为附件后引用"},
        {"workbench_message_request_conflict", "这条请求和之前的不一致，请重新发送"},
        {"workbench_message_revision_stale", "工作台刚刚更新过，请刷新后再发送"},
        {"workbench_message_session_busy", "当前对话正在处理上一条，请等它结束或点停止后再发送"},
        {"workbench_message_conversation_inactive", "这条对话不是当前活动对话，请切换到最新对话后再发送"},
        {"workbench_message_scope_rejected", "这条消息超出当前对话允许的范围，请回到案件页重新发送"},
        {"workbench_message_case_trashed", "这个案件已在回收站，请先恢复案件后再发送"},
        {"workbench_message_reference_missing", "引用的材料或文稿不存在或已归档，请重新选择后再发送"},
        {"workbench_message_reference_original_changed", "引用的材料原件已被改动或移走，请到材料页重新扫描后再引用"},
        {"workbench_message_execution_tab_no_reference", "执行页签不能引用材料，请回案件总览页签引用"},
        {"workbench_message_diligence_agent_required", "尽调助手已改用独立 Agent，请在项目页右侧的 Agent 里继续。"},
        {"workbench_user_input_not_pending", "这个问题已经答过或已过期，直接在输入框里发新消息即可"},
        {"workbench_user_input_closed", "这张确认卡已过期，请让助手重新发起"},
        {"workbench_user_input_cancel_rejected", "取消请求的格式不对，请刷新后再试"},
        {"workbench_user_input_cancel_not_found", "找不到这个问题，可能已被清理，请刷新后再试"},
        {"workbench_user_input_cancel_answered", "这个问题已经答过了，不能再取消"},
        {"workbench_user_input_cancel_already_cancelled", "这个问题已经取消过了"},
        {"workbench_user_input_cancel_superseded", "这个问题已被新的提问取代，无需取消"},
        {"workbench_user_input_cancel_claimed", "这个问题的回答正在提交，请稍等片刻再试"},
        {"workbench_user_input_cancel_stale", "这个问题刚刚有更新，请刷新后再试"},
        {"workbench_user_input_cancel_unavailable", "这次取消没有完成，请稍后重试"},
    };
    auto it = reasons.find(code);
    return std::string(it != reasons.end() ? it->second : "这次没有发出去，请稍后重试");
}

WorkbenchMessageOutcome reject_with_code(std::string_view code) {
    return {WorkbenchMessageOutcome::Status::Rejected, std::string(code), outcome_reason_for_code(code), std::nullopt};
}

WorkbenchMessageOutcome accepted_outcome(std::optional<std::string> notice) {
    return {WorkbenchMessageOutcome::Status::Accepted, {}, std::nullopt, std::move(notice)};
}

// Passes the caller's reason through without consulting the code table; with nullopt the JSON has
// no reason key.
WorkbenchMessageOutcome unavailable_outcome(std::string code, std::optional<std::string> reason) {
    return {WorkbenchMessageOutcome::Status::Unavailable, std::move(code), std::move(reason), std::nullopt};
}

WorkbenchMessageOutcome uncertain_outcome() {
    return {WorkbenchMessageOutcome::Status::Uncertain, std::string(kDispatchUncertain), std::nullopt, std::nullopt};
}

// The status decides which fields are read, so a notice on a rejection or a code on an acceptance
// is not written. Example: reject_with_code("workbench_user_input_closed") gives status
// "rejected", that code, and its sentence from the table as reason.
core::Json encode_message_outcome(const WorkbenchMessageOutcome& o) {
    using Status = WorkbenchMessageOutcome::Status;
    core::Json j;
    switch (o.status) {
        case Status::Accepted:
            j = {{"status", "accepted"}};
            if (o.notice) j["notice"] = *o.notice;
            return j;
        case Status::Rejected:
        case Status::Unavailable:
            j = {{"status", o.status == Status::Rejected ? "rejected" : "unavailable"}, {"code", o.code}};
            if (o.reason) j["reason"] = *o.reason;
            return j;
        case Status::Uncertain: return core::Json{{"status", "uncertain"}, {"code", o.code}};
    }
    // Reached only when status holds a value outside the four enumerators; the result is then a
    // default-constructed Json.
    return j;
}

}  // namespace qm::workbench_messages
