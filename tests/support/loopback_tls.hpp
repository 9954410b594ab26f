#pragma once
// A self-signed certificate for 127.0.0.1, made for this run: the HTTP client trusts it instead of
// the system's certificates while it lives, so that in-process https servers can be reached.
#include <filesystem>
#include <string>

namespace qp::testing {

class LoopbackCertificate {
 public:
  LoopbackCertificate();
  ~LoopbackCertificate();
  LoopbackCertificate(const LoopbackCertificate&) = delete;
  LoopbackCertificate& operator=(const LoopbackCertificate&) = delete;

  // Empty when the certificate was made; else why not.
  const std::string& failure() const { return failure_; }
  std::string certificate() const { return (folder_ / "cert.pem").string(); }
  std::string key() const { return (folder_ / "key.pem").string(); }

 private:
  std::filesystem::path folder_;
  std::string failure_;
};

}  // namespace qp::testing
