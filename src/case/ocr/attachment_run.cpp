// One OCR run for a workspace attachment whose own text is not usable: the
// input is prepared, the route picks and orders the engines, they are tried
// one after the other (with a second opinion where the first text looks
// doubtful), and a vision model reads the pages when every engine failed.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "case/ocr/attachment_ocr.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/route_decision.h"
#include "case/ocr/text_cleanup.h"
#include "case/ocr_engines/ocr_engines.h"

namespace qm::ocr {

namespace {

// Inclusive: a picture with a short side of 1100 still counts as small, one of 1101 does not.
constexpr std::uint32_t kSmallPictureSide = 1100;
// The first page count over the limit, not the limit itself: 100 pages pass and 101 set the flag.
constexpr int kPaddlePageLimit = 101;
constexpr std::chrono::milliseconds kGateLookInterval{50};
// With 50 ms steps this allows 41 looks and 40 sleeps, since the first look happens before any
// waiting and the last at exactly 2000 ms.
constexpr std::chrono::milliseconds kGateLookLimit{2000};

// Leaves out the free TextIn lane (0) and the local box (4), which do not take part in the Paddle
// or MinerU preference.
bool is_cloud_engine(std::uint8_t code) { return code >= 1 && code <= 3; }

// Compares exactly, so the name has to be lower-cased already, as recognise does.
bool is_picture_name(std::string_view name) {
    for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"})
        if (name.ends_with(ext)) return true;
    return false;
}

// A .docx that was turned into a PDF arrives with a .pdf name and is therefore Other, not Word.
// ".docx" does not end in ".doc", so the first loop does not catch it.
OcrMaterialKind material_kind(std::string_view name) {
    for (const char* ext : {".doc", ".rtf", ".odt", ".ppt", ".pptx", ".xls", ".xlsx"})
        if (name.ends_with(ext)) return OcrMaterialKind::Office;
    if (name.ends_with(".docx")) return OcrMaterialKind::Word;
    return OcrMaterialKind::Other;
}

// Used for engine text and vision text alike, so text typed into a Word file survives whichever of
// them answers. An empty result gets no leading blank lines.
std::string append_word_native_text(std::string text, const AttachmentOcrInput& input) {
    if (core::is_blank(input.word_native_text)) return text;
    if (!text.empty()) text += "\n\n";
    text += input.word_native_text;
    return text;
}

// The ledger is read only when the in-process count belongs to another day; after that the count
// is kept up by add_textin_pages. If the ledger cannot be read the day is not marked, so the next
// run asks again.
std::int64_t textin_pages_used_today(const AttachmentOcrPorts& ports) {
    const std::string today = ports.today();
    if (textin_ledger_day() == today) return textin_pages_today();
    auto sum = ports.textin_pages_since_day_start();
    if (!sum) {
        base::append_diagnostic_log_line("[ocr] 统计 TextIn 当日页数失败: " + sum.error());
        return textin_pages_today();
    }
    set_textin_day(today, *sum);
    return textin_pages_today();
}

// Only looks at the gate and takes no permit, so the answer may be out of date when the engine
// starts.
bool gate_free(const std::function<bool()>& port, bool mineru) {
    if (port) return port();
    auto& gate = mineru ? ocr_engines::mineru_ocr_gate() : ocr_engines::paddle_ocr_gate();
    return gate.jobs().available() > 0;
}

// The automatic preference: whichever engine has a free permit first; MinerU
// once two seconds have passed without one.
bool settle_prefer_mineru(const std::vector<std::uint8_t>& codes, const OcrLaneLook& ports) {
    // A chain with PP-OCRv6 (code 2) asks only for a free Paddle permit; MinerU is then chosen
    // only by the time limit.
    const bool has_ppocr = std::ranges::find(codes, std::uint8_t{2}) != codes.end();
    std::chrono::milliseconds waited{0};
    while (true) {
        if (has_ppocr) {
            if (gate_free(ports.paddle_free, false)) return false;
        } else {
            if (gate_free(ports.mineru_free, true)) return true;
            if (gate_free(ports.paddle_free, false)) return false;
        }
        // Tested after the look and before the sleep, so the last wait is always followed by one
        // more look.
        if (waited >= kGateLookLimit) return true;
        if (ports.sleep)
            ports.sleep(kGateLookInterval);
        else
            std::this_thread::sleep_for(kGateLookInterval);
        waited += kGateLookInterval;
    }
}

// Shortens the provider's quota prefix to the word the end of recognise searches for; an unknown
// prefix counts as a general provider error.
std::string_view failure_code(std::string_view m) {
    if (m.starts_with("ocr_provider_quota_exhausted:")) return "ocr_quota_exhausted";
    if (m.starts_with("ocr_provider_unavailable:")) return "ocr_provider_unavailable";
    return "ocr_provider_error";
}

// Code 4 with the message "ocr_provider_error: timeout" gives "ocr.local_box(ocr_provider_error):
// timeout".
std::string attempt_error(std::uint8_t code, std::string_view reason, std::string_view message) {
    return std::string(attachment_ocr_provider_id(code)) + "(" + std::string(reason) + "): " + ocr_error_detail(message);
}

// Gathers facts about the file, lets the route choose the engines, and tries them in order until a
// text is good enough. A doubtful text may be held back while TextIn gives a second reading, and
// is still returned if nothing better follows.
std::expected<std::string, std::string> recognise(const AttachmentOcrRequest& req, const AttachmentOcrInput& input,
                                                  const AttachmentOcrPorts& ports) {
    // The prepared name and size win over those of the request, so a converted Word file is routed
    // as the PDF the engines will receive.
    const std::string name = core::ascii_lower(input.file_name.empty() ? req.file_name : input.file_name);
    const std::uint64_t size = input.size.value_or(req.byte_size);
    const OcrMaterialKind kind = material_kind(name);
    const std::string route_text = name + " " + req.ocr_reason;
    // Comes before any grant or engine call. The prefix is not among those that allow vision
    // fallback, so a locked PDF ends the run here.
    if (ports.password_refusal && ports.password_refusal(input.path))
        return std::unexpected("ocr_password_required: " + std::string(kPdfPasswordNotice));
    OcrRouteInputs inputs = build_ocr_route_inputs(name, size, 0, route_text, req.watermark_requested);
    // Size matters only when no rule from the name or the reason has decided already. A side that
    // is unknown or zero leaves the route as it was.
    if (is_picture_name(name) && !inputs.watermark_rule && !inputs.mineru_rule && !inputs.paddle_rule &&
        ports.picture_short_side) {
        const auto side = ports.picture_short_side(input.path);
        if (side && *side >= 1 && *side <= kSmallPictureSide) inputs.textin_first = true;
    }
    if (name.ends_with(".pdf") && ports.page_count) {
        const auto pages = ports.page_count(input.path);
        if (pages && *pages >= kPaddlePageLimit) inputs.over_paddle_page_limit = true;
    }
    // decide_ocr_route expects readiness packed into one number: Paddle in bit 0, MinerU in bit 8,
    // the local box in bit 16.
    std::uint32_t flags = 0;
    if (ports.paddle_ready && ports.paddle_ready()) flags |= 1u;
    if (ports.mineru_ready && ports.mineru_ready()) flags |= 1u << 8;
    if (ports.local_configured && ports.local_configured()) flags |= 1u << 16;
    inputs.textin_pages_today = textin_pages_used_today(ports);

    const OcrRouteDecision decision = decide_ocr_route(kind, inputs, flags, ports.mineru_free, ports.paddle_free);
    if (std::holds_alternative<OcrNoRoute>(decision)) return std::unexpected(std::string(kOcrDirectRouteRefusal));
    if (const auto* refused = std::get_if<OcrRefused>(&decision))
        return std::unexpected(ocr_guidance_failure(req.ocr_reason, refused->message));
    std::vector<std::uint8_t> codes = std::get<OcrEngines>(decision).codes;

    codes = order_ocr_chain(std::move(codes), inputs, {ports.mineru_free, ports.paddle_free, ports.sleep});

    const bool has_textin = std::ranges::find(codes, std::uint8_t{0}) != codes.end();
    bool cloud_after_textin = false;
    // Looks only behind TextIn: for {0, 3, 4} it is true, for {0, 4} and {3, 0} it is false.
    if (auto first = std::ranges::find(codes, std::uint8_t{0}); first != codes.end())
        cloud_after_textin = std::any_of(first + 1, codes.end(), is_cloud_engine);

    // Computed after the ordering because entry i belongs to codes[i]; reordering the codes later
    // would give engines the wrong limits.
    const std::vector<std::uint64_t> timeouts = ocr_chain_timeouts(codes);
    OcrSecondLook<std::string> look;
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::uint8_t code = codes[i];
        const bool later = i + 1 < codes.size();
        auto grant = ports.issue_grant(code, req);
        // A grant that cannot be issued costs only this engine its turn, while one that fails the
        // check below ends the whole run.
        if (!grant) {
            errors.push_back(attempt_error(code, "ocr_provider_unavailable", grant.error()));
            continue;
        }
        if (auto refused = ports.check_grant(*grant, req)) return std::unexpected(*refused);
        AttachmentEngineAttempt attempt;
        attempt.code = code;
        // This pointer and the one to the grant are valid only during this pass of the loop, so
        // run_engine must not keep them.
        attempt.input = &input;
        attempt.grant = &*grant;
        attempt.wait_limit = std::chrono::seconds(timeouts[i]);
        attempt.only_engine = codes.size() == 1;
        attempt.no_cloud_after_textin = !cloud_after_textin;
        attempt.later_engine_remains = later;
        auto text = ports.run_engine(attempt);
        if (!text) {
            errors.push_back(attempt_error(code, failure_code(text.error()), text.error()));
            // TextIn was the second opinion here and failed, so the held text is the answer and
            // the remaining engines are not asked.
            if (code == 0 && look.holding()) return look.take()->value;
            continue;
        }
        std::string t = append_word_native_text(std::move(*text), input);
        // Counted before the quality check, because the pages were used even if the text is then
        // set aside.
        if (code == 0) add_textin_pages(count_textin_page_markers(t));
        const OcrTextQuality quality = assess_ocr_text_quality(t);
        // offer gives back a text when the choice is made; otherwise it holds this one and the
        // loop goes on to the next engine.
        if (auto answer =
                look.offer(std::move(t), quality.score,
                           wants_textin_second_look(code, has_textin, inputs.drawing_rule, quality.flagged)))
            return std::move(*answer);
    }
    if (auto held = look.take()) return std::move(held->value);
    // One failure of another kind among the quota failures makes the whole run a provider error.
    // The brackets match the form written by attempt_error.
    const bool all_quota = std::ranges::all_of(
        errors, [](const std::string& e) { return e.find("(ocr_quota_exhausted)") != std::string::npos; });
    std::string joined;
    for (const auto& e : errors) {
        if (!joined.empty()) joined += "；";
        joined += e;
    }
    return std::unexpected(std::string(all_quota ? "ocr_quota_exhausted" : "ocr_provider_error") +
                           ": OCR 已尝试全部候选服务商；" + joined);
}

}  // namespace

