// The runtime's "--feishu-channel" mode: the bot's one link to the Feishu
// open platform. Commands arrive on standard input and events leave on
// standard output, one JSON line each (feishu_bot/channel_protocol.h); the
// other side is Feishu's open API (tenant token, message sends and card
// updates, file uploads, the permission check) and its long connection for
// the bot's messages and card clicks.
#pragma once

#include <string>

namespace qm::agent_runtime {

// The open platform's address: QUILLMARK_FEISHU_OPEN_BASE_URL when set (the
// program passes the settings' endpoint), else Feishu's own. Plain http is
// taken only for a loopback host.
std::string feishu_open_base_url();

// Runs until standard input ends or "stop" arrives; the exit status.
int feishu_channel_main();

}  // namespace qm::agent_runtime
