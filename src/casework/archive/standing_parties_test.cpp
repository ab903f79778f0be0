// The readers that list a case's parties, after a party was added to a
// procedure that already stood and the addition was undone, or after a whole
// procedure was undone: what was undone leaves each of them, and what still
// stands stays.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "casework/archive/archive_case_context.h"
#include "case/case_domain/gateway_test_support.h"
#include "case/case_domain/projection.h"
#include "enforcement/execution_leads/case_debtors.h"
#include "casework/pleadings_fill/case_sources.h"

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

    using Read = std::function<std::string()>;
    struct Reader {
        const char* name;
        const char* role;  // a role the reader lists
        Read read;         // the names it lists, in the archive's order
    };
    // Every reader that lists a case's parties, each with a role it lists.
    std::vector<Reader> readers() {
        return {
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
            {"case projection", "原告",
             [this] {
                 auto txn = begin();
                 EXPECT_TRUE(txn);
                 if (!txn) return std::string();
                 auto built = refresh_active_case_projection(txn->conn(), case_id, revision());
                 EXPECT_TRUE(built) << built.error().text();
                 std::set<std::string> names;
                 if (built)
                     for (const auto& c : built->represented_parties.clients) names.insert(c.name);
                 EXPECT_TRUE(txn->commit());
                 return joined(names);
             }},
            {"archive lawyers", "原告代理律师",
             [this] {
                 auto ctx = load_archive_case_context(database().pool(), case_id);
                 EXPECT_TRUE(ctx) << ctx.error();
                 return ctx ? ctx->lawyers : std::string();
             }},
        };
    }
};

TEST_F(StandingPartiesTest, AnUndoneAdditionLeavesEveryReaderAndThePartyOfTheProcedureStays) {
    for (const Reader& r : readers()) {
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

TEST_F(StandingPartiesTest, AnUndoneProcedureTakesAlongThePartiesThatCameInsideIt) {
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.name);
        start_case();
        const auto undone = uid("p"), kept = uid("p"), a = uid("pe"), d = uid("pe");
        // Both people were known to the case before either procedure, so
        // undoing a procedure leaves their entities standing.
        commit_ok(patch({PartyEntity{a, "甲", PartyEntityKind::natural_person},
                         PartyEntity{d, "丁", PartyEntityKind::natural_person}}));
        const auto made = commit_ok(patch({procedure(undone, {party_as(undone, a, r.role)})}));
        auto other = procedure(kept, {party_as(kept, d, r.role)});
        other.sequence = 1;
        commit_ok(patch({other}));
        EXPECT_EQ(r.read(), joined({"甲", "丁"}));

        undo(made.operation_id);
        EXPECT_EQ(state("procedure", undone), "retracted");
        EXPECT_EQ(state("party_entity", a), "active");
        EXPECT_EQ(r.read(), "丁");
    }
}

}  // namespace
}  // namespace qm::archive
