/*
 * Turns the embedded text files into one sorted table of prompts, then serves lookups by binary
 * search and fills placeholders in a single left-to-right pass. Each entry is checked while the
 * table is built, on first use. Entries are views of the embedded bytes, so a lookup copies
 * nothing. Errors go through one throwing helper, and the genre block uses the same lookup for its
 * guide text.
 */
#include "models/promptvault/promptvault.h"

#include <algorithm>
#include <source_location>
#include <utility>

#include "foundation/core/panic.h"
#include "foundation/core/utf8.h"
#include "embedded/prompt_texts.h"

namespace qm::promptvault {
namespace {

constexpr std::string_view kPromptFileSuffix = ".txt";

// The default argument is evaluated where the call stands, so the error carries the location of
// the failed check and not of this helper.
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current()) {
    throw core::LocatedError(message, where);
}

// Byte offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
    for (auto it = core::Utf8Scalars(text).begin(), end = core::Utf8Scalars(text).end(); it != end; ++it) {
        if (!it->valid) return it.offset();
    }
    return std::string_view::npos;
}

// Both members are views into the embedded data; a store entry owns no text.
struct Entry {
    std::string_view id;
    std::string_view text;
};

// Sorted by id; built once and never changed, so reads need no lock.
struct Store {
    std::vector<Entry> entries;
};

Store build_store() {
    Store store;
    const auto files = embedded::prompt_texts::files();
    store.entries.reserve(files.size());
    for (const auto& file : files) {
        std::string_view id = file.name;
        // The build embeds only *.txt files; anything else is not a prompt.
        if (!id.ends_with(kPromptFileSuffix)) continue;
        // The file name "chat/core_creed.txt" becomes the id "chat/core_creed".
        id.remove_suffix(kPromptFileSuffix.size());
        // Checked before it is added, so one damaged entry makes the whole build throw and no
        // partial table is ever handed out.
        detail::check_prompt_entry(id, file.bytes);
        store.entries.push_back({id, file.bytes});
    }
    // prompt_by_id searches with the same byte comparison; a different order here would make it
    // miss entries that exist.
    std::sort(store.entries.begin(), store.entries.end(),
              [](const Entry& a, const Entry& b) { return a.id < b.id; });
    return store;
}

const Store& store() {
    // A function-local static: the first caller builds it, concurrent first
    // callers wait, and a failed build is retried by the next caller.
    static const Store instance = build_store();
    return instance;
}

// The scan stops at the first match, which is what makes the first of two equal names win. The
// result points into the caller's span.
const PromptValue* find_value(std::span<const PromptValue> values, std::string_view name) {
    for (const auto& v : values) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

}  // namespace

namespace detail {

void check_prompt_entry(std::string_view id, std::string_view text) {
    // The message leaves the id out, because an id that fails this check is not printable text.
    if (!core::is_valid_utf8(id)) fatal("id utf8");
    if (const auto bad = first_invalid_utf8(text); bad != std::string_view::npos) {
        fatal("promptvault " + std::string(id) + " 非UTF8: invalid utf-8 sequence at byte " + std::to_string(bad));
    }
}

}  // namespace detail

std::string_view prompt_by_id(std::string_view id) {
    const auto& entries = store().entries;
    const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                     [](const Entry& e, std::string_view key) { return e.id < key; });
    // lower_bound gives the first entry not less than the id, so an unknown id lands either at the
    // end or on a larger neighbour. Both have to be ruled out.
    if (it == entries.end() || it->id != id) {
        fatal("promptvault: 未知提示词 id `" + std::string(id) + "`");
    }
    return it->text;
}

