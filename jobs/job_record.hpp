#pragma once
// What the agent remembers of one back-end job: its name, its content's fingerprint, and the print
// that its done report tells of, until the report is acknowledged and then when it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qp {

// A job is named by its back end (the base URL), the API key it was pulled with and its id's
// compact JSON text: two back ends' or two shops' jobs with one id are different jobs.
struct JobKey {
  std::string base_url;
  std::string key;  // the API key
  std::string id;   // the id's compact JSON text
  auto operator<=>(const JobKey&) const = default;
};

// SHA-256 (hex) of everything that makes a job this job: its name and its content (the payload
// kind, the payload text or image path, and the back-end printer name, when there is one). A job
// handed out under a known name with other content is another job: the back end reused the id.
std::string job_fingerprint(const JobKey& job, std::string_view kind, std::string_view content,
                            const std::optional<std::string>& printer);

// SHA-256 (hex) of the name alone; never holds the key in a readable form.
std::string job_key_digest(const JobKey& job);

// The print that happened, as its done report tells it.
struct PrintedJob {
  std::string printer;
  std::string printed_at;
  bool operator==(const PrintedJob&) const = default;
};

struct JobRecord {
  std::string fingerprint;
  std::optional<PrintedJob> unacknowledged;  // printed; the done report not answered with 2xx yet
  std::uint64_t acknowledged_at = 0;         // on the job clock, once acknowledged
  std::string boot;                          // the boot that clock belongs to
  bool operator==(const JobRecord&) const = default;
};

// Nanoseconds since boot, the same in every process, never going back.
std::uint64_t job_clock_now();
// This boot's id: a time on the job clock means nothing in another boot.
const std::string& job_clock_boot();

// One line of compact JSON; a text that is not such a line reads as no record.
std::string job_record_text(const JobRecord& record);
std::optional<JobRecord> parse_job_record(std::string_view text);

}  // namespace qp
