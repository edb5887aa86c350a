// The life of one server run: settings folder and paths, the listening
// socket (or, when the port is taken by a running copy, that copy in the
// browser), the app log, the fleet, the web server object, the HTTP server
// and the poll loop on threads of their own, the ready lines and the browser;
// then the wait for the end and the shut-down in order.
//
// `run` is called once, from `main`, on the main thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "server/options.h"

namespace ombrel {

// Runs the server until `signals` ends (an interrupt or terminate signal),
// the dashboard's quit request, or the HTTP server fails. Returns nothing
// after a clean shut-down, or the error for the start-up error page.
Status run(const ContextPtr& signals, options opts);

// The base address ("http://127.0.0.1:9999/") of a copy of the dashboard
// that answers /healthz at the bind address and port within 1 second with
// 200 and an X-Ombrel header, or "" when none does.
std::string existingApp(const options& opts);

// The address to open and print for the listener's address ("host:port",
// "[v6]:port"): a wildcard or empty host becomes 127.0.0.1.
std::string browserURL(const std::string& listenerAddress);

}  // namespace ombrel
