/*
 * Decides whether a quotation occurs in a body by comparing normalized forms of both. The body is
 * normalized by the caller, while the quote is split at its ellipses first and each piece is
 * normalized here. The pieces are then searched from left to right, each one starting where the
 * last ended.
 */
#include "tools/kb_curate/kb_quotes.h"

#include <unicode/uchar.h>

#include <vector>

#include "foundation/core/regex.h"
#include "foundation/core/unicode_case.h"
#include "foundation/core/utf8.h"

namespace qm::kb_curate {

namespace {

const core::Regex& link_regex() {
    // The optional exclamation mark takes in images as well, and the captured group is the text
    // that stays.
    static const core::Regex re = core::Regex::must(R"(!?\[([^\]\n]*)\]\([^)\n]*\))", "markdown link regex");
    return re;
}
const core::Regex& ellipsis_regex() {
    static const core::Regex re = core::Regex::must(R"([…⋯]+|\.{3,}|。{3,})", "ellipsis regex");
    return re;
}

bool dropped(char32_t c) {
    if (c >= 0x2018 && c <= 0x201F) return true;
    if (c == 0x3000 || (c >= 0x300C && c <= 0x300F)) return true;
    if (core::is_unicode_whitespace(c)) return true;
    switch (c) {
        case U'"': case U'#': case U'\'': case U'*': case U'>': case U'_': case U'`': case U'|': case U'~': return true;
        default: return false;
    }
}

}  // namespace

std::string normalize_quote_text(std::string_view text) {
    // Links are resolved before full-width forms are folded, since folding would turn full-width
    // brackets into ones that look like link syntax.
    const std::string plain = link_regex().replace_all(text, "$1");
    std::string kept;
    kept.reserve(plain.size());
    for (core::Utf8Step s : core::Utf8Scalars(plain)) {
        char32_t c = s.scalar;
        // The shift maps full-width forms to ASCII: 0xFF21 becomes 0x41, the letter A. It comes
        // before the drop test, so full-width quotes and asterisks vanish too.
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        if (dropped(c)) continue;
        core::append_utf8(kept, c);
    }
    // Full lower-case mapping (one character may become several).
    return core::unicode_lower(kept);
}

bool quote_matches_body(std::string_view normalized_body, std::string_view quote) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    auto add = [&](std::string_view raw) {
        std::string n = normalize_quote_text(raw);
        // An ellipsis at the start or end of the quote leaves an empty piece, which does not count
        // towards the three allowed.
        if (!n.empty()) pieces.push_back(std::move(n));
    };
    for (const auto& m : ellipsis_regex().find_all(quote)) {
        add(quote.substr(from, m.start - from));
        from = m.end;
    }
    add(quote.substr(from));
    if (pieces.empty() || pieces.size() > 3) return false;
    // A lone piece needs 8 characters after normalization and each of several needs 4, so a very
    // short quote is refused even if it occurs.
    const std::size_t least = pieces.size() == 1 ? 8 : 4;
    for (const auto& p : pieces)
        if (core::count_scalars(p) < least) return false;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t at = normalized_body.find(pieces[i], pos);
        if (at == std::string_view::npos) return false;
        // The first piece may lie anywhere. Later ones must start within 200 characters of the end
        // of the piece before.
        if (i > 0 && core::count_scalars(normalized_body.substr(pos, at - pos)) > 200) return false;
        pos = at + pieces[i].size();
    }
    return true;
}

}  // namespace qm::kb_curate
