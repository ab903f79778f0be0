// The engine catalogue and its limits, the route the settings allow, the
// free lane's day ledger and the provider breaker.
#include <climits>
#include <cstdio>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/utf8.h"
#include "case/ocr/breaker.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/ocr_internal.h"
#include "case/ocr/route.h"

namespace qm::ocr {

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// upload_limit is the largest single upload, chunk_bytes the size above which a PDF is split, and
// pages the most pages in one chunk. An engine without a row in kLimits is neither split nor
// refused for its size by the functions below.
struct EngineLimits {
    std::string_view engine;
    std::uint64_t upload_limit;
    std::uint64_t chunk_bytes;
    std::uint16_t pages;
};

constexpr EngineLimits kLimits[] = {
    {"mineru-precision", 200 * kMiB, 200 * kMiB, 200},
    {"paddle-vl", 50 * kMiB, 50 * kMiB, 100},
    {"ppocrv6", 50 * kMiB, 50 * kMiB, 1000},
};

const EngineLimits* limits_of(std::string_view engine) {
    for (const auto& l : kLimits)
        if (l.engine == engine) return &l;
    return nullptr;
}

}  // namespace

// Counts in units of 1,048,576 bytes and rounds: 1,572,864 bytes give 1.5, and one byte over 50
// MiB still gives 50.0.
std::string mib_one_decimal(std::uint64_t size) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(size) / static_cast<double>(kMiB));
    return buf;
}

// Ignores case, so A.PDF matches. A file named just .pdf does not, because std::filesystem sees no
// extension in it.
bool is_pdf_path(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() != 4 || ext[0] != '.') return false;
    return ascii_lower(std::string_view(ext).substr(1)) == "pdf";
}

// nullopt means the file goes up whole or can't be split. The limit itself is still whole: a PDF
// of exactly 50 MiB for paddle-vl gives no plan, one byte more gives chunks of 50 MiB and 100
// pages.
std::optional<ChunkPlan> engine_chunk_plan(std::string_view engine, const std::filesystem::path& path,
                                           std::uint64_t size) {
    if (!is_pdf_path(path)) return std::nullopt;
    const EngineLimits* l = limits_of(engine);
    if (!l || size <= l->chunk_bytes) return std::nullopt;
    return ChunkPlan{l->chunk_bytes, l->pages};
}

// Size is tried first because it needs no page count. A smaller PDF may still have too many pages:
// 5 MiB with 150 pages is split, with 100 pages it is not.
std::optional<ChunkPlan> paddle_chunk_plan(const std::filesystem::path& path, std::uint64_t size,
                                           const PageCounter& page_count) {
    if (auto plan = engine_chunk_plan("paddle-vl", path, size)) return plan;
    if (size <= kMiB || !is_pdf_path(path) || !page_count) return std::nullopt;
    auto pages = page_count(path);
    // A failed count is logged and the file is treated as needing no split, so the count alone
    // does not fail the job.
    if (!pages) {
        base::append_diagnostic_log_line("[ocr-split] paddle 数页失败,不按页切片(截断检测仍 fail-closed):" +
                                         pages.error());
        return std::nullopt;
    }
    if (*pages > 100) return ChunkPlan{50 * kMiB, 100};
    return std::nullopt;
}

// Sees no path, so an oversize PDF is refused like any other file. Ask for a chunk plan first and
// use this for files that get none, since the message says the format can't be split.
std::optional<std::string> engine_upload_limit_error(std::string_view engine, std::uint64_t size) {
    const EngineLimits* l = limits_of(engine);
    if (!l || size <= l->upload_limit) return std::nullopt;
    const std::string mb = mib_one_decimal(size);
    if (engine == "ppocrv6")
        return "PP-OCRv6 去水印当前走 AI Studio 本地上传接口,官方上限 50MB;当前文件 " + mb +
               "MB,且该格式无法自动切片(只有 PDF 能切)。请先拆分带水印材料,或改走 MinerU 后人工复核水印污染。";
    if (engine == "mineru-precision")
        return "MinerU 精准解析单文件上限 200MB;当前文件 " + mb +
               "MB,且该格式无法自动切片(只有 PDF 能切)。请先拆分文件后再解析。";
    // Reached by paddle-vl, the one row left in kLimits. A new row needs a branch of its own or it
    // gets this text.
    return "PaddleOCR-VL 当前走 AI Studio 本地上传接口,官方上限 50MB;当前文件 " + mb +
           "MB,且该格式无法自动切片(只有 PDF 能切)。请改用 MinerU 备用、把材料拆分成多份,或后续接入 URL "
           "模式后再解析。";
}

