// Raw answer rows aligned with a form: every row and key of the form,
// values restricted to what each key allows, and the required elements
// still empty.
#include <algorithm>
#include <map>

#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "casework/pleadings/pleadings.h"

namespace qm::pleadings {
namespace {

// Compares exactly, including case, so callers trim the value first.
bool is_option(const ElementKey& key, std::string_view value) {
    return std::find(key.options.begin(), key.options.end(), value) != key.options.end();
}

}  // namespace

// Returns an empty string for whatever the key does not allow, so an unlisted choice looks the
// same as no answer. For the two multi-choice kinds the value is split at "@@" and the listed
// parts are rejoined in the order given: with options A and B, "B@@X@@ A " becomes "B@@A".
std::string normalize_element_value(const ElementKey& key, std::string_view value) {
    const std::string v = core::trim_copy(value);
    if (v.empty()) return {};
    switch (key.kind) {
        case ElementKind::Text: return v;
        case ElementKind::Select: return is_option(key, v) ? v : std::string();
        case ElementKind::Checkbox:
        case ElementKind::Multiple: {
            std::string out;
            std::size_t start = 0;
            for (;;) {
                const auto at = v.find("@@", start);
                const std::string part = core::trim_copy(
                    std::string_view(v).substr(start, at == std::string::npos ? std::string::npos : at - start));
                // An unlisted part is dropped by itself and the others stay. Empty parts, as after
                // a trailing "@@", go the same way.
                if (!part.empty() && is_option(key, part)) {
                    if (!out.empty()) out += "@@";
                    out += part;
                }
                if (at == std::string::npos) break;
                start = at + 2;
            }
            return out;
        }
    }
    return {};
}

// Returns one entry for each key of the row, in the row's order, whatever the raw answer holds;
// unknown keys are dropped. build_filled_document relies on this when it reads instance[k] beside
// row.keys[k].
std::vector<FilledKey> normalize_filled_instance(const ElementRow& row, const std::vector<RawFilledKey>& raw) {
    std::map<std::string, const RawFilledKey*> by_name;
    for (const RawFilledKey& k : raw) by_name.emplace(core::trim_copy(k.key), &k);  // the first of a name counts
    std::vector<FilledKey> out;
    out.reserve(row.keys.size());
    for (const ElementKey& key : row.keys) {
        FilledKey filled{key.key, {}, {}, 0};
        if (auto it = by_name.find(key.key); it != by_name.end()) {
            filled.value = normalize_element_value(key, it->second->value);
            // Evidence and confidence are kept only with an accepted value. If the value was
            // rejected, both stay at their empty defaults, so no evidence is left supporting a
            // blank.
            if (!filled.value.empty()) {
                filled.evidence = core::trim_copy(it->second->evidence);
                filled.confidence = std::clamp(it->second->confidence, 0.0, 1.0);
            }
        }
        out.push_back(std::move(filled));
    }
    return out;
}

FilledDocument build_filled_document(const ElementTemplateSchema& schema, const std::vector<RawFilledRow>& raw) {
    // Collects instances by row id, so several raw rows with the same id are joined in their order
    // of arrival. The pointers refer into `raw`, which must stay unchanged while this runs.
    std::map<std::string, std::vector<const std::vector<RawFilledKey>*>> grouped;
    for (const RawFilledRow& r : raw)
        for (const auto& instance : r.instances) grouped[r.row_id].push_back(&instance);

    FilledDocument doc;
    doc.template_id = schema.template_id;
    static const std::vector<RawFilledKey> kEmpty;
    // Walks the form, not the answer, so the output follows the form's order and answers for
    // unknown row ids are left out.
    for (const ElementSection& section : schema.sections) {
        for (const ElementRow& row : section.rows) {
            FilledRow filled{row.row_id, {}};
            const auto it = grouped.find(row.row_id);
            // A repeatable row without answers ends up with no instances and therefore reports
            // nothing missing.
            if (row.repeatable) {
                if (it != grouped.end())
                    for (const auto* instance : it->second) filled.instances.push_back(normalize_filled_instance(row, *instance));
            } else {
                // Other rows get exactly one instance: the first one given, with later ones
                // ignored, or a blank one built from kEmpty. The blank one lets required keys of
                // an unanswered row be reported.
                const auto& first = (it != grouped.end() && !it->second.empty()) ? *it->second.front() : kEmpty;
                filled.instances.push_back(normalize_filled_instance(row, first));
            }
            for (const auto& instance : filled.instances) {
                for (std::size_t k = 0; k < row.keys.size(); ++k) {
                    if (!row.keys[k].required || !core::trim_copy(instance[k].value).empty()) continue;
                    std::string missing = row.title + "·" + row.keys[k].key;
                    // Listed once per title and key: two parties that both lack the same required
                    // key give a single entry.
                    if (std::find(doc.missing_required.begin(), doc.missing_required.end(), missing) ==
                        doc.missing_required.end())
                        doc.missing_required.push_back(std::move(missing));
                }
            }
            doc.rows.push_back(std::move(filled));
        }
    }
    return doc;
}

}  // namespace qm::pleadings