// Returns 1 for MinerU first, 0 for Paddle first and 2 to let the free permits decide. The
// watermark rule is tested first, so it leads to 2 even when another rule is set as well.
std::uint8_t ocr_chain_mode(const OcrRouteInputs& inputs) {
    if (inputs.watermark_rule) return 2;
    if (inputs.mineru_rule) return 1;
    if (inputs.paddle_rule) return 0;
    return 2;
}

std::vector<std::uint8_t> order_ocr_chain(std::vector<std::uint8_t> codes, const OcrRouteInputs& inputs,
                                          const OcrLaneLook& look) {
    // Without a cloud engine there is nothing to prefer, and returning here avoids a wait of up to
    // two seconds at the gates.
    if (!std::ranges::any_of(codes, is_cloud_engine)) return codes;
    const std::uint8_t mode = ocr_chain_mode(inputs);
    const bool prefer_m = mode == 2 ? settle_prefer_mineru(codes, look) : mode == 1;
    return order_ocr_engines(codes, prefer_m);
}

void AttachmentOcrNote::set(std::optional<std::string> note) {
    std::lock_guard lock(mu_);
    note_ = std::move(note);
}

// Returns a copy made under the lock, so a reader on another thread does not see a note that is
// half replaced.
std::optional<std::string> AttachmentOcrNote::get() const {
    std::lock_guard lock(mu_);
    return note_;
}

