#pragma once
// One poll of the job service: pull the pending jobs, check and map them, print them per local
// printer, open the drawer when asked, report each printed or failed job, answer a summary.
// A job that printed but whose done report was not acknowledged is not printed again when the back
// end hands it out again: its done report goes out again instead (see jobs/job_ledger.hpp).
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "printing/print_content.hpp"

namespace qp {

inline constexpr std::chrono::seconds JOB_PULL_TIMEOUT{10};
// A back end that never answers a report must not hold the poll for ever.
inline constexpr std::chrono::seconds JOB_REPORT_TIMEOUT{30};

struct PollOptions {
  std::chrono::milliseconds pull_timeout = JOB_PULL_TIMEOUT;
  std::chrono::milliseconds print_timeout = PRINT_TIMEOUT;  // bounds only the wait for an image print
  std::chrono::milliseconds report_timeout = JOB_REPORT_TIMEOUT;
};

// The `poll_print_jobs` command: a PollResult, or the bare rejection text.
std::expected<nlohmann::json, std::string> poll_print_jobs(const std::string& domain_url,
                                                           const std::string& key,
                                                           const PollOptions& options = {});

// "<base>/api/print-jobs/<id>", the id's compact JSON text percent-encoded as one path segment.
std::string job_status_url(std::string_view base_url, const nlohmann::json& id);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX.
std::string encode_path_segment(std::string_view text);

// The settings text with the record's key value masked, for the standard-output line; empty when
// the text cannot be parsed.
std::string mask_config_key(std::string_view config_text);

}  // namespace qp
