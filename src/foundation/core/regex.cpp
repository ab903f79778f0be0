/*
 * Compiles PCRE2 patterns and searches, replaces and splits text with them. compile builds a
 * read-only Impl that copies of a Regex share; try_find runs the matcher, and find, find_all, the
 * replace methods and split all rest on it. The scratch memory for matching belongs to the thread
 * and not to the pattern, so several threads can use one Regex at the same time. try_find copies
 * group offsets out of that memory, but a RegexMatch merely views the subject, which must
 * therefore outlive it.
 */
#include "foundation/core/regex.h"

// Has to come before the include: it makes the plain pcre2_ names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace qm::core {

// Owns the compiled code and frees it when the last Regex sharing it goes. The name table has its
// own shared pointer so that a RegexMatch can keep it alive after the Regex is gone.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    std::string pattern;
    RegexOptions opts;
    uint32_t capture_count = 0;
    std::shared_ptr<const RegexNameTable> names;

    ~Impl() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    // Negative for an unknown code or a message too long for the buffer; otherwise n is the length
    // without the terminating zero.
    if (n < 0) return fmt::format("PCRE2 error {}", code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Per-thread match state: a match context with a JIT stack, and match data
// large enough for the patterns this thread has used. Results are copied out
// before any caller code runs, so a callback that matches again is safe.
struct ThreadMatchState {
    pcre2_match_context* mctx = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* md = nullptr;
    uint32_t md_pairs = 0;

    ThreadMatchState() {
        mctx = pcre2_match_context_create(nullptr);
        jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        // With no callback, the last argument is the stack itself, growing from 32 KiB to 1 MiB.
        // If it could not be created, nothing is assigned and JIT code uses its default stack.
        if (mctx && jit_stack) pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
    }
    ~ThreadMatchState() {
        pcre2_match_data_free(md);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(mctx);
    }
    // The block grows but does not shrink: requests for 3, 10 and 2 pairs allocate twice, and the
    // last reuses the block of 10. Growing frees the old block, so pointers into it must not be
    // kept. After a failed allocation md_pairs is 0 and the next call tries again.
    pcre2_match_data* data_for(uint32_t pairs) {
        if (md == nullptr || md_pairs < pairs) {
            pcre2_match_data_free(md);
            md = pcre2_match_data_create(pairs, nullptr);
            md_pairs = md ? pairs : 0;
        }
        return md;
    }
};

ThreadMatchState& thread_state() {
    thread_local ThreadMatchState state;
    return state;
}

// Length of the character at `i`, or 1 for a byte that does not start a
// valid UTF-8 sequence.
size_t char_len_at(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE4 shifted right by 4 is 0xE, so 3 bytes.
    // A stray continuation byte gives 0, which the next line turns into 1, as it does for a
    // sequence cut off by the end. The result is at least 1, so find_all moves forward. `i` must
    // be inside the string.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n <= 1 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
    }
    return n;
}

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A name made of digits alone is a group number; anything else, such as "1a", is looked up by
// name. A group that is missing or took no part appends nothing.
void append_group_ref(const RegexMatch& m, std::string_view name, std::string& out) {
    bool all_digits = !name.empty();
    size_t index = 0;
    for (char c : name) {
        if (c < '0' || c > '9') {
            all_digits = false;
            break;
        }
        // The bound leaves room for index * 10 + 9, so a huge number cannot wrap round to a small,
        // existing group.
        if (index > (SIZE_MAX - 9) / 10) {  // absurdly large: no such group
            return;
        }
        index = index * 10 + static_cast<size_t>(c - '0');
    }
    std::optional<std::string_view> text = all_digits ? m.group(index) : m.group(name);
    if (text) out.append(*text);
}

}  // namespace

std::string_view RegexMatch::str(size_t i) const { return group(i).value_or(std::string_view{}); }

std::optional<std::string_view> RegexMatch::group(size_t i) const {
    // nullopt means no such group or one that took no part; a group that matched the empty string
    // gives an empty view instead.
    if (i >= groups.size() || !groups[i]) return std::nullopt;
    return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
    if (!names) return std::nullopt;
    for (const auto& [n, idx] : *names) {
        if (n == name) return group(idx);
    }
    return std::nullopt;
}

