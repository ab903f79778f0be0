// The readers that list a case's parties, after a party was added to a
// procedure that already stood and the addition was undone: the party leaves
// each of them, and a party that came inside its procedure stays.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "archive/archive_case_context.h"
#include "case_domain/gateway_test_support.h"
#include "execution_leads/case_debtors.h"
#include "pleadings_fill/case_sources.h"

namespace qm::archive {
namespace {

using namespace case_domain;

class StandingPartiesTest : public case_domain::testing::GatewayFixture {
protected:
    // A new case of the same data space becomes the fixture's case.
    void start_case() {
        case_id = uid("case");
        auto txn = begin();
        ASSERT_TRUE(txn);
        auto created = create_case_file(txn->conn(), case_id, space, principal, "张三诉李四民间借贷纠纷",
                                        CaseClassification::civil_commercial);
        ASSERT_TRUE(created) << created.error().text();
        ASSERT_TRUE(txn->commit());
        exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + uid("root") + "', '" + space + "', 'case', '" +
             case_id + "', '/cases/" + case_id + "', '/cases/" + case_id + "', 'linux:root:" + case_id +
             "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    }

    ProcedureParty party_as(std::string procedure_id, std::string entity, const std::string& role) {
        ProcedureParty p = party(uid("pp"), std::move(procedure_id), std::move(entity));
        p.legal_role = role;
        return p;
    }

    void undo(const std::string& operation_id) { commit_ok(patch({UndoOperation{operation_id}})); }

    static std::string joined(const std::set<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : "、") + n;
        return out;
    }
};

TEST_F(StandingPartiesTest, AnUndoneAdditionLeavesEveryReaderAndThePartyOfTheProcedureStays) {
    using Read = std::function<std::string()>;
    struct Reader {
        const char* name;
        const char* role;  // a role the reader lists
        Read read;         // the names it lists, in the archive's order
    };
    const Reader readers[] = {
        {"pleading fill sources", "原告",
         [this] {
             auto parties = pleadings_fill::load_case_parties(database(), space, case_id);
             EXPECT_TRUE(parties) << parties.error();
             std::set<std::string> names;
             for (const auto& p : parties.value_or(std::vector<pleadings_fill::CaseParty>{})) names.insert(p.name);
             return joined(names);
         }},
        {"execution debtors", "被执行人",
         [this] {
             auto debtors = execution_leads::load_case_debtors(database(), space, case_id);
             EXPECT_TRUE(debtors) << debtors.error().text();
             std::set<std::string> names;
             for (const auto& d : debtors.value_or(std::vector<execution_leads::CaseDebtor>{}))
                 names.insert(d.display_name);
             return joined(names);
         }},
        {"archive lawyers", "原告代理律师",
         [this] {
             auto ctx = load_archive_case_context(database().pool(), case_id);
             EXPECT_TRUE(ctx) << ctx.error();
             return ctx ? ctx->lawyers : std::string();
         }},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        start_case();
        const auto p = uid("p"), came = uid("pe"), added = uid("pe"), known = uid("pe");
        // 甲 came inside the procedure; 丙 was known to the case before it
        // joined; 乙 was new and joined in the same change.
        commit_ok(patch({PartyEntity{came, "甲", PartyEntityKind::natural_person},
                         procedure(p, {party_as(p, came, r.role)})}));
        commit_ok(patch({PartyEntity{known, "丙", PartyEntityKind::natural_person}}));
        const auto with_new = commit_ok(patch({PartyEntity{added, "乙", PartyEntityKind::natural_person},
                                               AddProcedureParty{party_as(p, added, r.role)}}));
        const auto with_known = commit_ok(patch({AddProcedureParty{party_as(p, known, r.role)}}));
        EXPECT_EQ(r.read(), joined({"甲", "乙", "丙"}));

        undo(with_known.operation_id);
        EXPECT_EQ(state("party_entity", known), "active");
        EXPECT_EQ(r.read(), joined({"甲", "乙"}));
        undo(with_new.operation_id);
        EXPECT_EQ(r.read(), "甲");
    }
}

}  // namespace
}  // namespace qm::archive
