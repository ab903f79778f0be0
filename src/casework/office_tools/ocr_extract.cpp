/*
 * Turns one source file into text for a tool call and answers with that text inline or with the
 * path of a result file. run_ocr_extract guards run, which checks the arguments and the source
 * before any recognition, then goes through by_ocr or by_vision. Both give back an OcrResultRecord
 * or the finished error answer, and by_ocr may itself move on to the vision service when the
 * engines fail. The record's header and text are then saved or returned, with a quality note added
 * to the answer but not to the file. Results saved beside the source carry its name on their first
 * line, which is how find_existing_ocr_result recognises them on a later call.
 */
#include "casework/office_tools/ocr_extract.h"

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <system_error>
#include <variant>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "models/host_tools/tool_arm.h"
#include "case/materials/candidate_text.h"
#include "case/ocr/attachment_ocr.h"
#include "case/ocr/route.h"
#include "case/ocr/route_decision.h"
#include "case/ocr/text_cleanup.h"
#include "casework/office_tools/output_files.h"

namespace qm::office_tools {

namespace fs = std::filesystem;

namespace {

using Outcome = independent_pi::IndependentToolOutcome;

// Returned as it stands, without the prefix that failed() adds. The wording holds because run
// makes this check before it reaches an engine or the vision service.
constexpr std::string_view kEncryptedPdfRefusal =
    "这是加密 PDF，本机已判定有打开密码，未上传任何内容。请向对方索要密码或未加密版本；不要尝试猜密码。";
constexpr std::string_view kVisionLabel = "不适用（视觉转写）";
constexpr std::string_view kUnknownLabel = "未知（读取设置失败）";

// The second member is the error flag, so each answer built here is reported to the caller as an
// error.
Outcome failed(std::string_view message) { return {fmt::format("ocr_extract 失败：{}", message), true}; }

constexpr std::string_view kStopped = "识别已停止，没有保存结果";

struct Options {
    bool vision = false, beside = false, force = false;
};

// An argument that is absent or null keeps its default, while a value of the wrong type ends the
// call with a message instead of being converted.
std::expected<Options, std::string> read_ocr_options(const core::Json& args) {
    Options out;
    if (args.contains("engine") && !args["engine"].is_null()) {
        const auto& e = args["engine"];
        // A value that is not a string becomes "" and so fails the check below, as an empty string
        // does. Trimming and lowercasing come first, so " Vision " is accepted as "vision".
        const std::string value = e.is_string() ? core::ascii_lower(core::trim_unicode_whitespace(e.get<std::string>())) : "";
        if (value != "auto" && value != "vision") return std::unexpected(std::string("engine 只能是 \"auto\" 或 \"vision\""));
        out.vision = value == "vision";
    }
    // Pairs each argument name with the field it fills, so both flags share one type check and one
    // message format.
    for (auto [key, slot] : {std::pair{"save_beside_original", &out.beside}, std::pair{"force", &out.force}}) {
        if (!args.contains(key) || args[key].is_null()) continue;
        if (!args[key].is_boolean()) return std::unexpected(fmt::format("{} 必须是 true 或 false", key));
        *slot = args[key].get<bool>();
    }
    return out;
}

// There are three outcomes: an error for an unusable value, an empty optional when no file was
// asked for, and a resolved path. Callers must test the outer expected before looking at the
// optional.
std::expected<std::optional<fs::path>, std::string> read_save_to_argument(const core::Json& args, const fs::path& cwd) {
    if (!args.contains("save_to") || args["save_to"].is_null()) return std::nullopt;
    if (!args["save_to"].is_string()) return std::unexpected(std::string("save_to 必须是字符串路径"));
    const std::string text(core::trim_unicode_whitespace(args["save_to"].get<std::string>()));
    // A blank path counts as not given, so it neither fails nor clashes with save_beside_original.
    if (text.empty()) return std::nullopt;
    auto resolved = resolve_session_output_path(text, cwd, {"md", "txt"});
    if (!resolved) {
        std::string message = resolved.error();
        // The resolver's message may speak of "path ", which here is the name of the source
        // argument. The first occurrence is renamed so that the reader corrects the right
        // argument.
        if (const auto at = message.find("path "); at != std::string::npos) message.replace(at, 5, "save_to ");
        return std::unexpected(std::move(message));
    }
    // An output path that resolves properly can still be refused here, before any recognition has
    // been paid for.
    if (auto outside = check_outside_data_directories(*resolved); !outside) return std::unexpected(outside.error());
    return *resolved;
}

// Control characters (C0, DEL and C1) as spaces.
std::string without_controls(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto step = core::decode_utf8_at(text, i);
        const char32_t c = step.scalar;
        // Working on decoded scalars keeps the C1 test away from UTF-8 continuation bytes, which
        // fall in the same numeric range. Other characters are copied byte for byte.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += ' ';
        else out.append(text.substr(i, step.length));
        // A decode step of length zero still moves on one byte, otherwise the loop would never
        // end.
        i += step.length ? step.length : 1;
    }
    return out;
}

// This line is both written at the top of a saved result and compared byte for byte when looking
// for one to reuse. Changing its format makes earlier results unrecognisable. Control characters
// become spaces, so a line break in a file name cannot split it.
std::string source_line(const fs::path& source) {
    return fmt::format("【原件：{}】", without_controls(source.filename().string()));
}

// A lane of the folder check: absent, a plain folder, or the refusal.
std::expected<bool, std::string> plain_folder_state(const fs::path& folder) {
    std::error_code ec;
    // symlink_status does not follow links, so a link that points to a folder is refused below
    // rather than written through.
    const auto status = fs::symlink_status(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected("无法检查原件旁的识别输出文件夹：" + os_error_text(ec.value()));
    // A missing entry counts as absent whether or not the library also sets an error code for it.
    if (ec || !fs::exists(status)) return false;
    if (fs::is_directory(status)) return true;
    return std::unexpected(fmt::format("原件旁的「{}」不是普通文件夹（是文件或软链接），不能往里写；请先让用户处理", kOcrOutputFolder));
}

// Relies on folder_exists from prepare_beside_original_target, and copes with the folder having
// appeared since that check.
std::expected<void, std::string> ensure_ocr_output_folder(const BesideOriginalTarget& target) {
    if (target.folder_exists) return {};
    std::error_code ec;
    // create_directory returns false without an error when the directory is already there, so
    // false alone does not mean failure.
    if (fs::create_directory(target.output_folder, ec)) return {};
    if (!ec) {
        // Another call made it first: it must be a plain folder.
        auto state = plain_folder_state(target.output_folder);
        if (!state) return std::unexpected(state.error());
        if (*state) return {};
    }
    // Without an error code this point is reached when creation reported an existing entry but the
    // second look found none. EEXIST then stands in as the reason.
    return std::unexpected(
        fmt::format("无法在原件旁创建「{}」文件夹：{}", kOcrOutputFolder, os_error_text(ec ? ec.value() : EEXIST)));
}

// The limit is inclusive: 2000 characters are announced as the full text, 2001 as a preview of the
// first 2000.
std::string preview_suffix(std::size_t chars) {
    return chars <= kOcrPreviewChars ? std::string("（已是全文）") : fmt::format("（仅显示前 {} 字，完整内容见文件）", kOcrPreviewChars);
}

// Answers from the file on disk without touching any engine. The character count and the preview
// cover the whole file, header included, unlike save_ocr_result_file, which counts the recognised
// text alone.
std::expected<std::string, std::string> describe_reused_ocr_result(const fs::path& path) {
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected("ocr_extract 失败：读取已有识别结果失败：" + bytes.error().message);
    // Invalid bytes are replaced in the answer only; the file itself stays as it is.
    const std::string text = core::is_valid_utf8(*bytes) ? std::move(*bytes) : core::to_valid_utf8_lossy(*bytes);
    const std::size_t chars = core::count_scalars(text);
    return fmt::format(
        "【已有识别结果，未重新识别】\n结果文件：{}\n这份结果的修改时间不早于原件，所以直接复用，没有调用 OCR。原件改过、或想重新识别，请带 force: "
        "true（会另存为新文件，旧结果不覆盖、不删除）；觉得内容乱码 / 存疑，可带 engine: \"vision\" 让视觉模型重读。\n文件字数（含文件头部）：{}\n\n正文预览{}：\n{}\n\n"
        "请直接读取 / 引用该文件，不要再用 write 把识别结果重写一遍（转抄会改字）。",
        path.string(), chars, preview_suffix(chars), core::prefix_scalars(text, kOcrPreviewChars));
}

// Writes the record and describes what was written. With a display_root the paths are shown
// relative to it, without one in full. extra_note goes into the answer, not into the file.
std::expected<std::string, std::string> save_ocr_result_file(const OcrResultRecord& record, const fs::path& target,
                                                              const std::optional<fs::path>& display_root,
                                                              std::string_view extra_note,
                                                              const std::function<void()>& before_link) {
    // The path that comes back may differ from target, because a taken name is left alone and
    // another one chosen. The messages below must therefore use *written for the real location.
    auto written = publish_under_free_name(target, record.header + "\n\n" + record.text, before_link);
    if (!written) return std::unexpected(written.error());
    const std::string shown = display_root ? display_relative_path(*written, *display_root) : written->string();
    const std::string requested = display_root ? display_relative_path(target, *display_root) : target.string();
    // If 识别.md is taken and the result lands in 识别（2）.md, the answer names both, so the caller
    // does not go on to read the older file.
    const std::string renamed =
        *written != target ? fmt::format("同名文件已存在（原文件未改动），已另存为「{}」（想要的名字是「{}」）。\n", shown, requested) : "";
    const auto markers = materials::count_page_markers(record.text);
    const std::string pages = markers.any ? std::to_string(markers.count) : "未标记页码";
    std::string failed_pages;
    for (const auto& part : materials::split_text_by_page_markers(record.text)) {
        // Text ahead of the first page marker has no page number to report, so it is passed over.
        // Failures on pages 2 and 5 would be listed as "2、5".
        if (!part.opened_by_marker || part.text.find("[本页识别失败]") == std::string::npos) continue;
        failed_pages += (failed_pages.empty() ? "" : "、") + std::to_string(part.page_number);
    }
    if (failed_pages.empty()) failed_pages = "无（这一项仅家里推理盒子通道会标出）";
    const std::size_t chars = core::count_scalars(record.text);
    return fmt::format(
        "{}\n\n已写入「{}」（识别原文由软件原样落盘，未经任何改写）。\n{}{}页数：{}\n失败页：{}\n字数：{}\n\n正文预览{}：\n{}\n\n"
        "请直接读取 / 引用该文件，不要再用 write 把识别结果重写一遍（转抄会改字）。",
        record.header, shown, renamed, extra_note, pages, failed_pages, chars, preview_suffix(chars),
        core::prefix_scalars(record.text, kOcrPreviewChars));
}

// The recognised record, or the answer that ends the call.
using Recognition = std::expected<OcrResultRecord, Outcome>;

// Serves the calls that asked for vision outright. A missing service and a failed transcription
// both end the call, with no return to OCR.
Recognition by_vision(const fs::path& source, const OcrExtractServices& services,
                      const std::optional<std::string>& ocr_failure) {
    if (!services.vision) return std::unexpected(failed("视觉模型看图转写没成功：当前没有可用的视觉模型"));
    auto seen = services.vision(source);
    if (!seen) return std::unexpected(failed("视觉模型看图转写没成功：" + seen.error()));
    return vision_transcription_record(*seen, ocr_failure);
}

// The source's own text, or the engines' when it has no text layer.
struct EngineText {
    std::string text, backend;
};
// The engines were tried or skipped, or their input could not be prepared. by_ocr may still turn
// to the vision model for this outcome.
struct EngineFailure {
    std::string text;
};
// The source itself is unsuitable or could not be classified. by_ocr answers with an error at once
// and does not ask the vision model.
struct Refusal {
    std::string text;
};
using Extracted = std::variant<EngineText, EngineFailure, Refusal>;

// Reads the cheapest source of text first: a usable text layer is returned before any OCR input is
// prepared or any engine called. What is neither text, audio nor unsupported goes to the engines.
Extracted extract_with_ocr(const fs::path& source, const settings::Settings& settings, const ocr::OcrEngineCalls& calls) {
    const std::string name = source.filename().string();
    auto routed = extraction::classify_and_extract_material_text(source, name);
    if (!routed) return Refusal{routed.error()};
    using K = extraction::TextRouting::Kind;
    if (routed->kind == K::Text) return EngineText{std::move(routed->text), "本机文字层"};
    if (routed->kind == K::Audio) return Refusal{"这是音频文件，OCR 识别不了；转写需要用户在软件里主动触发"};
    if (routed->kind == K::Unsupported) return Refusal{"不支持的格式"};
    auto input = ocr::prepare_ocr_input(source, name);
    if (!input) return EngineFailure{input.error()};
    // Named so that it lives until the function returns, and so outlasts the recognition that
    // reads input->path.
    ocr::PreparedOcrFolder folder{input->temp_folder};
    const auto outcome = ocr::recognize_file_via_route(input->path, ocr::ocr_route_from_settings(settings), calls);
    if (const auto* done = std::get_if<ocr::OcrRecognised>(&outcome)) return EngineText{done->text, done->backend};
    // The "OCR 跳过" prefix is more than wording: ocr_failure_code looks for it and files the
    // failure under ocr_provider_unavailable.
    if (const auto* skipped = std::get_if<ocr::OcrSkipped>(&outcome)) return EngineFailure{"OCR 跳过：" + skipped->reason};
    return EngineFailure{std::get<ocr::OcrFailed>(outcome).message};
}

// Runs settings, extraction and grading in that order, and falls back to vision only for an
// EngineFailure. label is filled in before each message that uses it, so errors name the channel
// that was in force.
Recognition by_ocr(const fs::path& source, const OcrExtractServices& services, const core::CancelToken& cancel,
                   std::string& label) {
    // Without a loader, default settings apply instead of an error. A loader that fails ends the
    // call, since no channel can be named or chosen.
    auto settings = services.calls.load_settings ? services.calls.load_settings()
                                                 : std::expected<settings::Settings, std::string>(settings::Settings{});
    if (!settings) {
        label = kUnknownLabel;
        return std::unexpected(Outcome{ocr_failure_message(settings.error(), label), true});
    }
    label = ocr_channel_label(*settings);
    const Extracted got = extract_with_ocr(source, *settings, services.calls);
    if (const auto* refused = std::get_if<Refusal>(&got)) return std::unexpected(Outcome{ocr_failure_message(refused->text, label), true});
    if (const auto* text = std::get_if<EngineText>(&got)) {
        // Length and grade are judged on the trimmed text, so padding cannot lift a result over a
        // threshold, while the record keeps the text untrimmed.
        const std::string_view trimmed = core::trim_unicode_whitespace(text->text);
        const std::size_t chars = core::count_scalars(trimmed);
        // Nine characters are refused and ten pass. This also applies to a text layer, and it ends
        // the call without asking the vision model.
        if (chars < 10)
            return std::unexpected(Outcome{ocr_failure_message(fmt::format("可识别文字太少({} 字符)", chars), label), true});
        return ocr_success_record(text->text, text->backend, grade_ocr_text(trimmed), label);
    }
    const std::string failure = std::get<EngineFailure>(got).text;
    const std::string coded = ocr_failure_code(failure);
    // The log gets just the part before the first colon, such as ocr_quota_exhausted, which keeps
    // file names and provider messages out of it.
    base::append_diagnostic_log_line("[ocr] ocr_extract engine_failure=" + coded.substr(0, coded.find(':')));
    // An engine cut short by the stop is no reason to ask the vision model.
    if (cancel.is_cancelled()) return std::unexpected(failed(kStopped));
    // Two conditions must hold: the coded failure permits a fallback, and the source is a kind the
    // vision path can read. The code prefix is what lets a password failure be told from others.
    if (ocr::ocr_error_allows_vision_fallback(coded) && extraction::classify_vision_source(source)) {
        if (!services.vision) return std::unexpected(Outcome{ocr_failure_message(failure, label), true});
        auto seen = services.vision(source);
        // The original failure goes along, so the header says that OCR was tried first and why it
        // did not succeed.
        if (seen) return vision_transcription_record(*seen, failure);
        return std::unexpected(Outcome{fmt::format("{}\n已尝试视觉模型看图转写，也没成功：{}", ocr_failure_message(failure, label),
                                                   seen.error()),
                                       true});
    }
    return std::unexpected(Outcome{ocr_failure_message(failure, label), true});
}

// The order matters: arguments, source, password and output place are all settled before
// recognition, so a call that cannot finish fails before anything is sent.
Outcome run(const core::Json& args, const independent_pi::IndependentToolContext& context,
            const OcrExtractServices& services) {
    auto options = read_ocr_options(args);
    if (!options) return failed(options.error());
    const auto given = independent_pi::trimmed_str_arg(args, "path");
    if (!given) return failed("path 必填");
    const fs::path source = independent_pi::resolve_tool_path(*given, context.cwd);
    if (!source.is_absolute()) return failed("path 必须是绝对路径");
    const std::string name = source.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return failed("文件名解析失败");
    std::error_code ec;
    // The error_code overload turns an unreadable path into "not found" instead of an exception. A
    // directory named like an image gets the same answer.
    if (!fs::is_regular_file(source, ec)) return failed(fmt::format("文件不存在：{}", name));
    // Comes before the choice of engine, so asking for vision does not get round it. The extension
    // is lowercased, so .PDF is checked too.
    if (core::ascii_lower(source.extension().string()) == ".pdf" && ocr::password_protected_pdf_notice(source))
        return {std::string(kEncryptedPdfRefusal), true};
    auto save_to = read_save_to_argument(args, context.cwd);
    if (!save_to) return failed(save_to.error());
    if (*save_to && options->beside) return failed("save_to 与 save_beside_original 二选一，不能同时给");

    std::optional<BesideOriginalTarget> beside;
    if (options->beside) {
        auto target = prepare_beside_original_target(source);
        if (!target) return failed(target.error());
        // Both force and vision ask for a fresh reading, so either one skips the search for an
        // earlier result.
        if (!options->vision && !options->force) {
            if (auto earlier = find_existing_ocr_result(target->target_file, source)) {
                auto reused = describe_reused_ocr_result(*earlier);
                if (!reused) return {reused.error(), true};
                return {std::move(*reused), false};
            }
        }
        // Created before recognition, so a folder that cannot be written is found out before an
        // engine is used. A reused result has already returned above.
        if (auto made = ensure_ocr_output_folder(*target); !made) return failed(made.error());
        beside = std::move(*target);
    }

    std::string label(kVisionLabel);
    // The engines' requests, lane waits and polls end with the call's stop.
    ocr::EngineCallCancelScope cancel_scope(context.cancel);
    // Wrapped in a lambda so that each branch can return early with a record or an answer, and the
    // outcome is tested in one place.
    Recognition record = [&]() -> Recognition {
        if (!options->vision) return by_ocr(source, services, context.cancel, label);
        std::optional<std::string> not_applicable;
        try {
            auto applicable = extraction::classify_vision_source(source);
            if (!applicable) not_applicable = applicable.error();
        } catch (...) {
            // The look at the source ended abnormally: nothing was sent.
            return std::unexpected(failed("看图转写准备任务中断"));
        }
        // An unsuitable source is an error here and not a reason to run OCR, because the caller
        // explicitly asked to skip it.
        if (not_applicable) return std::unexpected(failed("engine \"vision\" 不适用：" + *not_applicable));
        return by_vision(source, services, std::nullopt);
    }();
    if (!record) return record.error();
    // A stopped call keeps nothing.
    if (context.cancel.is_cancelled()) return failed(kStopped);

    // Appended to the answer after saving, so it never becomes part of the file. Vision records
    // leave quality_doubt unset and get no such note.
    const std::string note =
        record->quality_doubt
            ? fmt::format("\n\n【识别质量存疑（{}）：如果内容像乱码或缺漏明显，可带 engine: \"vision\" 让视觉模型重读（落盘时会另存新文件，不覆盖现有结果）】",
                          *record->quality_doubt)
            : "";
    // Recognition succeeded at this point but its text is lost, so the message says so and names
    // the argument to drop for an inline answer.
    const auto write_failed = [](std::string_view error, std::string_view drop) {
        return failed(fmt::format("识别已完成，但写入文件失败：{}（识别结果没有保存；{}）", error, drop));
    };
    if (*save_to) {
        auto saved = save_ocr_result_file(*record, **save_to, context.cwd, "", services.before_link);
        if (!saved) return write_failed(saved.error(), "可重试，或不带 save_to 调用");
        return {*saved + note, false};
    }
    if (beside) {
        // Must be the first line of the file: find_existing_ocr_result compares exactly these
        // opening bytes. Results saved through save_to do not carry it.
        record->header = source_line(source) + "\n" + record->header;
        const std::string extra = fmt::format(
            "{}该文件在原件旁的「{}」文件夹里：它是识别输出，不是案件材料，不要把它当原件再识别或当证据原件引用；下次对同一原件再调用本工具（save_beside_original: "
            "true）会直接复用。\n",
            options->force ? "force 重新识别：旧结果文件没有改动、没有删除。\n" : "", kOcrOutputFolder);
        auto saved = save_ocr_result_file(*record, beside->target_file, std::nullopt, extra, services.before_link);
        if (!saved) return write_failed(saved.error(), "可重试，或不带 save_beside_original 调用");
        return {*saved + note, false};
    }
    return {inline_ocr_result_text(*record) + note, false};
}

}  // namespace

// Names the channel the settings ask for, not the engine that finally answered, which the header
// gives separately as the backend. A local provider with a missing or blank endpoint is labelled
// as cloud.
std::string ocr_channel_label(const settings::Settings& s) {
    if (s.ocr_provider && *s.ocr_provider == "local" && s.local_ocr_endpoint &&
        !core::trim_unicode_whitespace(*s.local_ocr_endpoint).empty())
        return "本地（家里推理盒子）";
    if (s.ocr_cloud_primary && *s.ocr_cloud_primary == "paddle-vl") return "云端 · 主力 PaddleOCR";
    return "云端 · 主力 MinerU";
}

// Prefixes the failure with a stable code and keeps the original text after it. The first match
// wins, so a message naming both a password and a quota is coded as a password problem. "HTTP 500"
// matches nothing and stays ocr_provider_error.
std::string ocr_failure_code(std::string_view failure) {
    const std::string lower = core::ascii_lower(failure);
    const auto has = [&](std::string_view s) { return failure.find(s) != std::string_view::npos; };
    const auto lower_has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    std::string_view code = "ocr_provider_error";
    if (has("密码") || lower_has("password")) code = "ocr_password_required";
    else if (lower_has("credential_missing") || has("未配置") || has("OCR 跳过")) code = "ocr_provider_unavailable";
    else if (has("额度") || lower_has("quota") || has("余额")) code = "ocr_quota_exhausted";
    return fmt::format("{}: {}", code, failure);
}

std::string ocr_failure_message(std::string_view failure, std::string_view channel_label) {
    const std::string lower = core::ascii_lower(failure);
    bool hint = false;
    // Plain substring matches on the lowercased text, so "invalid API key" earns the hint through
    // "key". The hint is worded conditionally because such a match can be accidental.
    for (std::string_view s : {"未配置", "凭据", "额度", "401", "403", "quota", "key"})
        if (lower.find(s) != std::string::npos) hint = true;
    const std::string line = hint ? fmt::format("ocr_extract 失败：{}（如提示凭据/额度问题，请到设置 → 必要设置 → OCR 识别检查配置）", failure)
                                  : fmt::format("ocr_extract 失败：{}", failure);
    return fmt::format("{}（当前 OCR 通道：{}）\n不要自己用 curl / python 直连 OCR 服务地址或端口；通道不可用时告诉用户，到设置里换通道或稍后再试。",
                       line, channel_label);
}

// Known gaps are tested first, so a short text with a truncation mark is "partial" and not
// "review". Length comes next, and the general quality check decides the rest.
std::string grade_ocr_text(std::string_view text) {
    // Static, so the pattern is compiled once and reused by later calls.
    static const std::regex truncated("〔只读到前 [0-9]+ 个单元格〕");
    const bool partial = std::regex_search(text.begin(), text.end(), truncated) ||
                         text.find("〔这一页被识别成整张图片，表格结构可能不准，建议核对原件〕") != std::string_view::npos ||
                         text.find("〔已删除无法识别的乱码〕") != std::string_view::npos;
    if (partial) return "partial";
    for (std::string_view line : core::split_lines(text))
        if (core::trim_unicode_whitespace(line) == "【家里 OCR 缺页】") return "partial";
    // 79 characters give "review" whatever they say; from 80 on the quality check decides.
    if (core::count_scalars(text) < 80) return "review";
    return ocr::assess_ocr_text_quality(text).flagged ? "review" : "ready";
}

OcrResultRecord ocr_success_record(std::string_view text, std::string_view backend, std::string_view grade,
                                   std::string_view channel_label) {
    OcrResultRecord r;
    r.header = fmt::format("【OCR 通道：{}】\n【后端：{} · 质量：{}】\n【OCR 识别结果：案号 / 金额 / 日期 / 人名等关键字段可能有误，引用前请核对原件】",
                           channel_label, backend, grade);
    r.text = std::string(text);
    // A "ready" grade leaves the field empty, and its absence is what suppresses the quality note
    // in run.
    if (grade == "partial" || grade == "review") r.quality_doubt = std::string(grade);
    return r;
}

// ocr_failure decides the first header line: with a value, vision stood in for failed OCR; without
// one, the caller asked for it. The status then adds a warning about unclear words, a line about
// missing pages, or nothing when it is "completed".
OcrResultRecord vision_transcription_record(const OcrVisionResult& vision, const std::optional<std::string>& ocr_failure) {
    OcrResultRecord r;
    if (ocr_failure) {
        // Line breaks in the failure become spaces, so the quoted reason stays on one header line.
        // Over 300 characters it is cut to 300 plus an ellipsis.
        std::string quoted = without_controls(*ocr_failure);
        if (core::count_scalars(quoted) > 300) quoted = std::string(core::prefix_scalars(quoted, 300)) + "…";
        r.header = fmt::format("【OCR 未成功，已改用视觉模型看图转写：{}】\nOCR 原失败：{}", vision.model, quoted);
    } else {
        r.header = fmt::format("【按要求跳过 OCR，改用视觉模型看图转写：{}】", vision.model);
    }
    r.header += "\n【看图转写可能有误：案号 / 金额 / 日期 / 人名 / 证件号等关键字段引用前请核对原件】";
    if (vision.status == "uncertain_text") {
        r.header += "\n【有字词看不清：已逐页列在正文里的「【待核字词】」行；引用这些字词前请核对原件】";
    } else if (vision.status != "completed") {
        // Known statuses are put into words; one that is not listed is shown as it came, so a new
        // status still reaches the reader.
        std::string reason = vision.status;
        if (reason == "page_cap") reason = "超过看图页数上限";
        else if (reason == "blank_page") reason = "有页读不出文字";
        else if (reason == "page_failed") reason = "某页看图失败";
        else if (reason == "page_timeout" || reason == "budget_exhausted") reason = "看图超时";
        else if (reason == "render_failed") reason = "某页渲染失败";
        r.header += fmt::format("\n【只转写了一部分：成功转写 {} 页，尝试了 {} 页（{}）；正文开头的说明写明了原件总页数，其余请看原件】",
                                vision.pages_transcribed, vision.pages_attempted, reason);
    }
    r.text = vision.text;
    return r;
}

std::string inline_ocr_result_text(const OcrResultRecord& record) {
    // The limit applies to the text without its header and is inclusive: 50000 characters come
    // back whole, 50001 are cut to 50000 with a notice.
    if (core::count_scalars(record.text) <= kOcrInlineChars) return record.header + "\n\n" + record.text;
    return fmt::format("{}\n\n{}…\n\n（内容过长，已截取前 {} 字符）", record.header,
                       core::prefix_scalars(record.text, kOcrInlineChars), kOcrInlineChars);
}

// Works out and checks the place for the result but creates nothing; ensure_ocr_output_folder does
// that later. This lets run look for an earlier result first.
std::expected<BesideOriginalTarget, std::string> prepare_beside_original_target(const fs::path& source) {
    const fs::path parent = source.parent_path();
    if (parent.empty() || parent == source) return std::unexpected(std::string("原件路径缺少所在文件夹"));
    // Each folder above the source is examined, not just the nearest, so a file deeper inside an
    // output folder is refused as well.
    for (const auto& part : parent) {
        const std::string component = part.string();
        if (component == "/" || component == "." || component == ".." || !core::is_valid_utf8(component)) continue;
        std::string squeezed;
        // Spaces, hyphens and underscores are dropped and case is ignored, so "OCR Output" and
        // "ocr_output" both reduce to "ocroutput" and count as the output folder.
        for (char c : component)
            if (c != ' ' && c != '-' && c != '_') squeezed += c;
        if (core::ascii_lower(squeezed) == "ocroutput")
            return std::unexpected(fmt::format("这份文件本身就在「{}」识别输出文件夹里，不要对识别输出再识别；请对真正的原件调用",
                                               kOcrOutputFolder));
    }
    const std::string stem = source.stem().string();
    BesideOriginalTarget target;
    target.output_folder = parent / kOcrOutputFolder;
    // A stem that is not valid UTF-8 is replaced by a fixed name, so the result path can be shown
    // in the answer.
    target.target_file =
        target.output_folder / (independent_pi::sanitize_file_stem(core::is_valid_utf8(stem) ? stem : "文档") + ".md");
    if (auto outside = check_outside_data_directories(parent); !outside) return std::unexpected(outside.error());
    if (auto outside = check_outside_data_directories(target.target_file); !outside)
        return std::unexpected(outside.error());
    auto state = plain_folder_state(target.output_folder);
    if (!state) return std::unexpected(state.error());
    target.folder_exists = *state;
    return target;
}

// A candidate qualifies when it is a regular file, no older than the source, and opens with the
// source's own line. Files that fail a test are passed over and the search goes on, so gaps in the
// numbering do no harm.
std::optional<fs::path> find_existing_ocr_result(const fs::path& target_file, const fs::path& source) {
    std::error_code ec;
    const auto source_time = fs::last_write_time(source, ec);
    // Without the source's time no result can be shown to be current, so the caller recognises
    // afresh.
    if (ec) return std::nullopt;
    // The line break belongs to the comparison, so the whole first line must match and not just
    // its beginning.
    const std::string prefix = source_line(source) + "\n";
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (int i = 0; i < kOcrReuseCandidates; ++i) {
        const fs::path candidate = next_free_name(target_file, i);
        // The link itself is examined, so a symbolic link under a candidate name is not reused.
        const auto status = fs::symlink_status(candidate, ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto time = fs::last_write_time(candidate, ec);
        // Equal times still qualify, which suits file systems with coarse timestamps.
        if (ec || time < source_time) continue;
        // Reads just as many bytes as the comparison needs; a shorter file gives a shorter string
        // and does not match.
        auto head = core::read_file_prefix(candidate, prefix.size());
        if (!head || *head != prefix) continue;
        // The strict comparison keeps the lower-numbered file when two share a time.
        if (!best || time > best_time) best = candidate, best_time = time;
    }
    return best;
}

// Converts standard exceptions from the whole call into an error answer. Arguments that are not an
// object are treated as empty, which ends in the message that path is required.
independent_pi::IndependentToolOutcome run_ocr_extract(const core::Json& args,
                                                       const independent_pi::IndependentToolContext& context,
                                                       const OcrExtractServices& services) {
    try {
        return run(args.is_object() ? args : core::Json::object(), context, services);
    } catch (const std::exception& e) {
        return failed(std::string("识别任务中断：") + e.what());
    }
}

agent_protocol::PiToolDefinition ocr_extract_definition() {
    agent_protocol::PiToolDefinition d;
    d.name = "ocr_extract";
    d.description =
        "把一份原件（扫描 PDF、照片、只有图片的 Word 等）识别成文字，走软件设置里的 OCR 通道；OCR 因密码以外的原因失败时改用视觉模型看图转写。"
        "path 是原件的绝对路径；engine 为 \"auto\"（默认）或 \"vision\"（跳过 OCR 直接看图）；save_beside_original: true 把结果存进原件旁的 "
        "OCR-output 文件夹，下次直接复用（force: true 重新识别，另存新文件）；save_to 是会话目录内 .md / .txt 的路径，与 save_beside_original "
        "二选一；都不给则直接返回文字。";
    // The schema guides the caller, while run still checks types itself. It has no rule against
    // giving save_to and save_beside_original together, so that conflict is left to run.
    d.parameters.value = core::Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"path"}},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "原件的绝对路径"}}},
          {"engine", {{"type", "string"}, {"enum", {"auto", "vision"}}}},
          {"save_beside_original", {{"type", "boolean"}}},
          {"force", {{"type", "boolean"}}},
          {"save_to", {{"type", "string"}, {"description", "会话目录内 .md 或 .txt 文件的路径"}}}}}};
    return d;
}

}  // namespace qm::office_tools
