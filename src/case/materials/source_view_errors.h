// The one failure type of source-view production and activation, and the
// evidence-rule refusals that the revision registration reports inside it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "foundation/db/connection.h"

namespace qm::materials {

// The error of the material pipeline's reads and checks, with its texts.
struct PipelineError {
    enum class Kind {
        Database,       // "材料管道数据库失败：…"
        Serialization,  // "材料管道序列化失败：…"
        NotFound,       // "材料管道对象不存在"
        InvalidInput,   // "材料管道输入无效：…"
        CorruptData,    // "材料管道持久化数据损坏：…"
        // The analysis-job kinds.
        InvalidTransition,        // "AnalysisJob 状态转换非法"
        ActiveWorkerConflict,     // "AnalysisJob 已有 active worker"
        RevisionConflict,         // "AnalysisJob CAS 冲突：expected=…, actual=…"
        StagingNotValidated,      // "staging 尚未校验，不得发布"
        UnsafeCheckpointPayload,  // "checkpoint 只能保存稳定引用…"
    };
    Kind kind = Kind::CorruptData;
    std::string detail;
    int64_t expected_revision = 0;  // RevisionConflict only
    int64_t actual_revision = 0;
    std::string text() const;

    static PipelineError database(const db::DbError& e) { return {Kind::Database, e.text()}; }
    static PipelineError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
    static PipelineError not_found() { return {Kind::NotFound, {}}; }
    static PipelineError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
    static PipelineError corrupt(std::string m) { return {Kind::CorruptData, std::move(m)}; }
    static PipelineError invalid_transition() { return {Kind::InvalidTransition, {}}; }
    static PipelineError active_worker_conflict() { return {Kind::ActiveWorkerConflict, {}}; }
    static PipelineError revision_conflict(int64_t expected, int64_t actual) {
        return {Kind::RevisionConflict, {}, expected, actual};
    }
};

// The refusals of the case's evidence rule, with its display texts. The
// revision registration reports its refusals as `CorruptData` and its
// database failures as `Database`.
struct EvidenceRuleError {
    enum class Kind { InvalidField, NotInCase, CorruptData, Database };
    Kind kind = Kind::CorruptData;
    std::string field;    // InvalidField, NotInCase: the field's or object's name
    std::string message;  // InvalidField, CorruptData: the detail; Database: the driver text
    std::string text() const;

    static EvidenceRuleError corrupt(std::string message) { return {Kind::CorruptData, {}, std::move(message)}; }
    static EvidenceRuleError database(const db::DbError& e) { return {Kind::Database, {}, e.text()}; }
};

struct SourceViewBuildError {
    enum class Kind {
        Excluded,
        Ignored,
        InvalidCandidate,
        DirectExtractionFailed,
        OcrFailed,
        MissingHostGrant,
        UnsupportedFormat,
        InvalidPrelinkRootBinding,
        ContentGeneration,
        Database,
    };
    Kind kind = Kind::InvalidCandidate;
    std::string detail;                 // the carried text (database errors as their text)
    EvidenceRuleError generation{};     // ContentGeneration

    std::string text() const;
    bool is_excluded() const { return kind == Kind::Excluded; }

    static SourceViewBuildError excluded() { return {Kind::Excluded, {}, {}}; }
    static SourceViewBuildError ignored(std::string t) { return {Kind::Ignored, std::move(t), {}}; }
    static SourceViewBuildError invalid(std::string t) { return {Kind::InvalidCandidate, std::move(t), {}}; }
    static SourceViewBuildError direct_failed(std::string t) { return {Kind::DirectExtractionFailed, std::move(t), {}}; }
    static SourceViewBuildError ocr_failed(std::string t) { return {Kind::OcrFailed, std::move(t), {}}; }
    static SourceViewBuildError missing_host_grant() { return {Kind::MissingHostGrant, {}, {}}; }
    static SourceViewBuildError unsupported(std::string t) { return {Kind::UnsupportedFormat, std::move(t), {}}; }
    static SourceViewBuildError content_generation(EvidenceRuleError e) {
        return {Kind::ContentGeneration, {}, std::move(e)};
    }
    static SourceViewBuildError database(const db::DbError& e) { return {Kind::Database, e.text(), {}}; }
};

}  // namespace qm::materials
