// OCR orchestration: which engine recognises a file and in what order, the
// limits and chunk plans of each engine, the provider breaker and the free
// lane's day ledger, the chunked run against the user's own recognition box
// with its resumable cache, and the clean-up of what the engines return.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/json.h"
#include "core/time.h"
#include "db/database.h"
#include "materials/source_view_production.h"
#include "ocr_engines/ocr_engines.h"
#include "settings/settings_record.h"

namespace qm::commands {
class CommandTable;
}
namespace qm::credentials {
struct CapabilityActivation;
struct CapabilityActivationError;
struct CredentialMetadata;
}

namespace qm::ocr {

// ---------------------------------------------------------------- text clean-up

std::string sanitize_ocr_markdown(std::string_view text);
std::string clean_ocr_latex(std::string_view text);
std::string join_page_texts(const std::vector<std::string>& pages);
// Everything a recognised text goes through before it is stored or shown:
// the markup sanitiser, escaped breaks restored, repeated lines and tokens
// folded, watermarks removed, misread credit codes corrected, HTML tables
// compacted, pictures stripped and at most two blank lines in a row.
std::string clean_ocr_markdown(std::string_view text);
// The part of that clean-up a stored text may go through again: escaped
// breaks restored, runaway repeated lines and tokens folded with a note,
// watermarks removed and misread credit codes corrected.
std::string fold_repeated_ocr_output(std::string_view text);
// Tables written as HTML by the engines, turned into compact Markdown pipe
// tables without empty rows and columns; `changed` when something was dropped.
struct CompactedTables {
    std::string text;
    bool changed = false;
};
CompactedTables compact_html_tables(std::string_view text, int depth = 0);
std::string html_cell_text(std::string_view html);

// Repetition without content: watermarks and stamps repeated over the pages,
// seal text repeated inside lines, engines looping on one token.
std::string remove_repeated_watermarks(std::string_view text);
std::string fold_repeated_tokens(std::string_view line);
bool is_protected_ocr_line(std::string_view trimmed_line);
bool is_query_stamp_line(std::string_view trimmed_line);
bool is_watermark_anchor(std::string_view text);
bool ends_with_field_label(std::string_view text);
std::string previous_nonempty_line(const std::vector<std::string>& trimmed_lines, std::size_t i);
bool is_chinese_numeral(char32_t c);
bool is_repeat_separator(char32_t c);
std::size_t count_cjk_ideographs(std::string_view text);
bool is_valid_unified_social_credit_code(std::string_view code);

// The quality of a recognised text (a higher score is a better text).
struct OcrTextQuality {
    std::string flags;  // raised names joined by "|", or "none"
    std::int32_t score = 0;
    bool flagged = false;
};
OcrTextQuality assess_ocr_text_quality(std::string_view text);

// Whether a text of a lane engine (PaddleOCR-VL, PP-OCRv6, MinerU: route
// codes 1 to 3) looks doubtful enough to wait for TextIn further down the
// chain; never when the chain has no TextIn or the material is exempt.
bool wants_textin_second_look(std::uint8_t code, bool chain_has_textin, bool exempt, bool doubtful);

// The second look a doubtful text gets: it is held, and the next text of the
// chain answers against it by score (the held one wins a tie).
template <class T>
class OcrSecondLook {
public:
    struct Scored {
        T value;
        std::int32_t score = 0;
    };
    // The answer, or none when `value` is held for the second look.
    std::optional<T> offer(T value, std::int32_t score, bool wants_look) {
        if (held_) {
            Scored held = std::move(*held_);
            held_.reset();
            if (score > held.score) {
                passed_over_ = std::move(held.value);
                return value;
            }
            passed_over_ = std::move(value);
            return std::move(held.value);
        }
        if (wants_look) {
            held_ = Scored{std::move(value), score};
            return std::nullopt;
        }
        return value;
    }
    bool holding() const { return held_.has_value(); }
    // The held text, given up by the look (none when nothing is held).
    std::optional<Scored> take() { return std::exchange(held_, std::nullopt); }
    // The text the last comparison did not take.
    std::optional<T> take_passed_over() { return std::exchange(passed_over_, std::nullopt); }

private:
    std::optional<Scored> held_;
    std::optional<T> passed_over_;
};

// ---------------------------------------------------------------- catalogue and limits

struct ChunkPlan {
    std::uint64_t byte_limit = 0;
    std::uint16_t pages_per_chunk = 0;
    bool operator==(const ChunkPlan&) const = default;
};

// Pages of a PDF, or the reason they cannot be counted.
using PageCounter = std::function<std::expected<int, std::string>(const std::filesystem::path&)>;

bool is_pdf_path(const std::filesystem::path& path);
std::optional<ChunkPlan> engine_chunk_plan(std::string_view engine, const std::filesystem::path& path,
                                           std::uint64_t size);
std::optional<ChunkPlan> paddle_chunk_plan(const std::filesystem::path& path, std::uint64_t size,
                                           const PageCounter& page_count);
std::optional<std::string> engine_upload_limit_error(std::string_view engine, std::uint64_t size);
void log_primary_engine_failure(std::string_view engine, std::string_view error_text);

enum class OcrProviderKind { Mineru = 0, PaddleVl = 1, Ppocrv6 = 2, TextInFree = 3, LocalBox = 4 };
enum class OcrPauseKind { QuotaExhausted, CredentialRefused };
std::string ocr_provider_pause_message(OcrProviderKind kind, OcrPauseKind pause, std::string_view last_error);

// What resolving an engine key needs besides the credential store: the
// business database (read-only) and the host's one data space.
struct OcrBrokerContext {
    db::V5Database database;
    std::string data_space_id;
};
using OcrBrokerOpener = std::function<std::expected<OcrBrokerContext, std::string>()>;

// A once-cell with the context: built by the first user (the others wait),
// kept for every later one; a failed build leaves it empty for the next try.
class OcrBrokerCell {
public:
    explicit OcrBrokerCell(OcrBrokerOpener opener = nullptr) : opener_(std::move(opener)) {}
    std::expected<std::shared_ptr<OcrBrokerContext>, std::string> get();
    bool filled() const;

private:
    mutable std::mutex permit_;
    std::shared_ptr<OcrBrokerContext> context_;
    OcrBrokerOpener opener_;
};

// Replaces how contexts are opened from now on (null: the build's data root),
// and empties the process-wide cell. For tests and callers with their own layout.
void set_default_ocr_broker_opener(OcrBrokerOpener opener);
// The cell used where no route supplies one.
std::shared_ptr<OcrBrokerCell> process_ocr_broker_cell();

// One cloud engine's key: its provider key and the broker context cached for the route.
struct OcrCredentialSource {
    std::string provider_key;
    std::shared_ptr<OcrBrokerCell> cache;  // null: the process-wide cell
    std::string run_id;                    // the run a lease is issued for (empty or not a UUID: none)
};

struct OcrRoute {
    std::string primary;  // "mineru" or "paddle-vl"
    std::optional<OcrCredentialSource> mineru;
    std::optional<OcrCredentialSource> paddle;
    std::optional<std::string> forced_backend;
    ocr_engines::OcrProgressSink progress;
    bool is_cloud = true;
};

OcrRoute ocr_route_from_settings(const settings::Settings& settings);
std::optional<std::string> local_ocr_endpoint_from_settings(
    const std::expected<settings::Settings, std::string>& settings);

// ---------------------------------------------------------------- free lane day ledger

std::int64_t textin_pages_today();
void add_textin_pages(std::int64_t count);
// Brings the ledger to `today` ("%Y-%m-%d") with `count` unless today was already stored.
void set_textin_day(std::string_view today, std::int64_t count);
// The day the ledger's count belongs to (empty before the first count).
std::string textin_ledger_day();

// ---------------------------------------------------------------- provider breaker

enum class OcrProvider : std::uint8_t { Mineru = 0, PaddleVl = 1, Ppocrv6 = 2, TextIn = 3, LocalBox = 4 };
std::string_view ocr_provider_name(OcrProvider p);
std::string_view ocr_provider_credential_key(OcrProvider p);

enum class OcrBreakerKind { Auth = 0, Quota = 1 };

struct OcrBreakerKey {
    std::string credential_handle;
    std::uint64_t credential_revision = 0;
    std::optional<std::string> credential_stamp;
    OcrProvider provider = OcrProvider::Mineru;
    auto operator<=>(const OcrBreakerKey&) const = default;
};

class OcrProviderBreaker;

// The one call let through an expired breaker. Dropped unresolved, it
// closes the breaker ("probe_inconclusive").
class OcrBreakerProbe {
public:
    OcrBreakerProbe(OcrProviderBreaker* breaker, OcrBreakerKey key) : breaker_(breaker), key_(std::move(key)) {}
    OcrBreakerProbe(OcrBreakerProbe&& o) noexcept : breaker_(std::exchange(o.breaker_, nullptr)), key_(o.key_) {}
    OcrBreakerProbe& operator=(OcrBreakerProbe&&) = delete;
    ~OcrBreakerProbe();
    void resolve() { breaker_ = nullptr; }
    const OcrBreakerKey& key() const { return key_; }

private:
    OcrProviderBreaker* breaker_;
    OcrBreakerKey key_;
};

struct OcrBreakerClosed {};
struct OcrBreakerOpen {
    std::string reason;
    OcrBreakerKind kind;
};
using OcrBreakerCheck = std::variant<OcrBreakerClosed, OcrBreakerOpen, OcrBreakerProbe>;

class OcrProviderBreaker {
public:
    OcrBreakerCheck check(const OcrBreakerKey& key, std::chrono::steady_clock::time_point now);
    // The entry of `key` while it still holds calls back (opened less than
    // 900 s ago, or its one probe call under way); it takes no probe.
    std::optional<OcrBreakerOpen> lookup(const OcrBreakerKey& key, std::chrono::steady_clock::time_point now);
    void open(const OcrBreakerKey& key, OcrBreakerKind kind, std::string_view reason,
              std::chrono::steady_clock::time_point now);
    void close(const OcrBreakerKey& key);
    void drop_probe(const OcrBreakerKey& key);

private:
    struct Entry {
        std::string reason;
        std::chrono::steady_clock::time_point opened_at;
        OcrBreakerKind kind;
        bool probing = false;
    };
    std::mutex mu_;
    std::map<OcrBreakerKey, Entry> entries_;
};

OcrProviderBreaker& ocr_provider_breaker();

// PaddleOCR quota texts, refused keys and MinerU balances, by engine.
std::string classify_ocr_provider_error(std::string_view engine, std::string_view message);
// The kind of breaker a keyed engine's failure opens, if any.
std::optional<OcrBreakerKind> ocr_failure_breaker_kind(std::string_view engine, std::string_view message);

// ---------------------------------------------------------------- the local gateway

enum class GatewayFailureKind { Retryable, Fatal, ChunkOnly };
std::string_view gateway_failure_kind_name(GatewayFailureKind k);

struct GatewayPayload {
    std::optional<std::uint64_t> pages;
    std::string text;
    std::vector<std::uint64_t> failed_pages;
};

struct GatewayFailure {
    std::string message;
    std::optional<std::string> reason;
    std::optional<std::chrono::seconds> retry_after;
    std::optional<std::uint16_t> status;
    bool gateway_down = false;
    GatewayFailureKind kind = GatewayFailureKind::ChunkOnly;
};

bool same_origin(std::string_view a, std::string_view b);
std::expected<GatewayPayload, std::string> parse_gateway_payload(std::string_view body);
std::optional<std::string> gateway_reason(std::string_view body);
GatewayFailure classify_gateway_answer(std::uint16_t status, std::string_view body, bool via_hub,
                                       std::optional<std::chrono::seconds> retry_after);

struct CachedChunk {
    std::string text;
    std::vector<std::int32_t> failed_pages;
    bool covers_whole = false;
    bool operator==(const CachedChunk&) const = default;
};

CachedChunk mark_chunk_pages(std::string_view text, std::int32_t first, std::int32_t last,
                             const std::vector<std::uint64_t>& gateway_failed_pages);
void record_chunk_coverage(std::set<std::int32_t>& covered, std::set<std::int32_t>& failed, const CachedChunk& chunk,
                           std::int32_t first, std::int32_t last);
std::string missing_pages_placeholder(std::int32_t first, std::int32_t last);
std::string failed_pages_notice(const std::set<std::int32_t>& failed);
std::string page_marker(std::int64_t page);

// One piece of a split PDF: its own file, pages first..last of the source.
struct ChunkFile {
    std::filesystem::path path;
    std::int32_t first_page = 1;
    std::int32_t last_page = 1;
};

// Cuts a PDF into page ranges within a byte ceiling and a page count; the
// files live in `folder`, which the caller removes when done.
struct SplitPdf {
    std::vector<ChunkFile> chunks;
    std::filesystem::path folder;
};
using PdfPageSplitter = std::function<std::expected<SplitPdf, std::string>(
    const std::filesystem::path& pdf, std::uint64_t byte_ceiling, std::int32_t pages_per_chunk)>;
// Rewrites one chunk without the resources its pages do not use: (before, after) bytes.
using ChunkTrimmer =
    std::function<std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>(const std::filesystem::path&)>;

// The PDF work the orchestration needs; null members fall back to the
// program's PDF module where it has one.
struct PdfTools {
    PageCounter page_count;
    PdfPageSplitter split;
    ChunkTrimmer trim;
};
PdfTools default_pdf_tools();
// Exports page ranges of `pages_per_chunk` pages ("part-001.pdf", …) into a
// new private folder; a range above the byte ceiling is cut smaller.
std::expected<SplitPdf, std::string> split_pdf_pages(const std::filesystem::path& path, std::uint64_t byte_ceiling,
                                                     std::int32_t pages_per_chunk);

struct GatewayOptions {
    ocr_engines::EngineContext engine;  // empty functions: the settings file and credential store
    PdfTools pdf;
    // Where resumable chunks are kept (none: "ocr-chunk-cache" under the v5 folder).
    std::optional<std::filesystem::path> cache_root;
    // Sources inside this folder get no cache (none: the system's temporary folder).
    std::optional<std::filesystem::path> temp_root;
    // How long one second of the retry waits lasts; tests shorten it.
    std::chrono::milliseconds second{std::chrono::seconds(1)};
    core::CancelToken cancel = core::CancelToken::never();
};

bool should_chunk_for_gateway(const std::filesystem::path& path, std::uint64_t size, const PdfTools& pdf);
std::expected<std::optional<SplitPdf>, std::string> split_for_gateway(const std::filesystem::path& path,
                                                                      const PdfTools& pdf);
std::string chunk_cache_key(const std::filesystem::path& source);
std::filesystem::path chunk_cache_file_name(std::int32_t first, std::int32_t last);
std::chrono::seconds chunk_retry_delay(const GatewayFailure& failure, int attempt);

std::expected<std::string, std::string> recognize_with_local_gateway(std::string_view endpoint,
                                                                     const std::filesystem::path& path,
                                                                     std::uint64_t budget_secs,
                                                                     const ocr_engines::OcrProgressSink& progress,
                                                                     const GatewayOptions& options = {});

// ---------------------------------------------------------------- routing one file

struct OcrRecognised {
    std::string text;
    unsigned __int128 elapsed_ms = 0;
    std::string backend;
};
struct OcrSkipped {
    std::string reason;
};
struct OcrFailed {
    std::string message;
    std::vector<std::string> tried_backends;
};
using OcrFileOutcome = std::variant<OcrRecognised, OcrSkipped, OcrFailed>;

struct OcrKeyStamp;

// The engine calls of the routing; tests replace them with clients aimed at fakes.
// The cancel token of the engine call running on this thread. The default
// engine calls hand it to their clients, so that the run that started the
// call stops its HTTP request, lane wait or poll once it is cancelled.
class EngineCallCancelScope {
public:
    explicit EngineCallCancelScope(core::CancelToken token);
    ~EngineCallCancelScope();
    EngineCallCancelScope(const EngineCallCancelScope&) = delete;
    EngineCallCancelScope& operator=(const EngineCallCancelScope&) = delete;
    // The innermost scope's token on this thread; never cancelled outside one.
    static core::CancelToken current();

private:
    core::CancelToken token_;
    const core::CancelToken* outer_;
};

// What a chain asks of the engine run at one of its positions: its time
// budget in seconds, whether a later engine remains, whether it is the
// chain's only engine, and whether a cloud engine follows the free TextIn
// lane. The caller sets it around its call of the OCR port on the same
// thread; without one the port runs with its defaults.
struct OcrEngineRequest {
    std::uint64_t time_budget_s = 900;
    bool later_engine_remains = false;
    bool only_engine = false;
    bool cloud_after_textin = false;
};
class OcrEngineRequestScope {
public:
    explicit OcrEngineRequestScope(OcrEngineRequest request);
    ~OcrEngineRequestScope();
    OcrEngineRequestScope(const OcrEngineRequestScope&) = delete;
    OcrEngineRequestScope& operator=(const OcrEngineRequestScope&) = delete;
    // The innermost scope's request on this thread, if any.
    static std::optional<OcrEngineRequest> current();

private:
    OcrEngineRequest request_;
    const OcrEngineRequest* outer_;
};

struct OcrEngineCalls {
    std::function<ocr_engines::TextInOutcome(const std::filesystem::path&, bool wait, bool second_flag)> textin;
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, std::string_view secret,
                                                          std::uint64_t budget_secs,
                                                          const ocr_engines::OcrProgressSink&)>
        mineru;
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, std::string_view secret,
                                                          bool has_fallback, std::optional<std::uint64_t> queue_wait,
                                                          std::uint64_t budget_secs,
                                                          const ocr_engines::OcrProgressSink&)>
        paddle_vl;
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, std::string_view secret,
                                                          std::uint64_t budget_secs,
                                                          const ocr_engines::OcrProgressSink&)>
        ppocrv6;
    std::function<std::expected<std::string, std::string>(std::string_view endpoint, const std::filesystem::path&,
                                                          std::uint64_t budget_secs,
                                                          const ocr_engines::OcrProgressSink&)>
        local_gateway;
    std::function<std::expected<std::string, std::string>(const OcrCredentialSource&)> resolve_secret;
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    // Free permits of the two cloud gates, for the order of the engines.
    std::function<bool()> mineru_has_free_permit;
    std::function<bool()> paddle_has_free_permit;
    std::function<std::int64_t()> textin_pages_today;
    PdfTools pdf;
    // The ready, verified key of a provider as the breaker knows it (none: no usable key).
    std::function<std::expected<std::optional<OcrKeyStamp>, std::string>(std::string_view provider_key)>
        credential_stamp;
    OcrProviderBreaker* breaker = nullptr;  // null: the process-wide one
    std::function<std::chrono::steady_clock::time_point()> now;  // null: the steady clock
};
// The program's own: the engine clients, the credential store, the settings file.
OcrEngineCalls default_ocr_engine_calls();

