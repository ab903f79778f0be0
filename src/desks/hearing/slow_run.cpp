/*
 * Turns a claimed hearing job into a model run and a checked result. A Runner is built for each
 * job; it loads the session and workspace, assembles the input from stored case data, runs the
 * agent and refuses an answer given without a verified material read. The session kinds return
 * strict JSON, which is parsed and length-checked; prep packs return Markdown, which is normalized
 * and, when too long, rewritten once. The result is not stored here: a write-back closure goes
 * back to the worker, which runs it in the settlement's transaction. A failure becomes an error
 * code for the job and a message for the log.
 */
#include "desks/hearing/slow_run.h"

#include <algorithm>
#include <set>

#include "case/case_detail/case_detail.h"
#include "foundation/core/json_span.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "desks/hearing/errors.h"
#include "desks/hearing/fast_line.h"
#include "desks/hearing/fast_result.h"
#include "desks/hearing/prep_pack_checks.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/slow_jobs.h"
#include "desks/hearing/state_doc.h"
#include "desks/hearing/values.h"
#include "models/promptvault/promptvault.h"
#include "assembly/run_contract/context_readers.h"
#include "assembly/run_contract/slow_line_run.h"
#include "assembly/run_contract/support_ops_context.h"

namespace qm::hearing {

using core::Json;

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the limits mean characters
// and not bytes: "证据3" is 7 bytes and counts 3.
std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}
// When the trimmed clip yields nothing, this gives an empty string, so callers can append it to a
// prompt without a test.
std::string clip(std::string_view text, std::size_t max_chars) { return clip_trimmed(text, max_chars).value_or(""); }

// The system prompts built in this file all end here, which puts the same assistant disclosure
// after their own rules.
std::string with_disclosure(std::string block) {
    return block + "\n\n" + std::string(promptvault::prompt_by_id("chat/assistant_disclosure"));
}
std::string title_line(std::string_view title) {
    return "════════════════ " + std::string(title) + "（最高优先级）════════════════\n";
}

// Makes the model write "not seen in the material" where it might claim that something does not
// exist. The four generating prompts share it; the compaction prompt, which may change no facts,
// does without.
constexpr std::string_view kNoInvention =
    "材料里没有记载的事项只能写「材料中未见××」，不得写成确定的「没有××」；不得编造材料里没有的证据、页码、金额或日期。\n";
// Tells the model about the gate in gated_run: a run without one verified read fails whatever it
// answers. Only the three session prompts use it, since the prep pack spells out its own reading
// order.
constexpr std::string_view kReadRule =
    "先用 list_case_docs 找到材料，再用 read_case_doc / find_in_document 读正文；至少成功读过一份材料才能作答，否则会被判失败。\n";

// The stage label ends in a colon because render_recent_turns appends the stage's name to it.
std::string_view speaker_label(HearingSpeaker s) {
    switch (s) {
        case HearingSpeaker::judge: return "法官";
        case HearingSpeaker::opposing: return "对方";
        case HearingSpeaker::ours: return "我方";
        case HearingSpeaker::witness: return "证人";
        case HearingSpeaker::clerk: return "书记员";
        case HearingSpeaker::other: return "其他";
        case HearingSpeaker::stage: return "阶段：";
    }
    return "其他";
}
// Exactly the listed members, each once, of the listed types.
std::optional<Json> strict_object(std::string_view text, std::initializer_list<std::string_view> keys) {
    core::JsonReadOptions options;
    // A repeated member is refused, since otherwise one of the two values would have to be dropped
    // without notice.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(core::trim_unicode_whitespace(text), options);
    // Equal size plus the presence of each key rules out extra members: for the single key items,
    // an object with items and note has size 2 and is refused. The types of the members are left
    // to the callers.
    if (!parsed || !parsed->is_object() || parsed->size() != keys.size()) return std::nullopt;
    for (auto k : keys)
        if (!parsed->contains(std::string(k))) return std::nullopt;
    return std::move(*parsed);
}
// One element that is not a string voids the whole list. An empty array passes here and is refused
// later by short_text_list.
std::optional<std::vector<std::string>> string_list(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}
// The same exact-members rule for an object already parsed inside an answer, such as one entry of
// items.
std::optional<Json> strict_nested(const Json& v, std::initializer_list<std::string_view> keys) {
    if (!v.is_object() || v.size() != keys.size()) return std::nullopt;
    for (auto k : keys)
        if (!v.contains(std::string(k))) return std::nullopt;
    return v;
}

// The three attempts of every answer reader.
template <class T, class Read>
std::optional<T> read_answer(std::string_view text, Read read) {
    // Tries the whole text, then the inside of a code fence, then the first balanced object in
    // that. The reader is equally strict each time, so only wrapping is forgiven: an object after
    // a sentence of prose passes on the third try, but one with an extra member fails on all
    // three.
    if (auto v = read(text)) return v;
    const std::string fenced = fenced_block_text(text);
    if (auto v = read(fenced)) return v;
    if (auto object = first_balanced_json_object(fenced))
        if (auto v = read(*object)) return v;
    return std::nullopt;
}

// Gives back the caller's code when the list is bad and nothing when it is good. It wants 1 to max
// entries of 1 to 120 characters after trimming, so an answer that cites no source is refused.
std::optional<std::string> short_text_list(const std::vector<std::string>& list, std::size_t max, std::string code) {
    if (list.empty() || list.size() > max) return code;
    for (const auto& s : list) {
        const std::size_t n = chars(core::trim_unicode_whitespace(s));
        if (n < 1 || n > 120) return code;
    }
    return std::nullopt;
}
// The range is inclusive and measured after trimming: blank text fails, and with max 40 a text of
// exactly 40 characters passes.
bool length_in(std::string_view s, std::size_t max) {
    const std::size_t n = chars(core::trim_unicode_whitespace(s));
    return n >= 1 && n <= max;
}

}  // namespace

// ---- prompts

std::string evidence_qa_system_prompt() {
    // The numbers and keys here are enforced after the run. Change the 80 characters, the 5
    // sources or the confidence words only together with parse_evidence_qa_answer and
    // check_evidence_qa_answer.
    return with_disclosure(
        title_line("庭审查证据答问") +
        "你是庭审现场的查证据通道：法官问到需要查材料的问题时，先读材料，再给出答题要点。\n" + std::string(kReadRule) +
        "要求：\nanswer：答题要点，**不超过 80 字**；\nsources：引你本次实际读到的材料名与页码（如「证据3 第2页」），最多 5 条；\n"
        "confidence：high / medium / low；\n" + std::string(kNoInvention) +
        "最终**只输出一个 JSON 对象**，键必须且只能是 answer(string)、sources(array)、confidence(string)：\n"
        "{\"answer\": \"...\", \"sources\": [\"材料名 第N页\"], \"confidence\": \"medium\"}");
}

std::string rebuttal_system_prompt() {
    // The point id must come back unchanged because the write-back finds the row to update by it.
    // The 60 characters and 3 sources match check_rebuttal_answer.
    return with_disclosure(
        title_line("庭审对方观点配反驳") +
        "你是庭审现场的对方观点配反驳通道：对输入里的每一条对方观点，依据材料给出一句「怎么回」。\n" +
        std::string(kReadRule) +
        "要求：\nitems[].pointId：原样使用输入里的观点 id；\nitems[].rebuttal：怎么回，**不超过 60 字**；\n"
        "items[].sources：材料名与页码，最多 3 条；\n" + std::string(kNoInvention) +
        "最终**只输出一个 JSON 对象**，键必须且只能是 items(array)：\n"
        "{\"items\": [{\"pointId\": \"...\", \"rebuttal\": \"...\", \"sources\": [\"材料名 第N页\"]}]}");
}

std::string debate_card_system_prompt() {
    // The 4 points per issue, 40 characters per point and 40 for the closing are the limits
    // check_debate_card_answer applies; one point of 41 characters voids the whole card.
    return with_disclosure(
        title_line("庭审辩论要点卡") +
        "你是庭审现场的辩论要点通道：按争议焦点列出我方可以照着说的要点，并给一句最后陈述。\n" +
        std::string(kReadRule) +
        "要求：\nissues[].issue：争议焦点（优先用输入里已有的焦点）；\n"
        "issues[].points：我方要点，每个焦点最多 4 条，**每条不超过 40 字**；\n"
        "closing：最后陈述一句话，**不超过 40 字**；\n" + std::string(kNoInvention) +
        "最终**只输出一个 JSON 对象**，键必须且只能是 issues(array)、closing(string)：\n"
        "{\"issues\": [{\"issue\": \"...\", \"points\": [\"...\"]}], \"closing\": \"...\"}");
}

