/*
 * Turns the embedded catalog text into one shared, read-only set of entries and answers lookups
 * and front-end views from it. The specialisations in `qm::core` tell the JSON codec which keys
 * each struct has, which may be missing and whether unknown ones are refused; parsing relies on
 * them entirely. The first call to `drafting_catalog()` parses the text, and lookups go through
 * that same copy, so the pointers they return stay valid for the life of the program.
 */
#include "law/drafting_catalog/drafting_catalog.h"

#include "foundation/core/json_codec.h"
#include "foundation/core/panic.h"
#include "embedded/drafting_catalog.h"

namespace qm::drafting_catalog {

using Element = DraftingElement;
using Checks = DraftingChecks;
using Entry = DraftingEntry;
using File = DraftingCatalogFile;

}  // namespace qm::drafting_catalog

namespace qm::core {

using namespace qm::drafting_catalog;

// These spellings are the accepted values of `need`; another string fails the parse of the whole
// catalog.
template <>
struct JsonEnum<DraftingNeed> {
    static constexpr JsonVariant variants[] = {{DraftingNeed::required, "required"},
                                               {DraftingNeed::placeholder, "placeholder"},
                                               {DraftingNeed::from_material, "from_material"}};
};

template <>
struct JsonRecord<Element> {
    static constexpr std::string_view name = "DraftingElement";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Element::name>("name"),
        json_field<&Element::need>("need"),
    };
};

// A missing key takes the struct's own initialiser, so `"checks":{}` means no required sections,
// no evidence table and case citations on. Changing an initialiser in the header changes what such
// entries mean.
template <>
struct JsonRecord<Checks> {
    static constexpr std::string_view name = "DraftingChecks";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Checks::requiredSections>("requiredSections", {.use_default = true}),
        json_field<&Checks::evidenceTable>("evidenceTable", {.use_default = true}),
        json_field<&Checks::caseCitation>("caseCitation", {.use_default = true}),
    };
};

// `id`, `group` and `label` have no fallback, so an entry without one of them fails the parse. The
// `skip_if_none` fields stay empty optionals when their key is absent.
template <>
struct JsonRecord<Entry> {
    static constexpr std::string_view name = "DraftingEntry";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Entry::id>("id"),
        json_field<&Entry::group>("group"),
        json_field<&Entry::label>("label"),
        json_field<&Entry::opening>("opening", {.use_default = true}),
        json_field<&Entry::guide>("guide", {.skip_if_none = true}),
        json_field<&Entry::skill>("skill", {.skip_if_none = true}),
        json_field<&Entry::elements>("elements", {.use_default = true}),
        json_field<&Entry::elementCategory>("elementCategory", {.skip_if_none = true}),
        json_field<&Entry::exportTemplate>("exportTemplate", {.skip_if_none = true}),
        json_field<&Entry::documentType>("documentType", {.skip_if_none = true}),
        json_field<&Entry::checks>("checks", {.skip_if_none = true}),
        json_field<&Entry::route>("route", {.skip_if_none = true}),
    };
};

// No policy is set here, which is why an extra root key such as `version` passes while `entries`
// stays required.
template <>
struct JsonRecord<File> {
    static constexpr std::string_view name = "DraftingCatalogFile";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&File::entries>("entries"),
    };
};

}  // namespace qm::core

namespace qm::drafting_catalog {

std::expected<DraftingCatalogFile, core::JsonError> parse_drafting_catalog(std::string_view text) {
    return core::decode_json_text<DraftingCatalogFile>(text);
}

const DraftingCatalogFile& drafting_catalog() {
    // A function-local static: concurrent first callers wait for the one
    // parse; a throw leaves it unset, so the defect shows on every use.
    static const DraftingCatalogFile* catalog = [] {
        // If the embedded file is not found, an empty text is parsed instead. That is not valid
        // JSON, so this case ends in the same throw as a malformed catalog.
        const auto* file = embedded::drafting_catalog::find("drafting_catalog.json");
        auto parsed = parse_drafting_catalog(file ? file->bytes : std::string_view{});
        if (!parsed) throw core::LocatedError("drafting_catalog.json 解析失败:" + parsed.error().text());
        // Never deleted on purpose of lifetime: references and entry pointers handed out stay
        // usable even while other statics are destroyed at exit.
        return new DraftingCatalogFile(std::move(*parsed));
    }();
    return *catalog;
}

// A linear search in catalog order; if two entries shared an id, the first would be returned. The
// pointer refers into the shared catalog, so the caller must not free it.
const DraftingEntry* find_document_type(std::string_view id) {
    for (const DraftingEntry& entry : drafting_catalog().entries)
        if (entry.id == id) return &entry;
    return nullptr;
}

// Keys appear in the output in the order they are assigned here, and the tests compare the exact
// text, so moving a line changes the result.
Json drafting_catalog_view(const DraftingEntry& entry) {
    Json out = Json::object();
    out["id"] = entry.id;
    out["group"] = entry.group;
    out["label"] = entry.label;
    out["opening"] = entry.opening;
    if (entry.route) out["route"] = *entry.route;
    out["hasElementForm"] = entry.elementCategory.has_value();
    if (entry.documentType) out["documentType"] = *entry.documentType;
    if (entry.exportTemplate) out["exportTemplate"] = *entry.exportTemplate;
    if (entry.elementCategory) out["elementCategory"] = *entry.elementCategory;
    // Encodes into the slot that `out["checks"]` creates. Values that came from defaults are
    // written out too, so the reader sees all three checks.
    if (entry.checks) core::JsonCodec<DraftingChecks>::encode(*entry.checks, out["checks"]);
    return out;
}

}  // namespace qm::drafting_catalog