// The engine's key through the credential store, once its OCR activation is
// bound to exactly that credential: "credential_missing: …",
// "credential_not_ready: …", "activation_required: …" or the store's text.
std::expected<std::string, std::string> resolve_ocr_engine_secret(const OcrCredentialSource& source);
// The row of the "ocr" capability for the provider when it is verified and
// bound to the credential's handle and revision; none otherwise.
std::expected<std::optional<credentials::CapabilityActivation>, credentials::CapabilityActivationError>
ensure_ocr_capability_activation(const db::V5Database& database, std::string_view data_space_id,
                                 std::string_view provider_key, const credentials::CredentialMetadata& credential);

OcrFileOutcome recognize_file_via_route(const std::filesystem::path& path, const OcrRoute& route,
                                        const OcrEngineCalls& calls = default_ocr_engine_calls());

// ---------------------------------------------------------------- the route decision

// Engine codes: 0 TextIn free lane, 1 PaddleOCR-VL, 2 PP-OCRv6, 3 MinerU, 4 the local box.
enum class OcrMaterialKind : std::uint8_t { Word = 0, Office = 1, Other = 2 };

struct OcrRouteInputs {
    std::uint64_t direct_text_hint = 0;
    std::int64_t textin_pages_today = 0;
    bool watermark_rule = false;
    bool textin_accepts = false;
    bool large_pdf = false;
    bool textin_first = false;
    bool paddle_rule = false;
    bool mineru_rule = false;
    bool drawing_rule = false;
    bool certificate_rule = false;  // a certificate, licence, bank slip or statement
    bool watermark_requested = false;
    bool over_paddle_page_limit = false;
};

