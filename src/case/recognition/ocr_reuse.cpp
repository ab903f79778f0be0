// Reuse of earlier OCR results by their quality: a kept text answers for the
// whole chain only when it is good and comes from an engine that may stand
// for it; a doubtful text of a lane engine waits for TextIn's second look,
// and a text with missing pages is kept aside while the chain looks for a
// complete one.
#include "foundation/base/diagnostic_log.h"
#include "case/ocr/route_decision.h"
#include "case/ocr/text_cleanup.h"
#include "case/ocr_engines/ocr_engines.h"
#include "case/recognition/recognition_internal.h"

namespace qm::recognition {

namespace {

// These are the engines behind codes 1, 2 and 3, the range route_engine_request tests for itself,
// so a change to the set has to be made in both places.
bool is_lane_engine(LedgerEngine e) {
    return e == LedgerEngine::Mineru || e == LedgerEngine::PaddleVl || e == LedgerEngine::Ppocrv6;
}

bool chain_has(const std::vector<LedgerEngine>& chain, LedgerEngine e) {
    return std::find(chain.begin(), chain.end(), e) != chain.end();
}

// The order in which equal scores are settled: MinerU, PaddleOCR-VL,
// PP-OCRv6, the box, TextIn.
int tie_rank(LedgerEngine e) {
    // The lower rank wins a tie in pick_best_cached_engine; a value outside the enumerators gets 5
    // and loses to them all.
    switch (e) {
        case LedgerEngine::Mineru: return 0;
        case LedgerEngine::PaddleVl: return 1;
        case LedgerEngine::Ppocrv6: return 2;
        case LedgerEngine::LocalBox: return 3;
        case LedgerEngine::TextIn: return 4;
    }
    return 5;
}

}  // namespace

// Code 4 and any unknown code both end up as LocalBox, so this mapping can't be turned back into a
// code.
LedgerEngine ledger_engine_of(std::uint8_t code) {
    switch (code) {
        case 0: return LedgerEngine::TextIn;
        case 1: return LedgerEngine::PaddleVl;
        case 2: return LedgerEngine::Ppocrv6;
        case 3: return LedgerEngine::Mineru;
        default: return LedgerEngine::LocalBox;
    }
}

std::string_view ledger_engine_key(LedgerEngine engine) {
    switch (engine) {
        case LedgerEngine::Mineru: return "mineru";
        case LedgerEngine::PaddleVl: return "paddle-vl";
        case LedgerEngine::Ppocrv6: return "ppocrv6";
        case LedgerEngine::TextIn: return "textin";
        case LedgerEngine::LocalBox: return "local-box";
    }
    return "local-box";
}

// Quality and doubt are set independently: missing pages or doubtful lines make the quality
// "partial" even when the check flags the text, yet o.doubtful still carries the flag. "low" is
// therefore left for flagged texts with neither.
OcrRouteOutcome weigh_ocr_outcome(materials::OcrExecutionResult result, std::uint8_t code, std::size_t position,
                                  std::uint64_t timeout) {
    OcrRouteOutcome o;
    const ocr::OcrTextQuality q = ocr::assess_ocr_text_quality(result.text);
    o.score = q.score;
    o.doubtful = q.flagged;
    // A text with lines to check beside it is partly recognised.
    o.quality = !result.doubtful_lines.empty() || ocr_engines::ocr_text_coverage_state(result.text) == "partial" ? "partial"
                : q.flagged                                                   ? "low"
                                                                              : "qualified";
    o.code = code;
    o.position = position;
    o.timeout = timeout;
    // The move comes last because the score and the quality above are read from result.text.
    o.result = std::move(result);
    return o;
}

OcrRouteOutcome ocr_outcome_from_artifact(const materials::VerifiedOcrArtifact& artifact,
                                          const materials::OcrExecutionIdentity& identity, std::uint8_t code,
                                          std::size_t position, std::uint64_t timeout) {
    materials::OcrExecutionResult r;
    r.identity = identity;
    // The same identity fills both fields, so a kept text can't show a mismatch between them.
    r.expected_identity = identity;
    r.text = artifact.text;
    r.text_sha256 = artifact.text_sha256;
    r.doubtful_lines = artifact.doubtful_lines;
    r.verification_state = "verified";
    // False marks the text as already kept, so with_set_aside won't pass it on to be stored again.
    r.store_as_artifact = false;
    return weigh_ocr_outcome(std::move(r), code, position, timeout);
}

// The rules apply in order. Ppocrv6 in the chain admits only its own text; then mode 1 admits only
// Mineru and mode 0 only PaddleVl, if the chain has that engine. Otherwise any engine of the chain
// may answer, except that TextIn and LocalBox must come before the first lane engine.
bool cached_engine_kind_allowed(const std::vector<LedgerEngine>& chain, std::uint8_t mode, LedgerEngine engine) {
    if (chain_has(chain, LedgerEngine::Ppocrv6)) return engine == LedgerEngine::Ppocrv6;
    if (mode == 1 && chain_has(chain, LedgerEngine::Mineru)) return engine == LedgerEngine::Mineru;
    if (mode == 0 && chain_has(chain, LedgerEngine::PaddleVl)) return engine == LedgerEngine::PaddleVl;
    const bool follower = engine == LedgerEngine::TextIn || engine == LedgerEngine::LocalBox;
    for (LedgerEngine e : chain) {
        // The match is tested before the lane check, so TextIn passes in the chain TextIn, Mineru
        // but is refused at the first entry of Mineru, TextIn.
        if (e == engine) return true;
        if (follower && is_lane_engine(e)) return false;
    }
    return false;
}

// The result is an index into chain, not a route code. Only "qualified" texts compete, whatever
// the score of the others.
std::optional<std::size_t> pick_best_cached_engine(const std::vector<LedgerEngine>& chain,
                                                   const std::vector<std::optional<CachedOcrQuality>>& cached,
                                                   std::uint8_t mode) {
    std::optional<std::size_t> best;
    const std::size_t n = std::min(chain.size(), cached.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!cached[i] || cached[i]->quality != "qualified") continue;
        if (!cached_engine_kind_allowed(chain, mode, chain[i])) continue;
        if (best) {
            const auto& b = *cached[*best];
            if (cached[i]->score < b.score) continue;
            // Using >= keeps the earlier entry when the same engine appears twice with equal
            // scores. With TextIn and Mineru both at 1100, Mineru's rank 0 beats 4 and takes over;
            // at 1099 it has already lost on score.
            if (cached[i]->score == b.score && tie_rank(chain[i]) >= tie_rank(chain[*best])) continue;
        }
        best = i;
    }
    return best;
}

