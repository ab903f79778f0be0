/*
 * Registers an asynchronous command that reads its arguments, draws the map on the worker pool and
 * turns the outcome into an answer. Failure has two layers: the task may not finish, or it may
 * finish with an error from the renderer itself.
 */
#include "documents/legal_relation/commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/worker_pool.h"
#include "documents/legal_relation/render.h"

namespace qm::legal_relation {

void register_legal_relation_commands(commands::CommandTable& table, RelationRenderer* renderer) {
    // Resolved once at registration and captured as a bare pointer, so a renderer passed in must
    // outlive the command and its running tasks.
    RelationRenderer* target = renderer ? renderer : &RelationRenderer::shared();
    core::WorkerPool* pool = &table.pool();
    table.add_async("render_legal_relation_v5", [target, pool](commands::CommandCall& call) -> commands::CommandAnswer {
        auto map = QM_TRY(call.arg<Json>("map"));
        auto mode = QM_TRY(call.arg<std::string>("visualMode"));
        auto nodes = QM_TRY(call.arg<std::vector<std::string>>("emphasisNodes"));
        auto edges = QM_TRY(call.arg<std::vector<uint64_t>>("emphasisEdges"));
        auto task = pool->submit([target, map = std::move(map), mode = std::move(mode), nodes = std::move(nodes),
                                  edges = std::move(edges)]() { return target->render(map, mode, nodes, edges); });
        auto done = task.wait(call.cancel_token());
        if (!done) {
            const core::TaskError& e = done.error();
            // Whatever is neither a panic nor a cancellation is reported as a timeout.
            std::string how = e.kind == core::TaskErrorKind::Panicked ? "渲染线程异常结束：" + e.message
                              : e.kind == core::TaskErrorKind::Cancelled ? std::string("渲染已取消")
                                                                          : std::string("渲染超时");
            return commands::CommandAnswer::failure("渲染任务失败：" + how);
        }
        // The task finished, so this is the renderer's own error, passed on without the task
        // prefix.
        if (!*done) return commands::CommandAnswer::failure(std::move(done->error()));
        return commands::CommandAnswer((*done)->to_json());
    });
}

}  // namespace qm::legal_relation
