/*
 * Turns team messages into JSON text and back. Field tables tie struct members to their wire keys,
 * and a table of tag texts ties each alternative of the TeamMessage variant to its "kind".
 * Encoding writes the active alternative as a plain object and splices the tag in front; decoding
 * finds the tag, turns it into a variant index and reads the remaining fields into that
 * alternative. The variant's order and the tag table's order must therefore match. The short
 * functions at the end build texts for signing from a few fields.
 */
#include "channels/team/team_messages.h"

#include <array>

#include "channels/team/team_wire_json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;
using qm::core::JsonFieldInfo;

// The table's order is the order of the written keys. The "kind" here is an ordinary field of the
// artifact and does not clash with the message tag, because a header travels nested inside
// ArtifactIndex or ArtifactBody and is not a message by itself.
template <>
struct qm::core::JsonRecord<t::ArtifactVersionHeader> {
    static constexpr std::string_view name = "ArtifactVersionHeader";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ArtifactVersionHeader::team_project_id>("teamProjectId"),
        json_field<&t::ArtifactVersionHeader::team_artifact_id>("teamArtifactId"),
        json_field<&t::ArtifactVersionHeader::version_sha256>("versionSha256"),
        json_field<&t::ArtifactVersionHeader::parent_sha256>("parentSha256", {.skip_if_none = true}),
        json_field<&t::ArtifactVersionHeader::title>("title"),
        json_field<&t::ArtifactVersionHeader::kind>("kind"),
        json_field<&t::ArtifactVersionHeader::byte_size>("byteSize"),
        json_field<&t::ArtifactVersionHeader::author_member_id>("authorMemberId"),
        json_field<&t::ArtifactVersionHeader::author_device_id>("authorDeviceId"),
        json_field<&t::ArtifactVersionHeader::authored_at>("authoredAt"),
        json_field<&t::ArtifactVersionHeader::signature_hex>("signatureHex"),
        json_field<&t::ArtifactVersionHeader::artifact_seq>("artifactSeq"),
        json_field<&t::ArtifactVersionHeader::prev_artifact_seq>("prevArtifactSeq"),
    };
};

// An element of ArtifactIndexPull's "after" list. It has no signature of its own and is not an
// alternative of the variant, whose members must all have signature_hex.
template <>
struct qm::core::JsonRecord<t::ArtifactIndexCursor> {
    static constexpr std::string_view name = "ArtifactIndexCursor";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ArtifactIndexCursor::author_member_id>("authorMemberId"),
        json_field<&t::ArtifactIndexCursor::author_device_id>("authorDeviceId"),
        json_field<&t::ArtifactIndexCursor::artifact_seq>("artifactSeq"),
    };
};

// The roster is written as null when absent, since it lacks the skip_if_none used for
// parentSha256. With use_default, a missing port reads as 0 and a missing signature as empty text.
template <>
struct qm::core::JsonRecord<t::RosterPresence> {
    static constexpr std::string_view name = "RosterPresence";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::RosterPresence::signed_roster>("signedRoster"),
        json_field<&t::RosterPresence::member_id>("memberId"),
        json_field<&t::RosterPresence::last_seen_at>("lastSeenAt"),
        json_field<&t::RosterPresence::listen_port>("listenPort", {.use_default = true}),
        json_field<&t::RosterPresence::signature_hex>("signatureHex", {.use_default = true}),
    };
};

// The form in which a member's new name and colour reach the leader; update_my_team_profile fills
// the first three fields.
template <>
struct qm::core::JsonRecord<t::ProfilePatch> {
    static constexpr std::string_view name = "ProfilePatch";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ProfilePatch::member_id>("memberId"),
        json_field<&t::ProfilePatch::display_name>("displayName"),
        json_field<&t::ProfilePatch::color>("color"),
        json_field<&t::ProfilePatch::signature_hex>("signatureHex"),
    };
};

// With two fields this is the easiest table to follow by hand: the array form
// ["leaveNotice","m","s"] fills memberId with "m" and signatureHex with "s".
template <>
struct qm::core::JsonRecord<t::LeaveNotice> {
    static constexpr std::string_view name = "LeaveNotice";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::LeaveNotice::member_id>("memberId"),
        json_field<&t::LeaveNotice::signature_hex>("signatureHex"),
    };
};

// Unlike in RosterPresence the roster is not optional here, so a null or missing one is refused.
// The epoch is a signed 64-bit number, and a negative one still reads; its range is left to the
// code that uses the message.
template <>
struct qm::core::JsonRecord<t::Rotation> {
    static constexpr std::string_view name = "Rotation";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::Rotation::group_key_b64>("groupKeyB64"),
        json_field<&t::Rotation::signed_roster>("signedRoster"),
        json_field<&t::Rotation::group_epoch>("groupEpoch"),
        json_field<&t::Rotation::signature_hex>("signatureHex"),
    };
};

