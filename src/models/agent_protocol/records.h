// Field declarations of every record of the protocol, for the codec. Private
// to this module.
#pragma once

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/citation_quotes.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/native.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "foundation/core/json_codec.h"

namespace qm::core {

// Lets a SortedJson stand wherever a record field holds JSON, with no wrapper object around it on
// the wire. Reading and writing are not mirror images: decode is inline and hands the work to the
// plain Json codec, doing no reordering of its own, while encode and write are only declared here.
// Anything that must hold about the written form therefore belongs in those two and cannot be
// assumed of a value that has just been read into `value`.
template <>
struct JsonCodec<agent_protocol::SortedJson> {
    // Fills `out.value` in place and adds no check of its own, so whatever the plain Json codec
    // accepts or refuses is accepted or refused here too. The decoder `d` is passed through
    // unchanged, so the inner codec works with the same context as the record being read, and a
    // failure comes back to the caller as the inner codec made it.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, agent_protocol::SortedJson& out) {
        // The target is the wrapped member and not `out` itself, which is what keeps the wrapper
        // out of the JSON. An incoming {"a":1} is decoded as that whole object; it is not searched
        // for a member called "value". Giving SortedJson a record declaration with a `value` field
        // instead would change the wire form to {"value":{"a":1}}.
        return JsonCodec<Json>::decode(d, v, out.value);
    }
    // Builds a Json tree in `out`, while write appends to a string and does not go through this
    // function. The two are separate routes to one result, so a change to the order or form of
    // members made in one has to be made in the other. Otherwise the same value would give
    // different text depending on which route the caller took, and a digest or a byte comparison
    // over that text would no longer match.
    static void encode(const agent_protocol::SortedJson& v, Json& out);
    // The text of what `encode` gives, written without building it.
    static void write(std::string& out, const agent_protocol::SortedJson& v);
};

// Reads a double that may arrive as null, which JSON senders commonly write for a number that JSON
// has no literal for, such as NaN. Null is kept as a quiet NaN, so the field still holds a double
// and needs no separate empty state. Code that uses the value must test it with std::isnan: a NaN
// compares unequal to everything, itself included, so a plain == between two records that both
// read null here is false.
template <>
struct JsonCodec<agent_protocol::WireFloat> {
    // Takes null first, as a success, and leaves the rest to the shared double reader. The order
    // matters because null then never reaches decode_double, whose own answer to it would
    // otherwise decide the outcome. Traced through: null sets `out.value` to NaN and returns an
    // empty result at once; 0.7 fails the null test, goes on to decode_double and is stored as
    // 0.7. The null branch writes `out.value` too, so an earlier number in `out` is not left
    // behind.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, agent_protocol::WireFloat& out) {
        if (v.is_null()) {
            out.value = std::numeric_limits<double>::quiet_NaN();
            return {};
        }
        // Everything that is not null ends up here, wrong types such as strings and objects
        // included, and decode_double alone judges them. Its result is returned untouched, so an
        // error keeps the context given by `d`. No range is applied at this level: a negative or
        // very large number is not turned away by this codec, and a field with limits needs its
        // own check after decoding.
        return json_detail::decode_double(d, v, out.value);
    }
    // Hands the double over as it is, with no rounding and no test for a finite value. A NaN that
    // decode made out of null is therefore passed on as a NaN, and this codec does not turn it
    // back into null itself; how such a value looks as text is settled by Json. Keep that in mind
    // before relying on a read followed by a write giving the same bytes.
    static void encode(const agent_protocol::WireFloat& v, Json& out) { out = v.value; }
};

// Declares a field with no options. The member name is used twice, as the pointer to member and,
// through #m, as the JSON key: QM_F(ap::PiUsage, input) becomes
// json_field<&ap::PiUsage::input>("input"). Renaming a C++ member therefore renames its key on the
// wire, while a misspelt one does not compile. An optional member may use this form as well, as
// third_party_notices_path does; it then lacks skip_if_none, so the codec is not asked to drop its
// key when it is empty.
#define QM_F(T, m) json_field<&T::m>(#m)
// Sets skip_if_none alone, asking the codec to leave the key out when the member holds nothing: a
// PiAuthLink with no label is meant to be written with its url only. It does not set use_default,
// and that is the whole difference from QM_D below. Swapping one for the other leaves the written
// side alone but changes what the reader is told about a missing field, so choose by what the
// sender may omit.
#define QM_O(T, m) json_field<&T::m>(#m, {.skip_if_none = true})
// May be left off: absent in an object, or missing at the end of the array form.
#define QM_D(T, m) json_field<&T::m>(#m, {.use_default = true, .skip_if_none = true})
// Sets use_default but not skip_if_none, so a missing field takes its default when read, yet
// nothing asks for it to be dropped when written. Position matters in the array form, where slots
// are matched by order. Done lists assistant_entry_ids and assistant_entry_hashes first: an object
// may omit both, but an array has to fill those two slots, since leaving them out would shift
// protocol_version and request_id into their places.
#define QM_DV(T, m) json_field<&T::m>(#m, {.use_default = true})

