#include "jobs/job_ledger.hpp"

#include <set>
#include <stdexcept>

#include "jobs/job_records_folder.hpp"
#include "printing/log_buffer.hpp"

namespace qp {
namespace {

std::function<void(const JobKey&)>& held_seam() {
  static std::function<void(const JobKey&)> seam;
  return seam;
}

}  // namespace

void JobLedger::set_held_seam(std::function<void(const JobKey&)> seam) { held_seam() = std::move(seam); }

JobLedger& JobLedger::instance() {
  static JobLedger ledger;
  return ledger;
}

JobLedger::JobLedger() = default;
JobLedger::~JobLedger() = default;

JobLedger::PullMark JobLedger::mark_pull() {
  const std::uint64_t at = job_clock_now();
  if (auto shared = folder()) return {at, shared->acknowledgements(), true};
  std::lock_guard lock(mutex_);
  return {at, acknowledged_here_, false};
}

bool JobLedger::pull_outlived(const PullMark& pull, std::size_t own) {
  std::shared_ptr<JobRecordsFolder> shared;
  std::size_t here = 0;
  {
    std::lock_guard lock(mutex_);
    shared = folder_;
    here = acknowledged_here_;
  }
  if (shared) return pull.shared && shared->may_have_pruned_since(pull.acknowledged, own);
  // The folder was given up since, as the log told: what other agents do is no longer seen.
  if (pull.shared) return false;
  // This process's own records keep the latest REMEMBERED_JOBS_LIMIT acknowledgements.
  if (here < pull.acknowledged) return false;  // forgotten all at once, for tests
  const std::size_t since = here - pull.acknowledged;
  return since > own && since >= REMEMBERED_JOBS_LIMIT;
}

std::shared_ptr<JobRecordsFolder> JobLedger::folder() {
  {
    std::lock_guard lock(mutex_);
    if (folder_chosen_) return folder_;
  }
  std::lock_guard choosing(choosing_);
  {
    std::lock_guard lock(mutex_);
    if (folder_chosen_) return folder_;
  }
  auto chosen = JobRecordsFolder::open_for_this_user();
  std::shared_ptr<JobRecordsFolder> opened = chosen ? std::move(chosen->folder) : nullptr;
  {
    std::lock_guard lock(mutex_);
    folder_chosen_ = true;
    folder_ = opened;
  }
  if (!chosen) {
    log_line("⚠️ Job records kept by this agent alone (" + chosen.error() +
             "): another agent of this user on this machine may print its jobs again");
  } else if (!chosen->runtime_refusal.empty()) {
    // An agent of this user started with the runtime folder keeps its records apart from ours.
    log_line("⚠️ Job records kept in " + opened->path().string() + " (" + chosen->runtime_refusal +
             "): an agent of this user that keeps them in the runtime folder may print its jobs again");
  }
  return opened;
}

// Printing goes on without the folder. What this process wrote there or read under its holds stays
// known here, each kind within its bound, so its own prints that wait for their report are still
// reported again rather than printed; what only other agents of this user wrote is no longer seen,
// so one of them may print such a job again, and this one theirs.
void JobLedger::give_up_folder(const std::shared_ptr<JobRecordsFolder>& folder, const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (!folder || folder_ != folder) return;  // given up already
    // The held files belong to the folder: their records stay known here, and so do those kept
    // here when the folder failed them, the newest of all. Each holder lets go of its own file.
    for (auto& [job, claim] : claims_) {
      if (!claim.held || claim.given_up) continue;
      if (claim.record) shadow_.put(job, *claim.record);
      claim.given_up = true;
      claim.record.reset();
    }
    shadow_.put_all(records_);
    records_ = std::move(shadow_);
    shadow_.clear();
    folder_.reset();
  }
  log_line("⚠️ Job records kept by this agent alone (" + why +
           "): its prints still waiting for their report are reported again, not printed; another agent "
           "of this user on this machine may print them again, and this one what that one printed");
}

// A job handed out on every pull must not add the same line to the log each time.
void JobLedger::tell_once(const JobKey& job, const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    if (told_.size() >= REMEMBERED_JOBS_LIMIT) told_.clear();
    if (!told_.insert(job).second) return;
  }
  log_line(line);
}

