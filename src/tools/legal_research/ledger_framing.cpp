/*
 * Reads two things out of a conversation: the stance, region and time point given in answers to
 * questions, and the id of a document that a write call produced. framing_from_ask_user resets the
 * three slots, splits each answer into question and answer pairs through
 * parse_numbered_answer_lines or a single arrow, and matches question wording against kSlots to
 * choose the slot. Requests are taken in the order given, so a later usable answer replaces an
 * earlier one.
 */
#include "tools/legal_research/ledger_framing.h"

#include <array>
#include <chrono>

#include "foundation/core/regex.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "tools/legal_research/ledger_intake.h"

namespace qm::legal_research {

namespace {

// The question part is matched lazily, so the first " → " splits the line and further arrows stay
// in the answer: "1. A → B → C" gives question "A" and answer "B → C".
const core::Regex& numbered_pair() {
    static const core::Regex re = core::Regex::must("^(\\d+)\\.\\s(.+?) → (.+)$", "numbered pair");
    return re;
}

std::optional<uint64_t> read_u64(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const uint64_t d = uint64_t(ch - '0');
        // Tests before multiplying, so the sum cannot wrap: at v = 1844674407370955161 a next
        // digit of 5 still fits UINT64_MAX, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

struct SlotWords {
    FramingValue ResearchFraming::*slot;
    std::array<std::string_view, 7> words;
};

// Words are searched as substrings of the question. One hit is enough for a slot, and
// framing_from_ask_user drops a question that hits more than one slot.
const std::array<SlotWords, 3> kSlots = {{
    {&ResearchFraming::stance, {"代表哪一方", "代表", "立场", "站在", "哪一方", "哪一边", ""}},
    {&ResearchFraming::region, {"地域", "省市", "哪个省", "哪个市", "哪个地区", "地区", "所在地"}},
    {&ResearchFraming::time_point, {"时点", "时间", "签订", "行为发生", "受理", "立案", "起诉"}},
}};

bool means_unrestricted(std::string_view a) {
    return a == "跳过" || a == "不限定" || a == "未限定" || a == "暂不限定";
}

}  // namespace

std::optional<std::vector<std::tuple<uint64_t, std::string, std::string>>> parse_numbered_answer_lines(
    const std::vector<std::string>& lines) {
    std::vector<std::tuple<uint64_t, std::string, std::string>> out;
    for (const auto& line : lines) {
        auto m = numbered_pair().find(line);
        if (!m) return std::nullopt;
        auto n = read_u64(m->str(1));
        if (!n) return std::nullopt;
        out.emplace_back(*n, std::string(m->str(2)), std::string(m->str(3)));
    }
    return out;
}

// The slots are reset first, so old values never survive a call. An answer that cannot be tied to
// one question and one slot is skipped and leaves the slot as it was.
void framing_from_ask_user(const std::vector<agent_store::AnsweredAskUserRequest>& answered, ResearchFraming& f) {
    for (auto* v : {&f.stance, &f.region, &f.time_point}) *v = FramingValue{std::nullopt, LedgerOrigin::Host, "ask_user", std::nullopt};
    for (const auto& req : answered) {
        if (!req.questions.is_array()) continue;
        const std::string answer(core::trim_unicode_whitespace(req.answer));
        std::vector<std::pair<std::string, std::string>> pairs;
        bool have_pairs = false;
        if (!answer.empty()) {
            std::vector<std::string> lines;
            std::size_t pos = 0;
            for (;;) {
                const auto nl = answer.find('\n', pos);
                lines.push_back(answer.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
                if (nl == std::string::npos) break;
                pos = nl + 1;
            }
            if (lines.size() >= 2) {
                if (auto triples = parse_numbered_answer_lines(lines)) {
                    // Numbers must run 1, 2, 3 without gaps. Otherwise the lines are taken as free
                    // text, not as pairs.
                    bool ordered = true;
                    for (std::size_t i = 0; i < triples->size(); ++i)
                        if (std::get<0>((*triples)[i]) != i + 1) ordered = false;
                    if (ordered) {
                        for (auto& t : *triples) pairs.emplace_back(std::get<1>(t), std::get<2>(t));
                        have_pairs = true;
                    }
                }
            } else {
                constexpr std::string_view arrow = " → ";
                const auto at = answer.find(arrow);
                if (at != std::string::npos) {
                    const std::string before = answer.substr(0, at), after = answer.substr(at + arrow.size());
                    // A long left side is more likely prose containing an arrow than a repeated
                    // question, so beyond 200 scalars the answer stays whole.
                    if (!before.empty() && core::count_scalars(before) <= 200 && !after.empty()) {
                        pairs.emplace_back(before, after);
                        have_pairs = true;
                    }
                }
            }
        }
        const std::size_t question_count = req.questions.size();
        for (const auto& q : req.questions) {
            if (!q.is_object()) continue;
            auto qt = q.find("question");
            if (qt == q.end() || !qt->is_string()) continue;
            const std::string text = qt->get<std::string>();
            FramingValue ResearchFraming::*slot = nullptr;
            int matches = 0;
            for (const auto& s : kSlots) {
                bool hit = false;
                for (auto w : s.words)
                    if (!w.empty() && text.find(w) != std::string::npos) hit = true;
                if (hit) {
                    ++matches;
                    slot = s.slot;
                }
            }
            // A question naming both a region and a time, for example, gives two matches and fills
            // neither slot.
            if (matches != 1) continue;
            std::string value;
            if (have_pairs) {
                bool found = false;
                for (const auto& [pq, pa] : pairs)
                    if (pq == text) {
                        value = std::string(core::trim_unicode_whitespace(pa));
                        found = true;
                        break;
                    }
                if (!found) continue;
            } else {
                // Without pairs the whole answer can belong only to a sole question. The count
                // includes malformed entries, so one beside a valid question also blocks this.
                if (question_count != 1) continue;
                value = answer;
            }
            if (value.empty()) continue;
            FramingValue v;
            // An answer that declines to limit the slot leaves value empty but still records the
            // request id, which tells it apart from a slot nobody answered.
            if (!means_unrestricted(value)) v.value = clip_chars(value, 200);
            v.request_id = req.request_id;
            v.from = "ask_user";
            f.*slot = std::move(v);
        }
    }
}

std::optional<std::string> written_draft_target(const ResearchToolReceipt& record) {
    const auto& e = record.execution;
    // Both the recorded outcome and the display's own success flag must agree before a written
    // document counts.
    if (e.outcome != "succeeded" || !e.display || !e.display->success) return std::nullopt;
    const auto& t = e.tool_name;
    if (t != "create_workspace_file" && t != "write_workspace_file" && t != "save_artifact" && t != "edit_artifact")
        return std::nullopt;
    if (!e.display->result_preview) return std::nullopt;
    const auto& p = *e.display->result_preview;
    if (p.written_document_id && !p.written_document_id->empty()) return p.written_document_id;
    return std::nullopt;
}

std::string now_rfc3339_seconds() {
    return core::format_rfc3339(std::chrono::system_clock::now(), core::Rfc3339Digits::Seconds);
}

}  // namespace qm::legal_research
