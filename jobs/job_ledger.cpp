#include "jobs/job_ledger.hpp"

#include <atomic>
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

std::function<void()>& put_back_seam() {
  static std::function<void()> seam;
  return seam;
}

std::atomic<std::chrono::milliseconds::rep> choose_again_after{JOB_RECORDS_CHOOSE_AGAIN_AFTER.count()};

// Passes that put back what this process kept alone, at most: each takes what polls kept meanwhile.
constexpr int kMostPutBackPasses = 8;

constexpr const char* kWaitForFolder = "the job records are about to be shared again";

}  // namespace

void JobLedger::set_held_seam(std::function<void(const JobKey&)> seam) { held_seam() = std::move(seam); }

void JobLedger::set_put_back_seam(std::function<void()> seam) { put_back_seam() = std::move(seam); }

void JobLedger::set_choose_again_after(std::chrono::milliseconds after) {
  choose_again_after = after.count();
}

JobLedger& JobLedger::instance() {
  static JobLedger ledger;
  return ledger;
}

JobLedger::JobLedger() = default;
JobLedger::~JobLedger() = default;

JobLedger::PullMark JobLedger::mark_pull() {
  choose_again_if_due();
  const std::uint64_t at = job_clock_now();
  if (auto shared = folder()) {
    keep_private(*shared);
    // A folder moved away and replaced fails no call of this agent's: the others use the new one.
    if (auto why = shared->unusable())
      give_up_folder(shared, *why);
    else
      return {at, shared->acknowledgements(), true};
  }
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
    if (!opened) alone_since_ = std::chrono::steady_clock::now();
  }
  if (!chosen)
    log_line("⚠️ Job records kept by this agent alone (" + chosen.error() +
             "): another agent of this user on this machine may print its jobs again");
  else
    tell_chosen(*opened, chosen->runtime_refusal);
  return opened;
}

void JobLedger::tell_chosen(const JobRecordsFolder& folder, const std::string& runtime_refusal) {
  for (const auto& was : folder.made_private())
    log_line("⚠️ Job records folder " + was + " made private again");
  // An agent of this user started with the runtime folder keeps its records apart from ours.
  if (!runtime_refusal.empty())
    log_line("⚠️ Job records kept in " + folder.path().string() + " (" + runtime_refusal +
             "): an agent of this user that keeps them in the runtime folder may print its jobs again");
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
    alone_since_ = std::chrono::steady_clock::now();
    alone_told_ = false;
    choosing_again_ = true;
  }
  log_line("⚠️ Job records kept by this agent alone (" + why +
           "): its prints still waiting for their report are reported again, not printed; the folder is "
           "chosen again in a few seconds, and jobs this agent does not know wait until then");
}

void JobLedger::keep_private(JobRecordsFolder& folder) {
  if (auto was = folder.make_private_again())
    log_line("⚠️ Job records folder " + *was + " made private again");
}