// Logs the class of the error, not its text.
void log_primary_engine_failure(std::string_view engine, std::string_view error_text) {
    base::append_diagnostic_log_line("[ocr] 主力 " + std::string(engine) + " 失败,自动切换备用:error_type=" +
                                     std::string(base::classify_error_class(error_text)));
}

// Both tables are indexed by the value of kind, so their order must follow the enum. The message
// carries kOcrPausedMark, by which is_ocr_provider_paused later tells a call that was held back
// from one that failed.
std::string ocr_provider_pause_message(OcrProviderKind kind, OcrPauseKind pause, std::string_view last_error) {
    static constexpr std::string_view keys[] = {"ocr.mineru", "ocr.paddle_vl", "ocr.paddle_vl", "ocr.textin_free",
                                                "ocr.local_box"};
    static constexpr std::string_view labels[] = {"MinerU", "PaddleOCR-VL", "PP-OCRv6", "TextIn",
                                                  "本地 PaddleOCR-VL"};
    const auto i = static_cast<std::size_t>(kind);
    const std::string key(keys[i]), label(labels[i]);
    // The 15 minutes in this text match the 900 s after which the breaker lets a probe through;
    // change them together.
    if (pause == OcrPauseKind::QuotaExhausted)
        return "ocr_provider_quota_exhausted:" + key + ": " + std::string(kOcrPausedMark) + label +
               " 额度刚用完，本份没有再调用；约 15 分钟后自动再试，充值后到设置重新验证可立即恢复。上次原话：" +
               std::string(last_error);
    return "ocr_provider_error:" + key + ": " + std::string(kOcrPausedMark) + label +
           " 刚拒绝了这把凭据，本份没有再调用；到设置重新验证或更换 key，验证通过即刻恢复。上次原话：" +
           std::string(last_error);
}

// Searches the whole text, so the mark is still found after the message has been wrapped in
// another one.
bool is_ocr_provider_paused(std::string_view failure) { return failure.find(kOcrPausedMark) != std::string_view::npos; }

// Local needs both the local setting and an endpoint that isn't blank; otherwise the route is
// cloud. The primary is mineru unless paddle-vl is set exactly.
OcrRoute ocr_route_from_settings(const settings::Settings& s) {
    OcrRoute route;
    const bool local = s.ocr_provider && *s.ocr_provider == "local" && s.local_ocr_endpoint &&
                       !core::trim_unicode_whitespace(*s.local_ocr_endpoint).empty();
    route.is_cloud = !local;
    route.primary = s.ocr_cloud_primary && *s.ocr_cloud_primary == "paddle-vl" ? "paddle-vl" : "mineru";
    // The primary engine is allowed even when the allowed list leaves it out; the list only adds
    // the other one.
    const bool mineru = route.primary == "mineru" || s.ocr_cloud_allowed_providers.contains("ocr.mineru");
    const bool paddle = route.primary == "paddle-vl" || s.ocr_cloud_allowed_providers.contains("ocr.paddle_vl");
    // A local route gets no cloud credential sources, though primary is still filled in.
    if (route.is_cloud) {
        // One context for the keys of this route.
        auto cell = std::make_shared<OcrBrokerCell>();
        if (mineru) route.mineru = OcrCredentialSource{"ocr.mineru", cell};
        if (paddle) route.paddle = OcrCredentialSource{"ocr.paddle_vl", cell};
    }
    return route;
}

std::optional<std::string> local_ocr_endpoint_from_settings(
    const std::expected<settings::Settings, std::string>& settings) {
    // Settings that failed to load look the same to the caller as settings without an endpoint.
    if (!settings) return std::nullopt;
    return settings->local_ocr_endpoint;
}

// ---------------------------------------------------------------- the free lane's profile

