/*
 * Maps a design family's JSON form onto the plain structs of the header and gives lookups by name
 * on the result. The tables pair each JSON key with a struct member, or each enum value with its
 * spelling, and parse_design_family hands the text to the codec, which walks them from DesignSpec
 * inwards. Values are read as they stand: sizes are not range-checked, and font and colour role
 * names are not resolved here. A caller turns a name into its entry through style, font or color
 * and must handle null.
 */
#include "documents/export_design/design_family.h"

#include "foundation/core/json_codec.h"

namespace qm::core {

using namespace qm::export_design;

// The language wants a specialisation declared before the first use that would instantiate it, so
// the nested records come ahead of the records that hold them, down to DesignSpec at the end. Keep
// that order when adding one. They sit in qm::core because they specialise templates of that
// namespace, and the using directive above lets them name the design types without a prefix.
template <>
struct JsonRecord<PageSpec> {
    static constexpr std::string_view name = "PageSpec";
    // The key is written out apart from the member pointer, so renaming a member leaves the
    // document format alone, while changing the quoted text breaks existing documents. With
    // use_default, an absent key leaves the member's own default: {"width_mm":210} gives a width
    // of 210 and a height of 0. Zero therefore cannot be told apart from "not given".
    static constexpr JsonFieldInfo fields[] = {
        json_field<&PageSpec::width_mm>("width_mm", {.use_default = true}),
        json_field<&PageSpec::height_mm>("height_mm", {.use_default = true}),
        json_field<&PageSpec::margin_top_mm>("margin_top_mm", {.use_default = true}),
        json_field<&PageSpec::margin_bottom_mm>("margin_bottom_mm", {.use_default = true}),
        json_field<&PageSpec::margin_left_mm>("margin_left_mm", {.use_default = true}),
        json_field<&PageSpec::margin_right_mm>("margin_right_mm", {.use_default = true}),
        json_field<&PageSpec::header_mm>("header_mm", {.use_default = true}),
        json_field<&PageSpec::footer_mm>("footer_mm", {.use_default = true}),
    };
};

// has_cover is not worked out from the other fields. A document that fills in doc_no or
// band_height_mm but omits has_cover still reads as having no cover.
template <>
struct JsonRecord<CoverSpec> {
    static constexpr std::string_view name = "CoverSpec";
    // Units are mixed here: the two title positions are page fractions (T2 starts its title at
    // 0.32), while the date position and band height are in millimetres.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CoverSpec::has_cover>("has_cover", {.use_default = true}),
        json_field<&CoverSpec::layout>("layout", {.use_default = true}),
        json_field<&CoverSpec::author_note>("author_note", {.use_default = true}),
        json_field<&CoverSpec::title_from_page_frac>("title_from_page_frac", {.use_default = true}),
        json_field<&CoverSpec::title_to_page_frac>("title_to_page_frac", {.use_default = true}),
        json_field<&CoverSpec::date_from_bottom_mm>("date_from_bottom_mm", {.use_default = true}),
        json_field<&CoverSpec::head_logo_placeholder>("head_logo_placeholder", {.use_default = true}),
        json_field<&CoverSpec::head_address>("head_address", {.use_default = true}),
        json_field<&CoverSpec::doc_no>("doc_no", {.use_default = true}),
        json_field<&CoverSpec::date_cn>("date_cn", {.use_default = true}),
        json_field<&CoverSpec::to_line>("to_line", {.use_default = true}),
        json_field<&CoverSpec::band_height_mm>("band_height_mm", {.use_default = true}),
        json_field<&CoverSpec::full_bleed>("full_bleed", {.use_default = true}),
    };
};

template <>
struct JsonRecord<FontSpec> {
    static constexpr std::string_view name = "FontSpec";
    // This key differs from its member: the document says eastAsia, the struct east_asia. Unknown
    // keys are skipped without an error, so a document that spelled it east_asia would load and
    // leave the font name empty.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&FontSpec::east_asia>("eastAsia", {.use_default = true}),
        json_field<&FontSpec::ascii>("ascii", {.use_default = true}),
        json_field<&FontSpec::stack>("stack", {.use_default = true}),
    };
};

