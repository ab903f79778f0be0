// Character accuracy of the recognition box per kind of input: PDFs whose
// pages are text, clean scans (PDF and pictures, 200 and 300 dpi, one with
// a scanner's invisible text layer) and screenshots (phone chats, a shared
// smaller copy, a desktop window). Every input is drawn here from known
// text and sent to a running box; accuracy is 1 - edit distance / reference
// length over code points, white space removed, full-width and half-width
// punctuation counted as different ("exact") and, beside it, as equal
// ("nfkc"). Papers with money on them (IOUs, receipts, transfer slips) are
// drawn anew from a seed each run (QM_BENCH_SEED, else a random one, shown):
// beside their accuracy, every amount must come back exact, in words and
// in digits with its ¥. Court papers dated in Chinese numerals (二〇二四年
// 三月十五日, 二零二四年三月) are scanned at 300 and 200 dpi: every date must
// come back exact. Papers of three pages with their page numbers at the
// foot ("第 1 页 共 3 页"), scanned at 200 dpi with more noise, are the
// "paged" kind. Over every scanned page, each line the box answers is
// wrong when it (without white space) is not in the page as written, and
// marked when the box names it beside the text as a line to check: the
// share of wrong lines marked (recall, goal 0.8) and of marked lines that
// are wrong (precision, goal 0.5) are printed, and the text must hold no
// mark of its own. QM_BENCH_KIND=money measures one kind alone;
// QM_BENCH_SET=held_out measures a held-out set of other pages made the
// same ways (see held_out_cases), and QM_BENCH_SET=held_out_b, held_out_c
// and held_out_d three more, each of pages written after the checking of
// lines was worked out on the sets before it (see later_held_out_cases). With
// DUMP_DIR, every wrong or marked line is printed with why it was marked.
//   qm_ocr_box_accuracy PORT [DUMP_DIR]
#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_pages.h"

