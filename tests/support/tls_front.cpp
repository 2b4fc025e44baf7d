#include "support/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::test {

struct TlsFront::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  int backend_port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> connections;

  ~Impl() {
    stop = true;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(connections);
    }
    for (auto& t : threads) t.join();
    if (listen_fd >= 0) ::close(listen_fd);
    if (ctx) SSL_CTX_free(ctx);
  }

  void relay(int client) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    int backend = -1;
    if (SSL_accept(ssl) == 1) {
      backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(backend_port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char buf[16384];
        while (!stop) {
          pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
          if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 50) <= 0) continue;
          if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0 || ::send(backend, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(backend, buf, sizeof buf, 0);
            if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
          }
        }
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    if (backend >= 0) ::close(backend);
    ::close(client);
  }
};

TlsFront::TlsFront() : impl_(std::make_unique<Impl>()) {}
TlsFront::~TlsFront() = default;
int TlsFront::port() const { return impl_->port; }

std::expected<std::unique_ptr<TlsFront>, std::string> TlsFront::start(int backend_port, const std::string& cert_file,
                                                                      const std::string& key_file) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that hangs up
  // (a client refusing the certificate) must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TlsFront> front(new TlsFront());
  Impl& m = *front->impl_;
  m.backend_port = backend_port;
  m.ctx = SSL_CTX_new(TLS_server_method());
  if (!m.ctx || SSL_CTX_use_certificate_chain_file(m.ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(m.ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return std::unexpected("cannot load the certificate or key");
  m.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (m.listen_fd < 0 || ::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m.listen_fd, 64) != 0 || ::getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected("cannot listen");
  m.port = ntohs(addr.sin_port);
  m.acceptor = std::thread([impl = &m] {
    while (!impl->stop) {
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (impl->stop) return;
        continue;
      }
      std::lock_guard lock(impl->mutex);
      impl->connections.emplace_back([impl, fd] { impl->relay(fd); });
    }
  });
  return front;
}

}  // namespace orv::test
