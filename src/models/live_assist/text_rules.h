// Small text rules the live-assist commands share.
#pragma once

#include <string_view>

namespace qm::live_assist {

// Yes when the text is not empty, carries no white space at either end and
// reads as a UUID in one of its usual forms (32 hex digits, hyphenated, in
// braces, or after "urn:uuid:"; either case).
bool is_uuid_text(std::string_view text);

}  // namespace qm::live_assist
