/*
 * Pins the volume catalogs and the code helpers to literal values: codes, order, sizes, names,
 * weights and accepted extensions. The catalog tests walk whole catalogs by index, so moving,
 * adding or dropping a category fails here. The remaining tests feed single strings to the helpers
 * and lean on edge cases such as mixed case, empty text and numbers too large to hold.
 */
#include "casework/archive/archive_catalog.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

// The code at index i has to be the prefix plus i + 1, so a category's position and its number
// cannot drift apart.
TEST(ArchiveCatalog, ThreeCatalogsInBindingOrder) {
    struct Case {
        ArchiveKind kind;
        const char* prefix;
        std::size_t size;
        std::vector<std::string> generated;
    };
    const Case cases[] = {{ArchiveKind::litigation, "lt_", 20, {"lt_1", "lt_2", "lt_3", "lt_19"}},
                          {ArchiveKind::criminal, "cr_", 18, {"cr_1", "cr_2", "cr_3", "cr_17"}},
                          {ArchiveKind::non_litigation, "nl_", 12, {"nl_1", "nl_2", "nl_3", "nl_11"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        const auto items = archive_volume_catalog(c.kind);
        ASSERT_EQ(items.size(), c.size);
        std::vector<std::string> generated;
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].code, c.prefix + std::to_string(i + 1));
            if (items[i].need == CatalogNeed::generated) generated.push_back(items[i].code);
        }
        EXPECT_EQ(generated, c.generated);
    }
    // Index 3 is lt_4. Comparing the whole text also fixes the order of the JSON keys.
    EXPECT_EQ(core::to_json_text(catalog_item_json(archive_volume_catalog(ArchiveKind::litigation)[3])),
              R"({"code":"lt_4","name":"委托合同、风险告知书","need":"required","keywords":["委托合同","委托代理","风险告知"]})");
    EXPECT_EQ(archive_volume_catalog(ArchiveKind::non_litigation)[9].name, "办案质量监督卡");
}

TEST(ArchiveCatalog, KindOfACase) {
    // 刑事顾问 holds both a criminal and a non-litigation word and must come out criminal, which fixes
    // the order of the checks. The empty type shows the litigation fallback.
    const std::pair<const char*, ArchiveKind> cases[] = {
        {"刑事辩护", ArchiveKind::criminal},          {"CRIMINAL", ArchiveKind::criminal},
        {"刑事顾问", ArchiveKind::criminal},          {"常年法律顾问", ArchiveKind::non_litigation},
        {"Non-litigation", ArchiveKind::non_litigation}, {"Counsel", ArchiveKind::non_litigation},
        {"legal_consultant", ArchiveKind::non_litigation}, {"民商事诉讼", ArchiveKind::litigation},
        {"", ArchiveKind::litigation},                {"civil_commercial", ArchiveKind::litigation},
    };
    for (const auto& [type, kind] : cases) EXPECT_EQ(archive_kind_of_case_type(type), kind) << type;
}

TEST(ArchiveCatalog, AnEnforcementCaseReadsTheLitigationCatalogForEnforcement) {
    const auto plain = archive_volume_catalog(ArchiveKind::litigation);
    for (const char* type : {"enforcement", "执行", "Execution"}) {
        SCOPED_TRACE(type);
        const auto items = archive_volume_catalog_for_case(ArchiveKind::litigation, type);
        ASSERT_EQ(items.size(), plain.size());
        // Only names may differ from the plain catalog; a changed code or need would break
        // placements already stored by code.
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].code, plain[i].code);
            EXPECT_EQ(items[i].need, plain[i].need);
        }
        // Indexes 6, 13 and 16 are lt_7, lt_14 and lt_17.
        EXPECT_EQ(items[6].name, "强制执行申请书");
        EXPECT_EQ(items[13].name, "受理通知书、执行通知书等法院通知");
        EXPECT_EQ(items[16].name, "执行依据（判决书、裁定书、调解书、裁决书）及执行裁定");
    }
    for (const char* type : {"civil_commercial", "", "民商事诉讼"}) {
        const auto items = archive_volume_catalog_for_case(ArchiveKind::litigation, type);
        EXPECT_EQ(items[6].name, plain[6].name) << type;
    }
    // Another kind's catalog stays as it is.
    EXPECT_EQ(archive_volume_catalog_for_case(ArchiveKind::criminal, "执行")[13].name,
              archive_volume_catalog(ArchiveKind::criminal)[13].name);
}

TEST(ArchiveCatalog, CodesWeightsAndExtensions) {
    EXPECT_TRUE(is_generated_category_code("cr_17"));
    EXPECT_FALSE(is_generated_category_code("lt_17"));
    EXPECT_FALSE(is_memorable_category_code("exclude"));
    EXPECT_FALSE(is_memorable_category_code("nl_11"));
    EXPECT_TRUE(is_memorable_category_code("lt_5"));
    // lt_6 weighs 130 although its number is 6, so weights do not simply follow the codes. lt_19
    // weighs 1000 plus its number.
    EXPECT_EQ(category_order_weight("cr_5"), 1u);
    EXPECT_EQ(category_order_weight("lt_6"), 130u);
    EXPECT_EQ(category_order_weight("lt_19"), 1019u);
    EXPECT_EQ(category_order_weight("lt_x"), 4294967295u);
    // A plus sign before the digits is accepted. A plus with no digits, or a number beyond 32
    // bits, gives the largest value.
    EXPECT_EQ(category_code_number("lt_+7"), 7u);
    EXPECT_EQ(category_code_number("lt_+"), 4294967295u);
    EXPECT_EQ(category_code_number("lt_99999999999"), 4294967295u);
    EXPECT_TRUE(is_archive_material_extension("jpeg"));
    EXPECT_TRUE(is_archive_material_extension("heif"));
    // The check does not fold case, so callers must lower-case the extension first.
    EXPECT_FALSE(is_archive_material_extension("JPEG"));
    EXPECT_FALSE(is_archive_material_extension("txt"));
    EXPECT_FALSE(is_archive_material_extension("xlsx"));
}

}  // namespace
}  // namespace qm::archive
