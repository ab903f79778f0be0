// The omission records of a master timeline: for each event, what its chart
// card leaves out of the source sentence it was taken from. Pure: reads only
// the timeline document and never fails. The per-event check itself (the
// alignment of the card text within the quote, the clean-up of the left-out
// pieces and the fact finder) belongs to the timeline chart renderer and is
// passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::charts {

struct OmissionHit {
    std::string category;  // the kind of fact, e.g. "金额"
    std::string word;      // the fact as written
};

struct OmissionRecord {
    std::string id;
    std::optional<std::string> kind;
    std::optional<std::string> source_file;
    std::optional<std::string> source_locator;
    std::string shown;
    std::string source;  // the quote without whitespace
    std::vector<std::string> omitted;
    std::optional<std::string> body_dropped;
    std::vector<OmissionHit> hits;
    bool aligned = true;
};

// {id, kind?, sourceFile?, sourceLocator?, shown, source, omitted,
//  bodyDropped?, hits: [{category, word}], aligned}; absent fields left out.
core::Json omission_record_json(const OmissionRecord& record);
core::Json omission_records_json(const std::vector<OmissionRecord>& records);

// The check of one event: id text, shown text, source quote, optional body,
// item texts, optional extra terms; answers the event's record.
using EventOmissionCheck = std::function<OmissionRecord(
    std::string_view id, std::string_view shown, std::string_view quote, const std::optional<std::string>& body,
    const std::vector<std::string>& items, const std::vector<std::string>* extra_terms)>;

inline constexpr std::uint64_t kOmissionTableCellLimit = 2'000'000;

// (characters of `shown` + 1) × (characters of `quote` + 1), whitespace not
// counted, saturating.
std::uint64_t omission_table_cells(std::string_view shown, std::string_view quote);
// One text per element of an `items` array (strings as they are, other
// values as compact JSON); empty when missing or not an array.
std::vector<std::string> event_item_texts(const core::Json* items);
// The text with every Unicode White_Space character removed.
std::string remove_unicode_whitespace(std::string_view text);

// One record per element of the document's `events`, in order; the empty
// list for anything else. Candidates head_short, head, text are tried in
// order; the first whose check aligns gives the record.
std::vector<OmissionRecord> build_omission_records(const core::Json& timeline, const EventOmissionCheck& check);

}  // namespace qm::charts
