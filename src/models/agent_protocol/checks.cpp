// Checks of requests before they are sent, the prompt-prefix fingerprint,
// quote grading and the thinking-level vocabulary.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include <openssl/evp.h>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/citation_quotes.h"
#include "models/agent_protocol/prompt_prefix.h"
#include "models/agent_protocol/records.h"
#include "models/agent_protocol/request_checks.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/thinking_levels.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::agent_protocol {
namespace {
using core::ascii_lower;
}  // namespace

// The numeric limits hold for all operations. After them resume passes at once, compact-only must
// come without input or abilities, and any other operation needs a user message and then goes to
// the revision check.
std::expected<void, std::string> check_start_operation(const PiStartRequest& r, StartRevisionCheck check_revisions) {
    // Zero is allowed. isfinite is needed because NaN < 0 is false, so the sign test alone would
    // let NaN through.
    if (r.temperature && (!std::isfinite(r.temperature->value) || r.temperature->value < 0))
        return std::unexpected("Pi start 的 temperature 无效");
    if (r.max_tokens && *r.max_tokens == 0) return std::unexpected("Pi start 的 max_tokens 无效");
    // Nothing below applies to a resume, so its user_message and revisions are not looked at here.
    if (r.operation == kOperationResume) return {};
    if (r.operation == kOperationCompactOnly) {
        if (r.user_message || r.input_host_projection_revision || r.delegation_manifest || !r.tools.empty() ||
            !r.skills.empty())
            return std::unexpected("Pi compact-only 禁止携带伪造用户输入或执行能力");
        return {};
    }
    if (!r.user_message || core::is_blank(*r.user_message)) return std::unexpected("Pi start operation 必须携带真实 user_message");
    // A null callback means the revisions go unchecked and the request is accepted.
    if (check_revisions != nullptr) {
        StartRevisionInput in;
        in.session_revision = r.session_revision;
        // One entry per history message, in history order; the callback can rely on positions
        // matching.
        for (const auto& h : r.history) in.history_revisions.push_back(h.host_projection_revision);
        in.input_revision = r.input_host_projection_revision;
        in.has_compaction_summary = r.compaction_summary.has_value();
        if (r.compaction_summary) in.folded_through_revision = r.compaction_summary->folded_through_revision;
        return check_revisions(in);
    }
    return {};
}

// Checks the run's facts first, then the frozen budget, then each round in turn. The first failure
// decides the message.
std::expected<void, std::string> check_layered_input(const LayeredRunFacts& run, const PiLayeredInput& in) {
    if (!run.history_empty) return std::unexpected("layered_input 只允许无历史的全新 Material session");
    if (run.has_compaction_summary) return std::unexpected("layered_input 不得携带 compaction summary");
    // Round count must be 1 to 4096, and both the input and its tokenizer binding must carry
    // schema version 1. The binding must also name the same capability snapshot as the run.
    if (in.schema_version != 1 || in.tokenizer_binding.schema_version != 1 ||
        in.tokenizer_binding.capability_snapshot_id != run.capability_snapshot_id ||
        in.max_input_tokens_per_round == 0 || in.prompt_tokens == 0 || in.output_tokens == 0 ||
        in.safety_tokens == 0 || in.rounds.empty() || in.rounds.size() > 4096)
        return std::unexpected("Material layered input 冻结 binding/budget 无效");
    // These sets live across all rounds, so a unit or page named twice is refused whether the
    // repeat is in the same round or a later one.
    std::set<std::string> units, pages;
    const auto bad = std::unexpected(std::string("Material layered rounds 含跨轮/whole-source/预算越界"));
    for (std::size_t i = 0; i < in.rounds.size(); ++i) {
        const auto& round = in.rounds[i];
        // round_index must equal the position, so three rounds are numbered 0, 1, 2 with no gaps
        // or reordering. An estimate equal to the per-round limit still passes.
        if (round.round_index != i || round.unit_refs.empty() || round.estimated_tokens == 0 ||
            round.estimated_tokens > in.max_input_tokens_per_round)
            return bad;
        for (const auto& u : round.unit_refs) {
            // A reference must equal its own trimmed form, otherwise "a" and "a " would count as
            // two different units. The insert comes last, and its second value is false for a
            // repeat.
            if (u.empty() || core::trim_unicode_whitespace(u) != u || u.ends_with(":full") || !units.insert(u).second)
                return bad;
        }
        // Unlike unit_refs, page_refs may be empty; the loop then has nothing to refuse.
        for (const auto& p : round.page_refs) {
            if (p.empty() || core::trim_unicode_whitespace(p) != p || !pages.insert(p).second) return bad;
        }
    }
    return {};
}

