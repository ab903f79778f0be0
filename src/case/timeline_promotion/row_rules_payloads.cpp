// Names of the row kinds.
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {

std::string_view to_string(TimelineRowKind kind) {
    switch (kind) {
        case TimelineRowKind::hearing: return "hearing";
        case TimelineRowKind::preservation: return "preservation";
        // The break leads to the final return, so a value outside the listed enumerators also
        // comes out as "other".
        case TimelineRowKind::other: break;
    }
    return "other";
}

}  // namespace qm::timeline_promotion
