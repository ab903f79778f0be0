/*
 * Converts small case records between JSON and C++ structs along two paths. Strict records are
 * described by the JsonRecord field tables in qm::core, and the thin parse, from_json and to_json
 * wrappers further down hand those records to the shared decoder and encoder. RawGroupOutput has
 * no table: the lenient helpers read it by hand, level by level, and a matching writer emits it.
 * The law outline focus combines both, with its own array reading and a table for objects. Errors
 * travel up as text in std::expected, and the first one ends the reading.
 */
#include "case/case_domain/small_records.h"

#include <fmt/format.h>

#include "foundation/core/error.h"
#include "case/case_domain/record_decode.h"
#include "foundation/core/json_codec.h"

namespace cd = qm::case_domain;

namespace qm::core {

// Expands to a JsonRecord specialisation, so it must be used inside the namespace of that
// template. The field list is variadic because its commas would otherwise split it into separate
// macro arguments. Field order matters: an array is read by position, so ["t","k"] fills a
// PendingActionRef in table order. The name shows up in errors such as "struct GroupEvidence with
// 3 elements".
#define QM_RECORD(Type, Name, ...)                               \
    template <>                                                  \
    struct JsonRecord<cd::Type> {                                \
        static constexpr std::string_view name = Name;           \
        static constexpr JsonFieldInfo fields[] = {__VA_ARGS__}; \
    }

QM_RECORD(GroupEvidence, "GroupEvidence", json_field<&cd::GroupEvidence::member>("member"),
          json_field<&cd::GroupEvidence::kind>("kind"), json_field<&cd::GroupEvidence::quote>("quote"));
// A field without options is required even where the struct has a default: leaving out
// orderUnconfirmed fails although order_unconfirmed starts as false. Only verifiedSessionTitle may
// be absent, because its member is a std::optional.
QM_RECORD(ImageGroupDraft, "ImageGroupDraft", json_field<&cd::ImageGroupDraft::group_id>("groupId"),
          json_field<&cd::ImageGroupDraft::title>("title"), json_field<&cd::ImageGroupDraft::members>("members"),
          json_field<&cd::ImageGroupDraft::member_shas>("memberShas"),
          json_field<&cd::ImageGroupDraft::category_code>("categoryCode"),
          json_field<&cd::ImageGroupDraft::reason>("reason"), json_field<&cd::ImageGroupDraft::evidence>("evidence"),
          json_field<&cd::ImageGroupDraft::order_reason>("orderReason"),
          json_field<&cd::ImageGroupDraft::order_unconfirmed>("orderUnconfirmed"),
          json_field<&cd::ImageGroupDraft::source>("source"),
          json_field<&cd::ImageGroupDraft::verified_session_title>("verifiedSessionTitle"));
// The version member is a uint32_t, so -1 is refused as an invalid value instead of wrapping
// round.
QM_RECORD(NumberStore, "NumberStore", json_field<&cd::NumberStore::version>("version"),
          json_field<&cd::NumberStore::assignments>("assignments"));
// With skip_if_none an empty optional leaves its key out on writing. A link read with
// "snippet":null therefore comes back out with only title and url.
QM_RECORD(ToolExecutionPublicLink, "ToolExecutionPublicLink", json_field<&cd::ToolExecutionPublicLink::title>("title"),
          json_field<&cd::ToolExecutionPublicLink::url>("url"),
          json_field<&cd::ToolExecutionPublicLink::snippet>("snippet", {.skip_if_none = true}),
          json_field<&cd::ToolExecutionPublicLink::published_at>("published_at", {.skip_if_none = true}));
// Only law and article are required. non_current is an optional bool, so an explicit false stays
// distinct from a hit that does not say.
QM_RECORD(ToolExecutionLawHit, "ToolExecutionLawHit", json_field<&cd::ToolExecutionLawHit::law>("law"),
          json_field<&cd::ToolExecutionLawHit::article>("article"),
          json_field<&cd::ToolExecutionLawHit::version>("version", {.skip_if_none = true}),
          json_field<&cd::ToolExecutionLawHit::regulation_id>("regulation_id", {.skip_if_none = true}),
          json_field<&cd::ToolExecutionLawHit::non_current>("non_current", {.skip_if_none = true}),
          json_field<&cd::ToolExecutionLawHit::excerpt>("excerpt", {.skip_if_none = true}),
          json_field<&cd::ToolExecutionLawHit::effective_date>("effective_date", {.skip_if_none = true}),
          json_field<&cd::ToolExecutionLawHit::validity>("validity", {.skip_if_none = true}),
          json_field<&cd::ToolExecutionLawHit::verdict>("verdict", {.skip_if_none = true}));
QM_RECORD(Attachment, "Attachment", json_field<&cd::Attachment::id>("id"), json_field<&cd::Attachment::url>("url"));
// Written out in full because QM_RECORD has no place for a policy.
template <>
struct JsonRecord<cd::ReviewBinding> {
    static constexpr std::string_view name = "ReviewBinding";
    // An extra key such as "note" makes the decode fail here, while PendingActionRef, built by the
    // macro, passes over one.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {json_field<&cd::ReviewBinding::path>("path"),
                                               json_field<&cd::ReviewBinding::file_hash>("fileHash")};
};
QM_RECORD(PendingActionRef, "PendingActionRef", json_field<&cd::PendingActionRef::task_id>("task_id"),
          json_field<&cd::PendingActionRef::action_kind>("action_kind"));
