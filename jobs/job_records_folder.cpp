#include "jobs/job_records_folder.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "jobs/job_ledger.hpp"
#include "platform/known_folders.hpp"

namespace qp {
namespace {

constexpr std::string_view kSuffix = ".job";
// Neither ends with the suffix, so no listing of the records meets them.
const std::string kPrintedCount = "printed.count";
const std::string kAcknowledgedCount = "acknowledged.count";
const std::string kListing = "listing.state";
constexpr std::size_t kLongestRecord = 64 * 1024;  // far more than a printer name and two stamps
// The counts are started again from nought before their files grow large; every process then
// lists the folder once.
constexpr std::size_t kCountsRestartAt = std::size_t{1} << 20;
// More than the agents' processes that can be between a record's write and its count at once.
constexpr std::size_t kUncountedWrites = 16;

// Passes of one pruning at most: each is a listing, and the next release prunes again if need be.
constexpr int kMostPasses = 4;

std::function<void()>& listed_seam() {
  static std::function<void()> seam;
  return seam;
}

std::function<void(const std::string&)>& lock_seam() {
  static std::function<void(const std::string&)> seam;
  return seam;
}

}  // namespace

void JobRecordsFolder::set_listed_seam(std::function<void()> seam) { listed_seam() = std::move(seam); }

void JobRecordsFolder::set_lock_seam(std::function<void(const std::string&)> seam) {
  lock_seam() = std::move(seam);
}

std::expected<std::unique_ptr<JobRecordsFolder>, std::string> JobRecordsFolder::open(
    const std::filesystem::path& folder) {
  // The folders above the last two are the system's (the runtime or temporary folder).
  auto opened = platform::PrivateFolder::open(folder, 2);
  if (!opened) return std::unexpected(opened.error());
  auto printed = opened->count(kPrintedCount);
  if (!printed) return std::unexpected(printed.error().described());
  auto acknowledged = opened->count(kAcknowledgedCount);
  if (!acknowledged) return std::unexpected(acknowledged.error().described());
  // Past a limit, a tenth goes at once. A process lists the folder when the records written since
  // its own last listing may have taken a kind past its limit: alone, once per hundred new records
  // of a kind at its bound; beside other agents, whose prunings it does not see, more often.
  auto made = std::make_unique<JobRecordsFolder>(std::move(*opened), std::move(*printed),
                                                 std::move(*acknowledged), REMEMBERED_JOBS_LIMIT,
                                                 REMEMBERED_JOBS_LIMIT - REMEMBERED_JOBS_LIMIT / 10);
  made->prune({});  // what the folder holds, as other processes left it
  return made;
}

std::expected<JobRecordsFolder::Chosen, std::string> JobRecordsFolder::open_for_this_user() {
  std::string refusal;
  if (auto runtime = platform::user_runtime_folder()) {
    auto folder = open(*runtime / "quorlemint-printer" / "jobs");
    if (folder) return Chosen{std::move(*folder), {}};
    refusal = folder.error();
  }
  auto folder = open(platform::users_own_temporary_folder("quorlemint-printer") / "jobs");
  if (!folder) return std::unexpected(refusal.empty() ? folder.error() : refusal + "; " + folder.error());
  return Chosen{std::move(*folder), refusal};
}

JobRecordsFolder::JobRecordsFolder(platform::PrivateFolder folder, platform::SharedCount printed,
                                   platform::SharedCount acknowledged, std::size_t limit,
                                   std::size_t low_water)
    : folder_(std::move(folder)),
      printed_(std::move(printed)),
      acknowledged_(std::move(acknowledged)),
      limit_(limit),
      low_water_(low_water) {
  if (auto bytes = folder_.shared_bytes(kListing)) shared_listing_.emplace(std::move(*bytes));
}

std::uint64_t JobRecordsFolder::check_of(const SharedListing& listing) {
  std::uint64_t check = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t word :
       {listing.printed, listing.acknowledged, listing.waiting_left, listing.acknowledged_left})
    check = (check ^ word) * 0x100000001B3ull;
  return check;
}

// Under `counts_mutex_`, once a listing is done.
void JobRecordsFolder::share_listing() {
  if (!shared_listing_) return;
  SharedListing listing{listed_written_.printed, listed_written_.acknowledged, listed_waiting_,
                        listed_acknowledged_, 0};
  listing.check = check_of(listing);
  shared_listing_->write(&listing, sizeof listing);
}

std::string JobRecordsFolder::file_name(const JobKey& job) {
  return job_key_digest(job) + std::string(kSuffix);
}

std::optional<JobRecord> JobRecordsFolder::peek(const JobKey& job) const {
  auto line = folder_.read_line(file_name(job), kLongestRecord);
  if (!line) return std::nullopt;
  return parse_job_record(*line);
}

void JobRecordsFolder::refresh(const JobKey& job) const { folder_.refresh(file_name(job)); }