// Expands to a full specialization of JsonRecord for T, holding the record's name and its field
// table as constants. It has to be used inside qm::core, once for each type, and ahead of any code
// that would instantiate JsonRecord<T>. NAME is free text and need not match the type: DirectReady
// and DirectDone give "Ready" and "Done", the same names as the fuller records. At least one field
// is required, because an array of unknown size cannot have an empty initializer. The macro brings
// its own closing semicolon, so its uses have none.
#define QM_RECORD(T, NAME, ...)                                        \
    template <>                                                        \
    struct JsonRecord<T> {                                             \
        static constexpr std::string_view name = NAME;                 \
        static constexpr JsonFieldInfo fields[] = {__VA_ARGS__};       \
    };
// Same as QM_RECORD plus a policy that refuses members the table does not list. The policy belongs
// to one specialization and is not inherited by nested records, which is why the package, vendored
// file and vendored script records are each declared strict beside ExactRuntimeProvenance; were
// PackageProvenance a plain record, an extra key inside `packages` would no longer be covered. It
// also makes adding a field a breaking change: a reader built without the new field refuses a
// release record that carries it.
#define QM_STRICT_RECORD(T, NAME, ...)                                                  \
    template <>                                                                         \
    struct JsonRecord<T> {                                                              \
        static constexpr std::string_view name = NAME;                                  \
        static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};          \
        static constexpr JsonFieldInfo fields[] = {__VA_ARGS__};                        \
    };

namespace ap = agent_protocol;

// From here on each entry's argument order is the order of its field table, and so the slot order
// of the array form; append rather than reorder. CredentialFrame lists its keys in byte order with
// `type` last, whereas CredentialPromptResponse starts with `type`, so do not bring them into
// line. QM_ENV supplies protocol_version and request_id together; Error spells them out because
// its request_id may be absent, and Health and Catalog have none. The short helper macros are
// undefined after use because some names return for another type, as QM_Q does for the two start
// requests.
QM_RECORD(ap::PiUsage, "PiUsage", QM_F(ap::PiUsage, input), QM_F(ap::PiUsage, output),
          QM_F(ap::PiUsage, cache_read), QM_F(ap::PiUsage, cache_write), QM_F(ap::PiUsage, reasoning),
          QM_F(ap::PiUsage, total_tokens))
QM_RECORD(ap::PiProviderRejectionV1, "PiProviderRejectionV1", QM_F(ap::PiProviderRejectionV1, schema_version),
          QM_F(ap::PiProviderRejectionV1, status), QM_F(ap::PiProviderRejectionV1, code),
          QM_F(ap::PiProviderRejectionV1, retryable))
QM_RECORD(ap::PiContextBreakdownDetail, "PiContextBreakdownDetail", QM_F(ap::PiContextBreakdownDetail, name),
          QM_F(ap::PiContextBreakdownDetail, tokens), QM_D(ap::PiContextBreakdownDetail, count))
QM_RECORD(ap::PiContextBreakdownItem, "PiContextBreakdownItem", QM_F(ap::PiContextBreakdownItem, key),
          QM_F(ap::PiContextBreakdownItem, tokens), QM_D(ap::PiContextBreakdownItem, count),
          QM_D(ap::PiContextBreakdownItem, details))
QM_RECORD(ap::PiContextBreakdown, "PiContextBreakdown", QM_F(ap::PiContextBreakdown, items),
          QM_DV(ap::PiContextBreakdown, calibrated), QM_D(ap::PiContextBreakdown, reserve_tokens))
QM_RECORD(ap::PiSubagentsCapability, "PiSubagentsCapability", QM_F(ap::PiSubagentsCapability, package),
          QM_F(ap::PiSubagentsCapability, version), QM_F(ap::PiSubagentsCapability, child_mode))
QM_RECORD(ap::PiRuntimeCapabilities, "PiRuntimeCapabilities", QM_O(ap::PiRuntimeCapabilities, direct_chat),
          QM_O(ap::PiRuntimeCapabilities, host_owned_settlement), QM_O(ap::PiRuntimeCapabilities, subagents))
QM_RECORD(ap::PiModelCost, "PiModelCost", QM_F(ap::PiModelCost, input), QM_F(ap::PiModelCost, output),
          QM_F(ap::PiModelCost, cache_read), QM_F(ap::PiModelCost, cache_write))