void JobLedger::check_folder(const std::shared_ptr<JobRecordsFolder>& folder, const JobKey& job,
                             const std::string& cause) {
  if (!folder) return;
  if (auto why = folder->unusable())
    give_up_folder(folder, *why);
  else
    tell_once(job, "⚠️ Record of job " + job.id + " kept by this agent alone (" + cause + ")");
}

bool JobLedger::claim(const JobKey& job, const void* poll) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = claims_.try_emplace(job, Claim{poll, 0, {}, nullptr, std::nullopt, false});
  if (!inserted && it->second.poll != poll) return false;
  if (inserted) {
    it->second.file = JobRecordsFolder::file_name(job);
    claimed_files_.insert(it->second.file);
  }
  ++it->second.count;
  return true;
}

// The file is opened, locked and read before `mutex_` is taken: no other poll's record waits for it.
std::expected<bool, std::string> JobLedger::hold(const JobKey& job, const void* poll) {
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(job);
    if (it == claims_.end() || it->second.poll != poll) return false;
    if (it->second.held) return true;
  }
  auto shared = folder();
  if (!shared) return true;
  auto locked = shared->lock(job);
  if (!locked) {
    // A moment short of file handles or memory says nothing of the folder or of the job.
    if (locked.error().is_resource_shortage()) return std::unexpected(locked.error().described());
    check_folder(shared, job, locked.error().described());
    return true;  // this process's claim alone holds it
  }
  if (!*locked) return false;  // another process prints or reports it
  auto record = JobRecordsFolder::read(**locked);
  if (!record && !(*locked)->empty())
    tell_once(job, "⚠️ Record of job " + job.id + " cannot be read (" +
                       (shared->path() / (*locked)->name()).string() +
                       "): the job is handled as one not seen before");
  auto held = std::make_unique<Held>(Held{shared, std::move(**locked)});
  if (held_seam()) held_seam()(job);
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(job);
    if (it != claims_.end() && it->second.poll == poll) {
      if (folder_ == shared) {
        if (record) shadow_.put(job, *record);
        it->second.held = std::move(held);
        it->second.record = std::move(record);
        it->second.given_up = false;
      } else if (record) {
        // Given up meanwhile: the job is left to this process's claim alone, its record kept here.
        records_.put(job, std::move(*record));
      }
    }
  }
  return true;  // a file not taken is let go here, outside the mutex
}

JobLedger::Taken JobLedger::take_held(Claim& claim) {
  Taken taken{std::move(claim.held), claim.record.has_value(), claim.given_up};
  claim.record.reset();
  claim.given_up = false;
  return taken;
}

void JobLedger::unlock(Taken taken) {
  if (taken.held && !taken.given_up)
    taken.held->folder->unlock(std::move(taken.held->file), taken.holds_record);
}

void JobLedger::let_go(const JobKey& job, const void* poll) {
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(job);
    if (it == claims_.end() || it->second.poll != poll) return;
    taken = take_held(it->second);
  }
  unlock(std::move(taken));
}

void JobLedger::release(const JobKey& job, const void* poll) {
  Taken taken;
  std::shared_ptr<JobRecordsFolder> shared;
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(job);
    if (it == claims_.end() || it->second.poll != poll || --it->second.count > 0) return;
    taken = take_held(it->second);
    claimed_files_.erase(it->second.file);
    claims_.erase(it);
    if (claims_.empty()) unclaimed_.notify_all();
    shared = folder_;
  }
  unlock(std::move(taken));
  // The other polls' prints and reports write their records meanwhile; what they claim after the
  // pruning asked is left alone all the same, as it is removed only under its own lock.
  if (shared && shared->due())
    shared->prune([this] {
      std::lock_guard lock(mutex_);
      return claimed_files_;
    });
}

