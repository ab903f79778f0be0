/*
 * Reads the arguments of a tool call from its JSON, answers wrong ones with fixed texts, and
 * prepares paths and file names for the tools. The readers come in two kinds: those built on
 * trimmed_str_arg take a value of the wrong type for an absent one, while those built on
 * read_optional_text report it. Both kinds trim first and count Unicode scalars, not bytes,
 * against a limit. The functions keep no state, so they can be called in any order.
 */
#include "models/host_tools/tool_arm.h"

#include <fmt/format.h>

#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::host_tools {

namespace fs = std::filesystem;

namespace {

std::string too_long(std::string_view key, std::size_t max_chars) { return fmt::format("{} 最长 {} 字", key, max_chars); }

}  // namespace

std::optional<std::string> trimmed_str_arg(const core::Json& args, std::string_view key) {
    return core::json_trimmed_text_member(args, key);
}

std::optional<std::uint64_t> non_negative_int_arg(const core::Json& args, std::string_view key) {
    const core::Json* value = core::json_member(args, key);
    if (!value) return std::nullopt;
    // A JSON number that is not negative may be held as unsigned or as signed, so both forms are
    // accepted; -1 and 5.0 give nothing.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::expected<std::string, std::string> read_required_text(const core::Json& args, std::string_view key) {
    if (auto value = trimmed_str_arg(args, key)) return *value;
    return std::unexpected(fmt::format("{} 必填", key));
}

// A case_id that is blank or not a string counts as not given, so the linked case is used for it
// too.
std::expected<std::string, std::string> read_case_id_argument(const core::Json& args,
                                                              const IndependentToolContext& context) {
    auto given = read_required_text(args, "case_id");
    if (given) return given;
    if (context.linked_case_id) {
        const std::string_view linked = core::trim_unicode_whitespace(*context.linked_case_id);
        if (!linked.empty()) return std::string(linked);
    }
    // Still holds the error of read_required_text, which becomes the answer.
    return given;
}

std::expected<std::optional<std::string>, std::string> read_optional_bounded_text(const core::Json& args,
                                                                                   std::string_view key,
                                                                                   std::size_t max_chars) {
    auto value = trimmed_str_arg(args, key);
    if (!value) return std::optional<std::string>();
    // Counted after trimming, so white space around the value does not use up the limit.
    if (core::count_scalars(*value) > max_chars) return std::unexpected(too_long(key, max_chars));
    return value;
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const core::Json& args, std::string_view key,
                                                                          std::size_t max_chars) {
    const core::Json* value = core::json_member(args, key);
    if (!value) return std::optional<std::string>();
    // An explicit null is present and not a string, so it is an error here, while trimmed_str_arg
    // would call it absent.
    if (!value->is_string()) return std::unexpected(fmt::format("{} 必须是字符串", key));
    const std::string_view trimmed = core::trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (core::count_scalars(trimmed) > max_chars) return std::unexpected(too_long(key, max_chars));
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

std::expected<std::string, std::string> read_required_bounded_text(const core::Json& args, std::string_view key,
                                                                   std::size_t max_chars) {
    auto value = read_optional_text(args, key, max_chars);
    if (!value) return std::unexpected(std::move(value.error()));
    // Only an absent or blank value gets this text; a wrong type or an excess length keeps the
    // message of read_optional_text.
    if (!*value) return std::unexpected(fmt::format("{} 必须是非空字符串", key));
    return std::move(**value);
}

fs::path resolve_tool_path(std::string_view path, const fs::path& cwd) {
    const fs::path given{std::string(path)};
    return given.is_absolute() ? given : cwd / given;
}

std::string sanitize_file_stem(std::string_view text) {
    std::string replaced;
    // Goes by scalars, not bytes, so a Chinese character is copied whole. "a/b:c" becomes "a_b_c".
    for (const core::Utf8Step step : core::Utf8Scalars(text)) {
        const char32_t c = step.scalar;
        const bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U'/' || c == U':' ||
                         c == U'<' || c == U'>' || c == U'?' || c == U'\\' || c == U'|';
        if (bad) replaced += '_';
        else core::append_utf8(replaced, c);
    }
    // White space and dots go together: " . 报告 . " has neither left.
    const std::string_view stripped =
        core::trim(replaced, [](char32_t c) { return c == U'.' || core::is_unicode_whitespace(c); });
    // The limit is in scalars: 80 common Chinese characters are 240 bytes of UTF-8.
    std::string out(core::prefix_scalars(stripped, 80));
    // A text of only dots and spaces, such as "...", ends here.
    if (out.empty()) return "文档";
    return out;
}

// Takes one group off the end per pass. "报告（副本 2）（副本）" first loses "（副本）", whose number is empty,
// then "（副本 2）", whose number is "2", and the loop stops at "报告", which has no closing bracket.
std::string strip_numbering_suffix(std::string_view name, std::string_view label) {
    const std::string_view original = name;
    std::string_view rest = core::trim_end_unicode_whitespace(name);
    while (true) {
        std::size_t close_len = 0;
        if (rest.ends_with(")")) close_len = 1;
        else if (rest.ends_with("）")) close_len = std::string_view("）").size();
        if (close_len == 0) break;
        const std::string_view body = rest.substr(0, rest.size() - close_len);
        const std::size_t ascii = body.rfind('(');
        const std::size_t wide = body.rfind("（");
        std::size_t open = std::string_view::npos, open_len = 0;
        if (ascii != std::string_view::npos) open = ascii, open_len = 1;
        // The bracket nearest the end opens the last group. Both positions are byte offsets into
        // the same body, so they compare directly; the two forms may be mixed, as in "(副本）".
        if (wide != std::string_view::npos && (open == std::string_view::npos || wide > open))
            open = wide, open_len = std::string_view("（").size();
        if (open == std::string_view::npos) break;
        const std::string_view inner = core::trim_unicode_whitespace(body.substr(open + open_len));
        // A group with other text, such as "（终稿）", belongs to the name and also shields whatever
        // stands before it.
        if (!inner.starts_with(label)) break;
        const std::string_view number = core::trim_unicode_whitespace(inner.substr(label.size()));
        // An empty number passes too, which is how the bare label is accepted; "副本 2a" stops the
        // loop.
        if (number.find_first_not_of("0123456789") != std::string_view::npos) break;
        const std::string_view shorter = core::trim_end_unicode_whitespace(rest.substr(0, open));
        // Gives back the whole input, not the last shortened form: "（副本）（副本 2）" returns unchanged.
        if (shorter.empty()) return std::string(original);
        rest = shorter;
    }
    return std::string(rest);
}

std::string tool_failure_text(std::string_view tool, std::string_view message) {
    return fmt::format("{} 失败：{}", tool, message);
}

}  // namespace qm::host_tools
