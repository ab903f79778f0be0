/*
 * Splits a text into countable terms in two independent passes over the same input. The first
 * walks the UTF-8 and counts pairs of neighbouring Han characters; the second asks ICU's word
 * iterator for words and counts them under a "#" prefix. Both drop stop words and add to the
 * caller's map without clearing it. The iterator holds the position in the current text, so one
 * tokenizer must not serve two threads at once.
 */
#include "lsa_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

#include "foundation/core/trim.h"

namespace qm::law_semantic_service {

namespace {

bool is_han(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
}

std::string utf8_of(UChar32 c) {
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, c, error);
    (void)error;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

struct LsaTokenizer::Impl {
    const std::unordered_set<std::string>* stopwords = nullptr;
    std::unique_ptr<icu::BreakIterator> words;

    bool stop(const std::string& t) const { return stopwords && stopwords->contains(t); }
};

// Keeps only the pointer, so the set must outlive the tokenizer; null means no stop words. If ICU
// cannot create the iterator, words stays null and only the character pass runs.
LsaTokenizer::LsaTokenizer(const std::unordered_set<std::string>* stopwords) : impl_(std::make_unique<Impl>()) {
    impl_->stopwords = stopwords;
    UErrorCode status = U_ZERO_ERROR;
    impl_->words.reset(icu::BreakIterator::createWordInstance(icu::Locale::getChinese(), status));
    if (U_FAILURE(status)) impl_->words.reset();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
LsaTokenizer::~LsaTokenizer() = default;

void LsaTokenizer::count_terms(std::string_view text, TermCounts& out) const {
    // Pairs of neighbouring Han characters; a lone Han character between
    // other characters counts on its own.
    std::vector<UChar32> run;
    auto flush_run = [&] {
        if (run.size() == 1) {
            std::string one = utf8_of(run[0]);
            if (!impl_->stop(one)) ++out[one];
        }
        // A run of three characters ABC gives AB and BC; a run of one gives no pair and is handled
        // above.
        for (std::size_t i = 0; i + 1 < run.size(); ++i) {
            std::string pair = utf8_of(run[i]) + utf8_of(run[i + 1]);
            if (!impl_->stop(pair)) ++out[pair];
        }
        run.clear();
    };
    for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size()); i < n;) {
        UChar32 c = 0;
        // Advances i past the character and yields a negative c for malformed bytes, which then
        // end the run like any non-Han character.
        U8_NEXT(text.data(), i, n, c);
        if (c >= 0 && is_han(c)) {
            run.push_back(c);
        } else {
            flush_run();
        }
    }
    // A text ending in Han characters still has its last run pending.
    flush_run();

    if (!impl_->words) return;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The iterator refers to u, which must stay alive and unchanged through the loop.
    impl_->words->setText(u);
    std::int32_t start = impl_->words->first();
    for (std::int32_t end = impl_->words->next(); end != icu::BreakIterator::DONE; start = end, end = impl_->words->next()) {
        const std::int32_t rule = impl_->words->getRuleStatus();
        if (rule < UBRK_WORD_LETTER) continue;  // spaces, punctuation and numbers
        icu::UnicodeString piece = u.tempSubStringBetween(start, end);
        const std::int32_t chars = piece.countChar32();
        const UChar32 first = piece.char32At(0);
        if (is_han(first)) {
            if (chars < 2) continue;
        } else {
            if (chars < 2) continue;
            piece.toLower();
        }
        std::string word;
        piece.toUTF8String(word);
        // Checked before the prefix is added and after lower-casing, so Latin stop words match
        // only when listed in lower case.
        if (impl_->stop(word)) continue;
        ++out["#" + word];
    }
}

std::unordered_set<std::string> parse_stopwords(std::string_view text) {
    std::unordered_set<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        // The line holds no LF, so only CR, space and tab come off its end.
        const std::string_view line = core::trim_start(
            core::trim_end(text.substr(at, end - at), core::is_space_tab_or_newline), core::is_space_or_tab);
        if (!line.empty() && !line.starts_with("//")) out.emplace(line);
        // At the last line end is text.size(), so this steps beyond it and ends the loop.
        at = end + 1;
    }
    return out;
}

}  // namespace qm::law_semantic_service