struct OcrNoRoute {};
struct OcrEngines {
    std::vector<std::uint8_t> codes;
};
struct OcrRefused {
    std::string message;
};
using OcrRouteDecision = std::variant<OcrNoRoute, OcrEngines, OcrRefused>;

enum class TextInLaneState : std::uint8_t { Unavailable = 0, DailyLimitReached = 1, First = 2, Fallback = 3 };

bool has_office_extension(std::string_view name);
OcrRouteInputs build_ocr_route_inputs(std::string_view name, std::uint64_t size, std::uint64_t direct_text_hint,
                                      std::string_view route_text, bool watermark_requested);
void add_textin_lane(std::vector<std::uint8_t>& route, const OcrRouteInputs& inputs);
TextInLaneState textin_lane_state(const OcrRouteInputs& inputs);
std::vector<std::uint8_t> order_ocr_engines(const std::vector<std::uint8_t>& route, bool prefer_mineru);
// Preference 1 MinerU first, 0 PaddleOCR first, 2 by the gates' free permits (null: the process-wide gates).
bool prefer_mineru(int preference, const std::function<bool()>& mineru_free = nullptr,
                   const std::function<bool()>& paddle_free = nullptr);
// Flags: bit 0 a ready PaddleOCR key, bit 8 a ready MinerU key, bit 16 the local box configured.
OcrRouteDecision decide_ocr_route(OcrMaterialKind kind, const OcrRouteInputs& inputs, std::uint32_t flags,
                                  const std::function<bool()>& mineru_free = nullptr,
                                  const std::function<bool()>& paddle_free = nullptr);
