// What the model is asked: the form as compact JSON and the fill rules.
#include <map>

#include "casework/pleadings/pleadings.h"

namespace qm::pleadings {
namespace {

// Members in ascending byte order of their names, as the model is shown
// them whatever order the record keeps.
using Sorted = nlohmann::json;

// These names are shown to the model, and the fill rules below refer to Text, Select and Checkbox
// by the same spelling, so the two must change together.
const char* kind_name(ElementKind kind) {
    switch (kind) {
        case ElementKind::Text: return "Text";
        case ElementKind::Select: return "Select";
        case ElementKind::Checkbox: return "Checkbox";
        case ElementKind::Multiple: return "Multiple";
    }
    return "Text";
}

}  // namespace

// Builds the nested arrays from the inside out, moving each finished level into its parent.
// `options` and `required` appear only when they apply, while `repeatable` is always written.
// dump() without an indent gives a single line and throws if a string is not valid UTF-8.
std::string element_schema_projection(const ElementTemplateSchema& schema) {
    Sorted sections = Sorted::array();
    for (const ElementSection& s : schema.sections) {
        Sorted rows = Sorted::array();
        for (const ElementRow& r : s.rows) {
            Sorted keys = Sorted::array();
            for (const ElementKey& k : r.keys) {
                Sorted key = {{"key", k.key}, {"kind", kind_name(k.kind)}};
                if (!k.options.empty()) key["options"] = k.options;
                if (k.required) key["required"] = true;
                keys.push_back(std::move(key));
            }
            rows.push_back({{"keys", std::move(keys)}, {"repeatable", r.repeatable}, {"row_id", r.row_id}, {"title", r.title}});
        }
        sections.push_back({{"header", s.header}, {"rows", std::move(rows)}});
    }
    return sections.dump();
}

// The rules match what assembly.cpp accepts: row ids are looked up exactly, "@@" separates
// multiple choices, values outside the options are discarded, and a row that is not repeatable
// uses only its first instance. Changing a rule here means changing the normalising code too.
std::string build_element_fill_user_prompt(const ElementTemplateSchema& schema, std::string_view fill_text) {
    std::string out;
    out += "文书模板：" + schema.name + "（" + schema.category + "）\n";
    out += "要素结构 schema：\n";
    out += element_schema_projection(schema) + "\n";
    out += "\n";
    out += "填充规则：\n";
    out += "- 逐 row 输出，row_id 必须与 schema 完全一致；只输出你能从材料中确定至少一个键值的 row，其余不要输出。\n";
    out += "- repeatable=true 的当事人行：材料中每有一个该角色当事人，就在 instances 里放一份（一个当事人一个数组）；没有就不要输出该 row。\n";
    out += "- 非 repeatable 行只放一个 instance。\n";
    out += "- 每个 key 输出 {\"key\",\"value\",\"evidence\",\"confidence\"}；value 为空的 key 不要输出。\n";
    out += "- kind 为 Select/Checkbox 的 key，value 必须取自该 key 的 options（多选用 @@ 连接）；Text 为自由文本。\n";
    out += "- 只依据材料，缺失留空，绝不编造。\n";
    out += "\n";
    // The shape has three levels: rows, then instances, then an array of keys for each instance,
    // which is why two brackets open together.
    out += "仅输出 JSON：{\"rows\":[{\"row_id\":\"...\",\"instances\":[[{\"key\":\"...\",\"value\":\"...\",\"evidence\":\"...\",\"confidence\":0.0}]]}]}\n";
    out += "\n";
    out += "案情材料：\n";
    // The material goes last and is added verbatim, with no trimming or length limit here.
    out += fill_text;
    return out;
}

}  // namespace qm::pleadings
