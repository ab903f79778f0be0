/*
 * Finds a command by name, runs its handler on the thread its mode asks for and hands the answer
 * to a reply callback. Calls enter through route_command, or through call_command when the caller
 * blocks for the answer. Sync commands pass through SyncCommandQueue, one thread fed from a locked
 * deque, and async ones go to the worker pool; both paths end in run_handler and deliver, which
 * catch what the handler or the reply throws. Started calls keep pointers into the table and the
 * managed state, so both must outlive them.
 */
#include "foundation/commands/command_table.h"

#include <atomic>
#include <chrono>

#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "foundation/core/panic.h"
#include "foundation/core/sync.h"
#include "foundation/core/worker_pool.h"

namespace qm::commands {

// ---------------------------------------------------------------------------
// Answers

const std::string& CommandError::text() const {
    if (const auto* coded = std::get_if<base::CodedError>(&value)) return coded->message;
    return std::get<std::string>(value);
}

Json CommandError::to_json() const {
    if (const auto* coded = std::get_if<base::CodedError>(&value)) return coded->to_json();
    return Json(std::get<std::string>(value));
}

CommandAnswer CommandAnswer::bytes(std::string body) {
    CommandAnswer a;
    a.value_ = Bytes{std::move(body)};
    return a;
}

CommandAnswer CommandAnswer::bytes(const std::vector<std::uint8_t>& body) {
    return bytes(std::string(body.begin(), body.end()));
}

CommandAnswer CommandAnswer::json_text(std::string text) {
    CommandAnswer a;
    a.value_ = JsonText{std::move(text)};
    return a;
}

CommandAnswer::Kind CommandAnswer::kind() const {
    // The numbers are positions in value_: Json, Bytes, CommandError, JsonText. Reordering those
    // alternatives in the header means changing this switch too.
    switch (value_.index()) {
        case 0: return Kind::Json;
        case 1: return Kind::Bytes;
        case 3: return Kind::Json;
        default: return Kind::Error;
    }
}

const std::string* CommandAnswer::raw_bytes() const {
    const auto* b = std::get_if<Bytes>(&value_);
    return b == nullptr ? nullptr : &b->data;
}

std::string CommandAnswer::body() const {
    if (const auto* j = std::get_if<Json>(&value_)) return core::to_json_text(*j);
    if (const auto* b = std::get_if<Bytes>(&value_)) return b->data;
    if (const auto* t = std::get_if<JsonText>(&value_)) return t->data;
    return core::to_json_text(std::get<CommandError>(value_).to_json());
}

std::string CommandAnswer::take_body() && {
    if (auto* b = std::get_if<Bytes>(&value_)) return std::move(b->data);
    if (auto* t = std::get_if<JsonText>(&value_)) return std::move(t->data);
    // A JSON value or an error has no finished text to move out, so it is serialised as body()
    // does it.
    return body();
}

// ---------------------------------------------------------------------------
// Calls

std::expected<CommandPayload, core::JsonError> CommandPayload::from_json_text(std::string_view text,
                                                                             core::JsonReadOptions options) {
    // Overrides the caller's choice, because only a refusing read reports a repeated key. For
    // {"a":1,"a":2} the first read fails and names "a"; the second, with LastWins, gives a = 2.
    // Text without repeats is parsed once.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto v = core::parse_json(text, options);
    std::optional<std::string> repeated;
    if (!v && v.error().duplicate_key) {
        // Taken out before v is overwritten by the second read. If that read fails on something
        // else, its error is the one returned.
        repeated = std::move(v.error().duplicate_key);
        options.duplicate_keys = core::DuplicateKeys::LastWins;
        v = core::parse_json(text, options);
    }
    if (!v) return std::unexpected(std::move(v.error()));
    CommandPayload payload = CommandPayload::json(std::move(*v));
    payload.repeated_key = std::move(repeated);
    return payload;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                       key);
}