std::expected<Regex, TextError> Regex::compile(std::string_view pattern, RegexOptions opts) {
    // DOLLAR_ENDONLY stops "$" from also matching before a final newline. MATCH_INVALID_UTF lets a
    // subject with bad bytes be searched where the matcher would otherwise return an error.
    // NEVER_BACKSLASH_C rejects \C, which could split a character, when the pattern is compiled.
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF |
                     PCRE2_NEVER_BACKSLASH_C;
    if (opts.caseless) flags |= PCRE2_CASELESS;
    if (opts.multiline) flags |= PCRE2_MULTILINE;
    if (opts.dotall) flags |= PCRE2_DOTALL;
    if (opts.extended) flags |= PCRE2_EXTENDED;

    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    if (cctx == nullptr) return std::unexpected(TextError{"out of memory compiling regex"});
    // Lines end at "\n" only, whatever the library was built with.
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE err_off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     flags, &err, &err_off, cctx);
    // Freed before the result is checked, so both ways out release it; the compiled code does not
    // depend on it.
    pcre2_compile_context_free(cctx);
    if (code == nullptr) {
        return std::unexpected(TextError{fmt::format("{} at offset {}", pcre2_message(err), err_off)});
    }
    auto impl = std::make_shared<Impl>();
    impl->code = code;
    impl->pattern = std::string(pattern);
    impl->opts = opts;
    if (opts.jit) {
        // Without JIT support (or on failure) the interpreter runs the same
        // pattern, just slower.
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);

    auto names = std::make_shared<RegexNameTable>();
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
    if (name_count > 0) {
        pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
        pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
        for (uint32_t k = 0; k < name_count; ++k) {
            const PCRE2_SPTR e = table + static_cast<size_t>(k) * entry_size;
            // Each entry is the group number in two bytes, high byte first, then the
            // zero-terminated name. The bytes 0, 2, "year", 0 mean that group 2 is called "year".
            const size_t idx = (static_cast<size_t>(e[0]) << 8) | e[1];
            names->emplace_back(std::string(reinterpret_cast<const char*>(e + 2)), idx);
        }
    }
    impl->names = std::move(names);
    return Regex(std::move(impl));
}

Regex Regex::must(std::string_view pattern, std::string_view what, RegexOptions opts) {
    auto r = compile(pattern, opts);
    if (!r) {
        // Printed with explicit lengths because a string_view need not end in a zero; 5 is the
        // length of the fallback "regex".
        std::fprintf(stderr, "fatal: %.*s: pattern %.*s does not compile: %s\n",
                     static_cast<int>(what.empty() ? 5 : what.size()),
                     what.empty() ? "regex" : what.data(), static_cast<int>(pattern.size()),
                     pattern.data(), r.error().message.c_str());
        std::abort();
    }
    return std::move(*r);
}

std::expected<std::optional<RegexMatch>, TextError> Regex::try_find(std::string_view subject,
                                                                    size_t start) const {
    // A start equal to the size is allowed, so an empty match at the very end can be found. Beyond
    // that PCRE2 would report a bad offset, which here counts as no match.
    if (start > subject.size()) return std::optional<RegexMatch>{};
    ThreadMatchState& ts = thread_state();
    // One pair for the whole match and one for each capture group.
    const uint32_t pairs = impl_->capture_count + 1;
    pcre2_match_data* md = ts.data_for(pairs);
    if (md == nullptr || ts.mctx == nullptr) {
        return std::unexpected(TextError{"out of memory matching regex"});
    }
    // Set on every call because all patterns on this thread share the context; otherwise the
    // limits of the previous pattern would still apply.
    pcre2_set_match_limit(ts.mctx, impl_->opts.match_limit);
    pcre2_set_depth_limit(ts.mctx, impl_->opts.depth_limit);
    // An empty view may hold a null pointer; PCRE2 gets a real address with length 0 instead.
    static const char kEmpty[1] = {0};
    const char* data = subject.data() ? subject.data() : kEmpty;
    // The start is passed as an offset, not cut off the subject, so lookbehind, \b and ^ still see
    // the text before it.
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(),
                               start, 0, md, ts.mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
    if (rc < 0) return std::unexpected(TextError{pcre2_message(rc)});

    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    m.subject = subject;
    m.names = impl_->names;
    m.groups.resize(pairs);
    // rc is one more than the highest group that was set. For (a)|(b) matching "a" it is 2, so
    // group 2 is not visited and stays empty. Zero would mean the pairs were too few, and then all
    // of them are filled.
    const uint32_t set = rc == 0 ? pairs : std::min<uint32_t>(static_cast<uint32_t>(rc), pairs);
    for (uint32_t k = 0; k < set; ++k) {
        const PCRE2_SIZE a = ov[2 * k], b = ov[2 * k + 1];
        // A lower group can be unset as well: (a)|(b) matching "b" gives rc 3 with group 1 unset.
        if (a == PCRE2_UNSET || b == PCRE2_UNSET) continue;
        // \K can put a start after the end; keep the range well-formed.
        m.groups[k] = std::pair<size_t, size_t>{std::min(a, b), b};
    }
    m.start = m.groups[0]->first;
    m.end = m.groups[0]->second;
    return std::optional<RegexMatch>{std::move(m)};
}