// rule tells which of the two numbers counts, but the reader does not tie them together.
// {"rule":"exact","pt":14} leaves multiple at 0, and a rule with its number missing also loads,
// with that number at 0.
template <>
struct JsonRecord<LineSpec> {
    static constexpr std::string_view name = "LineSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&LineSpec::rule>("rule", {.use_default = true}),
        json_field<&LineSpec::pt>("pt", {.use_default = true}),
        json_field<&LineSpec::multiple>("multiple", {.use_default = true}),
    };
};

// color holds a role name such as "rule", not a colour value. It has to be passed to
// DesignSpec::color to get the actual value.
template <>
struct JsonRecord<BorderSpec> {
    static constexpr std::string_view name = "BorderSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&BorderSpec::pt>("pt", {.use_default = true}),
        json_field<&BorderSpec::color>("color", {.use_default = true}),
        json_field<&BorderSpec::space_pt>("space_pt", {.use_default = true}),
    };
};

// Two kinds of silence exist in a style. A use_default field falls back to its default when absent
// and refuses null, as bold does. A skip_if_none field is an optional, where absent and null both
// read as no value. So "outline_level":0 is a real level, distinct from none, and keep_with_next
// has three states: true, false and not stated.
template <>
struct JsonRecord<StyleSpec> {
    static constexpr std::string_view name = "StyleSpec";
    // Lengths come in two units, characters (the _chars fields) and points (the _pt fields). Both
    // members of a pair such as first_line_chars and first_line_pt can be filled at once, and the
    // reader sets no precedence between them.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&StyleSpec::font>("font", {.use_default = true}),
        json_field<&StyleSpec::size_pt>("size_pt", {.use_default = true}),
        json_field<&StyleSpec::bold>("bold", {.use_default = true}),
        json_field<&StyleSpec::color>("color", {.use_default = true}),
        json_field<&StyleSpec::align>("align", {.use_default = true}),
        json_field<&StyleSpec::first_line_chars>("first_line_chars", {.use_default = true}),
        json_field<&StyleSpec::first_line_pt>("first_line_pt", {.use_default = true}),
        json_field<&StyleSpec::left_chars>("left_chars", {.use_default = true}),
        json_field<&StyleSpec::right_chars>("right_chars", {.use_default = true}),
        json_field<&StyleSpec::hanging_chars>("hanging_chars", {.use_default = true}),
        json_field<&StyleSpec::left_indent_pt>("left_indent_pt", {.use_default = true}),
        json_field<&StyleSpec::right_indent_pt>("right_indent_pt", {.use_default = true}),
        json_field<&StyleSpec::space_before_pt>("space_before_pt", {.use_default = true}),
        json_field<&StyleSpec::space_after_pt>("space_after_pt", {.use_default = true}),
        json_field<&StyleSpec::char_spacing_pt>("char_spacing_pt", {.use_default = true}),
        json_field<&StyleSpec::line>("line", {.use_default = true}),
        json_field<&StyleSpec::outline_level>("outline_level", {.skip_if_none = true}),
        json_field<&StyleSpec::keep_with_next>("keep_with_next", {.skip_if_none = true}),
        json_field<&StyleSpec::keep_lines>("keep_lines", {.use_default = true}),
        json_field<&StyleSpec::shading>("shading", {.use_default = true}),
        json_field<&StyleSpec::border_bottom>("border_bottom", {.skip_if_none = true}),
        json_field<&StyleSpec::page_break_before>("page_break_before", {.use_default = true}),
        json_field<&StyleSpec::html_weight>("html_weight", {.use_default = true}),
        json_field<&StyleSpec::word_builtin>("word_builtin", {.use_default = true}),
        json_field<&StyleSpec::word_style_id>("word_style_id", {.use_default = true}),
        json_field<&StyleSpec::word_name>("word_name", {.use_default = true}),
        json_field<&StyleSpec::toc_dot_tab>("toc_dot_tab", {.use_default = true}),
    };
};

