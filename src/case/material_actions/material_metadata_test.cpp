#include "case/material_actions/material_metadata.h"

#include <gtest/gtest.h>

#include "case/materials/source_view_test_support.h"

namespace qm::material_actions {
namespace {

class MaterialMetadata : public materials::testing::SourceViewFixture {
protected:
    void SetUp() override {
        SourceViewFixture::SetUp();
        link = add_material("证据/借条.pdf").link_id;
    }
    CaseMaterialMetadataUpdate request(int64_t expected, std::string request_id = core::new_uuid_v4()) {
        CaseMaterialMetadataUpdate u;
        u.request_id = std::move(request_id);
        u.case_file_id = case_id;
        u.document_link_id = link;
        u.expected_revision = expected;
        return u;
    }
    std::expected<core::Json, std::string> update(const CaseMaterialMetadataUpdate& u) {
        return update_case_material_metadata(pool(), space, u);
    }
    int64_t audit_rows() {
        return scalar("SELECT COUNT(*) FROM case_material_metadata_events WHERE document_link_id = '" + link + "'");
    }
    std::string link;
};

TEST_F(MaterialMetadata, EveryUpdateReplacesTheWholeSetUnderItsRevision) {
    auto u = request(0);
    u.display_name = "\u3000借条原件 ";
    u.importance = " high ";
    u.party_sides = {"被告", " 原告", "原告"};
    u.category = "证据材料";
    auto first = update(u);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->dump(), R"({"documentLinkId":")" + link +
                                 R"(","displayName":"借条原件","importance":"high","partySides":["原告","被告"],)"
                                 R"("category":"证据材料","evidenceAttitude":null,"submissionStage":null,"revision":1})");
    EXPECT_EQ(text("SELECT previous_revision || '->' || result_revision FROM case_material_metadata_events "
                   "WHERE document_link_id = '" + link + "'"),
              "0->1");

    // The same request again is stale, and nothing is applied twice.
    auto again = update(u);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "case_material_metadata_stale:expected=0 actual=1");
    // A reused request id with the right revision is refused by the audit.
    auto reused = request(1, u.request_id);
    EXPECT_EQ(update(reused).error(), "case_material_metadata_audit_write_failed");
    EXPECT_EQ(scalar("SELECT revision FROM case_material_metadata WHERE document_link_id = '" + link + "'"), 1);
    EXPECT_EQ(audit_rows(), 1);

    // Absent fields clear; an empty list removes every side.
    auto cleared = update(request(1));
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE((*cleared)["displayName"].is_null());
    EXPECT_TRUE((*cleared)["partySides"].empty());
    EXPECT_EQ((*cleared)["revision"], 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_material_party_sides WHERE document_link_id = '" + link + "'"), 0);
    EXPECT_EQ(audit_rows(), 2);
}

TEST_F(MaterialMetadata, FieldsAreCheckedBeforeAnyWrite) {
    struct Case {
        std::function<void(CaseMaterialMetadataUpdate&)> set;
        std::string error;
    };
    const Case cases[] = {
        {[](auto& u) {
             std::string s;
             for (int i = 0; i < 121; ++i) s += "字";
             u.display_name = s;
         },
         "case_material_metadata_invalid_display_name"},
        {[](auto& u) { u.display_name = "借\t条"; }, "case_material_metadata_invalid_display_name"},
        {[](auto& u) { u.importance = "High"; }, "case_material_metadata_invalid_importance"},
        {[](auto& u) { u.category = "证据"; }, "case_material_metadata_invalid_category"},
        {[](auto& u) { u.evidence_attitude = "好"; }, "case_material_metadata_invalid_evidence_attitude"},
        {[](auto& u) { u.submission_stage = "二审"; }, "case_material_metadata_invalid_submission_stage"},
        {[](auto& u) { u.party_sides = {"申请人"}; }, "case_material_metadata_invalid_party_side"},
        {[](auto& u) { u.party_sides = {""}; }, "case_material_metadata_invalid_party_side"},
        {[](auto& u) { u.document_link_id = "prelink:x"; }, "case_material_metadata_invalid_input"},
        {[](auto& u) { u.request_id = " "; }, "case_material_metadata_invalid_input"},
        {[](auto& u) { u.expected_revision = -1; }, "case_material_metadata_invalid_input"},
        {[](auto& u) { u.expected_revision = 1; }, "case_material_metadata_stale:expected=1 actual=0"},
        {[this](auto& u) { u.case_file_id = core::new_uuid_v4(); }, "case_material_metadata_scope_rejected"},
    };
    for (const auto& k : cases) {
        auto u = request(0);
        k.set(u);
        auto r = update(u);
        ASSERT_FALSE(r) << k.error;
        EXPECT_EQ(r.error(), k.error);
    }
    EXPECT_EQ(audit_rows(), 0);
    // 120 characters are accepted.
    auto u = request(0);
    std::string name;
    for (int i = 0; i < 120; ++i) name += "字";
    u.display_name = name;
    EXPECT_TRUE(update(u));
    // A link that is no longer live is out of scope.
    exec("UPDATE document_links SET unlinked_at = '" + std::string(kT) + "' WHERE id = '" + link + "'");
    EXPECT_EQ(update(request(1)).error(), "case_material_metadata_scope_rejected");
}

TEST(MaterialMetadataRequest, UnknownKeysAreRefusedWhileDecoding) {
    auto r = core::decode_json<CaseMaterialMetadataUpdate>(core::Json::parse(
        R"({"requestId":"r","caseFileId":"c","documentLinkId":"l","expectedRevision":0,"partySides":[],"note":"x"})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("unknown field `note`"), std::string::npos) << r.error().message;
    auto missing = core::decode_json<CaseMaterialMetadataUpdate>(
        core::Json::parse(R"({"requestId":"r","caseFileId":"c","documentLinkId":"l","expectedRevision":0})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `partySides`"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace qm::material_actions
