// The front end's command for drawing a legal-relation map.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::legal_relation {

class RelationRenderer;

// render_legal_relation_v5: the render runs as a task of its own on the
// worker pool, under the lock of `renderer`'s layout cache (the process-wide
// one unless a test passes its own).
void register_legal_relation_commands(commands::CommandTable& table, RelationRenderer* renderer = nullptr);

}  // namespace qm::legal_relation