std::string unnamed_argument_text(std::string_view command) {
    return fmt::format("command {} has an argument with no name with a non-optional value", command);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// Has three outcomes: a pointer to the value, a null pointer for an absent optional key, or the
// refusal text. A key present with JSON null gives a real pointer, and opt_arg tests for that case
// itself.
std::expected<const Json*, CommandError> CommandCall::lookup(std::string_view key, bool optional) const {
    const std::string& name = request_.name;
    if (key.empty()) {
        if (optional) return nullptr;
        return std::unexpected(CommandError(invalid_args_text(key, name, unnamed_argument_text(name))));
    }
    const auto* json = std::get_if<Json>(&request_.payload.value);
    if (json == nullptr && request_.payload.bytes_args.is_object()) json = &request_.payload.bytes_args;
    // Comes before the optional test, so a bytes call without an argument object refuses even an
    // optional key.
    if (json == nullptr) {
        return std::unexpected(CommandError(invalid_args_text(key, name, bytes_payload_text(name, key))));
    }
    // Arguments that are JSON but not an object, such as an array, are treated as lacking the key.
    if (json->is_object()) {
        const auto it = json->find(key);
        if (it != json->end()) return &*it;
    }
    if (optional) return nullptr;
    return std::unexpected(CommandError(invalid_args_text(key, name, missing_key_text(name, key))));
}

std::string CommandCall::missing_state_text(std::string_view param) const {
    if (param.empty()) return fmt::format("命令 {} 需要的托管状态尚未注册", request_.name);
    return fmt::format("命令 {} 的参数 `{}` 需要的托管状态尚未注册", request_.name, param);
}

std::optional<std::string_view> CommandCall::header(std::string_view name) const {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [k, v] : request_.headers) {
        // Equal lengths keep the index into name in range in the loop below.
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
        // The view points into the request's headers and is valid only as long as the request.
        if (same) return std::string_view(v);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The IPC thread

namespace {

// After a command, the IPC thread looks for the next one this long before it
// sleeps: a page that has just been answered often sends its next command at
// once, and finding it awake spares both threads a wake-up in the kernel.
constexpr auto kIdleSpin = std::chrono::microseconds(200);

}  // namespace

// The state shared by the queue object and its thread. mu guards jobs, sleeping, stopping and
// thread_id; queued merely guides the spin, and whether a job exists is decided from jobs under
// the lock.
struct SyncCommandQueue::Impl {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::atomic<std::size_t> queued{0};  // jobs.size(), readable without the lock
    bool sleeping = false;               // guarded by mu: a post must wake the thread
    bool stopping = false;
    bool started = false;
    std::thread::id thread_id;
    core::NamedThread thread;

    void run() {
        for (;;) {
            const auto spin_until = std::chrono::steady_clock::now() + kIdleSpin;
            while (queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < spin_until) {
                // Yields rather than spins, so a thread that shares the CPU
                // (the caller waiting for this answer) is never held up.
                std::this_thread::yield();
            }
            // Declared outside the locked block, so the job runs and is destroyed without mu held.
            // Otherwise a handler that posts or asks on_queue_thread would lock mu twice.
            Job job;
            {
                std::unique_lock lk(mu);
                sleeping = true;
                // The condition is tested under the lock before sleeping, so a job or a stop that
                // arrived during the spin is not missed.
                cv.wait(lk, [&] { return stopping || !jobs.empty(); });
                sleeping = false;
                // Tests jobs rather than stopping: with two jobs left at shutdown, both run before
                // the thread ends.
                if (jobs.empty()) return;  // stopping, and nothing left to run
                job = std::move(jobs.front());
                jobs.pop_front();
                queued.fetch_sub(1, std::memory_order_relaxed);
            }
            // A job is a command wrapper that catches its handler's throws;
            // this guard keeps the thread alive even if one slips through.
            core::run_guarded("quillmark-ipc", [&] { job(); });
        }
    }
};

SyncCommandQueue::SyncCommandQueue(std::string thread_name) : impl_(std::make_shared<Impl>()) {
    // The thread holds the state alive by itself: a shared queue is never
    // destroyed, and a local one joins in its destructor.
    auto impl = impl_;
    // Held until the constructor returns, so the new thread waits at its first lock until thread
    // and started are set. If the start fails, started stays false and post refuses jobs.
    std::unique_lock lk(impl->mu);
    auto t = core::spawn_named_thread(thread_name, [impl] {
        {
            // Recorded before run() takes a job, so on_queue_thread answers true inside each job.
            std::lock_guard g(impl->mu);
            impl->thread_id = std::this_thread::get_id();
        }
        impl->run();
    });
    if (t) {
        impl->thread = std::move(*t);
        impl->started = true;
    } else {
        std::fprintf(stderr, "[shell] could not start the IPC thread: %s\n", t.error().text().c_str());
    }
}

SyncCommandQueue::~SyncCommandQueue() {
    {
        std::lock_guard g(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // The lock above is released by now, since on_queue_thread takes mu again and the thread needs
    // it to finish. A thread cannot join itself, hence the second test.
    if (impl_->started && !on_queue_thread()) impl_->thread.join();
}

SyncCommandQueue& SyncCommandQueue::shared() {
    static SyncCommandQueue* const queue = new SyncCommandQueue();
    return *queue;
}

bool SyncCommandQueue::post(Job job) {
    bool wake = false;
    {
        std::lock_guard g(impl_->mu);
        if (!impl_->started || impl_->stopping) return false;
        impl_->jobs.push_back(std::move(job));
        impl_->queued.fetch_add(1, std::memory_order_release);
        // Read under mu, where the thread sets it just before waiting. A push therefore either
        // precedes the thread's check of jobs or finds sleeping true and notifies.
        wake = impl_->sleeping;
    }
    // A thread that is not asleep sees the job before it waits.
    if (wake) impl_->cv.notify_one();
    return true;
}

bool SyncCommandQueue::on_queue_thread() const {
    std::lock_guard g(impl_->mu);
    return impl_->thread_id == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------
// The table

std::string_view command_mode_name(CommandMode mode) { return mode == CommandMode::Sync ? "sync" : "async"; }

// The shared queue and pool are reached only for a null argument, so a table given both executors
// does not start them.
CommandTable::CommandTable(SyncCommandQueue* sync_queue, core::WorkerPool* pool)
    : sync_queue_(sync_queue != nullptr ? sync_queue : &SyncCommandQueue::shared()),
      pool_(pool != nullptr ? pool : &core::WorkerPool::shared()) {}

// Takes no lock, and neither does find, so registration has to be finished before other threads
// route calls. On a repeated name the new handler is dropped.
bool CommandTable::add(std::string_view name, CommandMode mode, CommandHandler handler) {
    if (entries_.contains(name)) {
        conflicts_.emplace_back(name);
        return false;
    }
    std::string key(name);
    entries_.emplace(key, CommandEntry{key, mode, std::move(handler)});
    return true;
}

bool CommandTable::add_sync(std::string_view name, CommandHandler handler) {
    return add(name, CommandMode::Sync, std::move(handler));
}

bool CommandTable::add_async(std::string_view name, CommandHandler handler) {
    return add(name, CommandMode::Async, std::move(handler));
}

void CommandTable::add_all(CommandMode mode, std::initializer_list<CommandRow> rows) {
    for (const CommandRow& row : rows) add(row.name, mode, row.handler);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    const auto it = entries_.find(name);
    // The pointer stays valid when more commands are added, because unordered_map does not move
    // its elements on a rehash. Calls in flight rely on this.
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const CommandEntry*> CommandTable::entries() const {
    std::vector<const CommandEntry*> out;
    out.reserve(entries_.size());
    for (const auto& [_, e] : entries_) out.push_back(&e);
    // The map's own order is unspecified; sorting makes listings and catalogue checks repeatable.
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    return out;
}

// ---------------------------------------------------------------------------
// Routing

namespace {

// Runs one handler; whatever it throws becomes the panic record and an
// error answer, so neither the thread nor the table is lost with it.
CommandAnswer run_handler(const CommandEntry& entry, const CommandRequest& request, const ManagedState& state,
                          const core::CancelToken& token) {
    try {
        // The call refers to request and state without copying them, so a handler must not keep it
        // after returning.
        CommandCall call(request, state, token);
        return entry.handler(call);
    } catch (...) {
        const std::string message = core::report_current_exception(entry.name);
        return CommandAnswer::failure(fmt::format("命令 {} 执行时发生内部错误：{}", entry.name, message));
    }
}

// The reply may itself be outside code; it must not take the thread down.
void deliver(CommandReply& reply, CommandAnswer answer) {
    try {
        reply(std::move(answer));
    } catch (...) {
        // The answer is not offered a second time, as the reply may already have used it before
        // throwing.
        core::report_current_exception("command reply");
    }
}

// One posted sync call. It owns the request, reply and token but borrows entry and state.
struct PendingCall {
    const CommandEntry* entry;
    const ManagedState* state;
    core::CancelToken token;
    CommandRequest request;
    CommandReply reply;
};

}  // namespace

bool route_command(const CommandTable& table, const ManagedState& state, CommandRequest&& request,
                   CommandReply& reply, const core::CancelToken& token) {
    const CommandEntry* entry = table.find(request.name);
    if (entry == nullptr) return false;

    if (entry->mode == CommandMode::Sync) {
        SyncCommandQueue& queue = table.sync_queue();
        // Posting from the queue's own thread would leave a waiting caller such as call_command
        // blocking the one thread able to run the job. Running in place puts this call ahead of
        // jobs already queued.
        if (queue.on_queue_thread()) {
            deliver(reply, run_handler(*entry, request, state, token));
            return true;
        }
        // The job owns the request and the reply; when the IPC thread is
        // gone it is not accepted, and the call is still answered, here.
        auto job = std::make_shared<PendingCall>(PendingCall{entry, &state, token, std::move(request), std::move(reply)});
        // The closure holds a second reference to the call, so after a refused post has dropped it
        // the reply is still here to be answered. Only one of the two paths uses the reply.
        if (!queue.post([job] { deliver(job->reply, run_handler(*job->entry, job->request, *job->state, job->token)); })) {
            deliver(job->reply,
                    CommandAnswer::failure(fmt::format("命令 {} 无法执行：命令线程不可用", entry->name)));
        }
        return true;
    }

    // The handler receives the token the pool passes in as t. The closure is mutable because it
    // moves from and calls its own reply, and state is captured by reference.
    table.pool().spawn(
        [entry, &state, req = std::move(request), rep = std::move(reply)](const core::CancelToken& t) mutable {
            deliver(rep, run_handler(*entry, req, state, t));
        },
        token);
    return true;
}

CommandAnswer call_command(const CommandTable& table, const ManagedState& state, CommandRequest request,
                           const core::CancelToken& token) {
    // Shared with the reply, because a cancelled wait returns while the command may still be
    // running; its late answer then goes into a cell that still exists.
    auto cell = std::make_shared<core::OneShot<CommandAnswer>>();
    CommandReply reply = [cell](CommandAnswer a) { cell->set(std::move(a)); };
    // Copied before the request is moved away, as both failure texts below need it.
    std::string name = request.name;
    if (!route_command(table, state, std::move(request), reply, token)) {
        return CommandAnswer::failure(command_not_found_text(name));
    }
    // For a sync command called on the IPC thread the answer is already in the cell, so this does
    // not block there.
    auto answer = cell->take(token);
    if (!answer) return CommandAnswer::failure(fmt::format("命令 {} 的等待已取消", name));
    return std::move(*answer);
}

}  // namespace qm::commands