// One flat record serves the different table kinds, so a family fills only the fields its kind
// needs and the rest stay zero, empty or false. T3's "action" table sets row_pt 0.5 and
// label_width_mm 18, for example, while T1's "box" table sets border_pt 0.5 and leaves those two
// at 0.
template <>
struct JsonRecord<TableBlockSpec> {
    static constexpr std::string_view name = "TableBlockSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&TableBlockSpec::kind>("kind", {.use_default = true}),
        json_field<&TableBlockSpec::border_pt>("border_pt", {.use_default = true}),
        json_field<&TableBlockSpec::border_color>("border_color", {.use_default = true}),
        json_field<&TableBlockSpec::header_fill>("header_fill", {.use_default = true}),
        json_field<&TableBlockSpec::repeat_header>("repeat_header", {.use_default = true}),
        json_field<&TableBlockSpec::cell_pad_top_pt>("cell_pad_top_pt", {.use_default = true}),
        json_field<&TableBlockSpec::cell_pad_bottom_pt>("cell_pad_bottom_pt", {.use_default = true}),
        json_field<&TableBlockSpec::cell_pad_left_pt>("cell_pad_left_pt", {.use_default = true}),
        json_field<&TableBlockSpec::cell_pad_right_pt>("cell_pad_right_pt", {.use_default = true}),
        json_field<&TableBlockSpec::line>("line", {.use_default = true}),
        json_field<&TableBlockSpec::row_pt>("row_pt", {.use_default = true}),
        json_field<&TableBlockSpec::row_color>("row_color", {.use_default = true}),
        json_field<&TableBlockSpec::outer_pt>("outer_pt", {.use_default = true}),
        json_field<&TableBlockSpec::header_bottom_pt>("header_bottom_pt", {.use_default = true}),
        json_field<&TableBlockSpec::label_width_mm>("label_width_mm", {.use_default = true}),
        json_field<&TableBlockSpec::cant_split>("cant_split", {.use_default = true}),
        json_field<&TableBlockSpec::keep_together>("keep_together", {.use_default = true}),
    };
};

template <>
struct JsonRecord<RuleBlockSpec> {
    static constexpr std::string_view name = "RuleBlockSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&RuleBlockSpec::pt>("pt", {.use_default = true}),
        json_field<&RuleBlockSpec::color>("color", {.use_default = true}),
    };
};

// kind is free text to the reader and decides which border pair has meaning: top_bar goes with the
// top_border fields, left_bar with the left_border fields. A mismatch loads without an error and
// shows up as a border of width 0.
template <>
struct JsonRecord<CalloutBlockSpec> {
    static constexpr std::string_view name = "CalloutBlockSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CalloutBlockSpec::kind>("kind", {.use_default = true}),
        json_field<&CalloutBlockSpec::left_border_pt>("left_border_pt", {.use_default = true}),
        json_field<&CalloutBlockSpec::left_border_color>("left_border_color", {.use_default = true}),
        json_field<&CalloutBlockSpec::top_border_pt>("top_border_pt", {.use_default = true}),
        json_field<&CalloutBlockSpec::top_border_color>("top_border_color", {.use_default = true}),
        json_field<&CalloutBlockSpec::fill>("fill", {.use_default = true}),
        json_field<&CalloutBlockSpec::pad_pt>("pad_pt", {.use_default = true}),
        json_field<&CalloutBlockSpec::indent_chars>("indent_chars", {.use_default = true}),
    };
};

