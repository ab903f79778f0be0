// Fakes shared by the run contract's tests: a credential reader that
// records what it was asked for, and tools that are only a name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_metadata.h"
#include "models/host_tools/host_tools.h"

namespace qm::run_contract::testing {

// What a stored credential looks like to a reader.
enum class Stored { valid, expired, invalid, no_secret, unreadable };

// Answers from a table by id and records every id it was asked for.
class FakeCredentials {
public:
    void put(std::string id, Stored stored) { table_[std::move(id)] = stored; }

    credentials::CredentialMetadataReader reader() {
        return [this](std::string_view id) -> credentials::ProviderCredentialLookup {
            {
                std::lock_guard lock(mu_);
                reads_.emplace_back(id);
            }
            auto it = table_.find(std::string(id));
            if (it == table_.end()) return std::optional<credentials::CredentialMetadata>();
            if (it->second == Stored::unreadable) return std::unexpected(std::string("凭据库读取失败"));
            credentials::CredentialMetadata m;
            m.provider_or_connector_id = std::string(id);
            m.state = it->second == Stored::invalid ? credentials::CredentialState::reconnect_required
                                                    : credentials::CredentialState::valid;
            m.secret_present = it->second != Stored::no_secret;
            if (it->second == Stored::expired) m.expires_at = now() - std::chrono::hours(1);
            if (it->second == Stored::valid) m.expires_at = now() + std::chrono::hours(1);
            return std::optional<credentials::CredentialMetadata>(std::move(m));
        };
    }
    std::vector<std::string> reads() const {
        std::lock_guard lock(mu_);
        return reads_;
    }
    static core::SystemTime now() { return core::SystemTime(std::chrono::seconds(1'800'000'000)); }

private:
    std::map<std::string, Stored> table_;
    mutable std::mutex mu_;
    std::vector<std::string> reads_;
};

// A tool that is only its name and a description; calls answer the name.
class NamedTool final : public host_tools::HostTool {
public:
    explicit NamedTool(std::string name, std::string description = "测试工具")
        : name_(std::move(name)), description_(std::move(description)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    core::Json input_schema() const override { return core::Json{{"type", "object"}}; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json&,
                                                        const host_tools::ToolCallContext&) const override {
        return host_tools::ToolOutput{name_, {}, 0, false};
    }

private:
    std::string name_, description_;
};

inline host_tools::ToolSet named_tools(std::initializer_list<const char*> names) {
    host_tools::ToolSet tools;
    for (const char* n : names) tools.push_back(std::make_unique<NamedTool>(n));
    return tools;
}

inline std::vector<std::string> names_of(const host_tools::ToolSet& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name());
    return out;
}

}  // namespace qm::run_contract::testing
