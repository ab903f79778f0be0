/*
 * Determines which Feishu user the command-line tool is signed in as, runs its queries, and caches
 * users, answers, source reads and tenant verdicts. Resolutions pass through an optional memo to
 * resolve_user, which runs one at a time per account and display flag. Queries go through
 * run_feishu_query_cached to run_feishu_query, and refused link or table reads gain a hint from
 * diagnose_forbidden_read. A moved access generation makes a resolution under way report changed
 * access. Writes are bracketed by begin_write_invalidation and the mark's destructor, so that
 * source reads overlapping them are not stored.
 */
#include "foundation/feishu_base/feishu_identity.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "foundation/feishu_base/cli_probe.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"
#include "foundation/feishu_cli/feishu_cli.h"

namespace qm::feishu_base {

namespace {

using Instant = std::chrono::steady_clock::time_point;

// Null selects the system clock. The pointer is not owned, so a clock set here must outlive its
// use.
std::atomic<const core::Clock*> g_clock{nullptr};
// Rises with each announced access change. Code that runs the tool remembers the value first and
// discards its result when the value has moved.
std::atomic<std::uint64_t> g_access_generation{0};

Instant now() { return feishu_cache_clock().steady_now(); }

// Whole seconds, rounded down: an age of 29.9 s counts as 29, so a test for "< 30" holds until the
// full thirty seconds have passed.
long long age_secs(Instant then) {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - then).count();
}

// ---- current-user cache and resolution slots ----------------------------------------

struct CachedUser {
    CurrentFeishuUser user;
    Instant at;
};

struct UserCache {
    std::mutex mu;  // held only for bookkeeping, never across a run
    std::map<std::string, CachedUser> entries;
};

// Allocated once and never freed, so the cache stays usable while other static objects are
// destroyed at exit. The other accessors of this kind do the same.
UserCache& user_cache() {
    static auto* c = new UserCache;
    return *c;
}

// Lets callers that wait for the same resolution share its result. seq counts completed
// resolutions; a waiter that sees it moved takes last instead of running the tool again. run_mu is
// taken before mu, and mu is held only briefly.
struct ResolutionSlot {
    std::mutex run_mu;  // held across the resolution: one run per display key
    std::mutex mu;
    std::uint64_t seq = 0;
    std::optional<std::expected<CurrentFeishuUser, FeishuCliError>> last;
};

// Slots are shared pointers, so clearing the map leaves a slot alive for the threads still working
// with it.
struct SlotMap {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ResolutionSlot>> slots;
};

SlotMap& slot_map() {
    static auto* m = new SlotMap;
    return *m;
}

// ---- query answer cache ---------------------------------------------------------------

struct AnswerSlot {
    // Guards the two fields below and is held across the run, so equal queries wait for the first
    // one and then use its answer.
    std::mutex run_mu;
    std::optional<Json> answer;
    Instant at{};
};

using AnswerKey = std::tuple<std::string, std::string, CliArgs>;

// Keys hold the account key, the account fingerprint and the arguments, which keeps one user's
// answers from being served to another user of the same account.
struct AnswerCache {
    std::mutex mu;
    std::map<AnswerKey, std::shared_ptr<AnswerSlot>> slots;
};

AnswerCache& answer_cache() {
    static auto* c = new AnswerCache;
    return *c;
}

// Matches the account key alone, whatever the fingerprint. A run under way keeps its erased slot
// and stores its answer there, where later lookups through the map do not find it.
void drop_answers_of(const std::string& key) {
    auto& c = answer_cache();
    std::lock_guard lk(c.mu);
    for (auto it = c.slots.begin(); it != c.slots.end();) {
        if (std::get<0>(it->first) == key)
            it = c.slots.erase(it);
        else
            ++it;
    }
}

// Whether a cached answer may hold something read from the Base: one of its
// arguments is the token or a canonical link to it, or it resolves a link
// that could lead anywhere.
bool answer_concerns_base(const CliArgs& args, const std::string& token) {
    bool canonical_link = false;
    for (const auto& a : args) {
        if (a == token) return true;
        if (auto t = base_token_from_canonical_link(a)) {
            canonical_link = true;
            if (*t == token) return true;
        }
    }
    // A link to resolve that is canonical for another Base was already shown to lead elsewhere and
    // may stay; one with no canonical form could lead to this Base and has to go.
    return args.size() >= 2 && args[0] == "base" && args[1] == "+url-resolve" && !canonical_link;
}

// No account means every account, and no token means every Base.
void drop_answers_for_base(const std::optional<std::string>& account, const std::optional<std::string>& token) {
    auto& c = answer_cache();
    std::lock_guard lk(c.mu);
    std::erase_if(c.slots, [&](const auto& kv) {
        if (account && std::get<0>(kv.first) != *account) return false;
        return !token || answer_concerns_base(std::get<2>(kv.first), *token);
    });
}

// ---- per-account read state -----------------------------------------------------------

struct CachedSourceRead {
    // Must equal the shape a reader asks for, otherwise the lookup counts as a miss.
    std::string shape;
    // The type is erased, so a reader has to cast back to exactly the type it stored for this
    // shape. Shared ownership keeps a read alive after it leaves the cache.
    std::shared_ptr<const void> read;
    Instant at;
};

// Keys of cached source reads and read locks: account key, NUL, Base token,
// NUL, account fingerprint.
std::string source_read_key(const std::string& account, const std::string& token, const std::string& fingerprint) {
    return account + '\0' + token + '\0' + fingerprint;
}

bool key_holds_base(const std::string& key, const std::optional<std::string>& token) {
    // Searching with a NUL on both sides matches the whole token: "abc" is not found in a key for
    // "abcd".
    return !token || key.find('\0' + *token + '\0') != std::string::npos;
}

struct AccountReadEntry {
    std::map<std::string, CachedSourceRead> cached_source_reads;
    // Handed out by source_read_lock. An entry here also tells invalidate_bankruptcy_source_cache
    // that a read of the Base may be under way.
    std::map<std::string, std::shared_ptr<std::mutex>> read_locks;
    // Raised whenever a source read could be out of date. A reader remembers the value before
    // reading, and store_cached_base_read refuses the result if it has moved.
    std::uint64_t invalidations = 0;
    // Counts writes to any Base of the account; while it is above zero, no source read is served
    // from the cache or stored in it.
    std::uint64_t writes_in_flight = 0;
    // Writes that named no Base are counted under the empty key.
    std::map<std::optional<std::string>, std::uint64_t> writes_per_base;
    // Holds only the Bases registered by register_base_read_generation; writes and invalidations
    // raise existing counters.
    std::map<std::optional<std::string>, std::uint64_t> generations;
};

struct ReadState {
    std::mutex mu;
    std::map<std::string, AccountReadEntry> accounts;
};

ReadState& read_state() {
    static auto* s = new ReadState;
    return *s;
}

// With a Base: that Base's counter and the no-Base one; without: every
// counter. Counters are never created here.
void advance_base_generations(AccountReadEntry& e, const std::optional<std::string>& token) {
    if (!token) {
        for (auto& [_, g] : e.generations) ++g;
        return;
    }
    if (auto it = e.generations.find(token); it != e.generations.end()) ++it->second;
    if (auto it = e.generations.find(std::nullopt); it != e.generations.end()) ++it->second;
}

void drop_cached_source_reads(AccountReadEntry& e, const std::optional<std::string>& token) {
    std::erase_if(e.cached_source_reads, [&](const auto& kv) { return key_holds_base(kv.first, token); });
}

// Write counts and read locks are left alone: marks still open must find their counts when they
// end, and readers may hold the locks. Generations are raised and not erased, so whoever
// remembered one sees a change.
void clear_source_read_entry(AccountReadEntry& e) {
    for (auto& [_, g] : e.generations) ++g;
    e.cached_source_reads.clear();
    ++e.invalidations;
}

// ---- tenant probe cache ---------------------------------------------------------------

struct TenantEntry {
    // Held across the probe, so refusals arriving together for one user share a single probe. It
    // also guards the fields below.
    std::mutex run_mu;
    // Separate from tenant_name because a probe that found no name is a verdict too and is reused
    // like the others.
    bool has_verdict = false;
    std::optional<std::string> tenant_name;
    Instant at{};
    std::uint64_t generation = 0;
};

struct TenantCache {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<TenantEntry>> entries;
};

TenantCache& tenant_cache() {
    static auto* c = new TenantCache;
    return *c;
}

bool is_one_of(const std::optional<std::string>& v, std::initializer_list<std::string_view> set) {
    if (!v) return false;
    for (auto s : set)
        if (*v == s) return true;
    return false;
}

// A missing or non-boolean value is neither true nor false. verified_variant therefore refuses an
// absent "verified", while display_variant lets it pass.
bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }
bool is_false(const Json* v) { return v != nullptr && v->is_boolean() && !v->get<bool>(); }