// An empty skill list passes. One bad skill refuses the whole list.
std::expected<void, std::string> check_skill_bindings(const std::vector<PiFrozenSkill>& skills) {
    for (const auto& s : skills) {
        if (!s.snapshot_binding) return std::unexpected("Material Pi Skill 缺少冻结 snapshot binding");
        const auto& b = *s.snapshot_binding;
        // The && order matters: instruction_content and instruction_sha256 are tested for presence
        // before they are dereferenced. The instruction hash is recomputed from the text, so
        // changing the text without its hash is refused.
        const bool ok = b.schema_version == 1 && !core::is_blank(b.snapshot_id) && !core::is_blank(b.revision_id) &&
                        core::is_sha256_hex(b.content_sha256) && s.sha256 == b.content_sha256 && !core::is_blank(s.name) &&
                        !core::is_blank(s.file_path) && !core::is_blank(s.base_dir) && s.instruction_content &&
                        !s.instruction_content->empty() && s.instruction_sha256 &&
                        core::is_sha256_hex(*s.instruction_sha256) &&
                        *s.instruction_sha256 == core::sha256_hex(*s.instruction_content);
        if (!ok) return std::unexpected("Material Pi Skill 冻结 binding 无效");
    }
    return {};
}

bool direct_start_history_has_invalid_role(const std::vector<PiDirectHistoryMessage>& history) {
    return std::any_of(history.begin(), history.end(),
                       [](const auto& m) { return m.role != "user" && m.role != "assistant"; });
}

// Checks run from the plain fields to the credential binding, the custom model object and last the
// history roles. Unlike the start request above, temperature and max_tokens are required here.
std::expected<void, std::string> check_direct_start_request(const PiDirectStartRequest& r) {
    const double t = r.temperature.value;
    if (core::is_blank(r.request_id) || core::is_blank(r.run_id) || core::is_blank(r.session_id) || core::is_blank(r.capability_snapshot_id) ||
        core::is_blank(r.user_message) || core::is_blank(r.model.provider_id) || core::is_blank(r.model.model_id) || r.run_epoch == 0 ||
        !std::isfinite(t) || t < 0 || r.max_tokens == 0)
        return std::unexpected("Pi direct_start 缺少有效的冻结运行参数");
    const auto& b = r.credential_binding;
    // The credential must belong to exactly this run, session, epoch and provider. A binding from
    // an earlier epoch of the same run is refused.
    if (b.run_id != r.run_id || b.session_id != r.session_id || b.run_epoch != r.run_epoch ||
        b.provider_id != r.model.provider_id)
        return std::unexpected("Pi direct_start credential binding 不匹配");
    // The rule holds both ways: the custom provider needs the model object, and other providers
    // must not carry one.
    if (r.model.provider_id == "quillmark-custom") {
        if (!r.model.quillmark_custom) return std::unexpected("Pi direct_start 的 quillmark-custom model 必须是对象");
    } else if (r.model.quillmark_custom) {
        return std::unexpected("Pi direct_start 只有 quillmark-custom provider 可以携带 model 对象");
    }
    if (direct_start_history_has_invalid_role(r.history)) return std::unexpected("Pi direct_start history role 无效");
    return {};
}

// ---- prompt prefix

std::string md5_hex(std::string_view bytes) {
    // The buffer fits the largest digest OpenSSL can produce; MD5 fills 16 bytes of it, which
    // gives 32 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High four bits first, then the low four: byte 0xA3 becomes "a3".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// Serialises and sorts the tools before hashing, so the order in which they are listed does not
// change the fingerprint. Repeated tools do count, since duplicates are kept.
PromptPrefixFingerprint prompt_prefix_fingerprint(std::string_view system_prompt, const std::vector<Json>& tools) {
    std::vector<std::string> texts;
    for (const auto& t : tools) texts.push_back(core::encode_json_text(SortedJson{t}));
    std::sort(texts.begin(), texts.end());
    std::string joined;
    // The newline goes between texts only. With no tools the joined text is empty, and its digest
    // is still computed.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += '\n';
        joined += texts[i];
    }
    PromptPrefixFingerprint f;
    f.system_prompt_digest = md5_hex(system_prompt);
    f.tools_digest = md5_hex(joined);
    // Hashes the two hex digests with a colon between them, 65 characters in all, rather than the
    // prompt and tools again. A change in either part therefore changes this digest too.
    f.prefix_digest = md5_hex(f.system_prompt_digest + ":" + f.tools_digest);
    return f;
}