// use_default covers an absent articleSuffix, which becomes the empty string. It does not cover
// null, which still fails as an invalid type.
QM_RECORD(LawOutlineFocus, "LawOutlineFocus", json_field<&cd::LawOutlineFocus::article_number>("articleNumber"),
          json_field<&cd::LawOutlineFocus::article_suffix>("articleSuffix", {.use_default = true}));

#undef QM_RECORD

}  // namespace qm::core

namespace qm::case_domain {
namespace {

using detail::decode_record;
using detail::decode_record_text;

// Supplies the type word for the hand-written error messages. The last return is a fallback, so a
// kind not tested above it is also called a map.
std::string type_name(const core::Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "sequence";
    return "map";
}

using Fields = std::vector<std::pair<std::string_view, const core::Json*>>;

// The values of a lenient record by key (object) or position (array).
std::expected<Fields, std::string> lenient_fields(const core::Json& v, std::initializer_list<std::string_view> keys,
                                                  std::string_view record) {
    // Holds one entry per requested key, in the order of keys, which lets callers use fixed
    // indexes such as f[6]. The entries point into v, so v must outlive them.
    Fields out;
    size_t i = 0;
    for (auto k : keys) {
        // A null pointer means absent. A JSON null that is present gives a real pointer instead
        // and later fails the type check of its field.
        const core::Json* value = nullptr;
        if (v.is_object()) {
            auto it = v.find(std::string(k));
            if (it != v.end()) value = &*it;
        } else if (v.is_array()) {
            // A short array leaves its later fields absent, and surplus elements are not looked
            // at: ["a"] read as RawEvidence sets member to "a" and leaves kind and quote empty.
            if (i < v.size()) value = &v[i];
        } else {
            // The type test sits inside the loop, so a scalar or null is refused at the first key;
            // an empty key list would let it through.
            return std::unexpected(fmt::format("invalid type: {}, expected struct {}", type_name(v), record));
        }
        out.emplace_back(k, value);
        ++i;
    }
    return out;
}

// An absent value leaves out untouched, so the caller's fresh empty string is the default.
std::expected<void, std::string> lenient_text(const core::Json* v, std::string& out) {
    if (!v) return {};
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*v)));
    out = v->get<std::string>();
    return {};
}

// Appends to out without clearing it. Leniency covers only the list as a whole: each element is
// passed by address, so it can't count as absent, and a null element fails.
std::expected<void, std::string> lenient_texts(const core::Json* v, std::vector<std::string>& out) {
    if (!v) return {};
    if (!v->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_name(*v)));
    for (const auto& e : *v) {
        std::string s;
        QM_TRY(lenient_text(&e, s));
        out.push_back(std::move(s));
    }
    return {};
}

std::expected<RawEvidence, std::string> raw_evidence_from(const core::Json& v) {
    // The indexes below follow this key list, so the two must change together.
    auto f = QM_TRY(lenient_fields(v, {"member", "kind", "quote"}, "RawEvidence"));
    RawEvidence e;
    QM_TRY(lenient_text(f[0].second, e.member));
    QM_TRY(lenient_text(f[1].second, e.kind));
    QM_TRY(lenient_text(f[2].second, e.quote));
    return e;
}

std::expected<RawGroup, std::string> raw_group_from(const core::Json& v) {
    // The key order is also the position in the array form, so reordering it changes which arrays
    // are accepted and shifts the indexes below.
    auto f = QM_TRY(lenient_fields(
        v, {"members", "title", "categoryCode", "orderBasis", "orderReason", "uncertainReason", "evidence"}, "RawGroup"));
    RawGroup g;
    QM_TRY(lenient_texts(f[0].second, g.members));
    QM_TRY(lenient_text(f[1].second, g.title));
    QM_TRY(lenient_text(f[2].second, g.category_code));
    QM_TRY(lenient_text(f[3].second, g.order_basis));
    QM_TRY(lenient_text(f[4].second, g.order_reason));
    QM_TRY(lenient_text(f[5].second, g.uncertain_reason));
    // Absent evidence leaves the vector empty, but a null or one bad item fails the whole group.
    if (const auto* ev = f[6].second) {
        if (!ev->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_name(*ev)));
        for (const auto& e : *ev) g.evidence.push_back(QM_TRY(raw_evidence_from(e)));
    }
    return g;
}

}  // namespace

