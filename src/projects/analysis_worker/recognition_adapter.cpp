// The recognition stage of the materials as the worker drives it: the stage
// gets the worker's boundary checks as its hooks, and a pipeline whose
// materialisation asks this job's cancel question and makes this job's
// workbench copies.
#include "projects/analysis_worker/worker_internal.h"
#include "case/analysis_jobs/job_control_worker.h"
#include "case/recognition/recognition.h"

namespace qm::analysis_worker {

namespace {

using recognition::RecognitionError;

// Each worker error enters the stage as an Execution error and keeps just its detail text. A
// caller that needs the exact worker error after the stage has ended reads it from
// WorkerHooks::stop_ instead.
RecognitionError to_recognition(const AnalysisWorkerError& e) { return RecognitionError::execution(e.detail); }

// The way back keeps the kind where the worker has a matching one. An archived owner case becomes
// an execution error with the fixed outcome text, the same value that stop_archived_case_job
// leaves in stop_, so both routes end the run alike.
AnalysisWorkerError to_worker(const RecognitionError& e) {
    switch (e.kind) {
        case RecognitionError::Kind::Database: return AnalysisWorkerError::database(e.detail);
        case RecognitionError::Kind::SourcePreparation: return AnalysisWorkerError::source(e.detail);
        case RecognitionError::Kind::OwnerCaseArchived:
            return AnalysisWorkerError::execution(std::string(kOwnerCaseArchivedOutcome));
        case RecognitionError::Kind::ObservingNoProgress:
            return AnalysisWorkerError::simple(AnalysisWorkerError::Kind::ObservingNoProgress);
        case RecognitionError::Kind::Execution: return AnalysisWorkerError::execution(e.detail);
        case RecognitionError::Kind::ProviderAuthority: return AnalysisWorkerError::provider(e.detail);
    }
    // Reached just for a value outside the enumerators. The switch has no default, so a compiler
    // can point out a new kind that has no mapping.
    return AnalysisWorkerError::execution(e.detail);
}

// Answers the stage's questions for one run. A stop is told to the stage as a plain answer, while
// its exact error is set aside in stop_ for StageAdapter to read when the stage returns.
class WorkerHooks final : public recognition::StageHooks {
public:
    explicit WorkerHooks(const JobRunContext& run) : run_(run) {}

    std::expected<bool, RecognitionError> cancellation_check() override {
        // The inverted sense matters: a check that passes means "not stopped" and gives false. A
        // failed check of whatever kind is stored and reported as a stop, so this hook itself
        // returns no error.
        auto checked = analysis_worker::cancellation_check(*run_.worker, run_.job);
        if (checked) return false;
        stop_ = checked.error();
        return true;
    }
    std::expected<bool, RecognitionError> apply_pause_at_safe_boundary() override {
        analysis_jobs::AnalysisWorkerContext context;
        context.pool = &run_.worker->pool();
        context.clock = &run_.worker->clock();
        AnalysisWorker* worker = run_.worker;
        context.emit_job_event = [worker](const AnalysisJob& job) {
            // A job state with no matching task state sends no event.
            if (auto state = detail::task_state_of(job.state)) worker->emit_material_workbench_event(job, *state);
        };
        auto stopped = analysis_jobs::apply_pause_at_safe_boundary(context, run_.job.data_space_id, run_.job.id);
        if (!stopped) return std::unexpected(RecognitionError::execution(stopped.error().text()));
        return *stopped;
    }
    std::expected<void, RecognitionError> stop_archived_case_job() override {
        auto stopped = analysis_worker::stop_archived_case_job(*run_.worker, run_.job);
        if (!stopped) return std::unexpected(to_recognition(stopped.error()));
        // Set after the stop has been written. If that write failed, stop_ stays empty and the
        // error goes back through the stage.
        stop_ = AnalysisWorkerError::execution(std::string(kOwnerCaseArchivedOutcome));
        return {};
    }
    std::expected<void, RecognitionError> close_without_analysable_material() override {
        auto closed = analysis_worker::close_without_analysable_material(*run_.worker, run_.job);
        if (!closed) return std::unexpected(to_recognition(closed.error()));
        // run_.job is the copy taken when the run began, so the closed job is loaded again for the
        // notice. If that load fails the close still stands and just the notice is left out.
        auto after = detail::load_job(run_.worker->pool(), run_.job.id, run_.job.data_space_id);
        if (after) run_.worker->emit_material_workbench_event(*after, detail::TaskState::partial);
        return {};
    }
    void release_job_slot() override {
        // The slot is freed before the wake, so that the dispatch cycle it triggers can already
        // give the slot to another job.
        run_.worker->release_job_slot(run_.job.id);
        run_.worker->wake();
    }
    // The page follows the stage material by material.
    void material_started(const recognition::MaterialRecord&) override { run_.worker->notify_case_progress(run_.job); }
    void material_recorded(const recognition::MaterialRecord&, std::string_view) override {
        // Goes through the worker's throttle, so a quick series of small materials does not send a
        // notice for each one.
        run_.worker->notify_case_progress(run_.job);
    }
    // Each row follows its own material: its view's coverage is written with
    // its outcome, not after the whole stage.
    std::expected<void, RecognitionError> write_recognised_material(db::Connection& conn,
                                                                    const recognition::MaterialRecord& m,
                                                                    const std::string&) override {
        // The policy names source_view alone and the call below passes one relative path, which
        // keeps the refresh to this material. It writes through the caller's connection, beside
        // the outcome being recorded.
        auto policy = AnalysisPolicy::make({materials::CoverageKind::source_view});
        if (!policy) return std::unexpected(RecognitionError::execution(policy.error().text()));
        auto written = refresh_material_source_view_coverage(conn, run_.job, *policy, run_.worker->clock(), m.relative_path);
        if (!written) return std::unexpected(RecognitionError::database(written.error().text()));
        return {};
    }

