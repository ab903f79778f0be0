// The command table: every front-end command by name, with its execution
// mode and its handler, and `route_command`, which starts a call.
//
// A module registers its commands once at start-up:
//
//   void register_case_records_commands(CommandTable& table) {
//       table.add_async("list_case_todos_v5", [](CommandCall& call) -> CommandAnswer {
//           V5Database* db = QM_TRY(call.state<V5Database>("db"));
//           auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
//           ...
//       });
//   }
//
// Synchronous commands run one after another on the IPC thread (the
// table's SyncCommandQueue); asynchronous ones on the worker pool. A handler
// answers with JSON (null for nothing), raw bytes or an error (a text, or a
// CodedError written as {"code","message"}). An exception escaping a
// handler is reported as a panic and answered as an error; the table goes on.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/base/coded_error.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::core {

class WorkerPool;
}

namespace qm::commands {

using core::Json;

// ---------------------------------------------------------------------------
// Answers

// A command's failure: one sentence, or a CodedError.
struct CommandError {
    std::variant<std::string, base::CodedError> value;

    CommandError() = default;
    CommandError(std::string text) : value(std::move(text)) {}
    CommandError(base::CodedError coded) : value(std::move(coded)) {}

    // The sentence (the message of a CodedError).
    const std::string& text() const;
    bool is_coded() const { return std::holds_alternative<base::CodedError>(value); }
    // A JSON string, or {"code": …, "message": …}.
    Json to_json() const;
};

class CommandAnswer {
public:
    enum class Kind { Json, Bytes, Error };

    // JSON null: a command that returns nothing.
    CommandAnswer() = default;
    // The JSON of a result.
    CommandAnswer(Json value) : value_(std::move(value)) {}
    CommandAnswer(CommandError error) : value_(std::move(error)) {}
    // Lets handlers `return std::unexpected(...)` and use QM_TRY with any
    // error that is a text, a CodedError, a CommandError or has text().
    template <class E>
    CommandAnswer(std::unexpected<E> error) : value_(to_error(std::move(error.error()))) {}

    static CommandAnswer null() { return CommandAnswer(); }
    // A response body of raw bytes, answered unchanged.
    static CommandAnswer bytes(std::string body);
    static CommandAnswer bytes(const std::vector<std::uint8_t>& body);
    // A JSON result already written as text (for answers too large to build
    // as a value first); answered unchanged as JSON, with json() null.
    static CommandAnswer json_text(std::string text);
    static CommandAnswer failure(std::string text) { return CommandAnswer(CommandError(std::move(text))); }
    static CommandAnswer failure(base::CodedError coded) { return CommandAnswer(CommandError(std::move(coded))); }
    // Null when the step was done, else its failure text.
    static CommandAnswer done(std::expected<void, std::string> outcome) {
        if (!outcome) return failure(std::move(outcome.error()));
        return null();
    }
    // The JSON of a value through the record codec.
    template <class T>
    static CommandAnswer of(const T& value) {
        return CommandAnswer(core::encode_json(value));
    }
    // A rule's outcome: its failure, or the JSON `encode` makes of its value.
    template <class T, class E, class Encode>
    static CommandAnswer json_of(std::expected<T, E> outcome, Encode&& encode) {
        if (!outcome) return CommandAnswer(std::unexpected(std::move(outcome.error())));
        return CommandAnswer(Json(std::invoke(std::forward<Encode>(encode), *outcome)));
    }
    // The same with `encode` writing the JSON text, answered as it stands.
    template <class T, class E, class Encode>
    static CommandAnswer text_of(std::expected<T, E> outcome, Encode&& encode) {
        if (!outcome) return CommandAnswer(std::unexpected(std::move(outcome.error())));
        return json_text(std::string(std::invoke(std::forward<Encode>(encode), *outcome)));
    }

    Kind kind() const;
    bool ok() const { return kind() != Kind::Error; }
    const Json* json() const { return std::get_if<Json>(&value_); }
    const std::string* raw_bytes() const;
    const CommandError* error() const { return std::get_if<CommandError>(&value_); }
    // What goes back to the page: the JSON text of the value or of the
    // error, or the bytes as they are.
    std::string body() const;
    // The same, moved out of a text or bytes answer instead of copied.
    std::string take_body() &&;

private:
    struct Bytes {
        std::string data;
    };
    struct JsonText {
        std::string data;
    };
    template <class E>
    static CommandError to_error(E e) {
        if constexpr (std::same_as<E, CommandError>) {
            return e;
        } else if constexpr (std::same_as<E, base::CodedError>) {
            return CommandError(std::move(e));
        } else if constexpr (std::convertible_to<E, std::string>) {
            return CommandError(std::string(std::move(e)));
        } else {
            return CommandError(std::string(e.text()));
        }
    }

