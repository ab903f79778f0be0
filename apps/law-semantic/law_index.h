// The law index of the semantic service: the LSA model learned from the
// current and pending articles of a law database file (local regulations
// left out) together with any knowledge-base passages given at build time,
// and one latent vector per article. It lives in one SQLite file
// (data/semantic-lsa-zh.db of the service folder) and records what it was
// built from, so a service started on another law file, or with other
// parameters, builds it again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lsa_model.h"

namespace qm::law_semantic_service {

inline constexpr std::string_view kServiceVersion = "0.2.0";
inline constexpr std::string_view kMethodName = "lsa-zh (TF-IDF + LSA，词频统计，非神经网络模型)";
inline constexpr std::string_view kIndexFormat = "lsa-zh-index-1";
inline constexpr std::string_view kIndexRelativePath = "data/semantic-lsa-zh.db";
inline constexpr std::string_view kMethodRelativePath = "models/lsa-zh";

struct ArticleKey {
    std::string law_name;
    std::string article_number;
    std::string article_suffix;
    std::optional<std::string> effective_date;
};

// What the index was built from; equal facts mean the index still serves.
struct IndexFacts {
    std::string law_db_signature;            // the corpus version, or the file's size and time
    std::optional<std::string> corpus_version;
    std::string method_fingerprint;
};

// The facts of a law database file as it is now, or why it cannot be read.
std::expected<IndexFacts, std::string> law_db_facts(const std::filesystem::path& law_db, const LsaConfig& config);

struct LawIndex {
    IndexFacts facts;
    std::string basis_id;  // new for every build: knowledge-base vectors name the basis they were made in
    LsaModel model;
    std::vector<ArticleKey> articles;
    RowMatrix vectors;  // articles x dims, unit rows
};

struct LawHit {
    std::size_t article = 0;
    double score = 0;
};

// Reads the index articles of the law file and learns the model.
// `extra_texts` only help learning (knowledge-base passages).
std::expected<LawIndex, std::string> build_law_index(const std::filesystem::path& law_db, const LsaMethodFiles& method,
                                                     const std::vector<std::string>& extra_texts = {});
// Writes the index beside `target` and renames it into place.
std::expected<void, std::string> save_law_index(const LawIndex& index, const std::filesystem::path& target);
// Loads a saved index; none when it is missing, unreadable or of another format.
std::optional<LawIndex> load_law_index(const std::filesystem::path& file);
// The facts recorded in a saved index, without loading it.
std::optional<IndexFacts> read_index_facts(const std::filesystem::path& file);

// Unit cosine ranking of a query against unit rows; hits with a positive
// score, best first, at most `k`.
std::vector<LawHit> rank_rows(const RowMatrix& rows, const Eigen::VectorXf& query, std::size_t k);

}  // namespace qm::law_semantic_service