// ---- quotes

std::string normalize_for_quote_match(std::string_view text) {
    // Drops whitespace and folds common full-width and curly punctuation to ASCII, so layout and
    // typing differences do not break a match. For example “甲， 乙” becomes "甲,乙", with straight
    // quotes. Document and quote must both go through this before they are compared.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto step = core::decode_utf8_at(text, i);
        const char32_t c = step.scalar;
        // A decode length of 0 still moves one byte ahead; without that the loop would never end.
        const std::size_t n = step.length == 0 ? 1 : step.length;
        i += n;
        if (core::is_unicode_whitespace(c)) continue;
        switch (c) {
            case U'\u201C': case U'\u201D': out += '"'; break;
            case U'\u2018': case U'\u2019': out += '\''; break;
            // The enumeration comma and the full-width comma both become ',', so a quote that
            // swaps them still matches.
            case U'\u3001': case U'\uFF0C': out += ','; break;
            case U'\uFF08': out += '('; break;
            case U'\uFF09': out += ')'; break;
            case U'\uFF1A': out += ':'; break;
            case U'\uFF1B': out += ';'; break;
            default: core::append_utf8(out, c);
        }
    }
    return out;
}

// Tries the strictest test first and stops at the first that holds: raw substring, normalised
// substring, sentence by sentence, then overlap of character pairs. The first three give "exact".
// An empty or all-whitespace quote also grades "exact", so callers must sort those out beforehand.
std::string_view grade_quote(std::string_view document, std::string_view quote) {
    if (document.find(quote) != std::string_view::npos) return "exact";
    const std::string doc = normalize_for_quote_match(document);
    const std::string q = normalize_for_quote_match(quote);
    if (q.empty() || doc.find(q) != std::string::npos) return "exact";
    // Sentence by sentence.
    {
        std::vector<std::string> pieces;
        std::string_view rest = quote;
        while (true) {
            // Finds the earliest of the four separators and keeps its byte length, because "。" and
            // "；" take three bytes in UTF-8 while the others take one.
            std::size_t best = std::string_view::npos, len = 0;
            for (std::string_view sep : {"。", "\n", "；", ";"}) {
                auto at = rest.find(sep);
                if (at != std::string_view::npos && (best == std::string_view::npos || at < best)) {
                    best = at;
                    len = sep.size();
                }
            }
            // When no separator is left, best is npos and substr takes the whole remainder as the
            // last piece.
            auto piece = normalize_for_quote_match(rest.substr(0, best));
            // Pieces of five characters or fewer after normalising are ignored, as they would
            // match almost anywhere. If none is longer, the quote goes on to the pair test.
            if (core::count_scalars(piece) > 5) pieces.push_back(std::move(piece));
            if (best == std::string_view::npos) break;
            rest.remove_prefix(best + len);
        }
        // Each piece may be found anywhere in the document, so a quote that skips or reorders
        // sentences is still "exact". The emptiness test is needed because all_of is true for no
        // pieces.
        if (!pieces.empty() && std::all_of(pieces.begin(), pieces.end(),
                                           [&](const std::string& p) { return doc.find(p) != std::string::npos; }))
            return "exact";
    }
    // Split into whole UTF-8 characters, so that a pair below is two characters and not two bytes
    // of one.
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < q.size();) {
        const auto step = core::decode_utf8_at(q, i);
        const std::size_t n = step.length == 0 ? 1 : step.length;
        chars.emplace_back(q.substr(i, n));
        i += n;
    }
    // With fewer than 10 characters there are too few pairs to judge by, so no paraphrase is
    // granted.
    if (chars.size() < 10) return "missing";
    // Counts neighbouring pairs that occur anywhere in the document. For 11 characters there are
    // 10 pairs: 4 hits give 40 >= 40 and "paraphrase", 3 give 30 and "missing".
    std::size_t hits = 0;
    for (std::size_t i = 0; i + 1 < chars.size(); ++i)
        if (doc.find(chars[i] + chars[i + 1]) != std::string::npos) ++hits;
    // hits / (n - 1) >= 0.4, in integers.
    if (hits * 10 >= (chars.size() - 1) * 4) return "paraphrase";
    return "missing";
}

