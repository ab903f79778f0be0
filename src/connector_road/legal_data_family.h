// The legal-data connector (元典) on the road: its credit budget and the
// lawyer's confirmation before a charged call, its adapter (the default
// filter to currently valid law, the response store that answers a repeated
// query from memory, the send, the usage evidence and the execution
// summary), the key rotation when the service reports a key problem, and
// the shaping of its outcomes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "connector_road/road.h"
#include "connectors/tool_guards.h"
#include "yuandian/yuandian.h"

namespace qm::connector_road {

// The answers the service gave, by cache identity, kept for the process
// (managed state; the cache tidy evicts from it).
class LegalDataResponseStore {
public:
    struct Entry {
        Json response;  // the service's answer as shaped, without the execution summary
        std::string stored_at;
    };
    std::optional<Entry> find(const std::string& key) const;
    void put(const std::string& key, Entry entry);
    // Drops the answer of one identity (a re-check replaced what the
    // knowledge base holds for it); false when none was held.
    bool forget(const std::string& key);
    std::size_t evict_all();
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

// The identity text of a call ("endpoint" U+001F canonical params), none
// when the tool's request cannot be built.
std::optional<std::string> legal_data_cache_identity(std::string_view tool, const Json& args);

// Local-first statistics: calls asked, answered from memory, sent.
struct LocalFirstStats {
    std::uint64_t eligible = 0, memory_hits = 0, external = 0, credits = 0;
};

struct LegalDataFamilyOptions {
    std::shared_ptr<const connectors::ConnectorRegistry> registry;  // holds the legal-data manifest
    // The transport of one call (base address and proxy from the settings).
    std::function<std::expected<yuandian::YuandianTransport, std::string>()> transport;
    std::shared_ptr<LegalDataResponseStore> store;
    // Marks a key slot's credential as needing reconnection; an error text.
    std::function<std::expected<void, std::string>(const CallCredential&)> mark_reconnect;
    // The knowledge base the answers are written back into; none: no write-back.
    std::function<std::optional<std::filesystem::path>()> kb_root;
};

// A live answer written into the knowledge base: the response under
// raw/yuandian-cache registered in its index.json (never when the index
// cannot be read: an unreadable index is kept as it is), and a current
// regulation's full text as a raw note. An answer the validity gate stops
// (a repealed or otherwise inactive source) writes nothing.
// `before_index_rename` runs once the new index is whole on disk, before it
// takes the old one's place (where tests stop a writer).
void write_back_legal_data_answer(const std::filesystem::path& kb_root, std::string_view tool, const Json& args,
                                  const Json& response, const core::Clock& clock = core::system_clock_instance(),
                                  const std::function<void()>& before_index_rename = {});

class LegalDataFamily final : public ConnectorFamily {
public:
    explicit LegalDataFamily(LegalDataFamilyOptions options);
    std::string_view connector_id() const override { return yuandian::kYuandianConnectorId; }
    const connectors::ConnectorRegistry& registry() const override { return *options_.registry; }
    std::optional<std::string> credential_provider() const override {
        return std::string(yuandian::kYuandianCredentialSlot);
    }
    std::expected<std::optional<connector_calls::CreditReservationRequest>, ToolResult<ToolOutput>> credit_step(
        AttemptContext& attempt) override;
    ConnectorAdapter& adapter(AttemptContext& attempt) override;
    AttemptResult shape_outcome(AttemptContext& attempt, PipelineOutcome& outcome) override;
    std::optional<ToolResult<ToolOutput>> keys_exhausted(AttemptContext& attempt) override;

    LocalFirstStats stats() const;
    const std::shared_ptr<LegalDataResponseStore>& store() const { return options_.store; }

    // The output text the adapter kept for an invocation (taken once).
    std::optional<std::string> take_output(const std::string& invocation_id);

private:
    class Adapter;
    LegalDataFamilyOptions options_;
    std::shared_ptr<Adapter> adapter_;
};

// The month's settled legal-data credits (the one monthly counter's rows).
std::expected<std::uint64_t, std::string> month_charged_credits(const db::V5Database& database, std::string_view month);
// The monthly-limit answer of a refusal of the legal-data pipeline.
ToolResult<ToolOutput> monthly_limit_notice(std::string_view code, const std::optional<db::V5Database>& database,
                                            std::string_view month);
// The default filter to currently valid law; "invalid_yuandian_input_shape".
std::expected<Json, std::string> normalize_yuandian_input(std::string_view tool, const Json& input);

}  // namespace qm::connector_road