QM_RECORD(ap::PiModelSummary, "PiModelSummary", QM_F(ap::PiModelSummary, id), QM_F(ap::PiModelSummary, name),
          QM_F(ap::PiModelSummary, api), QM_F(ap::PiModelSummary, reasoning),
          QM_DV(ap::PiModelSummary, thinking_levels), QM_F(ap::PiModelSummary, context_window),
          QM_F(ap::PiModelSummary, max_tokens), QM_F(ap::PiModelSummary, input), QM_D(ap::PiModelSummary, cost))
QM_RECORD(ap::PiProviderSummary, "PiProviderSummary", QM_F(ap::PiProviderSummary, id),
          QM_F(ap::PiProviderSummary, name), QM_F(ap::PiProviderSummary, auth_types),
          QM_F(ap::PiProviderSummary, models))
QM_RECORD(ap::PiAuthOption, "PiAuthOption", QM_F(ap::PiAuthOption, id), QM_F(ap::PiAuthOption, label),
          QM_O(ap::PiAuthOption, description))
QM_RECORD(ap::PiAuthLink, "PiAuthLink", QM_F(ap::PiAuthLink, url), QM_O(ap::PiAuthLink, label))

QM_STRICT_RECORD(ap::PackageProvenance, "PackageProvenance", QM_F(ap::PackageProvenance, name),
                 QM_F(ap::PackageProvenance, version), QM_F(ap::PackageProvenance, integrity),
                 QM_F(ap::PackageProvenance, git_head), QM_F(ap::PackageProvenance, license))
QM_STRICT_RECORD(ap::VendoredFileProvenance, "VendoredFileProvenance", QM_F(ap::VendoredFileProvenance, path),
                 QM_F(ap::VendoredFileProvenance, sha256))
QM_STRICT_RECORD(ap::VendoredJsProvenance, "VendoredJsProvenance", QM_F(ap::VendoredJsProvenance, name),
                 QM_F(ap::VendoredJsProvenance, version), QM_F(ap::VendoredJsProvenance, source_commit),
                 QM_F(ap::VendoredJsProvenance, integrity), QM_F(ap::VendoredJsProvenance, files))
#define QM_P(m) QM_F(ap::ExactRuntimeProvenance, m)
QM_STRICT_RECORD(ap::ExactRuntimeProvenance, "ExactRuntimeProvenance", QM_P(runtime_version), QM_P(pi_sdk_version),
                 QM_P(bun_version), QM_P(protocol_version), QM_P(projection_schema_version),
                 QM_P(minimum_quillmark_version), QM_P(compatible_quillmark_range), QM_P(adoption_mode),
                 QM_P(source_repository), QM_P(source_release_tag), QM_P(source_commit), QM_P(sidecar_commit),
                 QM_P(sidecar_commit_relation), QM_P(sidecar_source_tree_sha256), QM_P(lockfile_sha256),
                 QM_P(model_capability_catalog_revision), QM_P(packages), QM_P(vendored_js),
                 QM_F(ap::ExactRuntimeProvenance, third_party_notices_path), QM_P(third_party_notices_sha256),
                 QM_P(unresolved_license_count), QM_P(compiled_artifact_target),
                 QM_F(ap::ExactRuntimeProvenance, compiled_artifact_path), QM_P(compiled_artifact_sha256))
#undef QM_P

// ---- runtime → host kinds
#define QM_ENV(T) QM_F(T, protocol_version), QM_F(T, request_id)
QM_RECORD(ap::msg::Ready, "Ready", QM_ENV(ap::msg::Ready), QM_F(ap::msg::Ready, run_id),
          QM_F(ap::msg::Ready, run_epoch), QM_F(ap::msg::Ready, session_id), QM_F(ap::msg::Ready, session_revision),
          QM_F(ap::msg::Ready, capability_snapshot_id), QM_F(ap::msg::Ready, sidecar_version),
          QM_F(ap::msg::Ready, pi_sdk_version), QM_F(ap::msg::Ready, runtime_provenance),
          QM_D(ap::msg::Ready, session_file), QM_D(ap::msg::Ready, active_tools))
QM_RECORD(ap::msg::TurnStart, "TurnStart", QM_ENV(ap::msg::TurnStart))
QM_RECORD(ap::msg::TurnEnd, "TurnEnd", QM_ENV(ap::msg::TurnEnd), QM_F(ap::msg::TurnEnd, elapsed_ms))
QM_RECORD(ap::msg::Delta, "Delta", QM_ENV(ap::msg::Delta), QM_F(ap::msg::Delta, content))
QM_RECORD(ap::msg::Reasoning, "Reasoning", QM_ENV(ap::msg::Reasoning), QM_F(ap::msg::Reasoning, content))
QM_RECORD(ap::msg::Heartbeat, "Heartbeat", QM_ENV(ap::msg::Heartbeat), QM_F(ap::msg::Heartbeat, run_id),
          QM_F(ap::msg::Heartbeat, run_epoch))