namespace {

using namespace qm::ocr_box::testing;

struct Case {
    std::string kind;
    std::string name;
    std::string file_name;
    std::string bytes;
    std::vector<std::string> pages;  // the reference text of each page
    std::vector<std::string> amounts = {};  // that must come back exactly as written
    std::vector<std::string> dates = {};    // the same, for dates
};

std::vector<Case> cases(unsigned seed) {
    const auto& legal = reference_passages();
    const auto& mixed = mixed_passages();
    const auto& chat = chat_messages();
    std::vector<Case> out;
    out.push_back({"text_pdf", "legal_serif_12pt", "legal.pdf", text_pdf(legal), legal});
    out.push_back({"text_pdf", "mixed_sans_10_5pt", "mixed.pdf", text_pdf(mixed, 10.5, "Noto Sans CJK SC"), mixed});

    const ScanLook clean{.dpi = 300, .skew_degrees = 0.3, .noise = 6};
    const ScanLook clean200{.dpi = 200, .skew_degrees = -0.3, .noise = 6};
    std::vector<Scan> scans;
    for (const auto& p : legal) scans.push_back(draw_page(p, clean));
    out.push_back({"scan", "legal_pdf_300dpi", "scan300.pdf", scanned_pdf(scans, 300), legal});
    scans.clear();
    for (const auto& p : mixed) scans.push_back(draw_page(p, clean200));
    out.push_back({"scan", "mixed_pdf_200dpi", "scan200.pdf", scanned_pdf(scans, 200), mixed});
    out.push_back({"scan", "mixed_png_300dpi", "page.png", encode_png(draw_page(mixed[0], clean)), {mixed[0]}});
    out.push_back({"scan", "mixed_jpeg_200dpi", "page.jpg", encode_jpeg(draw_page(mixed[2], clean200), 85), {mixed[2]}});
    out.push_back({"scan", "small_print_tiff_300dpi", "page.tif",
                   encode_tiff(draw_page(mixed[1], {.dpi = 300, .font_points = 9, .noise = 6})), {mixed[1]}});
    out.push_back({"scan", "hidden_text_layer_pdf", "ocred.pdf",
                   scanned_pdf_with_hidden_text(draw_page(mixed[3], clean), "garbled layer of an old scanner"),
                   {mixed[3]}});

    const std::vector<std::string> first(chat.begin(), chat.begin() + 4), second(chat.begin() + 4, chat.end());
    auto shot = [&](const char* name, const char* file, const std::vector<std::string>& m, ScreenLook look) {
        auto s = draw_screenshot("张律师", m, look);
        out.push_back({"screenshot", name, file, std::move(s.bytes), {std::move(s.reference)}});
    };
    shot("phone_1080_3x", "chat1.png", first, {});
    shot("phone_1080_2_75x", "chat2.png", second, {.scale = 2.75, .font_px = 16});
    shot("phone_shared_720_jpeg", "chat3.jpg", first, {.jpeg_quality = 80, .shrink_to = 720});
    shot("phone_dark_mode", "chat4.png", second, {.dark = true});
    shot("desktop_1x_14px", "desktop.png", chat, {.width = 1280, .scale = 1, .font_px = 14});

    std::vector<std::string> court, dates;
    for (const auto& paper : court_papers()) {
        court.push_back(paper.text);
        dates.insert(dates.end(), paper.dates.begin(), paper.dates.end());
    }
    scans.clear();
    for (const auto& p : court) scans.push_back(draw_page(p, clean));
    out.push_back({"court", "court_dates_pdf_300dpi", "court300.pdf", scanned_pdf(scans, 300), court, {}, dates});
    scans.clear();
    for (const auto& p : court) scans.push_back(draw_page(p, clean200));
    out.push_back({"court", "court_dates_pdf_200dpi", "court200.pdf", scanned_pdf(scans, 200), court, {}, dates});

    // Three pages of a dispute with their numbers at the foot, as a court
    // file or a bundle of evidence is scanned.
    std::vector<std::string> paged;
    for (std::size_t k = 0; k < 3; ++k)
        paged.push_back(legal[k % legal.size()] + "\n\n第 " + std::to_string(k + 1) + " 页 共 3 页");
    const ScanLook rough{.dpi = 200, .skew_degrees = 0.5, .noise = 14, .blur_sigma = 0.6};
    scans.clear();
    for (const auto& p : paged) scans.push_back(draw_page(p, rough));
    out.push_back({"paged", "paged_pdf_200dpi_noisy", "paged200.pdf", scanned_pdf(scans, 200), paged});
    scans.clear();
    for (const auto& p : paged) scans.push_back(draw_page(p, clean));
    out.push_back({"paged", "paged_pdf_300dpi", "paged300.pdf", scanned_pdf(scans, 300), paged});

    for (auto& m : money_scans(seed))
        out.push_back({"money", std::move(m.name), std::move(m.file_name), std::move(m.bytes), {std::move(m.reference)},
                       std::move(m.amounts)});
    return out;
}

// The held-out set: other pages drawn the same ways (scans at 300 and
// 200 dpi, pictures, screenshots, papers of three pages at the foot),
// measured apart so that the checking of lines is not fitted to the pages
// above. Its money papers would share their wording with those above, so it
// has none.
std::vector<Case> held_out_cases() {
    const auto& pages = held_out_passages();
    const auto& chat = held_out_chat_messages();
    std::vector<Case> out;
    const ScanLook clean{.dpi = 300, .skew_degrees = 0.3, .noise = 6};
    const ScanLook clean200{.dpi = 200, .skew_degrees = -0.3, .noise = 6};
    const std::vector<std::string> first(pages.begin(), pages.begin() + 3), second(pages.begin() + 3, pages.end());
    std::vector<Scan> scans;
    for (const auto& p : first) scans.push_back(draw_page(p, clean));
    out.push_back({"scan", "held_out_pdf_300dpi", "held300.pdf", scanned_pdf(scans, 300), first});
    scans.clear();
    for (const auto& p : second) scans.push_back(draw_page(p, clean200));
    out.push_back({"scan", "held_out_pdf_200dpi", "held200.pdf", scanned_pdf(scans, 200), second});
    out.push_back({"scan", "held_out_png_300dpi", "held.png", encode_png(draw_page(second[0], clean)), {second[0]}});
    out.push_back({"scan", "held_out_jpeg_200dpi", "held.jpg", encode_jpeg(draw_page(first[1], clean200), 85), {first[1]}});
    out.push_back({"scan", "held_out_small_tiff_300dpi", "held.tif",
                   encode_tiff(draw_page(first[2], {.dpi = 300, .font_points = 9, .noise = 6})), {first[2]}});
    const std::vector<std::string> a(chat.begin(), chat.begin() + 3), b(chat.begin() + 3, chat.end());
    auto shot = [&](const char* name, const char* file, const std::vector<std::string>& m, ScreenLook look) {
        auto s = draw_screenshot("李律师", m, look);
        out.push_back({"screenshot", name, file, std::move(s.bytes), {std::move(s.reference)}});
    };
    shot("held_out_phone_3x", "hchat1.png", a, {});
    shot("held_out_phone_2_75x", "hchat2.png", b, {.scale = 2.75, .font_px = 16});
    shot("held_out_shared_720_jpeg", "hchat3.jpg", a, {.jpeg_quality = 80, .shrink_to = 720});
    shot("held_out_dark_mode", "hchat4.png", b, {.dark = true});
    std::vector<std::string> paged;
    for (std::size_t k = 0; k < 3; ++k)
        paged.push_back(pages[(k + 3) % pages.size()] + "\n\n第 " + std::to_string(k + 1) + " 页 共 3 页");
    const ScanLook rough{.dpi = 200, .skew_degrees = 0.5, .noise = 14, .blur_sigma = 0.6};
    scans.clear();
    for (const auto& p : paged) scans.push_back(draw_page(p, rough));
    out.push_back({"paged", "held_out_paged_200dpi_noisy", "hpaged200.pdf", scanned_pdf(scans, 200), paged});
    scans.clear();
    for (const auto& p : paged) scans.push_back(draw_page(p, clean));
    out.push_back({"paged", "held_out_paged_300dpi", "hpaged300.pdf", scanned_pdf(scans, 300), paged});
    // Every page once more as a rough scan, where the reader errs most.
    scans.clear();
    for (const auto& p : pages) scans.push_back(draw_page(p, rough));
    out.push_back({"scan", "held_out_all_200dpi_noisy", "hrough200.pdf", scanned_pdf(scans, 200), pages});
    return out;
}

// A later held-out set (`letter` b, c, d, ...), drawn the same ways as the
// first; besides, every page once more in small print, as more pages give a
// firmer share.
std::vector<Case> later_held_out_cases(char letter, const std::vector<std::string>& pages,
                                       const std::vector<std::string>& chat, const char* lawyer) {
    const std::string set = std::string("held_out_") + letter + "_";
    const std::string held = std::string("held") + letter, h = std::string("h") + letter;
    std::vector<Case> out;
    const ScanLook clean{.dpi = 300, .skew_degrees = 0.3, .noise = 6};
    const ScanLook clean200{.dpi = 200, .skew_degrees = -0.3, .noise = 6};
    const ScanLook small{.dpi = 300, .font_points = 9, .noise = 6};
    const ScanLook rough{.dpi = 200, .skew_degrees = 0.5, .noise = 14, .blur_sigma = 0.6};
    const auto half = static_cast<std::ptrdiff_t>(pages.size() / 2);
    const std::vector<std::string> first(pages.begin(), pages.begin() + half), second(pages.begin() + half, pages.end());
    auto pdf = [&](const std::string& name, const std::string& file, const std::vector<std::string>& from,
                   const ScanLook& look, const char* kind = "scan") {
        std::vector<Scan> scans;
        for (const auto& p : from) scans.push_back(draw_page(p, look));
        out.push_back({kind, set + name, file, scanned_pdf(scans, look.dpi), from});
    };
    pdf("pdf_300dpi", held + "300.pdf", first, clean);
    pdf("pdf_200dpi", held + "200.pdf", second, clean200);
    out.push_back({"scan", set + "png_300dpi", held + ".png", encode_png(draw_page(second[1], clean)), {second[1]}});
    out.push_back({"scan", set + "jpeg_200dpi", held + ".jpg", encode_jpeg(draw_page(first[1], clean200), 85), {first[1]}});
    out.push_back({"scan", set + "small_tiff_300dpi", held + ".tif", encode_tiff(draw_page(first[3], small)), {first[3]}});
    const auto mid = static_cast<std::ptrdiff_t>(chat.size() / 2);
    const std::vector<std::string> a(chat.begin(), chat.begin() + mid), b(chat.begin() + mid, chat.end());
    auto shot = [&](const std::string& name, const std::string& file, const std::vector<std::string>& m,
                    ScreenLook look) {
        auto s = draw_screenshot(lawyer, m, look);
        out.push_back({"screenshot", set + name, file, std::move(s.bytes), {std::move(s.reference)}});
    };
    shot("phone_3x", h + "chat1.png", a, {});
    shot("phone_2_75x", h + "chat2.png", b, {.scale = 2.75, .font_px = 16});
    shot("shared_720_jpeg", h + "chat3.jpg", a, {.jpeg_quality = 80, .shrink_to = 720});
    shot("dark_mode", h + "chat4.png", b, {.dark = true});
    std::vector<std::string> paged;
    for (std::size_t k = 0; k < 3; ++k)
        paged.push_back(pages[pages.size() - 3 + k] + "\n\n第 " + std::to_string(k + 1) + " 页 共 3 页");
    pdf("paged_200dpi_noisy", h + "paged200.pdf", paged, rough, "paged");
    pdf("paged_300dpi", h + "paged300.pdf", paged, clean, "paged");
    pdf("all_200dpi_noisy", h + "rough200.pdf", pages, rough);
    pdf("all_small_300dpi", h + "small300.pdf", pages, small);
    return out;
}

// The text without white space.
std::string bare(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\n' && c != '\t' && c != '\f') out += c;
    return out;
}

// The lines of a page's text, from its first line after the marker and the
// blank line below it: line n of the box's doubtful lines is element n-1.
std::vector<std::string> body_lines(std::string block) {
    for (int k = 0; k < 2 && !block.empty() && block.front() == '\n'; ++k) block.erase(0, 1);
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from <= block.size()) {
        const std::size_t end = std::min(block.find('\n', from), block.size());
        lines.push_back(block.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// The page blocks of the box's answer, in page order.
std::vector<std::string> page_blocks(const std::string& text) {
    std::vector<std::string> blocks;
    const std::string open = "--- 第 ";
    std::size_t at = text.find(open);
    while (at != std::string::npos) {
        const std::size_t line_end = text.find('\n', at);
        const std::size_t next = text.find(open, line_end == std::string::npos ? text.size() : line_end);
        blocks.push_back(line_end == std::string::npos ? "" : text.substr(line_end, next == std::string::npos ? std::string::npos : next - line_end));
        at = next;
    }
    return blocks;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [DUMP_DIR]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::filesystem::path dump = argc > 2 ? argv[2] : "";
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(900, 0);

    struct Sum {
        std::size_t errors = 0, errors_nfkc = 0, length = 0;
    };
    std::map<std::string, Sum> kinds;
    unsigned seed = std::random_device{}();
    if (const char* s = std::getenv("QM_BENCH_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::printf("seed %u\n", seed);
    std::printf("%-12s %-26s %8s %8s\n", "kind", "input", "exact", "nfkc");
    bool all_answered = true;
    int amounts = 0, amounts_exact = 0, dates = 0, dates_exact = 0;
    // Lines of scanned pages: wrong, wrong and marked, marked.
    int wrong = 0, caught = 0, marked = 0, inline_marks = 0;
    // QM_BENCH_KIND limits the run to one kind of input.
    const char* only = std::getenv("QM_BENCH_KIND");
    // QM_BENCH_SET=held_out, held_out_b, held_out_c or held_out_d measures a held-out set instead.
    const std::string set = std::getenv("QM_BENCH_SET") ? std::getenv("QM_BENCH_SET") : "";
    std::vector<Case> inputs;
    if (set.empty()) inputs = cases(seed);
    else if (set == "held_out") inputs = held_out_cases();
    else if (set == "held_out_b") inputs = later_held_out_cases('b', held_out_b_passages(), held_out_b_chat_messages(), "王律师");
    else if (set == "held_out_c") inputs = later_held_out_cases('c', held_out_c_passages(), held_out_c_chat_messages(), "邹律师");
    else if (set == "held_out_d") inputs = later_held_out_cases('d', held_out_d_passages(), held_out_d_chat_messages(), "司律师");
    else {
        std::fprintf(stderr, "unknown QM_BENCH_SET %s (held_out, held_out_b, held_out_c, held_out_d or none)\n", set.c_str());
        return 2;
    }
    if (set == "held_out") std::printf("held-out set\n");
    if (set == "held_out_b") std::printf("held-out set b\n");
    if (set == "held_out_c") std::printf("held-out set c\n");
    if (set == "held_out_d") std::printf("held-out set d\n");
    for (const Case& c : inputs) {
        if (only && *only && c.kind != only) continue;
        if (!dump.empty()) {
            std::ofstream(dump / c.file_name, std::ios::binary) << c.bytes;
            std::ofstream ref(dump / (c.file_name + ".ref"));
            for (const auto& page : c.pages) ref << page << "\f";
        }
        httplib::MultipartFormDataItems items{{"file", c.bytes, c.file_name, "application/octet-stream"}};
        auto res = client.Post("/ocr", httplib::Headers{{"X-OCR-Max-Wait", "600"}}, items);
        if (!res || res->status != 200) {
            std::printf("%-12s %-26s no answer (%d)\n", c.kind.c_str(), c.name.c_str(), res ? res->status : 0);
            all_answered = false;
            continue;
        }
        const auto j = nlohmann::json::parse(res->body);
        const std::string text = j.value("text", "");
        if (!dump.empty()) std::ofstream(dump / (c.file_name + ".txt")) << text;
        const auto blocks = page_blocks(text);
        Sum sum;
        for (std::size_t k = 0; k < c.pages.size(); ++k) {
            const std::string got = k < blocks.size() ? blocks[k] : "";
            const auto exact = character_errors(c.pages[k], got, Compare::exact);
            const auto nfkc = character_errors(c.pages[k], got, Compare::compatible);
            sum.errors += exact.errors;
            sum.errors_nfkc += nfkc.errors;
            sum.length += exact.length;
        }
        auto& total = kinds[c.kind];
        total.errors += sum.errors;
        total.errors_nfkc += sum.errors_nfkc;
        total.length += sum.length;
        std::printf("%-12s %-26s %8.4f %8.4f\n", c.kind.c_str(), c.name.c_str(),
                    1.0 - double(sum.errors) / double(sum.length), 1.0 - double(sum.errors_nfkc) / double(sum.length));
        if (text.find("【待核对】") != std::string::npos) ++inline_marks;
        if (c.kind != "text_pdf") {
            std::map<int, std::map<int, std::string>> named;  // page -> its lines named for checking, and why
            for (const auto& d : j.value("doubtful_lines", nlohmann::json::array()))
                if (d.is_object()) named[d.value("page", 0)][d.value("line", 0)] = d.value("reason", "");
            for (std::size_t k = 0; k < c.pages.size() && k < blocks.size(); ++k) {
                const std::string written = bare(c.pages[k]);
                const auto lines = body_lines(blocks[k]);
                const auto& page_named = named[static_cast<int>(k) + 1];
                for (std::size_t n = 0; n < lines.size(); ++n) {
                    const std::string line = bare(lines[n]);
                    if (line.empty()) continue;
                    const bool is_wrong = written.find(line) == std::string::npos;
                    const auto why = page_named.find(static_cast<int>(n) + 1);
                    const bool is_marked = why != page_named.end();
                    wrong += is_wrong;
                    marked += is_marked;
                    caught += is_wrong && is_marked;
                    if ((is_wrong || is_marked) && !dump.empty())
                        std::printf("%-12s %-26s %s%s: %s\n", "", c.name.c_str(), is_wrong ? "wrong line" : "right line",
                                    is_marked ? (" (marked: " + why->second + ")").c_str() : "", lines[n].c_str());
                }
            }
        }
        const std::string read = bare(text);
        for (const auto& amount : c.amounts) {
            ++amounts;
            if (read.find(amount) != std::string::npos) ++amounts_exact;
            else std::printf("%-12s %-26s amount %s not read exactly\n", "", "", amount.c_str());
        }
        for (const auto& date : c.dates) {
            ++dates;
            if (read.find(date) != std::string::npos) ++dates_exact;
            else std::printf("%-12s %-26s date %s not read exactly\n", "", "", date.c_str());
        }
    }
    const std::map<std::string, double> goals = {{"text_pdf", 0.99}, {"scan", 0.95},  {"screenshot", 0.95},
                                                 {"money", 0.99},    {"court", 0.95}, {"paged", 0.95}};
    std::printf("\n%-12s %8s %8s %6s  %s\n", "kind", "exact", "nfkc", "goal", "");
    bool met = all_answered;
    for (const auto& [kind, s] : kinds) {
        const double exact = 1.0 - double(s.errors) / double(s.length);
        const double nfkc = 1.0 - double(s.errors_nfkc) / double(s.length);
        const bool ok = exact >= goals.at(kind);
        met = met && ok;
        std::printf("%-12s %8.4f %8.4f %6.2f  %s\n", kind.c_str(), exact, nfkc, goals.at(kind), ok ? "met" : "MISSED");
    }
    std::printf("\namounts read exactly: %d of %d  %s\n", amounts_exact, amounts,
                amounts_exact == amounts ? "met" : "MISSED");
    met = met && amounts_exact == amounts;
    std::printf("dates read exactly: %d of %d  %s\n", dates_exact, dates, dates_exact == dates ? "met" : "MISSED");
    met = met && dates_exact == dates;
    const double recall = wrong ? double(caught) / wrong : 1.0, precision = marked ? double(caught) / marked : 1.0;
    std::printf("\nwrong lines marked (recall): %d of %d = %.2f, goal 0.80  %s\n", caught, wrong, recall,
                recall >= 0.8 ? "met" : "MISSED");
    std::printf("marked lines wrong (precision): %d of %d = %.2f, goal 0.50  %s\n", caught, marked, precision,
                precision >= 0.5 ? "met" : "MISSED");
    std::printf("answers whose text holds a mark: %d  %s\n", inline_marks, inline_marks == 0 ? "met" : "MISSED");
    met = met && recall >= 0.8 && precision >= 0.5 && inline_marks == 0;
    return met ? 0 : 1;
}
