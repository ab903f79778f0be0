/*
 * Maps a hearing error kind to its fixed texts and writes failures to the diagnostic log. A
 * HearingError carries a kind and a number; its methods look the texts up in one constant table,
 * while detail() builds the text of two kinds from the number at call time. The log overloads
 * taking error objects reduce them to text and go through the string overload, which formats the
 * line. The persistence helpers log the storage text first and return a general error in its
 * place, so callers can pass the result on without exposing storage details.
 */
#include "desks/hearing/errors.h"

#include <array>

#include "foundation/base/diagnostic_log.h"

namespace qm::hearing {

namespace {

struct KindTexts {
    std::string_view code, short_text, detail;
};

// Detail texts of the two carrying kinds are split around their number.
constexpr std::array<KindTexts, 18> kTexts{{
    {"hearing_invalid_input", "庭审输入无效", "输入不完整或格式无效，请检查后重试。"},
    {"hearing_not_found", "开庭卡片不存在或不属于当前数据空间", "找不到这张开庭卡片，可能已被删除。请返回列表重试。"},
    {"hearing_session_ended", "本次开庭已结束，请先重新打开再记录", "本次开庭已结束；先点「重新打开」才能继续记录。"},
    {"hearing_fast_line_unavailable", "庭上提示需要在设置里配置 DeepSeek，当前未配置",
     "庭上提示需要在设置里配置 DeepSeek；请到设置里配置后再试。"},
    {"hearing_case_not_litigation", "庭审辅助只支持诉讼与行政案件，本案不属于该范围",
     "庭审辅助只支持诉讼与行政案件；刑事、执行、接谈、尽调不能用。"},
    {"hearing_persistence_failed", "庭审数据保存失败，请重试", "庭审数据保存失败，请重试；记录内容不会因为重试而改变。"},
    {"hearing_prep_pack_side_required", "还没有开庭卡片，无法确定我方身份",
     "还没有开庭卡片，无法确定我方是原告还是被告；请先新建开庭卡片，或在备庭时选好我方身份。"},
    {"hearing_prep_pack_not_found", "本案还没有备庭包", "本案还没有备庭包；点「备庭」生成后再查看。"},
    {"hearing_workspace_unavailable", "本案的工作区暂不可用",
     "本案的工作区暂不可用；请先在案件里打开一次案件助手，再回来备庭。"},
    {"hearing_stale_state", "数据已被其它操作改动，请重试", "数据刚被其它操作改过，请重试一次。"},
    {"hearing_session_deleted", "本次开庭已移入回收站，可在回收站恢复。", "本次开庭已移入回收站，可在回收站恢复。"},
    {"hearing_prep_instructions_too_long", "生成要求超过 1000 字", "生成要求超过 1000 字上限，请精简后再提交。"},
    {"hearing_prep_note_too_long", "补充栏超过 5000 字", "补充栏超过 5000 字上限，请精简后再保存。"},
    {"hearing_prep_pack_too_long", "备庭包超过 20000 字", "超出 20000 字上限，请精简后再保存。"},
    {"hearing_prep_note_conflict", "补充栏已在别处更新", "补充栏已在别处更新，请刷新后再改。"},
    {"hearing_prep_pack_stale_edit", "备庭包已更新到新版本", ""},
    {"hearing_prep_referenced_session_invalid", "参考的开庭卡片无效", "只能参考本案未删除的开庭卡片。"},
    {"hearing_prep_switch_has_turns", "开庭已开始不能换版", ""},
}};

// The kind's numeric value is the row index, with no range check, so the rows must stay in the
// order of HearingErrorKind. A kind inserted in the middle of the enum needs its row at the same
// position, or the later kinds answer with a neighbour's texts.
const KindTexts& texts(HearingErrorKind kind) { return kTexts[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view HearingError::code() const { return texts(kind).code; }
std::string_view HearingError::short_text() const { return texts(kind).short_text; }

// Gives an owned string because two kinds insert `number`; with number 3, a stale edit reads
// "备庭包已更新到第 3 版，请基于最新版修改。". Their table rows have an empty detail, so they must be handled here
// before the default.
std::string HearingError::detail() const {
    switch (kind) {
        case HearingErrorKind::prep_pack_stale_edit:
            return "备庭包已更新到第 " + std::to_string(number) + " 版，请基于最新版修改。";
        case HearingErrorKind::prep_switch_has_turns:
            return "开庭已开始，现场提示已按第 " + std::to_string(number) +
                   " 版准备，换版会打断现场提示的缓存；下一张开庭卡片会用最新版。";
        default:
            return std::string(texts(kind).detail);
    }
}

std::string HearingError::text() const { return std::string(code()) + "：" + detail(); }

std::string hearing_error_detail(const HearingError& error) { return error.detail(); }
std::string hearing_command_error(const HearingError& error) { return error.text(); }

void log_hearing_operation_failure(std::string_view operation, std::string_view text) {
    std::string line = "[hearing] operation=";
    line += operation;
    line += " failed: ";
    line += text;
    base::append_diagnostic_log_line(std::move(line));
}

void log_hearing_operation_failure(std::string_view operation, const db::DbError& error) {
    log_hearing_operation_failure(operation, error.text());
}

// Logs the short text, which leaves out `number`.
void log_hearing_operation_failure(std::string_view operation, const HearingError& error) {
    log_hearing_operation_failure(operation, error.short_text());
}

HearingError hearing_persistence_failure(std::string_view operation, const db::DbError& error) {
    log_hearing_operation_failure(operation, error);
    return hearing_error(HearingErrorKind::persistence_failed);
}

HearingError hearing_persistence_failure(std::string_view operation, std::string_view text) {
    log_hearing_operation_failure(operation, text);
    return hearing_error(HearingErrorKind::persistence_failed);
}

}  // namespace qm::hearing
