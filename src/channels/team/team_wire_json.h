// The record codecs of the team channel's wire records that more than one
// file reads or writes, nested inside others (the signed roster inside
// presence, rotation and join grants; events and cursors inside pulls).
#pragma once

#include "channels/team/team_events.h"
#include "channels/team/team_records.h"
#include "foundation/core/json_codec.h"

template <>
struct qm::core::JsonRecord<qm::collaboration::team::Ed25519SignedRoster> {
    static constexpr std::string_view name = "Ed25519SignedRoster";
    static constexpr qm::core::JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr qm::core::JsonFieldInfo fields[] = {
        qm::core::json_field<&qm::collaboration::team::Ed25519SignedRoster::protocol_version>("protocolVersion"),
        qm::core::json_field<&qm::collaboration::team::Ed25519SignedRoster::roster_json>("rosterJson"),
        qm::core::json_field<&qm::collaboration::team::Ed25519SignedRoster::signature_hex>("signatureHex"),
        qm::core::json_field<&qm::collaboration::team::Ed25519SignedRoster::signer_pubkey_hex>("signerPubkeyHex"),
    };
};

template <>
struct qm::core::JsonRecord<qm::collaboration::team::WireTeamEvent> {
    static constexpr std::string_view name = "WireTeamEvent";
    static constexpr qm::core::JsonFieldInfo fields[] = {
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::team_project_id>("teamProjectId"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::member_id>("memberId"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::device_id>("deviceId"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::device_seq>("deviceSeq"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::event_type>("eventType"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::object_kind>("objectKind"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::object_key>("objectKey"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::summary>("summary"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::occurred_at>("occurredAt"),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::signature_hex>("signatureHex", {.skip_if_none = true}),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::material_sha256>("materialSha256", {.skip_if_none = true}),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::prev_project_seq>("prevProjectSeq", {.skip_if_none = true}),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::previous_review_mode>("previousReviewMode", {.skip_if_none = true}),
        qm::core::json_field<&qm::collaboration::team::WireTeamEvent::previous_review_mode_signature_hex>("previousReviewModeSignatureHex", {.skip_if_none = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::collaboration::team::EventCursor> {
    static constexpr std::string_view name = "EventCursor";
    static constexpr qm::core::JsonFieldInfo fields[] = {
        qm::core::json_field<&qm::collaboration::team::EventCursor::member_id>("memberId"),
        qm::core::json_field<&qm::collaboration::team::EventCursor::device_id>("deviceId"),
        qm::core::json_field<&qm::collaboration::team::EventCursor::device_seq>("deviceSeq"),
    };
};