// Codes 1 and 2 share a provider, so a joined failure can name "ocr.paddle_vl" twice.
std::string_view attachment_ocr_provider_id(std::uint8_t code) {
    switch (code) {
        case 0: return "ocr.textin_free";
        case 1:
        case 2: return "ocr.paddle_vl";
        case 3: return "ocr.mineru";
        default: return "ocr.local_box";
    }
}

// The colon belongs to the match. Refusals that begin otherwise, such as a required password, are
// final and do not reach the vision model.
bool ocr_error_allows_vision_fallback(std::string_view failure) {
    return failure.starts_with("ocr_quota_exhausted:") || failure.starts_with("ocr_provider_unavailable:") ||
           failure.starts_with("ocr_provider_error:");
}

// Drops everything up to the first ": " only: "a: b: c" gives "b: c". A message without that
// separator is kept whole.
std::string ocr_error_detail(std::string_view message) {
    const std::size_t sep = message.find(": ");
    const std::string_view rest = sep == std::string_view::npos ? message : message.substr(sep + 2);
    return std::string(core::trim_unicode_whitespace(rest));
}

std::int64_t count_textin_page_markers(std::string_view text) {
    std::int64_t n = 0;
    std::size_t start = 0;
    // When no newline is left, lf is the text's size and start moves one past it, which ends the
    // loop after the last line.
    while (start <= text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) lf = text.size();
        const std::string_view line = core::trim_unicode_whitespace(text.substr(start, lf - start));
        if (line.size() >= 8 && line.starts_with("--- 第 ") && line.ends_with(" 页 ---")) ++n;
        start = lf + 1;
    }
    // A successful reading counts as at least one page: no marker or one gives 1, three give 3.
    return n < 2 ? 1 : n;
}

