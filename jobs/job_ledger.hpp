#pragma once
// What the agent knows of back-end jobs across polls: which poll is printing a job right now,
// which printed jobs still wait for their done report to be acknowledged, and when a report was
// acknowledged. Claims and records hold across the agent's processes of one user on one machine
// (jobs/job_records_folder.hpp); where that folder cannot be used they hold within this process.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "jobs/job_record.hpp"
#include "platform/private_folder.hpp"

namespace qp {

class JobRecordsFolder;

// How many printed jobs are remembered of each kind (acknowledged, and waiting for their report);
// past it, the oldest of that kind are forgotten first.
inline constexpr std::size_t REMEMBERED_JOBS_LIMIT = 1000;
// A folder given up is chosen again at the first poll this long after: whoever removed or replaced
// it has had time to finish, and with the page's 3 s polls that is the next poll but one.
inline constexpr std::chrono::milliseconds JOB_RECORDS_CHOOSE_AGAIN_AFTER{3000};

// Why a job is not held now, so it waits for a later hand-out.
struct HoldBack {
  std::string cause;
  // The records folder was given up a moment ago and is to be chosen again: a job this agent does
  // not know waits for that, so that it never prints beside another agent that printed it.
  bool until_shared = false;
};

enum class JobStanding {
  unknown,                 // to be printed
  other_job,               // to be printed: the record is of other content, a job gone
  unacknowledged,          // printed; its done report has not been answered with 2xx
  acknowledged_since_pull  // printed and acknowledged after the pull that handed it out
};

class JobLedger {
 public:
  static JobLedger& instance();
  ~JobLedger();

  // A pull's place in time, taken before it is sent: a report acknowledged later than this was
  // still pending when the back end answered that pull.
  struct PullMark {
    std::uint64_t at = 0;          // on the job clock
    std::size_t acknowledged = 0;  // acknowledged records written until then
    bool shared = false;           // counted in the shared folder, else in this process
  };
  PullMark mark_pull();
  // True when a job that the pull handed out and that is not known now may have been printed and
  // acknowledged by another poll since, and its record pruned already (the pull is older than the
  // acknowledgements remembered). The poll acknowledged `own` reports itself since its pull.
  bool pull_outlived(const PullMark& pull, std::size_t own);

  // Only one poll of this process handles a job at a time; a poll may claim its own job again.
  bool claim(const JobKey& job, const void* poll);
  // For the claim's holder, right before the job prints or is reported: the job held against the
  // agent's other processes until the claim is released or let go. Never waits: false when
  // another process holds it; why not when it cannot be held now (out of file handles, say, or the
  // folder about to be chosen again), so the job is to wait for a later hand-out.
  std::expected<bool, HoldBack> hold(const JobKey& job, const void* poll);
  // Stops holding the job against the other processes; the claim stays.
  void let_go(const JobKey& job, const void* poll);
  void release(const JobKey& job, const void* poll);

  // For the claim's holder. Until the job is held, what another process is doing may change it.
  // A print still waiting for its report is made the youngest record, as its job is still handed out.
  JobStanding standing(const JobKey& job, const std::string& fingerprint, const PullMark& pull,
                       PrintedJob* print = nullptr);
  // For the holder: kept before the done report goes out, in place of a record of other content;
  // of one job's prints, the first is kept.
  void record_printed(const JobKey& job, const std::string& fingerprint, PrintedJob print);
  void report_acknowledged(const JobKey& job, const std::string& fingerprint);