CurrentFeishuUser user_from(const std::string& brand, const std::string& app_id, const Json& user_obj) {
    CurrentFeishuUser u;
    // Both callers have already refused a missing or empty openId, so the fallback does not lead
    // to a fingerprint without a user.
    const std::string open_id = core::json_text_member(user_obj, "openId").value_or("");
    u.account_fingerprint = compute_account_fingerprint(brand, app_id, open_id);
    u.open_id = open_id;
    const auto name = core::json_text_member(user_obj, "userName");
    u.user_name = name && !core::is_blank(*name) ? *name : std::string("当前飞书用户");
    return u;
}

// The strict check: each field must be present and have an accepted value, and anything missing
// counts as refused access. The query kind is not among the cacheable ones, so the tool really
// runs each time.
std::expected<CurrentFeishuUser, FeishuCliError> verified_variant(const std::filesystem::path& folder,
                                                                  const FeishuCliContext& ctx) {
    auto answer = run_feishu_query_cached(FeishuQuery::of(FeishuQuery::Kind::AuthStatusVerified), ctx, folder);
    if (!answer) return std::unexpected(answer.error());
    const Json& a = *answer;
    const Json* identities = core::json_member(a, "identities");
    const Json* user = identities != nullptr ? core::json_member(*identities, "user") : nullptr;
    if (user == nullptr) return std::unexpected(access_forbidden());
    if (!is_true(core::json_member(a, "verified"))) return std::unexpected(access_forbidden());
    if (core::json_text_member(a, "identity") != "user") return std::unexpected(access_forbidden());
    if (!is_true(core::json_member(*user, "verified")) || !is_true(core::json_member(*user, "available")))
        return std::unexpected(access_forbidden());
    // needs_refresh is accepted beside ready, here and for the token, so a sign-in in that state
    // is not turned away.
    if (!is_one_of(core::json_text_member(*user, "status"), {"needs_refresh", "ready"}))
        return std::unexpected(access_forbidden());
    if (!is_one_of(core::json_text_member(*user, "tokenStatus"), {"needs_refresh", "valid"}))
        return std::unexpected(access_forbidden());
    const auto app_id = core::json_text_member(a, "appId");
    const auto brand = core::json_text_member(a, "brand");
    const auto open_id = core::json_text_member(*user, "openId");
    if (!app_id || app_id->empty() || !brand || brand->empty() || !open_id || open_id->empty())
        return std::unexpected(access_forbidden());
    return user_from(*brand, *app_id, *user);
}