// Preparation errors return at once. Vision runs only after a failure that allows it, and only if
// the request permits it and a port is set.
std::expected<std::string, std::string> run_attachment_ocr(AttachmentOcrRequest request, const AttachmentOcrPorts& ports,
                                                           AttachmentOcrNote& note) {
    // Cleared first so that a note object used again does not keep the remark of an earlier run.
    note.set(std::nullopt);
    AttachmentOcrInput input;
    if (ports.prepare) {
        auto prepared = ports.prepare(request);
        if (!prepared) return std::unexpected(prepared.error());
        input = std::move(*prepared);
    } else {
        input.path = request.source_path;
    }
    // Has to stay in this scope: the engines and the vision port both read from the folder, which
    // is removed on whichever return follows.
    PreparedOcrFolder cleanup{input.temp_folder};

    auto result = recognise(request, input, ports);
    if (result || !request.vision_fallback_allowed || !ocr_error_allows_vision_fallback(result.error()) || !ports.vision)
        return result;
    auto vision = ports.vision(input);
    // From here on the vision model's error replaces the joined failure of the engines.
    if (!vision) return std::unexpected(vision.error());
    // Any reason other than "completed" marks the text as partial; only "uncertain_text" has a
    // sentence of its own, so "page_cap" gives the one for a partly read document.
    if (vision->reason != "completed") {
        static constexpr std::string_view kUnclear = "[vision_transcription:partial] 有字词看不清，请核对原件";
        static constexpr std::string_view kPartly = "[vision_transcription:partial] 只读到一部分，请核对原件";
        note.set(std::string(vision->reason == "uncertain_text" ? kUnclear : kPartly));
    }
    return append_word_native_text(std::move(vision->text), input);
}

}  // namespace qm::ocr
