/*
 * Checks which materials fill an archive slot and which material supplies that slot's value. The
 * first test runs a table of slot, case type and material through material_fills_slot. The second
 * gives match_archive_slot_material a list of materials and a set of values keyed by position in
 * that list.
 */
#include "casework/archive/archive_slot_matching.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

TEST(ArchiveSlotMatching, SlotsSplitByWords) {
    struct Case {
        const char* slot;
        const char* case_type;
        SlotMaterial material;
        bool fills;
    };
    // Neighbouring rows often differ in one respect, so a failure shows which input decided.
    // 上诉状.pdf coded lt_7 is refused for civil_commercial but accepted for 劳动仲裁. The x.pdf rows put
    // the deciding words in the third field, since that file name says nothing.
    const std::vector<Case> cases = {
        {"lt_7", "civil_commercial", {"lt_7", "起诉状.pdf", "民事起诉状"}, true},
        {"lt_7", "civil_commercial", {"lt_7", "上诉状.pdf", ""}, false},
        {"lt_7", "劳动仲裁", {"lt_7", "上诉状.pdf", ""}, true},
        {"lt_7", "arbitration", {"lt_7", "x.pdf", "上诉意见"}, true},
        {"civil_appeal", "arbitration", {"lt_7", "上诉状.pdf", ""}, true},
        {"cr_8", "criminal", {"cr_8", "阅卷笔录.pdf", ""}, false},
        {"criminal_read", "criminal", {"cr_8", "阅卷笔录.pdf", ""}, true},
        {"criminal_read", "criminal", {"cr_8", "调查.pdf", "阅卷"}, false},
        {"nl_9", "non_litigation", {"nl_9", "会见记录.pdf", ""}, false},
        {"nl_talk", "non_litigation", {"nl_9", "会见记录.pdf", ""}, true},
        {"counsel_records", "legal_counsel", {"nl_9", "会见记录.pdf", ""}, true},
        {"counsel_records", "legal_counsel", {"nl_9", "x.pdf", "协议终止通知"}, false},
        {"counsel_agreement", "legal_counsel", {"nl_9", "x.pdf", "协议终止通知"}, true},
        {"identity", "civil_commercial", {"lt_20", "营业执照.pdf", ""}, true},
        {"authorization", "civil_commercial", {"lt_20", "营业执照.pdf", ""}, false},
        {"authorization", "civil_commercial", {"lt_20", "授权委托书.pdf", ""}, true},
        {"criminal_identity", "criminal", {"cr_18", "x.pdf", "身份证复印件"}, true},
        {"lt_17", "civil_commercial", {"lt_17", "判决书.pdf", ""}, true},
        {"lt_17", "civil_commercial", {"lt_16", "庭审笔录.pdf", ""}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(material_fills_slot(c.slot, c.case_type, c.material), c.fills) << c.slot << " " << c.material.name;
}

TEST(ArchiveSlotMatching, FirstMaterialWithAValue) {
    const std::vector<SlotMaterial> materials = {
        {"lt_17", "一审判决书.pdf", ""}, {"lt_17", "二审判决书.pdf", ""}, {"lt_7", "起诉状.pdf", ""}};
    // Material 0 matches but has no value, so the answer comes from material 1.
    EXPECT_EQ(match_archive_slot_material<std::string>("lt_17", "", materials, {{1, "12"}, {2, "1-3"}}), "12");
    // With values at 0 and 1, the earlier material wins.
    EXPECT_EQ(match_archive_slot_material<std::string>("lt_17", "", materials, {{0, "5-9"}, {1, "12"}}), "5-9");
    // No material carries lt_18, so the value at 0 is not used.
    EXPECT_EQ(match_archive_slot_material<std::string>("lt_18", "", materials, {{0, "5-9"}}), std::nullopt);
}

}  // namespace
}  // namespace qm::archive
