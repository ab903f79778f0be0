// The generated law file the law benchmarks share: 300 laws of 1,000
// articles each (300,000 articles), their texts drawn from a fixed set of
// clauses, every tenth law a judicial interpretation, every seventh repealed.
// A benchmark may ask for fewer laws or another set of clauses.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "law_db_builder.h"

namespace qm::bench {

// Builds a law database by arithmetic alone, with no random source, so the same law count and
// clauses give the same article texts. One serial number runs across the laws and selects each
// article's clauses; the laws gather in memory and are written in a single call.
inline constexpr int kLaws = 300;
inline constexpr int kArticlesPerLaw = 1'000;

// Benchmarks search for phrases inside these clauses, such as 违约金过分高于, and stop when a bare query
// finds none, so reword with care.
inline const std::vector<std::string> kClauses = {
    "当事人应当按照约定全面履行自己的义务",   "当事人一方不履行合同义务的应当承担违约责任",
    "约定的违约金过分高于造成的损失的可以请求适当减少", "因不可抗力不能履行合同的根据不可抗力的影响部分或者全部免除责任",
    "用人单位应当依法建立和完善劳动规章制度",   "劳动者享有平等就业和选择职业的权利",
    "公司股东应当遵守法律行政法规和公司章程",   "债权人可以请求人民法院撤销债务人的行为",
    "行政机关应当依照法定权限和程序行使职权",   "人民法院审理案件应当以事实为根据以法律为准绳",
    "国家保护自然人的个人信息",                 "物权的设立变更转让和消灭应当依照法律规定登记",
    "出租人应当按照约定将租赁物交付承租人",     "借款人应当按照约定的期限返还借款",
    "保证人与债权人可以约定保证的方式",         "监护人应当按照最有利于被监护人的原则履行监护职责",
    "经营者不得利用技术手段妨碍其他经营者合法提供的网络产品",
    "生产者应当对其生产的产品质量负责",         "承揽人应当按照定作人的要求完成工作",
    "建设工程合同应当采用书面形式",
};

// Needs at least one clause, as the list's size is the divisor below.
inline std::string article_text(int i, const std::vector<std::string>& clauses = kClauses) {
    std::string out;
    const size_t n = clauses.size();
    for (int k = 0; k < 3 + i % 3; ++k) {
        // With 20 clauses, i = 100 starts at 701 % 20 = 1, then takes 14, 7 and 0. The i / 97 term
        // shifts the pattern, which would otherwise repeat every 20 articles.
        out += clauses[(static_cast<size_t>(i) * 7 + static_cast<size_t>(k) * 13 + static_cast<size_t>(i / 97)) % n];
        out += k % 2 ? "。" : "，";
    }
    out += "本条适用于第" + std::to_string(i % 977) + "类情形。";
    return out;
}

inline std::string generate_law_corpus(const std::filesystem::path& dir, int laws = kLaws,
                                       const std::vector<std::string>& clauses = kClauses) {
    std::vector<law_builder::StatuteVersion> versions;
    int serial = 0;
    for (int l = 0; l < laws; ++l) {
        law_builder::StatuteVersion v;
        v.law_name = "中华人民共和国生成法第" + std::to_string(l + 1) + "号";
        v.law_type = l % 10 == 0 ? "司法解释" : "法律";
        v.publish_date = "2020-01-01";
        v.effective_date = "2020-06-01";
        // Counted from zero, so laws 1, 8 and 15 are repealed; law 1 is also an interpretation.
        v.status = l % 7 == 0 ? "已废止" : "现行有效";
        for (int a = 1; a <= kArticlesPerLaw; ++a) {
            law_builder::StatuteArticle art;
            art.number = "第" + std::to_string(a) + "条";
            art.number_num = a;
            // Chapter 1 ends at article 49, and article 1,000 stands alone in chapter 21.
            art.chapter = "第" + std::to_string(a / 50 + 1) + "章";
            art.content = article_text(serial++, clauses);
            v.articles.push_back(std::move(art));
        }
        versions.push_back(std::move(v));
    }
    const std::filesystem::path out = dir / "law_data.db";
    if (auto w = law_builder::write_law_db(out, {"bench-1", "2024-01-01", "2024-01-02"}, versions); !w) die(w.error());
    return out.string();
}

}  // namespace qm::bench
