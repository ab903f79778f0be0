// The independent agent's Exa and Firecrawl tools: one search and one page
// reading each, over the research clients. A failure of any step is
// answered "{tool} 失败：{message}" and is never retried elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "foundation/core/cancel.h"
#include "casework/independent_pi/host_dispatch.h"
#include "agent/web_research/web_research.h"

namespace qm::independent_pi {

// `exa_search`, `exa_contents`, `firecrawl_search` or `firecrawl_scrape`.
// Success: the results as indented JSON.
IndependentToolOutcome run_independent_research_tool(std::string_view tool, const core::Json& args,
                                                     const web_research::WebResearchConfig& config,
                                                     const core::CancelToken& cancel);

// The configuration of one call: service addresses and key reads as they
// stand when the call is made.
using ResearchConfigSource = std::function<web_research::WebResearchConfig()>;
// Registers the four arms with their descriptions.
void register_research_tool_arms(IndependentToolArms& arms, ResearchConfigSource config);

}  // namespace qm::independent_pi
