// The screenshot grouping of a sorting run: the batches one request at a
// time, the summary across batches and the merge of what they gave.
#include <algorithm>

#include <fmt/format.h>

#include "casework/archive_sorting/archive_sorting.h"

namespace qm::archive_sorting {

namespace {

// Positions must be valid indexes into features. A path is added once, in the order first met, so
// the size of the list can be reported as a number of pictures.
void add_uncovered(ScreenshotGrouping& g, const std::vector<ImageFeature>& features,
                   const std::vector<std::size_t>& positions) {
    for (std::size_t p : positions) {
        const std::string& path = features[p].rel_path;
        if (std::find(g.uncovered.begin(), g.uncovered.end(), path) == g.uncovered.end()) g.uncovered.push_back(path);
    }
}

// Keeps the list sorted and free of repeats: adding 2 to {1, 3} gives {1, 2, 3}, and adding it
// again changes nothing.
void record_done(std::vector<std::size_t>& done, std::size_t index) {
    const auto at = std::lower_bound(done.begin(), done.end(), index);
    if (at == done.end() || *at != index) done.insert(at, index);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// Each batch ends up reused, checked, failed or cancelled. Failures become notes and leave the
// other batches running, while a cancellation stops further requests but still returns the groups
// gathered so far. ask must be callable; cancelled and batch_done may be empty.
ScreenshotGrouping run_screenshot_grouping(const ScreenshotGroupingInput& input,
                                           const std::function<GroupingReply(const std::string& prompt)>& ask,
                                           const std::function<bool()>& cancelled,
                                           const std::function<void(const ScreenshotGrouping& so_far)>& batch_done) {
    ScreenshotGrouping g;
    const std::vector<ImageFeature>& features = input.features;
    const FeatureBatches plan = plan_feature_batches(features, input.budget);
    // No request is made here. The run counts as complete only if no picture was usable; usable
    // pictures that reached no batch leave it incomplete.
    if (plan.batches.empty()) {
        g.notes.push_back("没有可参与分组的图片特征。");
        g.complete = std::none_of(features.begin(), features.end(), [](const ImageFeature& f) { return f.usable; });
        return g;
    }
    const std::size_t n = plan.batches.size();
    std::size_t taking_part = 0;
    for (const auto& batch : plan.batches) taking_part += batch.size();
    const std::string coverage =
        fmt::format("本轮共 {} 张图片参与，分 {} 批送入；未参与 {} 张。", taking_part, n, plan.left_out.size());
    g.notes.push_back(coverage);

    std::vector<std::vector<ImageGroupDraft>> batch_groups;  // one list per succeeded batch
    // Takes a zero-based batch and includes it, so a batch cancelled while being answered is
    // listed as uncovered along with those after it.
    const auto uncover_from = [&](std::size_t first) {
        for (std::size_t b = first; b < n; ++b) add_uncovered(g, features, plan.batches[b]);
    };
    for (std::size_t b = 0; b < n; ++b) {
        const std::size_t i = b + 1;
        // Saved results are keyed by the batch number counted from 1. They are taken as given,
        // without a request, a check or a call to batch_done. This comes before the cancellation
        // test, so a reused batch is kept even after the user cancels, up to the first batch that
        // would need sending.
        if (const auto saved = input.reused.find(i); saved != input.reused.end()) {
            batch_groups.push_back(saved->second);
            record_done(g.done_batches, i);
            continue;
        }
        // With three batches and a cancellation before the second, the note says 2/3 and the
        // pictures of batches 2 and 3 become uncovered.
        if (cancelled && cancelled()) {
            g.notes.push_back(fmt::format("已取消：第 {}/{} 批之后不再发送，未处理范围见未参与清单。", i, n));
            uncover_from(b);
            g.cancelled = true;
            break;
        }
        const std::string prompt = build_grouping_prompt(input.kind, features, plan.batches[b],
                                                         coverage + fmt::format("这是第 {}/{} 批。", i, n));
        // Counted before the call, so failed and cancelled requests are included.
        ++g.requests;
        const GroupingReply reply = ask(prompt);
        // Cancellation is asked about again because it may have come while the request was
        // running; the reply is then dropped even if it has content.
        if (reply.cancelled || (cancelled && cancelled())) {
            g.notes.push_back(fmt::format("已取消：第 {}/{} 批请求被取消，未处理范围见未参与清单。", i, n));
            uncover_from(b);
            g.cancelled = true;
            break;
        }
        std::optional<std::string> failure;
        std::optional<RawGroupOutput> parsed;
        // The order matters: content must exist before it is parsed, and a truncated reply is
        // refused even if what arrived could be read.
        if (!reply.content) {
            failure = fmt::format("第{}/{}批分组请求失败：{}", i, n, reply.error);
        } else if (reply.truncated) {
            failure = fmt::format("第{}/{}批模型输出被截断，未采用", i, n);
        } else if (auto read = parse_group_reply(*reply.content); !read) {
            failure = fmt::format("第{}/{}批分组失败：{}", i, n, read.error());
        } else {
            parsed = std::move(*read);
        }
        // The batch is not recorded as done, and its pictures join the uncovered list, which keeps
        // the run from being complete.
        if (failure) {
            g.notes.push_back(std::move(*failure));
            add_uncovered(g, features, plan.batches[b]);
            continue;
        }
        // A batch may group only pictures it was sent; an id from another batch is refused even
        // though it exists in features.
        const std::set<std::size_t> allowed(plan.batches[b].begin(), plan.batches[b].end());
        GroupCheckResult checked = check_proposed_groups(input.kind, features, parsed->groups, allowed);
        g.rejected += checked.rejections.size();
        for (std::string& r : checked.rejections) g.notes.push_back(std::move(r));
        batch_groups.push_back(std::move(checked.accepted));
        record_done(g.done_batches, i);
        if (batch_done) {
            // Rebuilt from the start each time, so earlier groups are not added twice. The
            // callback sees these unmerged batch groups, while g.groups is still empty.
            g.batch_groups.clear();
            for (const auto& list : batch_groups) g.batch_groups.insert(g.batch_groups.end(), list.begin(), list.end());
            batch_done(g);
        }
    }
    // Needed again after the loop, because reused batches do not refresh the list and there may be
    // no callback.
    g.batch_groups.clear();
    for (const auto& list : batch_groups) g.batch_groups.insert(g.batch_groups.end(), list.begin(), list.end());

    // Stays without a value unless a summary was checked, which tells a missing summary from one
    // that yielded no groups.
    std::optional<std::vector<ImageGroupDraft>> summary_groups;
    if (!g.cancelled && n >= 2) {
        const std::string unmerged = fmt::format("跨批合并未完成：{} 批之间可能仍有同一会话，需要人工复核。", n);
        std::vector<ImageGroupDraft> so_far;
        for (const auto& list : batch_groups) so_far.insert(so_far.end(), list.begin(), list.end());
        // Set in advance so that every way out below counts as failed; only a checked summary
        // changes it to Done. With a single batch this block is skipped and no failure is
        // recorded.
        g.summary = SummaryStatus::Failed;
        const auto prompt = build_summary_prompt(input.kind, features, so_far, input.budget);
        if (!prompt) {
            g.notes.push_back(fmt::format("全池 {} 张的特征放不进汇总预算，未做跨批合并；分批结果已保留，未覆盖范围见未参与清单。",
                                          taking_part));
            g.notes.push_back(unmerged);
        } else {
            if (prompt->compact) {
                g.notes.push_back(
                    fmt::format("汇总轮按预算压缩到详细级别 1，全部 {} 张图片 id 仍参与汇总。", taking_part));
            }
            ++g.requests;
            const GroupingReply reply = ask(prompt->text);
            // The batches are already finished here, so nothing is added to the uncovered list;
            // the cancelled flag alone would keep the run incomplete.
            if (reply.cancelled || (cancelled && cancelled())) {
                g.notes.push_back("汇总轮请求被取消，保留分批结果。");
                g.cancelled = true;
            } else if (!reply.content) {
                g.notes.push_back("跨批汇总请求失败：" + reply.error + "；保留分批结果，未做跨批合并。");
                g.notes.push_back(unmerged);
            } else if (reply.truncated) {
                g.notes.push_back("跨批汇总输出被截断，未采用；保留分批结果，未做跨批合并。");
                g.notes.push_back(unmerged);
            } else if (auto read = parse_group_reply(*reply.content); !read) {
                g.notes.push_back("跨批汇总失败：" + read.error() + "；保留分批结果，未做跨批合并。");
                g.notes.push_back(unmerged);
            } else {
                // The summary covers all batches, so no allowed set is passed and a group may join
                // pictures from different ones.
                GroupCheckResult checked = check_proposed_groups(input.kind, features, read->groups, std::nullopt);
                g.rejected += checked.rejections.size();
                for (std::string& r : checked.rejections) g.notes.push_back(std::move(r));
                summary_groups = std::move(checked.accepted);
                g.summary = SummaryStatus::Done;
            }
        }
    }

    FinishedImageGroups finished = finish_image_groups(batch_groups, summary_groups);
    g.groups = std::move(finished.groups);
    for (std::string& note : finished.notes) g.notes.push_back(std::move(note));
    // Rejected proposals do not count against completeness; they are only noted and totalled.
    g.complete = g.summary != SummaryStatus::Failed && g.uncovered.empty() && !g.cancelled;
    return g;
}

// Puts the warning about unsaved results first, then the run's own notes in their order, then the
// totals. Totals of zero are left out, so an uneventful run adds no lines of its own.
std::vector<std::string> screenshot_grouping_notes(const ScreenshotGrouping& g, std::size_t write_failures) {
    std::vector<std::string> notes;
    if (write_failures > 0) {
        notes.push_back(fmt::format("图片分组有 {} 次结果没有保存到本机，关闭后可能无法恢复。", write_failures));
    }
    notes.insert(notes.end(), g.notes.begin(), g.notes.end());
    if (g.rejected > 0) notes.push_back(fmt::format("图片分组：{} 条建议没有通过 Host 校验，已丢弃。", g.rejected));
    if (!g.groups.empty()) {
        notes.push_back(fmt::format("图片分组：提出 {} 组建议，等待第二步复核后采用。", g.groups.size()));
    }
    if (!g.uncovered.empty()) {
        notes.push_back(fmt::format("图片分组未覆盖 {} 张：{}", g.uncovered.size(), joined(g.uncovered, "、")));
    }
    return notes;
}

}  // namespace qm::archive_sorting
