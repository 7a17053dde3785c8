// The client wire protocol, whole: what code that speaks it includes. Each part
// has its own header: a session's identifier (terminal_id), the frames on the
// socket (frame), the JSON rules every message follows (json), what clients
// send (request) and what the daemon answers with (daemon_message).
#pragma once

#include "daemon_message.hpp"
#include "frame.hpp"
#include "json.hpp"
#include "request.hpp"
#include "terminal_id.hpp"
