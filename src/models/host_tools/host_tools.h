// The tool layers, the interface of the workbench tools: what every tool
// of a workbench run implements (the workbench agent, the reviews and the
// desks' runs), the record a successful call returns, the error type of
// these tools, the lookup by name in a run's tool set, and the small
// readers and writers the tools share for their arguments and results.
// The workbench dispatcher (agent/agent_tools/dispatcher.h) runs one call;
// the independent agent's tools have their own, plainer interface beside
// this one (tool_arm.h). Which layer does what: models/README.md, "The tool
// layers".
//
// "Asynchronous" operations of a tool are plain blocking functions here:
// the run loop calls them on a pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/error.h"
#include "foundation/core/json_text.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::db {
class V5Database;
}
namespace qm::commands {
class ManagedState;
}

namespace qm::host_tools {

// ---------------------------------------------------------------------------
// The context of one run's calls

// Built for a run and borrowed by every call of it.
struct ToolCallContext {
    // The business database pool.
    std::shared_ptr<const db::V5Database> database;
    // The case the conversation is bound to.
    std::optional<std::string> case_id;
    // The workspace the run belongs to.
    std::optional<std::string> workspace_id;
    // The application's managed state, for callers that run inside the
    // shell; null elsewhere (tests, lower modules). Never owned.
    const commands::ManagedState* managed_state = nullptr;
    // Cancelled when the run is; waits inside a call should honour it.
    core::CancelToken cancel = core::CancelToken::never();
    // Where a long call says what it is doing, one short line at a time,
    // shown beside the call while it runs; may be called from any thread.
    // None: nobody is watching.
    std::function<void(const std::string&)> progress;
};

// ---------------------------------------------------------------------------
// Results

struct ImageBlock {
    std::string bytes;
    std::string mime_type;
    std::string sha256;  // lower-case hex digest of `bytes`
};

struct DeliveryGateFinding {
    std::string detail;
    std::string code;
};

struct DeliveryGateFindings {
    std::vector<DeliveryGateFinding> findings;
};

struct WrittenDocumentId {
    std::string id;
};

// A side result of a call that is not part of the model's text.
using ToolEffect = std::variant<ImageBlock, DeliveryGateFindings, WrittenDocumentId>;

struct ToolOutput {
    // What the model reads; by convention one JSON object's text.
    std::string content;
    std::vector<ToolEffect> effects;
    // Legal-data service credits the call consumed.
    uint32_t credits_used = 0;
    // Answered from the local knowledge base instead of the legal-data service.
    bool kb_hit = false;
    // The credits were settled by the connector ledger, which counted them in
    // the month; nothing else records them again.
    bool credits_recorded = false;
};

// ---------------------------------------------------------------------------
// Errors

struct HostToolError {
    enum class Kind {
        InvalidArguments,          // message
        InvalidArgumentsWithHint,  // message, hint
        CodedWithHint,             // message, hint, tool_code
        CaseScopeMissing,
        CredentialMissing,
        ExternalProvider,  // message: the legal-data client error's text
        Database,          // database
        KnowledgeBase,     // message: the local knowledge base error's text
        Io,                // io
        Coded,             // tool_code, message
        Internal,          // message
    };

    Kind kind = Kind::Internal;
    std::string message;
    std::string hint;
    std::string tool_code;  // the fixed code of the two coded kinds
    std::optional<db::DbError> database;
    std::optional<core::IoError> io;

    static HostToolError invalid_arguments(std::string message);
    static HostToolError invalid_arguments_with_hint(std::string message, std::string hint);
    static HostToolError coded_with_hint(std::string message, std::string hint, std::string code);
    static HostToolError case_scope_missing();
    static HostToolError credential_missing();
    static HostToolError external_provider(std::string error_text);
    static HostToolError from_database(db::DbError error);
    static HostToolError knowledge_base(std::string error_text);
    static HostToolError from_io(core::IoError error);
    static HostToolError coded(std::string code, std::string message);
    static HostToolError internal(std::string message);