std::optional<std::string> invalid_pdf_refusal(const std::filesystem::path& path);

// What a route answers when it is handed a file whose own text should have
// been read: no engine runs.
inline constexpr std::string_view kOcrDirectRouteRefusal = "OCR 路由收到不应执行的直抽结果";
// What the lawyer reads when a PDF has an opening password.
inline constexpr std::string_view kPdfPasswordNotice =
    "这份 PDF 有打开密码。请在材料上输入密码，解锁后会继续识别；原件不会被改动。";
// The notice above when `path` is named as a PDF and needs an opening password.
std::optional<std::string> password_protected_pdf_notice(const std::filesystem::path& path);
// The time each position of an engine chain may take, in seconds: 120 for
// TextIn, 900 for the last position, 300 for the others.
std::vector<std::uint64_t> ocr_chain_timeouts(const std::vector<std::uint8_t>& codes);
// The failure of a route that answered with guidance instead of engines.
std::string ocr_guidance_failure(std::string_view reason, std::string_view guidance);
// How an engine chain looks at the lanes' free slots while it orders itself
// (null: the process-wide gates; `sleep` null: the thread sleeps).
struct OcrLaneLook {
    std::function<bool()> mineru_free, paddle_free;
    std::function<void(std::chrono::milliseconds)> sleep;
};
// How a route's keywords order its engines: 2 for a seal or watermark, 1
// for a contract or drawing, 0 for a financial statement, otherwise 2 (the
// lanes' free slots decide).
std::uint8_t ocr_chain_mode(const OcrRouteInputs& inputs);
// A route's engines in the order they are tried: unchanged without a cloud
// engine; else MinerU first for contracts and drawings, PaddleOCR first for
// financial statements, otherwise whichever lane has a free slot first
// (looked at every 50 ms, MinerU once two seconds have passed).
std::vector<std::uint8_t> order_ocr_chain(std::vector<std::uint8_t> codes, const OcrRouteInputs& inputs,
                                          const OcrLaneLook& look = {});

