/*
 * Checks how one OCR text is chosen among several, from single rules up to a whole chain. The
 * first tests call the free functions directly, with made-up scores or short sample texts; the
 * later ones drive an OcrChainOutcomes through offers, lookups and its end. Cases sit in tables
 * and carry a name that shows up when they fail. In the chain tests the scores come from the real
 * quality check, so a change in how it rates the sample texts can move their results. The prescan
 * test also reads back the diagnostic log, which its cases share.
 */
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "case/ocr/route_decision.h"
#include "case/ocr/text_cleanup.h"
#include "case/recognition/recognition_internal.h"

namespace qm::recognition {
namespace {

using E = LedgerEngine;

// Even a single line has to pass the quality check unflagged: one chain case expects long_text(1)
// to answer at once, without waiting for TextIn.
std::string long_text(int lines) {
    std::string t;
    for (int i = 0; i < lines; ++i)
        t += "借款人张三于二〇二五年三月向出借人王五借款人民币十万元整，约定年底前归还本金及利息，有借条为证。\n";
    return t;
}

// The fresh flag becomes store_as_artifact, which decides whether a losing text is listed in
// set_aside. The default suits kept texts.
materials::OcrExecutionResult result_of(std::string text, bool fresh = false) {
    materials::OcrExecutionResult r;
    r.text = std::move(text);
    r.store_as_artifact = fresh;
    return r;
}

TEST(OcrReuse, TheBestKeptTextIsChosenByQualityKindScoreAndEngine) {
    using Q = std::optional<CachedOcrQuality>;
    auto q = [](std::int32_t score) { return Q(CachedOcrQuality{"qualified", score}); };
    auto low = [](std::int32_t score) { return Q(CachedOcrQuality{"low", score}); };
    auto partial = [](std::int32_t score) { return Q(CachedOcrQuality{"partial", score}); };
    struct Case {
        const char* name;
        std::vector<E> chain;
        std::uint8_t mode;
        // Runs parallel to chain; an empty entry means that engine has no kept text.
        std::vector<Q> cached;
        // A position in chain, not an engine code.
        std::optional<std::size_t> picked;
    };
    // Mode 2 is used wherever neither mode rule should step in. In the contracts case mode 1 picks
    // position 1 with 1000 points over 1300, because the kind of engine is settled before scores
    // are compared. The case with a shorter list checks that the scan stops at the end of cached.
    const Case cases[] = {
        {"equal scores: MinerU before TextIn", {E::TextIn, E::Mineru}, 2, {q(1100), q(1100)}, 1},
        {"MinerU one point less: TextIn", {E::TextIn, E::Mineru}, 2, {q(1100), q(1099)}, 0},
        {"a low text never stands for the chain", {E::Mineru, E::TextIn}, 2, {low(1300), std::nullopt}, std::nullopt},
        {"a partial text never stands for the chain", {E::Mineru}, 2, {partial(1300)}, std::nullopt},
        {"TextIn after a lane engine may not stand for it", {E::Mineru, E::TextIn}, 2, {std::nullopt, q(1300)},
         std::nullopt},
        {"the box after a lane engine may not either", {E::PaddleVl, E::LocalBox}, 2, {std::nullopt, q(1300)},
         std::nullopt},
        {"PP-OCRv6 in the chain: only its own text", {E::Ppocrv6, E::Mineru}, 2, {q(1000), q(1300)}, 0},
        {"PP-OCRv6 in the chain without its text: none", {E::Ppocrv6, E::Mineru}, 2, {std::nullopt, q(1300)},
         std::nullopt},
        {"contracts: only MinerU's text", {E::PaddleVl, E::Mineru}, 1, {q(1300), q(1000)}, 1},
        {"financial statements: only PaddleOCR's text", {E::Mineru, E::PaddleVl}, 0, {q(1300), q(1000)}, 1},
        {"otherwise the higher score wins", {E::Mineru, E::PaddleVl}, 2, {q(1000), q(1001)}, 1},
        {"equal scores: MinerU before PaddleOCR-VL", {E::PaddleVl, E::Mineru}, 2, {q(1000), q(1000)}, 1},
        {"entries beyond the shorter list do not count", {E::Mineru, E::PaddleVl}, 2, {std::nullopt}, std::nullopt},
        {"the box alone", {E::LocalBox}, 2, {q(900)}, 0},
        {"nothing kept", {E::Mineru, E::TextIn}, 2, {std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_best_cached_engine(c.chain, c.cached, c.mode), c.picked) << c.name;
}

TEST(OcrReuse, ATextIsWeighedByMissingPagesAndItsQualityCheck) {
    struct Case {
        const char* name;
        std::string text;
        const char* quality;
        bool doubtful;
    };
    // The case with unread pages is partial but not doubtful, which shows that the two results are
    // independent: its three full lines satisfy the quality check while the notice marks the gap.
    const Case cases[] = {
        {"a full page of text", long_text(3), "qualified", false},
        {"a line of a few characters", "今借到王五人民币壹拾万元整", "low", true},
        {"pages the box could not read", "【家里 OCR 缺页】以下页没有识别出来：第 2 页（共 1 页）。\n" + long_text(3),
         "partial", false},
        {"an empty text", "", "low", true},
    };
    for (const auto& c : cases) {
        // Code, position and timeout are arbitrary here, as weighing only copies them into the
        // outcome.
        const OcrRouteOutcome o = weigh_ocr_outcome(result_of(c.text), 3, 1, 300);
        EXPECT_EQ(o.quality, c.quality) << c.name;
        EXPECT_EQ(o.doubtful, c.doubtful) << c.name;
        // The score is compared with a direct call of the quality check, so this test pins no
        // number and survives a change of the scoring.
        EXPECT_EQ(o.score, ocr::assess_ocr_text_quality(c.text).score) << c.name;
    }
}

TEST(OcrReuse, CertificatesAndSlipsAreKnownByTheirWordsWhateverElseTheNameSays) {
    struct Case {
        const char* name;
        bool certificate;
    };
    // The last name holds a contract word as well, and must still count as a certificate.
    const Case cases[] = {
        {"借款合同.pdf", false}, {"财务报表.pdf", false}, {"扫描件.pdf", false}, {"营业执照.pdf", true},
        {"银行回单.jpg", true},
        {"工商内档.pdf", true},      // a seal-kind word that is a certificate word too
        {"借款合同银行流水.pdf", true},  // a contract word first
    };
    // The name goes in as both the first and the fourth argument while the rest stays fixed, so it
    // alone decides certificate_rule.
    for (const auto& c : cases)
        EXPECT_EQ(ocr::build_ocr_route_inputs(c.name, 1000, 0, c.name, false).certificate_rule, c.certificate) << c.name;
}

// A doubtful text waits for TextIn; the better of the two answers, the
// waiting one on a tie; texts with missing pages are kept aside.
TEST(OcrReuse, ADoubtfulTextGetsOneSecondLookAndTheBetterTextAnswers) {
    // The weighing test expects this same short line to be flagged, which is what makes it wait
    // here.
    const std::string doubtful = "今借到王五人民币壹拾万元整";
    struct Step {
        std::uint8_t code;
        std::string text;
        // Sends the step through reused() instead of produced() and marks its text as not fresh.
        bool reused = false;
    };
    struct Case {
        const char* name;
        bool second_look;
        std::vector<Step> steps;
        int answered_at;              // the step that answered, -1: the end of the chain
        std::optional<std::uint8_t> answer;  // the engine of the answer, none for no answer
        // Read only after steps that gave no answer, so the entry for the answering step has no
        // effect.
        std::vector<bool> skipped_after;     // per step: whether a lane engine is skipped after it
        std::vector<std::string> set_aside;  // the fresh texts the answer won against
    };
    // In the first case MinerU's short line waits and lane engines are skipped; TextIn's two full
    // lines then score higher, answer at step 1 and leave the short line in set_aside. In the tie
    // case the added space lets set_aside show which of two otherwise equal texts lost. In the
    // last case the fresh text carries the missing-pages notice, but it goes through produced(),
    // so it waits instead of being held as a partial one.
    const Case cases[] = {
        {"TextIn reads better", true, {{3, doubtful}, {0, long_text(2)}}, 1, 0, {true, false}, {doubtful}},
        {"TextIn reads worse", true, {{3, long_text(2)}, {0, doubtful}}, 0, 3, {false}, {}},
        {"MinerU doubtful, TextIn worse", true, {{3, doubtful}, {0, ""}}, 1, 3, {true, false}, {""}},
        {"a tie keeps the waiting text", true, {{1, doubtful}, {0, doubtful + " "}}, 1, 1, {true, false},
         {doubtful + " "}},
        {"no TextIn in the chain, or a certificate", false, {{3, doubtful}}, 0, 3, {false}, {}},
        {"TextIn's own doubtful text answers", true, {{0, doubtful}}, 0, 0, {false}, {}},
        {"TextIn failed: the waiting text answers at the end", true, {{2, doubtful}}, -1, 2, {true}, {}},
        {"a kept partial text waits for a complete one", true,
         {{3, "【家里 OCR 缺页】\n" + long_text(2), true}, {1, long_text(1)}}, 1, 1, {false, false}, {}},
        {"a kept partial text answers at the end", true, {{4, "【家里 OCR 缺页】\n" + long_text(2), true}}, -1, 4,
         {false}, {}},
        {"the better of a partial and a waiting text", true,
         {{4, "【家里 OCR 缺页】\n" + long_text(4), true}, {3, doubtful}}, -1, 4, {false, true}, {doubtful}},
        {"a waiting text wins a tie with a partial one", true,
         {{4, "【家里 OCR 缺页】", true}, {3, "【家里 OCR 缺页】"}}, -1, 3, {false, true}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OcrChainOutcomes chain(c.second_look);
        std::optional<OcrRouteOutcome> answer;
        int at = -1;
        // Stops at the first answer, so steps after it are never offered.
        for (std::size_t i = 0; i < c.steps.size() && !answer; ++i) {
            // Fresh is the opposite of reused, so only texts made in this run can turn up in
            // set_aside.
            auto o = weigh_ocr_outcome(result_of(c.steps[i].text, !c.steps[i].reused), c.steps[i].code, i, 300);
            answer = c.steps[i].reused ? chain.reused(std::move(o)) : chain.produced(std::move(o));
            if (answer) {
                at = int(i);
            } else {
                // Code 3 stands in for the lane engines; it is skipped only while a text waits for
                // its second look.
                EXPECT_EQ(chain.skips(3), c.skipped_after[i]) << i;
                // TextIn must never be skipped, since it is the engine a waiting text waits for.
                EXPECT_FALSE(chain.skips(0));
            }
        }
        // The end of the chain is asked only when no step answered, and at then stays -1.
        if (!answer) answer = chain.at_end();
        EXPECT_EQ(at, c.answered_at);
        ASSERT_EQ(answer.has_value(), c.answer.has_value());
        if (!answer) continue;
        EXPECT_EQ(answer->code, *c.answer);
        std::vector<std::string> set_aside;
        for (const auto& r : answer->result.set_aside) set_aside.push_back(r.text);
        EXPECT_EQ(set_aside, c.set_aside);
    }
    // With no text offered there is neither a waiting nor a partial one, so the end gives no
    // answer.
    OcrChainOutcomes empty(true);
    EXPECT_FALSE(empty.at_end());
}

TEST(OcrReuse, ThePrescanLogsWhatItFoundAndAnswersOnlyForAGoodText) {
    const std::string doubtful = "今借到王五人民币壹拾万元整";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> route;
        std::map<std::uint8_t, std::string> kept;  // route code -> kept text
        const char* line;                           // the log line's end, "" for none
        std::optional<std::uint8_t> answer;
    };
    // In the fourth case TextIn's text is qualified but stands after MinerU in the route, so it
    // can't answer, and MinerU's low text can't either: the decision is the loop.
    const Case cases[] = {
        {"nothing kept: no line", {3, 0}, {}, "", std::nullopt},
        {"a good MinerU text", {3, 0}, {{3, long_text(2)}}, "cached=mineru:qualified decision=short_circuit:mineru", 3},
        {"a doubtful MinerU text: the chain runs", {3, 0}, {{3, doubtful}}, "cached=mineru:low decision=loop",
         std::nullopt},
        {"TextIn's text may not stand for MinerU", {3, 0}, {{0, long_text(2)}, {3, doubtful}},
         "cached=mineru:low|textin:qualified decision=loop", std::nullopt},
        {"the box's partial text", {4}, {{4, "【家里 OCR 缺页】\n" + long_text(2)}},
         "cached=local-box:partial decision=loop", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A job id made from the case name keeps each case's log line apart from those of the
        // others.
        const std::string job = "job-" + std::to_string(std::hash<std::string>{}(c.name));
        OcrChainOutcomes chain(true);
        std::vector<std::string> looked;
        auto lookup = [&](std::uint8_t code, std::size_t position,
                          std::uint64_t timeout) -> std::expected<std::optional<OcrRouteOutcome>, RecognitionError> {
            looked.push_back(std::to_string(code) + "@" + std::to_string(position) + ":" + std::to_string(timeout));
            auto it = c.kept.find(code);
            if (it == c.kept.end()) return std::optional<OcrRouteOutcome>();
            // The kept text is weighed by the real function, so the qualities in the expected log
            // line follow from the texts.
            return std::optional<OcrRouteOutcome>(weigh_ocr_outcome(result_of(it->second), code, position, timeout));
        };
        auto r = chain.prescan(c.route, 2, job, lookup);
        // Only says that no lookup failed; whether there is an answer is a separate check below.
        ASSERT_TRUE(r);
        // Each position is looked up even when the first already has a good text.
        EXPECT_EQ(looked.size(), c.route.size());
        ASSERT_EQ(r->has_value(), c.answer.has_value());
        if (*r) {
            EXPECT_EQ((*r)->code, *c.answer);
        }
        std::string logged;
        // The space after the job id in the search keeps a longer id with the same beginning from
        // matching.
        for (const auto& l : base::recent_log_lines())
            if (l.find("[ocr-cache] action=prescan job=" + job + " ") != std::string::npos) logged = l;
        // An empty expected line means that nothing may be logged for this job. Otherwise only the
        // end is compared, so whatever the log puts in front doesn't matter.
        if (*c.line)
            EXPECT_TRUE(logged.ends_with(c.line)) << logged;
        else
            EXPECT_EQ(logged, "");
        // Whatever the prescan did not answer with is there for its position.
        for (const auto& [code, text] : c.kept)
            if (!c.answer || code != *c.answer) {
                // The text that answered was already taken out by the prescan, so only the others
                // are expected here.
                EXPECT_TRUE(chain.take_cached(code)) << int(code);
            }
    }
    // A position keeps its own timeout: 900 for the last one.
    {
        OcrChainOutcomes chain(true);
        std::vector<std::string> looked;
        auto lookup = [&](std::uint8_t code, std::size_t position,
                          std::uint64_t timeout) -> std::expected<std::optional<OcrRouteOutcome>, RecognitionError> {
            looked.push_back(std::to_string(code) + "@" + std::to_string(position) + ":" + std::to_string(timeout));
            return std::optional<OcrRouteOutcome>();
        };
        // Passes because no lookup failed, although the optional inside is empty.
        ASSERT_TRUE(chain.prescan({1, 3, 0}, 2, "job-timeouts", lookup));
        // For the route 1, 3, 0 the lookups come in route order, each with its own position, and
        // with timeouts of 300, 300 and 120.
        EXPECT_EQ(looked, (std::vector<std::string>{"1@0:300", "3@1:300", "0@2:120"}));
    }
    // A lookup that fails ends the prescan with its failure.
    OcrChainOutcomes chain(true);
    auto broken = [](std::uint8_t, std::size_t,
                     std::uint64_t) -> std::expected<std::optional<OcrRouteOutcome>, RecognitionError> {
        // Fails at the first position already, so the prescan returns before it gets to choose or
        // log anything.
        return std::unexpected(RecognitionError::database("disk I/O error"));
    };
    auto r = chain.prescan({3, 0}, 2, "job-broken", broken);
    ASSERT_FALSE(r);
    // The error kind has to come through unchanged, so that a caller can tell a database failure
    // from an empty result.
    EXPECT_EQ(r.error().kind, RecognitionError::Kind::Database);
}

}  // namespace
}  // namespace qm::recognition
