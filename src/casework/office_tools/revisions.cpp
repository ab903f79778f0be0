/*
 * Translates the office tools' edits into the tracked-edit engine's records, has that engine write
 * the revised document, and hands its result or its error text back under the office tools' field
 * names.
 */
#include "casework/office_tools/revisions.h"

#include "casework/contract_review/tracked_edits.h"

namespace qm::office_tools {

// The revision is the tracked-changes engine's; this only speaks the
// office tools' terms.
std::expected<RevisionOutcome, std::string> write_revisions(const docx_package::DocxPackage& source,
                                                            const std::vector<RevisionEdit>& edits,
                                                            std::string_view author, bool track_changes,
                                                            const core::Clock& clock) {
    std::vector<contract_review::TrackedEdit> tracked;
    tracked.reserve(edits.size());
    // TrackedEdit is filled by position, so these six values must stay in the order of its fields;
    // two optional strings swapped by mistake could still compile.
    for (const auto& e : edits)
        tracked.push_back({e.anchor_text, e.replacement, e.comment, e.part, e.footnote,
                           static_cast<std::size_t>(e.paragraph_index)});
    auto done = contract_review::apply_tracked_edits(source, tracked, author, track_changes, clock);
    if (!done) return std::unexpected(std::move(done.error()));
    RevisionOutcome out;
    out.bytes = std::move(done->bytes);
    out.inline_count = done->inline_count;
    out.comment = done->comment_count;
    out.footnote = done->footnote_count;
    // What the engine counts as layered is reported as stacked here, and its named paragraphs
    // become the changed ones below.
    out.stacked = done->layered_count;
    out.degraded = std::move(done->degraded);
    out.skipped = std::move(done->skipped);
    out.changed = std::move(done->named_paragraphs);
    return out;
}

}  // namespace qm::office_tools
