// Note organizing's one prompt, run through the launcher.
#pragma once

#include <memory>

#include "case/sticky_notes/sticky_note_organize.h"

namespace qm::agent_runtime {

std::shared_ptr<sticky_notes::PiOneShotRunner> make_sticky_note_runner();

}  // namespace qm::agent_runtime
