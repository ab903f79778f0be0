#include "recognizer.h"

#include <tesseract/baseapi.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include "core/utf8.h"

#include "pdf/pdf.h"

namespace qm::ocr_box {

struct RecognitionJob {
    std::filesystem::path path;
    FileKind kind = FileKind::Pdf;
    int pages = 0;
    int next_page = 0;  // the next page a worker takes
    int finished = 0;
    bool started = false;
    bool withdrawn = false;
    std::vector<PageOutcome> outcomes;
};

namespace {

struct Gray {
    int width = 0;
    int height = 0;
    int dpi = 300;
    std::vector<std::uint8_t> pixels;
};

// Clockwise rotation by a multiple of 90 degrees.
Gray rotate_clockwise(const Gray& in, int degrees) {
    degrees = ((degrees % 360) + 360) % 360;
    if (degrees == 0) return in;
    Gray out;
    out.dpi = in.dpi;
    const int w = in.width, h = in.height;
    if (degrees == 180) {
        out.width = w;
        out.height = h;
        out.pixels.assign(in.pixels.rbegin(), in.pixels.rend());
        return out;
    }
    out.width = h;
    out.height = w;
    out.pixels.resize(in.pixels.size());
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = in.pixels.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            // 90: (x, y) -> (h-1-y, x); 270: (x, y) -> (y, w-1-x)
            const std::size_t dst = degrees == 90 ? static_cast<std::size_t>(x) * h + (h - 1 - y)
                                                  : static_cast<std::size_t>(w - 1 - x) * h + y;
            out.pixels[dst] = row[x];
        }
    }
    return out;
}

struct VipsRef {
    VipsImage* img = nullptr;
    VipsRef() = default;
    explicit VipsRef(VipsImage* i) : img(i) {}
    VipsRef(const VipsRef&) = delete;
    VipsRef& operator=(const VipsRef&) = delete;
    ~VipsRef() {
        if (img) g_object_unref(img);
    }
    void reset(VipsImage* i) {
        if (img) g_object_unref(img);
        img = i;
    }
};

std::string vips_failure() {
    vips_error_clear();
    return "图片解码失败";
}

// One page of a picture file as grey pixels, upright by its EXIF tag. The
// header is read and the size checked before any pixel is decoded.
std::expected<Gray, std::string> decode_picture(const std::filesystem::path& path, FileKind kind, int page,
                                                std::uint64_t max_pixels) {
    VipsRef img(kind == FileKind::Tiff ? vips_image_new_from_file(path.c_str(), "page", page, nullptr)
                                       : vips_image_new_from_file(path.c_str(), nullptr));
    if (!img.img) return std::unexpected(vips_failure());
    const std::uint64_t px = static_cast<std::uint64_t>(vips_image_get_width(img.img)) *
                             static_cast<std::uint64_t>(vips_image_get_height(img.img));
    if (px > max_pixels) return std::unexpected(std::string("图片像素超过上限"));
    double xres = vips_image_get_xres(img.img) * 25.4;  // pixels per mm -> dpi
    VipsImage* out = nullptr;
    if (vips_autorot(img.img, &out, nullptr)) return std::unexpected(vips_failure());
    img.reset(out);
    if (vips_image_hasalpha(img.img)) {
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        const int failed = vips_flatten(img.img, &out, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (failed) return std::unexpected(vips_failure());
        img.reset(out);
    }
    if (vips_colourspace(img.img, &out, VIPS_INTERPRETATION_sRGB, nullptr)) return std::unexpected(vips_failure());
    img.reset(out);
    if (vips_colourspace(img.img, &out, VIPS_INTERPRETATION_B_W, nullptr)) return std::unexpected(vips_failure());
    img.reset(out);
    if (vips_cast_uchar(img.img, &out, nullptr)) return std::unexpected(vips_failure());
    img.reset(out);
    if (vips_image_get_bands(img.img) != 1) {
        if (vips_extract_band(img.img, &out, 0, nullptr)) return std::unexpected(vips_failure());
        img.reset(out);
    }
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(img.img, &size);
    if (!mem) return std::unexpected(vips_failure());
    Gray g;
    g.width = vips_image_get_width(img.img);
    g.height = vips_image_get_height(img.img);
    g.dpi = xres >= 70 && xres <= 2400 ? static_cast<int>(xres + 0.5) : 300;
    g.pixels.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
    g_free(mem);
    if (g.pixels.size() != static_cast<std::size_t>(g.width) * g.height) return std::unexpected(vips_failure());
    return g;
}

bool is_wide(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF) || c == 0x2014 || c == 0x2026 ||
           (c >= 0x2018 && c <= 0x201D);
}