// The check for display: "verified" may be absent but not false. In exchange, a second query asks
// for the current user, and both answers must name the same open id.
std::expected<CurrentFeishuUser, FeishuCliError> display_variant(const std::filesystem::path& folder,
                                                                 const FeishuCliContext& ctx) {
    auto answer = run_feishu_query_cached(FeishuQuery::of(FeishuQuery::Kind::AuthStatus), ctx, folder);
    if (!answer) return std::unexpected(answer.error());
    const Json& a = *answer;
    const Json* identities = core::json_member(a, "identities");
    const Json* user = identities != nullptr ? core::json_member(*identities, "user") : nullptr;
    if (user == nullptr || core::json_text_member(a, "identity") != "user") return std::unexpected(access_forbidden());
    if (is_false(core::json_member(a, "verified")) || is_false(core::json_member(*user, "verified")))
        return std::unexpected(access_forbidden());
    if (!is_true(core::json_member(*user, "available"))) return std::unexpected(access_forbidden());
    if (!is_one_of(core::json_text_member(*user, "status"), {"needs_refresh", "ready"}))
        return std::unexpected(access_forbidden());
    if (!is_one_of(core::json_text_member(*user, "tokenStatus"), {"needs_refresh", "valid"}))
        return std::unexpected(access_forbidden());
    const auto app_id = core::json_text_member(a, "appId");
    const auto brand = core::json_text_member(a, "brand");
    const auto open_id = core::json_text_member(*user, "openId");
    if (!app_id || core::is_blank(*app_id) || !brand || core::is_blank(*brand) || !open_id || core::is_blank(*open_id))
        return std::unexpected(access_forbidden());
    CurrentFeishuUser u = user_from(*brand, *app_id, *user);
    auto current = run_feishu_query_cached(FeishuQuery::of(FeishuQuery::Kind::CurrentUser), ctx, folder);
    if (!current) return std::unexpected(current.error());
    // A missing open_id compares unequal and is refused as well.
    if (!current->is_object() || core::json_text_member(*current, "open_id") != u.open_id)
        return std::unexpected(access_forbidden());
    return u;
}

FeishuCliError access_changed() { return read_error(std::string(kAccessChangedText)); }

}  // namespace

// SHA-256 over a fixed lead and the three fields, separated by NUL so that "ab","c" and "a","bc"
// give different input. Changing the lead, the order or the separators changes every fingerprint
// and so the cache keys built from it.
std::string compute_account_fingerprint(std::string_view brand, std::string_view app_id, std::string_view open_id) {
    std::string bytes = "quillmark-bankruptcy-user";
    bytes.push_back('\0');
    bytes.append(brand);
    bytes.push_back('\0');
    bytes.append(app_id);
    bytes.push_back('\0');
    bytes.append(open_id);
    return core::sha256_hex(bytes);
}

std::uint64_t access_generation() { return g_access_generation.load(); }
// Clears no cache by itself; clear_identity_evidence does that.
void advance_access_generation() { g_access_generation.fetch_add(1); }

// Advance the access generation before calling this. resolve_user checks the generation under the
// user cache's lock, so a late result is then either refused or wiped here; in the other order it
// could be stored after the wipe and stay. Each lock except the last is released before the next
// is taken, so no lock order arises.
void clear_identity_evidence() {
    {
        auto& m = slot_map();
        std::lock_guard lk(m.mu);
        m.slots.clear();
    }
    {
        auto& t = tenant_cache();
        std::lock_guard lk(t.mu);
        t.entries.clear();
    }
    {
        auto& c = user_cache();
        std::lock_guard lk(c.mu);
        c.entries.clear();
    }
    {
        auto& c = answer_cache();
        std::lock_guard lk(c.mu);
        c.slots.clear();
    }
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    for (auto& [_, e] : s.accounts) clear_source_read_entry(e);
}

