// The statute citations of a knowledge-base card, checked one by one: the
// law source first, then the law texts the lawyer keeps in the knowledge
// base. Each row says which layer confirmed the citation, or in a short
// note why none did. Once the NAS service fails, its message stands for
// every later citation and the service is not asked again in that call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "law/law_db/reader.h"
#include "law/law_source/source.h"

namespace qm::legal_research {

enum class KbLawLookupLayer : std::uint8_t { LawSource = 0, LocalKb = 1, Yuandian = 2 };

struct KbLawLookupRow {
    law_db::LawArticleIdentityInput identity;
    std::optional<std::string> note;
    std::optional<std::string> source_label;
    std::optional<std::string> returned_law_name;
    bool confirmed = false;
    std::optional<KbLawLookupLayer> layer;
};

// A citation the law source did not settle, where asking the legal-data
// service is allowed (the law or the article missing, or no law source) and
// no version date is pinned.
struct KbLawFallbackAsk {
    const law_db::LawArticleIdentityInput& citation;
    std::string base_note;
    std::string law_name;      // the law source's name when it gave one, else as written
    std::string source_label;  // "法条库" when none is open
    bool name_differs = false;
};
// The row the legal-data layer makes of it (that layer searches the
// knowledge base itself first).
using KbLawFallback = std::function<KbLawLookupRow(const KbLawFallbackAsk&)>;

// One row per citation, in order; never fails. The law source is opened
// once (not at all for no citations) and closed after the last row.
// Without `fallback` no citation is handed to the legal-data service: the
// knowledge base is the only layer after the law source.
std::vector<KbLawLookupRow> kb_law_lookup(const std::string& kb_root,
                                          const std::vector<law_db::LawArticleIdentityInput>& citations,
                                          const std::function<law_source::LawSourceOpen()>& open_source =
                                              law_source::open_law_source_from_settings,
                                          const KbLawFallback& fallback = {});

}  // namespace qm::legal_research
