// The JSON forms of the work-log records, keys in their declared order.
#pragma once

#include "foundation/core/json_codec.h"
#include "case/case_records/case_work_logs.h"

// Binds the work-log structs to JSON objects, pairing each listed member with a camelCase key at
// compile time. The request is what a caller sends. The receipt answers a create and nests the
// view under its log key, so a change to the view's keys changes the receipts too. Two list forms
// stand side by side: the view, which carries its source revision, and the older entry, which
// doesn't.
template <>
struct qm::core::JsonRecord<qm::case_records::CreateCaseWorkLogRequest> {
    using T = qm::case_records::CreateCaseWorkLogRequest;
    static constexpr std::string_view name = "CreateCaseWorkLogRequest";
    // A misspelt or extra key in a create request is refused, not silently dropped. The records
    // below hold answers and set no policy.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::request_id>("requestId"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::expected_domain_revision>("expectedDomainRevision"),
        json_field<&T::occurred_at>("occurredAt"),
        json_field<&T::content>("content"),
    };
};

template <>
struct qm::core::JsonRecord<qm::case_records::CaseWorkLogView> {
    using T = qm::case_records::CaseWorkLogView;
    static constexpr std::string_view name = "CaseWorkLogView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::occurred_at>("occurredAt"),
        json_field<&T::content>("content"),
        json_field<&T::source>("source"),
        json_field<&T::source_document_id>("sourceDocumentId"),
        json_field<&T::source_revision>("sourceRevision"),
        json_field<&T::created_at>("createdAt"),
    };
};

template <>
struct qm::core::JsonRecord<qm::case_records::CaseWorkLogMutationReceipt> {
    using T = qm::case_records::CaseWorkLogMutationReceipt;
    static constexpr std::string_view name = "CaseWorkLogMutationReceipt";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::request_id>("requestId"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::log>("log"),
        json_field<&T::base_revision>("baseRevision"),
        json_field<&T::result_revision>("resultRevision"),
        json_field<&T::committed_at>("committedAt"),
    };
};

template <>
struct qm::core::JsonRecord<qm::case_records::CaseLogEntry> {
    using T = qm::case_records::CaseLogEntry;
    static constexpr std::string_view name = "CaseLogEntry";
    // The case is keyed caseId here but caseFileId in the view, and there is no sourceRevision.
    // Readers of the older list see both differences, so the two field lists can't be merged.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::case_id>("caseId"),
        json_field<&T::occurred_at>("occurredAt"),
        json_field<&T::content>("content"),
        json_field<&T::source>("source"),
        json_field<&T::source_document_id>("sourceDocumentId"),
        json_field<&T::created_at>("createdAt"),
    };
};