// Grades against the document as it is, then against its compacted form if a compact function was
// given. The second pass can raise the grade but not lower it: a "paraphrase" from the first pass
// stands even if the second says "missing".
std::string_view grade_quote_against_document(std::string_view document, std::string_view quote,
                                              std::string (*compact)(std::string_view)) {
    const auto g1 = grade_quote(document, quote);
    if (g1 == "exact" || compact == nullptr) return g1;
    const std::string compacted = compact(document);
    const auto g2 = grade_quote(compacted, quote);
    if (g2 == "exact" || g1 == "missing") return g2;
    return g1;
}

std::vector<Citation> parse_citations_array(std::string_view block) {
    // Reads the citations leniently: text that is not a JSON array gives an empty list, and an
    // element that does not decode is left out while the others are kept.
    std::string_view t = block;
    constexpr std::string_view kFence = "```";
    // The "```json" test must come before the plain fence test, which would match too and leave
    // "json" in front of the array.
    if (t.size() > 6 && t.starts_with("```json")) {
        t.remove_prefix(7);
        if (t.ends_with(kFence)) t.remove_suffix(3);
        t = core::trim_unicode_whitespace(t);
    } else if (t.size() >= 3 && t.starts_with(kFence)) {
        // A block of three backticks alone becomes empty here, fails to parse and yields no
        // citations.
        t.remove_prefix(3);
        if (t.ends_with(kFence)) t.remove_suffix(3);
        t = core::trim_unicode_whitespace(t);
    }
    t = core::trim_unicode_whitespace(t);
    std::vector<Citation> out;
    auto parsed = core::parse_json(t);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& element : *parsed) {
        // The array form must give all nine fields.
        if (element.is_array() && element.size() < 9) continue;
        auto c = core::decode_json<Citation>(element);
        if (c) out.push_back(std::move(*c));
    }
    return out;
}

// Splits the reply into body and citation block, then grades each document quote against its
// source text. Citations of other types, or with a blank quote, are returned with their decoded
// fields unchanged.
CheckedReply check_reply_doc_quotes(std::string_view reply, const std::vector<SourceDocument>& documents,
                                    CitationSplitter split, std::string (*compact)(std::string_view)) {
    CheckedReply out;
    auto [body, block] = split(reply);
    out.body = std::move(body);
    // A reply without a citation block is normal: the body is returned with an empty list.
    if (!block) return out;
    out.citations = parse_citations_array(*block);
    std::map<std::string, std::optional<std::string>> texts;  // each file read once per reply
    for (auto& c : out.citations) {
        if (c.type != "doc" || !c.quote || core::is_blank(*c.quote)) continue;
        // The first document with the matching id wins if ids repeat.
        const SourceDocument* doc = nullptr;
        for (const auto& d : documents)
            if (d.id == c.source) {
                doc = &d;
                break;
            }
        std::optional<std::string>* text = nullptr;
        if (doc != nullptr) {
            // try_emplace stores an empty optional first, so a file that cannot be read is
            // remembered as such and not opened again. The pointer taken below stays valid because
            // map entries do not move.
            auto [it, fresh] = texts.try_emplace(doc->text_path);
            if (fresh) {
                std::ifstream in(doc->text_path, std::ios::binary);
                if (in) {
                    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    // Text that is not valid UTF-8 is treated like an unreadable file.
                    if (core::is_valid_utf8(content)) it->second = std::move(content);
                }
            }
            text = &it->second;
        }
        // Covers both an unknown source and a text that could not be loaded.
        if (text == nullptr || !*text) {
            c.verify_level = "missing";
            c.verified = false;
            continue;
        }
        const auto grade = grade_quote_against_document(**text, core::trim_unicode_whitespace(*c.quote), compact);
        c.verify_level = std::string(grade);
        // A "paraphrase" keeps its level but does not count as verified.
        c.verified = grade == "exact";
    }
    return out;
}

// ---- thinking levels

std::optional<std::string> normalize_thinking_level(std::string_view level) {
    // Trims and lower-cases first, so " Max " gives "xhigh". An unknown word gives nullopt, which
    // lets callers tell it apart from a real level.
    const std::string l = ascii_lower(core::trim_unicode_whitespace(level));
    if (l == "off" || l == "none" || l == "disabled") return "off";
    if (l == "minimal" || l == "low" || l == "high") return l;
    if (l == "med" || l == "medium") return "medium";
    if (l == "xhigh" || l == "max") return "xhigh";
    return std::nullopt;
}

