// The Word templates that come with the bankruptcy documents skill: short
// administrator forms with 【】 where the case's facts go, written by the
// program's own Word writer, so the same build always gives the same bytes.
#pragma once

#include <string>
#include <vector>

namespace qm::independent_pi {

struct BankruptcyTemplate {
    std::string file_name;  // "s01.docx"
    std::string title;
    std::string bytes;      // empty when the writer failed
};

// All 25 in the order they are written: s01–s09, s21, s22, s28, s29, s32,
// s47–s49, then f01, f01-zpl … f04, f04-zpl. Built once per process.
const std::vector<BankruptcyTemplate>& bankruptcy_templates();

}  // namespace qm::independent_pi
