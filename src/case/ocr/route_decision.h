// The route decision: which engines a file's kind, size and keywords call
// for, the free lane's place in the chain, the refusals and notices of a
// route, and the order and time budgets of an engine chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::ocr {

// Engine codes: 0 TextIn free lane, 1 PaddleOCR-VL, 2 PP-OCRv6, 3 MinerU, 4 the local box.
enum class OcrMaterialKind : std::uint8_t { Word = 0, Office = 1, Other = 2 };

struct OcrRouteInputs {
    std::uint64_t direct_text_hint = 0;
    std::int64_t textin_pages_today = 0;
    bool watermark_rule = false;
    bool textin_accepts = false;
    bool large_pdf = false;
    bool textin_first = false;
    bool paddle_rule = false;
    bool mineru_rule = false;
    bool drawing_rule = false;
    bool certificate_rule = false;  // a certificate, licence, bank slip or statement
    bool watermark_requested = false;
    bool over_paddle_page_limit = false;
};

struct OcrNoRoute {};
struct OcrEngines {
    std::vector<std::uint8_t> codes;
};
// Why no engine is asked: most refusals wait for a key or credential the
// user can enter; an unreadable format is mended by nothing.
enum class OcrRefusalReason : std::uint8_t { NeedsSetup, FormatUnreadable };
struct OcrRefused {
    std::string message;
    OcrRefusalReason reason = OcrRefusalReason::NeedsSetup;
};
using OcrRouteDecision = std::variant<OcrNoRoute, OcrEngines, OcrRefused>;

enum class TextInLaneState : std::uint8_t { Unavailable = 0, DailyLimitReached = 1, First = 2, Fallback = 3 };

bool has_office_extension(std::string_view name);
OcrRouteInputs build_ocr_route_inputs(std::string_view name, std::uint64_t size, std::uint64_t direct_text_hint,
                                      std::string_view route_text, bool watermark_requested);
void add_textin_lane(std::vector<std::uint8_t>& route, const OcrRouteInputs& inputs);
TextInLaneState textin_lane_state(const OcrRouteInputs& inputs);
std::vector<std::uint8_t> order_ocr_engines(const std::vector<std::uint8_t>& route, bool prefer_mineru);
// Preference 1 MinerU first, 0 PaddleOCR first, 2 by the gates' free permits (null: the process-wide gates).
bool prefer_mineru(int preference, const std::function<bool()>& mineru_free = nullptr,
                   const std::function<bool()>& paddle_free = nullptr);
// Flags: bit 0 a ready PaddleOCR key, bit 8 a ready MinerU key, bit 16 the local box configured.
OcrRouteDecision decide_ocr_route(OcrMaterialKind kind, const OcrRouteInputs& inputs, std::uint32_t flags,
                                  const std::function<bool()>& mineru_free = nullptr,
                                  const std::function<bool()>& paddle_free = nullptr);
std::optional<std::string> invalid_pdf_refusal(const std::filesystem::path& path);

// What a route answers when it is handed a file whose own text should have
// been read: no engine runs.
// An Office document (.doc, .ppt, ...) with only the local recognition box
// to read it: the box reads PDFs and pictures only, so it is not asked.
inline constexpr std::string_view kLocalBoxOfficeRefusal = "本地识别服务读不了这种格式的文件，没有交给它识别";
inline constexpr std::string_view kOcrDirectRouteRefusal = "OCR 路由收到不应执行的直抽结果";
// What the lawyer reads when a PDF has an opening password.
inline constexpr std::string_view kPdfPasswordNotice =
    "这份 PDF 有打开密码。请在材料上输入密码，解锁后会继续识别；原件不会被改动。";
// The notice above when `path` is named as a PDF and needs an opening password.
std::optional<std::string> password_protected_pdf_notice(const std::filesystem::path& path);
// The time each position of an engine chain may take, in seconds: 120 for
// TextIn, 900 for the last position, 300 for the others.
std::vector<std::uint64_t> ocr_chain_timeouts(const std::vector<std::uint8_t>& codes);
// The failure of a route that answered with guidance instead of engines.
std::string ocr_guidance_failure(std::string_view reason, std::string_view guidance);
// How an engine chain looks at the lanes' free slots while it orders itself
// (null: the process-wide gates; `sleep` null: the thread sleeps).
struct OcrLaneLook {
    std::function<bool()> mineru_free, paddle_free;
    std::function<void(std::chrono::milliseconds)> sleep;
};
// How a route's keywords order its engines: 2 for a seal or watermark, 1
// for a contract or drawing, 0 for a financial statement, otherwise 2 (the
// lanes' free slots decide).
std::uint8_t ocr_chain_mode(const OcrRouteInputs& inputs);
// A route's engines in the order they are tried: unchanged without a cloud
// engine; else MinerU first for contracts and drawings, PaddleOCR first for
// financial statements, otherwise whichever lane has a free slot first
// (looked at every 50 ms, MinerU once two seconds have passed).
std::vector<std::uint8_t> order_ocr_chain(std::vector<std::uint8_t> codes, const OcrRouteInputs& inputs,
                                          const OcrLaneLook& look = {});

}  // namespace qm::ocr
