// Which engines a material may go to, and in which order, from its name,
// size, keywords, the keys that are ready and the free lane's pages today.
#include <algorithm>


#include "case/materials/regular_file.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/ocr_internal.h"
#include "case/ocr/route_decision.h"
#include "case/ocr_engines/ocr_engines.h"
#include "documents/pdf/pdf.h"
#include "foundation/core/unicode_case.h"

namespace qm::ocr {

namespace {

// Matching is by exact bytes anywhere in the text, so the caller must lower-case the text first,
// and a word also hits inside a longer one.
bool has_any(std::string_view hay, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (hay.find(w) != std::string_view::npos) return true;
    return false;
}

// Certificates, licences, bank slips and statements.
bool has_certificate_word(std::string_view text) {
    return has_any(text, {"证照", "营业执照", "证书", "许可证", "资质", "银行", "回单", "对账单", "流水", "完税",
                          "缴费", "纳税", "社保", "工商", "内档", "调档"});
}

bool picture_suffix(std::string_view lower) {
    for (std::string_view e : {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"})
        if (lower.ends_with(e)) return true;
    return false;
}

std::string textin_message(std::string_view engines) {
    return "TextIn 今日免费识别额度已用完（当天超过 1000 页后软件不再调用），这份材料暂时识别不了。请明天再试，或在「设置 → "
           "必要设置 → OCR 识别」填入 " +
           std::string(engines) + " key 后重试";
}

}  // namespace

bool has_office_extension(std::string_view name) { return is_office_document_name(ascii_lower(name)); }

// The keyword rules form one chain in which the first hit wins, so at most one of them applies. A
// text with both 水印 and 合同 sets watermark_rule and leaves mineru_rule false.
OcrRouteInputs build_ocr_route_inputs(std::string_view name, std::uint64_t size, std::uint64_t direct_text_hint,
                                      std::string_view route_text, bool watermark_requested) {
    OcrRouteInputs in;
    // The Latin words in the lists below are lower case; without this step "DWG" or "Layout" would
    // not match.
    const std::string text = core::unicode_lower(route_text);
    const std::string lname = core::unicode_lower(name);
    if (watermark_requested) {
        in.watermark_rule = true;
    } else if (has_any(text, {"水印", "盖章", "工商", "调档", "工伤"})) {
        in.watermark_rule = true;
    } else if (has_any(text, {"合同", "协议", "图纸", "图纸目录", "布局图", "layout", "dwg"})) {
        in.mineru_rule = true;
    } else if (has_any(text, {"报表", "财务", "审计"})) {
        in.paddle_rule = true;
    } else if (has_certificate_word(text)) {
        in.textin_first = true;
    }
    // Tested apart from the chain: 工商 and 调档 stand in both lists, so such a text takes the
    // watermark rule yet is still marked as a certificate.
    in.certificate_rule = has_certificate_word(text);
    in.textin_accepts = ocr_engines::textin_accepts_file(name, size);
    // A picture the free lane accepts starts there even without a certificate word, unless a rule
    // above has already claimed it for a keyed engine.
    if (in.textin_accepts && picture_suffix(lname) && !in.watermark_rule && !watermark_requested && !in.mineru_rule &&
        !in.paddle_rule)
        in.textin_first = true;
    // 10'485'761 is one byte more than 10 MiB, so a PDF of exactly 10 MiB does not count as large.
    in.large_pdf = lname.ends_with(".pdf") && size >= 10'485'761;
    in.drawing_rule = has_any(text, {"图纸", "布局图", "layout", "dwg"});
    in.direct_text_hint = direct_text_hint;
    in.watermark_requested = watermark_requested;
    return in;
}

// Puts code 0, the free TextIn lane, into a route at most once. A large PDF may use the lane even
// when textin_accepts is false. Page 1000 is still inside the daily limit; from 1001 the route
// stays as it is.
void add_textin_lane(std::vector<std::uint8_t>& route, const OcrRouteInputs& in) {
    const std::int64_t n = in.textin_pages_today;
    if (std::find(route.begin(), route.end(), 0) != route.end()) return;
    if (!in.textin_accepts && !in.large_pdf) return;
    if (n >= 1001) return;
    // From 801 to 1000 pages the lane loses its first place and serves only as a fallback further
    // down.
    if (n <= 800 && in.textin_first) {
        route.insert(route.begin(), 0);
        return;
    }
    const bool has2 = std::find(route.begin(), route.end(), 2) != route.end();
    const bool one_later = route.size() > 1 && std::find(route.begin() + 1, route.end(), 1) != route.end();
    // With MinerU (3) in front and 1 behind it, the lane goes between them: {3, 1} becomes {3, 0,
    // 1}. Other routes get it at the end, as {1, 3, 0} or {2, 3, 0}.
    if (!route.empty() && route.front() == 3 && !has2 && one_later) route.insert(route.begin() + 1, 0);
    else route.push_back(0);
}

// Uses the same limits as add_textin_lane; change the 800 and 1000 in both together, or the
// reported state will no longer match the route.
TextInLaneState textin_lane_state(const OcrRouteInputs& in) {
    if (!in.textin_accepts && !in.large_pdf) return TextInLaneState::Unavailable;
    const std::int64_t n = in.textin_pages_today;
    if (n <= 800) return in.textin_first ? TextInLaneState::First : TextInLaneState::Fallback;
    if (n <= 1000) return TextInLaneState::Fallback;
    return TextInLaneState::DailyLimitReached;
}

// Sorts the codes into cloud (1 to 3), local (4) and free lane (0), then joins the groups again.
// Codes above 4 are dropped.
std::vector<std::uint8_t> order_ocr_engines(const std::vector<std::uint8_t>& route, bool prefer) {
    std::vector<std::uint8_t> c, l, t;
    for (auto code : route) {
        if (code >= 1 && code <= 3) c.push_back(code);
        else if (code == 4) l.push_back(code);
        else if (code == 0) t.push_back(code);
    }
    // The key is false for the codes that go first: for 3 when prefer is set, for 1 and 2
    // otherwise. The stable sort keeps 1 and 2 in their given order.
    std::stable_sort(c.begin(), c.end(), [prefer](std::uint8_t a, std::uint8_t b) {
        return ((a == 3) != prefer) < ((b == 3) != prefer);
    });
    std::vector<std::uint8_t> out;
    auto append = [&](const std::vector<std::uint8_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
    if (!route.empty() && route.front() == 0) {
        append(t), append(l), append(c);
    } else if (prefer && !t.empty() && std::find(c.begin(), c.end(), 2) == c.end() && c.size() >= 2) {
        append(l);
        out.push_back(c.front());
        append(t);
        out.insert(out.end(), c.begin() + 1, c.end());
    } else {
        append(l), append(c), append(t);
    }
    return out;
}

// 1 forces MinerU and 0 forces Paddle; any other value looks at the free permits. An empty
// function falls back to the engine's own gate.
bool prefer_mineru(int preference, const std::function<bool()>& mineru_free, const std::function<bool()>& paddle_free) {
    if (preference == 1) return true;
    if (preference == 0) return false;
    const bool m = mineru_free ? mineru_free() : ocr_engines::mineru_ocr_gate().jobs().available() > 0;
    const bool p = paddle_free ? paddle_free() : ocr_engines::paddle_ocr_gate().jobs().available() > 0;
    // Paddle wins only when it has a free permit and MinerU has none; if both are busy, MinerU
    // goes first.
    return m || !p;
}

// Bit 0 of flags stands for Paddle, bit 8 for MinerU and bit 16 for the local box. The order of
// the checks matters: each early return keeps the later rules from seeing that material.
OcrRouteDecision decide_ocr_route(OcrMaterialKind kind, const OcrRouteInputs& in, std::uint32_t flags,
                                  const std::function<bool()>& mineru_free, const std::function<bool()>& paddle_free) {
    const bool paddle = flags & 1u, mineru = flags & (1u << 8), local = flags & (1u << 16);
    const std::int64_t n = in.textin_pages_today;
    std::vector<std::uint8_t> r;
    if (kind == OcrMaterialKind::Word && in.direct_text_hint >= 30) return OcrNoRoute{};
    // The local box reads PDFs and pictures: an Office document goes to
    // MinerU, or to no engine.
    if (local && kind != OcrMaterialKind::Office) return OcrEngines{{4}};
    if (kind == OcrMaterialKind::Office) {
        if (mineru) return OcrEngines{{3}};
        if (local) return OcrRefused{std::string(kLocalBoxOfficeRefusal), OcrRefusalReason::FormatUnreadable};
        return OcrRefused{"这份 Office 文档本地没有读出可用正文，需要 MinerU 继续解析；请在「设置 → 必要设置 → OCR "
                          "识别」填入 MinerU key 后重试"};
    }
    // Paddle is left out here even when its flag is set, so only MinerU and the free lane can take
    // the file.
    if (in.over_paddle_page_limit) {
        if (mineru) r = {3};
        add_textin_lane(r, in);
        if (!r.empty()) return OcrEngines{r};
        if ((in.textin_accepts || in.large_pdf) && n > 1000) return OcrRefused{textin_message("MinerU")};
        return OcrRefused{"这份 PDF 超过 PaddleOCR 单文件页数上限，只能交给 MinerU。请在「设置 → 必要设置 → OCR "
                          "识别」填入 MinerU key 后重试"};
    }
    // Without Paddle, an explicit watermark request is refused, while a mere keyword match carries
    // on with MinerU or the free lane.
    if (in.watermark_rule) {
        if (paddle) r.push_back(2);
        else if (in.watermark_requested)
            return OcrRefused{"「去水印重识别」需要 PaddleOCR（PP-OCRv6）凭据，当前未配置或未验证。请在「设置 → 必要设置 → "
                              "OCR 识别」填入并验证 PaddleOCR key 后重试；若只想普通重跑，请改用「重新抽取」。"};
        if (mineru) r.push_back(3);
    } else {
        if (paddle) r.push_back(1);
        if (mineru) r.push_back(3);
        if (paddle && mineru) {
            const int p = in.mineru_rule ? 1 : in.paddle_rule ? 0 : 2;
            r = order_ocr_engines(r, prefer_mineru(p, mineru_free, paddle_free));
        }
    }
    // The lane is added after the ordering because its place depends on which engine is in front.
    // A contract with both keys goes from {1, 3} to {3, 1}, then to {3, 0, 1} when the lane is
    // open.
    add_textin_lane(r, in);
    if (!r.empty()) return OcrEngines{r};
    // An eligible file reaches this point only past 1000 pages, since below that the lane would
    // have filled the route.
    if ((in.textin_accepts || in.large_pdf) && n > 1000) return OcrRefused{textin_message("MinerU 或 PaddleOCR")};
    return OcrRefused{"云端模式缺 OCR token，请在「设置 → 必要设置 → OCR 识别」配置 PaddleOCR 或 MinerU key"};
}

// Refuses only on evidence: a file whose start cannot be read passes. The marker may stand
// anywhere in the first 1024 bytes, so leading junk is tolerated.
std::optional<std::string> invalid_pdf_refusal(const std::filesystem::path& path) {
    if (!is_pdf_path(path)) return std::nullopt;
    // The material's name may by now stand for a pipe: the read never waits.
    const auto head = materials::read_regular_file_prefix(path, 1024);
    if (!head) return std::nullopt;
    if (head->find("%PDF") != std::string::npos) return std::nullopt;
    return "这份文件内容不是有效的 PDF（可能被加密软件加密，或已损坏），请用原软件另存为 PDF 后再放进来";
}

std::optional<std::string> password_protected_pdf_notice(const std::filesystem::path& path) {
    if (!is_pdf_path(path)) return std::nullopt;
    auto opens = pdf::check_pdf_opens(path);
    // Other failures to open give no notice, so nothing here tells the user that a damaged file
    // needs a password.
    if (!opens && opens.error().kind == pdf::OpenFailure::locked) return std::string(kPdfPasswordNotice);
    return std::nullopt;
}

// Seconds for each position: the free lane gets 120 wherever it stands, the last engine 900 and
// earlier ones 300. {3, 0, 1} gives {300, 120, 900}, but {1, 3, 0} gives {300, 300, 120}.
std::vector<std::uint64_t> ocr_chain_timeouts(const std::vector<std::uint8_t>& codes) {
    std::vector<std::uint64_t> out;
    out.reserve(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) out.push_back(codes[i] == 0 ? 120 : i + 1 == codes.size() ? 900 : 300);
    return out;
}

std::string ocr_guidance_failure(std::string_view reason, std::string_view guidance) {
    return "ocr_provider_unavailable: 材料需要 OCR（" + std::string(reason) + "）：" + std::string(guidance);
}

}  // namespace qm::ocr