void set_feishu_cache_clock(const core::Clock* clock) { g_clock.store(clock); }

const core::Clock& feishu_cache_clock() {
    const core::Clock* c = g_clock.load();
    return c != nullptr ? *c : core::system_clock_instance();
}

// Forgets what was read for the account. resolve_user calls it when the signed-in user turns out
// to be another one. An account without an entry gets one, with its invalidation count at 1.
void reset_account_read_state(const std::string& key) {
    drop_answers_of(key);
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    clear_source_read_entry(s.accounts[key]);
}

void invalidate_bankruptcy_source_cache(const std::string& base_token) {
    drop_answers_for_base(std::nullopt, base_token);
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    const std::optional<std::string> token = base_token;
    for (auto& [_, e] : s.accounts) {
        advance_base_generations(e, token);
        // Only accounts that deal with this Base have their invalidation count raised, so reads of
        // other Bases elsewhere can still be stored. It has to be worked out before the drop below
        // removes the evidence.
        bool touched = false;
        for (const auto& [k, _r] : e.cached_source_reads) touched = touched || key_holds_base(k, token);
        // A first read under way has a lock but no cached read yet; without this loop its outdated
        // result could still be stored.
        for (const auto& [k, _l] : e.read_locks) touched = touched || key_holds_base(k, token);
        drop_cached_source_reads(e, token);
        if (touched) ++e.invalidations;
    }
}

// Touches cached answers only; source reads, generations and invalidation counts stay as they are.
void drop_account_answers_for_base(const std::string& account_key, const std::string& base_token) {
    drop_answers_for_base(account_key, base_token);
}

// Opens a write: cached data is dropped and the write counted until the returned mark is
// destroyed. All answers of the account go here, while the mark's end drops only those that
// concern the Base, or all when none was named. Keep the mark alive until the write has finished.
FeishuWriteMark begin_write_invalidation(const std::optional<std::string>& base_token, const std::string& key) {
    drop_answers_of(key);
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    auto& e = s.accounts[key];
    advance_base_generations(e, base_token);
    drop_cached_source_reads(e, base_token);
    ++e.invalidations;
    ++e.writes_in_flight;
    ++e.writes_per_base[base_token];
    return FeishuWriteMark(key, base_token);
}

// Invalidates a second time because a read made during the write may have seen the old state. Say
// the start raised the count from 4 to 5 and a reader remembered 5: the end makes it 6, so storing
// that read is refused although no write is in flight any more.
FeishuWriteMark::~FeishuWriteMark() {
    if (!active_) return;
    drop_answers_for_base(account_key_, base_token_);
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    auto& e = s.accounts[account_key_];
    advance_base_generations(e, base_token_);
    drop_cached_source_reads(e, base_token_);
    ++e.invalidations;
    // The count is unsigned, so lowering it at zero would wrap to a huge value and block the cache
    // for good.
    if (e.writes_in_flight > 0) --e.writes_in_flight;
    if (auto it = e.writes_per_base.find(base_token_); it != e.writes_per_base.end()) {
        // The last write removes the entry, so the map lists only Bases being written.
        if (it->second < 2)
            e.writes_per_base.erase(it);
        else
            --it->second;
    }
}

// Counts under exactly this key: a write that named no Base does not show up when a Base is asked
// for.
std::uint64_t writes_in_flight_for_base(const std::string& key, const std::optional<std::string>& base_token) {
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    auto& e = s.accounts[key];
    auto it = e.writes_per_base.find(base_token);
    return it == e.writes_per_base.end() ? 0 : it->second;
}

// Only fetches the mutex; the caller locks it after the state lock is released, so a long read
// does not block other accounts. Readers with the same account, Base and fingerprint get the same
// mutex.
std::shared_ptr<std::mutex> source_read_lock(const std::string& key, const std::string& base_token,
                                             const std::string& fingerprint) {
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    auto& e = s.accounts[key];
    // A use count of 1 means only the map holds the lock, and no new copy can be handed out while
    // s.mu is held. Locks in use stay, so the map can grow beyond 64.
    if (e.read_locks.size() >= 64)
        std::erase_if(e.read_locks, [](const auto& kv) { return kv.second.use_count() == 1; });
    auto& l = e.read_locks[source_read_key(key, base_token, fingerprint)];
    if (!l) l = std::make_shared<std::mutex>();
    return l;
}

CachedBaseRead lookup_cached_base_read(const std::string& key, const std::string& base_token,
                                       const std::string& fingerprint, const std::string& shape) {
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    auto& e = s.accounts[key];
    // Expired reads of the whole account are removed on each lookup, not just the one asked for.
    std::erase_if(e.cached_source_reads, [](const auto& kv) { return age_secs(kv.second.at) >= 20; });
    // The count is returned on a miss too. The caller passes it to store_cached_base_read after
    // its read, and it must come from before that read began.
    CachedBaseRead out{nullptr, e.invalidations};
    // A write to another Base of the account also suspends reuse.
    if (e.writes_in_flight != 0) return out;
    auto it = e.cached_source_reads.find(source_read_key(key, base_token, fingerprint));
    if (it != e.cached_source_reads.end() && it->second.shape == shape) out.read = it->second.read;
    return out;
}