// Looks up each position before deciding, since a later text may beat an earlier good one. An
// error, an empty optional (run the chain) and an outcome (use it instead of the chain) are three
// separate results.
std::expected<std::optional<OcrRouteOutcome>, RecognitionError> OcrChainOutcomes::prescan(
    const std::vector<std::uint8_t>& route, std::uint8_t mode, std::string_view job_id, const Lookup& lookup) {
    const std::vector<std::uint64_t> timeouts = ocr::ocr_chain_timeouts(route);
    std::vector<LedgerEngine> chain;
    std::vector<std::optional<CachedOcrQuality>> found;
    std::string listed;
    for (std::size_t i = 0; i < route.size(); ++i) {
        chain.push_back(ledger_engine_of(route[i]));
        // The empty slot is added before the lookup so that found stays in step with chain when
        // nothing is kept at this position.
        found.emplace_back();
        auto kept = lookup(route[i], i, timeouts[i]);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (!*kept) continue;
        // Quality and score are copied here because the outcome itself is moved into cached_
        // below.
        found.back() = CachedOcrQuality{(*kept)->quality, (*kept)->score};
        if (!listed.empty()) listed += "|";
        listed += std::string(ledger_engine_key(chain.back())) + ":" + (*kept)->quality;
        // The key is the engine code, so a route naming one code twice keeps only the later
        // outcome.
        cached_.insert_or_assign(route[i], std::move(**kept));
    }
    if (cached_.empty()) return std::optional<OcrRouteOutcome>();
    const std::optional<std::size_t> best = pick_best_cached_engine(chain, found, mode);
    base::append_diagnostic_log_line(
        "[ocr-cache] action=prescan job=" + std::string(job_id) + " cached=" + listed + " decision=" +
        (best ? "short_circuit:" + std::string(ledger_engine_key(chain[*best])) : std::string("loop")));
    if (!best) return std::optional<OcrRouteOutcome>();
    // Only the winner leaves cached_; when the chain runs instead, its positions can still fetch
    // theirs through take_cached.
    return take_cached(route[*best]);
}

// Hands out each outcome once: the entry is erased, so a second call for the same code finds
// nothing.
std::optional<OcrRouteOutcome> OcrChainOutcomes::take_cached(std::uint8_t code) {
    auto it = cached_.find(code);
    if (it == cached_.end()) return std::nullopt;
    OcrRouteOutcome o = std::move(it->second);
    cached_.erase(it);
    return o;
}

// A complete kept text goes the same way as a fresh one and may still wait for a second look. A
// partial one never answers at once; the best is held for at_end, and on equal scores the earlier
// stays.
std::optional<OcrRouteOutcome> OcrChainOutcomes::reused(OcrRouteOutcome outcome) {
    if (outcome.quality != "partial") return produced(std::move(outcome));
    if (!partial_ || outcome.score > partial_->score) partial_ = std::move(outcome);
    return std::nullopt;
}

namespace {

// A fresh text the chain weighed and did not take goes with the answer, to
// be kept as well.
OcrRouteOutcome with_set_aside(OcrRouteOutcome answer, std::optional<OcrRouteOutcome> other) {
    if (other && other->result.store_as_artifact) answer.result.set_aside.push_back(std::move(other->result));
    return answer;
}

}  // namespace

std::optional<OcrRouteOutcome> OcrChainOutcomes::produced(OcrRouteOutcome outcome) {
    // The score is read before the call below, since the order in which arguments are evaluated is
    // not fixed and outcome is moved there.
    const std::int32_t score = outcome.score;
    const bool wants_look = ocr::wants_textin_second_look(outcome.code, second_look_, false, outcome.doubtful);
    auto answer = look_.offer(std::move(outcome), score, wants_look);
    // No answer means the text is now waiting in look_, to be settled by a later offer or by
    // at_end.
    if (!answer) return std::nullopt;
    return with_set_aside(std::move(*answer), look_.take_passed_over());
}

std::optional<OcrRouteOutcome> OcrChainOutcomes::at_end() {
    auto held = look_.take();
    if (held && partial_) {
        // The partial text needs a strictly higher score, so a tie goes to the waiting one. A
        // losing partial is not set aside, as it came in through reused.
        if (partial_->score > held->score) return with_set_aside(std::move(*partial_), std::move(held->value));
        return std::move(held->value);
    }
    if (held) return std::move(held->value);
    // The exchange leaves partial_ empty, which a plain move out of the optional would not. With
    // nothing held either, the chain ends without an answer.
    return std::exchange(partial_, std::nullopt);
}

}  // namespace qm::recognition
