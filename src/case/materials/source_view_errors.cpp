/*
 * Turns the three error structs into one-line Chinese messages. Each text() switches on kind and
 * adds just the fields that its message uses, so a detail set on a kind with a fixed message does
 * not appear. The errors nest: a SourceViewBuildError of kind ContentGeneration prints its own
 * prefix and then the full text of the EvidenceRuleError it carries.
 */
#include "case/materials/source_view_errors.h"

namespace qm::materials {

std::string PipelineError::text() const {
    switch (kind) {
        case Kind::Database: return "材料管道数据库失败：" + detail;
        case Kind::Serialization: return "材料管道序列化失败：" + detail;
        case Kind::NotFound: return "材料管道对象不存在";
        case Kind::InvalidInput: return "材料管道输入无效：" + detail;
        case Kind::CorruptData: return "材料管道持久化数据损坏：" + detail;
        case Kind::InvalidTransition: return "AnalysisJob 状态转换非法";
        case Kind::ActiveWorkerConflict: return "AnalysisJob 已有 active worker";
        // This message is built from the two revision numbers and leaves detail out: expected 3
        // and actual 5 end it with "expected=3, actual=5".
        case Kind::RevisionConflict:
            return "AnalysisJob CAS 冲突：expected=" + std::to_string(expected_revision) +
                   ", actual=" + std::to_string(actual_revision);
        case Kind::StagingNotValidated: return "staging 尚未校验，不得发布";
        case Kind::UnsafeCheckpointPayload: return "checkpoint 只能保存稳定引用，不能保存绝对路径或材料载荷";
    }
    // Reached only when kind holds a value outside the enum. With no default in the switch, a
    // compiler can warn when a new kind has no message.
    return detail;
}

std::string EvidenceRuleError::text() const {
    switch (kind) {
        case Kind::InvalidField: return "EvidenceAnchor " + field + " 无效：" + message;
        case Kind::NotInCase: return "EvidenceAnchor " + field + " 不属于目标 CaseFile";
        case Kind::CorruptData: return "EvidenceAnchor 数据损坏：" + message;
        case Kind::Database: return "EvidenceAnchor 数据库失败：" + message;
    }
    return message;
}

std::string SourceViewBuildError::text() const {
    switch (kind) {
        case Kind::Excluded: return "材料已排除";
        case Kind::Ignored: return "材料已忽略: " + detail;
        case Kind::InvalidCandidate: return "SourceView candidate 无效: " + detail;
        case Kind::DirectExtractionFailed: return "直抽失败: " + detail;
        case Kind::OcrFailed: return "OCR 执行失败: " + detail;
        case Kind::MissingHostGrant: return "OCR 执行缺少 Host grant";
        case Kind::UnsupportedFormat: return "材料格式不支持: " + detail;
        case Kind::InvalidPrelinkRootBinding: return "pre-link root binding 无效";
        // The cause sits in generation, not in detail, which content_generation() leaves empty.
        case Kind::ContentGeneration: return "SourceView 内容代际登记失败: " + generation.text();
        case Kind::Database: return "SourceView 数据库失败: " + detail;
    }
    return detail;
}

}  // namespace qm::materials