    // What a person reads: "参数错误:…", "数据库错误:…", the message alone for
    // the coded kinds, and so on. Never carries the hint.
    std::string text() const;
    // What the dispatcher reports: invalid_arguments, case_scope_missing,
    // ..., runtime_failed, or the coded kinds' own code.
    std::string code() const;
};

// The display text, followed directly by the hint for the two kinds that
// carry one.
std::string model_error_text(const HostToolError& error);

template <typename T>
using ToolResult = std::expected<T, HostToolError>;

// ---------------------------------------------------------------------------
// The interface

class HostTool {
public:
    virtual ~HostTool() = default;

    // The stable identifier, lower-case words joined by underscores.
    virtual std::string name() const = 0;
    // The text the model reads.
    virtual std::string description() const = 0;
    // The JSON Schema object of the arguments.
    virtual core::Json input_schema() const = 0;
    // Runs the call on the arguments exactly as the runtime sent them.
    virtual ToolResult<ToolOutput> call(const core::Json& arguments, const ToolCallContext& context) const = 0;
    // What the call is working on, shown while it runs; none by default.
    virtual std::optional<std::string> activity_label(const core::Json& arguments,
                                                      const ToolCallContext& context) const;
    // Whether the tool writes host data.
    virtual bool mutates() const { return false; }
    // Sent once to every tool of a run before the run starts, in set order.
    virtual void notify() {}
    // {"function": {"description", "name", "parameters"}, "type": "function"},
    // with the members of every object of the schema in byte order of keys.
    virtual core::Json definition() const;
};

// A run's tool set: built and frozen before the run, in order.
using ToolSet = std::vector<std::unique_ptr<HostTool>>;

// The first tool whose name equals `name` byte for byte, or null.
HostTool* find_tool_by_name(const ToolSet& tools, std::string_view name);

// The label of the named tool's activity_label; none when the set holds no
// such tool.
std::optional<std::string> tool_activity_label(const ToolSet& tools, std::string_view name,
                                               const core::Json& arguments, const ToolCallContext& context);

// ---------------------------------------------------------------------------
// Table-driven tools

// A tool's fixed texts, stored schema and mutating flag as data.
struct HostToolDescriptor {
    std::string_view name;
    std::string_view description;
    core::Json input_schema;
    bool mutates = false;
};

// A tool whose name, description, schema and flag come from a descriptor;
// subclasses supply `call` (and a label where they have one).
class DescribedTool : public HostTool {
public:
    explicit DescribedTool(HostToolDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

    std::string name() const override { return std::string(descriptor_.name); }
    std::string description() const override { return std::string(descriptor_.description); }
    core::Json input_schema() const override { return descriptor_.input_schema; }
    bool mutates() const override { return descriptor_.mutates; }

    const HostToolDescriptor& descriptor() const { return descriptor_; }

private:
    HostToolDescriptor descriptor_;
};

// ---------------------------------------------------------------------------
// Arguments and results

// A JSON string with at least one character that is not Unicode white
// space, returned untrimmed; otherwise InvalidArguments "缺必填字段:<key>".
ToolResult<std::string> require_text_arg(const core::Json& arguments, std::string_view key);
// The same string, or nothing for a missing, blank or non-string value.
std::optional<std::string> optional_text_arg(const core::Json& arguments, std::string_view key);
// A non-negative integer number (its low 32 bits), or a string of an
// optional "+" and decimal digits that fits in 32 bits; nothing otherwise.
std::optional<uint32_t> optional_count_arg(const core::Json& arguments, std::string_view key);
// A JSON boolean; nothing otherwise.
std::optional<bool> optional_flag_arg(const core::Json& arguments, std::string_view key);

// The JSON text, or "{}" when serialising failed.
std::string json_text_or_empty_object(const std::expected<std::string, std::string>& serialised);
std::string json_text_or_empty_object(const core::Json& value);

// Tool definitions are written with their keys in byte order.
using core::with_sorted_keys;

}  // namespace qm::host_tools