// Decodes one UTF-8 sequence at `i` (advancing it); invalid bytes read as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const core::Utf8Step step = core::decode_utf8_at(s, i);
    i += step.length == 0 ? 1 : step.length;
    return step.scalar;
}

}  // namespace

std::string join_cjk_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    std::optional<char32_t> prev;  // last code point written that is not a space
    while (i < text.size()) {
        if (text[i] == ' ') {
            std::size_t j = i;
            while (j < text.size() && text[j] == ' ') ++j;
            std::size_t k = j;
            const bool next_wide = j < text.size() && is_wide(next_code_point(text, k));
            if (!(prev && is_wide(*prev) && next_wide)) out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        out.append(text.substr(start, i - start));
        prev = cp == '\n' ? std::optional<char32_t>() : std::optional<char32_t>(cp);
    }
    return out;
}

Recognizer::Recognizer(RecognizerOptions options) : options_(std::move(options)) {}

std::expected<std::unique_ptr<Recognizer>, std::string> Recognizer::start(RecognizerOptions options) {
    options.workers = std::max(1, options.workers);
    std::unique_ptr<Recognizer> r(new Recognizer(std::move(options)));
    for (int i = 0; i < r->options_.workers; ++i) r->threads_.emplace_back([p = r.get(), i] { p->worker_main(i); });
    std::unique_lock lock(r->mu_);
    r->state_cv_.wait(lock, [&] { return r->ready_workers_ == r->options_.workers || !r->init_error_.empty(); });
    if (!r->init_error_.empty()) {
        std::string error = r->init_error_;
        lock.unlock();
        r->stop();
        return std::unexpected(error);
    }
    return r;
}

Recognizer::~Recognizer() { stop(); }

bool Recognizer::stopped() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

void Recognizer::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    state_cv_.notify_all();
    std::lock_guard stop_lock(stop_mu_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

std::shared_ptr<RecognitionJob> Recognizer::submit(std::filesystem::path path, FileKind kind, int pages) {
    auto job = std::make_shared<RecognitionJob>();
    job->path = std::move(path);
    job->kind = kind;
    job->pages = pages;
    job->outcomes.resize(static_cast<std::size_t>(std::max(0, pages)));
    {
        std::lock_guard lock(mu_);
        if (pages > 0) queue_.push_back(job);
    }
    work_cv_.notify_all();
    return job;
}

bool Recognizer::wait_started(const std::shared_ptr<RecognitionJob>& job,
                              std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (job->pages == 0) return true;
    state_cv_.wait_until(lock, deadline, [&] { return job->started || stopping_; });
    if (job->started) return true;
    job->withdrawn = true;
    std::erase(queue_, job);
    return false;
}

std::vector<PageOutcome> Recognizer::wait_done(const std::shared_ptr<RecognitionJob>& job) {
    std::unique_lock lock(mu_);
    state_cv_.wait(lock, [&] { return job->finished == job->pages || (stopping_ && job->next_page < job->pages); });
    return job->outcomes;
}

std::size_t Recognizer::jobs_waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), [](auto& j) { return !j->started; }));
}

