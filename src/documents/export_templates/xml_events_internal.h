// A streaming pass over one XML text with expat: element names and
// attribute names by their local part, whatever the namespace prefix.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::export_templates {

struct XmlAttributes {
    std::vector<std::pair<std::string_view, std::string_view>> items;  // local name, unescaped value
    std::optional<std::string_view> get(std::string_view local) const {
        for (const auto& [name, value] : items)
            if (name == local) return value;
        return std::nullopt;
    }
};

struct XmlHandlers {
    std::function<void(std::string_view local, const XmlAttributes&)> start;
    std::function<void(std::string_view local)> end;
    std::function<void(std::string_view text)> text;
    // When set, an element written empty (<x/>) comes here alone, with no
    // start or end; otherwise it is a start followed by its end.
    std::function<void(std::string_view local, const XmlAttributes&)> empty;
};

struct XmlPassResult {
    bool ok = true;
    std::string error;        // the reader's text, with line and column
    int open_at_end = 0;      // elements still open when the input ran out
    bool end_at_top = false;  // the error is an end tag with nothing open
};

// `stop` may be set by a handler to end the pass early (then ok).
XmlPassResult run_xml_pass(std::string_view text, const XmlHandlers& handlers);

std::string_view local_name(std::string_view qualified);

// An unsigned 32-bit decimal, or none (a sign, a point or overflow).
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace qm::export_templates