QM_RECORD(ap::msg::ControlAck, "ControlAck", QM_ENV(ap::msg::ControlAck), QM_F(ap::msg::ControlAck, control),
          QM_F(ap::msg::ControlAck, state))
#define QM_S(m) QM_F(ap::msg::SettledCandidate, m)
QM_RECORD(ap::msg::SettledCandidate, "SettledCandidate", QM_ENV(ap::msg::SettledCandidate), QM_S(run_id),
          QM_S(run_epoch), QM_S(session_id), QM_S(session_revision), QM_S(streaming), QM_S(queued_inputs),
          QM_S(active_retries), QM_S(active_compactions), QM_S(continuations))
#undef QM_S
QM_RECORD(ap::msg::RetryStarted, "RetryStarted", QM_ENV(ap::msg::RetryStarted),
          QM_F(ap::msg::RetryStarted, attempt), QM_F(ap::msg::RetryStarted, max_attempts),
          QM_F(ap::msg::RetryStarted, delay_ms), QM_F(ap::msg::RetryStarted, error_message),
          QM_D(ap::msg::RetryStarted, provider_rejection))
QM_RECORD(ap::msg::RetryFinished, "RetryFinished", QM_ENV(ap::msg::RetryFinished),
          QM_F(ap::msg::RetryFinished, attempt), QM_F(ap::msg::RetryFinished, success),
          QM_O(ap::msg::RetryFinished, error_message), QM_D(ap::msg::RetryFinished, provider_rejection))
QM_RECORD(ap::msg::ToolRequest, "ToolRequest", QM_ENV(ap::msg::ToolRequest),
          QM_F(ap::msg::ToolRequest, tool_call_id), QM_F(ap::msg::ToolRequest, tool), QM_F(ap::msg::ToolRequest, args))
#define QM_DR(m) QM_F(ap::msg::DelegationRequest, m)
QM_RECORD(ap::msg::DelegationRequest, "DelegationRequest", QM_ENV(ap::msg::DelegationRequest), QM_DR(delegation_id),
          QM_DR(parent_run_id), QM_DR(child_slot), QM_DR(agent), QM_DR(task), QM_DR(requested_capabilities),
          QM_DR(depth), QM_DR(manifest_max_depth))
#undef QM_DR
QM_RECORD(ap::msg::DelegationComplete, "DelegationComplete", QM_ENV(ap::msg::DelegationComplete),
          QM_F(ap::msg::DelegationComplete, delegation_id), QM_F(ap::msg::DelegationComplete, child_run_id),
          QM_F(ap::msg::DelegationComplete, success), QM_F(ap::msg::DelegationComplete, input_tokens),
          QM_F(ap::msg::DelegationComplete, output_tokens))
QM_RECORD(ap::msg::ToolComplete, "ToolComplete", QM_ENV(ap::msg::ToolComplete),
          QM_F(ap::msg::ToolComplete, tool_call_id), QM_F(ap::msg::ToolComplete, tool),
          QM_F(ap::msg::ToolComplete, is_error), QM_D(ap::msg::ToolComplete, result_preview))
QM_RECORD(ap::msg::RequiredFinalToolNudged, "RequiredFinalToolNudged", QM_ENV(ap::msg::RequiredFinalToolNudged),
          QM_F(ap::msg::RequiredFinalToolNudged, tool_name))
#define QM_C(m) QM_F(ap::msg::CompactionEnd, m)
QM_RECORD(ap::msg::CompactionEnd, "CompactionEnd", QM_ENV(ap::msg::CompactionEnd), QM_C(run_id), QM_C(run_epoch),
          QM_C(session_id), QM_C(session_revision), QM_C(capability_snapshot_id), QM_C(reason), QM_C(summary),
          QM_C(first_kept_entry_id), QM_C(compaction_event_id), QM_C(folded_through_revision), QM_C(tokens_before),
          QM_O(ap::msg::CompactionEnd, estimated_tokens_after))
#undef QM_C
QM_RECORD(ap::msg::AskUser, "AskUser", QM_ENV(ap::msg::AskUser), QM_F(ap::msg::AskUser, tool_call_id),
          QM_F(ap::msg::AskUser, args))
QM_RECORD(ap::msg::TodoUpdate, "TodoUpdate", QM_ENV(ap::msg::TodoUpdate), QM_F(ap::msg::TodoUpdate, todos))
QM_RECORD(ap::msg::GenerationStats, "GenerationStats", QM_ENV(ap::msg::GenerationStats),
          QM_F(ap::msg::GenerationStats, output_tokens), QM_F(ap::msg::GenerationStats, duration_ms),
          QM_D(ap::msg::GenerationStats, estimated))