// Returns false and stores nothing when an invalidation has happened since the lookup or a write
// is in flight. The caller can still use its own read; it is only not shared.
bool store_cached_base_read(const std::string& key, const std::string& base_token, const std::string& fingerprint,
                            const std::string& shape, std::shared_ptr<const void> read,
                            std::uint64_t remembered_invalidations) {
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    auto& e = s.accounts[key];
    if (e.invalidations != remembered_invalidations || e.writes_in_flight != 0) return false;
    // A full cache is emptied as a whole, even when the new read would only replace an entry.
    if (e.cached_source_reads.size() >= 32) e.cached_source_reads.clear();
    e.cached_source_reads[source_read_key(key, base_token, fingerprint)] = {shape, std::move(read), now()};
    return true;
}

// Registering again returns the current counter without resetting it. Until a Base is registered,
// writes leave no trace in its generation.
std::uint64_t register_base_read_generation(const std::string& key, const std::string& base_token) {
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    return s.accounts[key].generations[base_token];  // a new registration starts at 0
}

// Looks up without creating anything, so an unregistered Base gives nothing and can be told from
// one still at 0.
std::optional<std::uint64_t> base_read_generation(const std::string& key, const std::string& base_token) {
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    auto account = s.accounts.find(key);
    if (account == s.accounts.end()) return std::nullopt;
    auto g = account->second.generations.find(base_token);
    if (g == account->second.generations.end()) return std::nullopt;
    return g->second;
}

// Both values are taken under one lock and so belong to the same moment.
AccountReadCounters account_read_counters(const std::string& key) {
    auto& s = read_state();
    std::lock_guard lk(s.mu);
    auto& e = s.accounts[key];
    return {e.invalidations, e.writes_in_flight};
}

// ---- the query runner -----------------------------------------------------------------

std::expected<Json, FeishuCliError> run_feishu_query(const FeishuQuery& query, const FeishuCliContext& context,
                                                     const std::filesystem::path& read_folder) {
    using K = FeishuQuery::Kind;
    const auto token = query_base_token(query);
    // Remembered before the run and compared again after it, so an answer obtained across a change
    // in the Base's deletion state is not handed out.
    const auto generation = deletion_generation(token);
    if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());
    std::optional<std::filesystem::path> record_file;
    if (query.kind == K::ReadRecordPage) record_file = read_folder / query.output;
    CliInvocation inv{.args = build_query_args(query), .context = &context, .working_folder = read_folder};
    inv.record_file = record_file;
    auto result = run_lark_cli(inv);
    // Only these two reads are repeated, once and only after a timeout; other failures go straight
    // to the caller.
    if (!result && (query.kind == K::ListFields || query.kind == K::ReadRecordPage) && is_read_timeout(result.error())) {
        base::append_diagnostic_log_line(std::string("[bankruptcy] read_timeout_retry kind=") +
                                         (query.kind == K::ListFields ? "fields" : "records"));
        // The run that timed out may have left part of a page behind. If it can't be removed, the
        // retry is given up, since old and new records could mix.
        if (auto ok = remove_record_files(record_file); !ok) return std::unexpected(ok.error());
        inv.args = build_query_args(query);
        result = run_lark_cli(inv);
    }
    if (!result) {
        // Only these two kinds explain a refusal with the signed-in organisation. The queries
        // behind the user check are not among them, so the diagnosis does not call itself.
        if (query.kind == K::ResolveLink || query.kind == K::ListTables)
            return std::unexpected(diagnose_forbidden_read(std::move(result.error()), context, read_folder));
        return std::unexpected(result.error());
    }
    if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());
    const Json& answer = *result;
    switch (query.kind) {
        // Returned whole: the status checks read "identities" and "verified" from the top level,
        // not from a data member.
        case K::AuthStatusVerified:
        case K::AuthStatus: return answer;
        case K::ReadRecordPage: return check_record_summary(answer);
        case K::CurrentUser:
            // An answer marked as a dry run is not accepted as proof of who is signed in.
            if (is_true(core::json_member(answer, "dry_run"))) return std::unexpected(access_forbidden());
            break;
        case K::ResolveLink:
            if (const Json* data = core::json_member(answer, "data"); data != nullptr && data->is_object()) {
                // Which Base a link leads to may be known only from the answer, so the deletion
                // check is made here for that Base.
                if (auto t = core::json_text_member(*data, "base_token"))
                    if (auto ok = check_not_deleting(*t); !ok) return std::unexpected(ok.error());
            }
            break;
        default: break;
    }
    auto data = unwrap_cli_envelope(answer);
    // The tool can exit normally and still report a refusal in its envelope; it gets the same
    // diagnosis as a failed run.
    if (!data && (query.kind == K::ResolveLink || query.kind == K::ListTables))
        return std::unexpected(diagnose_forbidden_read(std::move(data.error()), context, read_folder));
    return data;
}

