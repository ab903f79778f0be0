// Why the desktop could not open or show something: the failure the
// desktop's opener answers, here so that modules which only hand an opener
// on (and log its failures) need not depend on the desktop itself.
#pragma once

#include <string>

namespace qm::platform {

// The values keep their order: logs record a failure by its index.
enum class OpenerErrorKind {
    Launch = 0,          // the desktop's default handler could not be started
    NotAbsolute = 1,     // a relative path
    NotFound = 2,        // nothing at the path
    UnresolvablePath = 3,
};

struct OpenerError {
    OpenerErrorKind kind = OpenerErrorKind::Launch;
    std::string text;  // a Chinese sentence, or the desktop's own error text
    // Callers that only show the failure take the text.
    operator std::string() const { return text; }
};

// The index logs write for the kind.
inline int opener_error_index(OpenerErrorKind kind) { return static_cast<int>(kind); }

}  // namespace qm::platform