QM_RECORD(ap::msg::HostToolCall, "HostToolCall", QM_ENV(ap::msg::HostToolCall),
          QM_F(ap::msg::HostToolCall, tool_call_id), QM_O(ap::msg::HostToolCall, native_tool_call_id),
          QM_F(ap::msg::HostToolCall, tool), QM_F(ap::msg::HostToolCall, args))
QM_RECORD(ap::msg::Done, "Done", QM_DV(ap::msg::Done, assistant_entry_ids), QM_DV(ap::msg::Done, assistant_entry_hashes),
          QM_ENV(ap::msg::Done), QM_F(ap::msg::Done, content), QM_F(ap::msg::Done, stop_reason),
          QM_F(ap::msg::Done, usage), QM_D(ap::msg::Done, context_tokens), QM_D(ap::msg::Done, context_breakdown),
          QM_D(ap::msg::Done, generation_output_tokens), QM_D(ap::msg::Done, generation_ms),
          QM_D(ap::msg::Done, generation_estimated))
QM_RECORD(ap::msg::NativeCompactionEnd, "NativeCompactionEnd", QM_ENV(ap::msg::NativeCompactionEnd),
          QM_F(ap::msg::NativeCompactionEnd, context_tokens), QM_D(ap::msg::NativeCompactionEnd, context_breakdown))
QM_RECORD(ap::msg::OperationComplete, "OperationComplete", QM_ENV(ap::msg::OperationComplete),
          QM_F(ap::msg::OperationComplete, operation))
QM_RECORD(ap::msg::Error, "Error", QM_F(ap::msg::Error, protocol_version), QM_O(ap::msg::Error, request_id),
          QM_F(ap::msg::Error, code), QM_F(ap::msg::Error, message), QM_D(ap::msg::Error, provider_rejection))
QM_RECORD(ap::msg::Health, "Health", QM_F(ap::msg::Health, protocol_version), QM_F(ap::msg::Health, sidecar_version),
          QM_F(ap::msg::Health, pi_sdk_version), QM_F(ap::msg::Health, platform), QM_F(ap::msg::Health, arch),
          QM_DV(ap::msg::Health, capabilities), QM_F(ap::msg::Health, runtime_provenance))
QM_RECORD(ap::msg::Catalog, "Catalog", QM_F(ap::msg::Catalog, protocol_version), QM_F(ap::msg::Catalog, providers))
#define QM_W(m) QM_F(ap::msg::CredentialWritebackSent, m)
QM_RECORD(ap::msg::CredentialWritebackSent, "CredentialWritebackSent", QM_ENV(ap::msg::CredentialWritebackSent),
          QM_W(provider_id), QM_W(credential_handle), QM_W(revision), QM_W(state))
#undef QM_W
QM_RECORD(ap::msg::AuthPrompt, "AuthPrompt", QM_ENV(ap::msg::AuthPrompt), QM_F(ap::msg::AuthPrompt, prompt_id),
          QM_F(ap::msg::AuthPrompt, prompt_type), QM_F(ap::msg::AuthPrompt, message),
          QM_O(ap::msg::AuthPrompt, placeholder), QM_O(ap::msg::AuthPrompt, options))
QM_RECORD(ap::msg::AuthInfo, "AuthInfo", QM_ENV(ap::msg::AuthInfo), QM_F(ap::msg::AuthInfo, message),
          QM_O(ap::msg::AuthInfo, links))
QM_RECORD(ap::msg::AuthUrl, "AuthUrl", QM_ENV(ap::msg::AuthUrl), QM_F(ap::msg::AuthUrl, url),
          QM_O(ap::msg::AuthUrl, instructions))
QM_RECORD(ap::msg::AuthDeviceCode, "AuthDeviceCode", QM_ENV(ap::msg::AuthDeviceCode),
          QM_F(ap::msg::AuthDeviceCode, user_code), QM_F(ap::msg::AuthDeviceCode, verification_uri),
          QM_O(ap::msg::AuthDeviceCode, interval_seconds), QM_O(ap::msg::AuthDeviceCode, expires_in_seconds))
QM_RECORD(ap::msg::AuthProgress, "AuthProgress", QM_ENV(ap::msg::AuthProgress), QM_F(ap::msg::AuthProgress, message))
#define QM_A(m) QM_F(ap::msg::AuthSuccess, m)
QM_RECORD(ap::msg::AuthSuccess, "AuthSuccess", QM_ENV(ap::msg::AuthSuccess), QM_A(provider_id),
          QM_A(credential_handle), QM_A(revision), QM_A(state))