std::expected<Json, FeishuCliError> run_feishu_query_cached(const FeishuQuery& query, const FeishuCliContext& context,
                                                            const std::filesystem::path& read_folder) {
    using K = FeishuQuery::Kind;
    const auto token = query_base_token(query);
    const auto generation = deletion_generation(token);
    // Stands before the cache decision, so it covers cached and uncached queries alike.
    if (auto ok = check_not_deleting(token); !ok) return std::unexpected(ok.error());
    // Record pages and sign-in checks are run afresh; only link, table and field answers are kept.
    const bool cacheable = query.kind == K::ResolveLink || query.kind == K::ListTables || query.kind == K::ListFields;
    if (!context.pacing || !cacheable) return run_feishu_query(query, context, read_folder);
    const std::string key = account_key(context);
    std::string fingerprint;
    {
        auto& c = user_cache();
        std::lock_guard lk(c.mu);
        auto it = c.entries.find(key);
        if (it == c.entries.end()) return run_feishu_query(query, context, read_folder);
        fingerprint = it->second.user.account_fingerprint;
    }
    std::shared_ptr<AnswerSlot> slot;
    {
        auto& c = answer_cache();
        std::lock_guard lk(c.mu);
        // From 512 slots on, those that no thread is using are dropped, answers included. Slots in
        // use survive because their threads hold a second reference.
        if (c.slots.size() > 511) {
            for (auto it = c.slots.begin(); it != c.slots.end();)
                it = it->second.use_count() == 1 ? c.slots.erase(it) : std::next(it);
        }
        auto& s = c.slots[AnswerKey{key, fingerprint, build_query_args(query)}];
        if (!s) s = std::make_shared<AnswerSlot>();
        slot = s;
    }
    // Taken after the map's lock is released, so a slow query delays only callers with the same
    // key.
    std::lock_guard run(slot->run_mu);
    // Answers serve for under 600 seconds: 599.9 s rounds down to 599 and still counts, 600 does
    // not.
    if (slot->answer && age_secs(slot->at) <= 599) {
        if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());
        return *slot->answer;
    }
    auto answer = run_feishu_query(query, context, read_folder);
    // Failures are not stored, so the next caller tries again.
    if (answer) {
        slot->answer = *answer;
        slot->at = now();
    }
    return answer;
}

// ---- the current user -----------------------------------------------------------------

namespace {

std::expected<CurrentFeishuUser, FeishuCliError> resolve_user(const std::filesystem::path& read_folder,
                                                              const FeishuCliContext& context, bool fresh,
                                                              bool display) {
    // Taken before anything else, so that a sign-in change at any later step is noticed.
    const std::uint64_t generation = access_generation();
    const std::string key = account_key(context);
    // The two variants check different things, so a caller waiting for one must not be given the
    // other's shared result.
    const std::string display_key = key + ":display=" + (display ? "true" : "false");
    std::shared_ptr<ResolutionSlot> slot;
    std::uint64_t seq = 0;
    {
        auto& m = slot_map();
        std::lock_guard lk(m.mu);
        if (m.slots.size() >= 64) {
            for (auto it = m.slots.begin(); it != m.slots.end();)
                it = it->second.use_count() == 1 ? m.slots.erase(it) : std::next(it);
        }
        auto& s = m.slots[display_key];
        if (!s) s = std::make_shared<ResolutionSlot>();
        slot = s;
        std::lock_guard slk(slot->mu);
        // Noted before waiting for run_mu; a later difference shows that a resolution finished in
        // between.
        seq = slot->seq;
    }
    std::lock_guard run(slot->run_mu);
    // The wait for run_mu can be long, and access may have changed meanwhile.
    if (access_generation() != generation) return std::unexpected(access_changed());
    {
        std::lock_guard slk(slot->mu);
        // With seq noted as 3, the caller ahead finishes and makes it 4; this one then returns
        // that result, failure included, without running the tool. This applies to fresh requests
        // as well.
        if (slot->seq != seq && slot->last) return *slot->last;
    }
    std::optional<CurrentFeishuUser> previous;
    {
        auto& c = user_cache();
        std::lock_guard lk(c.mu);
        if (access_generation() != generation) return std::unexpected(access_changed());
        auto it = c.entries.find(key);
        if (it != c.entries.end()) {
            // A user under 30 seconds old is returned unless a fresh check was asked for.
            // Otherwise the entry is removed before the run, so a failed check leaves no cached
            // user behind; a young one is kept for the comparison below.
            const bool young = age_secs(it->second.at) < 30;
            if (!fresh && young) return it->second.user;
            if (young) previous = it->second.user;
            c.entries.erase(it);
        }
    }
    auto result = display ? display_variant(read_folder, context) : verified_variant(read_folder, context);
    if (access_generation() != generation) return std::unexpected(access_changed());
    if (!result) {
        base::append_diagnostic_log_line("[bankruptcy] principal_verify_failed status=" +
                                         std::string(read_status_name(result.error().error_class)));
    } else {
        {
            auto& c = user_cache();
            std::lock_guard lk(c.mu);
            // Repeated under the cache lock, because clear_identity_evidence may have emptied the
            // cache since the check above.
            if (access_generation() != generation) return std::unexpected(access_changed());
            if (c.entries.size() >= 64) {
                for (auto it = c.entries.begin(); it != c.entries.end();)
                    it = age_secs(it->second.at) >= 30 ? c.entries.erase(it) : std::next(it);
            }
            c.entries[key] = CachedUser{*result, now()};
        }
        // Another user is signed in under the same account key, so answers and source reads kept
        // for the former one are dropped. The user cache's lock is already released here.
        if (previous && (previous->account_fingerprint != result->account_fingerprint ||
                         previous->open_id != result->open_id)) {
            reset_account_read_state(key);
            base::append_diagnostic_log_line("[bankruptcy] principal_changed");
        }
    }
    std::lock_guard slk(slot->mu);
    // The returns for changed access above skip this step, so waiting callers do not take such an
    // outcome as a shared result.
    ++slot->seq;
    slot->last = result;
    return result;
}

}  // namespace

