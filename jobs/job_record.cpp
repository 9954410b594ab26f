/*
 * Turns job names and contents into SHA-256 hex fingerprints, reads the job clock and boot id from
 * the platform, and writes or reads a JobRecord as one newline-ended line of compact JSON. A
 * waiting record carries its print; an acknowledged one carries its time and boot instead.
 */
#include "jobs/job_record.hpp"

#include <openssl/evp.h>

#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/boot_clock.hpp"

namespace qp {
namespace {

// Each field with its length in front, so that no two field lists give one byte stream; an
// absent field is a mark that no length can start with.
std::string sha256_of_fields(std::initializer_list<std::optional<std::string_view>> fields) {
  // The context is freed on every return by its deleter.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  for (const auto& field : fields) {
    if (!field) {
      EVP_DigestUpdate(context.get(), "-", 1);
      continue;
    }
    // Fields "ab","c" hash as "2:ab1:c" while "a","bc" hash as "1:a2:bc", so they never collide;
    // the absent mark "-" cannot begin a decimal length.
    const std::string length = std::to_string(field->size()) + ":";
    EVP_DigestUpdate(context.get(), length.data(), length.size());
    EVP_DigestUpdate(context.get(), field->data(), field->size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Two lowercase hex digits per byte, high nibble first: SHA-256's 32 bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string job_fingerprint(const JobKey& job, std::string_view kind, std::string_view content,
                            const std::optional<std::string>& printer) {
  // An absent printer hashes as "-" and an empty printer name as "0:", so the two stay distinct
  // fingerprints.
  return sha256_of_fields({job.base_url, job.key, job.id, kind, content,
                           printer ? std::optional<std::string_view>(*printer) : std::nullopt});
}

std::string job_key_digest(const JobKey& job) { return sha256_of_fields({job.base_url, job.key, job.id}); }

std::uint64_t job_clock_now() { return platform::boot_clock_now(); }

const std::string& job_clock_boot() { return platform::boot_id(); }

std::string job_record_text(const JobRecord& record) {
  nlohmann::json line = {{"fingerprint", record.fingerprint}};
  if (record.unacknowledged) {
    line["printer"] = record.unacknowledged->printer;
    line["printed_at"] = record.unacknowledged->printed_at;
  } else {
    line["acknowledged_at"] = record.acknowledged_at;
    line["boot"] = record.boot;
  }
  // Invalid UTF-8 is replaced rather than thrown on; the trailing newline is what the parser needs
  // to see a whole line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<JobRecord> parse_job_record(std::string_view text) {
  const auto end = text.find('\n');
  // A line without its newline, such as a partial write, reads as no record.
  if (end == std::string_view::npos) return std::nullopt;
  const auto line = nlohmann::json::parse(text.substr(0, end), nullptr, false);
  if (!line.is_object()) return std::nullopt;
  auto string_member = [&](const char* name) -> std::optional<std::string> {
    auto it = line.find(name);
    if (it == line.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  JobRecord record;
  if (auto fingerprint = string_member("fingerprint"))
    record.fingerprint = *fingerprint;
  else
    return std::nullopt;
  auto printer = string_member("printer");
  auto printed_at = string_member("printed_at");
  // Both strings present make a waiting record; otherwise the acknowledged fields must all be
  // valid.
  if (printer && printed_at) {
    record.unacknowledged = PrintedJob{*printer, *printed_at};
    return record;
  }
  auto at = line.find("acknowledged_at");
  auto boot = string_member("boot");
  // A negative, fractional or textual time reads as no record.
  if (at == line.end() || !at->is_number_unsigned() || !boot) return std::nullopt;
  record.acknowledged_at = at->get<std::uint64_t>();
  record.boot = *boot;
  return record;
}

}  // namespace qp
