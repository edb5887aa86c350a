// The number of cores this process may run on: the CPUs of its affinity mask
// (as `taskset` or a container's CPU set leave it), not the machine's. Pools
// and I/O loops are sized from it, so that a server bound to one core does
// not start the threads of eight.
//
// Thread-safe; asks the kernel on every call, so a mask changed while the
// process runs is seen by the next caller.
#pragma once

#include <cstddef>

namespace ombrel {

// Returns the CPUs in the calling thread's affinity mask, at least 1; when
// the mask cannot be read, the machine's CPUs (std::thread::hardware_concurrency,
// at least 1).
std::size_t usableCores();

}  // namespace ombrel
