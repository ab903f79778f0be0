// What the runtime reports besides its messages: token usage, a provider's
// structured refusal, the context breakdown, the runtime's capabilities, the
// provider catalog's models, and the options and links of a sign-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::agent_protocol {

// Every counter starts at 0, so a figure that was not reported looks the same as a true zero. The
// total is stored on its own and not computed from the others.
struct PiUsage {
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0, total_tokens = 0;
};

struct PiProviderRejectionV1 {
    std::uint32_t schema_version = 1;
    std::uint16_t status = 0;
    std::string code;
    bool retryable = false;
};

// An absent count means that no number was given, which is different from a count of 0.
struct PiContextBreakdownDetail {
    std::string name;
    std::uint64_t tokens = 0;
    std::optional<std::uint64_t> count;
};
// Absent details and an empty list are two distinct states. Details have no details of their own,
// so the breakdown is at most two levels deep.
struct PiContextBreakdownItem {
    std::string key;
    std::uint64_t tokens = 0;
    std::optional<std::uint64_t> count;
    std::optional<std::vector<PiContextBreakdownDetail>> details;
};
struct PiContextBreakdown {
    std::vector<PiContextBreakdownItem> items;
    bool calibrated = false;
    std::optional<std::uint64_t> reserve_tokens;
};

struct PiSubagentsCapability {
    std::string package;
    std::string version;
    bool child_mode = false;
};
// Each flag has three states: true, false and not reported. Testing the optional alone only tells
// that a value is present, not that it is true.
struct PiRuntimeCapabilities {
    std::optional<bool> direct_chat;
    std::optional<bool> host_owned_settlement;
    std::optional<PiSubagentsCapability> subagents;
};

struct PiModelCost {
    double input = 0, output = 0, cache_read = 0, cache_write = 0;
};
// Cost is optional so that a model without a price is not mistaken for one whose prices are all 0.
struct PiModelSummary {
    std::string id;
    std::string name;
    std::string api;
    bool reasoning = false;
    std::vector<std::string> thinking_levels;
    std::uint32_t context_window = 0;
    std::uint32_t max_tokens = 0;
    std::vector<std::string> input;
    std::optional<PiModelCost> cost;
};
struct PiProviderSummary {
    std::string id;
    std::string name;
    std::vector<std::string> auth_types;
    std::vector<PiModelSummary> models;
};

struct PiAuthOption {
    std::string id;
    std::string label;
    std::optional<std::string> description;
};
struct PiAuthLink {
    std::string url;
    std::optional<std::string> label;
};

}  // namespace qm::agent_protocol
