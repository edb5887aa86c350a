/*
 * Reports a fatal start-up error on standard error and, where `desktop()` says so, as an HTML page
 * in the temporary folder that the platform opener shows. `startupError` runs the steps in order:
 * print and flush, make a fresh file with `createPageFile`, write `startupPage` into it and close
 * it, make the path absolute, and hand its `fileURL` to `openBrowser`. Each step after the print
 * stops quietly when it fails.
 */
#include "server/startup_page.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>

#include "base/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "server/options.h"
#include "server/platform.h"

namespace ombrel {

namespace {

constexpr std::string_view kPagePrefix = "ombrel-startup-";
constexpr std::string_view kPageSuffix = ".html";
// As many names as are tried before giving up on a crowded folder.
constexpr int kNameAttempts = 10000;

std::string temporaryFolder() {
  return env("TMPDIR", "/tmp");
}

// Creates a new page file (exclusively, mode 0600) and returns its path and
// descriptor, or nothing when no file can be made.
std::optional<std::pair<std::string, UniqueFd>> createPageFile() {
  std::string folder = temporaryFolder();
  if (!folder.ends_with('/')) folder += '/';
  std::random_device random;
  std::uniform_int_distribution<std::uint32_t> number;
  // Each attempt draws a fresh 32-bit number. With O_EXCL, the open fails with EEXIST whenever the
  // name already exists, even as a symbolic link, so an existing file is never written.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = fmt::format("{}{}{}{}", folder, kPagePrefix, number(random), kPageSuffix);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return std::pair{std::move(path), std::move(fd)};
    // Any other error, such as a missing folder or no permission, would repeat for every name, so
    // the search stops at once.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Every byte outside this set, including all bytes of 0x80 and above, is percent-escaped by
// `fileURL`.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fileURL(std::string_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : absolutePath) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out += ch;
    } else {
      // The high nibble (c >> 4) and the low nibble (c & 0xF) each index kHex: a space (0x20)
      // becomes %20, and the UTF-8 byte 0xC3 becomes %C3.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string startupPage(std::string_view message) {
  // The style sheet's braces are doubled so that fmt prints them as they are; the single {} takes
  // the escaped message.
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title>Ombrel needs attention</title>"
      "<style>body{{font:18px system-ui;max-width:680px;margin:12vh auto;padding:24px;"
      "line-height:1.6}}code{{background:#eee;padding:4px}}</style>"
      "<h1>Ombrel could not start.</h1><p>{}</p>"
      "<p>For options, run <code>ombrel --help</code>. Your Pi-hole settings were not changed.</p>",
      htmlEscape(message));
}

Status openBrowser(std::string_view url) {
  return startDetached(ProcessCommand{std::string(openURLCommand()), {std::string(url)}});
}

void startupError(const Error& error) {
  fmt::print(stderr, "Ombrel: {}\n", error.text());
  std::fflush(stderr);
  if (!desktop()) return;

  auto file = createPageFile();
  if (!file) return;
  auto& [path, fd] = *file;
  (void)writeAll(fd.get(), startupPage(error.text()));
  fd.reset();

  // A relative TMPDIR still needs an absolute path in the URL.
  auto absolute = absolutePath(path);
  if (!absolute) return;
  (void)openBrowser(fileURL(*absolute));
}

}  // namespace ombrel
