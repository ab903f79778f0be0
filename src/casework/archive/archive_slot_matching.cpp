/*
 * Decides whether a material belongs in a slot by comparing its category code and, for the split
 * slots, searching its texts for fixed words. Pairs such as identity and authorization put
 * opposite tests on one code, so a material fits just one of the two. The words are matched as
 * exact substrings.
 */
#include "casework/archive/archive_slot_matching.h"

namespace qm::archive {
namespace {

using SV = std::string_view;

bool in(SV text, SV word) { return text.find(word) != SV::npos; }
bool mentions(const SlotMaterial& m, SV word) { return in(m.name, word) || in(m.title, word); }
bool mentions_any(const SlotMaterial& m, const std::vector<SV>& words) {
    for (SV w : words)
        if (mentions(m, w)) return true;
    return false;
}

// Used by four slots, so a new word moves materials from both authorization slots to the identity
// ones.
const std::vector<SV> kIdentityWords = {"身份证", "营业执照", "工商", "身份信息", "法定代表人"};
const std::vector<SV> kAgreementWords = {"协议存续", "协议中止", "协议终止", "解除顾问"};

}  // namespace

bool material_fills_slot(SV slot, SV case_type, const SlotMaterial& m) {
    const SV code = m.code;
    if (slot == "lt_7") {
        if (code != "lt_7") return false;
        // An appeal normally leaves this slot to civil_appeal; in arbitration it fits here too.
        return !mentions(m, "上诉") || in(case_type, "仲裁") || case_type == "arbitration";
    }
    if (slot == "civil_appeal") return code == "lt_7" && mentions(m, "上诉");
    if (slot == "cr_8") return code == "cr_8" && !in(m.name, "阅卷");
    if (slot == "criminal_read") return code == "cr_8" && in(m.name, "阅卷");
    if (slot == "nl_9") return code == "nl_9" && !in(m.name, "谈话") && !in(m.name, "会见");
    if (slot == "nl_talk") return code == "nl_9" && (in(m.name, "谈话") || in(m.name, "会见"));
    if (slot == "identity") return code == "lt_20" && mentions_any(m, kIdentityWords);
    if (slot == "authorization") return code == "lt_20" && !mentions_any(m, kIdentityWords);
    if (slot == "criminal_identity") return code == "cr_18" && mentions_any(m, kIdentityWords);
    if (slot == "criminal_authorization") return code == "cr_18" && !mentions_any(m, kIdentityWords);
    // Slots can overlap: an nl_9 talk record without an agreement word fills both nl_talk and this
    // one.
    if (slot == "counsel_records")
        return (code == "nl_7" || code == "nl_8" || code == "nl_9") && !mentions_any(m, kAgreementWords);
    if (slot == "counsel_agreement") return code == "nl_9" && mentions_any(m, kAgreementWords);
    // A slot without a rule above is named by the code it takes.
    return code == slot;
}

}  // namespace qm::archive
