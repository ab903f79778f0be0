// The statutory articles a piece of Chinese legal prose cites, in the
// written form 《法名》第N条 (lists of numbers, 之 suffixes, trailing
// paragraph and item numbers), and the small name rules their checks share.
// Pure text work: no file, no database, never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "law/law_db/reader.h"

namespace qm::kb_curate {

using law_db::LawArticleIdentityInput;

// Callers cut a body to this many bytes (at a character boundary) before scanning.
inline constexpr std::size_t kMentionScanBytes = 409'600;

// At most `limit` (≥ 1) distinct mentions in order of first appearance;
// numerals are kept as written, `effective_date` is always absent.
std::vector<LawArticleIdentityInput> find_law_mentions(std::string_view text, std::size_t limit);
// The longest run of 0-9 and 一二三四五六七八九十百千零〇两 at the start,
// and the rest; none when the text does not start with one.
std::optional<std::pair<std::string_view, std::string_view>> split_article_numeral(std::string_view text);
// 《law》article suffix, each part trimmed.
std::string law_mention_label(const LawArticleIdentityInput& mention);
// The name without the brackets that hold 修正, 修订, 修改 or a year
// 19xx/20xx (the law tools' rule); other brackets (（一）) and an unclosed one stay.
std::string strip_revision_remarks(std::string_view law_name);

}  // namespace qm::kb_curate
