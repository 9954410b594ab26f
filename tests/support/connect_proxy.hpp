#pragma once
// An HTTP proxy on 127.0.0.1 that serves CONNECT only, as the proxy in front of a shop's network
// does for https: it refuses the tunnel, or opens it and then relays it to the asked port on
// 127.0.0.1 or hangs up at once. Records the target of every CONNECT.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qp::testing {

class ConnectProxy {
 public:
  enum class Tunnel { relayed, hung_up };

  // `status` answers every CONNECT: 2xx opens the tunnel, anything else refuses it.
  explicit ConnectProxy(Tunnel tunnel, int status = 200);
  // The n-th connection's tunnel goes the n-th way; the last way holds for the later ones.
  explicit ConnectProxy(std::vector<Tunnel> tunnels, int status = 200);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The authority of each CONNECT, in arrival order.
  std::vector<std::string> targets() const;

 private:
  void serve(int connection, Tunnel tunnel);

  std::vector<Tunnel> tunnels_;
  int status_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> targets_;
};

// While it lives, https requests of this process go through `proxy_url`, named the way a shop's
// environment names it; the variables that would bypass or override it are set aside.
class ScopedHttpsProxy {
 public:
  explicit ScopedHttpsProxy(const std::string& proxy_url);
  ~ScopedHttpsProxy();
  ScopedHttpsProxy(const ScopedHttpsProxy&) = delete;
  ScopedHttpsProxy& operator=(const ScopedHttpsProxy&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qp::testing
