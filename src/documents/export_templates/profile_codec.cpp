// The JSON form of the stored profile: record declarations for the codec in
// core, plus the few shapes the codec has no policy for (the one-key line
// spacing object, arrays of exactly five, switches written only when on).
#include "documents/export_templates/profile.h"

#include "foundation/core/json_codec.h"

namespace qm::export_templates {
namespace {

// Teaches the core JSON codec the shape of the stored profile, then offers four thin functions
// that read and write it. The codec finds its instructions through template specialisations in its
// own namespace: tables of names for enums, tables of fields for records, and hand-written codecs
// for five-element arrays and line spacing. A hand-written codec has three paths, decoding from a
// value, encoding to a value and writing text directly, and the last two must produce the same
// JSON. Failures travel back as return values and become plain strings in the two reading
// functions at the end.
template <class T, std::size_t N>
struct FixedArrayCodec {
    // Checks type and length first, then decodes the elements straight into the caller's array. A
    // failure halfway leaves the earlier elements already overwritten, so out is meaningful only
    // on success. The messages name 5, which is the size used by the three specialisations below.
    static core::JsonDecodeResult decode(const core::JsonDecoder& d, const core::Json& v, std::array<T, N>& out) {
        if (!v.is_array()) return std::unexpected(d.invalid_type(v, "an array of length 5"));
        // Taken by reference to avoid copying the elements; the is_array test above must come
        // first, since this asks for the array type outright.
        const auto& arr = v.get_ref<const core::Json::array_t&>();
        // Too few names the length wanted; too many, as for any sequence of
        // fixed length, says fewer were expected.
        if (arr.size() < N) return std::unexpected(d.invalid_length(arr.size(), "an array of length 5", v));
        // Four elements stop at the check above and six stop here, so the loop below can index
        // both arrays up to N without further tests.
        if (arr.size() > N) return std::unexpected(d.invalid_length(arr.size(), "fewer elements in array", v));
        for (std::size_t i = 0; i < N; ++i)
            if (auto r = core::decode_json_into(d, arr[i], out[i]); !r) return r;
        return {};
    }
    static void encode(const std::array<T, N>& v, core::Json& out) {
        // Replaces whatever out held before, so the elements appended next are the whole array.
        out = core::Json::array();
        for (const T& item : v) out.push_back(core::encode_json(item));
    }
    // Appends to out without clearing it, because the text written so far by the enclosing record
    // is already there.
    static void write(std::string& out, const std::array<T, N>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < N; ++i) {
            // The comma goes before each element but the first, so five elements get four commas
            // and none trails.
            if (i > 0) out.push_back(',');
            out += core::encode_json_text(v[i]);
        }
        out.push_back(']');
    }
};

// A switch that is left out of the text while it is off.
template <auto Member>
bool flag_is_off(const void* record) {
    using P = core::json_detail::MemberPointer<decltype(Member)>;
    // The field table holds untyped function pointers, so the record arrives as void. The cast is
    // valid only for the record type that owns Member, which is why the type is derived from
    // Member itself. Off counts as "none" and makes the codec skip the key.
    return !(static_cast<const typename P::Record*>(record)->*Member);
}
// Builds a field entry for a bool that is written only when true. The two options belong together:
// skipping the key on writing needs the default on reading, or a profile saved with the switch off
// could not be read again.
template <auto Member>
constexpr core::JsonFieldInfo flag_field(std::string_view key) {
    core::JsonFieldInfo f = core::json_field<Member>(key, {.use_default = true, .skip_if_none = true});
    // Must follow the json_field call, as it replaces the emptiness test of that entry; a bool has
    // no empty state of its own, so false takes that part.
    f.is_none = &flag_is_off<Member>;
    return f;
}

}  // namespace
}  // namespace qm::export_templates

