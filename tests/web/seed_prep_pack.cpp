// Stores a prep-pack version the way a finished prep-pack run does, for the
// 备庭 page test (the slow line's agent runs are not connected on a test
// home): the case's current material fingerprint, the request of its
// prep-pack job when it has one, the text from a file.
//
//   seed_prep_pack <data root> <case id> <markdown file>
//
// Prints one JSON line with the version it wrote.
#include <cstdio>
#include <string>

#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "desks/hearing/prep_packs.h"
#include "seed_support.h"

using namespace qm;

int main(int argc, char** argv) {
    if (argc != 4) seed::die("seed_prep_pack", "usage: seed_prep_pack <data root> <case id> <markdown file>");
    auto home = seed::open_seed_home("seed_prep_pack", argv[1]);
    const std::string case_id = argv[2];
    auto content = core::read_file(argv[3]);
    if (!content) seed::die("seed_prep_pack", "cannot read " + std::string(argv[3]));
    hearing::HearingContext ctx{&home.database, &home.database.pool(), home.space, nullptr};
    auto fingerprint = hearing::compute_hearing_prep_fingerprint(ctx, case_id);
    if (!fingerprint) seed::die("seed_prep_pack", fingerprint.error().text());
    core::Json payload = core::Json::object();
    auto job = hearing::load_slot_job(home.database.pool(), home.space, case_id, "case",
                                      hearing::HearingSlowJobKind::prep_pack);
    if (job && *job) {
        if (auto parsed = core::parse_json((*job)->payload_json)) payload = std::move(*parsed);
    }
    auto txn = db::begin_immediate_transaction(home.database);
    if (!txn) seed::die("seed_prep_pack", txn.error().text());
    auto version = hearing::insert_ai_prep_pack_version_in_tx(txn->conn(), home.space, case_id, payload, *content,
                                                              *fingerprint, std::nullopt);
    if (!version) seed::die("seed_prep_pack", version.error().text());
    if (auto c = txn->commit(); !c) seed::die("seed_prep_pack", c.error().text());
    std::printf("{\"version\":%lld}\n", static_cast<long long>(*version));
    return 0;
}
