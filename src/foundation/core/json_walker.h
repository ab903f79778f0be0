// A reader that walks one JSON text without building its value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::core {

// Walks one JSON text front to back for code that takes a known shape
// straight into its own fields, without building a `Json` first. It reads
// the grammar parse_json reads with the default options (the same strings,
// numbers and depth limit). Every step answers false when the text is not
// well-formed there or not what the step reads; the caller then reads the
// whole text with parse_json instead. A text walked to its end (at_end) is
// therefore one parse_json reads, to the same values.
class JsonWalker {
public:
    explicit JsonWalker(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The first byte of the next value (white space skipped); 0 at the end.
    char peek();
    // Enters the object or array that comes next.
    bool enter_object();
    bool enter_array();
    // Inside an object: the next member's key, its ':' read; or `done` at
    // the closing brace, which leaves the object.
    bool next_member(std::string& key, bool& done);
    // Inside an array: before the next element; or `done` at the closing
    // bracket, which leaves the array.
    bool next_element(bool& done);
    // A string value, in place of what `out` held.
    bool read_string(std::string& out);
    bool read_bool(bool& out);
    // Reads the next value whatever it is, and forgets it.
    bool skip_value();
    // Only white space is left.
    bool at_end();
    // Containers entered and not yet left.
    std::size_t depth() const { return depth_; }
    // The text from `from` (a position this walker stood at) to where it stands.
    std::string_view text_since(const char* from) const { return {from, static_cast<std::size_t>(p_ - from)}; }
    const char* position() {
        skip_ws();
        return p_;
    }

private:
    void skip_ws();
    bool enter(char open);

    const char* p_;
    const char* end_;
    std::size_t depth_ = 0;
    bool first_ = true;    // no member or element read yet in the current container
    std::string scratch_;  // what skip_value reads
};

}  // namespace qm::core
