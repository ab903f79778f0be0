// The terms our semantic method counts in a Chinese text: the words that
// ICU's dictionary word break finds (two characters or more, or Latin
// words), and every pair of neighbouring Han characters, so that a phrase
// the dictionary splits differently still shares terms with its paraphrase.
// Words are kept apart from pairs by a leading "#".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qm::law_semantic_service {

using TermCounts = std::unordered_map<std::string, std::uint32_t>;

// One tokenizer per thread: the ICU break iterator inside is not shared.
class LsaTokenizer {
public:
    explicit LsaTokenizer(const std::unordered_set<std::string>* stopwords);
    ~LsaTokenizer();
    LsaTokenizer(const LsaTokenizer&) = delete;
    LsaTokenizer& operator=(const LsaTokenizer&) = delete;

    // Adds the terms of `text` to `out`.
    void count_terms(std::string_view text, TermCounts& out) const;
    TermCounts terms(std::string_view text) const {
        TermCounts out;
        count_terms(text, out);
        return out;
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True for a word term (as opposed to a character pair).
inline bool is_word_term(std::string_view term) { return !term.empty() && term.front() == '#'; }

// One stop word a line; blank lines and lines starting with "//" are skipped.
std::unordered_set<std::string> parse_stopwords(std::string_view text);

}  // namespace qm::law_semantic_service
