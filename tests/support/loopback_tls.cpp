#include "support/loopback_tls.hpp"

#include <unistd.h>

#include "platform/http_client.hpp"
#include "platform/process.hpp"

namespace qp::testing {

LoopbackCertificate::LoopbackCertificate() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qp-tls-XXXXXX").string();
  folder_ = ::mkdtemp(pattern.data());
  auto made = platform::run_process(
      "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key(), "-out", certificate()});
  // A launch error and a nonzero exit are both kept in failure_, and then the client's trust
  // setting is left untouched.
  if (!made)
    failure_ = made.error();
  else if (made->exit_code != 0)
    failure_ = "openssl: " + made->standard_error;
  else
    platform::http_client_testing::set_trusted_certificates(certificate());
}

LoopbackCertificate::~LoopbackCertificate() {
  platform::http_client_testing::set_trusted_certificates("");
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace qp::testing
