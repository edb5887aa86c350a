// The compiled regular expressions of the dashboard (RE2: linear-time
// matching). They are compiled once, the first time `patterns()` is called;
// the program calls it at start, before any other work. Afterwards they are
// only read, by any number of threads.
//
//   if (RE2::FullMatch(target, patterns().sshTarget)) ...
//
// The texts are fixed and always compile. `$` in RE2 matches only at the very
// end of the text, so a final line feed never matches.
#pragma once

#include <re2/re2.h>

namespace ombrel {

struct PackagePatterns {
  RE2 sshTarget;         // an SSH target: ^[A-Za-z0-9_][A-Za-z0-9_.@:\[\]-]*$
  RE2 mac;               // a canonical MAC: six lower-case hex pairs joined by colons
  RE2 routerModelStrip;  // one character a router model code may not hold
  RE2 trafficID;         // a device id of the traffic file
  RE2 trafficSource;     // the source and scope texts of the traffic file
  RE2 timestamp;         // the RFC 3339 form the traffic file accepts
};

// The patterns, compiled on first use.
const PackagePatterns& patterns();

}  // namespace ombrel
