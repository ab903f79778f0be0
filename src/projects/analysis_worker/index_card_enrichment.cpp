// The side task that has the rule-based index cards of due-diligence
// projects enriched: at most 32 cards a cycle, three at a time, every 15
// seconds or when woken.
#include <condition_variable>
#include <mutex>

#include "projects/analysis_worker/worker_internal.h"
#include "foundation/core/worker_pool.h"

namespace qm::analysis_worker {

using detail::db_failure;

namespace {

// The cards to enrich: in status ok, not locked, without an enrichment
// error, not yet enriched, and only the one card that stands for its
// material; oldest first.
constexpr std::string_view kSelectCards =
    "SELECT idx.id, idx.data_space_id, view.markdown_ref, binding.relative_path, idx.page_count "
    "FROM diligence_material_index idx "
    "JOIN source_views view ON view.id = idx.source_view_id AND view.data_space_id = idx.data_space_id "
    "AND view.revision = idx.source_view_revision "
    "JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND binding.data_space_id = "
    "view.data_space_id "
    "WHERE idx.status = 'ok' AND idx.user_locked = 0 AND idx.enrichment_error IS NULL "
    "AND (idx.model_version IS NULL OR idx.model_version = ?1) "
    "AND idx.id = (SELECT pick.id FROM diligence_material_index pick WHERE pick.data_space_id = idx.data_space_id "
    "AND pick.case_id = idx.case_id AND pick.document_link_id = idx.document_link_id "
    "ORDER BY pick.user_locked DESC, (pick.source_view_id = (SELECT active.id FROM source_views active "
    "WHERE active.data_space_id = pick.data_space_id AND active.document_link_id = pick.document_link_id "
    "AND active.state = 'active' ORDER BY active.revision DESC, active.id DESC LIMIT 1)) DESC, "
    "pick.updated_at DESC, pick.id DESC LIMIT 1) "
    "ORDER BY idx.updated_at, idx.id LIMIT ?2";

}  // namespace

// Runs on one connection from the pool and gives back either the whole list or the first database
// error, so a caller does not have to deal with a half-read batch. An empty vector means that no
// card qualifies and is not an error.
std::expected<std::vector<IndexCardToEnrich>, AnalysisWorkerError> select_index_cards_to_enrich(db::Pool& pool,
                                                                                                std::size_t limit) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto st = conn->get().prepare(kSelectCards);
    if (!st) return std::unexpected(db_failure(st.error()));
    // Bound to ?1, so a card passes with no model version or with this one. Once its model_version
    // holds another value, the card drops out of later selections.
    if (auto b = st->bind(1, kDeterministicIndexCardModel); !b) return std::unexpected(db_failure(b.error()));
    if (auto b = st->bind(2, int64_t(limit)); !b) return std::unexpected(db_failure(b.error()));
    std::vector<IndexCardToEnrich> cards;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) break;
        IndexCardToEnrich c;
        c.card_id = st->column_text(0);
        c.data_space_id = st->column_text(1);
        c.markdown_ref = st->column_optional_text(2);
        c.relative_path = st->column_text(3);
        // A NULL page count leaves the field at its default instead of reading NULL as a number.
        if (!st->column_is_null(4)) c.page_count = st->column_int64(4);
        cards.push_back(std::move(c));
    }
    return cards;
}

// Takes one batch and blocks until each card in it has an answer. The return value counts the
// cards taken up, failed ones included; 0 means an empty selection or a failed one, which is
// logged.
std::size_t run_index_card_enrichment_cycle(db::Pool& pool, const std::shared_ptr<DiligenceIndexCardPort>& port,
                                            const core::Clock& clock) {
    auto cards = select_index_cards_to_enrich(pool, kIndexCardsPerCycle);
    if (!cards) {
        log_worker_failure("diligence_index_card_enrichment", cards.error(), clock);
        return 0;
    }
    if (cards->empty()) return 0;
    // The answers in the order the enrichments finish; this thread only
    // waits for completions, never a pool thread for another to start.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::expected<std::uint64_t, AnalysisWorkerError>> answers;
        std::size_t running = 0;
    };
    // Shared ownership lets a task still finish its unlock and notify after this function has seen
    // the last answer and returned.
    auto shared = std::make_shared<Shared>();
    std::size_t next = 0;
    std::unique_lock lk(shared->mu);
    while (shared->answers.size() < cards->size()) {
        // Fills the free slots. With 5 cards and 3 slots, cards 0 to 2 start at once; the first
        // answer brings running down to 2, which lets card 3 start, and the next answer does the
        // same for card 4.
        while (next < cards->size() && shared->running < kIndexCardsAtOnce) {
            // Counted before the task exists, because the task decrements it; the other order
            // could take an unsigned zero below zero.
            ++shared->running;
            // Submitting without the lock lets cards that finish meanwhile record their answers.
            lk.unlock();
            // The card is copied into the task, while the pool goes in as a plain pointer. That
            // pointer stays valid because this function waits for the answers before it returns.
            core::WorkerPool::shared().submit([shared, port, card = (*cards)[next], pool = &pool]() {
                std::expected<std::uint64_t, AnalysisWorkerError> answer =
                    std::unexpected(AnalysisWorkerError::execution("索引卡补全失败"));
                try {
                    answer = port->enrich_diligence_index_card(*pool, card);
                } catch (const std::exception& e) {
                    answer = std::unexpected(AnalysisWorkerError::execution(e.what()));
                }
                // The answer and the freed slot change under one lock, so the waiting thread sees
                // both or neither.
                std::lock_guard g(shared->mu);
                shared->answers.push_back(std::move(answer));
                --shared->running;
                shared->cv.notify_all();
            });
            ++next;
            lk.lock();
        }
        // Wakes for one of two reasons: the batch is complete, or a card is left and a slot is
        // free. Once the last card is started, completions short of the full count leave it
        // asleep.
        shared->cv.wait(lk, [&] {
            return shared->answers.size() == cards->size() ||
                   (next < cards->size() && shared->running < kIndexCardsAtOnce);
        });
    }
    // One log entry per cycle is enough: the first failure in finishing order is written and the
    // rest are passed over.
    for (const auto& a : shared->answers) {
        if (!a) {
            log_worker_failure("diligence_index_card_enrichment", a.error(), clock);
            break;
        }
    }
    return cards->size();
}

void run_index_card_enrichment(db::Pool& pool, std::shared_ptr<DiligenceIndexCardPort> port,
                               core::WakeSignal& wakeup, std::chrono::milliseconds period, const core::Clock& clock,
                               const core::CancelToken& token) {
    // The first cycle runs at once, before any wait. Selection and enrichment errors are logged
    // inside the cycle and do not end the loop.
    while (!token.is_cancelled()) {
        (void)run_index_card_enrichment_cycle(pool, port, clock);
        // A raise during the cycle is not kept: the next tick takes those cards.
        (void)wakeup.take();
        // Cancelled during the cycle, the loop leaves here without starting another wait.
        if (token.is_cancelled()) break;
        (void)wakeup.wait_for(period, token);
    }
}

}  // namespace qm::analysis_worker
