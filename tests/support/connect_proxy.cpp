#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/http_client.hpp"

namespace qp::testing {
namespace {

using namespace std::chrono_literals;

// Waits for `fd` to be readable in short steps, so that a stopping proxy is never held up.
bool readable(int fd, const std::atomic<bool>& stopping) {
  // A poll timeout just repeats the wait; poll errors and stopping give false. POLLHUP also counts
  // as readable, so a closed peer makes the caller's recv return 0.
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready > 0) return true;
    if (ready < 0) return false;
  }
  return false;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; any send of zero
// or less gives false with the rest unsent.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Hangs up the way a proxy does: our side ends first, the client's bytes are read until it
// closes too, so that what was sent arrives and is not lost to a reset.
void hang_up(int fd, const std::atomic<bool>& stopping) {
  ::shutdown(fd, SHUT_WR);
  // Bounds the drain: a client that neither sends nor closes holds this thread at most 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline && readable(fd, stopping))
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  ::close(fd);
}

// Answers a connected socket, or -1 when either socket or connect fails.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies bytes both ways until either side closes.
void relay(int client, int server, const std::atomic<bool>& stopping) {
  char buffer[16384];
  while (!stopping) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    const int ready = ::poll(p, 2, 50);
    if (ready < 0) break;
    if (ready == 0) continue;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and ends the relay; the
      // inner loop stops at the first side that fails.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      open = n > 0 && send_all(p[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (!open) break;
  }
  ::close(server);
  ::close(client);
}

// A full response that closes the connection; the phrase comes from platform::reason_phrase and
// the body is "proxy refused: " plus it, with Content-Length its size. Only 407 gets a
// Proxy-Authenticate header.
std::string refusal(int status) {
  const std::string phrase(platform::reason_phrase(status));
  const std::string body = "proxy refused: " + phrase;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n";
  if (status == 407) head += "Proxy-Authenticate: Basic realm=\"shop\"\r\n";
  return head + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

ConnectProxy::ConnectProxy(Tunnel tunnel, int status) : ConnectProxy(std::vector{tunnel}, status) {}

ConnectProxy::ConnectProxy(std::vector<Tunnel> tunnels, int status)
    : tunnels_(std::move(tunnels)), status_(status) {
  // An empty list would leave the acceptor no mode to index by tunnels_.size() - 1.
  if (tunnels_.empty()) throw std::invalid_argument("the proxy needs a way for its tunnels");
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
  // below.
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the proxy could not listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (readable(listener_, stopping_)) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      // connections_ only grows until destruction, so its size is this connection's index. With
      // {hung_up, relayed}: connection 0 hangs up, 1 and all later ones relay.
      const Tunnel tunnel = tunnels_[std::min(connections_.size(), tunnels_.size() - 1)];
      connections_.emplace_back([this, connection, tunnel] { serve(connection, tunnel); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  // Set first so the acceptor's readable returns within 50 ms; the acceptor is joined before the
  // list is taken, so no thread is added after the swap.
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Joined outside the lock because serve takes mutex_ to record its target.
  for (auto& connection : connections) connection.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// A connection that closes, or a proxy that stops, before the blank line is closed without a
// recorded target.
void ConnectProxy::serve(int connection, Tunnel tunnel) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto n = readable(connection, stopping_) ? ::recv(connection, buffer, sizeof buffer, 0) : 0;
    if (n <= 0) {
      ::close(connection);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // Bytes after the CONNECT head already belong to the tunnel.
  const auto head_end = head.find("\r\n\r\n") + 4;
  const std::string early = head.substr(head_end);
  // "CONNECT 127.0.0.1:443 HTTP/1.1"
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  const bool is_connect = head.starts_with("CONNECT ") && second_space != std::string::npos;
  const std::string target = is_connect ? head.substr(first_space + 1, second_space - first_space - 1) : "";
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }

  int status = is_connect ? status_ : 405;
  int server = -1;
  // Only loopback targets are relayed: the tests never reach past this machine.
  if (status >= 200 && status <= 299 && tunnel == Tunnel::relayed) {
    const std::string host = "127.0.0.1:";
    // atoi reads the port after the prefix, 8443 in that example; any other host, or a refused
    // connect, turns the answer into 502.
    server = target.starts_with(host) ? connect_loopback(std::atoi(target.c_str() + host.size())) : -1;
    if (server < 0) status = 502;
  }
  if (status < 200 || status > 299) {
    send_all(connection, refusal(status));
    hang_up(connection, stopping_);
    return;
  }
  send_all(connection, "HTTP/1.1 200 Connection established\r\n\r\n");
  // The client sees a tunnel open and then close before any bytes pass through it.
  if (tunnel == Tunnel::hung_up) {
    hang_up(connection, stopping_);
    return;
  }
  // Forwarding the early bytes first keeps their order ahead of anything relay copies.
  if (!send_all(server, early)) {
    ::close(server);
    ::close(connection);
    return;
  }
  relay(connection, server, stopping_);
}

// Each of the three variables is saved with its value or its absence and then unset, so no
// no_proxy entry can bypass the proxy.
ScopedHttpsProxy::ScopedHttpsProxy(const std::string& proxy_url) {
  for (const char* name : {"https_proxy", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("https_proxy", proxy_url.c_str(), 1);
}

ScopedHttpsProxy::~ScopedHttpsProxy() {
  // Puts back each saved value, or unsets a variable that was absent before.
  for (const auto& [name, value] : saved_)
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
}

}  // namespace qp::testing