    std::variant<Json, Bytes, CommandError, JsonText> value_;
};

// ---------------------------------------------------------------------------
// Managed state: one instance per type, registered at start-up and handed to
// handlers by type.

class ManagedState {
public:
    // False (and the first instance kept) when the type is already there.
    template <class T>
    bool manage(std::shared_ptr<T> instance) {
        std::unique_lock lock(mu_);
        return items_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(instance))).second;
    }
    // The instance of T, or null when none was registered.
    template <class T>
    T* get() const {
        std::shared_lock lock(mu_);
        const auto it = items_.find(std::type_index(typeid(T)));
        return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    // A new reference to the instance of T, or null.
    template <class T>
    std::shared_ptr<T> shared() const {
        std::shared_lock lock(mu_);
        const auto it = items_.find(std::type_index(typeid(T)));
        return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

// ---------------------------------------------------------------------------
// A call

// The arguments as sent: a JSON value (normally an object) or raw bytes.
struct CommandPayload {
    std::variant<Json, std::string> value = Json::object();
    // Beside a bytes body: the call's other arguments (an object), which
    // arg() reads; null when the call sent none.
    Json bytes_args;

    // The first key the arguments' text gave twice in one object (the value
    // holds its last occurrence); commands whose input is read strictly
    // refuse it.
    std::optional<std::string> repeated_key;

    static CommandPayload json(Json v) { return CommandPayload{std::move(v), Json(), std::nullopt}; }
    static CommandPayload bytes(std::string b) { return CommandPayload{std::move(b), Json(), std::nullopt}; }
    // Reads the JSON text of the arguments (a repeated key keeps its last
    // value and is named in `repeated_key`); the error is the reader's
    // message with its position.
    static std::expected<CommandPayload, core::JsonError> from_json_text(std::string_view text,
                                                                       core::JsonReadOptions options = {});

    bool is_bytes() const { return std::holds_alternative<std::string>(value); }
};

using CommandHeaders = std::vector<std::pair<std::string, std::string>>;

// The window whose page made a call. The loopback host stands for the main
// window's page, so a call that names none comes from "main".
inline constexpr std::string_view kMainWindowLabel = "main";

struct CommandRequest {
    std::string name;
    CommandPayload payload;
    CommandHeaders headers;
    std::string window_label{kMainWindowLabel};
};

// The decoder's refusal texts.
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "command {command} has an argument with no name with a non-optional value"
std::string unnamed_argument_text(std::string_view command);
// "Command {name} not found"
std::string command_not_found_text(std::string_view name);

class CommandCall {
public:
    CommandCall(const CommandRequest& request, const ManagedState& state,
                const core::CancelToken& token = core::CancelToken::never())
        : request_(request), state_(state), token_(token) {}

    const std::string& command() const { return request_.name; }

    // A required argument by its camelCase key, decoded with the record
    // codec; failures carry the shell's "invalid args …" text.
    template <class T>
    std::expected<T, CommandError> arg(std::string_view key) const {
        auto found = lookup(key, /*optional=*/false);
        if (!found) return std::unexpected(std::move(found.error()));
        return decode<T>(key, **found);
    }
    // An optional argument: absent or null is none.
    template <class T>
    std::expected<std::optional<T>, CommandError> opt_arg(std::string_view key) const {
        auto found = lookup(key, /*optional=*/true);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
        auto v = decode<T>(key, **found);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }

    const CommandPayload& payload() const { return request_.payload; }
    // The raw body of a bytes call; null for a JSON call.
    const std::string* body_bytes() const { return std::get_if<std::string>(&request_.payload.value); }
    // The first header of that name (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
    const CommandHeaders& headers() const { return request_.headers; }
    // The label of the calling window ("main" for the loopback host).
    const std::string& window_label() const { return request_.window_label; }

    // The managed state of type T; `param` names it in the refusal.
    template <class T>
    std::expected<T*, CommandError> state(std::string_view param = {}) const {
        if (T* p = state_.get<T>()) return p;
        return std::unexpected(CommandError(missing_state_text(param)));
    }
    const ManagedState& managed_state() const { return state_; }
    // Cancelled when the program drops the call (at shutdown).
    const core::CancelToken& cancel_token() const { return token_; }

private:
    // The value under `key`: null pointer when absent and `optional`.
    std::expected<const Json*, CommandError> lookup(std::string_view key, bool optional) const;
    std::string missing_state_text(std::string_view param) const;
    template <class T>
    std::expected<T, CommandError> decode(std::string_view key, const Json& value) const {
        auto v = core::decode_json<T>(value);
        if (!v) return std::unexpected(CommandError(invalid_args_text(key, request_.name, v.error().message)));
        return std::move(*v);
    }

    const CommandRequest& request_;
    const ManagedState& state_;
    core::CancelToken token_;
};

// ---------------------------------------------------------------------------
// The IPC thread: runs synchronous commands one at a time, in the order
// they were posted.

class SyncCommandQueue {
public:
    using Job = std::move_only_function<void()>;

    explicit SyncCommandQueue(std::string thread_name = "quillmark-ipc");
    // Runs what is still queued, then ends the thread. The shared queue is
    // never destroyed.
    ~SyncCommandQueue();
    SyncCommandQueue(const SyncCommandQueue&) = delete;
    SyncCommandQueue& operator=(const SyncCommandQueue&) = delete;

    static SyncCommandQueue& shared();

    // False when the thread could not be started or the queue is stopping;
    // the job is then not run.
    bool post(Job job);
    bool on_queue_thread() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// The table

enum class CommandMode { Sync, Async };
std::string_view command_mode_name(CommandMode mode);  // "sync" / "async"

using CommandHandler = std::function<CommandAnswer(CommandCall&)>;

struct CommandEntry {
    std::string name;
    CommandMode mode;
    CommandHandler handler;
};

// A line of a module's list of commands.
struct CommandRow {
    std::string_view name;
    CommandHandler handler;
};

class CommandTable {
public:
    // Null executors: the process-wide IPC queue and worker pool.
    explicit CommandTable(SyncCommandQueue* sync_queue = nullptr, core::WorkerPool* pool = nullptr);

    // A name registered twice keeps its first entry; the second is recorded
    // in conflicts() (a programming fault the tests look for).
    bool add_sync(std::string_view name, CommandHandler handler);
    bool add_async(std::string_view name, CommandHandler handler);
    // A module's list of commands, all in one mode; a repeated name is
    // recorded as add_sync and add_async record it.
    void add_all(CommandMode mode, std::initializer_list<CommandRow> rows);

    // Exact, case-sensitive lookup; allocates nothing.
    const CommandEntry* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    std::vector<const CommandEntry*> entries() const;
    const std::vector<std::string>& conflicts() const { return conflicts_; }

    SyncCommandQueue& sync_queue() const { return *sync_queue_; }
    core::WorkerPool& pool() const { return *pool_; }

private:
    bool add(std::string_view name, CommandMode mode, CommandHandler handler);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, CommandEntry, Hash, std::equal_to<>> entries_;
    std::vector<std::string> conflicts_;
    SyncCommandQueue* sync_queue_;
    core::WorkerPool* pool_;
};

// One-shot answer channel back to the waiting page.
using CommandReply = std::move_only_function<void(CommandAnswer)>;

// Starts one call. False when the name is not in the table: then neither
// `request` nor `reply` has been taken, and the caller answers with
// command_not_found_text. True: the call is taken, and `reply` will be
// called exactly once — before the return for a synchronous command posted
// from the IPC thread itself, later otherwise. `token` reaches the handler.
bool route_command(const CommandTable& table, const ManagedState& state, CommandRequest&& request,
                   CommandReply& reply, const core::CancelToken& token = core::CancelToken::never());

// route_command and a wait for its answer; an unknown name answers the
// failure "Command {name} not found". For the loopback server and tests; do
// not call it from the IPC thread for an asynchronous command.
CommandAnswer call_command(const CommandTable& table, const ManagedState& state, CommandRequest request,
                           const core::CancelToken& token = core::CancelToken::never());

}  // namespace qm::commands
