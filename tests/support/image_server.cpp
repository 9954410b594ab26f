#include "support/image_server.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace qp::testing {

ImageServer::ImageServer(const std::function<void(httplib::Server&)>& routes)
    : server_(std::make_unique<httplib::Server>()) {
  routes(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no free port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls at most 500 times at 2 ms each, so the wait lasts about one second; tests then rarely
  // reach the port before it listens.
  for (int i = 0; i < 500 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

ImageServer::~ImageServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ImageServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace qp::testing
