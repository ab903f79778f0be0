// The master timeline ("时间轴大师"): a staged wizard that turns a case's
// recognised materials into one timeline chart. The front end drives a run
// with four commands that all answer the run view: start, advance (the
// lawyer's answer to the current round), get (a run, or the case's
// unfinished runs) and cancel.
#pragma once

namespace qm::commands {
class CommandTable;
}

namespace qm::master_timeline {

void register_master_timeline_commands(commands::CommandTable& table);

}  // namespace qm::master_timeline
