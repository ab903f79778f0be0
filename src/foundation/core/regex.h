// Regular expressions on PCRE2, with the semantics the rest of the program
// relies on: UTF-8 and Unicode classes (\d, \w, \s, \b and (?i) follow
// Unicode), leftmost-first matching, `$` only at the very end of the subject
// (unless (?m)), "." not matching "\n" (unless (?s)). Matching is bounded by
// a match limit and a depth limit, so a pathological pattern gives up
// instead of hanging; a limit hit counts as no match. Subjects that are not
// valid UTF-8 are searched as they are: invalid bytes match nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/error.h"

namespace qm::core {

struct RegexOptions {
    bool caseless = false;   // as (?i)
    bool multiline = false;  // as (?m)
    bool dotall = false;     // as (?s)
    bool extended = false;   // as (?x)
    uint32_t match_limit = 1'000'000;
    uint32_t depth_limit = 10'000;
    bool jit = true;  // falls back to the interpreter when JIT is unavailable
};

using RegexNameTable = std::vector<std::pair<std::string, size_t>>;

struct RegexMatch {
    size_t start = 0;  // byte offsets of the whole match in `subject`
    size_t end = 0;
    // Index 0 is the whole match; a group that did not take part is empty.
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;
    std::string_view subject;
    std::shared_ptr<const RegexNameTable> names;

    // The text of group i; empty when it did not take part or does not exist.
    std::string_view str(size_t i = 0) const;
    std::optional<std::string_view> group(size_t i) const;
    std::optional<std::string_view> group(std::string_view name) const;
    bool matched(size_t i) const { return i < groups.size() && groups[i].has_value(); }
    size_t size() const { return groups.size(); }
};

class Regex {
public:
    // A pattern that does not compile gives the compiler's description,
    // e.g. "missing closing parenthesis at offset 3".
    static std::expected<Regex, TextError> compile(std::string_view pattern,
                                                   RegexOptions opts = {});
    // For the program's own constant patterns: a failure is a defect of the
    // program and stops it with `what` ("law title regex") and the reason.
    static Regex must(std::string_view pattern, std::string_view what = {},
                      RegexOptions opts = {});

    bool is_match(std::string_view subject) const;
    // The leftmost match starting the search at byte `start`.
    std::optional<RegexMatch> find(std::string_view subject, size_t start = 0) const;
    // Like find, but tells a limit hit (or another matcher failure) apart
    // from no match.
    std::expected<std::optional<RegexMatch>, TextError> try_find(std::string_view subject,
                                                                 size_t start = 0) const;
    // Successive non-overlapping matches. An empty match right where the
    // previous match ended is skipped and the search moves on by one
    // character, so "a*" over "baaac" gives [0,0) [1,4) [5,5).
    std::vector<RegexMatch> find_all(std::string_view subject) const;

    // Replacement texts: $0, $1, ... and $name or ${name} stand for groups
    // ($name takes the longest run of letters, digits and "_", so "$1a"
    // names group "1a": write "${1}a"); a group that does not exist or did
    // not take part gives ""; "$$" is a "$"; any other "$" is literal.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    std::string replace_all(std::string_view subject,
                            const std::function<std::string(const RegexMatch&)>& f) const;
    std::string replace_first(std::string_view subject, std::string_view replacement) const;
    // The texts between matches (as find_all finds them).
    std::vector<std::string_view> split(std::string_view subject) const;

    // Number of capture groups, not counting the whole match.
    size_t group_count() const;
    std::optional<size_t> group_index(std::string_view name) const;
    const std::string& pattern() const;

    // `text` with every ASCII punctuation and white space character escaped,
    // for literal use inside a pattern.
    static std::string escape(std::string_view text);
    // Expands a replacement text for one match, as replace_all does.
    static void expand(const RegexMatch& m, std::string_view replacement, std::string& out);

    struct Impl;

private:
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace qm::core

// A constant pattern compiled once, on first use, and shared by all threads
// for the rest of the run: `QM_REGEX("《([^《》\\n]{1,80})》", "law title regex")`
// evaluates to a `const qm::core::Regex&`.
#define QM_REGEX(pattern, what)                                                   \
    ([]() -> const ::qm::core::Regex& {                                           \
        static const ::qm::core::Regex* qm_regex_ =                               \
            new ::qm::core::Regex(::qm::core::Regex::must((pattern), (what)));    \
        return *qm_regex_;                                                        \
    }())
