// The HTTP face of the collaboration server: JSON requests and replies,
// the device token as a bearer token, file bytes as the request or reply
// body. Every reply is {"ok": true, ...} or {"ok": false, "error": {...}}.
#pragma once

#include <httplib.h>

#include "collab_store.h"

namespace qm::firm_collab_server {

void install_routes(httplib::Server& server, CollabStore& store);

}  // namespace qm::firm_collab_server
