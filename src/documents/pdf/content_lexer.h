// A reader of page content streams: the operations with the operands that
// the measurements here look at (numbers and names); strings, arrays and
// dictionaries are read past and kept as opaque operands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::pdf {

struct ContentOperand {
    enum class Kind { number, name, other };
    Kind kind = Kind::other;
    double number = 0;
    std::string name;  // with its leading "/", "#xx" escapes decoded
};

struct ContentOperation {
    std::string op;
    std::vector<ContentOperand> operands;
};

// Every operation of `data`, keeping at most `keep` of them (the rest are
// still read, so a broken stream is refused as a whole). Nothing on a syntax
// error: an unclosed string, array, dictionary or inline picture, or a stray
// closing delimiter.
std::optional<std::vector<ContentOperation>> parse_content(std::string_view data, std::size_t keep);

}  // namespace qm::pdf