namespace qm::core {

using namespace qm::export_templates;

// These spellings are the stored format. Renaming one would make profiles already saved with the
// old name unreadable, and a new enumerator needs an entry here before it can be stored.
template <>
struct JsonEnum<Alignment> {
    static constexpr JsonVariant variants[] = {{Alignment::Left, "Left"},
                                               {Alignment::Center, "Center"},
                                               {Alignment::Right, "Right"},
                                               {Alignment::Justify, "Justify"}};
};

// Lower case, unlike the alignment names. Keep these in step with field_source_name below, which
// spells the same three words by hand.
template <>
struct JsonEnum<FieldSource> {
    static constexpr JsonVariant variants[] = {
        {FieldSource::Extracted, "extracted"}, {FieldSource::Inferred, "inferred"}, {FieldSource::Fallback, "fallback"}};
};

// {"Multiple": n} or {"Exact": n}, nothing else.
template <>
struct JsonCodec<LineSpacing> {
    // The single key selects the rule and its value becomes the number, so {"Exact": 560} gives
    // rule Exact with value 560. The checks run from the outside in: object, one member, known
    // key, then the number.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, LineSpacing& out) {
        static constexpr std::string_view kinds[] = {"Multiple", "Exact"};
        if (!v.is_object()) return std::unexpected(d.invalid_type(v, "enum LineSpacing"));
        const auto& members = json_object_members(v);
        // Refuses an empty object as well as one with two keys, and so guards the front() call
        // below, which needs at least one member.
        if (members.size() != 1) return std::unexpected(d.invalid_value(v, "map with a single key"));
        const auto& [kind, value] = members.front();
        // The match is case-sensitive: "exact" falls through to the error, which is handed the
        // list of accepted kinds.
        if (kind == "Multiple") {
            out.rule = LineSpacing::Rule::Multiple;
        } else if (kind == "Exact") {
            out.rule = LineSpacing::Rule::Exact;
        } else {
            return std::unexpected(d.unknown_variant(kind, kinds, v));
        }
        // The rule has already been stored at this point, so a bad number leaves out half changed;
        // callers must look at the result first.
        return decode_json_into(d, value, out.value);
    }
    static void encode(const LineSpacing& v, Json& out) {
        out = Json::object();
        // A rule other than Multiple is written as Exact. The write function below makes the same
        // choice, and the two must change together.
        out[v.rule == LineSpacing::Rule::Multiple ? "Multiple" : "Exact"] = v.value;
    }
    static void write(std::string& out, const LineSpacing& v) {
        // Spells out the braces and the key by hand, so a value of 560 under Exact appends
        // {"Exact":560} with no spaces, matching the compact form.
        out += v.rule == LineSpacing::Rule::Multiple ? "{\"Multiple\":" : "{\"Exact\":";
        append_json_unsigned(out, v.value);
        out.push_back('}');
    }
};

// Explicit specialisations have to be declared before anything that would instantiate them, so the
// array codecs stand ahead of the records that hold such arrays.
template <>
struct JsonCodec<std::array<StoredRoleStyle, 5>> : FixedArrayCodec<StoredRoleStyle, 5> {};
template <>
struct JsonCodec<std::array<StoredParagraphSpacing, 5>> : FixedArrayCodec<StoredParagraphSpacing, 5> {};
template <>
struct JsonCodec<std::array<std::string, 5>> : FixedArrayCodec<std::string, 5> {};

// StoredRoleStyle is an alias, so this describes exports::RoleStyle itself, and a second
// JsonRecord for that type would clash. The strings are the stored keys: a member can be renamed
// in C++ as long as its string stays the same.
template <>
struct JsonRecord<StoredRoleStyle> {
    static constexpr std::string_view name = "StoredRoleStyle";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredRoleStyle::east_asia>("east_asia"), json_field<&StoredRoleStyle::ascii>("ascii"),
        json_field<&StoredRoleStyle::half_point>("half_point"), json_field<&StoredRoleStyle::bold>("bold"),
        json_field<&StoredRoleStyle::alignment>("alignment")};
};

// No field carries options here, so a spacing object that lacks one of the four keys is refused
// and is not filled with a default.
template <>
struct JsonRecord<StoredParagraphSpacing> {
    static constexpr std::string_view name = "StoredParagraphSpacing";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredParagraphSpacing::before>("before"), json_field<&StoredParagraphSpacing::after>("after"),
        json_field<&StoredParagraphSpacing::line>("line"), json_field<&StoredParagraphSpacing::keep_next>("keep_next")};
};

template <>
struct JsonRecord<StoredPageNumberStyle> {
    static constexpr std::string_view name = "StoredPageNumberStyle";
    static constexpr JsonFieldInfo fields[] = {json_field<&StoredPageNumberStyle::before_page>("before_page"),
                                               json_field<&StoredPageNumberStyle::after_page>("after_page"),
                                               json_field<&StoredPageNumberStyle::before_total>("before_total"),
                                               json_field<&StoredPageNumberStyle::after_total>("after_total"),
                                               json_field<&StoredPageNumberStyle::include_total>("include_total")};
};