// Builds the prompt in the order the pack is to be written. A review shortens most section targets
// and adds a review section; lawyer edits add a closing section that accounts for each edit. The
// flags must describe the same input document, since the text refers to its labelled parts.
std::string prep_pack_system_prompt(bool has_review, bool has_edits) {
    // Picks the length target by has_review. The plain targets add up to 13800, within the 15000
    // asked for; the review targets add up to 11300, which leaves room for a review of 1500 to
    // 2000 within 14000.
    const auto heading = [&](std::string_view name, std::string_view plain, std::string_view review) {
        return "## " + std::string(name) + "（" + std::string(has_review ? review : plain) + "）\n";
    };
    std::string b = title_line("庭审备庭包生成");
    b += "你是开庭前的备庭包通道。\n";
    b += "- 只依据本案已识别的材料和案件总览写作，**材料里没有的一律不写，不得编造证据、页码、金额、日期**。\n";
    b += "- " + std::string(kNoInvention);
    b += "- 输入里标为「律师补充——权威，须吸收」的内容必须吸收进正文，重新生成时不得覆盖或丢掉。\n";
    b += "- 输入里标为「本次律师要求」的内容决定这次的侧重。\n";
    b += "- 阅读顺序：先用 list_case_docs 列出材料，再用 read_case_doc / find_in_document 读起诉状、答辩状（如有）、"
         "证据目录和主要证据，需要时反复读，直到证据目录和页码清楚。\n";
    b += "产出 Markdown（顺序如下，标题逐字使用）：\n";
    b += heading("证据目录", "约 3000 字", "约 2500 字") +
         "- 每份证据一行：编号、名称、一句话内容、证明目的、材料名与页码。\n";
    b += heading("我方诉请与事实理由要点", "约 2500 字", "约 2000 字");
    b += heading("对方答辩要点", "约 2000 字", "约 1500 字") + "（没有答辩状就写「未收到答辩状」，不要编）\n";
    b += heading("预判争议焦点", "约 1800 字", "约 1800 字");
    // This section divides itself with third-level headings, because a further second-level
    // heading would break the fixed sequence of sections the prompt asks for.
    b += "- 只有影响请求或抗辩成立、责任或法律效果的分歧才算焦点。\n"
         "- 本节只写焦点本身，不写方法说明；约 1800 字，超过 2500 字不合规。\n"
         "- 用「###」和列表分三层，不得另起「##」标题（括号里的说明是写给你的，不要写进正文）：\n"
         "### 核心争点（决定请求或抗辩成不成立；最多 3 个，逐个展开）\n"
         "### 次级争点（影响责任范围、数额或举证安排；最多 3 个，压缩写）\n"
         "### 背景性分歧（只补叙事；最多 3 条，一行一条）\n"
         "- 每个核心争点和次级争点写成一个以问号结尾的问题，不超过 60 字，用中性措辞，开头标类型：〔事实〕、〔法律〕或〔事实（涉证据规则）〕。\n"
         "- 每个争点下写三行：「- 我方：」（事实、证据及材料名与页码、规范名称）；"
         "「- 对方：」（同上；对方的书面意见包括答辩状，我方为被告时也包括起诉状；只有对方没有任何书面材料时才写「材料中未见对方书面意见」，"
         "并把对方可能的立场标「预判」，不得编造对方的主张）；「- 我方要点：」（一到两条）。\n"
         "- 不写条号，规范只写名称；拿不准时写「条号待核」。\n"
         "- 双方对法律关系的定性或合同效力的认识可能与法院不同时，单列一个〔法律〕争点，只问「是 A 还是 B」，不预测法院的判断。\n"
         "- 然后列「双方无争议事项」：双方表述一致或书面承认的事实，一行一条并注明来源；不比对文书本身，不重复时间线或争点里已有的内容；"
         "对方没有书面意见时写「材料中未见对方书面意见，暂不列」；是否构成自认由律师判断。\n"
         "- 本节最后一行固定写：以上为我方预判，待律师确认；以法庭归纳为准。\n";
    // Issues the court already stated belong in this section alone; the review section below is
    // told not to repeat them, so the two texts must be changed together.
    if (has_review)
        b += "- 先列上次庭审法庭已归纳的焦点，标「法庭已归纳（据律师速记，以笔录为准）」并照录法庭原话（不受 60 字和措辞规则限制），"
             "再写我方新增或调整的焦点；素材里没有就写「速记中未见法庭归纳焦点」；这些焦点只写在这里，回顾一节不再重复。\n";
    b += heading("时间线与金额", "约 2000 字", "约 1500 字");
    b += heading("我方风险点", "约 2500 字", "约 2000 字") +
         "- 写对我方不利或对方可以利用的事实与证据，各附来源。\n"
         "- 涉及期限（质量异议期、诉讼时效、付款期限）的，逐一比对关键日期，写明相差天数和是否在期限内。\n";
    if (has_review)
        b += "## 上次庭审回顾与本次重点\n"
             "- 只有输入里有「上次庭审结构化回顾素材」时才写；目标 1500–2000 字，超过 2500 字不合规。\n"
             "- 开头固定写：以下取自律师现场速记，不是法庭笔录，以书记员笔录为准\n"
             "- ① 上次法官关注点（法庭已归纳的焦点不在这里重复）；\n"
             "- ② 对方新观点与我方准备的回应（还没有反驳的观点列为待准备）；\n"
             "- ③ 我方已陈述、本次须保持一致：逐条列出；需要更正的只写「按材料说准确 / 以书面材料为准、庭后核实」，不得建议否认；\n"
             "- ④ 法官问到而我方没答或答得不好的问题，写成准备事项；\n"
             "- 不写记录以外的内容，材料里没有的写「材料中未见××」。\n"
             "【两条红线】\n"
             "- 更正我方的口误只能说准确、补充材料里的事实或建议「以书面材料为准、庭后核实」，不得否认我方说过的话，不得建议任何不实陈述；\n"
             "- 只有对方明确承认了对己不利的事实时，才写「请求法庭记录在案 / 固定该自认」。\n"
             "\n";
    // The fixed one-line form gives each edit on the list its own conclusion. Text the lawyer
    // wrote stays unless the material contradicts it, and then the original wording is kept in the
    // inline mark.
    if (has_edits)
        b += "- 输入里有「律师上版修订清单」时，最后必须加一节「## 律师修订处理」，每项一行，固定写成 "
             "`1. 【小节】结论：保留 / 已随材料更新 / 与材料矛盾 / 建议恢复；依据：…`。\n"
             "- 律师新增和改写的内容原样保留，只有与材料事实（金额、日期、名称、页码）矛盾时才更正，"
             "并就地标注「【已按材料更正律师修订：原为『…』，见《材料名》第 X 页】」，结论写「与材料矛盾」。\n"
             "- 律师删掉的内容不得在正文里恢复，最多在该项写「建议恢复：理由 + 材料位置」。\n"
             "- 只有新材料改变了事实时才写「已随材料更新」，并写明是哪份材料。\n"
             "- 不许漏条。\n";
    // The 20000 is also the threshold in prep_pack(), where a longer pack gets one compaction run
    // before it is checked again.
    b += has_review ? "总长 3000–14000 字，硬上限 20000 字（回顾一节目标 1500–2000 字、最多 2500 字；低于 3000 字或超过 20000 字会被判不合规作废，不会截断入库）。\n"
                    : "总长 3000–15000 字，硬上限 20000 字（低于 3000 字或超过 20000 字会被判不合规作废，不会截断入库）。\n";
    b += "\n";
    // Edits are tested first because their section has to come last in the pack, with or without a
    // review. The two other endings forbid that section by name, and only the plain one can speak
    // of exactly six headings.
    if (has_edits)
        b += "最终只输出 Markdown 正文；不要 JSON、不要代码围栏、不要任何解释文字：从 `## 证据目录` 开始，按标题顺序写到底。律师修订处理放在最后，不计入前面各节。";
    else if (has_review)
        b += "最终只输出 Markdown 正文；不要 JSON、不要代码围栏、不要任何解释文字：从 `## 证据目录` 开始，按标题顺序写到底。不要写「律师修订处理」一节。";
    else
        b += "最终**只输出六个二级标题组成的 Markdown 正文**；不要 JSON、不要代码围栏、不要任何解释文字：从 `## 证据目录` 开始，按上面六个标题的顺序写到底。不要写「律师修订处理」一节。";
    return with_disclosure(std::move(b));
}

