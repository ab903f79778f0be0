// A proposed screenshot group becomes a suggestion only when the
// screenshots' own text bears out every claim in it; saved groups are
// checked again before reuse, and the groups of all batches are merged.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {

namespace {

// Both limits are inclusive. The refusal text and recheck_saved_group write the 2 out themselves,
// so a new minimum has to be carried there too.
constexpr std::size_t kMinMembers = 2;
constexpr std::size_t kMaxMembers = 48;
// Evidence after the twelfth entry is not looked at, so it can neither support a member nor sink
// the group.
constexpr std::size_t kExaminedEvidence = 12;
// Counted in characters, not bytes. A longer quote is skipped rather than cut, and does not count
// as a mismatch.
constexpr std::size_t kMaxQuoteChars = 300;
// Twelve quotes for one member plus one generated entry for each of 47 others would make 59, so
// the list can outgrow this and is then cut.
constexpr std::size_t kKeptEvidence = 48;
constexpr std::size_t kMaxTitleChars = 300;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// A missing title and a blank one both come back empty, so callers need a single test for "no
// title".
std::string trimmed_title(const ImageFeature& f) {
    return f.session_title ? core::trim_copy(*f.session_title) : std::string();
}

// Conflicting titles rule a link out before anything else is tried, so a shared line cannot join
// two differently named conversations. The test for an empty title is needed because two absent
// titles compare equal.
bool linked(const ImageFeature& a, const ImageFeature& b) {
    if (titles_clearly_differ(a, b)) return false;
    const std::string ta = trimmed_title(a);
    if (!ta.empty() && a.session_title == b.session_title) return true;
    return shared_line(a, b).has_value();
}

// Sorting a copy makes the id independent of member order, and the separator keeps "ab","c" apart
// from "a","bc". Hashes are used rather than paths, so renaming a screenshot keeps the id.
std::string group_id_of(const std::vector<std::string>& shas) {
    std::vector<std::string> sorted = shas;
    std::sort(sorted.begin(), sorted.end());
    return archive_cache_digest("image-group", joined(sorted, "\x1e"));
}

// Both timestamp lists must be non-empty, which the callers check first. Equal times fail: a
// screenshot ending at 10:05 is not strictly before one starting at 10:05.
bool strictly_before(const ImageFeature& a, const ImageFeature& b) { return a.timestamps.back() < b.timestamps.front(); }

bool any_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

}  // namespace

bool contains_quote(const ImageFeature& feature, std::string_view quote) {
    // An empty quote would be found in any text and a single character in far too many, so neither
    // proves anything.
    if (core::count_scalars(quote) < 2) return false;
    if (feature.head.find(quote) != std::string::npos || feature.tail.find(quote) != std::string::npos) return true;
    // Lines are searched one at a time, so a quote running across two messages can match only in
    // the head or tail excerpt.
    return std::any_of(feature.message_lines.begin(), feature.message_lines.end(),
                       [&](const std::string& line) { return line.find(quote) != std::string::npos; });
}

std::optional<std::string> shared_line(const ImageFeature& a, const ImageFeature& b) {
    for (const std::string& line : a.message_lines) {
        // A line needs at least eight characters to count. Short replies, sentence-like lines and
        // time stamps can turn up in unrelated conversations and would link them by accident.
        if (core::count_scalars(line) <= 7 || archive::is_sentence_like(line) || archive::is_timestamp_line(line)) {
            continue;
        }
        // The whole line has to be identical. The first match in a's order is returned, so
        // swapping the arguments may give another line, but not a different answer on whether one
        // exists.
        if (std::find(b.message_lines.begin(), b.message_lines.end(), line) != b.message_lines.end()) return line;
    }
    return std::nullopt;
}

// A missing title contradicts nothing; it takes two non-blank titles that still differ after
// trimming.
bool titles_clearly_differ(const ImageFeature& a, const ImageFeature& b) {
    const std::string ta = trimmed_title(a), tb = trimmed_title(b);
    return !ta.empty() && !tb.empty() && ta != tb;
}

