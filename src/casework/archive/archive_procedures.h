// Which instance an archive volume is about: the level read out of a label
// or a case number, and the case number, court, filing date and result of
// the highest level, left empty with a note where the records disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::archive {

// 3 for 再审/民再/刑再/行再, else 2 for 二审/民终/刑终/行终, else 1 for
// 一审/民初/刑初/行初; none otherwise.
std::optional<int> stage_level_from_text(std::string_view text);
// The same, with 1 when nothing matches.
int docket_stage_level(std::string_view text);
// "一审", "二审", "再审".
std::string stage_level_name(int level);

struct ProcedureRecord {
    std::string label;
    std::string docket;
    std::string court;
    std::string filed;
    std::string result;
    bool current = false;
};

struct TopLevelFields {
    std::string docket;
    std::string stage_label;
    std::string court;
    std::string filed;
    std::string notes;  // joined by one space
    bool court_conflict = false;
};
TopLevelFields top_level_procedure_fields(const std::vector<ProcedureRecord>& records);

struct StageChoice {
    std::string label;
    std::string note;
};
// The label kept, unless label and case number name different levels:
// then the case number's level, with a note.
StageChoice stage_label_by_docket(std::string_view label, std::string_view docket);

struct ResultEntry {
    std::string label;
    std::string docket;
    std::optional<std::string> result;  // none unless settled
};
struct TopLevelResult {
    std::string result;
    std::string note;
    std::vector<std::string> dockets;  // sorted, distinct
    int level = 0;                     // 0 without any record
};
TopLevelResult final_result_at_top_level(const std::vector<ResultEntry>& entries);

// Trims each note, skips blank ones and ones the text so far already
// holds, joins the rest with "；"; none when nothing was joined.
std::optional<std::string> join_distinct_notes(const std::vector<std::optional<std::string>>& notes);

// The sentence shown for a recognised text that could not be read, from the
// read's failure reason.
std::string recognised_text_failure_message(std::string_view reason);

}  // namespace qm::archive
