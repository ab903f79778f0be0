/*
 * Pins down how judgment debtors are found for an enforcement case and how each is sorted into
 * enterprise, natural person or unknown. The first two tests call the classifying and seeding
 * functions directly with tables of values and need no database. The CaseDebtors fixture writes
 * parties and overview contacts as raw SQL rows and reads them back through the loaders. Its main
 * test adds rows step by step, so each expectation depends on the rows inserted before it.
 */
#include "enforcement/execution_leads/case_debtors.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::execution_leads {
namespace {

// An explicit entity kind beats the name, and a personal id number beats a company-like name. A
// credit code does not simply mean enterprise: with the two-character name 张三 the kind stays
// unknown, while with the five-character 甲乙丙丁戊 it becomes enterprise.
TEST(DebtorKinds, NamesAndNumbersDecideTheKind) {
    const struct {
        // The rows below follow this field order: name, entity kind, id number, expected kind. The
        // call takes the name last, so check the order when adding a row.
        const char* name;
        std::optional<std::string> entity_kind, id_no;
        SubjectKind kind;
    } cases[] = {
        {"北京某某科技有限公司", {}, {}, SubjectKind::enterprise},
        {"司马某某", {}, {}, SubjectKind::natural_person},
        {"阿某·买某某", {}, {}, SubjectKind::natural_person},
        {"张三五金店", {}, {}, SubjectKind::enterprise},
        {"Tom", {}, {}, SubjectKind::unknown},
        {"某某科技有限公司", {}, "110101199003071234", SubjectKind::natural_person},
        {"张三", {}, "91946670GU97FRTD6X", SubjectKind::unknown},
        {"甲乙丙丁戊", {}, "91946670GU97FRTD6X", SubjectKind::enterprise},
        {"张三", "legal_person", {}, SubjectKind::enterprise},
        {"某公司", "natural_person", {}, SubjectKind::natural_person},
        {"某公司", "organization", {}, SubjectKind::enterprise},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_subject_kind(c.entity_kind, c.id_no, c.name), c.kind) << c.name;
    // The two 18-digit numbers differ only in the year of birth inside them: 1990 gives a personal
    // id, 1899 a credit code. Seventeen digits are not recognised, fifteen are, and a lower-case x
    // is accepted as the last character.
    const struct {
        const char* number;
        CredentialKind kind;
    } numbers[] = {
        {"11010119900307123", CredentialKind::unrecognised},   {"110101199003071234", CredentialKind::personal_id},
        {"11010119900307123x", CredentialKind::personal_id},   {"110101189903071234", CredentialKind::credit_code},
        {"110101900307123", CredentialKind::personal_id},      {"91946670GU97FRTD6X", CredentialKind::credit_code},
        {" ", CredentialKind::unrecognised},
    };
    for (const auto& n : numbers) EXPECT_EQ(classify_credential_number(n.number), n.kind) << n.number;
}

TEST(DebtorSeeds, TheLawyersDecisionWins) {
    // `chosen` carries padding to show that id and name are trimmed. `bare` has a blank id and no
    // name, which has to count as no id at all.
    const LeadIdentityOverride chosen{"enterprise", " e-1 ", " 甲公司 "}, bare{"enterprise", " ", {}},
        person{"natural_person", {}, {}}, skip{"skip", {}, {}};
    auto seed = seed_lead_root_subject("k", "某公司", SubjectKind::unknown, &chosen);
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->identity_state, "confirmed");
    EXPECT_EQ(seed->external_entity_id, std::optional<std::string>("e-1"));
    EXPECT_EQ(seed->display_name, "甲公司");
    // An enterprise choice without a usable id leaves the identity pending, and the name falls
    // back to the one passed in.
    seed = seed_lead_root_subject("k", "某公司", SubjectKind::unknown, &bare);
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->identity_state, "pending");
    EXPECT_EQ(seed->display_name, "某公司");
    EXPECT_EQ(seed_lead_root_subject("k", "某公司", SubjectKind::enterprise, &person)->kind, SubjectKind::natural_person);
    // A skip decision yields no seed, even though the kind is already known to be an enterprise.
    EXPECT_FALSE(seed_lead_root_subject("k", "某公司", SubjectKind::enterprise, &skip));
    // With no decision and an unknown kind, the subject is left for manual handling.
    EXPECT_EQ(seed_lead_root_subject("k", "某人", SubjectKind::unknown, nullptr)->identity_state, "manual_required");
}