// Used when a finished pack exceeds 20000 characters. Asking for 16000 leaves a margin of 4000
// under that limit, so a rewrite that overshoots a little can still fit.
std::string prep_pack_compaction_prompt(bool has_review, bool has_edits) {
    std::string b = "你的任务是压缩一份已经写好的庭审备庭包：不改任何事实，不删律师补充要点，完整重写 Markdown 正文，压到 16000 字以内。\n";
    // The headings to keep depend on the same two flags as the first prompt; a pack without a
    // review must not gain that section during the rewrite.
    b += "保留全部二级标题（证据目录、我方诉请与事实理由要点、对方答辩要点、预判争议焦点、时间线与金额、我方风险点";
    if (has_review) b += "、上次庭审回顾与本次重点";
    b += has_edits ? "；律师修订处理仍放在最后" : "；不要写「律师修订处理」一节";
    b += "）。\n";
    // These marks carry meaning that shortening could lose: without its 预判 tag, a position we
    // merely expect would read as one the other side has already taken.
    b += "预判争议焦点一节保留三层结构、类型标签〔事实〕〔法律〕〔事实（涉证据规则）〕，保留「预判」「材料中未见对方书面意见」「条号待核」"
         "「法庭已归纳（据律师速记，以笔录为准）」「速记中未见法庭归纳焦点」等标记，保留「双方无争议事项」及其中「由律师判断」的说明，"
         "以及本节固定的最后一行；不得把标「预判」的立场写成对方已经提出的主张。\n";
    b += "不要 JSON、不要代码围栏、不要解释文字。";
    return with_disclosure(std::move(b));
}

// Shows the last count turns in the order of the list, each cut to max_chars. A session without
// turns gets a placeholder line, so the prompt section is not left blank.
std::string render_recent_turns(const std::vector<HearingTurnView>& turns, std::size_t count, std::size_t max_chars) {
    if (turns.empty() || count == 0) return "（本场还没有发言）\n";
    // The comparison keeps the unsigned subtraction from wrapping. With 25 turns and count 20,
    // from is 5 and the 6th to 25th are shown; with 8 turns it starts at 0.
    const std::size_t from = turns.size() > count ? turns.size() - count : 0;
    std::string out;
    for (std::size_t i = from; i < turns.size(); ++i) {
        const auto& t = turns[i];
        std::string label(speaker_label(t.speaker));
        // A stage turn stores its stage in the text, so the name is looked up from there, and 未指定
        // stands in when it has none.
        if (t.speaker == HearingSpeaker::stage) label += stage_label_of(t.text).value_or("未指定");
        out += "第" + std::to_string(t.seq) + "条 【" + label + "】" + clip(t.text, max_chars) + "\n";
    }
    return out;
}

// Counts the calls that prove material was read. Listing documents is not enough: the call must be
// one of the two reading tools, have succeeded, and carry a citation with a document link and a
// positive read ordinal.
std::size_t count_material_reads(const std::vector<agent_run::RunToolResult>& calls) {
    std::size_t n = 0;
    for (const auto& c : calls) {
        if (!c.success || (c.tool != "read_case_doc" && c.tool != "find_in_document")) continue;
        if (!c.details || !c.details->is_object()) continue;
        const Json& r = *c.details;
        // A call can succeed as a call and still report that the document id was wrong; such a
        // call proves no reading.
        if (r.contains("doc_id_invalid") && r["doc_id_invalid"].is_boolean() && r["doc_id_invalid"].get<bool>()) continue;
        if (!r.contains("citation") || !r["citation"].is_object()) continue;
        const Json& cit = r["citation"];
        if (!cit.contains("document_link_id") || !cit["document_link_id"].is_string() ||
            core::is_blank(cit["document_link_id"].get<std::string>()))
            continue;
        // The host's read ordinal of the source view revision the call read.
        if (!cit.contains("_host_read_ordinal")) continue;
        // Signed and unsigned numbers are tested apart so that a large unsigned value is not read
        // as a negative one. An ordinal of 0, -1 or "1" as a string does not count; 1 does.
        const Json& ord = cit["_host_read_ordinal"];
        if (!ord.is_number_integer() || (!ord.is_number_unsigned() && ord.get<std::int64_t>() <= 0) ||
            (ord.is_number_unsigned() && ord.get<std::uint64_t>() == 0))
            continue;
        ++n;
    }
    return n;
}

// Returns the inside of the first code fence, or the whole trimmed text when there is none. A
// fence whose opening line never ends gives an empty string, and one that is never closed runs to
// the end of the text.
std::string fenced_block_text(std::string_view text) {
    const std::string t = core::trim_copy(text);
    const auto open = t.find("```");
    if (open == std::string::npos) return t;
    const auto line_end = t.find('\n', open + 3);
    if (line_end == std::string::npos) return "";
    const auto close = t.find("```", line_end + 1);
    // Starting after the line break skips the language tag. For a json fence around {} the break
    // is at 7 and the closing fence at 11, so 3 characters from 8 are taken: the braces and a line
    // break, which the trim removes.
    return core::trim_copy(std::string_view(t).substr(line_end + 1, close == std::string::npos ? std::string::npos
                                                                                        : close - line_end - 1));
}

std::optional<std::string> first_balanced_json_object(std::string_view text) {
    if (const auto object = core::balanced_json_object(text)) return std::string(*object);
    return std::nullopt;
}

std::optional<EvidenceQaModelOutput> parse_evidence_qa_answer(std::string_view text) {
    // Checks shape and types only, and confidence against its three lower-case words; lengths are
    // left to check_evidence_qa_answer.
    return read_answer<EvidenceQaModelOutput>(text, [](std::string_view t) -> std::optional<EvidenceQaModelOutput> {
        auto o = strict_object(t, {"answer", "sources", "confidence"});
        if (!o || !(*o)["answer"].is_string() || !(*o)["confidence"].is_string()) return std::nullopt;
        auto sources = string_list((*o)["sources"]);
        const std::string confidence = (*o)["confidence"].get<std::string>();
        if (!sources || (confidence != "high" && confidence != "medium" && confidence != "low")) return std::nullopt;
        return EvidenceQaModelOutput{(*o)["answer"].get<std::string>(), std::move(*sources), confidence};
    });
}

std::optional<std::vector<RebuttalItem>> parse_rebuttal_answer(std::string_view text) {
    // A single malformed entry voids the whole answer; nothing is salvaged from the others. An
    // empty items array is well formed here and is turned down by check_rebuttal_answer.
    return read_answer<std::vector<RebuttalItem>>(text, [](std::string_view t) -> std::optional<std::vector<RebuttalItem>> {
        auto o = strict_object(t, {"items"});
        if (!o || !(*o)["items"].is_array()) return std::nullopt;
        std::vector<RebuttalItem> items;
        for (const auto& e : (*o)["items"]) {
            auto item = strict_nested(e, {"pointId", "rebuttal", "sources"});
            if (!item || !(*item)["pointId"].is_string() || !(*item)["rebuttal"].is_string()) return std::nullopt;
            auto sources = string_list((*item)["sources"]);
            if (!sources) return std::nullopt;
            items.push_back({(*item)["pointId"].get<std::string>(), (*item)["rebuttal"].get<std::string>(),
                             std::move(*sources)});
        }
        return items;
    });
}

std::optional<DebateCardModelOutput> parse_debate_card_answer(std::string_view text) {
    // Works like the rebuttal reader: one bad issue or one point that is not a string refuses the
    // card, while counts and lengths wait for check_debate_card_answer.
    return read_answer<DebateCardModelOutput>(text, [](std::string_view t) -> std::optional<DebateCardModelOutput> {
        auto o = strict_object(t, {"issues", "closing"});
        if (!o || !(*o)["issues"].is_array() || !(*o)["closing"].is_string()) return std::nullopt;
        DebateCardModelOutput out;
        out.closing = (*o)["closing"].get<std::string>();
        for (const auto& e : (*o)["issues"]) {
            auto issue = strict_nested(e, {"issue", "points"});
            if (!issue || !(*issue)["issue"].is_string()) return std::nullopt;
            auto points = string_list((*issue)["points"]);
            if (!points) return std::nullopt;
            out.issues.push_back({(*issue)["issue"].get<std::string>(), std::move(*points)});
        }
        return out;
    });
}

