#pragma once
// What the agent knows of back-end jobs across polls, process-wide: which poll is printing a job
// right now, which printed jobs still wait for their done report to be acknowledged, and when a
// report was acknowledged. A job is named by its back end (the base URL) and its id's compact
// JSON text: two back ends' jobs with one id are different jobs.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qp {

// How many printed jobs are remembered each way; the oldest are forgotten first.
inline constexpr std::size_t REMEMBERED_JOBS_LIMIT = 1000;

using JobKey = std::pair<std::string, std::string>;  // base URL, the id's compact JSON text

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

  JobStanding standing(const JobKey& job, std::uint64_t pull_mark, PrintedJob* print = nullptr) const;
  // The done report went unanswered; the first print of the job is the one kept.
  void report_unanswered(const JobKey& job, PrintedJob print);
  void report_acknowledged(const JobKey& job);

  void clear();  // for tests, before any poll runs

 private:
  // Insertion-ordered and bounded: the oldest entry goes when the limit is passed.
  template <class Value>
  class Bounded {
   public:
    const Value* find(const JobKey& job) const {
      auto it = index_.find(job);
      return it == index_.end() ? nullptr : &it->second->second;
    }
    void put(const JobKey& job, Value value) {
      erase(job);
      index_.emplace(job, order_.insert(order_.end(), {job, std::move(value)}));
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
    std::list<std::pair<JobKey, Value>> order_;
    std::map<JobKey, typename std::list<std::pair<JobKey, Value>>::iterator> index_;
  };

  mutable std::mutex mutex_;
  std::uint64_t clock_ = 0;
  std::map<JobKey, std::pair<const void*, int>> claims_;  // the poll and how often it claimed
  Bounded<PrintedJob> unacknowledged_;
  Bounded<std::uint64_t> acknowledged_;  // when, on the pull clock
};

}  // namespace qp