template <>
struct JsonRecord<BlocksSpec> {
    // The record name ends up in error messages: "blocks":null is refused with a text that
    // contains "expected struct BlocksSpec". Renaming it changes what callers see.
    static constexpr std::string_view name = "BlocksSpec";
    // table is a plain member, so it exists even when the document has no such key, and its kind
    // is then empty. The rules and callouts are optionals: leaving out quote means the family has
    // no quote frame, whereas "quote":{} gives a frame whose fields are all zero or empty. Test
    // the optional before reading it.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&BlocksSpec::table>("table", {.use_default = true}),
        json_field<&BlocksSpec::title_rule>("title_rule", {.skip_if_none = true}),
        json_field<&BlocksSpec::meta_rule>("meta_rule", {.skip_if_none = true}),
        json_field<&BlocksSpec::summary>("summary", {.skip_if_none = true}),
        json_field<&BlocksSpec::finding>("finding", {.skip_if_none = true}),
        json_field<&BlocksSpec::issue>("issue", {.skip_if_none = true}),
        json_field<&BlocksSpec::risk>("risk", {.skip_if_none = true}),
        json_field<&BlocksSpec::quote>("quote", {.skip_if_none = true}),
    };
};

template <>
struct JsonRecord<ColumnDef> {
    static constexpr std::string_view name = "ColumnDef";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ColumnDef::name>("name", {.use_default = true}),
        json_field<&ColumnDef::align>("align", {.use_default = true}),
        json_field<&ColumnDef::width>("width", {.use_default = true}),
    };
};

// The columns sit inside an object instead of being a bare array, so a table reads
// {"columns":[...]}. They keep the order of the array; neither their count nor the sum of their
// widths is checked.
template <>
struct JsonRecord<TableDef> {
    static constexpr std::string_view name = "TableDef";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&TableDef::columns>("columns", {.use_default = true}),
    };
};

// Of the built-in families only T5 sets these fields. In the others the whole record stays equal
// to FigureSpec{}, so the zeros there mean "nothing stated" and not a figure of zero height.
template <>
struct JsonRecord<FigureSpec> {
    static constexpr std::string_view name = "FigureSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&FigureSpec::caption_style>("caption_style", {.use_default = true}),
        json_field<&FigureSpec::note_style>("note_style", {.use_default = true}),
        json_field<&FigureSpec::source_text>("source_text", {.use_default = true}),
        json_field<&FigureSpec::image_before_pt>("image_before_pt", {.use_default = true}),
        json_field<&FigureSpec::image_after_pt>("image_after_pt", {.use_default = true}),
        json_field<&FigureSpec::png_min_width_px>("png_min_width_px", {.use_default = true}),
        json_field<&FigureSpec::style>("style", {.use_default = true}),
        json_field<&FigureSpec::max_height_frac>("max_height_frac", {.use_default = true}),
        json_field<&FigureSpec::pack_height_frac>("pack_height_frac", {.use_default = true}),
        json_field<&FigureSpec::align>("align", {.use_default = true}),
        json_field<&FigureSpec::side_margin_mm>("side_margin_mm", {.use_default = true}),
        json_field<&FigureSpec::min_print_pt>("min_print_pt", {.use_default = true}),
    };
};

// left and left_source can both be present, and the reader does not choose between them.
// right_styleref is a string even where it looks like a number: T4 holds "1".
template <>
struct JsonRecord<HeaderSpec> {
    static constexpr std::string_view name = "HeaderSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&HeaderSpec::enabled>("enabled", {.use_default = true}),
        json_field<&HeaderSpec::html_repeat>("html_repeat", {.use_default = true}),
        json_field<&HeaderSpec::cover_hidden>("cover_hidden", {.use_default = true}),
        json_field<&HeaderSpec::left>("left", {.use_default = true}),
        json_field<&HeaderSpec::left_source>("left_source", {.use_default = true}),
        json_field<&HeaderSpec::right>("right", {.use_default = true}),
        json_field<&HeaderSpec::right_styleref>("right_styleref", {.use_default = true}),
        json_field<&HeaderSpec::font>("font", {.use_default = true}),
        json_field<&HeaderSpec::size_pt>("size_pt", {.use_default = true}),
        json_field<&HeaderSpec::color>("color", {.use_default = true}),
    };
};

