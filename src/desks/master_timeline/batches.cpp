/*
 * Sizes model requests, sorts failures by their text, runs a stage's batches on the shared pool
 * and saves or restores its progress. Workers only compute an outcome and put it in a locked
 * inbox; the calling thread takes outcomes out, passes them to the callback and starts the next
 * batch. The checkpoint functions are a pair: one writes the fingerprint, batch numbers and
 * answers that the other checks before reuse, so their key names must change together.
 */
#include "desks/master_timeline/batches.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"

namespace qm::master_timeline {

namespace {

// Saturates at the largest value, because a wrapped sum would make a huge text look small.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    // Dividing first detects the overflow before it happens; the test for zero protects the
    // division.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Matched as substrings of a lowercased message, so Latin entries here and in kPassingWords must
// be lower case.
constexpr std::string_view kFinalWords[] = {
    "401", "403", "429", "rate limit", "限流", "请求过于频繁", "unauthorized", "unauthenticated", "forbidden",
    "invalid api key", "invalid_api_key", "api key", "api_key", "apikey", "credential", "authentication",
    "permission denied", "quota", "insufficient balance", "insufficient funds", "billing", "额度", "余额不足",
    "积分不足", "欠费", "鉴权", "凭据", "密钥", "未配置", "无权限"};
constexpr std::string_view kPassingWords[] = {
    "timeout", "timed out", "超时", "network", "网络", "connection reset", "connection refused",
    "connection aborted", "connection closed", "连接失败", "连接被拒绝", "连接重置", "连接断开", "broken pipe",
    "econnreset", "econnrefused", "dns", "temporary failure in name resolution", "408", "504"};

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
    std::uint64_t above = 0, other = 0;
    for (const auto& step : core::Utf8Scalars(text)) {
        if (step.scalar > 127) ++above;
        else ++other;
    }
    // Adding 2 before / 3 and 3 before / 4 rounds up. For "第1条 ab", above is 2 and other is 4,
    // giving 2 + 3 = 5.
    return sat_add(sat_add(other, 2) / 3, sat_add(sat_mul(above, 5), 3) / 4);
}

std::uint64_t estimate_json_string(std::string_view text) {
    // Non-ASCII characters stay unescaped, so they are counted as themselves, and replace keeps
    // invalid UTF-8 from throwing.
    return estimate_tokens(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::uint64_t input_budget(std::uint64_t c, std::uint64_t m) {
    // The margin is 512 for small windows, then 1/32 of the window up to 4096. With c = 128000 and
    // m = 32000 it is 4000, leaving 92000.
    const std::uint64_t margin = c < 16416 ? 512 : std::min<std::uint64_t>(c / 32, 4096);
    const std::uint64_t room = c > m ? c - m : 0;
    return room > margin ? room - margin : 0;
}

std::uint64_t output_budget(std::uint64_t m) {
    // Holds back a sixteenth, within 128 to 512: 8192 gives 7680, while 128 or less gives 0.
    const std::uint64_t reserve = std::clamp<std::uint64_t>(m / 16, 128, 512);
    return m > reserve ? m - reserve : 0;
}

std::uint64_t max_output_for_window(std::uint64_t window) {
    // A quarter of the window, raised to 8192 but never above half the window or 65536. A window
    // of 8000 gives 4000, and 128000 gives 32000.
    return std::min<std::uint64_t>({std::max<std::uint64_t>(window / 4, 8192), std::max<std::uint64_t>(window / 2, 1),
                                    65536});
}

bool is_transient_failure(std::string_view message) {
    const std::string lower = core::ascii_lower(message);
    // Final words go first, so a message with both "403" and "timeout" is not retried. A message
    // matching neither list also counts as final.
    for (auto w : kFinalWords)
        if (lower.find(w) != std::string::npos) return false;
    for (auto w : kPassingWords)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

std::string redo_instruction(std::string_view noun, std::string_view verb, const std::vector<std::string>& ids) {
    // Without ids the request points the model to the validation error instead of a list.
    if (ids.empty()) return "请按上面的校验错误原文" + std::string(verb);
    std::string out = "请就下列" + std::string(noun) + std::string(verb) + "：[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
    return out + "]";
}

void run_batch_stream(std::size_t limit, const std::vector<std::size_t>& pending,
                      std::function<BatchOutcome(std::size_t)> run_batch,
                      const std::function<bool(std::size_t, BatchOutcome)>& finished) {
    struct Inbox {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<std::size_t, BatchOutcome>> done;
    };
    // Shared ownership is needed because an early return leaves workers running that still use the
    // inbox and the body. Whatever run_batch itself refers to must outlive them as well.
    auto inbox = std::make_shared<Inbox>();
    auto body = std::make_shared<std::function<BatchOutcome(std::size_t)>>(std::move(run_batch));
    std::size_t next = 0, running = 0;
    // Runs only on the calling thread, so next and running need no lock.
    const auto start = [&] {
        const std::size_t batch = pending[next++];
        ++running;
        core::WorkerPool::shared().spawn([inbox, body, batch] {
            // The batch runs outside the lock, so batches overlap. Each started batch must deliver
            // one outcome, as the loop below waits until running is zero.
            BatchOutcome outcome = (*body)(batch);
            std::lock_guard g(inbox->mu);
            inbox->done.emplace_back(batch, std::move(outcome));
            inbox->cv.notify_all();
        });
    };
    while (next < pending.size() && running < std::max<std::size_t>(limit, 1)) start();
    while (running > 0) {
        std::unique_lock lk(inbox->mu);
        inbox->cv.wait(lk, [&] { return !inbox->done.empty(); });
        auto [batch, outcome] = std::move(inbox->done.front());
        inbox->done.pop_front();
        // Released before the callback, so workers can deliver while finished is busy.
        lk.unlock();
        --running;
        if (!finished(batch, std::move(outcome))) return;
        // One start for each finished batch keeps the number in flight at or below the limit.
        if (next < pending.size()) start();
    }
}

std::string fill_progress(std::string_view tpl, std::size_t done, std::size_t total) {
    std::string out(tpl);
    // The first {} takes done and the second total: "{}/{}" with 2 and 5 becomes "2/5". Missing
    // placeholders are tolerated.
    for (std::size_t value : {done, total}) {
        const auto at = out.find("{}");
        if (at == std::string::npos) break;
        out.replace(at, 2, std::to_string(value));
    }
    return out;
}

Json stage_checkpoint(std::string_view fingerprint, const std::vector<std::optional<Json>>& slots,
                      std::string_view answer_key, std::string_view progress_template,
                      const std::optional<Json>& title) {
    Json done = Json::array();
    std::size_t filled = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        ++filled;
        // The batch number is stored because empty slots are skipped: with slots 0 and 2 of 3
        // filled, the second entry is batch 2 and progress counts 2 of 3.
        done.push_back(Json{{"batch", i}, {std::string(answer_key), *slots[i]}});
    }
    Json out{{"fingerprint", fingerprint}, {"done", std::move(done)}};
    if (answer_key == "items") out["title"] = title ? *title : Json(nullptr);
    out["progress"] = fill_progress(progress_template, filled, slots.size());
    return out;
}

RestoredSlots restore_checkpoint(const std::optional<Json>& stored, std::string_view fingerprint,
                                 std::size_t batch_count, std::string_view answer_key,
                                 const std::function<bool(std::size_t, const Json&)>& valid) {
    RestoredSlots out;
    out.slots.assign(batch_count, std::nullopt);
    if (!stored || !stored->is_object()) return out;
    const auto fp = stored->find("fingerprint");
    // A different fingerprint discards the whole checkpoint, leaving all slots empty.
    if (fp == stored->end() || !fp->is_string() || fp->get<std::string>() != fingerprint) return out;
    const auto done = stored->find("done");
    if (done == stored->end() || !done->is_array()) return out;
    for (const auto& element : *done) {
        if (!element.is_object()) continue;
        const auto b = element.find("batch");
        // Negative numbers are dropped before the cast, which would turn them into huge indexes.
        if (b == element.end() || !b->is_number_integer() || b->get<std::int64_t>() < 0) continue;
        const auto index = static_cast<std::size_t>(b->get<std::int64_t>());
        // The first accepted answer for a batch wins; a refused one leaves the slot open for a
        // later duplicate.
        if (index >= batch_count || out.slots[index]) continue;
        const auto answer = element.find(std::string(answer_key));
        if (answer == element.end() || !answer->is_array() || !valid(index, *answer)) continue;
        out.slots[index] = *answer;
    }
    // The title is restored only alongside an accepted answer for batch 0; a stored null leaves it
    // unset.
    if (const auto t = stored->find("title"); t != stored->end() && t->is_string() && batch_count > 0 && out.slots[0])
        out.title = *t;
    return out;
}

}  // namespace qm::master_timeline
