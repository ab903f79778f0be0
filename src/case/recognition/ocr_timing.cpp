// The timing log of one OCR attempt: how long the call waited at the gate,
// submitted, queued, processed and downloaded, from the progress states the
// call reports, and one "[ocr-timing]" line when it ends, however it ends.
#include <exception>
#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "case/recognition/recognition.h"

namespace qm::recognition {

namespace {

using Phase = OcrTimingPhases::Phase;
using Instant = OcrTimingPhases::Instant;

// A start later than the end, or equal to it, gives 0, because casting a negative difference to
// unsigned would wrap to a huge count. Fractions are cut off, so 1.9 ms counts as 1.
std::uint64_t ms_between(Instant from, Instant to) {
    if (to <= from) return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The first addition turns an empty total into a number, so a phase that ran for 0 ms prints "0"
// while one that never ran prints "unknown". The room left is compared before adding, since the
// sum itself could wrap.
void add_saturating(std::optional<std::uint64_t>& total, std::uint64_t ms) {
    const std::uint64_t held = total.value_or(0);
    total = held > std::numeric_limits<std::uint64_t>::max() - ms ? std::numeric_limits<std::uint64_t>::max()
                                                                  : held + ms;
}

// Download and None share the last return, but end_phase leaves before None can reach it. The
// reference points into p, so the caller holds p.mu while using it.
std::optional<std::uint64_t>& accumulator(OcrTimingPhases& p, Phase phase) {
    switch (phase) {
        case Phase::GateWait: return p.gate_wait_ms;
        case Phase::Submit: return p.submit_ms;
        case Phase::Queued: return p.queued_ms;
        case Phase::Processing: return p.processing_ms;
        case Phase::Download:
        case Phase::None: break;
    }
    return p.download_ms;
}

// Needs p.mu held. With no phase under way it adds nothing, so calling it again after "idle" or
// "accepted" counts no time twice.
void end_phase(OcrTimingPhases& p, Instant now) {
    if (p.current == Phase::None) return;
    add_saturating(accumulator(p, p.current), ms_between(p.current_since, now));
    p.current = Phase::None;
}

void enter_phase(OcrTimingPhases& p, Phase phase, Instant now) {
    // A repeated report keeps the first current_since. With "queued" at 0, 5 and 9 s and
    // "processing" at 12 s, the queued time is 12000 ms, added once.
    if (p.current == phase) return;
    // The old phase must be closed first, because end_phase reads the current and current_since
    // that the next two lines overwrite.
    end_phase(p, now);
    p.current = phase;
    p.current_since = now;
}

std::string figure(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("unknown"); }

}  // namespace

// The limit is measured from stage_start, which may lie well before this call. An empty now falls
// back to the steady clock, and the count of uncaught exceptions is kept for the destructor to
// compare with.
OcrTimingTrace::OcrTimingTrace(std::string backend, std::string source, Instant stage_start,
                               std::chrono::seconds limit, Now now)
    : backend_(std::move(backend)),
      source_(std::move(source)),
      stage_start_(stage_start),
      limit_(limit),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      unwinding_at_start_(std::uncaught_exceptions()),
      phases_(std::make_shared<OcrTimingPhases>()) {
    // Set in the body because started_ is declared before now_, so in the initialiser list it
    // would be initialised before the clock it calls.
    started_ = now_();
}

OcrTimingTrace::~OcrTimingTrace() {
    if (finished_) return;
    std::string_view outcome = "cancelled";
    // Compared with the count at construction, not with zero, so a trace created while another
    // exception is already unwinding does not count that one as its own failure. A new exception
    // also wins over the time limit.
    if (std::uncaught_exceptions() > unwinding_at_start_) {
        outcome = "failed";
    } else if (now_() - stage_start_ >= limit_) {
        outcome = "timeout";
    }
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    try {
        finish(outcome, false);
    } catch (...) {
        // A log line that cannot be made is lost; the drop goes on.
    }
}

void OcrTimingTrace::apply_progress(std::string_view state, std::optional<std::uint64_t> pages) {
    const Instant now = now_();
    // Filled under the lock and written after its release, so other users of the phases do not
    // wait for the log.
    std::optional<std::string> line;
    {
        OcrTimingPhases& p = *phases_;
        std::lock_guard<std::mutex> g(p.mu);
        // Notes that the call is still waiting and, from its first minute on,
        // logs at most one line per whole minute.
        auto still_waiting = [&] {
            p.waited_since_accepted = true;
            if (pages) p.engine_pages = *pages;
            const std::uint64_t waited = ms_between(started_, now);
            // At 59,999 ms nothing is logged. 60,000 and 119,999 ms both fall in minute 1 and
            // share one line, and 120,000 ms opens minute 2.
            if (waited < 60'000) return;
            const std::uint64_t minute = waited / 60'000;
            if (p.last_wait_minute == minute) return;
            p.last_wait_minute = minute;
            ++p.wait_lines;
            line = "[ocr-timing] still_waiting backend=" + backend_ + " state=" + std::string(state) +
                   " waited_ms=" + std::to_string(waited);
        };
        if (state == "idle") {
            // No new phase is opened, so the time until the next phase state goes into total_ms
            // but into no phase figure.
            end_phase(p, now);
        } else if (state == "chunk") {
            ++p.chunks;
        } else if (state == "retry") {
            ++p.retries;
        } else if (state == "accepted") {
            // Closes the submission, leaving current at None. The instant kept here and the
            // cleared flag let the first "queued" that follows claim the gap, afresh for each
            // acceptance.
            end_phase(p, now);
            p.accepted_at = now;
            p.waited_since_accepted = false;
        } else if (state == "gate_wait") {
            enter_phase(p, Phase::GateWait, now);
        } else if (state == "submitting") {
            enter_phase(p, Phase::Submit, now);
        } else if (state == "queued") {
            // Time between the engine's acceptance and its first queue report
            // counts as queued.
            if (p.current == Phase::None && !p.waited_since_accepted && p.accepted_at)
                add_saturating(p.queued_ms, ms_between(*p.accepted_at, now));
            // Must follow the gap check, which needs current still at None. Accepted at 2.0 s,
            // queued at 3.5 s and processing at 6.0 s gives 1500 + 2500 = 4000 ms queued.
            enter_phase(p, Phase::Queued, now);
            still_waiting();
        } else if (state == "processing" || state == "converting") {
            // Both states share one phase, so a change from one to the other does not restart its
            // clock.
            enter_phase(p, Phase::Processing, now);
            still_waiting();
        } else if (state == "downloading") {
            enter_phase(p, Phase::Download, now);
        }
    }
    if (line) base::append_diagnostic_log_line(std::move(*line));
}

void OcrTimingTrace::finish(std::string_view outcome, bool /*success*/, std::optional<std::uint64_t> pages) {
    if (finished_) return;
    // Set before the line is built, so if building or writing it throws, the destructor does not
    // try a second time.
    finished_ = true;
    const Instant now = now_();
    std::string line;
    {
        OcrTimingPhases& p = *phases_;
        std::lock_guard<std::mutex> g(p.mu);
        // The phase still under way is closed first, otherwise its time would be absent from the
        // figures below.
        end_phase(p, now);
        const std::string_view sha = core::trim_unicode_whitespace(source_);
        // A page count given by the caller wins over the one the engine reported. Only the first
        // eight characters of the trimmed source are logged.
        line = "[ocr-timing] backend=" + backend_ + " pages=" + figure(pages ? pages : p.engine_pages) +
               " gate_wait_ms=" + figure(p.gate_wait_ms) + " submit_ms=" + figure(p.submit_ms) +
               " queued_ms=" + figure(p.queued_ms) + " processing_ms=" + figure(p.processing_ms) +
               " download_ms=" + figure(p.download_ms) + " total_ms=" + std::to_string(ms_between(started_, now)) +
               " outcome=" + std::string(outcome) +
               " sha=" + (sha.empty() ? std::string("unknown") : std::string(core::prefix_scalars(sha, 8)));
        // One chunk is the plain case and is left out, while retries show from the first.
        if (p.chunks > 1) line += " chunks=" + std::to_string(p.chunks);
        if (p.retries >= 1) line += " retries=" + std::to_string(p.retries);
    }
    base::append_diagnostic_log_line(std::move(line));
}

}  // namespace qm::recognition
