#pragma once
// Small ESC/POS operations: the drawer pulse, the cut, clearing jobs, the batch test stream.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printing/share_printing.hpp"

namespace qp {

// ESC p m 19 FA; `pin` true selects pin "1" (m = 01).
std::expected<void, std::string> pulse_cash_drawer(const std::string& printer_name, bool pin);
// GS V 0.
std::expected<void, std::string> cut_paper_on_printer(const std::string& printer_name, bool pin);
std::expected<void, std::string> clear_stuck_jobs(const std::string& printer_name);

struct TestJob {
  std::string content;
  nlohmann::json job;
  std::string content_type;
};

Bytes build_batch_test_stream(const std::vector<TestJob>& jobs);

}  // namespace qp