std::expected<std::optional<platform::LockedFile>, platform::FileError> JobRecordsFolder::lock(
    const JobKey& job) {
  const std::string name = file_name(job);
  if (lock_seam()) lock_seam()(name);
  return folder_.lock(name, true);
}

std::optional<JobRecord> JobRecordsFolder::read(const platform::LockedFile& file) {
  return parse_job_record(file.read_line(kLongestRecord));
}

std::expected<void, platform::FileError> JobRecordsFolder::write(platform::LockedFile& file,
                                                                 const JobRecord& record) {
  auto written = file.write(job_record_text(record));
  if (!written) return written;
  (record.unacknowledged ? printed_ : acknowledged_).add_one();
  std::lock_guard lock(counts_mutex_);
  ++(record.unacknowledged ? own_since_listing_.printed : own_since_listing_.acknowledged);
  return written;
}

void JobRecordsFolder::unlock(platform::LockedFile file, bool holds_record) {
  if (!holds_record) file.remove();
}

void JobRecordsFolder::remove_all() {
  std::lock_guard pruning(pruning_);
  std::lock_guard counts(counts_mutex_);
  if (auto files = folder_.oldest_first(kSuffix))
    for (const auto& file : *files)
      if (auto locked = folder_.lock(file.name, false); locked && *locked) (*locked)->remove();
  printed_.set(0);
  acknowledged_.set(0);
  listed_written_ = {};
  listed_waiting_ = listed_acknowledged_ = 0;
  own_since_listing_ = {};
  share_listing();
  kinds_.clear();
}

JobRecordsFolder::Counts JobRecordsFolder::written() const {
  return {printed_.value(), acknowledged_.value()};
}

// Every acknowledged record was a waiting one first, so what the writes since the last listing
// can have made of each kind is known without listing again.
bool JobRecordsFolder::due() {
  const Counts now = written();
  {
    std::lock_guard lock(counts_mutex_);
    if (!past_limit(now)) return false;
  }
  // Only then is another process's newer listing looked for: it may stand for ours. What this
  // process wrote since is in the shared counts of writes.
  SharedListing shared{};
  const bool read =
      shared_listing_ && shared_listing_->read(&shared, sizeof shared) && shared.check == check_of(shared);
  std::lock_guard lock(counts_mutex_);
  if (read && shared.printed <= now.printed && shared.acknowledged <= now.acknowledged &&
      shared.printed >= listed_written_.printed && shared.acknowledged >= listed_written_.acknowledged &&
      (shared.printed > listed_written_.printed || shared.acknowledged > listed_written_.acknowledged)) {
    listed_written_ = {shared.printed, shared.acknowledged};
    listed_waiting_ = shared.waiting_left;
    listed_acknowledged_ = shared.acknowledged_left;
    own_since_listing_ = {};
  }
  return past_limit(now);
}

// Under `counts_mutex_`.
bool JobRecordsFolder::past_limit(const Counts& now) const {
  if (now.printed < listed_written_.printed || now.acknowledged < listed_written_.acknowledged)
    return true;  // started again by another process
  const std::size_t printed = std::max(now.printed - listed_written_.printed, own_since_listing_.printed);
  const std::size_t acknowledged =
      std::max(now.acknowledged - listed_written_.acknowledged, own_since_listing_.acknowledged);
  return listed_acknowledged_ + acknowledged > limit_ || listed_waiting_ + printed > limit_ + acknowledged;
}

bool JobRecordsFolder::may_have_pruned_since(std::size_t counted, std::size_t own) const {
  const std::size_t now = acknowledged_.value();
  if (now < counted) return true;
  const std::size_t since = now - counted;
  // A few records may be written but not counted yet.
  return since > own && since + kUncountedWrites >= low_water_;
}

JobRecordsFolder::Kind JobRecordsFolder::kind_of(std::string_view text) {
  if (text.empty()) return Kind::none;
  const auto record = parse_job_record(text);
  if (!record) return Kind::unreadable;
  return record->unacknowledged ? Kind::waiting : Kind::acknowledged;
}

JobRecordsFolder::Kind JobRecordsFolder::kind_of(const platform::FileAge& file,
                                                 std::unordered_map<std::string, Seen>& seen) const {
  if (auto it = kinds_.find(file.name); it != kinds_.end() && it->second.inode == file.inode &&
                                        it->second.size == file.size &&
                                        it->second.modified == file.modified) {
    seen.insert(*it);
    return it->second.kind;
  }
  // Read without the lock, as a hint: a file is removed only once its lock shows the same.
  Kind kind = Kind::none;
  if (file.size > 0) kind = kind_of(folder_.read_line(file.name, kLongestRecord).value_or(""));
  seen[file.name] = {file.inode, file.size, file.modified, kind};
  return kind;
}

namespace {

bool same_age(const platform::FileAge& now, const platform::FileAge& listed) {
  return now.inode == listed.inode && now.size == listed.size && now.modified == listed.modified;
}

}  // namespace

