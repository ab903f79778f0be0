// The case context of note organizing as the business database holds it:
// the case's active projection and the label of the procedure the lawyer
// has focused, each read on its own pooled connection. A read that fails
// only leaves its lines out of the context block.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "case/case_domain/projection.h"
#include "foundation/db/database.h"
#include "case/sticky_notes/sticky_note_organize.h"

namespace qm::sticky_notes {

// What the context block takes of a projection: title, the value of
// "case.cause", the represented parties and their basis.
StickyNoteCaseProjection sticky_note_case_projection_of(const case_domain::CaseProjection& projection);

class DatabaseStickyNoteCaseContext final : public StickyNoteCaseContextSource {
public:
    explicit DatabaseStickyNoteCaseContext(db::V5Database database) : database_(std::move(database)) {}

    std::optional<StickyNoteCaseProjection> active_projection(std::string_view data_space_id,
                                                              std::string_view case_id) override;
    // The procedure type's display name of the case's newest focus, when
    // that procedure is one of the case's active procedures.
    std::optional<std::string> focused_procedure_label(std::string_view data_space_id,
                                                       std::string_view case_id) override;

private:
    db::V5Database database_;
};

}  // namespace qm::sticky_notes