// Has the same two keys as PairwiseRekeyAccept, so only the "kind" tag tells an offer from an
// acceptance.
template <>
struct qm::core::JsonRecord<t::PairwiseRekeyOffer> {
    static constexpr std::string_view name = "PairwiseRekeyOffer";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::PairwiseRekeyOffer::eph_x25519_pub_b64>("ephX25519PubB64"),
        json_field<&t::PairwiseRekeyOffer::signature_hex>("signatureHex"),
    };
};

template <>
struct qm::core::JsonRecord<t::PairwiseRekeyAccept> {
    static constexpr std::string_view name = "PairwiseRekeyAccept";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::PairwiseRekeyAccept::eph_x25519_pub_b64>("ephX25519PubB64"),
        json_field<&t::PairwiseRekeyAccept::signature_hex>("signatureHex"),
    };
};

// The first two fields are the ones project_announce_digest joins, in the same order.
template <>
struct qm::core::JsonRecord<t::ProjectAnnounce> {
    static constexpr std::string_view name = "ProjectAnnounce";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ProjectAnnounce::team_project_id>("teamProjectId"),
        json_field<&t::ProjectAnnounce::display_name>("displayName"),
        json_field<&t::ProjectAnnounce::signature_hex>("signatureHex"),
    };
};

// "after" has no default: a puller with no cursors must still send an empty array.
template <>
struct qm::core::JsonRecord<t::EventsPull> {
    static constexpr std::string_view name = "EventsPull";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::EventsPull::team_project_id>("teamProjectId"),
        json_field<&t::EventsPull::after>("after"),
        json_field<&t::EventsPull::signature_hex>("signatureHex"),
    };
};

// The batch names no project of its own; each event in it carries its own team_project_id.
template <>
struct qm::core::JsonRecord<t::EventsBatch> {
    static constexpr std::string_view name = "EventsBatch";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::EventsBatch::events>("events"),
        json_field<&t::EventsBatch::has_more>("hasMore"),
        json_field<&t::EventsBatch::signature_hex>("signatureHex"),
    };
};

template <>
struct qm::core::JsonRecord<t::ArtifactIndexPull> {
    static constexpr std::string_view name = "ArtifactIndexPull";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ArtifactIndexPull::team_project_id>("teamProjectId"),
        json_field<&t::ArtifactIndexPull::after>("after"),
        json_field<&t::ArtifactIndexPull::signature_hex>("signatureHex"),
    };
};

// The project id stands beside the list as well as inside each header, so an answer with no
// headers still says which project it is about.
template <>
struct qm::core::JsonRecord<t::ArtifactIndex> {
    static constexpr std::string_view name = "ArtifactIndex";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ArtifactIndex::team_project_id>("teamProjectId"),
        json_field<&t::ArtifactIndex::headers>("headers"),
        json_field<&t::ArtifactIndex::has_more>("hasMore"),
        json_field<&t::ArtifactIndex::signature_hex>("signatureHex"),
    };
};

// A version is asked for by project, artifact and hash together with the author's member and
// device ids, not by hash alone.
template <>
struct qm::core::JsonRecord<t::ArtifactBodyPull> {
    static constexpr std::string_view name = "ArtifactBodyPull";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ArtifactBodyPull::team_project_id>("teamProjectId"),
        json_field<&t::ArtifactBodyPull::team_artifact_id>("teamArtifactId"),
        json_field<&t::ArtifactBodyPull::version_sha256>("versionSha256"),
        json_field<&t::ArtifactBodyPull::author_member_id>("authorMemberId"),
        json_field<&t::ArtifactBodyPull::author_device_id>("authorDeviceId"),
        json_field<&t::ArtifactBodyPull::signature_hex>("signatureHex"),
    };
};

// Two signatures travel here: the one inside the header and the message's own.
// team_message_signature gives the outer one.
template <>
struct qm::core::JsonRecord<t::ArtifactBody> {
    static constexpr std::string_view name = "ArtifactBody";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::ArtifactBody::header>("header"),
        json_field<&t::ArtifactBody::body>("body"),
        json_field<&t::ArtifactBody::signature_hex>("signatureHex"),
    };
};

namespace qm::collaboration::team {

namespace {

// Tag texts in the order of the variant's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<TeamMessage>> kKinds = {
    "rosterPresence",  "profilePatch",      "leaveNotice",   "rotation",         "pairwiseRekeyOffer",
    "pairwiseRekeyAccept", "projectAnnounce", "eventsPull",  "eventsBatch",      "artifactIndexPull",
    "artifactIndex",   "artifactBodyPull",  "artifactBody",
};

template <std::size_t I = 0>
std::expected<TeamMessage, std::string> decode_kind(std::size_t index, const core::JsonDecoder& d, const core::Json& v,
                                                    bool from_array) {
    if constexpr (I < std::variant_size_v<TeamMessage>) {
        if (index != I) return decode_kind<I + 1>(index, d, v, from_array);
        // Value-initialized, so a field that may be missing keeps its member default.
        std::variant_alternative_t<I, TeamMessage> out{};
        // An array has already lost its tag. An object still contains it, so "kind" is excepted
        // there and is not taken for a field of the record.
        core::JsonDecodeResult r = from_array ? core::decode_json_into(d, v, out)
                                              : core::decode_json_record_except(d, v, out, "kind");
        if (!r) return std::unexpected(r.error().text());
        return TeamMessage(std::in_place_index<I>, std::move(out));
    } else {
        // Ends the template recursion. decode_team_message does not get here, since its indexes
        // come from positions in the tag table, which is as long as the variant.
        return std::unexpected(std::string("unknown kind"));
    }
}

}  // namespace