class CaseDebtors : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        HomeBoardFixture::SetUp();
        case_ = add_case(core::new_uuid_v4(), "执行案", case_domain::CaseClassification::enforcement);
    }
    // Writes the entity first, as "e-" plus the party id, and then the party that points to it.
    // The last character of the id becomes the day of created_at, so p2 is dated 2026-01-02; ids
    // should end in a digit from 1 to 9, in the order the parties are meant to have.
    void add_party(const std::string& id, const std::string& name, const std::string& kind, const std::string& role,
                   const std::string& status, int locked) {
        const std::string entity = "e-" + id;
        seed("INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES (" + s(entity) + ", " + s(space_) + ", " + s(case_) + ", " +
             s(kind) + ", " + s(name) + ", 'op', 'x');"
             "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
             "legal_role, assertion_status, user_locked, created_operation_id, created_at) VALUES (" + s(id) + ", " +
             s(space_) + ", " + s(case_) + ", 'proc', " + s(entity) + ", " + s(role) + ", " + s(status) + ", " +
             std::to_string(locked) + ", 'op', " + s("2026-01-0" + id.substr(id.size() - 1)) + ")");
    }
    // The party contacts of the case's current overview.
    void add_contacts(const std::vector<std::string>& payloads) {
        home_board::testing::add_trusted_timeline_rows(*db_, space_, case_, {});
        std::string sql;
        // Row ids and logical keys are built from the index and start again at c0 and k0 on each
        // call, so all contacts of a case belong in one call.
        for (size_t i = 0; i < payloads.size(); ++i)
            sql += "INSERT INTO case_overview_host_projection_rows (projection_id, data_space_id, row_id, table_name, "
                   "logical_key, ordinal, payload_json, payload_sha256, status, created_at, updated_at) VALUES (" +
                   s("proj-" + case_) + ", " + s(space_) + ", " + s("c" + std::to_string(i)) +
                   ", 'party_contacts', " + s("k" + std::to_string(i)) + ", " + std::to_string(i) + ", " + s(payloads[i]) + ", 'x', 'active', 'x', 'x');";
        seed(sql);
    }
    std::vector<std::string> names() {
        auto debtors = load_case_debtors(*db_, space_, case_);
        EXPECT_TRUE(debtors) << debtors.error().text();
        std::vector<std::string> out;
        // Falling back to an empty list lets a failed load show up as a failed expectation instead
        // of reading a value that is not there.
        for (const auto& d : debtors.value_or(std::vector<CaseDebtor>{})) out.push_back(d.display_name);
        return out;
    }
    std::string case_;
};

// Of the six contacts two remain. A role with a suffix after 被执行人 still counts, the second 张三 is
// merged into the first, the applicant and the contact without a role are dropped, and a JSON
// array is passed over.
TEST_F(CaseDebtors, ConfirmedPartiesComeFirstAndContactsOnlyWithoutThem) {
    add_contacts({R"({"role":"被执行人（原被告）","name":" 张三 ","id_no":"110101199003071234"})",
                  R"({"role":"被执行人","name":"张三","id_no":"91110000MA01ABCD2X"})",
                  R"({"role":"申请执行人","name":"王五"})", R"({"name":"赵六"})", R"(["not an object"])",
                  R"({"role":"被执行人","name":"某某科技有限公司"})"});
    EXPECT_EQ(names(), (std::vector<std::string>{"张三", "某某科技有限公司"}));
    auto debtors = load_case_debtors(*db_, space_, case_);
    ASSERT_TRUE(debtors);
    // The key is the hash of the trimmed name, so " 张三 " and "张三" share one identity. The id
    // number kept is that of the first contact.
    EXPECT_EQ((*debtors)[0].identity_key, "case-party-name:" + core::sha256_hex("张三"));
    EXPECT_EQ((*debtors)[0].id_no, std::optional<std::string>("110101199003071234"));

    // A party that is merely observed and not locked does not stand, so the two contacts are still
    // the answer.
    add_party("p1", "观察到的公司", "legal_person", "被执行人", "observed", 0);
    EXPECT_EQ(names().size(), 2u);
    // A user lock makes an observed party count as much as a confirmed one. As soon as such
    // parties exist they replace the contacts altogether, and p4 stays out because its role is
    // that of the applicant.
    add_party("p2", "锁定的公司", "legal_person", "被执行人", "observed", 1);
    add_party("p3", "李四", "natural_person", "被执行人", "confirmed", 0);
    add_party("p4", "申请人", "natural_person", "申请执行人", "confirmed", 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"锁定的公司", "李四"}));

    // The lawyer's decisions: skip one, the other stays a natural person.
    auto subjects = list_execution_debtor_subjects(*db_, space_, case_);
    ASSERT_TRUE(subjects);
    ASSERT_EQ(subjects->size(), 2u);
    EXPECT_EQ((*subjects)[0].kind, SubjectKind::enterprise);
    // The override is tied to the party by the key "case-party:" plus the party id. With p2
    // skipped and 李四 a natural person, no enterprise remains to be searched.
    exec("INSERT INTO execution_lead_subject_identity_overrides (id, data_space_id, case_file_id, identity_key, "
         "decision, confirmed_by_principal_id, created_at) VALUES ('o1', " + s(space_) + ", " + s(case_) +
         ", 'case-party:p2', 'skip', " + s(principal_) + ", 'x')");
    auto enterprises = load_enterprise_debtors(*db_, space_, case_);
    ASSERT_TRUE(enterprises);
    EXPECT_TRUE(enterprises->debtors.empty());
    EXPECT_EQ(enterprises->left_aside, 1u);
}

// Text that is not JSON fails the load although the first contact is good, whereas valid JSON that
// is no object, as in the test above, is merely passed over.
TEST_F(CaseDebtors, AMalformedContactFailsTheWholeLoad) {
    add_contacts({R"({"role":"被执行人","name":"张三"})", "not json"});
    auto debtors = load_case_debtors(*db_, space_, case_);
    ASSERT_FALSE(debtors);
    EXPECT_EQ(debtors.error().text(), "执行线索数据损坏");
}

}  // namespace
}  // namespace qm::execution_leads
