#pragma once
// A scripted printer host: behaves like a small Windows machine with the given printers,
// records every query and copy, and lets a test override any answer.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/printer_host.hpp"

namespace qp::testing {

struct FakePrinter {
  std::string name;
  bool shared = true;
};

struct RecordedCopy {
  platform::ShareCopy copy;
  std::string bytes;  // the file's content when the copy ran
};

class FakePrinterHost : public platform::PrinterHost {
 public:
  using QueryHandler =
      std::function<std::expected<platform::ProcessOutput, std::string>(const platform::PrinterQuery&)>;
  using CopyHandler = std::function<std::expected<platform::CopyOutput, std::string>(
      const platform::ShareCopy&, const std::string&)>;

  explicit FakePrinterHost(std::vector<FakePrinter> printers = {});

  std::expected<platform::ProcessOutput, std::string> run_query(const platform::PrinterQuery& query) override;
  std::expected<platform::CopyOutput, std::string> copy_to_share(const platform::ShareCopy& copy) override;

  void set_printers(std::vector<FakePrinter> printers);
  // Overrides; when unset the host answers from its printer list.
  void on_query(QueryHandler handler);
  void on_copy(CopyHandler handler);

  std::vector<platform::PrinterQuery> queries() const;
  std::vector<RecordedCopy> copies() const;
  // Bytes that reached each printer, in order of the copies.
  std::map<std::string, std::vector<std::string>> printed() const;
  void reset_records();

 private:
  mutable std::mutex mutex_;
  std::vector<FakePrinter> printers_;
  QueryHandler query_handler_;
  CopyHandler copy_handler_;
  std::vector<platform::PrinterQuery> queries_;
  std::vector<RecordedCopy> copies_;
};

// Installs a fake host as the process-wide host for the lifetime of the guard.
class ScopedFakeHost {
 public:
  explicit ScopedFakeHost(std::vector<FakePrinter> printers = {});
  ~ScopedFakeHost();
  FakePrinterHost& operator*() { return *host_; }
  FakePrinterHost* operator->() { return host_.get(); }

 private:
  std::shared_ptr<FakePrinterHost> host_;
  std::shared_ptr<platform::PrinterHost> previous_;
};

}  // namespace qp::testing
