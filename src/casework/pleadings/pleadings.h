// Element-style pleadings: the court's fill-in forms as schemas (sections,
// numbered rows, labelled keys), their filled answers, the built-in
// catalogue of the 50 forms, the alignment of a model's or a prefill's raw
// rows with a form, and the model prompt.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::pleadings {

using core::Json;

enum class ElementKind { Text, Select, Checkbox, Multiple };

struct ElementKey {
    std::string key;
    ElementKind kind = ElementKind::Text;
    std::vector<std::string> options;
    bool required = false;
};
struct ElementRow {
    std::string row_id, title;
    std::vector<ElementKey> keys;
    bool repeatable = false;
};
struct ElementSection {
    std::string header;
    std::vector<ElementRow> rows;
};
struct ElementTemplateSchema {
    std::string template_id, name, category;
    std::vector<ElementSection> sections;
};

struct FilledKey {
    std::string key, value, evidence;
    double confidence = 0;  // written as null when not finite
};
struct FilledRow {
    std::string row_id;
    std::vector<std::vector<FilledKey>> instances;
};
struct FilledDocument {
    std::string template_id;
    std::vector<FilledRow> rows;
    std::vector<std::string> missing_required;
};

using llm_gateway::RawFilledDocument;
using llm_gateway::RawFilledKey;
using llm_gateway::RawFilledRow;

// ---- catalogue

// The 50 forms as (template id, schema JSON text), in catalogue order.
struct SchemaText {
    std::string_view template_id;
    std::string_view json;
};
std::span<const SchemaText> element_schema_texts();
// Byte-for-byte id match; every call parses the text again. A text that does
// not parse counts as absent.
std::optional<ElementTemplateSchema> find_element_template_schema(std::string_view template_id);
std::string unknown_template_text(std::string_view template_id);  // "未知要素式模板: {}"

// The forms as the rules of the court's layouts make them; the committed
// schema files are this output, pretty-printed.
std::vector<ElementTemplateSchema> build_element_schemas();

Json element_schema_json(const ElementTemplateSchema& schema);
std::string element_schema_file_text(const ElementTemplateSchema& schema);  // two-space indent, final LF
std::expected<ElementTemplateSchema, std::string> parse_element_schema(std::string_view json_text);

Json filled_document_json(const FilledDocument& document);
// Every field of the document, its rows and keys present exactly once;
// other fields are ignored.
std::expected<FilledDocument, std::string> decode_filled_document(const Json& value);
std::expected<FilledDocument, std::string> decode_filled_document_text(std::string_view text);

// ---- assembly

std::string normalize_element_value(const ElementKey& key, std::string_view value);
std::vector<FilledKey> normalize_filled_instance(const ElementRow& row, const std::vector<RawFilledKey>& raw);
FilledDocument build_filled_document(const ElementTemplateSchema& schema, const std::vector<RawFilledRow>& raw);

// ---- the model's view

// The sections as the model sees them: compact, members in byte order.
std::string element_schema_projection(const ElementTemplateSchema& schema);
std::string build_element_fill_user_prompt(const ElementTemplateSchema& schema, std::string_view fill_text);

}  // namespace qm::pleadings

template <>
struct qm::core::JsonEnum<qm::pleadings::ElementKind> {
    static constexpr JsonVariant variants[] = {{qm::pleadings::ElementKind::Text, "Text"},
                                               {qm::pleadings::ElementKind::Select, "Select"},
                                               {qm::pleadings::ElementKind::Checkbox, "Checkbox"},
                                               {qm::pleadings::ElementKind::Multiple, "Multiple"}};
};
