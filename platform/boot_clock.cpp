/*
 * Reads CLOCK_BOOTTIME as nanoseconds, and the kernel's boot id once per process on first call; an
 * unreadable id file leaves it empty.
 */
#include "platform/boot_clock.hpp"

#include <ctime>
#include <fstream>

namespace qp::platform {

std::uint64_t boot_clock_now() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

const std::string& boot_id() {
  static const std::string boot = [] {
    std::string id;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), id);
    return id;
  }();
  return boot;
}

}  // namespace qp::platform
