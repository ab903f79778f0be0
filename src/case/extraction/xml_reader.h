// XML parts of office packages read as a stream of events (expat). A
// document type declaration is refused before anything is read from it, so
// no entity of a package can expand.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::extraction {

struct XmlAttribute {
    std::string_view name;  // as written, with its prefix
    std::string_view value;  // unescaped
    std::string_view local() const;
    bool prefixed() const { return name.find(':') != std::string_view::npos; }
};

struct XmlEvents {
    // `local` is the element's name after its prefix; `empty` marks an
    // empty-element tag, whose end follows at once with `empty` set too.
    std::function<void(std::string_view local, const std::vector<XmlAttribute>& attrs, bool empty)> start;
    std::function<void(std::string_view local, bool empty)> end;
    std::function<void(std::string_view text)> text;  // text and CDATA, unescaped
    bool stop = false;  // set by a handler to end the walk early (not an error)
};

// The element name after its namespace prefix.
std::string_view local_name(std::string_view name);

// Walks the whole part. Failure: expat's description with its line and column.
std::expected<void, std::string> walk_xml(std::string_view bytes, XmlEvents& events);

}  // namespace qm::extraction