// The check functions return the first broken rule as an error code, and nothing when the answer
// fits. That code goes on as the job's failure code.
std::optional<std::string> check_evidence_qa_answer(const EvidenceQaModelOutput& a) {
    if (!length_in(a.answer, 80)) return "evidence_qa_answer_length";
    return short_text_list(a.sources, 5, "evidence_qa_sources");
}

// Accepts 1 to 50 items. It does not ask whether an id belongs to a point of this job; the
// write-back does, by skipping the ids that were not requested.
std::optional<std::string> check_rebuttal_answer(const std::vector<RebuttalItem>& items) {
    if (items.empty() || items.size() > 50) return "rebuttal_item_count";
    for (const auto& i : items) {
        if (!length_in(i.point_id, 128)) return "rebuttal_point_id";
        if (!length_in(i.rebuttal, 60)) return "rebuttal_text_length";
        if (auto bad = short_text_list(i.sources, 3, "rebuttal_sources")) return bad;
    }
    return std::nullopt;
}

// Goes from the outside in, so the first broken rule decides the code: an issue with 5 points
// answers debate_points_count before the length of any of its points is measured.
std::optional<std::string> check_debate_card_answer(const DebateCardModelOutput& a) {
    if (a.issues.empty() || a.issues.size() > 20) return "debate_issue_count";
    for (const auto& i : a.issues) {
        if (!length_in(i.issue, 80)) return "debate_issue_text_length";
        if (i.points.empty() || i.points.size() > 4) return "debate_points_count";
        for (const auto& p : i.points)
            if (!length_in(p, 40)) return "debate_point_length";
    }
    if (!length_in(a.closing, 40)) return "debate_closing_length";
    return std::nullopt;
}

// ---- the runner

namespace {

namespace rc = run_contract;

// The two parts go different ways at the end: the code becomes the result's error code, the
// message is only logged.
struct JobFailure {
    std::string code, message;
};
using JobStep = std::expected<HearingSlowRunResult, JobFailure>;

std::unexpected<JobFailure> job_failure(std::string code, std::string message) {
    return std::unexpected(JobFailure{std::move(code), std::move(message)});
}

// Lives for the run of one job. load_workspace must fill the workspace members before agent()
// reads them. The job is held by reference and must outlive the Runner, while the closures put
// into the result are called after the Runner is gone, so they capture copies and shared pointers,
// never this.
class Runner {
public:
    Runner(std::shared_ptr<const db::V5Database> database, std::shared_ptr<const rc::AssemblyContext> context,
           const ClaimedHearingSlowJob& job)
        : database_(std::move(database)), context_(std::move(context)), job_(job) {}

    // The cheap refusals come first: no runtime, a session that cannot be loaded, a session
    // already ended or no usable workspace each stop the job before the model is called.
    JobStep run() {
        if (!context_) return job_failure("runtime_unavailable", "AI 运行环境暂不可用");
        std::optional<HearingSessionRow> session;
        // A prep pack belongs to the case and its slot holds no session id, so session stays empty
        // for it. The other three kinds dereference session below and rely on this test.
        if (job_.kind != HearingSlowJobKind::prep_pack) {
            auto loaded = load_live_session(pool(), job_.data_space_id, job_.slot_key);
            if (!loaded) return job_failure("persistence_failed", std::string(loaded.error().short_text()));
            if (loaded->ended_at) return job_failure("session_ended", "本次开庭已结束，不再生成慢线结果");
            session = std::move(*loaded);
        }
        if (auto ws = load_workspace(); !ws) return std::unexpected(ws.error());
        switch (job_.kind) {
            case HearingSlowJobKind::prep_pack: return prep_pack();
            case HearingSlowJobKind::evidence_qa: return evidence_qa(*session);
            case HearingSlowJobKind::rebuttal: return rebuttal(*session);
            case HearingSlowJobKind::debate_card: return debate_card(*session);
        }
        return job_failure("execution_failed", "生成失败");
    }

private:
    db::Pool& pool() const { return database_->pool(); }
    HearingContext hearing_context() const {
        return HearingContext{database_.get(), &pool(), job_.data_space_id, nullptr};
    }

    // Finds the active workspace of the case and notes its revision for the agent run.
    std::expected<void, JobFailure> load_workspace() {
        auto conn = pool().acquire();
        if (!conn) return job_failure("workspace_unavailable", "庭审数据保存失败，请重试");
        auto stmt = conn->get().query(
            "SELECT id, revision FROM workbench_workspaces WHERE data_space_id = ?1 AND scope_kind = 'case' AND "
            "case_id = ?2 AND archived_at IS NULL",
            job_.data_space_id, job_.case_id);
        if (!stmt) {
            log_hearing_operation_failure("load_case_active_workspace", stmt.error());
            return job_failure("workspace_unavailable", "庭审数据保存失败，请重试");
        }
        int rows = 0;
        while (true) {
            auto has = stmt->step();
            if (!has) {
                log_hearing_operation_failure("load_case_active_workspace", has.error());
                return job_failure("workspace_unavailable", "庭审数据保存失败，请重试");
            }
            if (!*has) break;
            ++rows;
            workspace_id_ = stmt->column_text(0);
            workspace_revision_ = stmt->column_int64(1);
        }
        // Exactly one row is required. The loop overwrites the members with each row, so with two
        // active workspaces the choice would be arbitrary; that case fails just as none does.
        if (rows != 1) return job_failure("workspace_unavailable", "本案的工作区暂不可用");
        return {};
    }

    // One agent run, confined to the job's space, case and workspace and to the slow line's list
    // of tools. It does not gate the reads, so the compaction run can use it directly while the
    // other runs go through gated_run.
    std::expected<rc::SlowLineRunAnswer, JobFailure> agent(std::string system_prompt, std::string input) {
        rc::SlowLineRunSpec spec;
        spec.data_space_id = job_.data_space_id;
        spec.case_id = job_.case_id;
        spec.workspace_id = workspace_id_;
        spec.workspace_revision = workspace_revision_;
        spec.conversation_title = "庭审慢线";
        spec.tool_allowlist.assign(std::begin(kSlowLineTools), std::end(kSlowLineTools));
        spec.system_prompt = std::move(system_prompt);
        spec.input_text = std::move(input);
        spec.texts = {"庭审数据保存失败，请重试", "准备庭审慢线失败：", "庭审慢线未能冻结到 Ru Zezaduv，已拒绝运行",
                      "加载庭审慢线工具失败：",   "庭审慢线工具白名单未正确冻结", "庭审慢线运行失败："};
        auto& p = pool();
        // The callback gets its own copy of the id; the pool is borrowed by reference and belongs
        // to the database this object keeps alive.
        const std::string job_id = job_.id;
        spec.record_on_job = [&p, job_id](const std::string& run_id, const std::string& session_id,
                                          const std::string& conversation_id)
            -> std::expected<void, rc::SlowLineRunFailure> {
            auto conn = p.acquire();
            if (!conn) return std::unexpected(rc::SlowLineRunFailure{"persistence_failed", conn.error().text()});
            auto n = conn->get().execute(
                "UPDATE hearing_slow_jobs SET run_id = ?1, runtime_session_id = ?2, conversation_id = ?3, "
                "updated_at = ?4 WHERE id = ?5 AND state = 'running'",
                run_id, session_id, conversation_id, core::now_rfc3339(), job_id);
            if (!n) return std::unexpected(rc::SlowLineRunFailure{"persistence_failed", n.error().text()});
            // The update matches only a row that is still running. Zero rows changed means the job
            // was settled or requeued in the meantime, and the run is told it is stale.
            if (*n != 1) return std::unexpected(rc::SlowLineRunFailure{"stale_job", "庭审慢线任务已不再运行"});
            return {};
        };
        auto ran = rc::run_slow_line_agent(*context_, spec);
        if (!ran) return job_failure(ran.error().code, ran.error().message);
        return std::move(*ran);
    }

    // The first run with its gate: the answer trimmed, and the counts.
    std::expected<std::string, JobFailure> gated_run(std::string system_prompt, std::string input,
                                                     HearingSlowRunResult& result) {
        // Runs the agent and lets an answer through only after at least one verified read. The
        // counts go into result, where run_once tests material_reads once more before it accepts
        // the run.
        auto ran = agent(std::move(system_prompt), std::move(input));
        if (!ran) return std::unexpected(ran.error());
        result.tool_calls = static_cast<std::int64_t>(ran->tool_calls.size());
        result.material_reads = static_cast<std::int64_t>(count_material_reads(ran->tool_calls));
        if (result.material_reads == 0) {
            // The log line names the tools called, for example "list_case_docs
            // read_case_doc(failed)", which tells a run that never tried to read from one whose
            // reads failed.
            std::string calls;
            for (const auto& c : ran->tool_calls) calls += " " + c.tool + (c.success ? "" : "(failed)");
            log_hearing_operation_failure("count_material_reads", "no verified read among:" + calls);
            return job_failure("evidence_required", "庭审慢线没有读到任何本案材料，已拒绝回填");
        }
        return core::trim_copy(ran->answer);
    }

