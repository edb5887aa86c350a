// Reporting a fatal start-up error, and opening a URL in the user's browser.
// `startupError` writes "Ombrel: <text>" on standard error and, on a desktop
// build, writes a small HTML page to a new file "ombrel-startup-<n>.html"
// (mode 0600, never removed) in $TMPDIR or /tmp and opens its file URL.
// `openBrowser` starts the desktop's opener detached (streams on /dev/null,
// reaped by a thread of its own) and never waits for it.
// All functions may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel {

// Reports `error` as above. Never fails: every problem after the line on
// standard error is ignored.
void startupError(const Error& error);

// Starts the opener with `url` as its one argument. Returns the start error
// (such as the opener not being on PATH); what the opener then does is not
// observed.
Status openBrowser(std::string_view url);

// The error page for `message`: one line of HTML, the message escaped.
std::string startupPage(std::string_view message);

// `text` with & < > ' " written as &amp; &lt; &gt; &#39; &#34;.
std::string htmlEscape(std::string_view text);

// The file URL of an absolute path: "file://" and the path, every byte but
// letters, digits and - _ . ~ $ & + , / : ; = @ percent-escaped.
std::string fileURL(std::string_view absolutePath);

}  // namespace ombrel