// For the claim's holder: what this process had to keep itself; else the held file's record, or
// what the file reads now.
JobLedger::Found JobLedger::find(const JobKey& job) {
  {
    std::lock_guard lock(mutex_);
    if (const JobRecord* kept = records_.find(job)) return {*kept, true, nullptr, nullptr};
    if (folder_chosen_ && !folder_) return {};
    if (auto it = claims_.find(job); it != claims_.end() && it->second.held && !it->second.given_up)
      return {it->second.record, false, it->second.held.get(), nullptr};
  }
  auto shared = folder();
  if (!shared) return {};
  return {shared->peek(job), false, nullptr, shared};
}

void JobLedger::refresh(const JobKey& job, const Found& found) {
  {
    std::lock_guard lock(mutex_);
    (found.kept_here ? records_ : shadow_).touch(job);
  }
  if (found.held) {
    found.held->file.refresh();
  } else if (found.folder) {
    found.folder->refresh(job);
  }
}

void JobLedger::put(const JobKey& job, JobRecord record) {
  Held* held = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (folder_) shadow_.put(job, record);
    if (auto it = claims_.find(job); it != claims_.end() && it->second.held && !it->second.given_up)
      held = it->second.held.get();
    if (!held) {
      records_.put(job, std::move(record));
      return;
    }
  }
  auto written = held->folder->write(held->file, record);
  if (!written) check_folder(held->folder, job, written.error().described());
  std::lock_guard lock(mutex_);
  auto it = claims_.find(job);
  if (written && it != claims_.end() && !it->second.given_up) {
    it->second.record = std::move(record);
    records_.erase(job);
  } else {
    records_.put(job, std::move(record));  // the folder failed, or was given up meanwhile
  }
}

JobStanding JobLedger::standing(const JobKey& job, const std::string& fingerprint, const PullMark& pull,
                                PrintedJob* print) {
  const Found found = find(job);
  const auto& record = found.record;
  if (!record) return JobStanding::unknown;
  if (record->fingerprint != fingerprint) return JobStanding::other_job;
  if (record->unacknowledged) {
    refresh(job, found);
    if (print) *print = *record->unacknowledged;
    return JobStanding::unacknowledged;
  }
  // A time of another boot says nothing about this boot's pulls.
  return record->boot == job_clock_boot() && record->acknowledged_at > pull.at
             ? JobStanding::acknowledged_since_pull
             : JobStanding::unknown;
}

void JobLedger::record_printed(const JobKey& job, const std::string& fingerprint, PrintedJob print) {
  // Already made the youngest when its standing was looked up under the hold.
  if (auto kept = find(job).record; kept && kept->fingerprint == fingerprint && kept->unacknowledged) return;
  put(job, {fingerprint, std::move(print), 0, {}});
}

void JobLedger::report_acknowledged(const JobKey& job, const std::string& fingerprint) {
  put(job, {fingerprint, std::nullopt, job_clock_now(), job_clock_boot()});
  std::lock_guard lock(mutex_);
  ++acknowledged_here_;
}

void JobLedger::clear(std::chrono::milliseconds wait) {
  const auto refuse = [](std::size_t claims) {
    throw std::logic_error("JobLedger::clear() while polls still claim " + std::to_string(claims) +
                           " jobs: clear the ledger before any poll runs or once they all ended");
  };
  {
    // Outside `choosing_`, which a poll may need before it lets go.
    std::unique_lock lock(mutex_);
    if (!unclaimed_.wait_for(lock, wait, [this] { return claims_.empty(); })) refuse(claims_.size());
  }
  // The folder stays chosen until it is emptied: a record written meanwhile is kept here, never
  // through a new folder object whose files the old one's emptying would remove.
  std::lock_guard choosing(choosing_);
  std::shared_ptr<JobRecordsFolder> shared;
  {
    std::lock_guard lock(mutex_);
    if (!claims_.empty()) refuse(claims_.size());
    records_.clear();
    shadow_.clear();
    told_.clear();
    acknowledged_here_ = 0;
    shared = std::move(folder_);
    folder_chosen_ = true;
  }
  if (shared) shared->remove_all();  // a pruning under way asks this ledger's mutex
  std::lock_guard lock(mutex_);
  folder_chosen_ = false;
}

}  // namespace qp