std::expected<CurrentFeishuUser, FeishuCliError> resolve_current_feishu_user(const std::filesystem::path& read_folder,
                                                                             const FeishuCliContext& context,
                                                                             bool fresh, bool display) {
    // Display requests bypass the memo, so a user checked by the display rules is never kept there
    // for a command.
    CheckMemo* memo = display ? nullptr : context.check_memo.get();
    if (memo == nullptr) return resolve_user(read_folder, context, fresh, display);
    // The command asked this already and has written nothing since; a sign-in
    // change on this computer moves the generation and so the key.
    const std::string key = "user:" + account_key(context) + ":" + std::to_string(access_generation());
    if (auto known = memo->find<CurrentFeishuUser>(key)) return std::move(*known);
    // The write count is read before the resolution and handed to the memo with the user, tying
    // the result to the state in which it was obtained. Failures are not kept.
    const std::uint64_t since = memo->writes();
    auto user = resolve_user(read_folder, context, fresh, display);
    if (user) memo->keep(key, since, *user);
    return user;
}

std::expected<std::string, FeishuCliError> current_account_fingerprint(const std::filesystem::path& read_folder,
                                                                       const FeishuCliContext& context) {
    // Asks for a fresh check, so a user in the 30-second cache does not suffice; the command's
    // memo can still answer.
    auto user = resolve_current_feishu_user(read_folder, context, true, false);
    if (!user) return std::unexpected(user.error());
    return user->account_fingerprint;
}

std::expected<CurrentFeishuUser, std::string> resolve_current_feishu_user_text(
    const std::filesystem::path& read_folder, const FeishuCliContext& context) {
    auto user = resolve_current_feishu_user(read_folder, context, false, false);
    if (!user) return std::unexpected(user.error().text());
    return *user;
}

// ---- the tenant probe -----------------------------------------------------------------

TenantProbeOutcome parse_tenant_probe(const std::optional<std::string>& user_output,
                                      const std::optional<std::string>& tenant_output,
                                      const std::optional<std::string>& expected_open_id) {
    using Kind = TenantProbeOutcome::Kind;
    // Without a usable user answer nothing can be said about the tenant, so this and the next
    // checks return a default outcome.
    if (!user_output) return {};
    const Json user = core::parse_json(*user_output).value_or(Json());
    if (!user.is_object() || !is_true(core::json_member(user, "ok")) ||
        core::json_text_member(user, "identity") != "user")
        return {};
    const auto open_id = json_text_at(user, "/data/open_id");
    if (!open_id || open_id->empty()) return {};
    // The tool now answers for someone other than the user resolved before the probe, so its
    // tenant must not be named to that user.
    if (expected_open_id && *expected_open_id != *open_id) return {Kind::IdentityChanged, {}, {}};
    TenantProbeOutcome out{Kind::Verified, {}, {}};
    if (auto* data = core::json_member(user, "data")) {
        if (auto* name = core::json_member(*data, "name")) out.user_name = feishu_cli::feishu_cli_display_value(name);
    }
    const auto user_tenant = json_text_at(user, "/data/tenant_key");
    // The name is given only when the user's tenant key and the one from the bot's answer agree.
    // If either is missing, the user still counts as verified but the tenant stays unnamed.
    if (user_tenant && !user_tenant->empty() && tenant_output) {
        const Json tenant = core::parse_json(*tenant_output).value_or(Json());
        const auto tenant_key = json_text_at(tenant, "/data/tenant/tenant_key");
        if (tenant.is_object() && is_true(core::json_member(tenant, "ok")) &&
            core::json_text_member(tenant, "identity") == "bot" && tenant_key && !tenant_key->empty()) {
            // User and app belong to different tenants, so the name found would not describe the
            // user's organisation.
            if (*tenant_key != *user_tenant) return {Kind::IdentityChanged, {}, {}};
            // The chained lookup on a const value needs both members to exist; finding tenant_key
            // under the same path has shown that.
            const Json& t = tenant["data"]["tenant"];
            if (auto* name = core::json_member(t, "name")) out.tenant_name = feishu_cli::feishu_cli_display_value(name);
        }
    }
    return out;
}

