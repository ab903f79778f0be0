// Latent semantic analysis over TF-IDF term weights: the vocabulary and
// its inverse document frequencies, learned from a corpus of short texts,
// and the term basis of a truncated SVD of the term-document matrix
// (randomized, on the sparse matrix, so a few hundred thousand texts take
// minutes). A text becomes a unit vector in the latent space; texts close
// in meaning share terms with texts that share terms with each other, so
// their cosine is high even when they have few words in common.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lsa_text.h"

namespace qm::law_semantic_service {

// The method's parameters, read from models/lsa-zh/config.json.
struct LsaConfig {
    int dims = 128;              // latent dimensions kept
    int oversample = 16;         // extra random directions of the sketch
    int power_iterations = 2;    // subspace iterations (sharpen the spectrum)
    std::uint32_t min_df = 2;    // a term must occur in this many texts (1 below 1,000 texts)
    double max_df_ratio = 0.5;   // and in at most this share of them (not below 1,000 texts)
    std::size_t max_terms = 150'000;
    double word_weight = 1.0;    // dictionary words against character pairs
    double pair_weight = 0.6;
    int threads = 4;             // tokenizing threads
    std::uint64_t seed = 20240601;

    // The parameters as one text, so an index built with others is rebuilt.
    std::string fingerprint() const;
};

struct LsaMethodFiles {
    LsaConfig config;
    std::unordered_set<std::string> stopwords;
};
// Reads config.json and stopwords.txt of the method folder.
std::expected<LsaMethodFiles, std::string> read_lsa_method(const std::filesystem::path& folder);

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The learned model: term -> row of the basis, with its idf.
struct LsaModel {
    std::vector<std::string> terms;
    std::vector<float> idf;
    std::unordered_map<std::string, std::uint32_t> term_ids;
    RowMatrix basis;  // terms x dims
    double word_weight = 1.0;
    double pair_weight = 0.6;

    int dims() const { return static_cast<int>(basis.cols()); }
    // The unit latent vector of a text's terms (zero when none is known).
    Eigen::VectorXf project(const TermCounts& counts) const;
    void rebuild_ids();
};

// The texts the model learns from, given one by one through `text_at`.
struct LsaCorpus {
    std::size_t count = 0;
    std::function<std::string_view(std::size_t)> text_at;
};

// Learns the model and the unit latent vectors of the corpus's first
// `keep_vectors` texts (the rest only help learning).
struct LsaLearned {
    LsaModel model;
    RowMatrix vectors;  // keep_vectors x dims
};
LsaLearned learn_lsa(const LsaCorpus& corpus, std::size_t keep_vectors, const LsaMethodFiles& method);

}  // namespace qm::law_semantic_service
