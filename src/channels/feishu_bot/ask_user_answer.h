// The answer pressed on a question's card, run as its own phone task: the
// press is checked against the open question once more, a progress card
// goes up, the answer goes to the workbench's answer road (the same as the
// desk's), and the task completes with what came of it and its last card.
// A continuation run the answer starts is bound to the task as it opens.
#pragma once

#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_bot/remote_message_task.h"

namespace qm::feishu_bot {

// The claimed answer task to its end; an error (a forged or stale press, a
// lost authority) leaves it to the worker.
BindingResult<RemoteTask> execute_remote_ask_user_answer(const RemoteTaskEnv& env, const RemoteTask& task);

// An answer task a restart left 'uncertain', settled from what the workbench
// recorded: completed as accepted when the answer provably reached a new
// run, otherwise completed as not taken with its question closed (the
// answer is never sent again). Nothing is written on a failure.
BindingResult<void> reconcile_uncertain_ask_user_answer(const db::V5Database& database, const RemoteTask& task);

// The end of the runs that accepted answers continued, shown on the phone
// once per answer on the question's card, as a conversation task's last card
// would show it: the screened answer with the new run's reference, the desk
// when the run asks again, or the failure. A run still going is left for a
// later cycle. Returns how many cards were queued; an answer whose authority
// has lapsed gets none.
BindingResult<int> project_answer_continuations(const db::V5Database& database);

}  // namespace qm::feishu_bot