    // What a stop reported through the hooks ends the run with.
    std::optional<AnalysisWorkerError> stop_;

private:
    // A reference, not a copy: the run context must outlive the hooks.
    const JobRunContext& run_;
};

// Serves both ways into recognition, the whole stage and a single material. The shared services
// stay const; each call builds its own JobPipeline on the stack, so nothing specific to one job
// reaches another.
class StageAdapter final : public RecognitionStage {
    // A copy of the shared pipeline whose materialisation asks this job's
    // cancel question and makes this job's workbench copies.
    struct JobPipeline {
        // The parts point at one another: analysis receives the address of pipeline, pipeline
        // points back at analysis, and services points at pipeline. The object must therefore stay
        // where it was built, since a move would leave those pointers on the old one.
        JobPipeline(const StageAdapter& stage, const JobRunContext& run) {
            // The shared manager is dereferenced without a check, so services must carry one. Its
            // fields are copied by hand below; a field added to the manager reaches a job's
            // pipeline after it is added here too.
            const materials::MaterialPipelineManager& shared = *stage.services_->manager;
            pipeline.pool = shared.pool;
            pipeline.data_root = shared.data_root;
            pipeline.source_views_dir = shared.source_views_dir;
            pipeline.extraction = shared.extraction;
            pipeline.artifacts = shared.artifacts;
            pipeline.ocr_text_coverage_state = shared.ocr_text_coverage_state;
            pipeline.recognition = shared.recognition;
            pipeline.vision_pages = shared.vision_pages;
            pipeline.links = shared.links;
            pipeline.vision_time_limit = shared.vision_time_limit;
            pipeline.vision_gate = shared.vision_gate;
            analysis = make_materialisation_analysis_services(stage.database_, run.job, &pipeline);
            pipeline.analysis = analysis.get();
            services = *stage.services_;
            // Without this line the copied services would still point at the shared manager, and
            // the job's cancel question would not be asked.
            services.manager = &pipeline;
        }
        materials::MaterialPipelineManager pipeline;
        // Declared after pipeline, so it is destroyed before the pipeline whose address it was
        // given.
        std::unique_ptr<materials::AnalysisServices> analysis;
        recognition::RecognitionServices services;
    };

public:
    StageAdapter(std::shared_ptr<db::V5Database> database, std::shared_ptr<const recognition::RecognitionServices> services)
        : database_(std::move(database)), services_(std::move(services)) {}

    std::expected<bool, AnalysisWorkerError> run_material_recognition_stage(const JobRunContext& run) override {
        JobPipeline job_pipeline(*this, run);
        WorkerHooks hooks(run);
        auto stopped = recognition::run_material_recognition_stage(job_pipeline.services, run.job, hooks);
        // Looked at before the stage's own result: after a stop through the hooks the stage knows
        // merely that it was stopped, while stop_ holds the error the run must end with.
        if (hooks.stop_) return std::unexpected(*hooks.stop_);
        if (!stopped) return std::unexpected(to_worker(stopped.error()));
        return *stopped;
    }

    std::expected<MaterialPathOutcome, AnalysisWorkerError> recognise_one_material(
        const JobRunContext& run, const MaterialRecord& material) override {
        JobPipeline job_pipeline(*this, run);
        // Filled by position, so the order must follow the fields of recognition::MaterialRecord.
        const recognition::MaterialRecord m{material.observation_id, material.source_ref,  material.document_link_id,
                                            material.relative_path,  material.file_name,   material.source_sha256,
                                            material.byte_size,      material.modified_at};
        auto done = recognition::recognise_single_material(job_pipeline.services, run.job, m);
        if (!done) return std::unexpected(to_worker(done.error()));
        using O = recognition::SingleMaterialOutcome;
        switch (*done) {
            case O::Activated: return MaterialPathOutcome::Activated;
            case O::NotApplicable: return MaterialPathOutcome::NotApplicable;
            case O::Excluded: return MaterialPathOutcome::Excluded;
            case O::CaseArchived: return MaterialPathOutcome::CaseArchived;
            // A stopped material is reported as failed; the caller cannot tell the two apart from
            // this outcome.
            case O::Failed:
            case O::Stopped: return MaterialPathOutcome::Failed;
        }
        return MaterialPathOutcome::Failed;
    }

private:
    std::shared_ptr<db::V5Database> database_;
    std::shared_ptr<const recognition::RecognitionServices> services_;
};

}  // namespace

std::shared_ptr<RecognitionStage> make_material_recognition_stage(
    std::shared_ptr<db::V5Database> database, std::shared_ptr<const recognition::RecognitionServices> services) {
    return std::make_shared<StageAdapter>(std::move(database), std::move(services));
}

}  // namespace qm::analysis_worker