    // Any stored side other than "defendant" is shown as the plaintiff.
    std::string side_label(const HearingSessionRow& s) const {
        return s.our_side == "defendant" ? "被告" : "原告";
    }

    // Gives the pack version tied to the session, cut to 20000 characters, followed by the
    // lawyer's note under the label that marks it as authoritative. The note is read fresh, so it
    // may be newer than the pack.
    std::string session_prep_pack_text(const HearingSessionRow& session) {
        const auto ctx = hearing_context();
        auto pack = load_session_prep_pack(ctx, session.id);
        // A failed load and a case without a pack look the same to the model: it is told to rely
        // on what was said in court and to invent no page numbers. The job itself goes on.
        if (!pack || !*pack) return "（本案尚无备庭包；只能依据当场发言作答，不要编造材料页码）";
        const std::int64_t v = (*pack)->version;
        std::string text = "（备庭包第 " + std::to_string(v) + " 版）\n" + clip((*pack)->content, 20000);
        if (auto note = get_hearing_prep_note(ctx, session.case_id); note && !core::is_blank(note->content_md))
            text += "\n\n【律师补充——权威，须吸收】\n" + core::trim_copy(note->content_md) + "\n";
        // A newer version is mentioned but its text is not used. With the session on version 2 and
        // the case on version 4, the prompt holds version 2 and one line saying so.
        if (auto latest = load_prep_pack_row(pool(), job_.data_space_id, session.case_id, std::nullopt);
            latest && *latest && (*latest)->version > v)
            text += "\n本案已有第 " + std::to_string((*latest)->version) + " 版，本场锁定第 " + std::to_string(v) + " 版\n";
        return text;
    }

    // Reads turns and opposing points over one connection, which is back in the pool before the
    // agent starts. If either read fails the job fails, so the model is not given half a record.
    std::expected<std::pair<std::vector<HearingTurnView>, std::vector<OpposingPointView>>, JobFailure> transcript(
        const HearingSessionRow& session) {
        auto conn = pool().acquire();
        if (!conn) return job_failure("persistence_failed", "庭审数据保存失败，请重试");
        auto turns = load_turns(conn->get(), job_.data_space_id, session.id, std::nullopt);
        if (!turns) return job_failure("persistence_failed", std::string(turns.error().short_text()));
        auto points = load_opposing_points(conn->get(), job_.data_space_id, session.id);
        if (!points) return job_failure("persistence_failed", std::string(points.error().short_text()));
        return std::pair{std::move(*turns), std::move(*points)};
    }

    static std::string focus(const OpposingPointView& p) {
        return p.issue_label ? "（焦点：" + *p.issue_label + "）" : std::string();
    }

    // Answers one question from the judge using the locked pack, the last 20 turns and the
    // question. The input is put together before the run, so turns that arrive during it are not
    // considered.
    JobStep evidence_qa(const HearingSessionRow& session) {
        const Json& payload = job_.payload;
        std::string question;
        // The answer keeps the question as the payload stored it (null without one).
        Json stored_question = nullptr;
        if (payload.is_object() && payload.contains("question")) {
            stored_question = payload["question"];
            if (stored_question.is_string()) question = stored_question.get<std::string>();
        }
        const std::int64_t turn_seq = payload_turn_seq(payload, "turnSeq");
        const std::string pack = session_prep_pack_text(session);
        auto read = transcript(session);
        if (!read) return std::unexpected(read.error());
        const std::string input = "【我方】" + side_label(session) + "\n\n【备庭包】\n" + pack +
                                  "\n\n【最近发言（最多 20 条）】\n" + render_recent_turns(read->first, 20, 500) +
                                  "【当前问题（第 " + std::to_string(turn_seq) + " 条）】\n" + clip(question, 800) + "\n";
        HearingSlowRunResult result;
        auto answer = gated_run(evidence_qa_system_prompt(), input, result);
        if (!answer) return std::unexpected(answer.error());
        auto parsed = parse_evidence_qa_answer(*answer);
        // Two kinds of refusal, here and in the session jobs below: text that cannot be read as
        // the agreed JSON is protocol_failed, while readable JSON beyond a limit carries the code
        // of the check it failed.
        if (!parsed) return job_failure("protocol_failed", "庭审慢线没有返回有效结构化结果");
        if (auto bad = check_evidence_qa_answer(*parsed)) return job_failure(*bad, "答题格式不合规");
        const Json entry{{"question", stored_question},
                         {"turnSeq", turn_seq},
                         {"answer", parsed->answer},
                         {"sources", parsed->sources},
                         {"confidence", parsed->confidence},
                         {"generatedAt", core::now_rfc3339()}};
        const std::string space = job_.data_space_id, session_id = session.id;
        // The list of answers is read again inside the settlement's transaction, not taken from
        // before the run, so answers stored in the meantime are part of what is written back.
        result.write_back = [space, session_id, entry, turn_seq](db::Connection& txn) -> bool {
            auto doc = read_state_json_in_tx(txn, space, session_id);
            if (!doc) return false;
            // A session without a state document, or without answers in it, starts from an empty
            // list.
            Json list = Json::array();
            if (*doc && (*doc)->is_object() && (*doc)->contains("evidenceAnswers"))
                list = (**doc)["evidenceAnswers"];
            return write_state_key_in_tx(txn, space, session_id, "evidenceAnswers",
                                         with_evidence_answer(list, entry, turn_seq))
                .has_value();
        };
        return result;
    }

    // Asks for one reply to each requested point. The ids come from the payload, the wording of
    // the points from the database, so a point edited after the request is shown in its current
    // form.
    JobStep rebuttal(const HearingSessionRow& session) {
        const std::string pack = session_prep_pack_text(session);
        auto read = transcript(session);
        if (!read) return std::unexpected(read.error());
        // A set, so an id listed twice counts once; entries that are not strings are ignored.
        std::set<std::string> wanted;
        if (job_.payload.is_object() && job_.payload.contains("pointIds") && job_.payload["pointIds"].is_array())
            for (const auto& id : job_.payload["pointIds"])
                if (id.is_string()) wanted.insert(id.get<std::string>());
        std::string lines;
        std::size_t kept = 0;
        for (const auto& p : read->second) {
            // At most 100 matching points go into the prompt. Points that were not requested are
            // skipped without using up this number.
            if (kept == 100) break;
            if (!wanted.contains(p.point_id)) continue;
            lines += "- id=" + p.point_id + " " + focus(p) + "：" + clip(p.text, 500) + "\n";
            ++kept;
        }
        if (lines.empty()) lines = "（没有找到对应的对方观点）\n";
        const std::string input = "【我方】" + side_label(session) + "\n\n【备庭包】\n" + pack +
                                  "\n\n【对方观点（逐条配反驳）】\n" + lines + "\n【最近发言（最多 20 条）】\n" +
                                  render_recent_turns(read->first, 20, 500);
        HearingSlowRunResult result;
        auto answer = gated_run(rebuttal_system_prompt(), input, result);
        if (!answer) return std::unexpected(answer.error());
        auto parsed = parse_rebuttal_answer(*answer);
        if (!parsed) return job_failure("protocol_failed", "庭审慢线没有返回有效结构化结果");
        if (auto bad = check_rebuttal_answer(*parsed)) return job_failure(*bad, "反驳格式不合规");
        const std::string space = job_.data_space_id, session_id = session.id;
        auto items = std::move(*parsed);
        // Takes a copy of wanted along, because the model may return ids it was not given; those
        // items are dropped without failing the job.
        result.write_back = [space, session_id, items, wanted](db::Connection& txn) -> bool {
            const std::string now = core::now_rfc3339();
            for (const auto& i : items) {
                // Only the points this job was asked about take a rebuttal.
                if (!wanted.contains(i.point_id)) continue;
                const Json value{{"rebuttal", i.rebuttal}, {"sources", i.sources}, {"generatedAt", now}};
                // Space and session are part of the match, so an id from another session changes
                // nothing. A point that no longer exists updates no row and is not an error.
                auto n = txn.execute(
                    "UPDATE hearing_opposing_points SET rebuttal_json = ?1, updated_at = ?2 WHERE data_space_id = ?3 "
                    "AND session_id = ?4 AND id = ?5",
                    canonical_json_value(value).dump(), now, space, session_id, i.point_id);
                // Returning false gives up the whole transaction, so rebuttals already written in
                // this loop are not kept either.
                if (!n) return false;
            }
            return true;
        };
        return result;
    }

