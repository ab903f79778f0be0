// The JSON forms of schemas and filled documents.
#include <cmath>

#include "foundation/core/json_text.h"
#include "casework/pleadings/pleadings.h"

namespace qm::core {

using namespace qm::pleadings;

// These specialisations must stand before the functions below, which instantiate the codec for
// them. Each field list fixes the JSON names and the order in which members are written, so
// reordering a list changes the bytes of the schema files.
template <>
struct JsonRecord<ElementKey> {
    static constexpr std::string_view name = "ElementKey";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ElementKey::key>("key"),
        json_field<&ElementKey::kind>("kind"),
        json_field<&ElementKey::options>("options"),
        json_field<&ElementKey::required>("required"),
    };
};
template <>
struct JsonRecord<ElementRow> {
    static constexpr std::string_view name = "ElementRow";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ElementRow::row_id>("row_id"),
        json_field<&ElementRow::title>("title"),
        json_field<&ElementRow::keys>("keys"),
        json_field<&ElementRow::repeatable>("repeatable"),
    };
};
template <>
struct JsonRecord<ElementSection> {
    static constexpr std::string_view name = "ElementSection";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ElementSection::header>("header"),
        json_field<&ElementSection::rows>("rows"),
    };
};
template <>
struct JsonRecord<ElementTemplateSchema> {
    static constexpr std::string_view name = "ElementTemplateSchema";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ElementTemplateSchema::template_id>("template_id"),
        json_field<&ElementTemplateSchema::name>("name"),
        json_field<&ElementTemplateSchema::category>("category"),
        json_field<&ElementTemplateSchema::sections>("sections"),
    };
};
// Confidence is listed as an ordinary number here; the null for a value that is not finite is put
// in afterwards by filled_document_json.
template <>
struct JsonRecord<FilledKey> {
    static constexpr std::string_view name = "FilledKey";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&FilledKey::key>("key"),
        json_field<&FilledKey::value>("value"),
        json_field<&FilledKey::evidence>("evidence"),
        json_field<&FilledKey::confidence>("confidence"),
    };
};
template <>
struct JsonRecord<FilledRow> {
    static constexpr std::string_view name = "FilledRow";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&FilledRow::row_id>("row_id"),
        json_field<&FilledRow::instances>("instances"),
    };
};
// Reading is strict about these three names at the top level: a document without missing_required
// is refused even when nothing is missing, and the writer puts out the empty list for that case.
template <>
struct JsonRecord<FilledDocument> {
    static constexpr std::string_view name = "FilledDocument";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&FilledDocument::template_id>("template_id"),
        json_field<&FilledDocument::rows>("rows"),
        json_field<&FilledDocument::missing_required>("missing_required"),
    };
};

}  // namespace qm::core

namespace qm::pleadings {

// The id is copied in as given, without trimming or quoting, so an empty id leaves the message
// ending after the colon and space.
std::string unknown_template_text(std::string_view template_id) {
    return "未知要素式模板: " + std::string(template_id);
}

Json element_schema_json(const ElementTemplateSchema& schema) { return core::encode_json(schema); }

// The dump itself ends at the closing brace, so the newline is added here. The shipped files are
// compared with this text byte by byte, which makes the indent and the newline part of the format.
std::string element_schema_file_text(const ElementTemplateSchema& schema) {
    return element_schema_json(schema).dump(2) + "\n";
}

// The codec's structured error is reduced to its text, so callers get a message but no error kind
// to branch on. The decoded value is moved out to avoid copying the nested vectors.
std::expected<ElementTemplateSchema, std::string> parse_element_schema(std::string_view json_text) {
    auto decoded = core::decode_json_text<ElementTemplateSchema>(json_text);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

Json filled_document_json(const FilledDocument& document) {
    // The document is encoded first and patched afterwards. The patch can use the same r, i and k
    // on both sides because each vector becomes a JSON array of equal length and order; a NaN in
    // the first key of the first row is thus replaced at rows[0].instances[0][0].
    Json out = core::encode_json(document);
    // A confidence that is not a finite number has no JSON number.
    for (std::size_t r = 0; r < document.rows.size(); ++r)
        for (std::size_t i = 0; i < document.rows[r].instances.size(); ++i)
            for (std::size_t k = 0; k < document.rows[r].instances[i].size(); ++k)
                if (!std::isfinite(document.rows[r].instances[i][k].confidence))
                    out["rows"][r]["instances"][i][k]["confidence"] = nullptr;
    return out;
}

// Takes JSON that is already parsed; the text variant below goes through the codec's own text
// entry, which also reports syntax errors and, as the tests show, a field given twice.
std::expected<FilledDocument, std::string> decode_filled_document(const Json& value) {
    auto decoded = core::decode_json<FilledDocument>(value);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

std::expected<FilledDocument, std::string> decode_filled_document_text(std::string_view text) {
    auto decoded = core::decode_json_text<FilledDocument>(text);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

}  // namespace qm::pleadings
