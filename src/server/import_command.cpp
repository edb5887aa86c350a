/*
 * Runs the import-nlbwmon command. A FlagSet reporting to err reads six string options, and the
 * three times are checked as required. The input (standard input for "-") and the optional labels
 * file are opened, then ImportNLBWWithSkipped converts them. The resulting document either goes to
 * WriteTrafficAtomic or is printed as indented JSON on out. A nonzero skipped-row count is
 * reported on err last.
 */
#include "server/import_command.h"

#include <cerrno>
#include <fstream>
#include <iostream>

#include "base/json.h"
#include "server/flags.h"
#include "traffic/nlbwmon.h"
#include "traffic/traffic_writer.h"

namespace ombrel {

Status importNLBW(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  std::string input, output, labels, observedAt, periodStart, periodEnd;
  FlagSet flags("import-nlbwmon", err);
  flags.stringVar(&input, "input", "-", "nlbw JSON file, or - for stdin");
  flags.stringVar(&output, "output", "", "Snapshot file to replace atomically (default: stdout)");
  flags.stringVar(&labels, "labels", "", "Optional JSON map of MAC/IP to device name");
  flags.stringVar(&observedAt, "observed-at", "", "Time the counters were read, as RFC3339");
  flags.stringVar(&periodStart, "period-start", "",
                  "Actual nlbwmon accounting-period start, as RFC3339");
  flags.stringVar(&periodEnd, "period-end", "",
                  "Accounting-period end, normally the observation time");
  flags.setUsage([&] {
    err << "Convert OpenWrt nlbwmon JSON into Ombrel device traffic.\n\n"
           "  ombrel import-nlbwmon --input nlbw.json --observed-at TIME --period-start TIME "
           "--period-end TIME --output traffic.json\n\n"
           "Use the actual accounting period; the input JSON has no timestamps.\n";
    flags.printDefaults();
  });
  // A help request is returned unchanged, so the caller can tell it apart by its kind.
  if (auto parsed = flags.parse(arguments); !parsed) return parsed;
  if (!flags.args().empty()) return fail("unexpected argument; use import-nlbwmon --help");
  if (observedAt.empty() || periodStart.empty() || periodEnd.empty()) {
    return fail("--observed-at, --period-start and --period-end are required");
  }

  std::ifstream inputFile;
  // inputFile lives in this scope, so the pointer to it stays valid through the import.
  std::istream* inputStream = &std::cin;
  if (input != "-") {
    inputFile.open(input, std::ios::binary);
    if (!inputFile) return fail("cannot open the nlbwmon input");
    inputStream = &inputFile;
  }
  std::ifstream labelsFile;
  // A null labels stream tells the import that no labels file was given.
  std::istream* labelsStream = nullptr;
  if (!labels.empty()) {
    labelsFile.open(labels, std::ios::binary);
    if (!labelsFile) return fail("cannot open the device labels");
    labelsStream = &labelsFile;
  }

  auto imported =
      ImportNLBWWithSkipped(inputStream, labelsStream, observedAt, periodStart, periodEnd);
  if (!imported) return fail(imported.error());

  if (!output.empty()) {
    if (auto written = WriteTrafficAtomic(output, imported->document); !written) return written;
  } else {
    // errno is cleared first, so a nonzero value after the write can be attributed to it.
    errno = 0;
    out << writeJSON(imported->document, JSONStyle{2, true}) << '\n';
    out.flush();
    // The stream keeps no cause; the failed write left it in errno.
    if (!out) {
      if (errno == 0) return fail("write standard output: the output cannot be written");
      return fail(Error::fromErrno(errno, "write standard output"));
    }
  }
  // The skipped count is printed only after the output succeeded, so a failed write reports just
  // its error.
  if (imported->skipped > 0) {
    err << "Skipped " << imported->skipped << " rows without a usable device identity.\n";
  }
  return {};
}

}  // namespace ombrel