#undef QM_A
QM_RECORD(ap::msg::AuthError, "AuthError", QM_ENV(ap::msg::AuthError), QM_F(ap::msg::AuthError, message))
QM_RECORD(ap::msg::AuthCancelled, "AuthCancelled", QM_ENV(ap::msg::AuthCancelled))
#define QM_R(m) QM_F(ap::msg::DirectReady, m)
QM_RECORD(ap::msg::DirectReady, "Ready", QM_ENV(ap::msg::DirectReady), QM_R(run_id), QM_R(run_epoch),
          QM_R(session_id), QM_R(session_revision), QM_R(capability_snapshot_id), QM_R(sidecar_version),
          QM_R(pi_sdk_version), QM_R(runtime_provenance))
#undef QM_R
QM_RECORD(ap::msg::DirectDone, "Done", QM_ENV(ap::msg::DirectDone), QM_F(ap::msg::DirectDone, content),
          QM_F(ap::msg::DirectDone, stop_reason), QM_F(ap::msg::DirectDone, usage))

// ---- credentials
QM_RECORD(ap::PiCredentialApiKey, "PiCredentialApiKey", QM_O(ap::PiCredentialApiKey, key),
          QM_DV(ap::PiCredentialApiKey, env))
QM_RECORD(ap::PiCredentialOAuth, "PiCredentialOAuth", QM_F(ap::PiCredentialOAuth, access),
          QM_F(ap::PiCredentialOAuth, refresh), QM_F(ap::PiCredentialOAuth, expires))

// ---- host → runtime
#define QM_B(m) QM_F(ap::PiCredentialBinding, m)
QM_RECORD(ap::PiCredentialBinding, "PiCredentialBinding", QM_B(run_id), QM_B(session_id), QM_B(invocation_id),
          QM_B(run_epoch), QM_B(provider_id), QM_B(credential_handle), QM_B(revision), QM_B(expires_at_unix_ms))
#undef QM_B
QM_RECORD(ap::PiHistoryMessage, "PiHistoryMessage", QM_F(ap::PiHistoryMessage, role),
          QM_F(ap::PiHistoryMessage, content), QM_F(ap::PiHistoryMessage, host_projection_revision))
QM_RECORD(ap::PiDirectHistoryMessage, "PiDirectHistoryMessage", QM_F(ap::PiDirectHistoryMessage, role),
          QM_F(ap::PiDirectHistoryMessage, content))
QM_RECORD(ap::PiDelegationManifest, "PiDelegationManifest", QM_F(ap::PiDelegationManifest, max_depth),
          QM_F(ap::PiDelegationManifest, max_spawns))
QM_RECORD(ap::PiToolDefinition, "PiToolDefinition", QM_F(ap::PiToolDefinition, name),
          QM_F(ap::PiToolDefinition, description), QM_F(ap::PiToolDefinition, parameters),
          QM_F(ap::PiToolDefinition, mutating))
QM_RECORD(ap::PiSkillSnapshotBinding, "PiSkillSnapshotBinding", QM_F(ap::PiSkillSnapshotBinding, schema_version),
          QM_F(ap::PiSkillSnapshotBinding, snapshot_id), QM_F(ap::PiSkillSnapshotBinding, revision_id),
          QM_F(ap::PiSkillSnapshotBinding, content_sha256))
#define QM_K(m) QM_F(ap::PiFrozenSkill, m)
QM_RECORD(ap::PiFrozenSkill, "PiFrozenSkill", QM_K(name), QM_K(description), QM_K(file_path), QM_K(base_dir),
          QM_K(source), QM_K(version), QM_K(sha256), QM_O(ap::PiFrozenSkill, instruction_content),
          QM_O(ap::PiFrozenSkill, instruction_sha256), QM_O(ap::PiFrozenSkill, snapshot_binding))
#undef QM_K
#define QM_T(m) QM_F(ap::PiTokenizerBinding, m)
QM_RECORD(ap::PiTokenizerBinding, "PiTokenizerBinding", QM_T(schema_version), QM_T(capability_snapshot_id),
          QM_T(provider_id), QM_T(model_id), QM_T(catalog_revision), QM_T(catalog_entry_sha256), QM_T(tokenizer_id),
          QM_T(tokenizer_version), QM_T(tokenizer_sha256), QM_T(runtime_source_tree_sha256), QM_T(safety_strategy))
#undef QM_T
QM_RECORD(ap::PiLayeredRound, "PiLayeredRound", QM_F(ap::PiLayeredRound, round_index),
          QM_F(ap::PiLayeredRound, unit_refs), QM_F(ap::PiLayeredRound, page_refs),
          QM_F(ap::PiLayeredRound, estimated_tokens))
#define QM_L(m) QM_F(ap::PiLayeredInput, m)
QM_RECORD(ap::PiLayeredInput, "PiLayeredInput", QM_L(schema_version), QM_L(tokenizer_binding),
          QM_L(max_input_tokens_per_round), QM_L(prompt_tokens), QM_L(output_tokens), QM_L(safety_tokens), QM_L(rounds))