// The footer's own text and its page number have separate font, size and color fields. A family
// that sets only size_pt leaves page_size_pt at 0, which a user of the record has to take as "no
// separate size". kind is a plain string, so an unfamiliar one gets past the reader, unlike the
// enum values below.
template <>
struct JsonRecord<FooterSpec> {
    static constexpr std::string_view name = "FooterSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&FooterSpec::enabled>("enabled", {.use_default = true}),
        json_field<&FooterSpec::cover_hidden>("cover_hidden", {.use_default = true}),
        json_field<&FooterSpec::kind>("kind", {.use_default = true}),
        json_field<&FooterSpec::left>("left", {.use_default = true}),
        json_field<&FooterSpec::font>("font", {.use_default = true}),
        json_field<&FooterSpec::size_pt>("size_pt", {.use_default = true}),
        json_field<&FooterSpec::color>("color", {.use_default = true}),
        json_field<&FooterSpec::align>("align", {.use_default = true}),
        json_field<&FooterSpec::page_font>("page_font", {.use_default = true}),
        json_field<&FooterSpec::page_size_pt>("page_size_pt", {.use_default = true}),
        json_field<&FooterSpec::page_color>("page_color", {.use_default = true}),
    };
};

template <>
struct JsonRecord<SampleNoteSpec> {
    static constexpr std::string_view name = "SampleNoteSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&SampleNoteSpec::text>("text", {.use_default = true}),
        json_field<&SampleNoteSpec::font>("font", {.use_default = true}),
        json_field<&SampleNoteSpec::size_pt>("size_pt", {.use_default = true}),
        json_field<&SampleNoteSpec::color>("color", {.use_default = true}),
    };
};

// These strings are the only spellings accepted, and the refusal lists them: "will" gives an error
// that mentions "complaint". A new enumerator needs a row here as well as in the header, or no
// document can name it.
template <>
struct JsonEnum<LegalDocumentType> {
    static constexpr JsonVariant variants[] = {
        {LegalDocumentType::contract, "contract"},         {LegalDocumentType::agreement, "agreement"},
        {LegalDocumentType::lawyer_letter, "lawyer_letter"}, {LegalDocumentType::due_diligence, "due_diligence"},
        {LegalDocumentType::application, "application"},   {LegalDocumentType::complaint, "complaint"},
    };
};
template <>
struct JsonEnum<LayoutFamily> {
    static constexpr JsonVariant variants[] = {
        {LayoutFamily::court, "court"}, {LayoutFamily::analysis, "analysis"}, {LayoutFamily::business, "business"}};
};
template <>
struct JsonEnum<LayoutStructure> {
    static constexpr JsonVariant variants[] = {
        {LayoutStructure::plain, "plain"}, {LayoutStructure::cover, "cover"}, {LayoutStructure::cover_toc, "cover_toc"}};
};
template <>
struct JsonEnum<LayoutOrientation> {
    static constexpr JsonVariant variants[] = {{LayoutOrientation::portrait, "portrait"},
                                               {LayoutOrientation::landscape, "landscape"}};
};

// Each part can be given alone: {"orientation":"landscape"} leaves family and structure without a
// value. As document_layout is itself optional in DesignSpec, a layout that is present may still
// state nothing, so check both levels.
template <>
struct JsonRecord<DocumentLayout> {
    static constexpr std::string_view name = "DocumentLayout";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&DocumentLayout::family>("family", {.skip_if_none = true}),
        json_field<&DocumentLayout::structure>("structure", {.skip_if_none = true}),
        json_field<&DocumentLayout::orientation>("orientation", {.skip_if_none = true}),
    };
};

