/*
 * Turns the JSON argument of an execution command into a typed record, or into the decoder's
 * message when it does not fit. Control enters at decode_execution_input, which sorts the keys and
 * calls the core decoder; that finds the JsonRecord specialization for the requested type and,
 * through the vector members, those for evidence and allocations. The specializations must stand
 * before the instantiations at the end, because C++ wants them declared before the first use that
 * needs them. No state is kept between calls.
 */
#include "enforcement/execution_ledgers/ledger_inputs.h"

#include <algorithm>

#include "foundation/core/json_codec.h"

namespace qm::core {

using namespace qm::execution_ledgers;

namespace {
// Shared by all the records here, nested ones included, so a misspelt key such as "casefileId" is
// refused instead of being dropped silently.
constexpr JsonRecordPolicy kStrict{.deny_unknown_fields = true};
}  // namespace

template <>
struct JsonCodec<NullableText> {
    // Accepts null or a string; any other value fails in decode_string and that failure is passed
    // on.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, NullableText& out) {
        if (v.is_null()) {
            // Clears what `out` may already hold, so null never leaves an earlier text behind.
            out.value.reset();
            return {};
        }
        std::string text;
        // Reads into a local first, so a failed decode leaves `out` unchanged.
        if (auto r = json_detail::decode_string(d, v, text); !r) return r;
        out.value = std::move(text);
        return {};
    }
    // Writes an explicit null for no value, which decode reads back as such; an empty string stays
    // a string.
    static void encode(const NullableText& v, Json& out) { out = v.value ? Json(*v.value) : Json(nullptr); }
};

template <>
struct JsonRecord<ExecutionRepaymentEvidenceInput> {
    using T = ExecutionRepaymentEvidenceInput;
    static constexpr std::string_view name = "ExecutionRepaymentEvidenceInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // A member added to the struct needs its line here too; until then its key counts as unknown
    // and is refused.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::document_link_id>("documentLinkId"),
        json_field<&T::source_view_id>("sourceViewId"),
        json_field<&T::source_view_revision>("sourceViewRevision"),
    };
};

template <>
struct JsonRecord<ExecutionRepaymentAllocationInput> {
    using T = ExecutionRepaymentAllocationInput;
    static constexpr std::string_view name = "ExecutionRepaymentAllocationInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // `obligationId` is the optional one, so an allocation can come without an obligation.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::obligation_id>("obligationId"),
        json_field<&T::bucket_kind>("bucketKind"),
        json_field<&T::amount_minor>("amountMinor"),
    };
};

template <>
struct JsonRecord<CreateExecutionRepaymentInput> {
    using T = CreateExecutionRepaymentInput;
    static constexpr std::string_view name = "CreateExecutionRepaymentInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // The parts are not compared with the total: allocations of 700 and 500 against an
    // `amountMinor` of 1000 still decode. `procedureId` may be null but must be present, unlike
    // the optional payer and payee.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::procedure_id>("procedureId"),
        json_field<&T::paid_on>("paidOn"),
        json_field<&T::amount_minor>("amountMinor"),
        json_field<&T::payer_party_id>("payerPartyId"),
        json_field<&T::payee_party_id>("payeePartyId"),
        json_field<&T::channel>("channel"),
        json_field<&T::performance_kind>("performanceKind"),
        json_field<&T::note>("note"),
        json_field<&T::evidence>("evidence"),
        json_field<&T::allocations>("allocations"),
    };
};

template <>
struct JsonRecord<SupplementExecutionRepaymentInput> {
    using T = SupplementExecutionRepaymentInput;
    static constexpr std::string_view name = "SupplementExecutionRepaymentInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // Has no date, amount or party keys, so an attempt to change those along with the evidence is
    // refused as unknown.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::repayment_id>("repaymentId"),
        json_field<&T::expected_revision>("expectedRevision"),
        json_field<&T::evidence>("evidence"),
        json_field<&T::allocations>("allocations"),
    };
};