// Folds the finer levels into four: minimal into low, xhigh into high. Unlike the normaliser
// above, it turns an unknown word into "medium" instead of reporting it.
std::string coarse_thinking_level(std::string_view level) {
    const std::string l = ascii_lower(core::trim_unicode_whitespace(level));
    if (l == "off" || l == "none" || l == "disabled") return "off";
    if (l == "low" || l == "minimal") return "low";
    if (l == "high" || l == "xhigh" || l == "max") return "high";
    return "medium";
}

// Matches the exact lower-case names without trimming. Any string other than these three, "medium"
// included, ranks 2.
int coarse_level_rank(std::string_view level) {
    if (level == "off") return 0;
    if (level == "low") return 1;
    if (level == "high") return 3;
    return 2;
}

namespace {
// Ordered from weakest to strongest, so the index serves as the strength. The names are those
// normalize_thinking_level returns, and the loop bound of 6 must follow the size of the array.
constexpr std::string_view kLadder[] = {"off", "minimal", "low", "medium", "high", "xhigh"};
int ladder_index(std::string_view level) {
    for (int i = 0; i < 6; ++i)
        if (kLadder[i] == level) return i;
    return -1;
}
// Numbers are equal only as two integers or two floats of the same value.
bool same_json(const Json& a, const Json& b) {
    if (a.is_number() || b.is_number()) {
        // An integer 1 and a float 1.0 differ here. A number against a non-number is refused by
        // this line or the second test below it.
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        if (!a.is_number() || !b.is_number()) return false;
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        // The JSON library stores parsed non-negative integers as unsigned but a C++ int as
        // signed, so equal values can have different types. The sign is tested before the cast,
        // since -1 would otherwise become a huge unsigned number.
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& i = a.is_number_unsigned() ? b : a;
            return i.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(i.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // Equal sizes plus each key of a found in b mean the same key set, so key order does not
        // matter.
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !same_json(v, *it)) return false;
        }
        return true;
    }
    return a == b;
}
}  // namespace

std::map<std::string, std::string> thinking_level_aliases(const ThinkingProfile& profile) {
    // Maps each level key to the strongest key with the same value. If "low" and "high" hold equal
    // settings and "off" differs, low and high both map to "high" and off to itself.
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : profile.levels) {
        auto level = normalize_thinking_level(key);
        // Keys outside the known vocabulary have no place on the ladder, so they stand for
        // themselves.
        if (!level) {
            out[key] = key;
            continue;
        }
        std::string best = key;
        int best_index = ladder_index(*level);
        for (const auto& [other, other_value] : profile.levels) {
            auto other_level = normalize_thinking_level(other);
            if (!other_level || !same_json(value, other_value)) continue;
            if (ladder_index(*other_level) > best_index) {
                best = other;
                best_index = ladder_index(*other_level);
            }
        }
        // On equal index the first key in key order stays: the scan above
        // only moves to a strictly higher index, so find the first of that index.
        for (const auto& [other, other_value] : profile.levels) {
            // For example "max" and "xhigh" share index 5; with equal values both end up as "max",
            // the first in key order.
            auto other_level = normalize_thinking_level(other);
            if (other_level && same_json(value, other_value) && ladder_index(*other_level) == best_index) {
                best = other;
                break;
            }
        }
        out[key] = best;
    }
    return out;
}

std::optional<std::string> resolve_profile_level_key(const ThinkingProfile& profile,
                                                     const std::optional<std::string>& requested) {
    // With at least one level, a key is always found below, so the empty profile is the only case
    // without a result.
    if (profile.levels.empty()) return std::nullopt;
    const std::string wanted =
        requested ? coarse_thinking_level(*requested) : profile.default_level.value_or(std::string("low"));
    std::optional<std::string> chosen;
    // An exact key wins. Otherwise the search goes down to the nearest rank, and goes up only if
    // nothing lies at or below it. With keys "low" and "high", a request for "medium" (rank 2)
    // passes over high (3) and takes low (1).
    if (profile.levels.contains(wanted)) {
        chosen = wanted;
    } else {
        const int rank = coarse_level_rank(wanted);
        int best = -1;
        for (const auto& [key, v] : profile.levels) {
            const int r = coarse_level_rank(key);
            if (r <= rank && r >= best) {  // the last of the highest rank
                best = r;
                chosen = key;
            }
        }
        if (!chosen) {
            // 4 lies above the highest rank, 3, so the first key always replaces it and chosen is
            // set. A profile with only "high" answers a request for "off" with "high".
            int low = 4;
            for (const auto& [key, v] : profile.levels) {
                const int r = coarse_level_rank(key);
                if (r < low) {  // the first of the lowest rank
                    low = r;
                    chosen = key;
                }
            }
        }
    }
    // The aliases hold an entry for each key in levels, so at() finds the chosen one. The result
    // may be stronger in name than the choice, but its value is the same.
    return thinking_level_aliases(profile).at(*chosen);
}