// Unlike a role style, this one carries its own colour; the colours of the five roles are kept
// apart in StoredPresentationColors.
template <>
struct JsonRecord<StoredPresentationTextStyle> {
    static constexpr std::string_view name = "StoredPresentationTextStyle";
    static constexpr JsonFieldInfo fields[] = {json_field<&StoredPresentationTextStyle::east_asia>("east_asia"),
                                               json_field<&StoredPresentationTextStyle::ascii>("ascii"),
                                               json_field<&StoredPresentationTextStyle::half_point>("half_point"),
                                               json_field<&StoredPresentationTextStyle::bold>("bold"),
                                               json_field<&StoredPresentationTextStyle::color>("color"),
                                               json_field<&StoredPresentationTextStyle::alignment>("alignment")};
};

template <>
struct JsonRecord<StoredPresentationNumberingLevel> {
    static constexpr std::string_view name = "StoredPresentationNumberingLevel";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredPresentationNumberingLevel::level>("level"),
        json_field<&StoredPresentationNumberingLevel::prefix_template>("prefix_template")};
};

// Used for the six borders of a table. The quote block does not nest this record but spells its
// border out in keys of its own.
template <>
struct JsonRecord<StoredPresentationBorder> {
    static constexpr std::string_view name = "StoredPresentationBorder";
    static constexpr JsonFieldInfo fields[] = {json_field<&StoredPresentationBorder::val>("val"),
                                               json_field<&StoredPresentationBorder::width>("width"),
                                               json_field<&StoredPresentationBorder::color>("color")};
};

// The text style is nested as an object under "text", so each contents level carries its full font
// settings.
template <>
struct JsonRecord<StoredPresentationTocLevel> {
    static constexpr std::string_view name = "StoredPresentationTocLevel";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredPresentationTocLevel::indent>("indent"),
        json_field<&StoredPresentationTocLevel::right_tab_position>("right_tab_position"),
        json_field<&StoredPresentationTocLevel::right_tab_leader>("right_tab_leader"),
        json_field<&StoredPresentationTocLevel::text>("text")};
};

// Goes through the fixed array codec, so exactly five colours are required, in the order title,
// h1, h2, h3, body that presentation_from_profile relies on.
template <>
struct JsonRecord<StoredPresentationColors> {
    static constexpr std::string_view name = "StoredPresentationColors";
    static constexpr JsonFieldInfo fields[] = {json_field<&StoredPresentationColors::roles>("roles")};
};

// A list of free length. An empty one still counts as a present block, and
// presentation_from_profile will then hand the writer an empty learned list.
template <>
struct JsonRecord<StoredPresentationNumbering> {
    static constexpr std::string_view name = "StoredPresentationNumbering";
    static constexpr JsonFieldInfo fields[] = {json_field<&StoredPresentationNumbering::levels>("levels")};
};

// The eight keys are required even though the struct gives line_spacing a default of 240; that
// default serves objects built in C++, not reading.
template <>
struct JsonRecord<StoredPresentationQuote> {
    static constexpr std::string_view name = "StoredPresentationQuote";
    static constexpr JsonFieldInfo fields[] = {json_field<&StoredPresentationQuote::border_sides>("border_sides"),
                                               json_field<&StoredPresentationQuote::border_val>("border_val"),
                                               json_field<&StoredPresentationQuote::border_width>("border_width"),
                                               json_field<&StoredPresentationQuote::border_color>("border_color"),
                                               json_field<&StoredPresentationQuote::fill>("fill"),
                                               json_field<&StoredPresentationQuote::left_indent>("left_indent"),
                                               json_field<&StoredPresentationQuote::right_indent>("right_indent"),
                                               json_field<&StoredPresentationQuote::line_spacing>("line_spacing")};
};

// border_kind is carried through the JSON, but the rendered look comes from the six borders, so
// changing the kind alone does not alter the style built from the profile.
template <>
struct JsonRecord<StoredPresentationTable> {
    static constexpr std::string_view name = "StoredPresentationTable";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredPresentationTable::border_kind>("border_kind"),
        json_field<&StoredPresentationTable::top>("top"),
        json_field<&StoredPresentationTable::left>("left"),
        json_field<&StoredPresentationTable::bottom>("bottom"),
        json_field<&StoredPresentationTable::right>("right"),
        json_field<&StoredPresentationTable::inside_horizontal>("inside_horizontal"),
        json_field<&StoredPresentationTable::inside_vertical>("inside_vertical"),
        json_field<&StoredPresentationTable::header_fill>("header_fill"),
        json_field<&StoredPresentationTable::repeat_header>("repeat_header"),
        json_field<&StoredPresentationTable::width_value>("width_value"),
        json_field<&StoredPresentationTable::width_type>("width_type")};
};

