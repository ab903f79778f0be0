// Small Word packages for the reader tests, zipped in memory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/core/zip_writer.h"

namespace qm::word_review::testing {

// The body is inserted as raw XML, so callers supply complete paragraphs.
inline std::string document_xml(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           std::string(body) + "</w:body></w:document>";
}

// The text is not escaped, so it must not contain markup characters. The preserve attribute marks
// leading and trailing spaces as significant.
inline std::string p(std::string_view text) {
    return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}

// The root is a local name such as hdr or ftr; the w prefix and its namespace are added here.
inline std::string story_xml(std::string_view root, std::string_view paragraphs) {
    return "<w:" + std::string(root) + " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" +
           std::string(paragraphs) + "</w:" + std::string(root) + ">";
}

// Uses EXPECT because the ASSERT macros need a function returning void. If finishing fails, the
// test is marked failed and an empty string comes back.
inline std::string zip_parts(const std::vector<std::pair<std::string, std::string>>& parts) {
    core::MemoryZipWriter zip;
    EXPECT_TRUE(zip.open());
    for (const auto& [name, bytes] : parts) EXPECT_TRUE(zip.add_at_1980(name, bytes)) << name;
    auto bytes = zip.finish();
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
}

// A package with word/document.xml over `body` and any further parts.
inline std::string docx(std::string_view body, std::vector<std::pair<std::string, std::string>> more = {}) {
    more.insert(more.begin(), {"word/document.xml", document_xml(body)});
    return zip_parts(more);
}

}  // namespace qm::word_review::testing