bool JobRecordsFolder::remove_if_unchanged(const platform::FileAge& file) {
  auto locked = folder_.lock(file.name, false);
  if (!locked || !*locked || !same_age((*locked)->age(), file)) return false;
  (*locked)->remove();
  kinds_.erase(file.name);
  return true;
}

// A file is counted only under a lock of its own: what another process answered, printed again or
// refreshed since the listing is not what the listing read, and one that it holds is in flight. The
// lock is a shared one, which another pruner's at the same moment does not keep off.
JobRecordsFolder::Left JobRecordsFolder::bring_within_bound(
    const std::vector<const platform::FileAge*>& listed, const std::set<std::string>& claimed) {
  if (listed.size() <= limit_) return {listed.size(), listed.size()};
  std::vector<const platform::FileAge*> counted;
  counted.reserve(listed.size());
  for (const auto* file : listed)
    if (auto now = folder_.age_when_free(file->name); now && same_age(*now, *file)) counted.push_back(file);
  std::size_t removed = 0;
  if (counted.size() > limit_)
    for (std::size_t i = 0; i + low_water_ < counted.size(); ++i)
      if (!claimed.contains(counted[i]->name)) removed += remove_if_unchanged(*counted[i]);
  return {counted.size() - removed, listed.size() - removed};
}

// A record goes only under its lock, so whoever holds a job keeps its record, and only when the
// files counted under their locks show `low_water_` younger ones of its kind: another process
// pruning from another listing at the same moment picks the same oldest ones, never more.
void JobRecordsFolder::prune(const Claimed& claimed) {
  std::unique_lock pruning(pruning_, std::try_to_lock);
  if (!pruning) return;  // this process is pruning already
  for (int pass = 0; pass < kMostPasses && prune_once(claimed); ++pass) {
  }
}

// The claimed names are asked once, before the listing: a file claimed later is still never
// removed while its holder has it, as it goes only under its own lock and only while unchanged, and
// until a claim holds its file the claim has read nothing from it that it keeps.
bool JobRecordsFolder::prune_once(const Claimed& asked) {
  Counts before, own_before;
  {
    std::lock_guard lock(counts_mutex_);
    before = written();  // before the listing: a write meanwhile is counted twice, never missed
    own_before = own_since_listing_;
  }
  const std::set<std::string> claimed = asked ? asked() : std::set<std::string>{};
  const auto listing = folder_.oldest_first(kSuffix);
  if (!listing) return false;  // tried again at the next release
  std::vector<const platform::FileAge*> acknowledged, waiting, neither;
  std::unordered_map<std::string, Seen> seen;
  seen.reserve(listing->size());
  for (const auto& file : *listing) {
    if (claimed.contains(file.name)) continue;
    switch (kind_of(file, seen)) {
      case Kind::acknowledged:
        acknowledged.push_back(&file);
        break;
      case Kind::waiting:
      case Kind::unreadable:
        waiting.push_back(&file);
        break;
      case Kind::none:
        neither.push_back(&file);
        break;
    }
  }
  kinds_.swap(seen);  // files no longer listed are forgotten
  if (listed_seam()) listed_seam()();

  const Left acknowledged_left = bring_within_bound(acknowledged, claimed);
  const Left waiting_left = bring_within_bound(waiting, claimed);
  // What holds no record and nobody holds was left by a process that ended while printing.
  for (const auto* file : neither)
    if (!claimed.contains(file->name)) remove_if_unchanged(*file);

  const Counts now = written();
  std::lock_guard lock(counts_mutex_);
  listed_written_ = before;
  // What is in flight or changed is left out of a count only where it may stay so for long: an
  // acknowledged record is held for the moment after its writing, a waiting one for a print and
  // its report, and counting those would list the folder again at every release meanwhile.
  listed_acknowledged_ = acknowledged_left.listed;
  listed_waiting_ = waiting_left.counted;
  own_since_listing_.printed -= std::min(own_since_listing_.printed, own_before.printed);
  own_since_listing_.acknowledged -= std::min(own_since_listing_.acknowledged, own_before.acknowledged);
  if (before.printed > kCountsRestartAt || before.acknowledged > kCountsRestartAt) {
    printed_.set(0);
    acknowledged_.set(0);
    listed_written_ = {};
    share_listing();
    return false;
  }
  share_listing();
  // Again at once only when the writes during this pass alone may have taken a kind past its limit
  // from what it counted: what it left uncounted as in flight waits for the next release.
  if (now.printed < before.printed || now.acknowledged < before.acknowledged) return false;
  const std::size_t printed_since = std::max(now.printed - before.printed, own_since_listing_.printed);
  const std::size_t acknowledged_since =
      std::max(now.acknowledged - before.acknowledged, own_since_listing_.acknowledged);
  return acknowledged_left.counted + acknowledged_since > limit_ ||
         waiting_left.counted + printed_since > limit_ + acknowledged_since;
}

}  // namespace qp
