#include <condition_variable>
#include <mutex>

#include "case/extraction/extraction.h"

namespace qm::extraction {
namespace {

// The measurement slots of the process: a measurement the caller gave up
// on still holds its slot until it ends, so given-up work cannot pile up.
struct Slots {
    std::mutex mu;
    std::condition_variable cv;
    int busy = 0;
};

Slots& slots() {
    static Slots* s = new Slots;  // never destroyed: measuring threads may outlive exit
    return *s;
}

class SlotHold {
public:
    explicit SlotHold(std::chrono::milliseconds wait) {
        auto& s = slots();
        std::unique_lock lock(s.mu);
        held_ = s.cv.wait_for(lock, wait, [&] { return s.busy < kMaxScanEvidenceThreads; });
        if (held_) ++s.busy;
    }
    ~SlotHold() {
        if (!held_) return;
        auto& s = slots();
        {
            std::lock_guard lock(s.mu);
            --s.busy;
        }
        s.cv.notify_one();
    }
    bool held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace

std::expected<materials::PdfScanPages, std::string> FilePdfScanAnalyzer::analyze_pdf_scan_pages(
    const std::filesystem::path& path) const {
    SlotHold slot(slot_wait_);
    if (!slot.held()) return std::unexpected(std::string("busy"));
    // Read from the file as objects are needed: the file is never held whole.
    auto evidence = measure_ ? measure_(path) : pdf::pdf_scan_evidence_of_file(path);
    if (!evidence) return std::unexpected(std::move(evidence).error());
    return materials::PdfScanPages{evidence->sampled, evidence->scanned};
}

materials::ExtractionGateServices make_extraction_gate_services(ExtractorOptions options) {
    materials::ExtractionGateServices services;
    services.extractor = std::make_shared<MaterialTextExtractor>(std::move(options));
    services.scan_analyzer = std::make_shared<FilePdfScanAnalyzer>();
    return services;
}

}  // namespace qm::extraction
