// Citation links in Markdown written by the model: links whose destination
// is a citation id ("qm-law:…", "qm-case:…") issued for a source the run
// read. Such ids mean nothing outside the run, so before a text leaves the
// system (a saved document, an export) every citation link definition is
// taken out and every citation link is reduced to its plain text; all other
// Markdown, ordinary links and definitions included, stays byte for byte.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm::citation_authorization {

// Whether a link destination is a citation id: after leading white space
// and one optional "<", it begins with "qm-law:" or "qm-case:" in any ASCII
// letter case.
bool is_citation_id(std::string_view destination);

// A link reference definition line ("[label]: destination"), with at most
// three leading spaces; the label is not blank and holds "[" or "]" only
// escaped. The destination is the rest of the line after the colon, leading
// white space removed (its line end included).
struct LinkDefinition {
    std::string_view label, destination;
};
std::optional<LinkDefinition> parse_link_definition_line(std::string_view line);

// A label as labels are compared: white-space runs as one blank, trimmed,
// ASCII letters in lower case.
std::string normalize_link_label(std::string_view label);

// The text with links to citations replaced by their link text: inline links
// whose destination is a citation id, and reference and shortcut links whose
// label is among `citation_labels` (normalised). Definition lines are copied.
std::string render_citation_references(std::string_view text, const std::set<std::string>& citation_labels);

// The text with its citation link definitions removed (with a title line
// that follows one) and its citation links reduced to their text. A text
// without citation links comes back unchanged. Never fails.
std::string split_citation_link_definitions(std::string_view text);

}  // namespace qm::citation_authorization
