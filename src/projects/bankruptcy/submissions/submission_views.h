// Records of the shared submissions table, proven before they are believed:
// people edit them in Feishu, so a record becomes a submission only when
// every field checks out and the payload the submitter confirmed, rebuilt
// from the record, hashes to the digest the record carries. The read side
// shows every record of the tasks it knows with the state that proof
// reached.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/projections.h"
#include "projects/bankruptcy/submissions/submission_journal.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::bankruptcy {

// What a record proved: the payload the submitter confirmed, rebuilt from
// the record, with the record's digest (which it hashes to) and its
// confirmation time.
struct SharedSubmission {
    SubmissionPayload payload;
    std::string payload_digest;
    std::string confirmed_at;
};

struct MatchedAttachment {
    std::string file_token, name;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const MatchedAttachment&) const = default;
};
struct AttachmentMatch {
    std::vector<MatchedAttachment> attachments;  // by name, byte order
    std::size_t missing = 0;                     // confirmed files without an attachment
};

// The field's text when it is a non-empty text, else
// "共享提交缺少可核对的「<field>」。".
std::expected<std::string, std::string> require_record_text(const core::Json& record, const std::string& field);
// The actor of the record's "核验回执", none when it names none.
std::expected<std::optional<std::string>, std::string> receipt_actor_id(const core::Json& record);
// A date-time cell as UTC RFC 3339 with three fraction digits and "Z".
std::optional<std::string> normalize_cell_time(const core::Json* cell);

// The first sentence that says why the record is not a proven submission.
std::expected<SharedSubmission, std::string> parse_shared_submission(const core::Json& record,
                                                                     const CollaborationBinding& binding);
// The same, logging a failure once.
std::expected<SharedSubmission, std::string> validate_shared_submission(const core::Json& record,
                                                                        const CollaborationBinding& binding);
std::expected<AttachmentMatch, std::string> match_record_attachments(const core::Json& record,
                                                                     const std::vector<PreparedFile>& files);
// The record's verification receipt agrees with the submission, the
// expected digest and confirmation time, and the attachments.
std::expected<void, std::string> check_verification_fields(const core::Json& record,
                                                           const SharedSubmission& submission,
                                                           const std::string& expected_digest,
                                                           const std::string& expected_confirmed_at);

// One row of the submissions table as the screens show it.
struct SubmissionView {
    std::string operation_id, record_id;
    std::vector<std::string> project_ids, task_ids;
    std::optional<std::string> note;
    std::optional<TaskStatus> reported_status;
    std::vector<Person> submitters;
    std::optional<std::string> confirmed_at;
    std::string verification_state, verification_message;
    std::optional<std::string> review_result, review_note;
    bool can_review = false;
    std::vector<Attachment> attachments;
    bool status_conflict = false;
    bool operator==(const SubmissionView&) const = default;
};

// The records of the given tasks, in record order, each with the state its
// proof reached; a record without a valid id or not linked to exactly one
// of the tasks is left out. Never fails.
std::vector<SubmissionView> project_submission_views(const std::vector<core::Json>& records,
                                                     const std::vector<Task>& tasks,
                                                     const CollaborationBinding& binding);

// Whether the current user leads every project of the submission in the
// projects table read.
bool can_review_submission(const std::vector<std::string>& project_ids, const SourceTableRead& projects,
                           const std::optional<std::string>& current_open_id);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::SubmissionView> {
    using T = qm::bankruptcy::SubmissionView;
    static constexpr std::string_view name = "SubmissionView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::operation_id>("operationId"),
        json_field<&T::record_id>("recordId"),
        json_field<&T::project_ids>("projectIds"),
        json_field<&T::task_ids>("taskIds"),
        json_field<&T::note>("note"),
        json_field<&T::reported_status>("reportedStatus"),
        json_field<&T::submitters>("submitters"),
        json_field<&T::confirmed_at>("confirmedAt"),
        json_field<&T::verification_state>("verificationState"),
        json_field<&T::verification_message>("verificationMessage"),
        json_field<&T::review_result>("reviewResult"),
        json_field<&T::review_note>("reviewNote"),
        json_field<&T::can_review>("canReview"),
        json_field<&T::attachments>("attachments"),
        json_field<&T::status_conflict>("statusConflict"),
    };
};