#undef QM_L
QM_RECORD(ap::PiCompactionSettings, "PiCompactionSettings", QM_F(ap::PiCompactionSettings, reserve_tokens),
          QM_F(ap::PiCompactionSettings, keep_recent_tokens))
#define QM_M(m) QM_F(ap::PiCustomModel, m)
QM_RECORD(ap::PiCustomModel, "PiCustomModel", QM_M(base_url), QM_M(auth_header), QM_M(reasoning),
          QM_M(context_window), QM_M(max_tokens), QM_M(temperature), QM_O(ap::PiCustomModel, input),
          QM_DV(ap::PiCustomModel, headers), QM_M(compat), QM_O(ap::PiCustomModel, compaction),
          QM_O(ap::PiCustomModel, thinking_replay_field))
#undef QM_M
QM_RECORD(ap::PiModelRef, "PiModelRef", QM_F(ap::PiModelRef, provider_id), QM_F(ap::PiModelRef, model_id),
          QM_O(ap::PiModelRef, thinking_level), QM_O(ap::PiModelRef, quillmark_custom))
QM_RECORD(ap::PiCompactionSummary, "PiCompactionSummary", QM_F(ap::PiCompactionSummary, summary),
          QM_F(ap::PiCompactionSummary, folded_through_revision))
QM_RECORD(ap::PiRequiredFinalTool, "PiRequiredFinalTool", QM_F(ap::PiRequiredFinalTool, tool_name),
          QM_F(ap::PiRequiredFinalTool, nudge_message))
QM_RECORD(ap::NativeImageInput, "NativeImageInput", QM_F(ap::NativeImageInput, data_base64),
          QM_F(ap::NativeImageInput, mime_type))
QM_RECORD(ap::NativeAvailableModel, "NativeAvailableModel", QM_F(ap::NativeAvailableModel, provider_id),
          QM_F(ap::NativeAvailableModel, provider_name), QM_F(ap::NativeAvailableModel, model_id),
          QM_F(ap::NativeAvailableModel, name))
#define QM_N(m) QM_F(ap::NativeStartRequest, m)
#define QM_NO(m) QM_O(ap::NativeStartRequest, m)
QM_RECORD(ap::NativeStartRequest, "NativeStartRequest", QM_N(type), QM_N(protocol_version), QM_N(request_id),
          QM_N(run_id), QM_N(run_epoch), QM_N(session_id), QM_N(session_revision), QM_N(capability_snapshot_id),
          QM_N(runtime_provenance), QM_N(credential_binding), QM_N(cwd), QM_N(session_file),
          QM_N(append_system_prompt), QM_NO(operation), QM_N(user_message), QM_NO(images), QM_NO(available_models),
          QM_NO(additional_skill_paths), QM_NO(enabled_host_tools), QM_NO(protected_roots), QM_NO(read_only),
          QM_NO(ephemeral), QM_NO(host_tool_allowlist), QM_NO(workspace_scope), QM_NO(bankruptcy_output_dir),
          QM_N(model), QM_NO(host_tool_definitions))
#undef QM_N
#undef QM_NO

#define QM_Q(m) QM_F(ap::PiStartRequest, m)
#define QM_QO(m) QM_O(ap::PiStartRequest, m)
QM_RECORD(ap::PiStartRequest, "PiStartRequest", QM_Q(protocol_version), QM_Q(operation), QM_Q(request_id),
          QM_Q(run_id), QM_Q(run_epoch), QM_Q(session_id), QM_Q(session_revision), QM_Q(capability_snapshot_id),
          QM_Q(runtime_provenance), QM_Q(credential_binding), QM_Q(system_prompt), QM_Q(history),
          QM_QO(user_message), QM_QO(input_host_projection_revision), QM_QO(compaction_summary),
          QM_QO(delegation_manifest), QM_QO(frozen_input_modalities), QM_Q(model), QM_Q(tools), QM_Q(skills),
          QM_QO(layered_input), QM_QO(required_final_tool), QM_QO(temperature), QM_QO(max_tokens))
#undef QM_Q
#undef QM_QO
#define QM_Q(m) QM_F(ap::PiDirectStartRequest, m)
QM_RECORD(ap::PiDirectStartRequest, "PiDirectStartRequest", QM_Q(protocol_version), QM_Q(request_id), QM_Q(run_id),
          QM_Q(run_epoch), QM_Q(session_id), QM_Q(session_revision), QM_Q(capability_snapshot_id),
          QM_Q(runtime_provenance), QM_Q(credential_binding), QM_Q(system_prompt), QM_Q(history),
          QM_Q(user_message), QM_Q(model), QM_Q(temperature), QM_Q(max_tokens))
