// Proposes hearings and preservation measures for a case the way an
// analysis of its timeline does: the rows go through the timeline
// promotion, which writes the pending candidates the lawyer then reviews.
//
//   seed_timeline_candidates <data root> <case id> '<event>|<date>|<note>|<expires>' ...
//
// Prints one JSON line with the promoted and skipped rows.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "seed_support.h"
#include "case/timeline_promotion/timeline_promotion.h"

using namespace qm;

int main(int argc, char** argv) {
    if (argc < 4) seed::die("seed_timeline_candidates", "usage: <data root> <case id> <row> ...");
    auto home = seed::open_seed_home("seed_timeline_candidates", argv[1]);
    std::vector<timeline_promotion::TimelinePromotionRow> rows;
    for (int i = 3; i < argc; ++i) {
        std::vector<std::string> parts;
        std::string arg = argv[i];
        for (std::size_t at = 0;;) {
            const auto bar = arg.find('|', at);
            parts.push_back(arg.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        parts.resize(4);
        auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
        rows.push_back({"row-" + std::to_string(i - 2), opt(parts[0]), opt(parts[1]), opt(parts[2]), opt(parts[3])});
    }
    const timeline_promotion::ExecutionPrincipal who{home.principal, home.space, "local_user", "", ""};
    auto out = timeline_promotion::promote_timeline_candidates(home.database, who, home.space, argv[2], rows);
    if (!out) seed::die("seed_timeline_candidates", out.error().text());
    core::Json j = core::Json::object();
    j["promoted"] = out->promoted_row_ids;
    j["skipped"] = out->skipped.size();
    std::printf("%s\n", core::to_json_text(j).c_str());
    return 0;
}