// Four texts, chosen by whether the organisation is known and whether the failure was a tenant
// mismatch. With a mismatch the text says the table lies in another organisation; otherwise it
// points to app scope and table permissions as well.
std::string tenant_access_hint(const std::optional<std::string>& tenant_name, bool tenant_mismatch) {
    if (tenant_name && !tenant_mismatch)
        return std::string(kSignedInOrganisationLead) + *tenant_name +
               "」，暂时无权读取项目表。请核对项目所在的组织、应用可用范围和项目表权限。";
    if (tenant_name)
        return std::string(kSignedInOrganisationLead) + *tenant_name + "」，项目表不在这个组织。请到「飞书接入」核对登录组织。";
    if (tenant_mismatch) return "项目表不在当前登录的飞书组织，请到「飞书接入」核对登录组织。";
    return "暂时无权读取项目表，请到「飞书接入」核对登录组织、应用可用范围和项目表权限。";
}

// Adds a hint to a refusal and returns other failures unchanged. A refusal for a non-user identity
// has phase Ambiguous and therefore passes through without a hint.
FeishuCliError diagnose_forbidden_read(FeishuCliError failure, const FeishuCliContext& context,
                                       const std::filesystem::path& read_folder) {
    if (failure.error_class != ReadStatus::Forbidden || failure.phase != RequestPhase::Rejected) return failure;
    const std::uint64_t generation = access_generation();
    auto user = resolve_current_feishu_user(read_folder, context, false, false);
    // If the user can't be resolved, that error replaces the refusal, being the nearer cause.
    if (!user) return user.error();
    std::shared_ptr<TenantEntry> entry;
    {
        auto& c = tenant_cache();
        std::lock_guard lk(c.mu);
        if (c.entries.size() > 63) {
            for (auto it = c.entries.begin(); it != c.entries.end();)
                it = it->second.use_count() == 1 ? c.entries.erase(it) : std::next(it);
        }
        auto& e = c.entries[{account_key(context), user->account_fingerprint}];
        if (!e) e = std::make_shared<TenantEntry>();
        entry = e;
    }
    std::lock_guard run(entry->run_mu);
    if (access_generation() != generation) return access_changed();
    // A verdict is reused for under 30 seconds and only within the same access generation, even
    // when it found no name.
    if (!(entry->has_verdict && age_secs(entry->at) < 30 && entry->generation == access_generation())) {
        // Ten of the context's own seconds: if that unit is 100 ms, the limit is 1000 ms.
        ProbeLimits limits{.limit = std::chrono::milliseconds(context.second.count() * 10)};
        auto outputs = run_probes({{context.tool_path, user_info_probe_args()},
                                   {context.tool_path, tenant_query_probe_args()}},
                                  read_folder, limits);
        if (access_generation() != generation) return access_changed();
        // The outputs follow the order of the probes above: user first, tenant second.
        const TenantProbeOutcome outcome = parse_tenant_probe(outputs[0], outputs[1], user->open_id);
        entry->has_verdict = true;
        // An unverified outcome is stored without a name, which leads to the general hint.
        entry->tenant_name =
            outcome.kind == TenantProbeOutcome::Kind::Verified ? outcome.tenant_name : std::optional<std::string>();
        entry->at = now();
        entry->generation = generation;
    }
    // Built anew each time because the mismatch flag belongs to this failure and not to the cached
    // verdict. Once set, the hint is what text() shows in place of the message.
    failure.hint = tenant_access_hint(entry->tenant_name, failure.tenant_mismatch);
    base::append_diagnostic_log_line("[bankruptcy-cli] project_access_context_added");
    return failure;
}

// ---- the identity check ---------------------------------------------------------------

std::expected<CurrentFeishuUser, FeishuCliError> check_feishu_identity_with_retry(const FeishuCliContext& context) {
    // Held until return, so both attempts run in the same folder.
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(read_dir_error(folder.error()));
    auto first = resolve_current_feishu_user(folder->path(), context, true, false);
    if (first) return first;
    const FeishuCliError& e = first.error();
    // A refusal or a tool that never started is final. Other failures, including access that
    // changed during the check, get one more try, which then works with the current generation.
    if (e.phase == RequestPhase::NotLaunched || e.error_class == ReadStatus::Forbidden) return first;
    base::append_diagnostic_log_line("[bankruptcy] identity_check_retry error_class=" +
                                     std::string(read_status_name(e.error_class)) +
                                     " diag=" + e.detail.value_or("none"));
    return resolve_current_feishu_user(folder->path(), context, true, false);
}

}  // namespace qm::feishu_base
