#pragma once
// An HTTP server on 127.0.0.1 (a free port) inside the test process, for image downloads.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace qp::testing {

class ImageServer {
 public:
  // `routes` registers the handlers before the server starts listening.
  explicit ImageServer(const std::function<void(httplib::Server&)>& routes);
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  std::string url(std::string_view path) const;
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace qp::testing
