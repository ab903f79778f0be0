/*
 * Matches the files of a new scan to those of the previous revision in two passes that share the
 * matched flags: first by relative path, then, for what is left, by file identity. A file paired
 * one to one takes over the previous source_ref. A flag set in one pass hides that file from later
 * steps, so the order of the passes decides the result. What stays unflagged becomes missing or
 * added. The lists are sorted last, and only then are the current observations moved into the
 * result.
 */
#include "case/materials/material_changes.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace qm::materials {

MaterialChangeSet compute_material_change_set(const PreviousInventoryRevision& previous,
                                              std::vector<MaterialFileObservation> current) {
    const auto& prev = previous.observations;
    // Flags run parallel to prev and current by index. Ambiguous files are flagged as matched too,
    // which keeps them out of missing and added; their own flag later decides which observation
    // list they enter.
    std::vector<bool> prev_matched(prev.size()), prev_ambiguous(prev.size());
    std::vector<bool> cur_matched(current.size()), cur_ambiguous(current.size());
    MaterialChangeSet cs;
    cs.generation = previous.scan_generation;

    auto inherit_identity = [](MaterialFileObservation& c, const MaterialFileObservation& p) {
        c.source_ref = p.source_ref;
        c.file_identity = p.file_identity;
        c.content.file_identity = p.file_identity;
    };

    // Path pass: a path match wins over an identity match.
    std::unordered_map<std::string, size_t> by_path;
    // emplace keeps the first of several previous files at one path; the others stay unmatched
    // here and go on to the identity pass.
    for (size_t i = 0; i < prev.size(); ++i) by_path.emplace(prev[i].relative_path, i);
    for (size_t j = 0; j < current.size(); ++j) {
        auto it = by_path.find(current[j].relative_path);
        if (it == by_path.end() || prev_matched[it->second]) continue;
        const auto& p = prev[it->second];
        auto& c = current[j];
        if (p.file_identity == c.file_identity) {
            const bool changed = p.content.source_sha256 != c.content.source_sha256;
            // Must come before the push below, so that the modified entry carries the previous
            // source_ref.
            inherit_identity(c, p);
            if (changed) cs.modified.push_back({c.source_ref, c.relative_path, p.content.source_sha256, c.content});
        } else if (p.content.source_sha256 == c.content.source_sha256) {
            // Replaced by an identical copy: the same material.
            c.source_ref = p.source_ref;
        } else {
            // Both files stay unflagged for the identity pass. With x.pdf/id1 before and x.pdf/id9
            // plus y.pdf/id1 now, y.pdf becomes a move of the old file and x.pdf is added.
            continue;
        }
        prev_matched[it->second] = true;
        cur_matched[j] = true;
    }

    // Identity pass over what is left.
    std::map<std::string, std::vector<size_t>> prev_groups;  // ascending by identity
    std::unordered_map<std::string, std::vector<size_t>> cur_groups;
    for (size_t i = 0; i < prev.size(); ++i)
        if (!prev_matched[i]) prev_groups[prev[i].file_identity].push_back(i);
    // Only identities that some unmatched previous file has can pair up.
    if (!prev_groups.empty())
        for (size_t j = 0; j < current.size(); ++j)
            if (!cur_matched[j] && prev_groups.contains(current[j].file_identity))
                cur_groups[current[j].file_identity].push_back(j);
    for (const auto& [identity, pis] : prev_groups) {
        auto it = cur_groups.find(identity);
        if (it == cur_groups.end()) continue;
        const auto& cjs = it->second;
        // Only a one-to-one pair is a move, with or without an edit.
        if (pis.size() == 1 && cjs.size() == 1) {
            const auto& p = prev[pis[0]];
            auto& c = current[cjs[0]];
            const bool changed = p.content.source_sha256 != c.content.source_sha256;
            inherit_identity(c, p);
            cs.moved.push_back({c.source_ref, p.relative_path, c.relative_path, c.content, changed});
        } else {
            // With one previous file and two current ones, nothing tells which continues the
            // first, so no source_ref is inherited.
            AmbiguousMaterial a{identity, {}, {}};
            for (size_t i : pis) {
                a.previous_source_refs.push_back(prev[i].source_ref);
                prev_ambiguous[i] = true;
            }
            for (size_t j : cjs) {
                a.current_relative_paths.push_back(current[j].relative_path);
                cur_ambiguous[j] = true;
            }
            std::sort(a.previous_source_refs.begin(), a.previous_source_refs.end());
            std::sort(a.current_relative_paths.begin(), a.current_relative_paths.end());
            cs.ambiguous.push_back(std::move(a));
        }
        for (size_t i : pis) prev_matched[i] = true;
        for (size_t j : cjs) cur_matched[j] = true;
    }

    for (size_t i = 0; i < prev.size(); ++i)
        if (!prev_matched[i]) cs.missing.push_back({prev[i].source_ref, prev[i].relative_path});
    for (size_t j = 0; j < current.size(); ++j)
        if (!cur_matched[j]) cs.added.push_back({current[j].source_ref, current[j].relative_path, current[j].content});

    // Turns a key function into a less-than comparator. The lambdas spell out a reference return
    // type; without it each comparison would copy the key.
    auto by = [](auto key) { return [key](const auto& a, const auto& b) { return key(a) < key(b); }; };
    std::stable_sort(cs.added.begin(), cs.added.end(), by([](const AddedMaterial& x) -> const std::string& { return x.relative_path; }));
    std::stable_sort(cs.modified.begin(), cs.modified.end(),
                     by([](const ModifiedMaterial& x) -> const std::string& { return x.relative_path; }));
    std::stable_sort(cs.moved.begin(), cs.moved.end(), by([](const MovedMaterial& x) -> const std::string& { return x.relative_path; }));
    std::stable_sort(cs.missing.begin(), cs.missing.end(),
                     by([](const MissingMaterial& x) -> const std::string& { return x.relative_path; }));
    // Entries with equal paths stay in ascending identity order, the order in which prev_groups
    // was walked.
    std::stable_sort(cs.ambiguous.begin(), cs.ambiguous.end(),
                     by([](const AmbiguousMaterial& x) -> const std::vector<std::string>& { return x.current_relative_paths; }));

    cs.current_after_matching.reserve(current.size());
    // Empties `current`, so every step that reads it has to come before this loop.
    for (size_t j = 0; j < current.size(); ++j)
        if (!cur_ambiguous[j]) cs.current_after_matching.push_back(std::move(current[j]));
    cs.revision_observations = cs.current_after_matching;
    // An ambiguous previous file stays in the revision under its old path and source_ref, in place
    // of the current files that share its identity.
    for (size_t i = 0; i < prev.size(); ++i)
        if (prev_ambiguous[i]) cs.revision_observations.push_back(prev[i]);
    // Stable, so at an equal path the current observation precedes the kept previous one.
    std::stable_sort(cs.revision_observations.begin(), cs.revision_observations.end(),
                     by([](const MaterialFileObservation& x) -> const std::string& { return x.relative_path; }));
    return cs;
}

}  // namespace qm::materials