    // Writes the card from the state at the start of the run, not at the time of the request: the
    // row may have been on hold, and turns may have been added since.
    JobStep debate_card(const HearingSessionRow& session) {
        std::int64_t based_on = 0;
        {
            auto conn = pool().acquire();
            if (!conn) return job_failure("persistence_failed", conn.error().text());
            auto stmt = conn->get().query(
                "SELECT COALESCE(MAX(seq), 0) FROM hearing_turns WHERE data_space_id = ?1 AND session_id = ?2",
                job_.data_space_id, job_.slot_key);
            if (!stmt) return job_failure("persistence_failed", stmt.error().text());
            auto has = stmt->step();
            if (!has) return job_failure("persistence_failed", has.error().text());
            // Read before the transcript on purpose. A turn that arrives between the two reads is
            // in the prompt but above based_on, so at worst it causes one more card and is not
            // missed. A session without turns gives 0.
            based_on = stmt->column_int64(0);
            const Json payload{{"basedOnTurnSeq", based_on}, {"sessionId", job_.slot_key}};
            // Brings the stored payload up to the turn the card is really based on. The state test
            // leaves a row alone that has stopped running.
            auto n = conn->get().execute(
                "UPDATE hearing_slow_jobs SET payload_json = ?1, updated_at = ?2 WHERE id = ?3 AND state = 'running'",
                payload.dump(), core::now_rfc3339(), job_.id);
            if (!n) return job_failure("persistence_failed", n.error().text());
        }
        const std::string pack = session_prep_pack_text(session);
        auto read = transcript(session);
        if (!read) return std::unexpected(read.error());
        std::string lines;
        for (std::size_t i = 0; i < read->second.size() && i < 100; ++i)
            lines += "- " + focus(read->second[i]) + "：" + clip(read->second[i].text, 500) + "\n";
        if (lines.empty()) lines = "（本场还没有对方观点）\n";
        // The lawyer's confirmed issues replace this line when the session has them; otherwise, or
        // if they cannot be read, the model is sent to the predicted issues in the prep pack.
        std::string issues = "（律师还没确认争议焦点，用备庭包里的预判焦点）";
        if (auto v = read_state_key_core(pool(), job_.data_space_id, session.id, "issues"); v && *v)
            issues = canonical_json_value(**v).dump();
        // Up to 300 of the latest turns are included here against 20 for the other session jobs,
        // since the card sums up the whole hearing.
        const std::string input = "【我方】" + side_label(session) + "\n\n【备庭包】\n" + pack + "\n\n【本场全部发言（基于第 " +
                                  std::to_string(based_on) + " 条）】\n" + render_recent_turns(read->first, 300, 500) +
                                  "【对方观点清单】\n" + lines + "【争议焦点】\n" + issues + "\n";
        HearingSlowRunResult result;
        auto answer = gated_run(debate_card_system_prompt(), input, result);
        if (!answer) return std::unexpected(answer.error());
        auto parsed = parse_debate_card_answer(*answer);
        if (!parsed) return job_failure("protocol_failed", "庭审慢线没有返回有效结构化结果");
        if (auto bad = check_debate_card_answer(*parsed)) return job_failure(*bad, "辩论要点格式不合规");
        Json issues_json = Json::array();
        for (const auto& i : parsed->issues) issues_json.push_back(Json{{"issue", i.issue}, {"points", i.points}});
        // The turn number and the time come from this code and not from the model, so they can be
        // compared with the stored turns.
        const Json card{{"issues", issues_json},
                        {"closing", parsed->closing},
                        {"basedOnTurnSeq", based_on},
                        {"generatedAt", core::now_rfc3339()}};
        const std::string space = job_.data_space_id, session_id = session.id;
        // The whole debateCard member is written anew; points from an earlier card are not merged
        // in.
        result.write_back = [space, session_id, card](db::Connection& txn) -> bool {
            return write_state_key_in_tx(txn, space, session_id, "debateCard", card).has_value();
        };
        // Turns that came in while the card was written ask for the next card.
        const std::shared_ptr<const db::V5Database> database = database_;
        // Captures the shared database pointer, which keeps the pool alive, because the worker
        // calls this after the Runner has been destroyed.
        result.after_settled = [database, space, session_id, based_on] {
            auto& p = database->pool();
            std::int64_t latest = 0;
            {
                // Scoped so that this connection is released before the next card is scheduled.
                auto conn = p.acquire();
                if (!conn) return;
                auto stmt = conn->get().query(
                    "SELECT COALESCE(MAX(seq), 0) FROM hearing_turns WHERE data_space_id = ?1 AND session_id = ?2",
                    space, session_id);
                if (!stmt || !stmt->step().value_or(false)) return;
                latest = stmt->column_int64(0);
            }
            // With a card based on turn 12 and a latest turn of 15, a new card is queued; if the
            // latest is still 12, the chain ends here.
            if (latest <= based_on) return;
            if (auto queued = enqueue_hearing_debate_card(HearingContext{database.get(), &p, space, nullptr}, session_id);
                !queued)
                log_hearing_operation_failure("enqueue_hearing_debate_card", queued.error());
        };
        return result;
    }

    // The lawyer's note, this request's instructions and the account of the
    // lawyer's edits of the based-on version.
    struct LawyerInputs {
        // An absent member means its section is left out of the input document. Blank notes and
        // instructions and an empty diff are never stored here, so presence alone can be tested.
        std::optional<std::string> note, instructions, edit_diff, hearing_review;
        // Number of numbered entries in edit_diff. Above zero it switches on the edit section of
        // the prompt, and it is handed to the normalizer along with the answer.
        std::size_t edit_count = 0;
    };

    // Lists one speaker's last 30 turns and, if there were more, adds the total. With 42 turns
    // from is 12, so the 13th to 42nd appear and the last line says 42.
    static std::string speaker_turns(const std::vector<HearingTurnView>& turns, HearingSpeaker speaker) {
        std::vector<const HearingTurnView*> kept;
        for (const auto& t : turns)
            if (t.speaker == speaker) kept.push_back(&t);
        if (kept.empty()) return "（无）\n";
        std::string out;
        const std::size_t from = kept.size() > 30 ? kept.size() - 30 : 0;
        for (std::size_t i = from; i < kept.size(); ++i)
            out += "- 第" + std::to_string(kept[i]->seq) + "条：" + clip(kept[i]->text, 200) + "\n";
        if (kept.size() > 30) out += "（共 " + std::to_string(kept.size()) + " 条，只列最近准备用的 30 条）\n";
        return out;
    }