void JobLedger::choose_again_if_due() {
  const auto due = [this] {
    return folder_chosen_ && !folder_ && alone_since_ &&
           std::chrono::steady_clock::now() - *alone_since_ >= std::chrono::milliseconds(choose_again_after);
  };
  {
    std::lock_guard lock(mutex_);
    if (!due()) return;
  }
  // Another poll of this process is choosing it already; this one goes on as before.
  std::unique_lock choosing(choosing_, std::try_to_lock);
  if (!choosing) return;
  {
    std::lock_guard lock(mutex_);
    if (!due()) return;
    alone_since_ = std::chrono::steady_clock::now();  // a choice that fails is tried again later
  }
  auto chosen = JobRecordsFolder::open_for_this_user();
  if (!chosen) {
    bool tell = false;
    {
      std::lock_guard lock(mutex_);
      tell = !std::exchange(alone_told_, true);
      choosing_again_ = false;  // the jobs it does not know print now, as before the first choice
    }
    if (tell)
      log_line("⚠️ Job records still kept by this agent alone (" + chosen.error() +
               "): the folder is tried again at later polls");
    return;
  }
  std::shared_ptr<JobRecordsFolder> shared = std::move(chosen->folder);
  // What this process kept alone goes into the folder, oldest first; polls that run meanwhile keep
  // theirs here, and each pass takes what changed since the one before. The folder is taken in the
  // same moment as the last pass finds nothing new, so no record stays behind.
  std::map<JobKey, JobRecord> put_back_from;
  Bounded in_folder;
  for (int pass = 0;; ++pass) {
    std::vector<std::pair<JobKey, Kept>> changed;
    {
      std::lock_guard lock(mutex_);
      records_.each([&](const JobKey& job, const Kept& kept) {
        if (auto it = put_back_from.find(job); it == put_back_from.end() || !(it->second == kept.record))
          changed.emplace_back(job, kept);
      });
      if (changed.empty() || pass == kMostPutBackPasses) {
        // Changed past the last pass: still kept here, ahead of the folder, as a record that the
        // folder could not take.
        Bounded left;
        for (const auto& [job, kept] : changed) left.put(job, kept.record);
        shadow_ = std::move(in_folder);
        records_ = std::move(left);
        folder_ = shared;
        alone_since_.reset();
        alone_told_ = false;
        choosing_again_ = false;
        break;
      }
    }
    for (const auto& [job, kept] : changed) {
      in_folder.put(job, put_back(*shared, job, kept.record), shared->acknowledgements());
      put_back_from[job] = kept.record;
    }
    if (put_back_seam()) put_back_seam()();
  }
  log_line("✅ Job records shared again with this user's other agents on this machine, in " +
           shared->path().string());
  tell_chosen(*shared, chosen->runtime_refusal);
}

