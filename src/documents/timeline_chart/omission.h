// What a chart label leaves out of the sentence it was cut from. The label
// is read out of the source with the fewest continuous stretches; the
// skipped stretches that hold more than dates, punctuation, function words
// or range connectors are reported, and they and the hidden body are
// searched for amounts and the words of a fixed vocabulary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/charts/charts.h"

namespace qm::timeline_chart {

// The character ranges of the white-space-free source that the best reading
// of the label skips; none when the label cannot be read out of it.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> unmatched_source_spans(std::string_view label,
                                                                                        std::string_view source);

// (category, word) pairs found in a text, in the order of their position.
std::vector<charts::OmissionHit> important_terms(std::string_view text);

// `known`, when it holds a text, lists what the caller already accounts for
// (dates among it are then reported only when not known).
charts::OmissionRecord check_label_omissions(std::string_view id, std::string_view shown, std::string_view source,
                                             const std::optional<std::string>& body,
                                             const std::vector<std::string>& items,
                                             const std::vector<std::string>* known);

}  // namespace qm::timeline_chart
