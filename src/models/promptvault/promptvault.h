// The built-in prompt store: the long instruction texts the program gives
// language models, handed out by id ("chat/core_creed"), with `{name}`
// placeholders filled on request.
//
// The texts are compiled into the program. An unknown id, a placeholder
// without a value or a damaged text is a programming error: the call throws
// a core::LocatedError, which the task wrapper reports as a panic.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::promptvault {

// One value for `render_prompt`: fills every placeholder `{name}`.
struct PromptValue {
    std::string_view name;
    std::string_view value;
};

// The text of the prompt `id`; a view that stays valid for the life of the
// process. The store is built on the first call (any thread; concurrent
// first callers wait for it).
std::string_view prompt_by_id(std::string_view id);

// The prompt's text with each placeholder replaced by the value of the first
// pair of that name. "{{" and "}}" stand for literal braces; a lone "}" stays
// as it is; values are inserted as they are, never scanned. Pairs that no
// placeholder uses are ignored.
std::string render_prompt(std::string_view id, std::span<const PromptValue> values);
std::string render_prompt(std::string_view id, std::initializer_list<PromptValue> values);

// The same rules applied to `text`; `id` only names the prompt in the fatal
// messages.
std::string render_prompt_text(std::string_view id, std::string_view text, std::span<const PromptValue> values);

// The ids of every built-in prompt, in byte order.
std::vector<std::string_view> builtin_prompt_ids();

// ----- the document-genre block of a workbench turn ------------------------

enum class ElementNeed {
    required,       // asked of the lawyer when the materials do not give it
    placeholder,    // may be left as a [placeholder]
    from_material,  // looked up in attachments, drafts or the lawyer's words
};

struct GenreElement {
    std::string name;
    ElementNeed need = ElementNeed::required;
};

// What the block needs of a drafting-catalog entry.
struct GenreDescriptor {
    std::string label;
    std::vector<GenreElement> elements;
    std::optional<std::string> guide;  // a prompt id ("drafting/<entry id>")
    std::optional<std::string> skill;
};

// The plain-text block that tells the workbench agent which document genre
// the workspace produces.
std::string build_document_genre_block(const GenreDescriptor& genre);

namespace detail {
// Checks one stored entry as the store does when it is built (valid UTF-8 id
// and text); fatal when it fails.
void check_prompt_entry(std::string_view id, std::string_view text);
}  // namespace detail

}  // namespace qm::promptvault
