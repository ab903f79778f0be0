// The law lookup of the curation commands: for each cited article, the law
// source chosen in the settings, then the knowledge base's own legal texts,
// then the legal-data service through the fallback on this call's binding;
// one Chinese note says what was found where and what was not verified.
// It never fails: every problem becomes a note on its article.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "tools/kb_curate/kb_mentions.h"
#include "tools/kb_curate/legal_data_binding.h"
#include "law/law_source/source.h"

namespace qm::kb_curate {

inline constexpr std::uint8_t kLayerLawSource = 0, kLayerKb = 1, kLayerLegalData = 2, kLayerNone = 255;

// Before the label: what the issue commands finish themselves.
struct RawLawLookup {
    LawArticleIdentityInput identity;
    std::optional<std::string> note, source, returned_law_name;
    bool found = false;
    std::uint8_t layer = kLayerNone;
};
struct LawLookupResult {
    LawArticleIdentityInput identity;
    std::optional<std::string> note, source;
    std::string label;
    bool found = false;
};

struct LawLookupEnv {
    std::optional<std::filesystem::path> kb_root;
    // The managed legal-data gateway and run host; null until they exist.
    std::shared_ptr<KbLegalDataGateway> gateway;
    std::shared_ptr<YuandianRunHost> runs;
    // False when the settings or the data space could not be prepared: the
    // legal-data service is then never asked.
    bool legal_data = true;
    std::function<law_source::LawSourceOpen()> open_source = law_source::open_law_source_from_settings;
};

// "本机知识库（法规全文）", "…（元典缓存）", "…（来源卡）", "…（收录原文）" for 0..3.
std::string local_kb_source_label(std::uint8_t kind);
// One raw result from the fallback's answer.
RawLawLookup legal_data_result_to_lookup(const LawArticleIdentityInput& article, std::string_view base_note,
                                         const Json& answer);
// The law source, then the knowledge base or the fallback, per article.
std::vector<RawLawLookup> lookup_mentions_in_law_source(const std::vector<LawArticleIdentityInput>& mentions,
                                                        const LawLookupEnv& env, KbLegalDataBinding* binding);
// Repeats of one identity dropped, labels made.
std::vector<LawLookupResult> finish_law_lookup_results(std::vector<RawLawLookup> raw);
// The raw pipeline with its own binding, closed before returning.
std::vector<RawLawLookup> lookup_law_mentions_raw(const LawLookupEnv& env,
                                                  const std::vector<LawArticleIdentityInput>& mentions);
std::vector<LawLookupResult> lookup_law_mentions(const LawLookupEnv& env,
                                                 const std::vector<LawArticleIdentityInput>& mentions);

}  // namespace qm::kb_curate
