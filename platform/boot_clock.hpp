#pragma once
// A clock that every process of this machine reads alike and that never goes back while the
// machine runs, with the boot it belongs to.
#include <cstdint>
#include <string>

namespace qp::platform {

// Nanoseconds since boot, time asleep included.
std::uint64_t boot_clock_now();
// This boot's id: a time on the boot clock means nothing in another boot.
const std::string& boot_id();

}  // namespace qp::platform