bool is_office_document_name(std::string_view lower) {
    // Expects a name already in lower case. docx is not in the list and gives false.
    for (std::string_view e : {".doc", ".rtf", ".odt", ".ppt", ".pptx", ".xls", ".xlsx"})
        if (lower.ends_with(e)) return true;
    return false;
}

namespace {

// Plain substring search without word boundaries, so layout also matches inside a longer word.
bool any_of_words(std::string_view hay, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (hay.find(w) != std::string_view::npos) return true;
    return false;
}

bool picture_name(std::string_view lower) {
    for (std::string_view e : {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"})
        if (lower.ends_with(e)) return true;
    return false;
}

}  // namespace

// Expects lower to be the lower-cased name. pages_today is not set here, and free_lane_decision
// reads it, so it has to be filled in between the two calls.
FreeLaneProfile classify_free_lane_material(std::string_view, std::string_view lower, std::uint64_t size,
                                            bool ignore_keywords) {
    FreeLaneProfile p;
    // Both ends count: 1 byte and exactly 10 MiB are eligible, an empty file is not. A PDF above
    // that is marked large_pdf instead.
    p.eligible = size >= 1 && size <= 10 * kMiB && (lower.ends_with(".pdf") || picture_name(lower));
    p.large_pdf = lower.ends_with(".pdf") && size > 10 * kMiB;
    // Set apart from the chain below, so a name with both 盖章 and 图纸 gets drawing_keyword and
    // watermark_keyword, but not contract_or_drawing_keyword.
    p.drawing_keyword = any_of_words(lower, {"图纸", "布局图", "layout", "dwg"});
    if (ignore_keywords) {
        p.watermark_keyword = true;
        return p;
    }
    // The first group that matches wins, so the order is the priority: 盖章合同 counts as watermark,
    // not as contract. A picture without a keyword falls through to the last branch and prefers
    // the free lane.
    if (any_of_words(lower, {"水印", "盖章", "工商", "调档", "工伤"})) {
        p.watermark_keyword = true;
    } else if (any_of_words(lower, {"合同", "协议", "图纸", "图纸目录", "布局图", "layout", "dwg"})) {
        p.contract_or_drawing_keyword = true;
    } else if (any_of_words(lower, {"报表", "财务", "审计"})) {
        p.financial_keyword = true;
    } else if (any_of_words(lower, {"证照", "营业执照", "证书", "许可证", "资质", "银行", "回单", "对账单", "流水",
                                    "完税", "缴费", "纳税", "社保", "工商", "内档", "调档"})) {
        p.prefer_free_lane = true;
    } else if (p.eligible && picture_name(lower)) {
        p.prefer_free_lane = true;
    }
    return p;
}

// With prefer_free_lane set, 800 pages today give Preferred, 801 to 1000 give Allowed and 1001
// gives OverDailyQuota. Large PDFs pass the first test even though they are not eligible.
FreeLaneDecision free_lane_decision(const FreeLaneProfile& p) {
    if (!p.eligible && !p.large_pdf) return FreeLaneDecision::NotEligible;
    if (p.pages_today < 801) return p.prefer_free_lane ? FreeLaneDecision::Preferred : FreeLaneDecision::Allowed;
    if (p.pages_today <= 1000) return FreeLaneDecision::Allowed;
    return FreeLaneDecision::OverDailyQuota;
}

// ---------------------------------------------------------------- the day ledger

namespace {

// One ledger for the process; mu guards date and pages together.
struct TextInDayLedger {
    std::mutex mu;
    std::string date;
    std::int64_t pages = 0;
};

// Allocated once and not freed, so it stays valid for code that runs while the process shuts down.
TextInDayLedger& ledger() {
    static auto* l = new TextInDayLedger;
    return *l;
}

}  // namespace

std::int64_t textin_pages_today() {
    std::lock_guard lock(ledger().mu);
    return ledger().pages;
}

// Adds to whichever day the ledger holds, so set_textin_day has to come first. Counts below 1 are
// ignored.
void add_textin_pages(std::int64_t count) {
    if (count < 1) return;
    std::lock_guard lock(ledger().mu);
    auto& l = ledger();
    // Tests the room left before adding, because signed overflow is undefined; the sum stops at
    // INT64_MAX.
    l.pages = l.pages > INT64_MAX - count ? INT64_MAX : l.pages + count;
}

std::string textin_ledger_day() {
    std::lock_guard lock(ledger().mu);
    return ledger().date;
}

void set_textin_day(std::string_view today, std::int64_t count) {
    std::lock_guard lock(ledger().mu);
    auto& l = ledger();
    // The first count for a day stands. If 7 was set and 4 were added, a second call for that day
    // with 7 leaves 11 instead of losing the 4.
    if (l.date == today) return;
    l.date = std::string(today);
    l.pages = count;
}

// ---------------------------------------------------------------- the provider breaker

std::string_view ocr_provider_name(OcrProvider p) {
    // Indexed by the OcrProvider values 0 to 4; a new provider needs an entry at its own index
    // here and in the table of credential keys.
    static constexpr std::string_view names[] = {"mineru", "paddle-vl", "ppocrv6", "textin", "local-box"};
    return names[static_cast<std::size_t>(p)];
}

std::string_view ocr_provider_credential_key(OcrProvider p) {
    static constexpr std::string_view keys[] = {"ocr.mineru", "ocr.paddle_vl", "ocr.paddle_vl", "ocr.textin_free",
                                                "ocr.local_box"};
    return keys[static_cast<std::size_t>(p)];
}

namespace {

// The two PaddleOCR engines share one credential key, so a refused key concerns both. The other
// providers have no sibling.
std::optional<OcrProvider> sibling_of(OcrProvider p) {
    if (p == OcrProvider::PaddleVl) return OcrProvider::Ppocrv6;
    if (p == OcrProvider::Ppocrv6) return OcrProvider::PaddleVl;
    return std::nullopt;
}

void log_breaker(std::string line) { base::append_diagnostic_log_line("[ocr-breaker] " + std::move(line)); }

}  // namespace

// A resolved or moved-from probe has a null breaker_ and does nothing here.
OcrBreakerProbe::~OcrBreakerProbe() {
    if (breaker_) breaker_->drop_probe(key_);
}

// Opened at second 0, an entry answers Open at 899 s and hands out the probe at 900 s. Setting
// probing under the lock makes later callers see Open until the probe is settled. Only open, close
// and drop_probe end that state, so whoever calls resolve must also call open or close, or the key
// stays held back without expiry.
OcrBreakerCheck OcrProviderBreaker::check(const OcrBreakerKey& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return OcrBreakerClosed{};
    if (!it->second.probing && now - it->second.opened_at >= std::chrono::seconds(900)) {
        it->second.probing = true;
        log_breaker("action=probe provider=" + std::string(ocr_provider_name(key.provider)));
        return OcrBreakerCheck(std::in_place_type<OcrBreakerProbe>, this, key);
    }
    return OcrBreakerOpen{it->second.reason, it->second.kind};
}

std::optional<OcrBreakerOpen> OcrProviderBreaker::lookup(const OcrBreakerKey& key,
                                                         std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Same test as in check, but probing is left alone, so merely looking does not use up the one
    // probe call.
    if (!it->second.probing && now - it->second.opened_at >= std::chrono::seconds(900)) return std::nullopt;
    return OcrBreakerOpen{it->second.reason, it->second.kind};
}

void OcrProviderBreaker::open(const OcrBreakerKey& key, OcrBreakerKind kind, std::string_view reason,
                              std::chrono::steady_clock::time_point now) {
    // Repaired to valid UTF-8 before the cut, so the 300 counts whole characters.
    Entry entry{std::string(core::prefix_scalars(core::to_valid_utf8_lossy(reason), 300)), now, kind, false};
    std::vector<OcrBreakerKey> keys{key};
    // A refused key also holds back the sibling engine; a spent quota holds back only the engine
    // that reported it.
    if (kind == OcrBreakerKind::Auth) {
        if (auto s = sibling_of(key.provider)) {
            OcrBreakerKey k = key;
            k.provider = *s;
            keys.push_back(k);
        }
    }
    std::lock_guard lock(mu_);
    // Both entries change under one lock, so no check can see one engine held back and the other
    // not.
    for (const auto& k : keys) {
        const bool fresh = !entries_.contains(k);
        // Overwriting restarts the 900 s and clears probing, which is how a failed probe puts the
        // hold back. Only a new entry is logged.
        entries_[k] = entry;
        if (fresh)
            log_breaker("action=open provider=" + std::string(ocr_provider_name(k.provider)) +
                        " kind=" + (kind == OcrBreakerKind::Auth ? "auth" : "quota"));
    }
}

void OcrProviderBreaker::close(const OcrBreakerKey& key) {
    std::lock_guard lock(mu_);
    if (entries_.erase(key) > 0) log_breaker("action=close provider=" + std::string(ocr_provider_name(key.provider)));
    if (auto s = sibling_of(key.provider)) {
        OcrBreakerKey k = key;
        k.provider = *s;
        auto it = entries_.find(k);
        // Success proves the shared key works, so the sibling's refused-key entry goes too. A
        // quota entry stays, as one engine's success says nothing about the other's quota.
        if (it != entries_.end() && it->second.kind == OcrBreakerKind::Auth) {
            entries_.erase(it);
            log_breaker("action=close provider=" + std::string(ocr_provider_name(k.provider)));
        }
    }
}

void OcrProviderBreaker::drop_probe(const OcrBreakerKey& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // An entry reopened since the probe was given out has probing false and is kept; only one
    // still waiting for its outcome is removed.
    if (it != entries_.end() && it->second.probing) {
        entries_.erase(it);
        log_breaker("action=close provider=" + std::string(ocr_provider_name(key.provider)) +
                    " reason=probe_inconclusive");
    }
}

OcrProviderBreaker& ocr_provider_breaker() {
    static auto* b = new OcrProviderBreaker;
    return *b;
}

// Builds class, credential key and original message, joined by colons. An engine name not listed
// gets the ocr.mineru key and is never classed as quota.
std::string classify_ocr_provider_error(std::string_view engine, std::string_view m) {
    std::string key = "ocr.mineru";
    if (engine == "paddle-vl" || engine == "ppocrv6") key = "ocr.paddle_vl";
    else if (engine == "textin-xparse-free") key = "ocr.textin_free";
    else if (engine == "local-box-paddle-vl") key = "ocr.local_box";
    auto has = [&](std::string_view n) { return m.find(n) != std::string_view::npos; };
    bool quota = false;
    if (engine == "paddle-vl" || engine == "ppocrv6") {
        // Signs of a passing fault veto the quota class unless 12001 is also there. So 403 with 额度
        // is quota, the same text with 频率 is not, and 额度 without 403 is not either.
        const bool transient = has("12002") || has("10010") || has("队列已满") || has("系统错误") || has("频率");
        if (!(transient && !has("12001")))
            quota = has("12001") || ((has("额度") || has("页数上限") || has("已用完")) && has("403"));
    } else if (engine == "mineru-precision") {
        quota = ascii_lower(m).find("insufficient balance") != std::string::npos;
    }
    return (quota ? "ocr_provider_quota_exhausted:" : "ocr_provider_error:") + key + ": " + std::string(m);
}

// Quota is tested before a refused key, so 提交任务 HTTP 403 with 额度 gives Quota, and without such
// words gives Auth. TextIn and the local box match no branch and open nothing.
std::optional<OcrBreakerKind> ocr_failure_breaker_kind(std::string_view engine, std::string_view m) {
    auto has = [&](std::string_view n) { return m.find(n) != std::string_view::npos; };
    // Text saying the same provider was already retried with backoff opens no quota breaker, but
    // can still open one for a refused key.
    if (!has("已在同一家退避重试") &&
        classify_ocr_provider_error(engine, m).starts_with("ocr_provider_quota_exhausted:"))
        return OcrBreakerKind::Quota;
    if (engine == "paddle-vl" || engine == "ppocrv6") {
        if (has("提交任务 HTTP 401") || has("提交任务 HTTP 403")) return OcrBreakerKind::Auth;
    } else if (engine == "mineru-precision") {
        if (has("申请上传 URL HTTP 401") || has("申请上传 URL HTTP 403")) return OcrBreakerKind::Auth;
        // The two codes count only beside the text of the upload URL step, so the same code from a
        // later step does not hold the provider back.
        if ((has("申请上传 URL") || has("解析上传 URL 响应")) && (has("A0202") || has("A0211")))
            return OcrBreakerKind::Auth;
    }
    return std::nullopt;
}

}  // namespace qm::ocr