// A contents block with enabled set to false must still bring its levels and styles; the switch
// does not relax the other keys.
template <>
struct JsonRecord<StoredPresentationToc> {
    static constexpr std::string_view name = "StoredPresentationToc";
    static constexpr JsonFieldInfo fields[] = {json_field<&StoredPresentationToc::enabled>("enabled"),
                                               json_field<&StoredPresentationToc::from_level>("from_level"),
                                               json_field<&StoredPresentationToc::to_level>("to_level"),
                                               json_field<&StoredPresentationToc::placeholder>("placeholder"),
                                               json_field<&StoredPresentationToc::toc1>("toc1"),
                                               json_field<&StoredPresentationToc::toc2>("toc2")};
};

// The text styles of header and footer are not here but in header_text and footer_text of the
// enclosing record, so they can be absent while this block is present.
template <>
struct JsonRecord<StoredPresentationHeaderFooter> {
    static constexpr std::string_view name = "StoredPresentationHeaderFooter";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredPresentationHeaderFooter::header_present>("header_present"),
        json_field<&StoredPresentationHeaderFooter::footer_present>("footer_present"),
        json_field<&StoredPresentationHeaderFooter::running_header>("running_header"),
        json_field<&StoredPresentationHeaderFooter::border_color>("border_color")};
};

// section_count is stored as given. The limit of 1 to 3 is applied later, in
// presentation_from_profile, so a stored 9 is written back as 9 but handed to the writer as 3.
template <>
struct JsonRecord<StoredPresentationSectionsCover> {
    static constexpr std::string_view name = "StoredPresentationSectionsCover";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredPresentationSectionsCover::section_count>("section_count"),
        json_field<&StoredPresentationSectionsCover::cover_enabled>("cover_enabled"),
        json_field<&StoredPresentationSectionsCover::cover_title>("cover_title"),
        json_field<&StoredPresentationSectionsCover::cover_subtitle>("cover_subtitle"),
        json_field<&StoredPresentationSectionsCover::cover_metadata_label>("cover_metadata_label"),
        json_field<&StoredPresentationSectionsCover::cover_metadata_value>("cover_metadata_value")};
};

// Flat keys for what the writer holds as two arrays of three; presentation_from_profile gathers
// them in the order h1, h2, h3.
template <>
struct JsonRecord<StoredPresentationHeadingPagination> {
    static constexpr std::string_view name = "StoredPresentationHeadingPagination";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredPresentationHeadingPagination::h1_keep_next>("h1_keep_next"),
        json_field<&StoredPresentationHeadingPagination::h2_keep_next>("h2_keep_next"),
        json_field<&StoredPresentationHeadingPagination::h3_keep_next>("h3_keep_next"),
        json_field<&StoredPresentationHeadingPagination::h1_keep_lines>("h1_keep_lines"),
        json_field<&StoredPresentationHeadingPagination::h2_keep_lines>("h2_keep_lines"),
        json_field<&StoredPresentationHeadingPagination::h3_keep_lines>("h3_keep_lines")};
};

// The wrapper shows in the JSON as "caption":{"text":{...}}, whereas quote_label and its
// neighbours hold the text style directly.
template <>
struct JsonRecord<StoredPresentationCaption> {
    static constexpr std::string_view name = "StoredPresentationCaption";
    static constexpr JsonFieldInfo fields[] = {json_field<&StoredPresentationCaption::text>("text")};
};

template <>
struct JsonRecord<StoredPresentationProfile> {
    static constexpr std::string_view name = "StoredPresentationProfile";
    // Shared by the fourteen members so that an unset one is left out and its absence is accepted
    // on reading. An empty object therefore reads as a presentation with nothing set, which is not
    // the same as none: presentation_from_profile answers it with the plain built-in style instead
    // of no style.
    static constexpr JsonFieldOptions kMember{.use_default = true, .skip_if_none = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredPresentationProfile::colors>("colors", kMember),
        json_field<&StoredPresentationProfile::numbering>("numbering", kMember),
        json_field<&StoredPresentationProfile::quote>("quote", kMember),
        json_field<&StoredPresentationProfile::table>("table", kMember),
        json_field<&StoredPresentationProfile::toc>("toc", kMember),
        json_field<&StoredPresentationProfile::header_footer>("header_footer", kMember),
        json_field<&StoredPresentationProfile::sections_cover>("sections_cover", kMember),
        json_field<&StoredPresentationProfile::heading_pagination>("heading_pagination", kMember),
        json_field<&StoredPresentationProfile::caption>("caption", kMember),
        json_field<&StoredPresentationProfile::quote_label>("quote_label", kMember),
        json_field<&StoredPresentationProfile::quote_body>("quote_body", kMember),
        json_field<&StoredPresentationProfile::header_text>("header_text", kMember),
        json_field<&StoredPresentationProfile::footer_text>("footer_text", kMember),
        json_field<&StoredPresentationProfile::table_text>("table_text", kMember)};
};