// ---------------------------------------------------------------- a workspace attachment's OCR run

struct AttachmentOcrRequest {
    std::filesystem::path source_path;
    std::string file_name;
    std::string workspace_id, attachment_id, link_id;
    std::string ocr_reason;
    std::uint64_t byte_size = 0;
    bool watermark_requested = false;
    bool vision_fallback_allowed = false;
};

// What the engines read; a private folder, when there is one, goes with it.
struct AttachmentOcrInput {
    std::filesystem::path path;
    std::string file_name;  // empty: the attachment's own name
    std::optional<std::uint64_t> size;
    std::optional<std::filesystem::path> temp_folder;
    std::string word_native_text;
};

// The permission for one engine to recognise one attachment once.
struct AttachmentOcrGrant {
    std::string id;
    std::string run_id;        // the run the grant was issued for
    std::string workspace_id;  // the run's context
    std::string attachment_id;
    std::string link_id;
    std::string connector_id;
    std::string engine_id;
    std::string purpose;  // "reextract_document"
    std::string scope;     // "workspace-attachment"
    std::string link_kind; // "workspace-attachment-link"
    std::string state;     // "verified"
    std::uint64_t byte_size = 0;
    std::uint64_t uses = 1, max_uses = 1;
    core::SystemTime expires_at{};
};

struct AttachmentEngineAttempt {
    std::uint8_t code = 0;
    const AttachmentOcrInput* input = nullptr;
    const AttachmentOcrGrant* grant = nullptr;
    std::chrono::seconds wait_limit{0};
    bool only_engine = false;
    bool no_cloud_after_textin = false;
    bool later_engine_remains = false;
};

struct AttachmentVisionText {
    std::string text;
    std::string reason;  // "completed", "uncertain_text", "page_cap", "blank_page", ...
};