std::optional<RegexMatch> Regex::find(std::string_view subject, size_t start) const {
    auto r = try_find(subject, start);
    if (!r) return std::nullopt;
    return std::move(*r);
}

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    size_t pos = 0;
    std::optional<size_t> last_end;
    // The end position itself is searched too, since an empty match can lie there.
    while (pos <= subject.size()) {
        auto m = find(subject, pos);
        // A matcher error looks like no match here, so the matches found before it are still
        // returned.
        if (!m) break;
        if (m->start == m->end && last_end && m->end == *last_end) {
            // Steps over a whole character so that the next search does not begin inside one. At
            // the end of the subject the extra 1 takes pos past the size and ends the loop. For
            // "a*" over "baaac", the empty match at 4 touches the end of [1,4) and is skipped, and
            // the search goes on at 5.
            pos = m->end < subject.size() ? m->end + char_len_at(subject, m->end) : m->end + 1;
            continue;
        }
        pos = m->end;
        last_end = m->end;
        out.push_back(std::move(*m));
    }
    return out;
}

// Appends to `out` without clearing it. Group text is copied in and not scanned again, so a "$1"
// inside the matched text stays as it is.
void Regex::expand(const RegexMatch& m, std::string_view rep, std::string& out) {
    size_t i = 0;
    while (i < rep.size()) {
        const size_t d = rep.find('$', i);
        if (d == std::string_view::npos) {
            out.append(rep.substr(i));
            return;
        }
        out.append(rep.substr(i, d - i));
        i = d + 1;
        if (i >= rep.size()) {
            out.push_back('$');
            return;
        }
        if (rep[i] == '$') {
            out.push_back('$');
            ++i;
            continue;
        }
        if (rep[i] == '{') {
            const size_t close = rep.find('}', i + 1);
            if (close == std::string_view::npos || close == i + 1) {
                // `i` still points at the "{", so the next round copies the brace and what follows
                // as plain text: "${x" comes out unchanged.
                out.push_back('$');  // not a reference: taken literally
                continue;
            }
            append_group_ref(m, rep.substr(i + 1, close - i - 1), out);
            i = close + 1;
            continue;
        }
        size_t j = i;
        while (j < rep.size() && is_name_char(rep[j])) ++j;
        if (j == i) {
            out.push_back('$');
            continue;
        }
        append_group_ref(m, rep.substr(i, j - i), out);
        i = j;
    }
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& f) const {
    // All matches are collected before `f` runs, so a callback that uses this or another Regex
    // cannot disturb the search.
    const auto matches = find_all(subject);
    if (matches.empty()) return std::string(subject);
    std::string out;
    out.reserve(subject.size());
    size_t last = 0;
    for (const auto& m : matches) {
        out.append(subject.substr(last, m.start - last));
        out.append(f(m));
        last = m.end;
    }
    // The text after the last match; the loop adds just the gaps before each one. For [0-9] in
    // "a1b2c" the gaps are "a" and "b", and this line adds "c".
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    const auto matches = find_all(subject);
    if (matches.empty()) return std::string(subject);
    std::string out;
    out.reserve(subject.size());
    size_t last = 0;
    for (const auto& m : matches) {
        out.append(subject.substr(last, m.start - last));
        expand(m, replacement, out);
        last = m.end;
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_first(std::string_view subject, std::string_view replacement) const {
    auto m = find(subject);
    if (!m) return std::string(subject);
    // One search is enough here: the text after the match is copied as it is, even if it would
    // match again.
    std::string out(subject.substr(0, m->start));
    expand(*m, replacement, out);
    out.append(subject.substr(m->end));
    return out;
}

std::vector<std::string_view> Regex::split(std::string_view subject) const {
    std::vector<std::string_view> out;
    size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.push_back(subject.substr(last, m.start - last));
        last = m.end;
    }
    // Added even when empty, so n matches give n + 1 pieces: "," over ",a," gives "", "a" and "".
    // With no match the whole subject is the one piece. The pieces are views into the subject.
    out.push_back(subject.substr(last));
    return out;
}

size_t Regex::group_count() const { return impl_->capture_count; }

std::optional<size_t> Regex::group_index(std::string_view name) const {
    // No null check is needed: compile sets the table even for a pattern without names, and it is
    // then empty.
    for (const auto& [n, idx] : *impl_->names) {
        if (n == name) return idx;
    }
    return std::nullopt;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // A backslash before any ASCII character other than a letter or
        // digit is a literal in PCRE2 (white space included, so the text
        // survives (?x)); letters and digits stay bare (\d, \1 mean
        // something). Not locale-dependent, unlike ispunct.
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        const bool special = (u > 0x20 && u < 0x7f && !alnum) || u == ' ' || (u >= 0x09 && u <= 0x0d);
        if (special) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace qm::core
