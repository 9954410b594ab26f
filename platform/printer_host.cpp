/*
 * Keeps one process-wide printer host behind a mutex. The first request builds the CUPS host
 * unless one was set, and setting null makes the next request build it again.
 */
#include "platform/printer_host.hpp"

#include <mutex>

namespace qp::platform {
namespace {
std::mutex host_mutex;
std::shared_ptr<PrinterHost>& host_slot() {
  static std::shared_ptr<PrinterHost> host;
  return host;
}
}  // namespace

std::shared_ptr<PrinterHost> printer_host() {
  std::lock_guard lock(host_mutex);
  auto& host = host_slot();
  if (!host) host = make_cups_printer_host();
  return host;
}

void set_printer_host(std::shared_ptr<PrinterHost> host) {
  std::lock_guard lock(host_mutex);
  host_slot() = std::move(host);
}

}  // namespace qp::platform