// The root record. colors, fonts, styles and tables are maps whose keys are chosen by the
// document, so a misspelt style name is simply another entry and not an error; a misspelt field
// name is skipped. Only the document's fixed parts have a key in this table.
template <>
struct JsonRecord<DesignSpec> {
    static constexpr std::string_view name = "DesignSpec";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&DesignSpec::id>("id", {.use_default = true}),
        json_field<&DesignSpec::folder>("folder", {.use_default = true}),
        json_field<&DesignSpec::name>("name", {.use_default = true}),
        json_field<&DesignSpec::doc_title>("doc_title", {.use_default = true}),
        json_field<&DesignSpec::occasion>("occasion", {.use_default = true}),
        json_field<&DesignSpec::audience>("audience", {.use_default = true}),
        json_field<&DesignSpec::temper>("temper", {.use_default = true}),
        json_field<&DesignSpec::page>("page", {.use_default = true}),
        json_field<&DesignSpec::cover>("cover", {.use_default = true}),
        json_field<&DesignSpec::colors>("colors", {.use_default = true}),
        json_field<&DesignSpec::fonts>("fonts", {.use_default = true}),
        json_field<&DesignSpec::styles>("styles", {.use_default = true}),
        json_field<&DesignSpec::blocks>("blocks", {.use_default = true}),
        json_field<&DesignSpec::tables>("tables", {.use_default = true}),
        json_field<&DesignSpec::figure>("figure", {.use_default = true}),
        json_field<&DesignSpec::header>("header", {.use_default = true}),
        json_field<&DesignSpec::footer>("footer", {.use_default = true}),
        json_field<&DesignSpec::sample_note>("sample_note", {.use_default = true}),
        json_field<&DesignSpec::heading_by_numbering>("heading_by_numbering", {.use_default = true}),
        json_field<&DesignSpec::document_type>("document_type", {.skip_if_none = true}),
        json_field<&DesignSpec::document_layout>("document_layout", {.skip_if_none = true}),
    };
};

}  // namespace qm::core

namespace qm::export_design {

namespace {
// Shared by the three lookups, with the return type taken from the map's mapped_type. The pointer
// refers to the entry inside the map, so it is valid only while that DesignSpec lives and the
// entry stays in it. Do not keep one taken from a temporary family.
template <class M>
auto find_in(const M& map, std::string_view key) -> const typename M::mapped_type* {
    // The maps use the default ordering, whose find takes a std::string and not a string_view,
    // hence the temporary key. Each lookup may therefore allocate.
    const auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : &it->second;
}
}  // namespace

// Names must match byte for byte, including the space in "标题 1". No default style is substituted,
// so a sparse family gives null here and the caller falls back.
const StyleSpec* DesignSpec::style(std::string_view name) const { return find_in(styles, name); }
const FontSpec* DesignSpec::font(std::string_view role) const { return find_in(fonts, role); }
// Returns a pointer so that a missing role differs from one set to an empty string. The lookup
// goes one step only: a style whose color is "primary" gives "#000000" in T1 through
// color("primary"), and that result is not looked up again.
const std::string* DesignSpec::color(std::string_view role) const { return find_in(colors, role); }

// Either the whole document decodes or the caller gets the codec's message as text. A single bad
// value, such as "bold":null in one style, loses the entire family.
std::expected<DesignSpec, std::string> parse_design_family(std::string_view json) {
    core::JsonReadOptions options;
    // Lets a name occur twice inside a map, where the later value replaces the earlier one. Record
    // fields are not loosened by it: two "page" keys at the top level still fail as a duplicate
    // field.
    options.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto decoded = core::decode_json_text<DesignSpec>(json, options);
    if (!decoded) return std::unexpected(decoded.error().text());
    // decoded has a different type from the function's result and *decoded is an lvalue, so
    // without the move the whole family, with its maps and strings, would be copied.
    return std::move(*decoded);
}

}  // namespace qm::export_design