#undef QM_Q

QM_RECORD(ap::req::HealthCheck, "HealthCheck", QM_F(ap::req::HealthCheck, protocol_version))
QM_RECORD(ap::req::CatalogRequest, "CatalogRequest", QM_F(ap::req::CatalogRequest, protocol_version))
QM_RECORD(ap::req::AuthStart, "AuthStart", QM_ENV(ap::req::AuthStart), QM_F(ap::req::AuthStart, provider_id),
          QM_F(ap::req::AuthStart, auth_type), QM_F(ap::req::AuthStart, credential_binding),
          QM_O(ap::req::AuthStart, device_id))
QM_RECORD(ap::req::AuthCancel, "AuthCancel", QM_ENV(ap::req::AuthCancel))
QM_RECORD(ap::req::ImageBlock, "ImageBlock", QM_F(ap::req::ImageBlock, type), QM_F(ap::req::ImageBlock, data), QM_F(ap::req::ImageBlock, mime_type),
          QM_F(ap::req::ImageBlock, sha256))
QM_RECORD(ap::req::ContentBlocks, "ContentBlocks", QM_F(ap::req::ContentBlocks, schema_version),
          QM_F(ap::req::ContentBlocks, blocks))
QM_RECORD(ap::req::ToolResult, "ToolResult", QM_ENV(ap::req::ToolResult), QM_F(ap::req::ToolResult, tool_call_id),
          QM_F(ap::req::ToolResult, content), QM_F(ap::req::ToolResult, is_error), QM_F(ap::req::ToolResult, kb_hit),
          QM_F(ap::req::ToolResult, credits_used), QM_O(ap::req::ToolResult, content_blocks))
#define QM_CB(m) QM_F(ap::req::ChildBinding, m)
QM_RECORD(ap::req::ChildBinding, "ChildBinding", QM_CB(parent_run_id), QM_CB(child_slot), QM_CB(child_task_id),
          QM_CB(child_session_id), QM_CB(capability_snapshot_id), QM_CB(credential_binding))
#undef QM_CB
QM_RECORD(ap::req::DelegationAuthorization, "DelegationAuthorization", QM_ENV(ap::req::DelegationAuthorization),
          QM_F(ap::req::DelegationAuthorization, delegation_id), QM_F(ap::req::DelegationAuthorization, authorized),
          QM_O(ap::req::DelegationAuthorization, child_binding), QM_O(ap::req::DelegationAuthorization, error))
QM_RECORD(ap::req::Cancel, "Cancel", QM_ENV(ap::req::Cancel))
QM_RECORD(ap::req::ImageInput, "ImageInput", QM_F(ap::req::ImageInput, data_base64),
          QM_F(ap::req::ImageInput, mime_type))
QM_RECORD(ap::req::Steer, "Steer", QM_ENV(ap::req::Steer), QM_F(ap::req::Steer, content),
          QM_DV(ap::req::Steer, images))
QM_RECORD(ap::req::HostToolResult, "HostToolResult", QM_ENV(ap::req::HostToolResult),
          QM_F(ap::req::HostToolResult, tool_call_id), QM_F(ap::req::HostToolResult, content),
          QM_F(ap::req::HostToolResult, is_error))
QM_RECORD(ap::req::Pause, "Pause", QM_ENV(ap::req::Pause))
#define QM_CF(m) QM_F(ap::CredentialFrame, m)
QM_RECORD(ap::CredentialFrame, "CredentialFrame", QM_CF(credential_b64), QM_CF(credential_frame_version),
          QM_CF(credential_handle), QM_CF(expires_at_unix_ms), QM_CF(invocation_id), QM_CF(provider_id),
          QM_CF(revision), QM_CF(run_epoch), QM_CF(run_id), QM_CF(session_id), QM_CF(type))
#undef QM_CF
#define QM_PR(m) QM_F(ap::CredentialPromptResponse, m)
QM_RECORD(ap::CredentialPromptResponse, "CredentialPromptResponse", QM_PR(type), QM_PR(credential_frame_version),
          QM_PR(run_id), QM_PR(session_id), QM_PR(invocation_id), QM_PR(run_epoch), QM_PR(provider_id),
          QM_PR(credential_handle), QM_PR(revision), QM_PR(expires_at_unix_ms), QM_PR(prompt_id), QM_PR(value_b64))
#undef QM_PR
#define QM_CI(m) QM_F(ap::Citation, m)
QM_RECORD(ap::Citation, "Citation", QM_CI(ref), QM_CI(type), QM_CI(source), QM_CI(url), QM_CI(quote),
          QM_CI(verify_level), QM_CI(court), QM_CI(tool_call_id), QM_DV(ap::Citation, verified))
#undef QM_CI
#undef QM_ENV

}  // namespace qm::core

