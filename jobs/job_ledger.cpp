#include "jobs/job_ledger.hpp"

#include <set>

#include "jobs/job_records_folder.hpp"
#include "printing/log_buffer.hpp"

namespace qp {

JobLedger& JobLedger::instance() {
  static JobLedger ledger;
  return ledger;
}

JobLedger::JobLedger() = default;
JobLedger::~JobLedger() = default;

JobLedger::PullMark JobLedger::mark_pull() {
  std::lock_guard lock(mutex_);
  if (JobRecordsFolder* shared = folder()) return {job_clock_now(), shared->acknowledgements(), true};
  return {job_clock_now(), acknowledged_here_, false};
}

bool JobLedger::pull_outlived(const PullMark& pull, std::size_t own) {
  std::lock_guard lock(mutex_);
  if (folder_) return pull.shared && folder_->may_have_pruned_since(pull.acknowledged, own);
  // The folder was given up since, as the log told: what other agents do is no longer seen.
  if (pull.shared) return false;
  // This process's own records keep the latest REMEMBERED_JOBS_LIMIT acknowledgements.
  if (acknowledged_here_ < pull.acknowledged) return false;  // forgotten all at once, for tests
  const std::size_t since = acknowledged_here_ - pull.acknowledged;
  return since > own && since >= REMEMBERED_JOBS_LIMIT;
}

JobRecordsFolder* JobLedger::folder() {
  if (!folder_chosen_) {
    folder_chosen_ = true;
    if (auto chosen = JobRecordsFolder::open_for_this_user()) {
      folder_ = std::move(chosen->folder);
      // An agent of this user started with the runtime folder keeps its records apart from ours.
      if (!chosen->runtime_refusal.empty())
        log_line("⚠️ Job records kept in " + folder_->path().string() + " (" + chosen->runtime_refusal +
                 "): an agent of this user that keeps them in the runtime folder may print its jobs again");
    } else {
      give_up_folder(chosen.error());
    }
  }
  return folder_.get();
}

// Printing goes on without the folder; only a second agent of this user could then print a job
// that this one prints.
void JobLedger::give_up_folder(const std::string& why) {
  // The held files belong to the folder: their records stay known here.
  for (auto& [job, claim] : claims_) {
    if (!claim.held) continue;
    if (claim.record) records_.put(job, *claim.record);
    claim.held.reset();
    claim.record.reset();
  }
  folder_.reset();
  log_line("⚠️ Job records kept by this agent alone (" + why +
           "): another agent of this user on this machine may print its jobs again");
}

// A job handed out on every pull must not add the same line to the log each time.
void JobLedger::tell_once(const JobKey& job, const std::string& line) {
  if (told_.size() >= REMEMBERED_JOBS_LIMIT) told_.clear();
  if (told_.insert(job).second) log_line(line);
}

void JobLedger::check_folder(const JobKey& job, const std::string& cause) {
  if (!folder_) return;
  if (auto why = folder_->unusable())
    give_up_folder(*why);
  else
    tell_once(job, "⚠️ Record of job " + job.id + " kept by this agent alone (" + cause + ")");
}

bool JobLedger::claim(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = claims_.try_emplace(job, Claim{poll, 0, {}, std::nullopt, std::nullopt});
  if (!inserted && it->second.poll != poll) return false;
  if (inserted) {
    it->second.file = JobRecordsFolder::file_name(job);
    claimed_files_.insert(it->second.file);
  }
  ++it->second.count;
  return true;
}

std::expected<bool, std::string> JobLedger::hold(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(job);
  if (it == claims_.end() || it->second.poll != poll) return false;
  if (it->second.held) return true;
  JobRecordsFolder* shared = folder();
  if (!shared) return true;
  auto locked = shared->lock(job);
  if (!locked) {
    // A moment short of file handles or memory says nothing of the folder or of the job.
    if (locked.error().is_resource_shortage()) return std::unexpected(locked.error().described());
    check_folder(job, locked.error().described());
    return true;  // this process's claim alone holds it
  }
  if (!*locked) return false;  // another process prints or reports it
  it->second.record = JobRecordsFolder::read(**locked);
  if (!it->second.record && !(*locked)->empty())
    tell_once(job, "⚠️ Record of job " + job.id + " cannot be read (" +
                       (shared->path() / (*locked)->name()).string() +
                       "): the job is handled as one not seen before");
  it->second.held = std::move(*locked);
  return true;
}

void JobLedger::unlock(Claim& claim) {
  if (!claim.held) return;
  if (folder_) folder_->unlock(std::move(*claim.held), claim.record.has_value());
  claim.held.reset();
  claim.record.reset();
}

void JobLedger::let_go(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(job);
  if (it == claims_.end() || it->second.poll != poll) return;
  unlock(it->second);
}

void JobLedger::release(const JobKey& job, const void* poll) {
  std::shared_ptr<JobRecordsFolder> to_prune;
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(job);
    if (it == claims_.end() || it->second.poll != poll || --it->second.count > 0) return;
    unlock(it->second);
    claimed_files_.erase(it->second.file);
    claims_.erase(it);
    if (folder_ && folder_->due()) to_prune = folder_;
  }
  // Outside the mutex: the other polls' prints and reports write their records meanwhile, and
  // what they claim meanwhile is left alone all the same.
  if (to_prune)
    to_prune->prune([this](const std::string& file) {
      std::lock_guard lock(mutex_);
      return claimed_files_.contains(file);
    });
}