std::optional<Json> profile_level_kwargs(const ThinkingProfile& profile, const std::optional<std::string>& requested) {
    auto key = resolve_profile_level_key(profile, requested);
    if (!key) return std::nullopt;
    // The resolved key is one of the profile's own keys, so at() does not throw here.
    return profile.levels.at(*key);
}

std::optional<std::string> profile_effective_level(const ThinkingProfile& profile,
                                                   const std::optional<std::string>& requested) {
    auto key = resolve_profile_level_key(profile, requested);
    if (!key) return std::nullopt;
    // Gives the standard name, so a key "max" is reported as "xhigh"; a key outside the vocabulary
    // is returned as written.
    if (auto level = normalize_thinking_level(*key)) return level;
    return key;
}

void apply_model_reasoning_options(PiModelRef& model, const std::optional<std::string>& level,
                                   const ThinkingProfile* profile) {
    // A derived profile that has reasoning leaves the model exactly as it came. A profile that is
    // not derived decides by its own levels; in the remaining cases the model id and the level
    // decide.
    if (profile != nullptr && profile->derived && profile->reasoning) return;
    // True only if the custom object exists. set_kwargs dereferences that object, so it must be
    // called only after this flag has been tested.
    const bool reasoning = model.quillmark_custom && model.quillmark_custom->reasoning;
    auto set_kwargs = [&](Json kwargs) {
        Json& compat = model.quillmark_custom->compat.value;
        // Anything but an object is replaced by an empty one. An existing object keeps its other
        // keys, but its chatTemplateKwargs are replaced as a whole.
        if (!compat.is_object()) compat = Json::object();
        compat["chatTemplateKwargs"] = std::move(kwargs);
    };
    if (profile != nullptr && !profile->derived) {
        if (!reasoning) return;
        if (auto kwargs = profile_level_kwargs(*profile, level)) set_kwargs(*kwargs);
        // The kwargs for "off" are written above all the same; only the separate thinking_level is
        // cleared. With no level requested, the profile's default is resolved instead.
        if (level && coarse_thinking_level(*level) == "off") {
            model.thinking_level.reset();
        } else {
            model.thinking_level = profile_effective_level(*profile, level);
        }
        return;
    }
    const std::string id = ascii_lower(model.model_id);
    const bool effort_model = id.find("qwen") != std::string::npos || id.find("flash-next") != std::string::npos;
    if (!reasoning) return;
    // Without a requested level only effort models get a setting, medium; other models are left as
    // they are.
    if (!level) {
        if (effort_model) {
            set_kwargs(Json{{"enable_thinking", true}, {"reasoning_effort", "medium"}});
            model.thinking_level = "medium";
        }
        return;
    }
    // Applies to effort models and others alike, and must return before the last line sets
    // thinking_level again.
    if (*level == "off") {
        set_kwargs(Json{{"enable_thinking", false}});
        model.thinking_level.reset();
        return;
    }
    if (effort_model) {
        // Translates levels to the efforts passed in the kwargs: minimal goes to low, high and max
        // to xhigh. A level not listed leaves the kwargs untouched.
        static const std::map<std::string, std::string, std::less<>> kEffort = {
            {"minimal", "low"}, {"low", "low"}, {"medium", "medium"}, {"high", "xhigh"}, {"xhigh", "xhigh"}, {"max", "xhigh"}};
        if (auto it = kEffort.find(*level); it != kEffort.end())
            set_kwargs(Json{{"enable_thinking", true}, {"reasoning_effort", it->second}});
    }
    // Stores the level as requested, not the translated effort: "high" stays "high" here while
    // reasoning_effort says "xhigh".
    model.thinking_level = *level;
}

}  // namespace qm::agent_protocol
