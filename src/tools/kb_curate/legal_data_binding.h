// The knowledge base's road to the legal-data service 元典: one binding per
// lookup, answering from the response store when it can, otherwise making
// a metered call under a run it opens on the first live call, one call at
// a time, each with its own call id; and the pieces of the whole-regulation
// fetch (name cleaning, the local check, the reading of the answer).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "tools/law_db_tools/yuandian_fallback.h"

namespace qm::kb_curate {

using core::Json;

// What the binding needs of the managed legal-data gateway: its response
// store. Absent (null) until the connector gateway exists; then every port
// operation answers "not available".
class KbLegalDataGateway {
public:
    virtual ~KbLegalDataGateway() = default;
    // The stored answer with its validity context, when the store holds a valid one.
    virtual std::optional<Json> stored_answer(std::string_view tool, std::string_view service_tool_id,
                                              const Json& args) = 0;
    // "%Y-%m-%d" of the stored answer, when there is one.
    virtual std::optional<std::string> stored_answer_date(std::string_view tool, std::string_view service_tool_id,
                                                          const Json& args) = 0;
};

// The run under which the binding's calls are authorised and recorded.
struct YuandianRunIdentity {
    std::string run_id, session_id, principal;
};
// A run that was opened, or the text its opening failed with.
using YuandianRunOpening = std::expected<YuandianRunIdentity, std::string>;
class YuandianRunHost {
public:
    virtual ~YuandianRunHost() = default;
    virtual std::expected<YuandianRunIdentity, std::string> open_run_identity(std::string_view assistant_id,
                                                                             std::string_view session_key) = 0;
    // The tool's JSON answer text, or an error text; a run that could not be
    // opened is answered with its failure.
    virtual std::expected<std::string, std::string> run_tool_call(const YuandianRunOpening& run,
                                                                  std::string_view call_id, std::string_view tool,
                                                                  const Json& args) = 0;
    // Settles the run; it never fails towards the binding (the host logs
    // a failure itself).
    virtual void close_run(const YuandianRunIdentity& run) = 0;
};

// The program's legal-data road for the knowledge base's lookups, as the
// application composes it (managed state); absent: lookups stay local.
struct KbLegalDataRoad {
    std::shared_ptr<KbLegalDataGateway> gateway;
    std::shared_ptr<YuandianRunHost> runs;
};

struct KbLegalDataCall {
    std::optional<std::string> unavailable;  // the message when the call did not run
    std::string answer;
    std::uint32_t credits = 0;
    bool free = false;
    bool from_store = false;  // answered by the response store, no call made
};

inline constexpr std::string_view kNoLegalDataChannel = "元典通道没有建立";

class KbLegalDataBinding final : public law_db_tools::YuandianFallbackPort {
public:
    KbLegalDataBinding(std::shared_ptr<KbLegalDataGateway> gateway, std::shared_ptr<YuandianRunHost> runs,
                       std::optional<std::filesystem::path> kb_root);

    KbLegalDataCall call_tool(std::string_view tool, const Json& args);
    // The stored answer for a request; none without a gateway.
    std::optional<Json> cached_legal_data_answer(std::string_view tool, std::string_view service_tool_id,
                                                 const Json& args);
    KbLegalDataCall fetch_law_article(const Json& args);
    KbLegalDataCall fetch_regulation_detail(std::string_view law_name);
    // Closes the run when one was opened; its failure is logged.
    void close();
    bool run_opened() const;

    // The fallback's port.
    law_db_tools::CachedState cached_article_date(const Json& args, const host_tools::ToolCallContext&) override;
    std::expected<law_db_tools::PortAnswer, std::string> fetch_article(const Json& args,
                                                                       const host_tools::ToolCallContext&) override;
    law_db_tools::CachedState cached_whole_law_date(std::string_view law_name,
                                                    const host_tools::ToolCallContext&) override;
    bool supports_whole_law(const host_tools::ToolCallContext&) override { return true; }
    std::expected<law_db_tools::PortAnswer, std::string> fetch_whole_law(std::string_view law_name,
                                                                         const host_tools::ToolCallContext&) override;

    // The cache date, found among the notes, or not found.
    struct FoundInNotes {};
    struct NotHeld {};
    using WholeRegulationPlace = std::variant<std::string, FoundInNotes, NotHeld>;
    WholeRegulationPlace find_whole_regulation_locally(std::string_view law_name);
    bool has_whole_regulation(std::string_view law_name);

private:
    std::shared_ptr<KbLegalDataGateway> gateway_;
    std::shared_ptr<YuandianRunHost> runs_;
    std::optional<std::filesystem::path> kb_root_;
    // Guards the opening and the closing of the run; the calls themselves
    // take turns under the run's own call lock.
    mutable std::mutex call_lock_;
    // Opened once, on the first live call; a failed opening is not tried
    // again, and every later call is answered with its failure.
    std::optional<YuandianRunIdentity> run_;
    std::optional<std::string> run_failure_;
    std::atomic<std::uint32_t> counter_{0};
};

// A note under raw/notes (.md or .txt) whose law name is the requested one.
bool find_whole_regulation_in_notes(const std::filesystem::path& kb_root, std::string_view law_name);

// Trimmed, without surrounding 《》, blanks and later repeats dropped.
std::vector<std::string> unique_law_names(const std::vector<std::string>& names);

struct WholeRegulationOutcome {
    std::string requested_name;
    std::string message;
    std::optional<std::string> returned_name;
    std::string status;  // fetched, validity_blocked, name_mismatch, no_body, unavailable
    std::uint32_t credits = 0;
};
// `failed` carries the call's error text.
WholeRegulationOutcome interpret_whole_regulation_answer(std::string_view requested, std::string_view answer,
                                                         const std::optional<std::string>& failed,
                                                         std::uint32_t credits);

}  // namespace qm::kb_curate