std::string render_prompt_text(std::string_view id, std::string_view text, std::span<const PromptValue> values) {
    std::string out;
    // The 64 spare bytes only save regrowth; longer values still fit.
    out.reserve(text.size() + 64);
    std::size_t i = 0;
    while (i < text.size()) {
        // Searching byte by byte is sound for UTF-8, since an ASCII brace never occurs inside a
        // multi-byte character.
        const std::size_t brace = text.find_first_of("{}", i);
        if (brace == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, brace - i));
        const bool doubled = brace + 1 < text.size() && text[brace + 1] == text[brace];
        if (text[brace] == '}') {
            // "}}" is one literal brace; a lone "}" is copied.
            out.push_back('}');
            i = brace + (doubled ? 2 : 1);
            continue;
        }
        // Pairs are taken from the left: in "{{{x}}}" with x = 1 the first two braces give "{",
        // then "{x}" gives 1, then "}}" gives "}", so the result is "{1}".
        if (doubled) {
            out.push_back('{');
            i = brace + 2;
            continue;
        }
        // The name runs to the first closing brace, so a name cannot contain one.
        const std::size_t close = text.find('}', brace + 1);
        if (close == std::string_view::npos) {
            fatal("promptvault " + std::string(id) + ": 占位符缺右花括号");
        }
        const std::string_view name = core::trim_unicode_whitespace(text.substr(brace + 1, close - brace - 1));
        const PromptValue* value = find_value(values, name);
        if (value == nullptr) {
            fatal("promptvault " + std::string(id) + ": 缺少占位符 `" + std::string(name) + "` 的实参");
        }
        out.append(value->value);
        // Scanning goes on behind the placeholder in the template, so the inserted value is never
        // read again.
        i = close + 1;
    }
    return out;
}

std::string render_prompt(std::string_view id, std::span<const PromptValue> values) {
    return render_prompt_text(id, prompt_by_id(id), values);
}

std::string render_prompt(std::string_view id, std::initializer_list<PromptValue> values) {
    // The span borrows the list's array, which lives until the caller's full expression ends.
    return render_prompt(id, std::span<const PromptValue>(values.begin(), values.size()));
}

std::vector<std::string_view> builtin_prompt_ids() {
    std::vector<std::string_view> ids;
    for (const auto& e : store().entries) ids.push_back(e.id);
    return ids;
}

std::string build_document_genre_block(const GenreDescriptor& genre) {
    struct Kind {
        ElementNeed need;
        std::string_view lead_in;
    };
    // The order of this table sets the order of the groups in the output, whatever order the
    // elements come in.
    static constexpr Kind kKinds[] = {
        {ElementNeed::required, "必问（材料里没有才问）："},
        {ElementNeed::placeholder, "可留 [占位]："},
        {ElementNeed::from_material, "先从附件、文稿或律师在对话里的陈述里找："},
    };

    std::string out;
    out.append("════════════════ 本工作区文种 ════════════════\n");
    out.append("文种：").append(genre.label).append("\n");

    std::string lines;
    for (const auto& kind : kKinds) {
        std::string names;
        bool any = false;
        // Within a group the elements keep their given order. For example, A (required), B
        // (placeholder), C (required) gives "A、C" in the first group and "B" in the second, with
        // "；" between the groups.
        for (const auto& element : genre.elements) {
            if (element.need != kind.need) continue;
            if (any) names.append("、");
            names.append(element.name);
            any = true;
        }
        // A kind with no elements contributes no line at all.
        if (!any) continue;
        if (!lines.empty()) lines.append("；");
        lines.append(kind.lead_in).append(names);
    }
    out.append("要素清单：").append(lines.empty() ? std::string_view("（无）") : std::string_view(lines)).append("\n");

    // The guide goes in as stored, without rendering, so braces in it would show up unchanged. An
    // unknown guide id throws and the block is abandoned.
    if (genre.guide) out.append(prompt_by_id(*genre.guide)).append("\n");
    if (genre.skill) {
        out.append("需要更细的写法时用 read_legal_skill 读取技能「").append(*genre.skill).append("」，不必每轮都读。\n");
    }
    return out;
}

}  // namespace qm::promptvault