template <>
struct JsonRecord<ReviewLegacyExecutionRepaymentInput> {
    using T = ReviewLegacyExecutionRepaymentInput;
    static constexpr std::string_view name = "ReviewLegacyExecutionRepaymentInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // Here `procedureId` is a plain string, with no null form as in the create input. `paidOn`,
    // `amountMinor` and `note` are not accepted.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::repayment_id>("repaymentId"),
        json_field<&T::expected_revision>("expectedRevision"),
        json_field<&T::procedure_id>("procedureId"),
        json_field<&T::payer_party_id>("payerPartyId"),
        json_field<&T::payee_party_id>("payeePartyId"),
        json_field<&T::channel>("channel"),
        json_field<&T::performance_kind>("performanceKind"),
        json_field<&T::evidence>("evidence"),
        json_field<&T::allocations>("allocations"),
    };
};

template <>
struct JsonRecord<DeleteExecutionRepaymentInput> {
    using T = DeleteExecutionRepaymentInput;
    static constexpr std::string_view name = "DeleteExecutionRepaymentInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // The expected revision is only carried along; comparing it with the stored one is up to the
    // command.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::repayment_id>("repaymentId"),
        json_field<&T::expected_revision>("expectedRevision"),
    };
};

template <>
struct JsonRecord<CreateExecutionProgressInput> {
    using T = CreateExecutionProgressInput;
    static constexpr std::string_view name = "CreateExecutionProgressInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // Dates stay text at this stage, so "2024-13-45" decodes like any other string. `procedureId`
    // is optional here, a third treatment beside the nullable and the required one.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::procedure_id>("procedureId"),
        json_field<&T::occurred_on>("occurredOn"),
        json_field<&T::label>("label"),
        json_field<&T::summary>("summary"),
        json_field<&T::next_action>("nextAction"),
        json_field<&T::due_on>("dueOn"),
        json_field<&T::source_kind>("sourceKind"),
        json_field<&T::source_reference>("sourceReference"),
        json_field<&T::supersedes_event_id>("supersedesEventId"),
    };
};

template <>
struct JsonRecord<CreateExecutionWorkRecordInput> {
    using T = CreateExecutionWorkRecordInput;
    static constexpr std::string_view name = "CreateExecutionWorkRecordInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // None of the three is optional, yet an empty `content` still decodes.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::occurred_at>("occurredAt"),
        json_field<&T::content>("content"),
    };
};

}  // namespace qm::core

namespace qm::execution_ledgers {

// The argument object as the shell hands it over: keys in byte order (a
// repeated key already holds its last value), nested objects likewise.
template <class T>
std::expected<T, std::string> decode_execution_input(const core::Json& value) {
    // The sorted copy is a temporary that ends with this statement; the result outlives it because
    // the records own their strings and vectors.
    auto decoded = core::decode_json<T>(core::with_sorted_keys(value));
    // Only the message leaves this function; the rest of the decoder's error is dropped.
    if (!decoded) return std::unexpected(decoded.error().message);
    return std::move(*decoded);
}

// The header only declares the template, so each input type needs a line here. A new type without
// one compiles at its caller and then fails to link.
template std::expected<CreateExecutionRepaymentInput, std::string> decode_execution_input(const core::Json&);
template std::expected<SupplementExecutionRepaymentInput, std::string> decode_execution_input(const core::Json&);
template std::expected<ReviewLegacyExecutionRepaymentInput, std::string> decode_execution_input(const core::Json&);
template std::expected<DeleteExecutionRepaymentInput, std::string> decode_execution_input(const core::Json&);
template std::expected<CreateExecutionProgressInput, std::string> decode_execution_input(const core::Json&);
template std::expected<CreateExecutionWorkRecordInput, std::string> decode_execution_input(const core::Json&);

}  // namespace qm::execution_ledgers
