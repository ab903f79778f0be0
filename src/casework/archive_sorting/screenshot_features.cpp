// Chat screenshots reduced to compact, checkable features; the batches and
// prompts that ask the model which of them belong to one conversation; and
// the strict reading of its answer.
#include <algorithm>
#include <set>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {

namespace {

using core::Json;

// Counts Unicode scalars, not bytes. The length limits and budgets below are in this unit: two
// Chinese characters count as 2 although they take 6 bytes in UTF-8.
std::size_t chars(std::string_view text) { return core::count_scalars(text); }

// Covers ideographs only: the main block, extension A, the compatibility forms and plane 2. Kana,
// Hangul and full-width punctuation are not counted.
bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FFFF);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Cuts at a scalar boundary, so a multi-byte character is never split. For 200 scalars and n = 120
// the cut is at scalar 80. The result points into the given text, which must outlive it.
std::string_view last_scalars(std::string_view text, std::size_t n) {
    const std::size_t total = chars(text);
    if (total <= n) return text;
    return text.substr(core::byte_offset_of_scalar(text, total - n));
}

std::vector<std::string> nonblank_trimmed_lines(std::string_view body) {
    std::vector<std::string> out;
    for (std::string_view line : core::split_lines(body)) {
        std::string t = core::trim_copy(line);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

std::string or_none(const std::string& text, std::string_view none) { return text.empty() ? std::string(none) : text; }

std::string catalogue_codes(archive::ArchiveKind kind) {
    std::vector<std::string> codes;
    for (const archive::CatalogItem& item : archive::archive_volume_catalog(kind)) codes.push_back(item.code);
    return joined(codes, "；");
}

// Looks for the dot only after the last slash, so a dot in a folder name is no extension: "a.b/c"
// gives an empty string. Lower case lets "A.PNG" match as "png".
std::string picture_extension_of(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : core::ascii_lower(name.substr(dot + 1));
}

// ------------------------------------------------------------ the reply contract

constexpr std::string_view kOutsideContract = "模型输出的字段不在约定范围内";

// The object's keys, each allowed and once; values read through `take`.
template <typename Take>
bool read_object(const Json& value, std::initializer_list<std::string_view> allowed, Take take) {
    if (!value.is_object()) return false;
    // Finds repeated keys, which works only because parse_group_reply tells the parser to keep
    // them all. Missing keys are not reported; their fields simply stay as they were.
    std::set<std::string, std::less<>> seen;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
        if (!seen.insert(key).second) return false;
        // Values are handed over as they are met, so a failure further on leaves the output partly
        // filled. Callers must discard it when the result is false.
        if (!take(key, it.value())) return false;
    }
    return true;
}

bool take_text(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

// Appends to the list and does not clear it, so the caller passes an empty one. A repeated key
// can't add a second batch of texts, because read_object stops at the repetition.
bool take_texts(const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    for (const Json& v : value) {
        if (!v.is_string()) return false;
        out.push_back(v.get<std::string>());
    }
    return true;
}

bool read_evidence(const Json& value, RawEvidence& out) {
    return read_object(value, {"member", "kind", "quote"}, [&](const std::string& key, const Json& v) {
        // The last branch can only be quote, since read_object has already refused keys outside
        // the three.
        return take_text(v, key == "member" ? out.member : key == "kind" ? out.kind : out.quote);
    });
}

bool read_group(const Json& value, RawGroup& out) {
    return read_object(value,
                       {"members", "title", "categoryCode", "orderBasis", "orderReason", "uncertainReason", "evidence"},
                       [&](const std::string& key, const Json& v) {
                           if (key == "members") return take_texts(v, out.members);
                           if (key == "evidence") {
                               if (!v.is_array()) return false;
                               for (const Json& e : v) {
                                   // One bad piece of evidence refuses the group, and through it
                                   // the whole reply; nothing is skipped quietly.
                                   RawEvidence evidence;
                                   if (!read_evidence(e, evidence)) return false;
                                   out.evidence.push_back(std::move(evidence));
                               }
                               return true;
                           }
                           // The chain ends in uncertain_reason without a test of its own: members
                           // and evidence are handled above, and read_object lets no other key
                           // through. A key added to the allowed list needs a branch here, or its
                           // text would land in that field.
                           std::string& field = key == "title"          ? out.title
                                                : key == "categoryCode" ? out.category_code
                                                : key == "orderBasis"   ? out.order_basis
                                                : key == "orderReason"  ? out.order_reason
                                                                        : out.uncertain_reason;
                           return take_text(v, field);
                       });
}

}  // namespace

// ------------------------------------------------------------ features

bool is_participant_name(std::string_view text) {
    // A name has 2 to 12 characters, none of the listed punctuation, and at least two ideographs.
    // So 张三 passes, while "Tom" and "Tom张" do not.
    const std::size_t n = chars(text);
    if (n < 2 || n > 12) return false;
    for (std::string_view p : {"，", "：", "；", "。", ":"}) {
        if (text.find(p) != std::string_view::npos) return false;
    }
    std::size_t cjk = 0;
    for (const core::Utf8Step step : core::Utf8Scalars(text)) cjk += is_cjk(step.scalar) ? 1 : 0;
    return cjk >= 2;
}

std::optional<std::string> participant_of_line(std::string_view line) {
    const std::string_view t = core::trim_unicode_whitespace(line);
    // Lines of 25 characters or more are taken as running text that happens to contain a colon.
    if (chars(t) >= 25) return std::nullopt;
    // The full-width colon is looked for first and the ASCII one only if there is none. Its byte
    // length is kept because the two differ, 3 bytes against 1, and the text after the colon
    // starts past it.
    std::size_t at = t.find("：");
    std::size_t len = std::string_view("：").size();
    if (at == std::string_view::npos) {
        at = t.find(':');
        len = 1;
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::string name = core::trim_copy(t.substr(0, at));
    // A name with nothing after the colon is no message. 张三：你好 gives 张三, while 张三： alone gives
    // nothing, and neither does "12:30", since 12 holds no ideographs.
    if (!is_participant_name(name) || core::is_blank(t.substr(at + len))) return std::nullopt;
    return name;
}

std::vector<std::string> collect_message_lines(std::string_view body) {
    std::vector<std::string> out;
    for (const std::string& line : nonblank_trimmed_lines(body)) {
        if (chars(line) > 80 || archive::is_sentence_like(line)) continue;
        // Compares with the last line kept, not the last line read. Two equal lines with only a
        // skipped line between them collapse into one, whereas A, B, A stays as three.
        if (!out.empty() && out.back() == line) continue;
        out.push_back(line);
        if (out.size() == 24) break;
    }
    return out;
}

// Counts a line once even if it has both a speaker and a timestamp. Unlike collect_message_lines
// it has no upper limit, so the number can exceed 24.
std::size_t count_message_lines(std::string_view body) {
    std::size_t n = 0;
    for (const std::string& line : nonblank_trimmed_lines(body)) {
        if (participant_of_line(line) || !archive::extract_timestamps(line).empty()) ++n;
    }
    return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(core::prefix_scalars(text, n)); }

std::string feature_excerpt(std::string_view body, bool head) {
    // Joins the lines with spaces before measuring, so the excerpt is one line in the prompt. A
    // body of up to 120 characters comes back whole, which makes its head and tail the same text.
    const std::string all = joined(nonblank_trimmed_lines(body), " ");
    if (chars(all) <= 120) return all;
    return std::string(head ? core::prefix_scalars(all, 120) : last_scalars(all, 120));
}

std::vector<ImageFeature> build_image_features(const std::vector<ImageSourceText>& sources) {
    std::vector<ImageFeature> out;
    for (std::size_t index = 0; index < sources.size(); ++index) {
        const ImageSourceText& source = sources[index];
        if (!archive::is_picture_extension(picture_extension_of(source.rel_path))) continue;
        ImageFeature f;
        char id[16];
        // Numbers the pictures kept, not the sources. With a PDF first and a PNG second, the PNG
        // becomes img-0001 while its source_index is 1. The id is taken before the feature is
        // appended, hence the plus one.
        std::snprintf(id, sizeof id, "img-%04zu", out.size() + 1);
        f.id = id;
        f.rel_path = source.rel_path;
        f.sha256 = source.sha256;
        f.source_index = index;
        const std::string& text = source.text;
        // The body is what remains for the excerpts, lines, speakers and times. The identity, the
        // marker test and the session title look at the full text instead.
        const std::string body = archive::screenshot_body(text);
        f.body_identity = archive::is_vision_transcription(text) ? "vision-transcription" : "ocr-body";
        f.marker_only = archive::is_marker_only(text);
        // An unusable picture still gets an id and a place in the result, so positions stay
        // aligned; plan_feature_batches and the summary prompt pass over it later.
        f.usable = !core::is_blank(body) && !f.marker_only;

        // Speakers are listed once each in the order they first appear, and the first eight are
        // kept.
        for (std::string_view line : core::split_lines(body)) {
            if (auto name = participant_of_line(line);
                name && std::find(f.participants.begin(), f.participants.end(), *name) == f.participants.end()) {
                f.participants.push_back(std::move(*name));
            }
        }
        if (f.participants.size() > 8) f.participants.resize(8);

        f.timestamps = archive::extract_timestamps(body);
        // Sorting must come first, because std::unique removes only neighbouring duplicates.
        std::sort(f.timestamps.begin(), f.timestamps.end());
        f.timestamps.erase(std::unique(f.timestamps.begin(), f.timestamps.end()), f.timestamps.end());
        std::set<std::string> dates;
        // The first ten characters of a timestamp serve as its date. The set sorts them and drops
        // repeats, so the cut to eight below keeps the first ones in string order.
        for (const std::string& stamp : f.timestamps) dates.insert(stamp.substr(0, 10));
        f.dates.assign(dates.begin(), dates.end());
        if (f.dates.size() > 8) f.dates.resize(8);

        f.head = feature_excerpt(body, true);
        f.tail = feature_excerpt(body, false);
        const std::vector<std::string> lines = nonblank_trimmed_lines(body);
        f.first_line = lines.empty() ? std::string() : lines.front();
        f.message_lines = collect_message_lines(body);
        std::vector<std::string> anchors;
        for (const std::string& line : f.message_lines) {
            // Short lines and bare timestamps recur across unrelated chats, so they don't serve as
            // anchors.
            if (chars(line) >= 8 && !archive::is_timestamp_line(line)) anchors.push_back(line);
        }
        // With fewer than six anchors the two lists overlap: four anchors give the first three as
        // head and the last three as tail. The min keeps the iterators within the list when there
        // are fewer than three.
        f.head_anchors.assign(anchors.begin(), anchors.begin() + std::ptrdiff_t(std::min<std::size_t>(3, anchors.size())));
        f.tail_anchors.assign(anchors.end() - std::ptrdiff_t(std::min<std::size_t>(3, anchors.size())), anchors.end());
        f.session_title = archive::session_title(text);
        f.message_line_count = count_message_lines(body);
        out.push_back(std::move(f));
    }
    return out;
}

std::string image_features_digest(const std::vector<ImageFeature>& features) {
    std::vector<std::string> lines;
    for (const ImageFeature& f : features) {
        // The tail, anchors and message lines enter the digest only through the file hash. The id
        // is included and depends on position, so adding a picture in front changes the digest
        // even if the others stay the same.
        lines.push_back(f.id + "|" + f.sha256 + "|" + f.session_title.value_or("") + "|" + joined(f.dates, ",") + "|" +
                        joined(f.participants, ",") + "|" + f.head);
    }
    return image_feature_digest(std::move(lines));
}

// ------------------------------------------------------------ budget and batches

std::size_t screenshot_grouping_budget(std::uint64_t context_window) {
    // The test before the subtraction keeps the unsigned value from wrapping round. A window of
    // 32,000 gives 30,000; one of 4,000 gives 2,000 and is raised to 6,000; one of 128,000 is cut
    // to 48,000.
    const std::uint64_t less = context_window > 2'000 ? context_window - 2'000 : 0;
    return std::size_t(std::clamp<std::uint64_t>(less, 6'000, 48'000));
}

std::size_t feature_char_budget(std::size_t grouping_budget) {
    // Sets 2,600 characters aside for what is not picture features. A budget of 6,000 leaves
    // 3,400. The floor of 1,000 matters only for budgets under 3,600, which
    // screenshot_grouping_budget does not return.
    const std::size_t less = grouping_budget > 2'600 ? grouping_budget - 2'600 : 0;
    return less <= 1'000 ? 1'000 : less;
}

std::size_t feature_cost(const ImageFeature& f) {
    // The 64 is a flat allowance for each picture, on top of its own texts. A head and tail of 120
    // each, a title of 6 and one date of 10 cost 120 + 120 + 6 + 10 + 64 = 320.
    return chars(f.head) + chars(f.tail) + chars(f.session_title.value_or("")) + chars(joined(f.dates, ",")) +
           chars(joined(f.participants, ",")) + 64;
}

FeatureBatches plan_feature_batches(const std::vector<ImageFeature>& features, std::size_t grouping_budget) {
    const std::size_t budget = feature_char_budget(grouping_budget);
    FeatureBatches out;
    std::vector<std::size_t> current;
    std::size_t running = 0;
    for (std::size_t i = 0; i < features.size(); ++i) {
        // Left-out pictures are reported by position, so the caller can tell which ones no batch
        // covers.
        if (!features[i].usable) {
            out.left_out.push_back(i);
            continue;
        }
        const std::size_t cost = feature_cost(features[i]);
        // A picture that would not fit even in an empty batch is left out here. This guarantees
        // that the batch started below can always take the next one.
        if (cost > budget) {
            out.left_out.push_back(i);
            continue;
        }
        // Fills batches greedily in the order given and closes one at 24 pictures or when the
        // budget would be passed. With a budget of 3,400 and a cost of 320, ten pictures make
        // 3,200 and the eleventh would make 3,520, so it opens a new batch.
        if (!current.empty() && (current.size() == 24 || running + cost > budget)) {
            out.batches.push_back(std::move(current));
            // A moved-from vector has no guaranteed content, so it is cleared before it is used
            // again.
            current.clear();
            running = 0;
        }
        current.push_back(i);
        running += cost;
    }
    if (!current.empty()) out.batches.push_back(std::move(current));
    return out;
}

// ------------------------------------------------------------ prompts

std::string build_grouping_prompt(archive::ArchiveKind kind, const std::vector<ImageFeature>& features,
                                  const std::vector<std::size_t>& batch, std::string_view coverage_note) {
    std::string p;
    p += "你是案件材料的整理助手。下面给出同一批案件里**若干张图片**的紧凑特征，";
    p += "请判断哪些图片属于同一段聊天/会话，并给出建议的分组与组内顺序。\n\n";
    p += "硬规则：\n";
    p += "1. 只能引用下面列出的 id，不得编造 id，不得把同一 id 放进两组。\n";
    p += "2. 只有**可核对的会话/参与者/消息衔接/日期**依据才允许成组；公共的说明标题、";
    p += "仅凭日期相同、仅凭文字相似都不足以成组。没有可靠依据就不要给组，把图片留成散图。\n";
    p += "3. 不要为了凑数编大组。分组必须给出证据引用（quote 用该 id 特征里的原字词）。\n";
    p += "4. 顺序有依据才给 orderBasis=message 或 time；拿不准就 orderBasis=none，不要猜。\n";
    p += "5. categoryCode 只能取以下之一或留空：" + catalogue_codes(kind) + "\n\n";
    p += "覆盖说明：";
    p += coverage_note;
    p += "\n\n";
    p += "图片特征：\n";
    for (std::size_t position : batch) {
        // The batch holds positions in the feature list, as plan_feature_batches returns them. One
        // past the end is skipped and not read.
        if (position >= features.size()) continue;
        const ImageFeature& f = features[position];
        p += "- id=" + f.id + " 正文身份=" + f.body_identity + " 会话=" + or_none(f.session_title.value_or(""), "无") +
             " 日期=" + or_none(joined(f.dates, "、"), "无") + " 参与者=" + or_none(joined(f.participants, "、"), "无") +
             " 消息行=" + std::to_string(f.message_line_count) + "\n";
        p += "  首：" + f.head + "\n";
        p += "  尾：" + f.tail + "\n";
    }
    p += "\n按以下 JSON 结构回答（不要多余文字）：\n";
    // The key names must agree with the lists in read_group, read_evidence and parse_group_reply.
    // A key shown here but not allowed there would get the model's whole reply refused.
    p += R"({"groups":[{"members":["img-0001","img-0002"],"title":"会话名","categoryCode":"","orderBasis":"message|time|none","orderReason":"","uncertainReason":"","evidence":[{"member":"img-0001","kind":"session|participant|message|date","quote":"特征里的原字词"}]}],"note":""})";
    p += "\n";
    return p;
}

std::optional<SummaryPrompt> build_summary_prompt(archive::ArchiveKind kind, const std::vector<ImageFeature>& features,
                                                  const std::vector<ImageGroupDraft>& batch_groups,
                                                  std::size_t grouping_budget) {
    std::vector<const ImageFeature*> pool;
    for (const ImageFeature& f : features) {
        if (f.usable) pool.push_back(&f);
    }
    // The first of two ways to get no prompt: there is nothing usable to ask about. The other is
    // at the end, when even the compact form is too long.
    if (pool.empty()) return std::nullopt;

    std::string header =
        "下面是同一案件**全部图片**的特征与先前分批得到的候选组。请给出最终的分组建议，\n"
        "允许把不同批次里属于同一会话的图片合并成一组，也允许拆开先前错误的候选组。\n"
        "只能引用列出的 id，不得编造；公共说明标题、仅日期相同不能成组；顺序拿不准给 none。\n"
        "每个成员都要有来自自己正文的引用，且组内要有会话或消息关联。\n"
        "categoryCode 只能取以下之一或留空：" +
        catalogue_codes(kind) + "\n\n";

    std::string candidates;
    for (const ImageGroupDraft& group : batch_groups) {
        std::vector<std::string> ids;
        for (const std::string& member : group.members) {
            // Groups hold paths, but the model may cite only ids, so each member is translated.
            // Members without a feature drop out, and a group left with fewer than two ids says
            // nothing about belonging together and is not listed.
            const auto it = std::find_if(features.begin(), features.end(),
                                         [&](const ImageFeature& f) { return f.rel_path == member; });
            if (it != features.end()) ids.push_back(it->id);
        }
        if (ids.size() < 2) continue;
        candidates += "- 成员=" + joined(ids, ",") + " 标题=" + truncate_chars(group.title, 20) + " 依据=" +
                      truncate_chars(group.reason, 30) + "\n";
    }

    // Builds the entire prompt, not just the picture lines, so the length check below covers the
    // header and the candidates as well. The compact form keeps a title and the tail; a picture
    // without a title gets a short head in its place.
    const auto lines_of = [&](bool compact) {
        std::string lines;
        for (const ImageFeature* f : pool) {
            const std::string title = f->session_title.value_or("");
            const std::string dates = truncate_chars(joined(f->dates, ","), 20);
            if (!compact) {
                lines += f->id + " 会话=" + (title.empty() ? std::string("—") : truncate_chars(title, 12)) + " 日期=" +
                         dates + " 人=" + truncate_chars(joined(f->participants, "、"), 12) + " 首=" +
                         truncate_chars(f->head, 24) + " 尾=" + truncate_chars(f->tail, 24);
            } else if (!core::is_blank(title)) {
                lines += f->id + " 会话=" + truncate_chars(title, 12) + " 日期=" + dates + " 尾锚=" +
                         truncate_chars(f->tail, 16);
            } else {
                lines += f->id + " 日期=" + dates + " 首锚=" + truncate_chars(f->head, 16) + " 尾锚=" +
                         truncate_chars(f->tail, 16);
            }
            lines += "\n";
        }
        return header + "图片特征：\n" + lines + "\n上一步已提出的候选组：\n" + candidates +
               "\n按同一 JSON 结构回答（groups/note）。";
    };

    // Takes off the same 2,600 as feature_char_budget but has no floor of 1,000. A budget of 2,600
    // or less gives a limit of 0, and then no prompt fits.
    const std::size_t limit = grouping_budget > 2'600 ? grouping_budget - 2'600 : 0;
    std::string full = lines_of(false);
    if (chars(full) <= limit) return SummaryPrompt{std::move(full), false};
    std::string compact = lines_of(true);
    // The flag in the result tells the caller that the shortened lines were used.
    if (chars(compact) <= limit) return SummaryPrompt{std::move(compact), true};
    return std::nullopt;
}

// ------------------------------------------------------------ the reply

std::expected<RawGroupOutput, std::string> parse_group_reply(std::string_view reply) {
    const std::string text = core::trim_copy(llm_gateway::extract_json_object_from_reply(reply));
    if (text.empty()) return std::unexpected(std::string("模型没有返回内容"));
    core::JsonReadOptions options;
    // Keeps repeated keys so that read_object can see and refuse them. If the parser merged them,
    // a reply naming groups twice would lose one list unnoticed.
    options.duplicate_keys = core::DuplicateKeys::KeepAll;
    const auto parsed = core::parse_json(text, options);
    if (!parsed) {
        // Input that ends too early is told apart from input that is malformed, so a cut-off
        // answer gets its own message.
        return std::unexpected(std::string(parsed.error().category == core::JsonErrorCategory::Eof
                                               ? "模型输出被截断"
                                               : "模型输出不是完整的 JSON 对象"));
    }
    if (!parsed->is_object()) return std::unexpected(std::string("模型输出不是 JSON 对象"));
    RawGroupOutput out;
    // Neither key is required: an empty object reads as no groups and an empty note, which is a
    // valid answer.
    const bool fits = read_object(*parsed, {"groups", "note"}, [&](const std::string& key, const Json& v) {
        if (key == "note") return take_text(v, out.note);
        if (!v.is_array()) return false;
        for (const Json& g : v) {
            RawGroup group;
            if (!read_group(g, group)) return false;
            out.groups.push_back(std::move(group));
        }
        return true;
    });
    if (!fits) return std::unexpected(std::string(kOutsideContract));
    // Exactly 128 groups are still accepted; 129 refuse the reply as a whole, and the list is not
    // cut down.
    if (out.groups.size() > 128) return std::unexpected(std::string("模型返回的分组数超出上限"));
    out.note = core::trim_copy(out.note);
    return out;
}

}  // namespace qm::archive_sorting
