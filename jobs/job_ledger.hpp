#pragma once
// What the agent knows of back-end jobs across polls, process-wide: which poll is printing a job
// right now, which printed jobs still wait for their done report to be acknowledged, and when a
// report was acknowledged. A job is named by its back end (the base URL), the API key it was
// pulled with and its id's compact JSON text: two back ends' or two shops' jobs with one id are
// different jobs. A record also holds the content's fingerprint: a job handed out under a known
// name but with other content is another job (the back end reused the id).
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qp {

// How many printed jobs are remembered; the oldest are forgotten first.
inline constexpr std::size_t REMEMBERED_JOBS_LIMIT = 1000;

struct JobKey {
  std::string base_url;
  std::string key;  // the API key
  std::string id;   // the id's compact JSON text
  auto operator<=>(const JobKey&) const = default;
};

// SHA-256 (hex) of everything that makes a job this job: its key and its content (the payload
// kind, the payload text or image path, and the back-end printer name, when there is one).
std::string job_fingerprint(const JobKey& job, std::string_view kind, std::string_view content,
                            const std::optional<std::string>& printer);

// The print that happened, as its done report tells it.
struct PrintedJob {
  std::string printer;
  std::string printed_at;
};

enum class JobStanding {
  unknown,                 // to be printed
  unacknowledged,          // printed; its done report has not been answered with 2xx
  acknowledged_since_pull  // printed and acknowledged after the pull that handed it out
};

class JobLedger {
 public:
  static JobLedger& instance();

  // A pull's place in time, taken before it is sent: a report acknowledged later than this was
  // still pending when the back end answered that pull.
  std::uint64_t mark_pull();

  // Only one poll prints or reports a job at a time; a poll may claim its own job again.
  bool claim(const JobKey& job, const void* poll);
  void release(const JobKey& job, const void* poll);

  // For the claim's holder. A record of other content is forgotten: that job is gone.
  JobStanding standing(const JobKey& job, const std::string& fingerprint, std::uint64_t pull_mark,
                       PrintedJob* print = nullptr);
  // The done report went unanswered; of one job's prints, the first is the one kept.
  void report_unanswered(const JobKey& job, const std::string& fingerprint, PrintedJob print);
  void report_acknowledged(const JobKey& job, const std::string& fingerprint);

  void clear();  // for tests, before any poll runs

 private:
  struct Record {
    std::string fingerprint;
    std::optional<PrintedJob> unacknowledged;
    std::uint64_t acknowledged_at = 0;  // on the pull clock, once acknowledged
  };

  // Insertion-ordered and bounded: the oldest entry goes when the limit is passed.
  class Bounded {
   public:
    Record* find(const JobKey& job) {
      auto it = index_.find(job);
      return it == index_.end() ? nullptr : &it->second->second;
    }
    void put(const JobKey& job, Record record) {
      erase(job);
      index_.emplace(job, order_.insert(order_.end(), {job, std::move(record)}));
      if (order_.size() > REMEMBERED_JOBS_LIMIT) erase(order_.front().first);
    }
    void erase(const JobKey& job) {
      if (auto it = index_.find(job); it != index_.end()) {
        order_.erase(it->second);
        index_.erase(it);
      }
    }
    void clear() {
      index_.clear();
      order_.clear();
    }

   private:
    std::list<std::pair<JobKey, Record>> order_;
    std::map<JobKey, typename std::list<std::pair<JobKey, Record>>::iterator> index_;
  };

  std::mutex mutex_;
  std::uint64_t clock_ = 0;
  std::map<JobKey, std::pair<const void*, int>> claims_;  // the poll and how often it claimed
  Bounded records_;
};

}  // namespace qp