// Walks outward from the first member along links. Indirect links are enough: if A and B share a
// title and B and C share a line, the three are connected even when A and C have nothing in
// common.
bool members_connected(const std::vector<ImageFeature>& features, const std::vector<std::size_t>& members) {
    if (members.empty()) return true;
    // The marks and the queue hold positions within members, while the values in members index
    // features; mixing the two would read the wrong screenshot.
    std::vector<bool> reached(members.size(), false);
    std::deque<std::size_t> queue{0};
    reached[0] = true;
    while (!queue.empty()) {
        const std::size_t at = queue.front();
        queue.pop_front();
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (reached[j]) continue;
            const ImageFeature& a = features[members[at]];
            const ImageFeature& b = features[members[j]];
            if (linked(a, b) || linked(b, a)) {
                reached[j] = true;
                queue.push_back(j);
            }
        }
    }
    return std::all_of(reached.begin(), reached.end(), [](bool r) { return r; });
}

// Tests neighbouring members in the order given, so the caller must pass them in the order being
// claimed. A basis other than "time" or "message" does not hold.
bool order_basis_holds(const std::vector<ImageFeature>& features, const std::vector<std::size_t>& members,
                       std::string_view basis) {
    if (members.size() < 2) return false;
    if (basis == "time") {
        // This pass has to finish before the comparison, because strictly_before reads the last
        // and first timestamp without checking that there are any.
        for (std::size_t m : members) {
            if (features[m].timestamps.empty()) return false;
        }
        for (std::size_t i = 0; i + 1 < members.size(); ++i) {
            if (!strictly_before(features[members[i]], features[members[i + 1]])) return false;
        }
        return true;
    }
    if (basis == "message") {
        for (std::size_t i = 0; i + 1 < members.size(); ++i) {
            const ImageFeature& a = features[members[i]];
            const ImageFeature& b = features[members[i + 1]];
            // When both screenshots carry timestamps, time alone decides and matching lines cannot
            // overrule it. Otherwise the end of a must reappear at the start of b, and not also
            // the other way round, since then either order would fit equally well.
            if (!a.timestamps.empty() && !b.timestamps.empty()) {
                if (!strictly_before(a, b)) return false;
            } else if (!any_equal(a.tail_anchors, b.head_anchors) || any_equal(b.tail_anchors, a.head_anchors)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// Handles proposals in the order given. Each ends as one accepted draft or one numbered refusal,
// and an accepted group claims its members, so an earlier proposal wins over a later one that
// overlaps it.
GroupCheckResult check_proposed_groups(archive::ArchiveKind kind, const std::vector<ImageFeature>& features,
                                       const std::vector<RawGroup>& proposals,
                                       const std::optional<std::set<std::size_t>>& allowed) {
    // With a repeated id the first feature keeps it, because emplace does not overwrite.
    std::map<std::string, std::size_t, std::less<>> by_id;
    for (std::size_t i = 0; i < features.size(); ++i) by_id.emplace(features[i].id, i);
    std::set<std::string, std::less<>> codes;
    for (const archive::CatalogItem& item : archive::archive_volume_catalog(kind)) codes.insert(item.code);
    std::vector<std::string> first_lines;
    for (const ImageFeature& f : features) first_lines.push_back(f.first_line);
    // Judged over the first lines of the whole feature list, not just one group's members. The
    // result is used further down to turn away such lines as group titles.
    const std::set<std::string> sentence_like_firsts = archive::sentence_like_first_lines(first_lines);
    std::set<std::size_t> taken;

    GroupCheckResult out;
    for (std::size_t n = 0; n < proposals.size(); ++n) {
        const RawGroup& proposal = proposals[n];
        const std::string prefix = "第" + std::to_string(n + 1) + "组：";
        // Only records the reason; the continue after each call is what actually abandons the
        // proposal.
        const auto refuse = [&](const std::string& rest) { out.rejections.push_back(prefix + rest); };

        if (proposal.members.size() < kMinMembers || proposal.members.size() > kMaxMembers) {
            refuse("成员数不在 2–" + std::to_string(kMaxMembers) + " 之间");
            continue;
        }
        std::vector<std::size_t> members;
        std::optional<std::string> member_problem;
        // The first bad member decides the refusal. Without an allowed set any known screenshot
        // may be named, while an empty set permits none. Positions are stored in the model's
        // order, which the order check and the draft depend on.
        for (const std::string& written : proposal.members) {
            const auto it = by_id.find(core::trim_copy(written));
            if (it == by_id.end()) {
                member_problem = "引用了不存在或不透明的来源 " + written;
            } else if (allowed && !allowed->contains(it->second)) {
                member_problem = "引用了本批没有送入的来源 " + written;
            } else if (std::find(members.begin(), members.end(), it->second) != members.end()) {
                member_problem = "成员 " + written + " 重复";
            } else if (!features[it->second].usable) {
                member_problem = "成员 " + written + " 没有可用正文";
            }
            if (member_problem) break;
            members.push_back(it->second);
        }
        if (member_problem) {
            refuse(*member_problem);
            continue;
        }

        std::vector<GroupEvidence> evidence;
        std::set<std::size_t> verified, mismatched;
        for (std::size_t e = 0; e < proposal.evidence.size() && e < kExaminedEvidence; ++e) {
            const RawEvidence& raw = proposal.evidence[e];
            const auto it = by_id.find(core::trim_copy(raw.member));
            // Evidence about a screenshot outside the group is passed over, not held against it.
            if (it == by_id.end() || std::find(members.begin(), members.end(), it->second) == members.end()) continue;
            const std::string ev_kind = core::trim_copy(raw.kind), quote = core::trim_copy(raw.quote);
            if (ev_kind.empty() || core::count_scalars(quote) > kMaxQuoteChars) continue;
            const ImageFeature& f = features[it->second];
            // The quote must occur in the screenshot it is attributed to. One shorter than two
            // characters fails contains_quote and so lands among the mismatches.
            if (contains_quote(f, quote)) {
                verified.insert(it->second);
                // Recorded at once, so the screenshot stays in the result's verified set even if
                // this group is refused further down.
                out.verified.insert(it->second);
                evidence.push_back({f.rel_path, ev_kind, quote});
            } else {
                mismatched.insert(it->second);
            }
        }
        // One false quote refuses the group, even when the same member also has a correct one. The
        // set lists the ids in feature order and names each member once.
        if (!mismatched.empty()) {
            std::vector<std::string> ids;
            for (std::size_t m : mismatched) ids.push_back(features[m].id);
            refuse("这些成员的引用与真实正文不符（" + joined(ids, "、") + "）");
            continue;
        }
        // Members without a confirmed quote get a second chance from their own text: first a title
        // that another member also has, then a long line shared with another member. What is found
        // is added as evidence; a member with neither refuses the group.
        std::vector<std::string> unverified;
        for (std::size_t m : members) {
            if (verified.contains(m)) continue;
            const ImageFeature& f = features[m];
            const std::string title = trimmed_title(f);
            bool found = false;
            if (!title.empty()) {
                found = std::any_of(members.begin(), members.end(),
                                    [&](std::size_t o) { return o != m && trimmed_title(features[o]) == title; });
                if (found) evidence.push_back({f.rel_path, "session", title});
            }
            if (!found) {
                for (std::size_t o : members) {
                    if (o == m) continue;
                    if (auto line = shared_line(f, features[o])) {
                        evidence.push_back({f.rel_path, "message", *line});
                        found = true;
                        break;
                    }
                }
            }
            if (!found) unverified.push_back(f.id);
        }
        if (!unverified.empty()) {
            refuse("这些成员没有来自自己正文的可核对引用（" + joined(unverified, "、") + "）");
            continue;
        }
        // Comes after the per-member checks, so the cut cannot cause a refusal. The model's
        // confirmed quotes were added first and therefore survive it.
        if (evidence.size() > kKeptEvidence) evidence.resize(kKeptEvidence);

        // Evidence for each member is not enough: if A and B share one line and C and D another,
        // all four are supported, yet they are two conversations.
        if (!members_connected(features, members)) {
            refuse("成员之间没有可核对的会话或消息关联（同参与者/同日期不算）");
            continue;
        }
        // Connection does not rule this out. An untitled screenshot can share a line with one
        // titled X and another with one titled Y, which connects all three although X and Y
        // conflict.
        bool differ = false;
        for (std::size_t i = 0; i < members.size() && !differ; ++i) {
            for (std::size_t j = i + 1; j < members.size() && !differ; ++j) {
                differ = titles_clearly_differ(features[members[i]], features[members[j]]);
            }
        }
        if (differ) {
            refuse("包含明确不同的会话标题");
            continue;
        }

        // The first titled member will do, because the check above has already refused groups
        // whose non-blank titles disagree.
        std::optional<std::string> verified_title;
        for (std::size_t m : members) {
            if (features[m].session_title) {
                verified_title = features[m].session_title;
                break;
            }
        }
        // The model's title is taken if it is non-empty, within the limit and does not read like a
        // sentence of the chat. Otherwise the screenshots' own title is used, and failing that a
        // fixed placeholder.
        const std::string model_title = core::trim_copy(proposal.title);
        const bool title_ok = !model_title.empty() && core::count_scalars(model_title) <= kMaxTitleChars &&
                              !sentence_like_firsts.contains(model_title) && !archive::is_sentence_like(model_title);
        const std::string title = title_ok ? model_title : verified_title ? *verified_title : "未命名会话";

        // Left until the other checks have passed, and members are claimed only on acceptance, so
        // a refused proposal does not block a later one naming the same screenshots.
        if (std::any_of(members.begin(), members.end(), [&](std::size_t m) { return taken.contains(m); })) {
            refuse("成员与其他组冲突");
            continue;
        }

        // An unproven order does not refuse the group; it sets order_unconfirmed and adds a remark
        // to the reason, with the model's own doubt quoted if it gave one.
        const bool order_holds = order_basis_holds(features, members, core::trim_copy(proposal.order_basis));
        const std::string code = core::trim_copy(proposal.category_code);
        // One member transcribed by the vision model is enough to put the warning on the whole
        // group.
        const bool vision = std::any_of(members.begin(), members.end(), [&](std::size_t m) {
            return features[m].body_identity == "vision-transcription";
        });
        const std::string uncertain = core::trim_copy(proposal.uncertain_reason);
        const std::string order_note = order_holds        ? ""
                                       : !uncertain.empty() ? "；顺序待人工确认（模型说明：" + uncertain + "）"
                                                            : "；顺序没有可核对依据，待人工确认";

        ImageGroupDraft draft;
        for (std::size_t m : members) {
            draft.members.push_back(features[m].rel_path);
            draft.member_shas.push_back(features[m].sha256);
        }
        draft.group_id = group_id_of(draft.member_shas);
        draft.title = title;
        // A code outside the catalogue for this kind, or a fee voucher code, is blanked, and the
        // group itself is still accepted.
        draft.category_code = codes.contains(code) && !is_fee_voucher_code(code) ? code : "";
        draft.reason = "AI 按会话特征提出：" + title + (vision ? "；含 AI 看图转写，属模型推测，需与原件核对" : "") + order_note;
        draft.evidence = std::move(evidence);
        draft.order_reason = core::trim_copy(proposal.order_reason);
        draft.order_unconfirmed = !order_holds;
        draft.source = "model";
        draft.verified_session_title = verified_title;
        taken.insert(members.begin(), members.end());
        out.accepted.push_back(std::move(draft));
    }
    return out;
}

// All or nothing: a missing, unusable or changed member, a lost link or a quote no longer found
// discards the saved group. Otherwise a copy comes back in which only order_unconfirmed may
// differ.
std::optional<ImageGroupDraft> recheck_saved_group(const std::vector<ImageFeature>& features,
                                                   const ImageGroupDraft& saved) {
    std::map<std::string, std::size_t, std::less<>> by_path;
    for (std::size_t i = 0; i < features.size(); ++i) by_path.emplace(features[i].rel_path, i);
    if (saved.members.size() < 2) return std::nullopt;
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < saved.members.size(); ++i) {
        const auto it = by_path.find(saved.members[i]);
        // Hashes are matched to members by position. The size test must precede the lookup, since
        // a saved group may hold fewer hashes than members.
        if (it == by_path.end() || !features[it->second].usable || i >= saved.member_shas.size() ||
            saved.member_shas[i] != features[it->second].sha256) {
            return std::nullopt;
        }
        members.push_back(it->second);
    }
    if (!members_connected(features, members)) return std::nullopt;
    for (const GroupEvidence& e : saved.evidence) {
        if (std::find(saved.members.begin(), saved.members.end(), e.member) == saved.members.end()) return std::nullopt;
        // The lookup cannot throw: the line above established that the path is a saved member, and
        // the loop before found every member in by_path.
        if (!contains_quote(features[by_path.at(e.member)], e.quote)) return std::nullopt;
    }
    ImageGroupDraft out = saved;
    // The flag can only be raised here, not cleared. Either basis is enough to keep an order that
    // was confirmed earlier.
    if (!out.order_unconfirmed) {
        out.order_unconfirmed =
            !order_basis_holds(features, members, "time") && !order_basis_holds(features, members, "message");
    }
    return out;
}

FinishedImageGroups finish_image_groups(const std::vector<std::vector<ImageGroupDraft>>& batch_groups,
                                        const std::optional<std::vector<ImageGroupDraft>>& summary_groups) {
    FinishedImageGroups out;
    std::vector<ImageGroupDraft> all;
    // A summary result replaces the batch groups completely, even when it is an empty list; the
    // two are not combined.
    if (summary_groups) {
        all = *summary_groups;
    } else {
        if (batch_groups.size() > 1) out.notes.push_back("未做跨批合并：分批之间可能仍有同一会话，需要人工复核。");
        for (const auto& list : batch_groups) all.insert(all.end(), list.begin(), list.end());
    }
    std::vector<ImageGroupDraft> distinct;
    std::set<std::string> seen;
    for (ImageGroupDraft& g : all) {
        std::vector<std::string> sorted = g.members;
        std::sort(sorted.begin(), sorted.end());
        // Groups with the same members in a different order count as one, and the first keeps its
        // title and order.
        if (seen.insert(joined(sorted, "\x1f")).second) distinct.push_back(std::move(g));
    }
    // Counted after duplicates are gone, or a group proposed twice would compete with itself. The
    // inner set makes a path repeated within one group count once.
    std::map<std::string, std::size_t> uses;
    for (const ImageGroupDraft& g : distinct) {
        for (const std::string& m : std::set<std::string>(g.members.begin(), g.members.end())) ++uses[m];
    }
    // No winner is picked: with {a,b}, {b,c} and {c,d} all three are withheld, each leaving a
    // note. Withheld groups still count as users of their members.
    for (ImageGroupDraft& g : distinct) {
        const bool competes =
            std::any_of(g.members.begin(), g.members.end(), [&](const std::string& m) { return uses[m] > 1; });
        if (competes) {
            out.notes.push_back("组「" + g.title + "」与其它组争用同一成员，未作为建议，留待人工复核");
        } else {
            out.groups.push_back(std::move(g));
        }
    }
    return out;
}

// The set yields one note per path, in sorted order, however many copies there were.
std::vector<std::string> duplicate_text_notes(const std::set<std::string>& paths) {
    std::vector<std::string> notes;
    notes.reserve(paths.size());
    for (const std::string& path : paths) notes.push_back(path + "：同一路径有多份识别稿，未采用");
    return notes;
}

}  // namespace qm::archive_sorting
