// Writes the law database file: the corpus facts, one row per law version
// and per article, and the trigram full-text index over the articles.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::law_builder {

struct StatuteArticle {
    std::string number;  // 第五百八十五条
    std::int64_t number_num = 0;
    std::string suffix;  // 之一, or empty
    std::string chapter;
    std::string section;
    std::string content;
};

// One law version: a header of name, type, dates, status and repeal data,
// then its headings and articles.
struct StatuteVersion {
    std::string law_name;
    std::string law_type;
    std::string publish_date;
    std::string effective_date;
    std::string status;  // 现行有效, 已修订, 已废止, 尚未施行
    std::string repeal_date;
    std::string repeal_reason;
    std::string replaced_by;
    std::vector<StatuteArticle> articles;
};

struct CorpusFacts {
    std::string corpus_version;
    std::string data_cutoff;
    std::string snapshot_date;
};

// Reads one statute text; the error names the line.
std::expected<StatuteVersion, std::string> parse_statute_text(std::string_view text);
// Reads a folder: every *.txt a law version, corpus.txt the facts.
std::expected<std::pair<CorpusFacts, std::vector<StatuteVersion>>, std::string> read_statute_folder(
    const std::filesystem::path& folder);

// Writes the file beside `out` under a temporary name and renames it into place.
std::expected<void, std::string> write_law_db(const std::filesystem::path& out, const CorpusFacts& facts,
                                              const std::vector<StatuteVersion>& versions);

}  // namespace qm::law_builder
