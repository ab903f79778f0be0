// Writes finished contract reviews into the data home's history, each with
// its managed copy of the reviewed file, as a review run leaves them.
//
//   seed_contract_review <data root> <reviewed file> <count>
// Prints the new records' ids, one a line, oldest first.
#include <cstdio>
#include <string>

#include "casework/contract_review/history.h"
#include "seed_support.h"

using namespace qm;

int main(int argc, char** argv) {
    constexpr const char* kName = "seed_contract_review";
    if (argc != 4) seed::die(kName, "usage: seed_contract_review <data root> <reviewed file> <count>");
    auto home = seed::open_seed_home(kName, argv[1]);
    const int count = std::atoi(argv[3]);
    const std::filesystem::path source = argv[2];
    for (int i = 0; i < count; ++i) {
        contract_review::ReviewRecordInput in;
        in.data_space_id = home.space;
        in.contract_name = source.stem().string();
        in.contract_type = "买卖合同";
        in.verdict = "修改后可签";
        in.stance = "party_a";
        in.strictness = "normal";
        in.reviewer_name = "王律师";
        in.paragraph_count = 12;
        in.source_path = source;
        in.result_json =
            R"({"contract_type":"买卖合同","conclusion":{"verdict":"修改后可签","preconditions":[],"summary":"总体可控"},)"
            R"("risks":[{"level":"P0","title":"违约金过高","clause_ref":"第三条","paragraph_index":1,"anchor_text":"",)"
            R"("consequence":"可能被调减","basis":"","suggestion":"调低至百分之二十","recommended_text":"","action":"comment"}]})";
        in.opinion_md =
            "# 合同审查意见书\n\n**合同类型**:买卖合同\n\n一、违约金过高 <img src=x onerror=\"window.__pwned=1\">";
        auto id = contract_review::insert_contract_review_record(home.database.pool(), home.paths, in);
        if (!id) seed::die(kName, id.error());
        std::printf("%s\n", id->c_str());
    }
    return 0;
}