// The table's size is taken from the variant: too many texts fail to compile, but too few leave
// empty ones without any error. A new kind must go into the same position in both.
std::string_view team_message_kind(const TeamMessage& message) { return kKinds[message.index()]; }

// The lambda spells out its reference return type because plain deduction would yield a copy, and
// the function would return a reference to a dead temporary. The result lives only as long as the
// message keeps its current alternative.
const std::string& team_message_signature(const TeamMessage& message) {
    return std::visit([](const auto& m) -> const std::string& { return m.signature_hex; }, message);
}

// The writable twin, so that a signature can be put into a message in place whatever its kind.
std::string& team_message_signature(TeamMessage& message) {
    return std::visit([](auto& m) -> std::string& { return m.signature_hex; }, message);
}

std::string write_artifact_version_header(const ArtifactVersionHeader& header) {
    return core::encode_json_text(header);
}

// LeaveNotice{"m","s"} first gives {"memberId":"m","signatureHex":"s"} and ends as
// {"kind":"leaveNotice","memberId":"m","signatureHex":"s"}.
std::string encode_team_message(const TeamMessage& message) {
    std::string fields = std::visit([](const auto& m) { return core::encode_json_text(m); }, message);
    // The record's own text is an object; "kind" goes in front of its fields.
    std::string out = "{\"kind\":";
    out += core::encode_json_text(std::string(team_message_kind(message)));
    // A record without fields encodes as "{}", two characters, and must not leave a comma before
    // the closing brace.
    if (fields.size() > 2) out += ',';
    // Copying from position 1 drops the record's opening brace, which the tag text has already
    // supplied, and keeps its closing one.
    out.append(fields, 1, std::string::npos);
    return out;
}

std::expected<TeamMessage, std::string> decode_team_message(std::string_view json) {
    if (!core::is_valid_utf8(json)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto parsed = core::parse_json_for_decoding(json);
    if (!parsed) return std::unexpected(parsed.error().text());
    core::JsonDecoder d(*parsed);
    const core::Json& v = parsed->value;
    // Gives the tag's position in the table, which is also its variant index. The comparison is
    // exact, so "LeaveNotice" does not match "leaveNotice".
    auto kind_index = [&](const core::Json& tag) -> std::expected<std::size_t, std::string> {
        if (!tag.is_string()) return std::unexpected(d.invalid_type(tag, "variant identifier").text());
        const auto& name = tag.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kKinds.size(); ++i)
            if (kKinds[i] == name) return i;
        return std::unexpected(d.unknown_variant(name, kKinds, tag).text());
    };
    if (v.is_array()) {
        // The tag followed by the kind's values in order.
        if (v.empty()) return std::unexpected(d.invalid_length(0, "tag and values", v).text());
        auto index = kind_index(v[0]);
        if (!index) return std::unexpected(index.error());
        // The values after the tag are copied into a new array so that they line up with the field
        // table from position 0. That array is not part of the parsed text, so it gets a fresh
        // decoder instead of d.
        core::Json rest = core::Json::array();
        for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
        return decode_kind(*index, core::JsonDecoder(), rest, true);
    }
    if (!v.is_object()) return std::unexpected(d.invalid_type(v, "internally tagged enum TeamMessage").text());
    const core::Json* tag = nullptr;
    // The loop goes on after the first "kind" so that a second one is found and refused, wherever
    // the two stand.
    for (const auto& [key, value] : core::json_object_members(v)) {
        if (key != "kind") continue;
        if (tag) return std::unexpected(d.duplicate_field("kind", value).text());
        tag = &value;
    }
    if (!tag) return std::unexpected(d.missing_field("kind", v).text());
    auto index = kind_index(*tag);
    if (!index) return std::unexpected(index.error());
    return decode_kind(*index, d, v, false);
}

// Newline-joined, with the port in decimal: ("m", "x", 0) gives "m\nx\n0". Order and separator are
// part of the signed text, so changing either makes signatures from differently built devices stop
// matching.
std::string presence_digest(std::string_view member_id, std::string_view last_seen_at, std::uint16_t listen_port) {
    return std::string(member_id) + "\n" + std::string(last_seen_at) + "\n" + std::to_string(listen_port);
}

// The accepting side's key comes first and the offer's second. Because both are in the text, a
// signature over it ties the acceptance to that one offer.
std::string rekey_accept_digest(std::string_view accept_key_b64, std::string_view offer_key_b64) {
    return std::string(accept_key_b64) + "\n" + std::string(offer_key_b64);
}

std::string project_announce_digest(std::string_view team_project_id, std::string_view display_name) {
    return std::string(team_project_id) + "\n" + std::string(display_name);
}

}  // namespace qm::collaboration::team