// One bad value at any depth fails the whole output, with no partial result: for
// {"groups":[{"title":null}]} the error climbs from lenient_text through raw_group_from to here.
// Unknown keys are ignored because only the listed ones are looked up.
std::expected<RawGroupOutput, std::string> raw_group_output_from_json(const core::Json& v) {
    auto f = QM_TRY(lenient_fields(v, {"groups", "note"}, "RawGroupOutput"));
    RawGroupOutput out;
    if (const auto* groups = f[0].second) {
        if (!groups->is_array())
            return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_name(*groups)));
        for (const auto& g : *groups) out.groups.push_back(QM_TRY(raw_group_from(g)));
    }
    QM_TRY(lenient_text(f[1].second, out.note));
    return out;
}

core::Json raw_group_output_to_json(const RawGroupOutput& o) {
    // Starting from array() makes an output without groups write [] and not null, which
    // raw_group_output_from_json would refuse.
    core::Json groups = core::Json::array();
    for (const auto& g : o.groups) {
        // Empty texts and lists are written too. The keys must match those listed in
        // raw_group_from, or a written value would read back as absent.
        core::Json j = core::Json::object();
        j["members"] = g.members;
        j["title"] = g.title;
        j["categoryCode"] = g.category_code;
        j["orderBasis"] = g.order_basis;
        j["orderReason"] = g.order_reason;
        j["uncertainReason"] = g.uncertain_reason;
        core::Json ev = core::Json::array();
        for (const auto& e : g.evidence) ev.push_back(core::Json{{"member", e.member}, {"kind", e.kind}, {"quote", e.quote}});
        j["evidence"] = std::move(ev);
        groups.push_back(std::move(j));
    }
    core::Json out = core::Json::object();
    out["groups"] = std::move(groups);
    out["note"] = o.note;
    return out;
}

std::expected<ImageGroupDraft, std::string> parse_image_group_draft(std::string_view text) {
    return decode_record_text<ImageGroupDraft>(text);
}
std::expected<GroupEvidence, std::string> parse_group_evidence(std::string_view text) {
    return decode_record_text<GroupEvidence>(text);
}
std::expected<NumberStore, std::string> parse_number_store(std::string_view text) {
    return decode_record_text<NumberStore>(text);
}
core::Json image_group_draft_to_json(const ImageGroupDraft& d) { return core::encode_json(d); }
core::Json number_store_to_json(const NumberStore& s) { return core::encode_json(s); }

// Decoding from the text lets a repeated key be noticed: two "title" keys fail as a duplicate
// field.
std::expected<ToolExecutionPublicLink, std::string> parse_public_link(std::string_view text) {
    return decode_record_text<ToolExecutionPublicLink>(text);
}
std::expected<ToolExecutionLawHit, std::string> parse_law_hit(std::string_view text) {
    return decode_record_text<ToolExecutionLawHit>(text);
}
// The array form needs exactly two elements: ["t"] fails with "invalid length 1" and a third
// element with "trailing characters".
std::expected<PendingActionRef, std::string> parse_pending_action(std::string_view text) {
    return decode_record_text<PendingActionRef>(text);
}
std::expected<Attachment, std::string> attachment_from_json(const core::Json& v) {
    return decode_record<Attachment>(v);
}
std::expected<ReviewBinding, std::string> review_binding_from_json(const core::Json& v) {
    return decode_record<ReviewBinding>(v);
}

// The outer expected carries failure and the inner optional carries absence, so callers must test
// both before using the focus.
std::expected<std::optional<LawOutlineFocus>, std::string> law_outline_focus_from_json(const core::Json* v) {
    if (!v || v->is_null()) return std::optional<LawOutlineFocus>{};
    // The array form is read by hand and takes one or two texts: ["12"] gives article_number "12"
    // and an empty suffix.
    if (v->is_array()) {
        // An empty array is an error and not an absent focus, since the article number has no
        // default.
        if (v->empty()) return std::unexpected(std::string("invalid length 0, expected struct LawOutlineFocus with 2 elements"));
        if (v->size() > 2)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v->size()));
        LawOutlineFocus f;
        // The size checks above leave i as 0 or 1, so the conditional below picks the number first
        // and the suffix second.
        for (size_t i = 0; i < v->size(); ++i) {
            const auto& e = (*v)[i];
            if (!e.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(e)));
            (i == 0 ? f.article_number : f.article_suffix) = e.get<std::string>();
        }
        return std::optional<LawOutlineFocus>{std::move(f)};
    }
    // Stops scalars here, so only objects reach the table-driven decoder.
    if (!v->is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct LawOutlineFocus", type_name(*v)));
    }
    // Extra keys in an object are passed over, and a missing suffix becomes empty through the
    // field table.
    auto f = decode_record<LawOutlineFocus>(*v);
    if (!f) return std::unexpected(f.error());
    return std::optional<LawOutlineFocus>{std::move(*f)};
}

core::Json public_link_to_json(const ToolExecutionPublicLink& l) { return core::encode_json(l); }
core::Json law_hit_to_json(const ToolExecutionLawHit& h) { return core::encode_json(h); }
core::Json review_binding_to_json(const ReviewBinding& b) { return core::encode_json(b); }
core::Json pending_action_to_json(const PendingActionRef& p) { return core::encode_json(p); }

}  // namespace qm::case_domain
