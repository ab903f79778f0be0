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

#include "law_db/reader.h"
#include "law_source/source.h"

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

// One row per citation, in order; never fails. The law source is opened
// once (not at all for no citations) and closed after the last row. No
// citation is handed to the legal-data service here: the knowledge base is
// the only layer after the law source.
std::vector<KbLawLookupRow> kb_law_lookup(const std::string& kb_root,
                                          const std::vector<law_db::LawArticleIdentityInput>& citations,
                                          const std::function<law_source::LawSourceOpen()>& open_source =
                                              law_source::open_law_source_from_settings);

}  // namespace qm::legal_research
