// One OCR attempt of the recognition stage: one file, one engine. Checks the
// key against the engine, the upload limit, the free lane, the engine's key
// and its breaker; calls the engine; pauses a provider that said its quota
// is gone or refused the key.
#include <atomic>
#include <thread>

#include "foundation/core/channel.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/credentials/secret_lease.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/breaker.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/ocr_internal.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "case/ocr/text_cleanup.h"

namespace qm::ocr {

namespace fs = std::filesystem;
namespace oe = ocr_engines;

namespace {

// Turns an OCR request into cleaned, hashed text: an engine id is looked up in a fixed table, and
// the row found supplies the credential name, expected model, upload limit and breaker identity
// used along the way. ProductionOcrPort binds the grant, fills a context from the thread's current
// request scope and calls run_production_ocr_attempt, which gates the file, dispatches through
// call_engine and cleans the answer. Thread-local scopes carry the cancel token and request
// settings down the call stack, so they must be opened on the thread that makes the call. Failures
// travel as strings whose leading words, such as ocr_lane_busy, tell the kinds apart.
struct ProductionEngine {
    std::string_view engine;
    // Names the credential to look up and also appears in error texts built by err; the keyless
    // engines have one too, for those texts.
    std::string_view key;
    // Must equal the model_id of the compatibility key, or the attempt is refused before the file
    // is looked at.
    std::string_view model;
    // Largest upload in bytes; a file of exactly this size still passes.
    std::uint64_t limit;
    // Part of the breaker key, so it decides which engines share a pause.
    OcrProvider provider;
    // Selects the wording of a pause message and whether ocr_breaker_notice applies to the engine.
    OcrProviderKind kind;
    std::string_view connector;
};

constexpr std::uint64_t kMiB = 1'048'576;

// The engine ids are compared as literals in call_engine and in the attempt, so renaming one here
// means changing those branches too. The paddle-vl and ppocrv6 rows share one credential and one
// connector but have different providers, so their breaker keys differ even for the same
// credential stamp.
constexpr ProductionEngine kEngines[] = {
    {"mineru-precision", "ocr.mineru", "vlm", 200 * kMiB, OcrProvider::Mineru, OcrProviderKind::Mineru, "builtin.ocr-mineru"},
    {"paddle-vl", "ocr.paddle_vl", "PaddleOCR-VL-1.6", 50 * kMiB, OcrProvider::PaddleVl, OcrProviderKind::PaddleVl, "builtin.ocr-paddle-vl"},
    {"ppocrv6", "ocr.paddle_vl", "PP-OCRv6", 50 * kMiB, OcrProvider::Ppocrv6, OcrProviderKind::Ppocrv6, "builtin.ocr-paddle-vl"},
    {"textin-xparse-free", "ocr.textin_free", "xparse-agent-sync", 10 * kMiB, OcrProvider::TextIn,
     OcrProviderKind::TextInFree, "builtin.ocr-textin-free"},
    {"local-box-paddle-vl", "ocr.local_box", "PaddleOCR-VL-1.6", 200 * kMiB, OcrProvider::LocalBox,
     OcrProviderKind::LocalBox, "builtin.ocr-local-box"},
};

// The pointer refers into the static table, so it stays valid and nobody owns it; an unknown id
// gives null, which callers must test.
const ProductionEngine* production_engine(std::string_view id) {
    for (const auto& e : kEngines)
        if (e.engine == id) return &e;
    return nullptr;
}

// Puts the credential name into the class prefix: err("ocr.mineru", "timeout") gives
// "ocr_provider_error:ocr.mineru: timeout".
std::string err(std::string_view key, std::string_view text) {
    return "ocr_provider_error:" + std::string(key) + ": " + std::string(text);
}

// The engine call itself, by engine; texts come back as the clients give them.
std::expected<RecognisedText, std::string> call_engine(const ProductionEngine& e, const fs::path& path,
                                                    std::string_view secret, const ProductionOcrContext& ctx,
                                                    const OcrEngineCalls& calls) {
    if (e.engine == "mineru-precision") return calls.mineru(path, secret, ctx.time_budget_s, ctx.progress);
    if (e.engine == "ppocrv6") return calls.ppocrv6(path, secret, ctx.time_budget_s, ctx.progress);
    if (e.engine == "paddle-vl") {
        // A failed size reading is passed on as 0 instead of ending the call here.
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        // The attempt makes this same plan test when it waives the upload limit, so the two must
        // stay in step: a file let through because it has a plan has to be sent in chunks here.
        if (auto plan = paddle_chunk_plan(path, ec ? 0 : size, calls.pdf.page_count))
            return chunked_engine_call(path, *plan, "paddle-vl", calls.pdf, [&](const fs::path& p) {
                // Every chunk call is handed the whole ctx.time_budget_s, not a share of it.
                return calls.paddle_vl(p, secret, ctx.has_fallback, ctx.queue_wait_limit_s, ctx.time_budget_s,
                                       ctx.progress);
            });
        // Without a plan the file goes up whole, having passed the upload limit in the attempt.
        return calls.paddle_vl(path, secret, ctx.has_fallback, ctx.queue_wait_limit_s, ctx.time_budget_s, ctx.progress);
    }
    if (e.engine == "textin-xparse-free") {
        oe::report_ocr_stage(ctx.progress, "gate_wait");
        // The answer is one of three alternatives: text, a busy lane or a failure. A busy lane
        // gets its own ocr_lane_busy prefix, which the attempt passes on unwrapped so that it can
        // be told from a provider fault.
        auto r = calls.textin(path, ctx.wait_for_lane, ctx.free_lane_second_flag);
        oe::report_ocr_stage(ctx.progress, "idle");
        if (auto* t = std::get_if<oe::TextInText>(&r)) return t->text;
        if (std::holds_alternative<oe::TextInLaneBusy>(r))
            return std::unexpected(std::string(
                "ocr_lane_busy: TextIn 免费通道单车道被前一份材料占用，本份未发起调用、直接改走后续 provider"));
        return std::unexpected(std::get<oe::TextInFailure>(r).message);
    }
    // Reached by the one table row not matched above, local-box-paddle-vl. The endpoint stays
    // empty when there is no settings loader or the settings name none, and the gateway call is
    // made all the same.
    std::string endpoint;
    if (calls.load_settings)
        if (auto s = local_ocr_endpoint_from_settings(calls.load_settings())) endpoint = *s;
    return calls.local_gateway(endpoint, path, ctx.time_budget_s, ctx.progress);
}

}  // namespace

// Gives an empty view for an unknown engine. The grant builders rely on this: an empty connector
// id makes new_ocr_execution_grant refuse the grant.
std::string_view ocr_engine_connector_id(std::string_view engine_id) {
    const ProductionEngine* e = production_engine(engine_id);
    return e ? e->connector : std::string_view();
}

// Empty for an unknown engine, which resolve_verified_ocr_activation reports as no activation
// instead of an error.
std::string_view ocr_engine_credential_key(std::string_view engine_id) {
    const ProductionEngine* e = production_engine(engine_id);
    return e ? e->key : std::string_view();
}

// Validates a filled grant and hands it back unchanged. The compatibility key is judged first, so
// its own error text wins over the incomplete-binding one. Fields holding nothing but whitespace
// count as missing, and zero attempts or uses are refused. Expiry is not judged here;
// check_ocr_execution_grant compares it with the clock.
std::expected<OcrExecutionGrant, std::string> new_ocr_execution_grant(OcrExecutionGrant grant) {
    if (auto v = validate_ocr_compatibility_key(grant.key); !v) return std::unexpected(std::move(v.error()));
    for (const std::string* text : {&grant.grant_id, &grant.run_id, &grant.data_space_id, &grant.binding,
                                    &grant.connector_id, &grant.engine_id, &grant.effect})
        if (core::trim_unicode_whitespace(*text).empty())
            return std::unexpected(std::string("OCR execution grant binding 不完整"));
    if (grant.attempts == 0 || grant.uses == 0)
        return std::unexpected(std::string("OCR execution grant binding 不完整"));
    return grant;
}

// Builds a single-use grant with a fresh id on each call and passes it through
// new_ocr_execution_grant, so a blank argument or unknown engine comes back as an error.
std::expected<OcrExecutionGrant, std::string> build_ocr_execution_grant(std::string_view run_id,
                                                                        std::string_view data_space_id,
                                                                        std::string_view binding,
                                                                        const materials::OcrExecutionIdentity& key,
                                                                        core::SystemTime now) {
    OcrExecutionGrant g;
    g.grant_id = core::new_uuid_v4();
    // Lower-cased so that the same run id written in different case gives one form.
    g.run_id = core::ascii_lower(run_id);
    g.data_space_id = std::string(data_space_id);
    g.binding = std::string(binding);
    g.connector_id = std::string(ocr_engine_connector_id(key.engine_id));
    g.engine_id = key.engine_id;
    g.effect = "reextract_document";
    g.key = key;
    g.attempts = 1;
    g.uses = 1;
    // Thirty minutes, end excluded: a grant made at 12:00:00 still passes the check at 12:29:59
    // and is refused at 12:30:00.
    g.expires_at = now + std::chrono::seconds(1800);
    return new_ocr_execution_grant(std::move(g));
}

// Compares a grant with the content and engine identity at the moment of use. The binding must
// equal the content's run_ref, the data spaces must agree, and the whole compatibility key must be
// unchanged, so a different model under the same engine also fails. Every failed condition returns
// the same mismatch text, without saying which one it was.
std::expected<void, std::string> check_ocr_execution_grant(const OcrExecutionGrant& grant,
                                                           const OcrGrantContent& content,
                                                           const materials::OcrExecutionIdentity& current,
                                                           core::SystemTime now) {
    auto blank = [](const std::string& t) { return core::trim_unicode_whitespace(t).empty(); };
    const bool ok = !blank(grant.grant_id) && !blank(grant.run_id) && !blank(grant.effect) &&
                    !blank(grant.connector_id) && grant.attempts != 0 && grant.uses != 0 && !blank(content.run_ref) &&
                    !blank(content.data_space_id) && !blank(content.document_id) &&
                    !blank(content.document_link_id) && grant.data_space_id == content.data_space_id &&
                    grant.binding == content.run_ref && grant.engine_id == current.engine_id && grant.key == current &&
                    now < grant.expires_at;
    if (ok) return {};
    return std::unexpected(std::string(kOcrGrantMismatch));
}

// Tells whether an engine is paused without starting an attempt. It asks lookup, not check,
// because check can hand out a probe that the caller would have to resolve. Engines other than the
// three keyed ones give no notice.
std::optional<std::string> ocr_breaker_notice(std::string_view engine_id, const OcrKeyStamp& stamp,
                                              std::chrono::steady_clock::time_point now,
                                              OcrProviderBreaker* breaker) {
    const ProductionEngine* e = production_engine(engine_id);
    if (!e || (e->kind != OcrProviderKind::Mineru && e->kind != OcrProviderKind::PaddleVl &&
               e->kind != OcrProviderKind::Ppocrv6))
        return std::nullopt;
    // Built from the same four parts as the key in run_production_ocr_attempt; if the two
    // differed, a pause recorded there would not be found here. A replaced or newly verified
    // credential changes the stamp and so starts with a different key.
    const OcrBreakerKey key{stamp.handle, stamp.revision, stamp.verified_at, e->provider};
    auto open = (breaker ? *breaker : ocr_provider_breaker()).lookup(key, now);
    if (!open) return std::nullopt;
    return ocr_provider_pause_message(
        e->kind, open->kind == OcrBreakerKind::Quota ? OcrPauseKind::QuotaExhausted : OcrPauseKind::CredentialRefused,
        open->reason);
}

// Three outcomes: an error when the stamp cannot be read, an empty optional when there is no ready
// activation, and otherwise the stamp. Callers must test both the expected and the optional inside
// it. A supplied credential_stamp callback takes the place of the default lookup.
std::expected<std::optional<OcrKeyStamp>, std::string> resolve_verified_ocr_activation(std::string_view engine_id,
                                                                                      const OcrEngineCalls& calls) {
    const std::string_view key = ocr_engine_credential_key(engine_id);
    if (key.empty()) return std::optional<OcrKeyStamp>();
    auto stamp = calls.credential_stamp ? calls.credential_stamp(key) : ready_ocr_key_stamp(key);
    if (!stamp) return std::unexpected("ocr_provider_unavailable: " + stamp.error());
    return stamp;
}

// The same outcomes for callers without an OcrEngineCalls; it goes straight to
// ready_ocr_key_stamp.
std::expected<std::optional<OcrKeyStamp>, std::string> resolve_verified_ocr_activation(std::string_view engine_id) {
    const std::string_view key = ocr_engine_credential_key(engine_id);
    if (key.empty()) return std::optional<OcrKeyStamp>();
    auto stamp = ready_ocr_key_stamp(key);
    if (!stamp) return std::unexpected("ocr_provider_unavailable: " + stamp.error());
    return stamp;
}

// The gates run from cheap to costly: identity, upload size, then for keyed engines the
// activation, breaker and secret, and last the engine call. A refusal at any gate means the engine
// is not called.
std::expected<OcrArtifactText, std::string> run_production_ocr_attempt(const ProductionOcrContext& ctx,
                                                                       const fs::path& path,
                                                                       const materials::OcrExecutionIdentity& key,
                                                                       const OcrEngineCalls& calls) {
    // Must live for the whole attempt: the engine clients take no cancel token as an argument, and
    // code on this thread can reach it through EngineCallCancelScope::current().
    const EngineCallCancelScope cancel_scope(ctx.cancel);
    const ProductionEngine* e = production_engine(ctx.engine);
    // Text from one engine or model must not be stored under the identity of another, so both have
    // to match the table row.
    if (!e || key.engine_id != e->engine || key.model_id != e->model)
        return std::unexpected(std::string("ocr_provider_error: OCR provider 与 compatibility 不匹配"));
    std::error_code ec;
    std::uint64_t size = fs::file_size(path, ec);
    // An unreadable size is not an error yet; the second reading below reports it unless the file
    // is exempt.
    if (ec) size = 0;
    bool exempt = false;
    // A PDF that will be sent in chunks is not held to the limit for a single upload.
    if (e->engine == "paddle-vl" && paddle_chunk_plan(path, size, calls.pdf.page_count)) exempt = true;
    // Large PDFs may pass on the free lane, other files may not: a 30 MiB PDF goes on to the
    // client, a 30 MiB image is refused against the 10 MiB limit.
    if (e->engine == "textin-xparse-free" && is_pdf_path(path) && size > 10 * kMiB) exempt = true;
    if (!exempt) {
        std::error_code ec2;
        const auto again = fs::file_size(path, ec2);
        if (ec2)
            return std::unexpected("ocr_provider_error: 无法读取文件信息: " + ec2.message() + " (os error " +
                                   std::to_string(ec2.value()) + ")");
        // A 60 MiB file for ppocrv6 is refused with "60.0MB" against "50MB", the limit divided
        // back by kMiB.
        if (again > e->limit)
            return std::unexpected(err(e->key, "文件 " + mib_one_decimal(again) + "MB 超过 " + std::string(e->engine) +
                                                   " 本地上传上限 " + std::to_string(e->limit / kMiB) + "MB"));
    }

    // Turns an engine's answer into the artifact, for keyed and keyless engines alike. Text that
    // is blank after the clean-up is an error, even if the raw answer was not.
    auto shape = [&](RecognisedText read) -> std::expected<OcrArtifactText, std::string> {
        std::string cleaned = sanitize_ocr_markdown(read.text);
        if (core::trim(cleaned).empty()) return std::unexpected(err(e->key, "OCR 返回正文为空"));
        OcrArtifactText a;
        // Hashed after the clean-up, so the digest matches the text that is kept and not the
        // engine's raw answer.
        a.text_sha256 = core::sha256_hex(cleaned);
        // The doubtful lines are placed against the cleaned text, since the clean-up may shift
        // positions; this must come before the text is moved out below.
        a.doubtful = materials::place_doubtful_lines(cleaned, std::move(read.doubtful));
        a.text = std::move(cleaned);
        return a;
    };

    // Keyless engines: the free lane and the user's own box.
    if (e->engine == "textin-xparse-free" || e->engine == "local-box-paddle-vl") {
        auto r = call_engine(*e, path, {}, ctx, calls);
        if (!r) {
            // Errors that already carry one of these classes pass unchanged. Anything else is
            // wrapped by err, so a plain "timeout" from the free lane becomes
            // "ocr_provider_error:ocr.textin_free: timeout".
            for (std::string_view kept : {"ocr_deterministic_reject", "ocr_provider_unavailable", "ocr_quota_exhausted",
                                          "ocr_lane_busy"})
                if (r.error().starts_with(kept)) return std::unexpected(r.error());
            return std::unexpected(err(e->key, r.error()));
        }
        return shape(std::move(*r));
    }

    // Keyed engines: a ready key, its breaker, then the call.
    auto stamp = resolve_verified_ocr_activation(e->engine, calls);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    // The lookup worked but found no ready activation, which is a different case from the lookup
    // error above.
    if (!*stamp) return std::unexpected("ocr_provider_unavailable: " + std::string(e->key) + " 未配置当前 verified activation");
    const OcrBreakerKey breaker_key{(*stamp)->handle, (*stamp)->revision, (*stamp)->verified_at, e->provider};
    OcrProviderBreaker& breaker = calls.breaker ? *calls.breaker : ocr_provider_breaker();
    // One clock reading serves both the breaker check and a later open, so a pause is recorded
    // with the time from before the engine call.
    const auto now = calls.now ? calls.now() : std::chrono::steady_clock::now();
    std::optional<OcrBreakerProbe> probe;
    {
        // Three results: open ends the attempt with the pause message, a probe is kept so the
        // outcome can be reported on it, and anything else lets the call go ahead.
        auto check = breaker.check(breaker_key, now);
        if (auto* open = std::get_if<OcrBreakerOpen>(&check))
            return std::unexpected(ocr_provider_pause_message(
                e->kind, open->kind == OcrBreakerKind::Quota ? OcrPauseKind::QuotaExhausted : OcrPauseKind::CredentialRefused,
                open->reason));
        if (auto* p = std::get_if<OcrBreakerProbe>(&check)) probe.emplace(std::move(*p));
    }
    // Fetched after the breaker check, so a paused provider does not bring the key into memory.
    auto secret = calls.resolve_secret(OcrCredentialSource{std::string(e->key), {}, ctx.run_id});
    if (!secret) {
        // The consuming check's own sentence, without a class.
        if (secret.error().code == kSecretNotUtf8)
            return std::unexpected(std::string("OCR credential material 不是有效 UTF-8"));
        return std::unexpected("ocr_provider_unavailable: " + secret.error().message);
    }
    auto r = call_engine(*e, path, *secret, ctx, calls);
    // The key leaves memory before anything else happens; a failure text
    // that echoes it is masked first.
    std::optional<std::string> masked;
    if (!r) masked = mask_secret(r.error(), *secret);
    credentials::wipe_secret_string(*secret);
    if (r) {
        // A successful call closes the breaker before the text is shaped, so an answer that turns
        // out blank fails the attempt without counting against the provider.
        breaker.close(breaker_key);
        if (probe) probe->resolve();
        return shape(std::move(*r));
    }
    const std::string message = std::move(*masked);
    // Only failures that ocr_failure_breaker_kind recognises open the breaker and resolve the
    // probe; other failures leave the breaker as it was. The message stored as the reason is the
    // masked one, because later pause messages show it again.
    if (auto kind = ocr_failure_breaker_kind(e->engine, message)) {
        breaker.open(breaker_key, *kind, message, now);
        if (probe) probe->resolve();
    }
    return std::unexpected(classify_ocr_provider_error(e->engine, message));
}

namespace {
// Points to the token of the innermost scope on this thread, or null outside any scope. Work moved
// to another thread does not see it.
thread_local const core::CancelToken* current_engine_call_cancel = nullptr;
}  // namespace

// Remembers the enclosing scope before replacing it, so scopes can nest. The thread-local points
// at this object's own member, so the object must stay in place and be destroyed on the same
// thread, in reverse order of opening.
EngineCallCancelScope::EngineCallCancelScope(core::CancelToken token)
    : token_(std::move(token)), outer_(current_engine_call_cancel) {
    current_engine_call_cancel = &token_;
}

EngineCallCancelScope::~EngineCallCancelScope() { current_engine_call_cancel = outer_; }

// Outside any scope it gives a token that never cancels, so callers need no null test.
core::CancelToken EngineCallCancelScope::current() {
    return current_engine_call_cancel ? *current_engine_call_cancel : core::CancelToken::never();
}

namespace {
// Works like the cancel pointer: one per thread, naming the innermost open request scope.
thread_local const OcrEngineRequest* current_engine_request = nullptr;
}  // namespace

// Follows the same nesting rule as EngineCallCancelScope: open and close on one thread, innermost
// closed first.
OcrEngineRequestScope::OcrEngineRequestScope(OcrEngineRequest request)
    : request_(request), outer_(current_engine_request) {
    current_engine_request = &request_;
}

OcrEngineRequestScope::~OcrEngineRequestScope() { current_engine_request = outer_; }

// Returns a copy, which stays usable after the scope ends; an empty result means no scope is open
// on this thread.
std::optional<OcrEngineRequest> OcrEngineRequestScope::current() {
    if (!current_engine_request) return std::nullopt;
    return *current_engine_request;
}

ProductionOcrPort::ProductionOcrPort(OcrEngineCalls calls) : calls_(std::move(calls)) {}

std::expected<materials::OcrExecutionResult, std::string> ProductionOcrPort::run_ocr(
    const fs::path& source_path, std::string_view file_name, const materials::OcrExecutionIdentity& identity,
    const materials::OcrExecutionGrant& grant, const core::CancelToken& cancel) {
    // With no progress callback the relay thread is not started. The file name is passed along but
    // the callee leaves it unused.
    return run_ocr_with_progress(source_path, file_name, identity, grant, cancel, nullptr);
}

// Runs one attempt and reports stages while it goes on. The progress callback is called from the
// relay thread, not the caller's, so it must tolerate that; the thread is joined before this
// returns, so no call arrives afterwards.
std::expected<materials::OcrExecutionResult, std::string> ProductionOcrPort::run_ocr_with_progress(
    const fs::path& source_path, std::string_view, const materials::OcrExecutionIdentity& identity,
    const materials::OcrExecutionGrant& grant, const core::CancelToken& cancel, const Progress& progress) {
    // The issuer's grant, bound in full to this engine and key before
    // anything else runs.
    OcrExecutionGrant full;
    // A new id for this execution; the remaining fields come from the issuer's grant and the
    // identity.
    full.grant_id = core::new_uuid_v4();
    full.run_id = core::ascii_lower(grant.run_id);
    full.data_space_id = grant.data_space_id;
    full.binding = grant.content_version_id;
    // Empty for an engine not in the table, which makes the validation below refuse the run.
    full.connector_id = std::string(ocr_engine_connector_id(identity.engine_id));
    full.engine_id = identity.engine_id;
    full.effect = grant.capability;
    full.key = identity;
    full.attempts = 1;
    full.uses = 1;
    full.expires_at = grant.expires_at;
    if (auto checked = new_ocr_execution_grant(std::move(full)); !checked) return std::unexpected(checked.error());

    ProductionOcrContext ctx;
    ctx.engine = identity.engine_id;
    ctx.run_id = grant.run_id;
    ctx.cancel = cancel;
    // The port's interface has no room for these settings, so they come from the scope opened by
    // the caller. Without one, the context keeps its defaults.
    if (auto request = OcrEngineRequestScope::current()) {
        ctx.time_budget_s = request->time_budget_s;
        ctx.has_fallback = request->later_engine_remains;
        // With no other engine to turn to, the run waits for the free lane instead of giving up
        // when it is busy.
        ctx.wait_for_lane = request->only_engine;
        ctx.free_lane_second_flag = !request->cloud_after_textin;
    }
    // The engine's updates are handed on from a thread of their own, as they come.
    std::optional<std::thread> relay;
    // Read by the relay and set by this thread. It is captured by reference, as is progress, which
    // holds because the join comes before either goes out of scope.
    std::atomic<bool> ended{false};
    if (progress) {
        auto [sender, receiver] = core::make_channel<oe::OcrStageUpdate>();
        ctx.progress = std::move(sender);
        relay.emplace([receiver = std::move(receiver), &progress, &ended] {
            auto hand_on = [&](const oe::OcrStageUpdate& u) {
                std::optional<std::uint64_t> pages;
                // A missing or negative total is passed on as no page count, since the cast would
                // turn -1 into a huge number; a total of 12 arrives as 12.
                if (u.total && *u.total >= 0) pages = std::uint64_t(*u.total);
                progress(u.stage, pages);
            };
            while (!ended.load()) {
                // The wait is cut into 50 ms slices so the loop notices the ended flag even if
                // some copy of the sender is still alive and the channel does not close. A timeout
                // just goes round again.
                auto u = receiver.recv(core::CancelToken::never(),
                                       std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
                if (u) hand_on(*u);
                else if (u.error() == core::WaitError::Closed) return;
            }
            while (auto u = receiver.try_recv()) hand_on(*u);
        });
    }
    auto a = run_production_ocr_attempt(ctx, source_path, identity, calls_);
    if (relay) {
        // The order matters: dropping this sender lets the channel close, the flag ends the loop
        // if it does not, and the join waits while updates still queued are handed on.
        ctx.progress.reset();
        ended = true;
        relay->join();
    }
    if (!a) return std::unexpected(a.error());
    materials::OcrExecutionResult out;
    out.identity = identity;
    // The attempt has already matched engine and model against this identity, so both fields carry
    // the same value.
    out.expected_identity = identity;
    out.text = std::move(a->text);
    out.text_sha256 = std::move(a->text_sha256);
    out.verification_state = "verified";
    out.doubtful_lines = std::move(a->doubtful);
    // A text with lines to check is partly recognised.
    out.coverage_state = out.doubtful_lines.empty() ? std::string(oe::ocr_text_coverage_state(out.text)) : std::string("partial");
    out.store_as_artifact = true;
    return out;
}

}  // namespace qm::ocr