// The outside world of one run; every member is required unless it says otherwise.
struct AttachmentOcrPorts {
    // Null: the file itself is the input (HEIC and image-only Word documents are converted by the caller's port).
    std::function<std::expected<AttachmentOcrInput, std::string>(const AttachmentOcrRequest&)> prepare;
    std::function<std::optional<std::string>(const std::filesystem::path&)> password_refusal;
    std::function<std::optional<std::uint32_t>(const std::filesystem::path&)> picture_short_side;
    PageCounter page_count;
    std::function<bool()> paddle_ready, mineru_ready, local_configured;
    std::function<std::string()> today;  // the local date, "%Y-%m-%d"
    // Free-lane pages of successful, not reused attempts since the start of the local day.
    std::function<std::expected<std::int64_t, std::string>()> textin_pages_since_day_start;
    std::function<bool()> mineru_free, paddle_free;  // null: the process-wide gates
    std::function<void(std::chrono::milliseconds)> sleep;  // null: the thread sleeps
    std::function<std::expected<AttachmentOcrGrant, std::string>(std::uint8_t code, const AttachmentOcrRequest&)>
        issue_grant;
    std::function<std::optional<std::string>(const AttachmentOcrGrant&, const AttachmentOcrRequest&)> check_grant;
    std::function<std::expected<std::string, std::string>(const AttachmentEngineAttempt&)> run_engine;
    // Null: no vision model; the vision transcription of the input's pages otherwise.
    std::function<std::expected<AttachmentVisionText, std::string>(const AttachmentOcrInput&)> vision;
};

// The port's note slot: emptied when a run starts, filled when a vision transcription was partial.
class AttachmentOcrNote {
public:
    void set(std::optional<std::string> note);
    std::optional<std::string> get() const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> note_;
};

std::expected<std::string, std::string> run_attachment_ocr(AttachmentOcrRequest request, const AttachmentOcrPorts& ports,
                                                           AttachmentOcrNote& note);
std::string_view attachment_ocr_provider_id(std::uint8_t code);
// The production engine of an engine code ("textin-xparse-free", "paddle-vl", ...) and its model.
std::string_view attachment_ocr_engine_id(std::uint8_t code);
std::string_view attachment_ocr_model_id(std::uint8_t code);
// Valid 1,800 s; "OCR execution grant binding 不完整" when an id is blank.
std::expected<AttachmentOcrGrant, std::string> issue_attachment_ocr_grant(std::uint8_t code,
                                                                          const AttachmentOcrRequest& request,
                                                                          std::string_view run_id, core::SystemTime now);
// None when the grant is this run's, for this attachment and engine, and not expired.
std::optional<std::string> check_attachment_ocr_grant(const AttachmentOcrGrant& grant,
                                                      const AttachmentOcrRequest& request, std::string_view run_id,
                                                      core::SystemTime now);

// What the production ports of the run are made of. The vision transcription
// lives with the recognition stage, which builds on this module; its caller
// hands it in (null: no vision model).
struct AttachmentOcrServices {
    OcrEngineCalls calls = default_ocr_engine_calls();
    std::function<std::expected<AttachmentVisionText, std::string>(const AttachmentOcrInput&)> vision;
    // The business database for the free lane's day count (null: the process-wide cell).
    std::shared_ptr<OcrBrokerCell> broker;
    const core::Clock* clock = nullptr;  // null: the system clock
};
// The ports over the program's own modules: the Word and HEIC preparation,
// the PDF module, the engine keys and activations, the settings, the attempt
// ledger, one production attempt per engine and the grants of this run.
AttachmentOcrPorts production_attachment_ocr_ports(AttachmentOcrServices services);
// Free-lane pages of successful, not reused attempts since `since` (RFC 3339, UTC).
std::expected<std::int64_t, std::string> textin_pages_since(db::Pool& pool, std::string_view since);
// What the engines read of a file: a HEIC/HEIF picture converted, the
// pictures of a pictures-only Word document as one PDF in a private folder
// (with the document's own text), any other file itself. The folder goes
// with the input; its owner removes it (`PreparedOcrFolder`).
std::expected<AttachmentOcrInput, std::string> prepare_ocr_input(const std::filesystem::path& source_path,
                                                                 std::string_view file_name);
// Removes a prepared input's private folder when it goes.
struct PreparedOcrFolder {
    std::optional<std::filesystem::path> folder;
    ~PreparedOcrFolder();
};
bool ocr_error_allows_vision_fallback(std::string_view failure);
std::string ocr_error_detail(std::string_view message);
std::int64_t count_textin_page_markers(std::string_view text);

// ---------------------------------------------------------------- the production OCR stage

struct OcrKeyStamp {
    std::string handle;
    std::uint64_t revision = 0;
    std::optional<std::string> verified_at;
};
// A provider's readiness: its usable, verified credential with the OCR
// activation bound to it (the stamp is the activation's binding), none when
// either is missing, or the cause when the store or the database failed.
std::expected<std::optional<OcrKeyStamp>, std::string> ready_ocr_key_stamp(std::string_view provider_key);