    // The digest of the earlier hearings the lawyer referenced, newest first,
    // within 8,000 characters.
    std::expected<std::optional<std::string>, JobFailure> review_material() {
        // Builds the digest of earlier hearings for the prep pack. Each referenced session becomes
        // one block; the blocks are then sorted by start time and joined as long as they fit.
        const Json& p = job_.payload;
        std::vector<std::string> ids;
        if (p.is_object() && p.contains("referencedSessionIds")) {
            const Json& v = p["referencedSessionIds"];
            // The references may be stored as an array or as one string; both end up in the same
            // list of ids.
            if (v.is_array()) {
                for (const auto& e : v)
                    if (e.is_string()) ids.push_back(e.get<std::string>());
            } else if (v.is_string()) {
                ids = parse_referenced_session_ids(v.get<std::string>());
            }
        }
        // No references means no review at all, which is what keeps the review section out of the
        // prompt.
        if (ids.empty()) return std::nullopt;
        std::vector<std::pair<std::string, std::string>> blocks;  // (started_at, block)
        for (const auto& id : ids) {
            auto session = load_live_session(pool(), job_.data_space_id, id);
            if (!session) return job_failure("persistence_failed", std::string(session.error().short_text()));
            // A session of another case fails the job instead of being skipped, so one case's
            // hearing record cannot enter another's pack.
            if (session->case_id != job_.case_id)
                return job_failure("persistence_failed",
                                   std::string(hearing_error(HearingErrorKind::prep_referenced_session_invalid).short_text()));
            auto read = transcript(*session);
            if (!read) return std::unexpected(read.error());
            std::optional<Json> state;
            {
                auto conn = pool().acquire();
                if (!conn) return job_failure("persistence_failed", "庭审数据保存失败，请重试");
                auto doc = read_state_json_in_tx(conn->get(), job_.data_space_id, id);
                if (!doc) {
                    log_hearing_operation_failure("assemble_hearing_review_material", doc.error());
                    return job_failure("persistence_failed", "庭审数据保存失败，请重试");
                }
                // Copied out because the document and its connection end with this block, while
                // the member lambda below still reads the state.
                if (*doc && (*doc)->is_object()) state = **doc;
            }
            // Renders one member of the session state as JSON; an absent document, an absent
            // member and a null all read （无）.
            const auto member = [&](const char* key) -> std::string {
                if (!state || !state->contains(key) || (*state)[key].is_null()) return "（无）";
                return canonical_json_value((*state)[key]).dump();
            };
            std::string b = "### " + session->title + " · " + session->started_at + "\n";
            b += "#### 法官归纳的争议焦点\n" + member("issues") + "\n";
            b += "#### 对方观点（含状态与已配反驳）\n";
            if (read->second.empty()) b += "（无）\n";
            for (const auto& pt : read->second)
                b += "- [" + std::string(point_status_code(pt.status)) + "] " + clip(pt.text, 240) +
                     (pt.rebuttal ? "；已配反驳：" + canonical_json_value(*pt.rebuttal).dump() : std::string("；未配反驳")) + "\n";
            b += "#### 辩论要点卡\n" + member("debateCard") + "\n";
            b += "#### 法官提问\n" + speaker_turns(read->first, HearingSpeaker::judge);
            b += "#### 我方发言\n" + speaker_turns(read->first, HearingSpeaker::ours);
            b += "#### 调解备注\n" +
                 (session->mediation_note && !core::is_blank(*session->mediation_note) ? clip(*session->mediation_note, 500)
                                                                                      : std::string("（无）")) +
                 "\n";
            blocks.emplace_back(session->started_at, std::move(b));
        }
        // Compares start times as text with the later one first. The stable sort keeps the order
        // of the references when two are equal.
        std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        const std::string note = "\n（回顾素材超过 8000 字，已按开庭时间倒序截断）\n";
        // Sets aside room for the notice in advance. It is 28 characters long, which leaves 7972
        // for the blocks, so text and notice together stay within 8000.
        const std::size_t budget = 8000 - chars(note);
        std::string text;
        bool cut = false;
        for (const auto& [key, block] : blocks) {
            // Tests the joined text before taking it. With blocks of 5000 and 4000 characters the
            // second try is 9001 with the line break, above 7972, so only the first block and the
            // notice are kept.
            std::string candidate = text.empty() ? block : text + "\n" + block;
            if (chars(candidate) > budget) {
                cut = true;
                // Stops at the first block that does not fit instead of trying smaller, older
                // ones, so the digest has no gap between the hearings it shows.
                break;
            }
            text = std::move(candidate);
        }
        // Empty here means that even the newest hearing was too long. Its beginning is used, cut
        // in the middle of the block, so the review is not lost altogether.
        if (text.empty()) text = std::string(core::prefix_scalars(blocks.front().second, budget));
        if (cut) text += note;
        return std::string(core::prefix_scalars(text, 8000));
    }
    // Collects what the lawyer contributed: note, instructions, edits and referenced hearings. A
    // failed read fails the job, because a pack written without the lawyer's input would look
    // complete. prep_pack() calls this before and after the run.
    std::expected<LawyerInputs, JobFailure> lawyer_inputs() {
        LawyerInputs in;
        const auto ctx = hearing_context();
        auto note = get_hearing_prep_note(ctx, job_.case_id);
        if (!note) return job_failure("persistence_failed", std::string(note.error().short_text()));
        if (!core::is_blank(note->content_md)) in.note = note->content_md;
        const Json& p = job_.payload;
        if (p.is_object() && p.contains("instructions") && p["instructions"].is_string() &&
            !core::is_blank(p["instructions"].get<std::string>()))
            in.instructions = core::trim_copy(p["instructions"].get<std::string>());
        if (p.is_object() && p.contains("basedOnVersion") && p["basedOnVersion"].is_number_integer()) {
            auto row = load_prep_pack_row(pool(), job_.data_space_id, job_.case_id, p["basedOnVersion"].get<std::int64_t>());
            if (!row) return job_failure("persistence_failed", std::string(row.error().short_text()));
            // Edits are accounted for only when the pack is to be based on a version the lawyer
            // edited. If version 3 is an edit of version 2, the diff runs from 2 to 3, which
            // leaves exactly the lawyer's changes.
            if (*row && (*row)->origin == "lawyer_edit" && (*row)->based_on_version) {
                auto older = load_prep_pack_row(pool(), job_.data_space_id, job_.case_id, (*row)->based_on_version);
                if (!older) return job_failure("persistence_failed", std::string(older.error().short_text()));
                // If the older version no longer exists there is nothing to compare with, and the
                // job goes on without a list of edits.
                if (*older) {
                    const std::string diff =
                        render_prep_pack_edit_diff(diff_prep_pack_content((*older)->content_md, (*row)->content_md));
                    if (!diff.empty()) in.edit_diff = diff;
                }
            }
        }
        auto review = review_material();
        if (!review) return std::unexpected(review.error());
        in.hearing_review = std::move(*review);
        if (in.edit_diff) {
            std::size_t start = 0;
            const std::string& d = *in.edit_diff;
            // Walks the diff line by line; the last line is handled even without a line break at
            // its end, and the break below then ends the loop.
            while (start <= d.size()) {
                auto end = d.find('\n', start);
                const std::string line = core::trim_copy(
                    std::string_view(d).substr(start, end == std::string::npos ? std::string::npos : end - start));
                // An entry is a line that starts with a digit and contains 【, so "1. 【证据目录】…"
                // counts and "- …" does not. This depends on how render_prep_pack_edit_diff
                // numbers its entries.
                if (!line.empty() && line[0] >= '0' && line[0] <= '9' && line.find("【") != std::string::npos)
                    ++in.edit_count;
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        return in;
    }

    // Gathers the case data, lets the agent write Markdown, then normalizes and checks it. The
    // row's payload is updated before the run; the new pack version appears only when the
    // settlement runs the write-back.
    JobStep prep_pack() {
        const auto ctx = hearing_context();
        // Taken before the inputs are read. If something it covers changes during the run, the
        // pack keeps the older fingerprint and can be told from one written on the newer state.
        auto fingerprint = compute_hearing_prep_fingerprint(ctx, job_.case_id);
        if (!fingerprint) return job_failure("persistence_failed", "庭审数据保存失败，请重试");
        const Json& payload = job_.payload;
        // A payload without a side, or with one that is not a string, counts as plaintiff; a
        // string that parse_our_side does not know fails as invalid_payload.
        std::string side = "plaintiff";
        if (payload.is_object() && payload.contains("ourSide") && payload["ourSide"].is_string())
            side = payload["ourSide"].get<std::string>();
        auto parsed_side = parse_our_side(side);
        if (!parsed_side) return job_failure("invalid_payload", "庭审数据保存失败，请重试");
        {
            // Only the stored row gets the fingerprint added. job_.payload stays as claimed, and
            // it is that copy which later goes to the insert, with the fingerprint beside it.
            Json rewritten = payload;
            if (rewritten.is_object()) rewritten["fingerprint"] = *fingerprint;
            auto conn = pool().acquire();
            if (!conn) return job_failure("persistence_failed", conn.error().text());
            auto n = conn->get().execute(
                "UPDATE hearing_slow_jobs SET payload_json = ?1, updated_at = ?2 WHERE id = ?3 AND state = 'running'",
                canonical_json_value(rewritten).dump(), core::now_rfc3339(), job_.id);
            if (!n) return job_failure("persistence_failed", n.error().text());
        }
        auto inputs = lawyer_inputs();
        if (!inputs) return std::unexpected(inputs.error());
        auto detail = case_detail::load_case_detail(pool(), job_.data_space_id, job_.case_id);
        if (!detail) {
            log_hearing_operation_failure("build_prep_pack_input", detail.error());
            return job_failure("persistence_failed", "庭审数据保存失败，请重试");
        }
        auto overview = run_contract::load_case_overview_report_head(*database_, job_.data_space_id, job_.case_id);
        if (!overview) {
            log_hearing_operation_failure("build_prep_pack_input", overview.error());
            return job_failure("persistence_failed", "庭审数据保存失败，请重试");
        }
        // A case without an overview report is not an error: the model sees available false. A
        // body that had to be shortened is marked as truncated, so the model can know it is
        // reading a part.
        Json overview_json{{"available", false}, {"body", nullptr}, {"truncated", false}};
        if (*overview) {
            const auto clipped = run_contract::clip_text_to_8000_chars((*overview)->current_body);
            overview_json = Json{{"available", true}, {"body", clipped.text}, {"truncated", clipped.truncated}};
        }
        const Json document = prep_pack_input(*detail, *parsed_side, *inputs, overview_json);
        const bool has_edits = inputs->edit_count > 0;
        HearingSlowRunResult result;
        auto answer = gated_run(prep_pack_system_prompt(inputs->hearing_review.has_value(), has_edits),
                                document.dump(2), result);
        if (!answer) return std::unexpected(answer.error());
        // Read again after the run, which can take a while. The edit count and the review flag
        // used to normalize, check and compact the answer come from what is stored now.
        auto again = lawyer_inputs();
        if (!again) return std::unexpected(again.error());
        const bool has_review = again->hearing_review.has_value();
        auto normalized = normalize_prep_pack_markdown(*answer, again->edit_count, has_review);
        if (!normalized) return job_failure(normalized.error(), "备庭包格式不完整");
        NormalizedPrepPack pack = std::move(*normalized);
        // Measured after normalizing. A pack of exactly 20000 characters is checked as it is; one
        // of 20001 goes to the rewrite and is not refused at once.
        if (chars(pack.content_md) <= 20000) {
            if (auto checked = check_prep_pack_markdown(pack.content_md, has_review); !checked)
                return job_failure(checked.error(), "备庭包格式不完整");
        } else {
            // One shorter rewrite; its reads are not gated again.
            auto second = agent(prep_pack_compaction_prompt(has_review, again->edit_count > 0),
                                prep_pack_compaction_request(pack.content_md));
            // The counts in result stay those of the first run; the calls of this one are not
            // added.
            if (!second) return std::unexpected(second.error());
            auto shorter =
                normalize_and_check_prep_pack(core::trim_copy(second->answer), again->edit_count, has_review);
            // There is no third run: a rewrite that still breaks the rules fails the job and no
            // pack is stored.
            if (!shorter) return job_failure(shorter.error(), "备庭包格式不完整");
            pack = std::move(*shorter);
        }
        const std::string space = job_.data_space_id, case_id = job_.case_id, fp = *fingerprint;
        const Json frozen = job_.payload;
        // Inserts a version in the settlement's transaction. The account of the lawyer's edits is
        // passed separately from the body, as the normalizer split them.
        result.write_back = [space, case_id, fp, frozen, pack](db::Connection& txn) -> bool {
            return insert_ai_prep_pack_version_in_tx(txn, space, case_id, frozen, pack.content_md, fp,
                                                     pack.edit_disposition_md)
                .has_value();
        };
        return result;
    }

    // Builds the JSON document the model reads. Facts that are missing appear as null, while the
    // lawyer's sections are left out entirely when there is nothing in them.
    static Json prep_pack_input(const Json& detail, OurSide side, const LawyerInputs& in, const Json& overview) {
        const Json* elements = nullptr;
        if (detail.is_object() && detail.contains("overview") && detail["overview"].is_object()) {
            // Within this block overview means the member of the case detail and hides the
            // parameter of the same name, which goes into the document further down.
            const Json& overview = detail["overview"];
            if (overview.contains("reportProjection") && overview["reportProjection"].is_object() &&
                overview["reportProjection"].contains("rows") && overview["reportProjection"]["rows"].is_array())
                for (const auto& row : overview["reportProjection"]["rows"])
                    if (row.is_object() && row.value("tableName", std::string()) == "case_elements" &&
                        row.contains("values")) {
                        // The first case_elements row wins. The pointer refers into detail, which
                        // the caller keeps until the document is built.
                        elements = &row["values"];
                        break;
                    }
        }
        const auto element = [&](const char* key) -> Json {
            // A missing element is written as null, so the model sees that the fact is unknown.
            auto v = optional_json_trimmed_str(elements, key);
            return v ? Json(*v) : Json(nullptr);
        };
        Json materials = Json::array();
        if (detail.contains("materials") && detail["materials"].is_object() && detail["materials"].contains("items") &&
            detail["materials"]["items"].is_array())
            for (const auto& item : detail["materials"]["items"]) {
                // Caps the list at 200 materials to bound the input; the agent can still list the
                // documents with its tools.
                if (materials.size() == 200) break;
                const auto text = [&](const char* key) -> std::optional<std::string> {
                    if (!item.is_object() || !item.contains(key) || !item[key].is_string()) return std::nullopt;
                    return item[key].get<std::string>();
                };
                std::string file = text("fileName").value_or(text("relativePath").value_or(""));
                // Keeps the part after the last slash, so a stored path "a/b/证据3.pdf" appears as
                // "证据3.pdf" and folder names stay out of the prompt.
                if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
                // Keeps null for an absent text apart from a present one, which is clipped to n
                // characters.
                const auto clipped = [&](std::optional<std::string> v, std::size_t n) -> Json {
                    if (!v) return nullptr;
                    return clip(*v, n);
                };
                materials.push_back(Json{{"fileName", clip(file, 200)},
                                         {"displayName", clipped(text("displayName"), 200)},
                                         {"materialType", clipped(text("category"), 200)},
                                         {"summary", clipped(text("summary"), 240)}});
            }
        Json doc{{"task", "prep_pack"},
                 {"case",
                  Json{{"title", detail.value("title", std::string())},
                       {"cause", element("cause")},
                       {"trialCaseNumber", element("trial_case_number")},
                       {"authority", element("authority")},
                       {"client", element("client")},
                       {"opponent", element("opponent")},
                       {"claimAmount", element("claim_amount")},
                       {"ourSide", side == OurSide::defendant ? "被告" : "原告"}}},
                 {"overview", overview},
                 {"materials", materials}};
        // The labels here and below are the very phrases the system prompt uses to tell the model
        // how to treat each part. If one is reworded on one side only, the rule no longer points
        // at anything.
        if (in.note)
            doc["lawyerNote"] = Json{{"label", "律师补充——权威，须吸收"}, {"content", core::trim_copy(*in.note)}};
        if (in.instructions) doc["instructions"] = Json{{"label", "本次律师要求"}, {"content", *in.instructions}};
        if (in.edit_diff)
            doc["editDiff"] = Json{{"label", "律师上版修订清单"}, {"content", core::trim_copy(*in.edit_diff)}};
        if (in.hearing_review && !core::is_blank(*in.hearing_review))
            doc["hearingReview"] =
                Json{{"label", "上次庭审结构化回顾素材"}, {"content", core::trim_copy(*in.hearing_review)}};
        return canonical_json_value(doc);
    }

    std::shared_ptr<const db::V5Database> database_;
    std::shared_ptr<const rc::AssemblyContext> context_;
    // A reference, good only during the runner's call; whatever outlives that call must copy the
    // fields it needs.
    const ClaimedHearingSlowJob& job_;
    std::string workspace_id_;
    std::int64_t workspace_revision_ = 0;
};

}  // namespace

// Makes the runner for the worker. The closure keeps the database and the assembly context alive
// for as long as the worker holds it. A null context is accepted, and each job then ends as
// runtime_unavailable.
HearingSlowJobRunner runtime_hearing_slow_job_runner(std::shared_ptr<const db::V5Database> database,
                                                     std::shared_ptr<const run_contract::AssemblyContext> context) {
    return [database = std::move(database), context = std::move(context)](const ClaimedHearingSlowJob& job) {
        // A fresh Runner per job, so no workspace or session is carried from one job to the next.
        // It is gone once this statement ends, and the result's closures must not depend on it.
        auto done = Runner(database, context, job).run();
        if (done) return std::move(*done);
        log_hearing_operation_failure("run_hearing_slow_job", done.error().code + ": " + done.error().message);
        HearingSlowRunResult failed;
        // Only the code travels on to the settlement. The reads stay at 0, which does not matter
        // because run_once tests the error code first.
        failed.error_code = done.error().code;
        return failed;
    };
}

}  // namespace qm::hearing
