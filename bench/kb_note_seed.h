// The generated knowledge base of the knowledge-base benchmarks (seeded):
// notes under raw/notes with legal prose, a card under wiki/sources for
// every tenth note naming it, topic pages, and a legal-data cache with its
// index. `paragraphs` and `spread` set a note's length: paragraphs + a
// seeded 0..spread-1 more, about 175 bytes each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm::bench {

inline void put_kb_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The generator starts from a fixed value, so the base doesn't vary by time or machine state.
// `spread` must be at least 1, since it is used as a modulus.
inline void seed_kb_notes(const std::filesystem::path& root, int notes, int paragraphs = 8, int spread = 16) {
    const char* topics[] = {"违约金", "合同解除", "保证期间", "不当得利", "格式条款", "诉讼时效", "定金罚则", "情势变更"};
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    // A xorshift step: a nonzero state never becomes zero, so the sequence can't get stuck. Adding
    // or removing a call shifts the values drawn after it and so changes the generated base.
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < notes; ++i) {
        const char* topic = topics[next() % 8];
        std::string text = "---\ntitle: \"" + std::string(topic) + "笔记" + std::to_string(i) +
                           "\"\nsource_label: 参考观点\nmaterial_kind: web_article\nwiki_status: " +
                           (i % 10 == 0 ? "carded" : "pending_review") + "\n---\n# " + topic + "笔记\n\n";
        // With 120 and 100 a note gets 120 to 219 paragraphs; the defaults give 8 to 23.
        const int count = paragraphs + static_cast<int>(next() % static_cast<std::uint64_t>(spread));
        for (int p = 0; p < count; ++p) {
            text += "第" + std::to_string(p + 1) + "段：关于" + topics[next() % 8] +
                    "的裁判观点，法院认为当事人约定的内容应当结合履行情况、过错程度以及预期利益综合判断，编号" +
                    std::to_string(next() % 100000) + "。\n\n";
        }
        put_kb_file(root / "raw/notes" / ("[参考文章] 笔记" + std::to_string(i) + ".md"), text);
        if (i % 10 == 0) {
            // source_path must repeat the note's file name exactly as written above, as it is the
            // card's only reference to its note.
            put_kb_file(root / "wiki/sources" / ("卡" + std::to_string(i) + ".md"),
                        "---\nsource_path: raw/notes/[参考文章] 笔记" + std::to_string(i) + ".md\n---\n# " + topic +
                            "卡\n\n- **条文** 要点。\n");
        }
    }
    for (int t = 0; t < 8; ++t)
        put_kb_file(root / "wiki/topics" / (std::string(topics[t]) + ".md"), "# " + std::string(topics[t]) + "\n专题导航。\n");
    std::string index = "{";
    for (int c = 0; c < 300; ++c) {
        const std::string key = "rh_ft_detail-" + std::to_string(100000 + c);
        put_kb_file(root / "raw/yuandian-cache" / ("法条-" + std::to_string(c) + "_民法典.md"),
                    "缓存的法条正文 违约金 " + std::to_string(c) + "\n");
        // The JSON is put together by hand, with a comma before each entry but the first. The path
        // must equal the file name just written, and the closing brace is added when the index is
        // saved.
        index += (c ? "," : "") + std::string("\"") + key + "\":{\"path\":\"法条-" + std::to_string(c) +
                 "_民法典.md\",\"query_type\":\"rh_ft_detail\",\"summary\":\"民法典\",\"cached_at\":\"2026-01-01 10:00:00\"}";
    }
    put_kb_file(root / "raw/yuandian-cache/index.json", index + "}");
    put_kb_file(root / "wiki/index.md", "# 法律知识库\n");
    put_kb_file(root / "gap-log.md", "# 缺口清单\n\n(暂无)\n");
}

}  // namespace qm::bench