// Both maps may be missing on reading, but without skip_if_none an empty map is still written. The
// maps are ordered by key, so equal metadata gives the same text whatever the order of insertion.
template <>
struct JsonRecord<StoredLearningMetadata> {
    static constexpr std::string_view name = "StoredLearningMetadata";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredLearningMetadata::sources>("sources", {.use_default = true}),
        json_field<&StoredLearningMetadata::sample_counts>("sample_counts", {.use_default = true})};
};

template <>
struct JsonRecord<StoredStyleProfile> {
    static constexpr std::string_view name = "StoredStyleProfile";
    // A missing schema_version keeps the struct's initial value of 1, yet the key is written even
    // when it is 1. page_number is optional too but has no skip option, so unlike presentation and
    // learning it is not dropped when unset. The four switches at the end use flag_field, so a
    // profile with them off contains none of their keys.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StoredStyleProfile::schema_version>("schema_version", {.use_default = true}),
        json_field<&StoredStyleProfile::page_width>("page_width"),
        json_field<&StoredStyleProfile::page_height>("page_height"),
        json_field<&StoredStyleProfile::margin_top>("margin_top"),
        json_field<&StoredStyleProfile::margin_right>("margin_right"),
        json_field<&StoredStyleProfile::margin_bottom>("margin_bottom"),
        json_field<&StoredStyleProfile::margin_left>("margin_left"),
        json_field<&StoredStyleProfile::roles>("roles"),
        json_field<&StoredStyleProfile::paragraph_spacing>("paragraph_spacing"),
        json_field<&StoredStyleProfile::body_line_spacing>("body_line_spacing"),
        json_field<&StoredStyleProfile::first_line_indent_chars>("first_line_indent_chars"),
        json_field<&StoredStyleProfile::body_alignment>("body_alignment"),
        json_field<&StoredStyleProfile::page_number>("page_number"),
        json_field<&StoredStyleProfile::has_trusted_header>("has_trusted_header"),
        json_field<&StoredStyleProfile::presentation>("presentation", {.use_default = true, .skip_if_none = true}),
        json_field<&StoredStyleProfile::learning>("learning", {.use_default = true, .skip_if_none = true}),
        flag_field<&StoredStyleProfile::promote_leading_heading_to_title>("promote_leading_heading_to_title"),
        flag_field<&StoredStyleProfile::indent_first_line_by_role_size>("indent_first_line_by_role_size"),
        flag_field<&StoredStyleProfile::merge_leading_summary_phrase>("merge_leading_summary_phrase"),
        flag_field<&StoredStyleProfile::court_closing_layout>("court_closing_layout")};
};

}  // namespace qm::core

namespace qm::export_templates {

// The returned views point at string literals and stay valid for the life of the program.
std::string_view field_source_name(FieldSource source) {
    switch (source) {
        case FieldSource::Extracted: return "extracted";
        case FieldSource::Inferred: return "inferred";
        case FieldSource::Fallback: return "fallback";
    }
    // Reached only by a value outside the three enumerators, for example one made by a cast.
    // Having no default label above lets compilers warn when a new enumerator is not handled.
    return "fallback";
}

// Produces the text directly through the write functions, without building a JSON value first.
std::string style_profile_to_json(const StoredStyleProfile& profile) { return core::encode_json_text(profile); }

// Takes the encode path, so a change to one of the hand-written codecs must be made in both encode
// and write to keep this equal to the text form.
core::Json style_profile_json_value(const StoredStyleProfile& profile) { return core::encode_json(profile); }

// Reading the text and checking the profile happen in one call, so broken JSON and a wrong field
// come back through the same error string.
std::expected<StoredStyleProfile, std::string> parse_style_profile(std::string_view text) {
    auto parsed = core::decode_json_text<StoredStyleProfile>(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    // The dereferenced result is an lvalue, so without the move the strings and maps of the
    // profile would be copied.
    return std::move(*parsed);
}

// Uses the same record tables as parse_style_profile, so a new field added there is picked up by
// both ways of reading.
std::expected<StoredStyleProfile, std::string> style_profile_from_json_value(const core::Json& value) {
    auto parsed = core::decode_json<StoredStyleProfile>(value);
    if (!parsed) return std::unexpected(parsed.error().text());
    return std::move(*parsed);
}

}  // namespace qm::export_templates
