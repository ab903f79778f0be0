// The JSON forms of the to-do records: keys in their declared order; the
// requests refuse a key they do not name.
#pragma once

#include "foundation/core/json_codec.h"
#include "case/case_records/case_todos.h"

// Nested in the receipt and in both list forms below, so a changed key shows up in all of them. It
// sets no unknown-field policy, unlike the requests.
template <>
struct qm::core::JsonRecord<qm::case_records::CaseTodoView> {
    using T = qm::case_records::CaseTodoView;
    static constexpr std::string_view name = "CaseTodoView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::title>("title"),
        json_field<&T::status>("status"),
        json_field<&T::due_date>("dueDate"),
        json_field<&T::note>("note"),
        json_field<&T::completed_at>("completedAt"),
        json_field<&T::source_revision>("sourceRevision"),
        json_field<&T::created_at>("createdAt"),
        json_field<&T::updated_at>("updatedAt"),
    };
};

// This form is also stored: each write saves its receipt as result_json, and a repeated request
// decodes it again. A renamed key can therefore make rows already written undecodable, which a
// replay reports as persistence_failed.
template <>
struct qm::core::JsonRecord<qm::case_records::CaseTodoMutationReceipt> {
    using T = qm::case_records::CaseTodoMutationReceipt;
    static constexpr std::string_view name = "CaseTodoMutationReceipt";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::request_id>("requestId"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::todo>("todo"),
        json_field<&T::base_revision>("baseRevision"),
        json_field<&T::result_revision>("resultRevision"),
        json_field<&T::committed_at>("committedAt"),
    };
};

// domainRevision is the case's current revision at the time of reading; a client sends it back as
// expectedDomainRevision with its next write.
template <>
struct qm::core::JsonRecord<qm::case_records::CaseTodoList> {
    using T = qm::case_records::CaseTodoList;
    static constexpr std::string_view name = "CaseTodoList";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::domain_revision>("domainRevision"),
        json_field<&T::todos>("todos"),
    };
};

// One case with its unfinished to-dos. The revision is carried per group because each case counts
// its own.
template <>
struct qm::core::JsonRecord<qm::case_records::OpenCaseTodoGroup> {
    using T = qm::case_records::OpenCaseTodoGroup;
    static constexpr std::string_view name = "OpenCaseTodoGroup";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::case_title>("caseTitle"),
        json_field<&T::domain_revision>("domainRevision"),
        json_field<&T::todos>("todos"),
    };
};

template <>
struct qm::core::JsonRecord<qm::case_records::CreateCaseTodoRequest> {
    using T = qm::case_records::CreateCaseTodoRequest;
    static constexpr std::string_view name = "CreateCaseTodoRequest";
    // A misspelt optional key such as "duedate" is refused instead of being dropped, which would
    // create a to-do without its date.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::request_id>("requestId"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::expected_domain_revision>("expectedDomainRevision"),
        json_field<&T::title>("title"),
        json_field<&T::due_date>("dueDate"),
        json_field<&T::note>("note"),
    };
};

// Describes the whole new state, not a patch: the update writes title, due date, note and status
// together, so an empty dueDate or note overwrites the stored one with NULL.
template <>
struct qm::core::JsonRecord<qm::case_records::UpdateCaseTodoRequest> {
    using T = qm::case_records::UpdateCaseTodoRequest;
    static constexpr std::string_view name = "UpdateCaseTodoRequest";
    // Strictness matters more here, since an ignored optional key would clear a stored value.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::request_id>("requestId"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::todo_id>("todoId"),
        json_field<&T::expected_domain_revision>("expectedDomainRevision"),
        json_field<&T::title>("title"),
        json_field<&T::due_date>("dueDate"),
        json_field<&T::note>("note"),
        json_field<&T::status>("status"),
    };
};

// Carries no to-do content. The receipt's title, note and due date come from the stored row, which
// is read before the status changes.
template <>
struct qm::core::JsonRecord<qm::case_records::CancelCaseTodoRequest> {
    using T = qm::case_records::CancelCaseTodoRequest;
    static constexpr std::string_view name = "CancelCaseTodoRequest";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::request_id>("requestId"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::todo_id>("todoId"),
        json_field<&T::expected_domain_revision>("expectedDomainRevision"),
    };
};
