// The comments and tracked changes of a Word file someone sends, read
// without Word: body paragraph texts with their tabs and note references,
// every comment with the text it is anchored to, every revision with author,
// date and, where it can be placed exactly, its character offsets. The file
// is not trusted: its size, entries, parts, elements, nesting and the size
// of the result are capped, and each failure is one short Chinese message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::word_review {

inline constexpr std::size_t kMaxAnnotatedFileBytes = 20'971'520;
inline constexpr std::int64_t kMaxAnnotatedEntries = 2048;
inline constexpr std::uint64_t kMaxAnnotatedUnpackedBytes = 33'554'432;
inline constexpr std::uint64_t kMaxAnnotatedPartBytes = 8'388'608;
inline constexpr std::size_t kMaxPartElements = 200'000;
inline constexpr std::size_t kMaxPartNesting = 128;
inline constexpr std::size_t kMaxParagraphBytes = 131'072;
inline constexpr std::size_t kAnnotationResultBudget = 4'194'304;
inline constexpr std::size_t kMaxAnnotations = 20'000;

struct InlineObject {
    std::size_t offset = 0;  // in characters of the paragraph text
    std::string kind;        // "tab", "footnote", "endnote"
};

struct AnnotationAnchor {
    std::size_t paragraph_index = 0;
    std::string paragraph_text;
    std::size_t start = 0;  // characters, end exclusive
    std::size_t end = 0;
};

struct DocxAnnotation {
    std::string id;
    std::string kind;  // "comment", "insertion", "deletion", "format"
    std::string part;
    std::optional<std::size_t> paragraph_index;
    std::string author;
    std::string date;
    std::string text;
    std::string original_text;
    std::string new_text;
    std::optional<AnnotationAnchor> anchor;
    std::optional<std::string> location_note;
};

struct DocxAnnotationReport {
    std::string file_hash;  // SHA-256 of the file, lower-case hex
    // Empty when the body holds paragraphs inside paragraphs (text boxes).
    std::vector<std::string> body_paragraphs;
    std::vector<std::vector<InlineObject>> body_inline_objects;
    std::vector<DocxAnnotation> comments;
    std::vector<DocxAnnotation> revisions;
};

// Synchronous and CPU-bound: callers run it on a blocking worker.
std::expected<DocxAnnotationReport, std::string> read_docx_annotations(std::string_view bytes);

// {"fileHash","bodyParagraphs","bodyInlineObjects","comments","revisions"};
// absent optional values are null.
core::Json docx_annotation_report_json(const DocxAnnotationReport& report);

}  // namespace qm::word_review