// What this process had to keep itself; else the held file's record, or what the file reads now.
std::optional<JobRecord> JobLedger::find(const JobKey& job) {
  if (const JobRecord* kept = records_.find(job)) return *kept;
  if (!folder()) return std::nullopt;
  if (auto it = claims_.find(job); it != claims_.end() && it->second.held) return it->second.record;
  return folder_->peek(job);
}

void JobLedger::put(const JobKey& job, JobRecord record) {
  if (auto it = claims_.find(job); it != claims_.end() && it->second.held && folder_) {
    auto written = folder_->write(*it->second.held, record);
    if (written) {
      it->second.record = std::move(record);
      records_.erase(job);
      return;
    }
    check_folder(job, written.error().described());
  }
  records_.put(job, std::move(record));
}

void JobLedger::refresh(const JobKey& job) {
  if (records_.touch(job) || !folder_) return;
  if (auto it = claims_.find(job); it != claims_.end() && it->second.held)
    it->second.held->refresh();
  else
    folder_->refresh(job);
}

JobStanding JobLedger::standing(const JobKey& job, const std::string& fingerprint, const PullMark& pull,
                                PrintedJob* print) {
  std::lock_guard lock(mutex_);
  auto record = find(job);
  if (!record) return JobStanding::unknown;
  if (record->fingerprint != fingerprint) return JobStanding::other_job;
  if (record->unacknowledged) {
    refresh(job);
    if (print) *print = *record->unacknowledged;
    return JobStanding::unacknowledged;
  }
  // A time of another boot says nothing about this boot's pulls.
  return record->boot == job_clock_boot() && record->acknowledged_at > pull.at
             ? JobStanding::acknowledged_since_pull
             : JobStanding::unknown;
}

void JobLedger::record_printed(const JobKey& job, const std::string& fingerprint, PrintedJob print) {
  std::lock_guard lock(mutex_);
  // Already made the youngest when its standing was looked up under the hold.
  if (auto kept = find(job); kept && kept->fingerprint == fingerprint && kept->unacknowledged) return;
  put(job, {fingerprint, std::move(print), 0, {}});
}

void JobLedger::report_acknowledged(const JobKey& job, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  put(job, {fingerprint, std::nullopt, job_clock_now(), job_clock_boot()});
  ++acknowledged_here_;
}

void JobLedger::clear() {
  std::shared_ptr<JobRecordsFolder> folder;
  {
    std::lock_guard lock(mutex_);
    claims_.clear();  // before the folder that their files belong to
    claimed_files_.clear();
    records_.clear();
    told_.clear();
    acknowledged_here_ = 0;
    folder = std::move(folder_);
    folder_chosen_ = false;
  }
  if (folder) folder->remove_all();  // its pruning asks this ledger's mutex
}

}  // namespace qp
