#include "jobs/job_ledger.hpp"

#include <unistd.h>

#include "jobs/job_records_folder.hpp"
#include "printing/log_buffer.hpp"

namespace qp {

JobLedger& JobLedger::instance() {
  static JobLedger ledger;
  return ledger;
}

JobLedger::JobLedger() = default;
JobLedger::~JobLedger() = default;

std::uint64_t JobLedger::mark_pull() { return job_clock_now(); }

JobRecordsFolder* JobLedger::folder() {
  if (!folder_chosen_) {
    folder_chosen_ = true;
    if (auto opened = JobRecordsFolder::open_for_this_user())
      folder_ = std::move(*opened);
    else
      give_up_folder(opened.error());
  }
  return folder_.get();
}

// Printing goes on without the folder; only a second agent of this user could then print a job
// that this one prints.
void JobLedger::give_up_folder(const std::string& why) {
  folder_.reset();
  log_line("⚠️ Job records kept by this agent alone (" + why +
           "): another agent of this user on this machine may print its jobs again");
}

bool JobLedger::claim(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = claims_.try_emplace(job, Claim{poll, 0, -1, std::nullopt});
  if (!inserted && it->second.poll != poll) return false;
  ++it->second.count;
  return true;
}

bool JobLedger::hold(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(job);
  if (it == claims_.end() || it->second.poll != poll) return false;
  if (it->second.fd >= 0) return true;
  JobRecordsFolder* shared = folder();
  if (!shared) return true;
  auto locked = shared->lock(job);
  if (!locked) {
    give_up_folder(locked.error());
    return true;
  }
  if (!*locked) return false;  // another process prints or reports it
  it->second.fd = **locked;
  it->second.record = shared->read(it->second.fd);
  return true;
}

void JobLedger::release(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(job);
  if (it == claims_.end() || it->second.poll != poll || --it->second.count > 0) return;
  if (it->second.fd >= 0) {
    if (folder_)
      folder_->unlock(it->second.fd, job, it->second.record.has_value());
    else
      ::close(it->second.fd);
  }
  claims_.erase(it);
}

// The held file's record; without the hold, what the file reads now; else this process's own.
std::optional<JobRecord> JobLedger::find(const JobKey& job) {
  if (folder()) {
    if (auto it = claims_.find(job); it != claims_.end() && it->second.fd >= 0) return it->second.record;
    return folder_->peek(job);
  }
  if (const JobRecord* kept = records_.find(job)) return *kept;
  return std::nullopt;
}

void JobLedger::put(const JobKey& job, JobRecord record) {
  if (auto it = claims_.find(job); it != claims_.end() && it->second.fd >= 0 && folder_) {
    auto written = folder_->write(it->second.fd, record);
    if (written) {
      it->second.record = std::move(record);
      return;
    }
    give_up_folder(written.error());
  }
  records_.put(job, std::move(record));
}

JobStanding JobLedger::standing(const JobKey& job, const std::string& fingerprint, std::uint64_t pull_mark,
                                PrintedJob* print) {
  std::lock_guard lock(mutex_);
  auto record = find(job);
  if (!record) return JobStanding::unknown;
  if (record->fingerprint != fingerprint) return JobStanding::other_job;
  if (record->unacknowledged) {
    if (print) *print = *record->unacknowledged;
    return JobStanding::unacknowledged;
  }
  // A time of another boot says nothing about this boot's pulls.
  return record->boot == job_clock_boot() && record->acknowledged_at > pull_mark
             ? JobStanding::acknowledged_since_pull
             : JobStanding::unknown;
}

void JobLedger::record_printed(const JobKey& job, const std::string& fingerprint, PrintedJob print) {
  std::lock_guard lock(mutex_);
  if (auto kept = find(job); kept && kept->fingerprint == fingerprint && kept->unacknowledged) return;
  put(job, {fingerprint, std::move(print), 0, {}});
}

void JobLedger::report_acknowledged(const JobKey& job, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  put(job, {fingerprint, std::nullopt, job_clock_now(), job_clock_boot()});
}

void JobLedger::clear() {
  std::lock_guard lock(mutex_);
  for (const auto& [job, held] : claims_)
    if (held.fd >= 0) ::close(held.fd);
  claims_.clear();
  records_.clear();
  if (folder_) folder_->remove_all();
  folder_.reset();
  folder_chosen_ = false;
}

}  // namespace qp
