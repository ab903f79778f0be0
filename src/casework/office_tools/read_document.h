// The `read_document` arm: the text of one local file, read on this machine
// without any recognition engine, in pages of characters or as the
// paragraphs that hold a query, with a header and a hint how to go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/agent_protocol/requests.h"
#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"

namespace qm::office_tools {

inline constexpr std::size_t kReadDocumentDefaultChars = 50000;
inline constexpr std::size_t kReadDocumentMaxChars = 200000;
inline constexpr std::uint64_t kReadDocumentMaxBytes = 50ull * 1024 * 1024;

// The size refusal's wording: MiB with one decimal against the 50 MB limit.
std::string read_document_size_refusal(std::uint64_t bytes);

// The page of an extracted, tidied text from `offset`, at most `max_chars`
// characters, with its header and continuation hint.
std::string read_document_page(std::string_view text, std::string_view ext, std::size_t offset,
                               std::size_t max_chars);

// Every refusal is "read_document 失败：{reason}" with the error flag.
independent_pi::IndependentToolOutcome read_document_arm(const core::Json& args,
                                                         const independent_pi::IndependentToolContext& context);

agent_protocol::PiToolDefinition read_document_definition();

}  // namespace qm::office_tools
