// The host tool catalog above the tool interface: the dispatcher that turns
// one tool call of an agent run into an outcome, the shaping of a tool's text
// for the model and its preview for the host, the chat hooks around every
// call (the legal-data credit guard first), the case-material tools over the
// source views, the catalog entries of tools whose owners are not part of
// this build, the public URL check of the web tools and the prefix-cache
// fingerprint's short form.
//
// "Asynchronous" operations are plain blocking functions: the run loop calls
// them on a pool thread, one call of a run at a time.
//
// This header holds the host resolver every network tool is given; the rest
// sits in one header per concern beside it:
//   dispatcher.h           dispatching one call
//   shaping.h              a tool's text for the model and its preview
//   display_records.h      the display records of a tool execution
//   law_tools.h            the law tool definitions
//   execution_tools.h      the execution report and litigation tools
//   law_shaping.h          the previews of the law tools
//   diligence_gate.h       legal evaluation in due-diligence work
//   legal_skill_reader.h   the legal skills of a run
//   company_report.h       company reports in the knowledge base
//   kb_edit_tools.h        editing the local knowledge base
//   kb_web_capture.h       capturing a web article into the knowledge base
//   card_receipts.h        the card receipts of tool answers
//   edit_locator.h         locating an edit in a saved document
//   citations_block.h      the citations block of a reply or a document
//   cross_exam.h           the cross-examination opinion checks
//   tool_definitions.h     the definitions of a tool set
//   chat_hooks.h           the chat hooks around every call
//   case_run_tools.h       the tools of a case run
//   output_gates.h         the delivery and reply quality gates
//   article_numerals.h     article numbers and law structure headings
//   url_guard.h            the public URL guard of the web tools
//   web_tools.h            the default web search and fetch tools
//   web_research.h         enhanced web research over Exa and Firecrawl
//   web_service.h          the settings-bound web search and fetch
//   kb_read_tool.h         reading one knowledge-base entry
//   workspace_documents.h  the workspace documents of the workbench agent
//   run_tool_sets.h        the tool set of a run by its kind
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::agent_tools {

// The addresses a host name resolves to (numeric texts), or none when the
// name cannot be resolved. Tests pass their own.
using HostResolver = std::function<std::optional<std::vector<std::string>>(const std::string& host, uint16_t port)>;
std::optional<std::vector<std::string>> system_resolve_host(const std::string& host, uint16_t port);

}  // namespace qm::agent_tools
