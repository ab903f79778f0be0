// A template's automatic numbering (第一条, （一）, 1.1): the model read from
// word/numbering.xml, the sample label the inspection shows, and a list
// restarted at a paragraph by a new numbering instance, which later copied
// paragraphs of the same list follow.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "casework/office_tools/word_template.h"

namespace qm::office_tools {

struct NumberingLevel {
    std::string num_fmt = "decimal";
    std::string lvl_text;
    std::uint32_t start = 1;
};

struct NumberingModel {
    std::map<std::uint32_t, std::uint32_t> nums;
    std::map<std::pair<std::uint32_t, std::uint32_t>, NumberingLevel> levels;
    std::uint32_t max_num_id = 0;
};

struct NumberingRestartState {
    std::optional<std::string> numbering_text;
    std::string numbering_error;
    std::uint32_t next_num_id = 1;
    std::vector<std::string> new_num_elements;
    std::map<std::uint32_t, std::uint32_t> num_id_remap;
    std::uint64_t restarted = 0;
};

// None without the part; "word/numbering.xml 不是 UTF-8 文本" when unreadable.
std::expected<std::optional<std::string>, std::string> read_numbering_part(const TemplatePackage& package);
std::expected<NumberingModel, std::string> parse_numbering(std::string_view text);
std::string format_level_number(std::string_view format, std::uint32_t n);
// 样例「第一条」, or "无法解析格式".
std::string sample_numbering_label(const std::optional<NumberingModel>& model, std::uint32_t num_id, std::uint32_t level);

NumberingRestartState numbering_restart_state(const TemplatePackage& package);
std::expected<void, std::string> restart_paragraph_numbering(
    NumberingRestartState& state, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& numbering,
    std::string_view label);
// The numbering text with the new instances; none when nothing was added.
std::expected<std::optional<std::string>, std::string> write_numbering_part(std::string_view text,
                                                                            const std::vector<std::string>& new_num_elements);

}  // namespace qm::office_tools
