#include "jobs/job_ledger.hpp"

#include <openssl/evp.h>

#include <memory>

namespace qp {

std::string job_fingerprint(const JobKey& job, std::string_view kind, std::string_view content,
                            const std::optional<std::string>& printer) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  // Each field with its length in front, so that no two field lists give one byte stream.
  auto field = [&](std::string_view text) {
    const std::string length = std::to_string(text.size()) + ":";
    EVP_DigestUpdate(context.get(), length.data(), length.size());
    EVP_DigestUpdate(context.get(), text.data(), text.size());
  };
  for (std::string_view text :
       {std::string_view(job.base_url), std::string_view(job.key), std::string_view(job.id), kind, content})
    field(text);
  if (printer)
    field(*printer);
  else
    EVP_DigestUpdate(context.get(), "-", 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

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

JobStanding JobLedger::standing(const JobKey& job, const std::string& fingerprint, std::uint64_t pull_mark,
                                PrintedJob* print) {
  std::lock_guard lock(mutex_);
  Record* record = records_.find(job);
  if (!record) return JobStanding::unknown;
  if (record->fingerprint != fingerprint) {
    records_.erase(job);
    return JobStanding::unknown;
  }
  if (record->unacknowledged) {
    if (print) *print = *record->unacknowledged;
    return JobStanding::unacknowledged;
  }
  return record->acknowledged_at > pull_mark ? JobStanding::acknowledged_since_pull : JobStanding::unknown;
}

void JobLedger::report_unanswered(const JobKey& job, const std::string& fingerprint, PrintedJob print) {
  std::lock_guard lock(mutex_);
  if (const Record* kept = records_.find(job);
      kept && kept->fingerprint == fingerprint && kept->unacknowledged)
    return;
  records_.put(job, {fingerprint, std::move(print), 0});
}

void JobLedger::report_acknowledged(const JobKey& job, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  records_.put(job, {fingerprint, std::nullopt, ++clock_});
}

void JobLedger::clear() {
  std::lock_guard lock(mutex_);
  claims_.clear();
  records_.clear();
}

}  // namespace qp