void Recognizer::worker_main(int index) {
    (void)index;
    tesseract::TessBaseAPI api;
    tesseract::TessBaseAPI osd;
    const char* datapath = options_.tessdata.empty() ? nullptr : options_.tessdata.c_str();
    const bool ok = api.Init(datapath, options_.languages.c_str(), tesseract::OEM_LSTM_ONLY) == 0 &&
                    osd.Init(datapath, "osd", tesseract::OEM_TESSERACT_ONLY) == 0;
    {
        std::lock_guard lock(mu_);
        if (ok) {
            ++ready_workers_;
        } else if (init_error_.empty()) {
            init_error_ = "Tesseract 语言数据加载失败（" + options_.languages + " / osd）";
        }
    }
    state_cv_.notify_all();
    if (!ok) return;
    api.SetPageSegMode(static_cast<tesseract::PageSegMode>(options_.page_segmentation_mode));
    api.SetVariable("debug_file", "/dev/null");
    osd.SetPageSegMode(tesseract::PSM_OSD_ONLY);
    osd.SetVariable("debug_file", "/dev/null");

    // The worker's own handle on the PDF it last worked on.
    std::shared_ptr<RecognitionJob> pdf_job;
    std::optional<qm::pdf::PdfRenderDocument> pdf;
    auto close_pdf = [&] {
        std::lock_guard library(qm::pdf::pdf_library_lock());
        pdf.reset();
        pdf_job.reset();
    };

    for (;;) {
        std::shared_ptr<RecognitionJob> job;
        int page = 0;
        {
            std::unique_lock lock(mu_);
            work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                lock.unlock();
                close_pdf();
                return;
            }
            job = queue_.front();
            page = job->next_page++;
            if (!job->started) {
                job->started = true;
                state_cv_.notify_all();
            }
            if (job->next_page >= job->pages) queue_.pop_front();
        }

        PageOutcome outcome;
        std::expected<Gray, std::string> gray = std::unexpected(std::string());
        if (job->kind == FileKind::Pdf) {
            // Poppler sets up process-wide state on first use without a lock
            // of its own (the colour profile of the first page drawn, among
            // others), so opening and drawing go through the PDF library lock;
            // only the recognition of the drawn pages runs side by side.
            std::lock_guard library(qm::pdf::pdf_library_lock());
            if (pdf_job != job) {
                pdf.reset();
                pdf_job = job;
                auto opened = qm::pdf::PdfRenderDocument::open(job->path);
                if (opened) pdf.emplace(std::move(*opened));
                else gray = std::unexpected(opened.error());
            }
            if (pdf) {
                auto rendered = pdf->render_gray(page, options_.pdf_dpi, options_.max_render_pixels);
                if (rendered) {
                    Gray g;
                    g.width = rendered->width;
                    g.height = rendered->height;
                    g.dpi = static_cast<int>(rendered->dpi + 0.5);
                    g.pixels = std::move(rendered->pixels);
                    gray = std::move(g);
                } else {
                    gray = std::unexpected(rendered.error());
                }
            }
        } else {
            gray = decode_picture(job->path, job->kind, page, options_.max_picture_pixels);
        }

        if (gray) {
            Gray upright = std::move(*gray);
            osd.SetImage(upright.pixels.data(), upright.width, upright.height, 1, upright.width);
            osd.SetSourceResolution(upright.dpi);
            int orient_deg = 0;
            float orient_conf = 0, script_conf = 0;
            const char* script = nullptr;
            // Tesseract names the rotation the page has; turning it back by
            // the rest of a full turn makes it upright.
            if (osd.DetectOrientationScript(&orient_deg, &orient_conf, &script, &script_conf) &&
                orient_conf >= options_.min_orientation_confidence && orient_deg % 360 != 0) {
                outcome.rotated = (360 - orient_deg) % 360;
                upright = rotate_clockwise(upright, outcome.rotated);
            }
            osd.Clear();
            api.SetImage(upright.pixels.data(), upright.width, upright.height, 1, upright.width);
            api.SetSourceResolution(upright.dpi);
            char* text = api.GetUTF8Text();
            if (text) {
                outcome.ok = true;
                outcome.text = join_cjk_spaces(text);
                delete[] text;
            } else {
                outcome.error = "识别失败";
            }
            api.Clear();
        } else {
            outcome.error = gray.error();
        }
        {
            std::lock_guard lock(mu_);
            job->outcomes[static_cast<std::size_t>(page)] = std::move(outcome);
            ++job->finished;
        }
        state_cv_.notify_all();
        {
            // Keep the handle only while pages of this file may still come;
            // it is closed under the library lock like it was opened.
            std::unique_lock lock(mu_);
            if (pdf_job && pdf_job->next_page >= pdf_job->pages) {
                lock.unlock();
                close_pdf();
            }
        }
    }
}

}  // namespace qm::ocr_box