JobRecord JobLedger::put_back(JobRecordsFolder& folder, const JobKey& job, const JobRecord& kept) {
  auto locked = folder.lock(job);
  if (!locked || !*locked) return kept;  // another agent holds it, and settles it
  platform::LockedFile& file = **locked;
  const auto there = JobRecordsFolder::read(file);
  // Newer than what is there: nothing, or the same job's later state (acknowledged after its print,
  // or acknowledged later). Another job under the name, or a later state, is left as it is.
  const bool newer =
      !there || (there->fingerprint == kept.fingerprint &&
                 ((there->unacknowledged && !kept.unacknowledged) ||
                  (!there->unacknowledged && !kept.unacknowledged && there->boot == kept.boot &&
                   kept.acknowledged_at > there->acknowledged_at)));
  bool holds = there.has_value() || !file.empty();
  JobRecord now = there.value_or(kept);
  if (newer) {
    if (folder.write(file, kept)) {
      holds = true;
      now = kept;
    }
  }
  folder.unlock(std::move(file), holds);
  return now;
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
  keep_private(*folder);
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

std::optional<HoldBack> JobLedger::wait_for_folder(const JobKey& job) {
  std::lock_guard lock(mutex_);
  if (!choosing_again_ || folder_ || records_.find(job)) return std::nullopt;
  return HoldBack{kWaitForFolder, true};
}

// The file is opened, locked and read before `mutex_` is taken: no other poll's record waits for it.
std::expected<bool, HoldBack> JobLedger::hold(const JobKey& job, const void* poll) {
  {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(job);
    if (it == claims_.end() || it->second.poll != poll) return false;
    if (it->second.held) return true;
  }
  auto shared = folder();
  if (!shared) {
    if (auto wait = wait_for_folder(job)) return std::unexpected(std::move(*wait));
    return true;
  }
  auto locked = shared->lock(job);
  if (!locked) {
    // A moment short of file handles or memory says nothing of the folder or of the job.
    if (locked.error().is_resource_shortage()) return std::unexpected(HoldBack{locked.error().described()});
    check_folder(shared, job, locked.error().described());
    if (auto wait = wait_for_folder(job)) return std::unexpected(std::move(*wait));
    return true;  // this process's claim alone holds it
  }
  if (!*locked) {
    // Another process prints or reports it: what it wrote so far is remembered, should the folder
    // be lost before this process holds the job itself.
    if (auto seen = shared->peek(job)) {
      std::lock_guard lock(mutex_);
      if (folder_ == shared) shadow_.put(job, std::move(*seen), shared->acknowledgements());
    }
    return false;
  }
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
        if (record) shadow_.put(job, *record, shared->acknowledgements());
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

std::optional<JobRecord> JobLedger::remembered(const JobKey& job, const JobRecordsFolder& folder) {
  std::lock_guard lock(mutex_);
  const Kept* kept = shadow_.find(job);
  // An acknowledged record pruned by another agent since must not bring back an older state.
  if (!kept || folder.may_have_pruned_since(kept->acknowledgements, 0)) return std::nullopt;
  return kept->record;
}

// For the claim's holder: what this process had to keep itself; else the held file's record, or
// what the file reads now; where the folder holds none (its file deleted, say), what this process
// remembers of the job.
JobLedger::Found JobLedger::find(const JobKey& job) {
  Found found;
  {
    std::lock_guard lock(mutex_);
    if (const Kept* kept = records_.find(job)) return {kept->record, true, nullptr, nullptr};
    if (folder_chosen_ && !folder_) return {};
    if (auto it = claims_.find(job); it != claims_.end() && it->second.held && !it->second.given_up) {
      if (it->second.record) return {it->second.record, false, it->second.held.get(), nullptr};
      found.held = it->second.held.get();
    }
  }
  auto shared = found.held ? found.held->folder : folder();
  if (!shared) return {};
  if (!found.held) {
    found.record = shared->peek(job);
    found.folder = shared;
  }
  if (!found.record) {
    found.record = remembered(job, *shared);
    found.remembered = found.record.has_value();
  }
  return found;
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
  std::shared_ptr<JobRecordsFolder> shared;
  {
    std::lock_guard lock(mutex_);
    if (auto it = claims_.find(job); it != claims_.end() && it->second.held && !it->second.given_up)
      held = it->second.held.get();
    if (!held) {
      shared = folder_;
      if (!shared) {
        records_.put(job, std::move(record));
        return;
      }
    } else if (folder_) {
      shadow_.put(job, record, folder_->acknowledgements());
    }
  }
  if (!held) return put_unheld(shared, job, std::move(record));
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

// A claim whose hold took no file of this folder: held while the records were kept alone, or a
// lock that failed. The record goes into the folder where its file is free, so that the other
// agents see it; else it is kept here.
void JobLedger::put_unheld(const std::shared_ptr<JobRecordsFolder>& shared, const JobKey& job,
                           JobRecord record) {
  auto locked = shared->lock(job);
  if (locked && *locked) {
    auto written = shared->write(**locked, record);
    const bool holds = written || !(*locked)->empty();
    shared->unlock(std::move(**locked), holds);
    if (written) {
      std::lock_guard lock(mutex_);
      if (folder_ == shared) {
        shadow_.put(job, std::move(record), shared->acknowledgements());
        records_.erase(job);
        return;
      }
    } else {
      check_folder(shared, job, written.error().described());
    }
  } else if (!locked && !locked.error().is_resource_shortage()) {
    check_folder(shared, job, locked.error().described());
  }
  std::lock_guard lock(mutex_);
  if (folder_) shadow_.put(job, record, folder_->acknowledgements());
  records_.put(job, std::move(record));
}

JobStanding JobLedger::standing(const JobKey& job, const std::string& fingerprint, const PullMark& pull,
                                PrintedJob* print) {
  const Found found = find(job);
  const auto& record = found.record;
  if (!record) return JobStanding::unknown;
  if (record->fingerprint != fingerprint) return JobStanding::other_job;
  // Written back, so that the other agents see it again.
  if (found.remembered) put(job, *record);
  if (record->unacknowledged) {
    if (!found.remembered) refresh(job, found);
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
    alone_since_.reset();
    alone_told_ = choosing_again_ = false;
    shared = std::move(folder_);
    folder_chosen_ = true;
  }
  if (shared) shared->remove_all();  // a pruning under way asks this ledger's mutex
  std::lock_guard lock(mutex_);
  folder_chosen_ = false;
}

}  // namespace qp
