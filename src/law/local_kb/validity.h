// Whether a law text is in force: the markers that say it is not, how a
// knowledge-base entry states its own validity, the gate that takes laws
// not in force out of legal-data results, and the context that replaces
// the gate when the user asked for historical law.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::local_kb {

struct KbEntryValidity {
    enum class Kind { HistoricalVersion, InactiveLaw };
    Kind kind = Kind::HistoricalVersion;
    std::optional<std::string> superseded_note;  // at most 300 characters
};

// "非现行（历史版本）" / "非现行（已失效或废止，历史版本）".
std::string_view validity_label(KbEntryValidity::Kind kind);

// 失效, 废止, 尚未生效, 未生效 or 已被修改 in the trimmed text.
bool validity_text_is_inactive(std::string_view text);
// The same, or the trimmed text begins with 已修改.
bool law_validity_is_inactive(std::string_view text);
// The header lines after blank and "> [!WARNING]" lines, or none.
std::optional<std::vector<std::string>> split_front_matter_lines(std::string_view text);
std::optional<std::string> read_header_value(const std::vector<std::string>& header, std::string_view key);
std::optional<KbEntryValidity> kb_entry_validity(std::string_view text);
bool is_superseded_kb_note(std::string_view text);

// One law taken out of a result, with its JSON form.
struct InactiveLawItem {
    std::string fgmc, sxx;
    std::optional<std::string> ssrq, ft_num, fgid;
    core::Json to_json() const;
};
std::optional<InactiveLawItem> classify_inactive_law_item(const core::Json& item);
// Keeps the active items in order; answers the removed ones.
std::vector<InactiveLawItem> remove_inactive_law_items(core::Json& array);

struct GatedResult {
    std::vector<InactiveLawItem> removed;
    core::Json result;
};
GatedResult apply_validity_gate(std::string_view tool, const core::Json& result);
bool requests_historical_law(std::string_view tool, const core::Json& arguments,
                             const core::Clock& clock = core::system_clock_instance());
GatedResult build_validity_context(std::string_view tool, const core::Json& arguments, const core::Json& result,
                                   const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::local_kb
