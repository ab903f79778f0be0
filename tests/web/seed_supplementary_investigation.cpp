// Records one supplementary investigation of the person whose investigation
// stage the case assistant recorded, on that entry's fact, evidence and
// operation, as an investigation's own record would rest on them (nothing of
// the program writes supplementary investigations yet).
//
//   seed_supplementary_investigation <data root> <case id> <reason> <started at>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "seed_support.h"

using namespace qm;

int main(int argc, char** argv) {
    constexpr const char* kProgram = "seed_supplementary_investigation";
    if (argc != 5)
        seed::die(kProgram, "usage: seed_supplementary_investigation <data root> <case id> <reason> <started at>");
    auto home = seed::open_seed_home(kProgram, argv[1]);
    auto conn = home.database.acquire();
    if (!conn) seed::die(kProgram, conn.error().text());
    auto done = conn->get().execute(
        "INSERT INTO criminal_supplementary_investigations (id, data_space_id, case_file_id, subject_party_entity_id, "
        "procedure_id, round_index, reason, started_at, ended_at, assertion_status, fact_assertion_id, "
        "evidence_anchor_id, operation_id, source_revision, created_at) "
        "SELECT ?1, data_space_id, case_file_id, subject_party_entity_id, procedure_id, 1, ?2, ?3, NULL, "
        "assertion_status, fact_assertion_id, evidence_anchor_id, operation_id, source_revision, ?4 "
        "FROM criminal_stage_occurrences WHERE data_space_id = ?5 AND case_file_id = ?6 "
        "AND stage_kind = 'investigation' ORDER BY started_at LIMIT 1",
        core::new_uuid_v4(), std::string(argv[3]), std::string(argv[4]), core::now_rfc3339(), home.space,
        std::string(argv[2]));
    if (!done || *done != 1)
        seed::die(kProgram, done ? "the case has no recorded investigation" : done.error().text());
    return 0;
}
