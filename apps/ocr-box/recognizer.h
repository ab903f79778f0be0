// The recognition workers: one Tesseract instance per worker thread, fed
// with the pages of the accepted files in arrival order. The pages of one
// file are recognised in parallel by whichever workers are free. A worker
// loads its Tesseract when a page needs recognising and releases it (and
// the memory of its pages) once it has been idle for a while, so an idle
// box is small and a burst still finds every worker.
//
// A PDF page whose own text is what it shows is answered with that text;
// only pages that are pictures are recognised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_config.h"
#include "file_probe.h"
#include "page_text.h"

namespace qm::ocr_box {

struct RecognizerOptions {
    std::string languages = "chi_sim";
    std::string tessdata;  // empty: Tesseract's own default folder
    int page_segmentation_mode = 4;
    int workers = 1;
    double pdf_dpi = 300;
    // A PDF page is drawn at a lower resolution when 300 dpi would exceed this.
    std::uint64_t max_render_pixels = kLargestPagePixels;
    // A picture (or TIFF page) larger than this is refused before it is decoded.
    std::uint64_t max_picture_pixels = kLargestPagePixels;
    // What pages larger than a worker's share (`page_need_bytes`) may take
    // beyond it together; a page whose part does not fit waits, in the
    // order the pages were taken, until earlier ones give theirs back.
    // 0: pages never wait for memory.
    std::uint64_t large_page_pool_bytes = 0;
    // Orientation found with less confidence than this is not acted on.
    float min_orientation_confidence = 1.5f;
    // A line read with less confidence than this (Tesseract's 0 to 100) is
    // marked for checking, and its page answered as partly recognised,
    // unless another reading of it (`reread_scales`, `confirm_scales`)
    // gives the same characters as the one kept: many lines read right
    // stand under 90, and a misread seldom comes out alike at every scale.
    // On scanned IOUs, receipts and transfer slips (bench/ocr_box_accuracy.sh)
    // half of the misread lines stand at 80 or more and nearly all below 90.
    float min_line_confidence = 90;
    // A line one of whose characters was read with less confidence than
    // this is marked too, whatever the line's own confidence.
    float min_character_confidence = 0;
    // A line read with less confidence than this is read again on its own,
    // its pixels scaled by each of `reread_scales`, and the reading with the
    // highest confidence kept. On the money papers at 200 dpi the reader
    // takes 款 for 丈 or drops a yuan sign at one scale and not at another.
    float reread_below = 90;
    std::vector<double> reread_scales = {1.5, 0.75};
    // Such a line is read once more at each of these scales (1: as the page
    // stands, cut out and read as one line); those readings are not kept,
    // and only tell whether the one kept is confirmed.
    std::vector<double> confirm_scales = {1.0};
    // Tesseract's Chinese model reads a line best at about this height in
    // pixels: a page whose lines are much smaller (a screenshot, small
    // print at a low resolution) or much larger is scaled to it first.
    double best_line_height = 36;
    // A worker that has had no page for this long releases its Tesseract;
    // the first `warm_engines` workers keep theirs loaded.
    std::chrono::milliseconds idle_release{std::chrono::seconds(60)};
    int warm_engines = 1;
};

struct PageOutcome {
    bool ok = false;
    std::string text;
    std::string error;  // why the page failed; never shown with page content
    int rotated = 0;    // clockwise degrees applied to make the page upright
    bool text_layer = false;  // a PDF page answered with its own text
    // The lines of `text` to be checked against the original, beside it.
    std::vector<DoubtfulLine> doubtful;
    // The recognised lines as answered (before the clean-up of marks), each
    // with its confidence: what the checking threshold is measured on.
    std::vector<LineConfidence> lines;
};

struct RecognitionJob;

class Recognizer {
public:
    // Starts the workers; the warm ones load their languages before this
    // returns, and a failed load gives a text.
    static std::expected<std::unique_ptr<Recognizer>, std::string> start(RecognizerOptions options);
    ~Recognizer();

    // Queues `pages` pages of the file (0-based indices in order).
    std::shared_ptr<RecognitionJob> submit(std::filesystem::path path, FileKind kind, int pages);
    // Waits until a worker has taken the job's first page. When `deadline`
    // passes first the job is taken out of the queue and false is returned.
    bool wait_started(const std::shared_ptr<RecognitionJob>& job, std::chrono::steady_clock::time_point deadline);
    // Waits for every page of a started job.
    std::vector<PageOutcome> wait_done(const std::shared_ptr<RecognitionJob>& job);
    // Jobs queued whose first page no worker has taken yet.
    std::size_t jobs_waiting() const;
    const RecognizerOptions& options() const { return options_; }
    // Workers whose Tesseract is loaded now.
    int engines_loaded() const;
    // Waits until `n` engines are loaded; false when `deadline` passes first.
    bool wait_engines_loaded(int n, std::chrono::steady_clock::time_point deadline) const;
    // Until n workers wait for work with nothing of an earlier file left to
    // close, or the deadline.
    bool wait_workers_waiting(int n, std::chrono::steady_clock::time_point deadline) const;
    // The most of the large pages' pool held at once since the start.
    std::uint64_t large_page_pool_peak() const;
    // Stops taking pages; workers end after their current page, and
    // waiting requests are released with what is done.
    void stop();
    bool stopped() const;

private:
    explicit Recognizer(RecognizerOptions options);
    void worker_main(int index);
    // Takes the part of the large pages' pool a page of `pixels` needs,
    // waiting for it; what was taken, to be given back with `release_pool`.
    std::uint64_t take_pool(std::uint64_t pixels);
    void release_pool(std::uint64_t bytes);

    RecognizerOptions options_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    mutable std::condition_variable state_cv_;
    std::deque<std::shared_ptr<RecognitionJob>> queue_;
    bool stopping_ = false;
    int ready_workers_ = 0;
    int engines_loaded_ = 0;
    int workers_waiting_ = 0;
    std::condition_variable pool_cv_;
    std::uint64_t pool_held_ = 0;
    std::uint64_t pool_peak_ = 0;
    std::uint64_t pool_next_ticket_ = 0;
    std::uint64_t pool_serving_ = 0;
    std::string init_error_;
    std::mutex stop_mu_;
    std::vector<std::thread> threads_;
};

}  // namespace qm::ocr_box
