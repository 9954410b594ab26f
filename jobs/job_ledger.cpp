#include "jobs/job_ledger.hpp"

namespace qp {

JobLedger& JobLedger::instance() {
  static JobLedger ledger;
  return ledger;
}

std::uint64_t JobLedger::mark_pull() {
  std::lock_guard lock(mutex_);
  return ++clock_;
}

bool JobLedger::claim(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = claims_.try_emplace(job, poll, 0);
  if (!inserted && it->second.first != poll) return false;
  ++it->second.second;
  return true;
}

void JobLedger::release(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(job);
  if (it != claims_.end() && it->second.first == poll && --it->second.second == 0) claims_.erase(it);
}

JobStanding JobLedger::standing(const JobKey& job, std::uint64_t pull_mark, PrintedJob* print) const {
  std::lock_guard lock(mutex_);
  if (const PrintedJob* kept = unacknowledged_.find(job)) {
    if (print) *print = *kept;
    return JobStanding::unacknowledged;
  }
  if (const std::uint64_t* at = acknowledged_.find(job); at && *at > pull_mark)
    return JobStanding::acknowledged_since_pull;
  return JobStanding::unknown;
}

void JobLedger::report_unanswered(const JobKey& job, PrintedJob print) {
  std::lock_guard lock(mutex_);
  if (!unacknowledged_.find(job)) unacknowledged_.put(job, std::move(print));
}

void JobLedger::report_acknowledged(const JobKey& job) {
  std::lock_guard lock(mutex_);
  unacknowledged_.erase(job);
  acknowledged_.put(job, ++clock_);
}

void JobLedger::clear() {
  std::lock_guard lock(mutex_);
  claims_.clear();
  unacknowledged_.clear();
  acknowledged_.clear();
}

}  // namespace qp
