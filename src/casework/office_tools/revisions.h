// Edits of an existing Word draft written into a copy: in tracked mode as
// deletions and insertions under the given author, otherwise as a clean
// replacement; comments anchored to the edited words or to the whole
// paragraph; footnotes after the words or at the paragraph's end. An edit
// that cannot be carried out is a note, not a failure, and the others go on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/contract_review/package.h"
#include "foundation/core/time.h"

namespace qm::office_tools {

struct RevisionEdit {
    std::uint64_t paragraph_index = 0;
    std::string anchor_text;
    std::optional<std::string> replacement;
    std::optional<std::string> comment;
    std::optional<std::string> footnote;
    std::optional<std::string> part;
};

struct RevisionOutcome {
    std::string bytes;
    std::uint64_t inline_count = 0;
    std::uint64_t comment = 0;
    std::uint64_t footnote = 0;
    std::uint64_t stacked = 0;
    std::vector<std::string> degraded;
    std::vector<std::string> skipped;
    // The paragraphs the edits changed, for the package comparison.
    std::vector<contract_review::NamedParagraph> changed;
};

std::expected<RevisionOutcome, std::string> write_revisions(const docx_package::DocxPackage& source,
                                                            const std::vector<RevisionEdit>& edits,
                                                            std::string_view author, bool track_changes,
                                                            const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::office_tools