struct ProductionOcrContext {
    // Cancelled: the engine call stops where it waits and the attempt fails.
    core::CancelToken cancel = core::CancelToken::never();
    bool has_fallback = false;
    std::uint64_t queue_wait_limit_s = 60;
    std::uint64_t time_budget_s = 900;
    ocr_engines::OcrProgressSink progress;
    bool wait_for_lane = false;
    bool free_lane_second_flag = true;
    std::string run_id;  // the run on whose behalf the key is leased
    std::string engine;  // "mineru-precision", "paddle-vl", "ppocrv6", "textin-xparse-free", "local-box-paddle-vl"
};

struct OcrArtifactText {
    std::string text;  // cleaned, never blank
    std::string text_sha256;
};

// Every failure text starts with its class ("ocr_provider_error", "ocr_provider_quota_exhausted",
// "ocr_provider_unavailable", "ocr_lane_busy"); none carries the key.
std::expected<OcrArtifactText, std::string> run_production_ocr_attempt(const ProductionOcrContext& ctx,
                                                                       const std::filesystem::path& path,
                                                                       const materials::OcrExecutionIdentity& key,
                                                                       const OcrEngineCalls& calls);

// The OCR port the source views use: one attempt with the identity's engine.
class ProductionOcrPort final : public materials::OcrPort {
public:
    explicit ProductionOcrPort(OcrEngineCalls calls = default_ocr_engine_calls());
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const std::filesystem::path& source_path,
                                                                      std::string_view file_name,
                                                                      const materials::OcrExecutionIdentity& identity,
                                                                      const materials::OcrExecutionGrant& grant,
                                                                      const core::CancelToken& cancel) override;
    // The engines' progress is relayed to `progress` while the call runs.
    std::expected<materials::OcrExecutionResult, std::string> run_ocr_with_progress(
        const std::filesystem::path& source_path, std::string_view file_name,
        const materials::OcrExecutionIdentity& identity, const materials::OcrExecutionGrant& grant,
        const core::CancelToken& cancel, const Progress& progress) override;

private:
    OcrEngineCalls calls_;
};

// The permission to recognise one content version again with one engine.
struct OcrExecutionGrant {
    std::string grant_id;       // UUID v4, hyphenated lower case
    std::string run_id;         // the run's UUID, hyphenated lower case
    std::string data_space_id;
    std::string binding;        // what the grant is for, as its issuer names it
    std::string connector_id;   // the engine's connector ("builtin.ocr-paddle-vl", ...)
    std::string engine_id;
    std::string effect;         // "reextract_document"
    materials::OcrExecutionIdentity key;
    std::uint64_t attempts = 0;  // the issuer's two counters; both must be non-zero
    std::uint64_t uses = 0;
    core::SystemTime expires_at{};
};
// The grant unchanged when its key is well formed, its seven texts are not
// blank and both counters are non-zero; the key check's own text, or
// "OCR execution grant binding 不完整", otherwise.
std::expected<OcrExecutionGrant, std::string> new_ocr_execution_grant(OcrExecutionGrant grant);
// A fresh grant for the key's engine: a new id, the run id in lower case,
// effect "reextract_document", both counters 1, valid 1,800 s from `now`.
std::expected<OcrExecutionGrant, std::string> build_ocr_execution_grant(std::string_view run_id,
                                                                        std::string_view data_space_id,
                                                                        std::string_view binding,
                                                                        const materials::OcrExecutionIdentity& key,
                                                                        core::SystemTime now);
// What an engine is to produce under a grant: the run reference the grant
// was issued for, the content's data space, document, link, hash, state and
// size (a content not yet linked names its document and link as pending).
struct OcrGrantContent {
    std::string run_ref;
    std::string data_space_id;
    std::string document_id;
    std::string document_link_id;
    std::string source_sha256;
    std::string verification_state;
    std::uint64_t byte_size = 0;
};
inline constexpr std::string_view kOcrGrantMismatch = "OCR execution grant 已失效或与当前 run/content/capability 不匹配";
// Passes when the grant's ids, effect and connector are not blank, both
// counters are non-zero, it was issued for this run reference, data space
// and engine with exactly the current key, the content names its ids, and
// `now` is before its expiry; kOcrGrantMismatch otherwise.
std::expected<void, std::string> check_ocr_execution_grant(const OcrExecutionGrant& grant,
                                                           const OcrGrantContent& content,
                                                           const materials::OcrExecutionIdentity& current,
                                                           core::SystemTime now);
// The pause notice of a keyed engine ("mineru-precision", "paddle-vl",
// "ppocrv6") whose breaker holds back the provider's verified activation
// `stamp` (null breaker: the process-wide one); none when the engine may be
// called, and for the keyless engines.
std::optional<std::string> ocr_breaker_notice(std::string_view engine_id, const OcrKeyStamp& stamp,
                                              std::chrono::steady_clock::time_point now,
                                              OcrProviderBreaker* breaker = nullptr);
// The connector of a production engine; empty for an engine we do not know.
std::string_view ocr_engine_connector_id(std::string_view engine_id);
// The credential key of a production engine; empty for an engine we do not know.
std::string_view ocr_engine_credential_key(std::string_view engine_id);

// The credential side of an attempt alone: the engine's usable, verified
// credential and the OCR activation bound to it (none when either is
// missing), or a text starting "ocr_provider_unavailable: " when the store,
// the broker or the activation failed. No breaker, no lease.
std::expected<std::optional<OcrKeyStamp>, std::string> resolve_verified_ocr_activation(std::string_view engine_id,
                                                                                      const OcrEngineCalls& calls);
