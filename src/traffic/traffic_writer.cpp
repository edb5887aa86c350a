/*
 * Encodes a traffic document, checks it with the same validation the reader applies, and only then
 * replaces the file. Each failed step of the replacement becomes a fixed message.
 */
#include "traffic/traffic_writer.h"

#include <chrono>

#include "base/files.h"
#include "traffic/snapshot.h"
#include "traffic/traffic_result.h"

namespace ombrel {

namespace {

// The sentence for the user of each step of the replacement.
std::string_view replaceMessage(ReplaceStep step) {
  switch (step) {
    case ReplaceStep::kCreate:
      return "The output file cannot be created.";
    case ReplaceStep::kWrite:
      return "The output file cannot be written.";
    case ReplaceStep::kSync:
      return "The output file cannot be saved.";
    case ReplaceStep::kClose:
      return "The output file cannot be closed.";
    case ReplaceStep::kRename:
      break;
  }
  // kRename, and any step not listed, share this message.
  return "The output file cannot be replaced. The previous file was kept.";
}

}  // namespace

Status WriteTrafficAtomic(const std::string& path, const json::value& document) {
  const std::string bytes = writeJSON(document);
  // The size is tested on the encoded bytes, against the same limit the reader enforces.
  if (bytes.size() > kTrafficFileMaxBytes) {
    return fail("The traffic file is larger than 1048576 bytes.");
  }
  // bytes is const, so validation gets a copy and the original stays for the write. The empty-path
  // test comes after, so an invalid document reports its validation message even when no path is
  // given.
  if (auto valid = validateTrafficJSON(bytes, std::chrono::system_clock::now()); !valid) {
    return fail(valid.error());
  }
  if (path.empty()) return fail("The output path is required.");
  if (auto replaced = replaceFile(path, bytes, ".traffic-"); !replaced) {
    return fail(std::string(replaceMessage(replaced.error().step)));
  }
  return {};
}

}  // namespace ombrel