  // For tests, before any poll runs: forgets this process's records and chooses the shared folder
  // again from the environment. Waits up to `wait` for the polls' claims to go, then throws
  // std::logic_error: a held file is never destroyed under its holder.
  void clear(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // For tests, set while no poll runs: called once a hold has read its job's file, before the file
  // is taken for the claim.
  static void set_held_seam(std::function<void(const JobKey& job)> seam);
  // For tests, set while no poll runs: called when the folder is chosen again, after each pass that
  // put records back into it, before the records kept here are looked at again.
  static void set_put_back_seam(std::function<void()> seam);
  // For tests: how long after a give-up the folder is chosen again (JOB_RECORDS_CHOOSE_AGAIN_AFTER).
  static void set_choose_again_after(std::chrono::milliseconds after);

 private:
  // A job's file held for its claim, and the folder that the file belongs to.
  struct Held {
    std::shared_ptr<JobRecordsFolder> folder;  // outlives the file, which borrows its descriptor
    platform::LockedFile file;
  };
  // Only a claim's holder does file work on its held file, and always outside `mutex_`; the rest of
  // a claim changes under `mutex_`.
  struct Claim {
    const void* poll;
    int count;
    std::string file;  // its record's name in the shared folder
    std::unique_ptr<Held> held;
    std::optional<JobRecord> record;  // the file's, as read once held: only its holder writes it
    bool given_up = false;            // the held file's folder was given up: its record is kept here
  };
  // What a holder's look-up found, and where.
  struct Found {
    std::optional<JobRecord> record;
    bool kept_here = false;
    Held* held = nullptr;
    std::shared_ptr<JobRecordsFolder> folder;  // read from the folder, without the lock
    bool remembered = false;  // the folder holds none: what this process remembers of the job
  };

  // A record kept in this process, with the shared folder's count of acknowledgements when it was
  // kept there: a record of the folder's gone since fewer than its low water of them is not pruned.
  struct Kept {
    JobRecord record;
    std::size_t acknowledgements = 0;
  };
  // Records kept in this process: each kind bounded on its own, and past its bound the oldest of
  // that kind goes.
  class Bounded {
   public:
    const Kept* find(const JobKey& job) const {
      auto it = index_.find(job);
      return it == index_.end() ? nullptr : &it->second.second->second;
    }
    void put(const JobKey& job, JobRecord record, std::size_t acknowledgements = 0) {
      erase(job);
      const bool waiting = record.unacknowledged.has_value();
      auto& order = of_kind(waiting);
      index_.emplace(
          job, std::pair{waiting, order.insert(order.end(), {job, {std::move(record), acknowledgements}})});
      if (order.size() > REMEMBERED_JOBS_LIMIT) erase(JobKey(order.front().first));
    }
    // Each of `newer`'s records, oldest first, in place of what is kept here of its job.
    void put_all(const Bounded& newer) {
      newer.each(
          [this](const JobKey& job, const Kept& kept) { put(job, kept.record, kept.acknowledgements); });
    }
    // Oldest first, the acknowledged ones before the waiting ones.
    template <class Visit>
    void each(Visit visit) const {
      for (const Order* order : {&acknowledged_, &unacknowledged_})
        for (const auto& [job, kept] : *order) visit(job, kept);
    }
    // Makes the record the youngest of its kind; false when there is none.
    bool touch(const JobKey& job) {
      auto it = index_.find(job);
      if (it == index_.end()) return false;
      auto& order = of_kind(it->second.first);
      order.splice(order.end(), order, it->second.second);
      return true;
    }
    void erase(const JobKey& job) {
      if (auto it = index_.find(job); it != index_.end()) {
        of_kind(it->second.first).erase(it->second.second);
        index_.erase(it);
      }
    }
    void clear() {
      index_.clear();
      acknowledged_.clear();
      unacknowledged_.clear();
    }

   private:
    using Order = std::list<std::pair<JobKey, Kept>>;
    Order& of_kind(bool waiting) { return waiting ? unacknowledged_ : acknowledged_; }
    Order acknowledged_, unacknowledged_;
    // By kind (true: waiting) and place: a move keeps both valid.
    std::map<JobKey, std::pair<bool, Order::iterator>> index_;
  };

  JobLedger();
  // The shared folder, chosen at the first call; null where it cannot be used. Never called with
  // `mutex_` held: choosing it is file work.
  std::shared_ptr<JobRecordsFolder> folder();
  void give_up_folder(const std::shared_ptr<JobRecordsFolder>& folder, const std::string& why);
  // At a poll's start, a while after a give-up: the folder chosen again, and what this process
  // kept alone meanwhile put into it.
  void choose_again_if_due();
  // Writes `kept` into the folder where it holds nothing newer of the job; what the folder holds
  // of the job then, or `kept` where the file could not be taken.
  JobRecord put_back(JobRecordsFolder& folder, const JobKey& job, const JobRecord& kept);
  // At a poll's start: a folder opened to others in place is made private again.
  void keep_private(JobRecordsFolder& folder);
  // Tells what choosing `folder` found: levels made private again, the runtime folder refused.
  static void tell_chosen(const JobRecordsFolder& folder, const std::string& runtime_refusal);
  // A job this process does not know waits while the folder is about to be chosen again.
  std::optional<HoldBack> wait_for_folder(const JobKey& job);
  // The record this process remembers of a job whose file holds none, where the folder's prunings
  // cannot have removed it since.
  std::optional<JobRecord> remembered(const JobKey& job, const JobRecordsFolder& folder);
  // For a claim that holds no file of the folder: the record written under a lock of its own.
  void put_unheld(const std::shared_ptr<JobRecordsFolder>& folder, const JobKey& job, JobRecord record);
  // After a failed step in `folder`: the folder given up when it can no longer be used.
  void check_folder(const std::shared_ptr<JobRecordsFolder>& folder, const JobKey& job,
                    const std::string& cause);
  void tell_once(const JobKey& job, const std::string& line);
  Found find(const JobKey& job);
  void refresh(const JobKey& job, const Found& found);
  void put(const JobKey& job, JobRecord record);
  // Under `mutex_`: the claim's held file, for its holder to let go of outside.
  struct Taken {
    std::unique_ptr<Held> held;
    bool holds_record = false, given_up = false;
  };
  static Taken take_held(Claim& claim);
  static void unlock(Taken taken);

  std::mutex choosing_;  // held while the folder is chosen, and by `clear()` until it is emptied
  std::mutex mutex_;     // no file call runs while it is held
  std::condition_variable unclaimed_;  // told when the last claim goes
  std::map<JobKey, Claim> claims_;
  std::set<std::string> claimed_files_;  // the claims' file names, for a pruning that runs meanwhile
  Bounded records_;
  // While the folder is shared: the records as this process last wrote them or read them under its
  // holds, bounded like the folder's, so that a give-up leaves this process knowing its own prints.
  Bounded shadow_;
  std::set<JobKey> told_;              // jobs whose record trouble the log has told
  std::size_t acknowledged_here_ = 0;  // acknowledged records this process wrote
  bool folder_chosen_ = false;
  // While the records are kept alone: since when, to choose the folder again; whether a choice
  // that failed was told, and whether the first choice since a give-up is still to come.
  std::optional<std::chrono::steady_clock::time_point> alone_since_;
  bool alone_told_ = false;
  bool choosing_again_ = false;
  // Shared with a pruning under way and with the files held in it.
  std::shared_ptr<JobRecordsFolder> folder_;
};

}  // namespace qp