std::expected<std::optional<OcrKeyStamp>, std::string> resolve_verified_ocr_activation(std::string_view engine_id);

// ---------------------------------------------------------------- OCR artifacts

bool is_safe_ocr_text_ref(std::string_view ref);
std::expected<void, std::string> validate_ocr_compatibility_key(const materials::OcrExecutionIdentity& key);
std::expected<std::optional<materials::VerifiedOcrArtifact>, std::string> load_compatible_ocr_artifact(
    db::Pool& pool, const std::filesystem::path& source_views_dir, std::string_view data_space_id,
    const materials::OcrExecutionIdentity& key);
std::expected<materials::VerifiedOcrArtifact, std::string> persist_verified_ocr_artifact(
    db::Pool& pool, const std::filesystem::path& source_views_dir, const materials::MaterializedContentVersion& version,
    const materials::OcrExecutionResult& result);

// The artifact cache the source views use, on the business database.
class OcrArtifactCache final : public materials::OcrArtifactStore {
public:
    OcrArtifactCache(db::Pool& pool, std::filesystem::path source_views_dir);
    std::expected<std::optional<materials::VerifiedOcrArtifact>, std::string> load_verified_ocr_artifact(
        std::string_view data_space_id, const materials::OcrExecutionIdentity& identity) override;
    std::expected<std::string, std::string> store_ocr_artifact(const materials::MaterializedContentVersion& version,
                                                               const materials::OcrExecutionResult& result) override;

private:
    db::Pool* pool_;
    std::filesystem::path source_views_dir_;
};

// ---------------------------------------------------------------- re-recognition and transcription requests

enum class ReocrEnqueueKind { Queued, AlreadyQueued, InFlight };
struct ReocrEnqueueOutcome {
    std::string request_id;
    ReocrEnqueueKind kind = ReocrEnqueueKind::Queued;
};

// A claim without a readable time, or older than 1,200 s, was left by a closed program.
bool is_reocr_claim_stale(const std::optional<std::string>& claimed_at, core::SystemTime now);
std::expected<ReocrEnqueueOutcome, std::string> enqueue_reocr_request(
    db::Pool& pool, std::string_view data_space_id, std::string_view material_root_id,
    std::string_view document_link_id, const core::Clock& clock = core::system_clock_instance());
// Moves an open request to "consumed" or "failed" on the caller's transaction;
// a request that is no longer open gives "重新识别请求状态已变化".
std::expected<void, std::string> settle_reocr_request(db::Connection& conn, std::string_view id,
                                                      std::string_view data_space_id, std::string_view state,
                                                      const std::optional<std::string>& reason);
// The recognition stage's settlement: a request settled meanwhile is logged, not an error.
std::expected<void, std::string> mark_reocr_request_consumed(db::Connection& conn, std::string_view id,
                                                             std::string_view data_space_id);
bool is_audio_file_name(std::string_view name);

// Starts a new analysis round of a case (rescan and reanalysis), so that a
// waiting request is taken up after the case's analysis has finished. Held
// as managed state by the application when it can start one. It answers what
// 重新分析 answers ({status, caseFileId, analysisJobId, rescan}), or the
// failure text of 重新分析.
struct CaseReanalysisStarter {
    std::function<std::expected<nlohmann::ordered_json, std::string>(std::string_view data_space_id,
                                                                     std::string_view case_file_id)>
        start;
};

struct TranscriptionRequestDeps {
    db::Pool* pool = nullptr;
    // Null: no round is started and the request waits for the next analysis.
    std::function<std::expected<void, std::string>(std::string_view data_space_id, std::string_view case_file_id)>
        start_reanalysis;
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    std::function<void()> warm_up;  // readies the speech engine; may be empty
    // The host's one data space (null: resolved from the database).
    std::function<std::expected<std::string, std::string>()> data_space;
};
// The answer of `request_case_material_transcription` ({status, requestId, message}) or the rejection text.
std::expected<nlohmann::ordered_json, std::string> request_case_material_transcription(
    const TranscriptionRequestDeps& deps, std::string_view case_file_id, std::string_view inventory_ref);

// ---------------------------------------------------------------- identity documents

// The temporary copy the engines read; removed when dropped.
struct IdentityTempFile {
    std::filesystem::path path;
    explicit IdentityTempFile(std::filesystem::path p) : path(std::move(p)) {}
    IdentityTempFile(IdentityTempFile&& o) noexcept : path(std::exchange(o.path, {})) {}
    IdentityTempFile& operator=(IdentityTempFile&&) = delete;
    ~IdentityTempFile();
};
std::string identity_temp_extension(std::string_view file_name);
std::expected<IdentityTempFile, std::string> write_identity_document_temp_file(std::string_view bytes,
                                                                               std::string_view file_name);
// The answer of `ocr_identity_document` for its `request` argument, or the rejection text.
std::expected<nlohmann::ordered_json, std::string> ocr_identity_document(const nlohmann::ordered_json& request,
                                                                         const OcrEngineCalls& calls);

// ---------------------------------------------------------------- commands

void register_ocr_commands(commands::CommandTable& table);

}  // namespace qm::ocr
