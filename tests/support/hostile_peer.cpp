/*
 * Runs a loopback HTTP server that answers badly in a chosen way, for testing how clients cope.
 * One thread accepts on two ports, the peer's own and the landing of its redirect, and gives each
 * connection a worker thread that serves a single request. Workers take a copy of the options and
 * read the mode from an atomic, so both can be changed while the server runs. The long waits also
 * watch a pipe that stop() writes to, which lets the destructor join the threads. A second class
 * puts a TLS front before the same server.
 */
#include "support/hostile_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "support/tls_fixture.hpp"
#include "support/tls_front.hpp"

namespace orv::test {
namespace {

// Both all_hostile_modes() and hostile_mode_name() read this table, so a mode left out of it is
// missing from the list and named "unknown". Its behavior needs a case of its own in serve().
constexpr std::pair<HostileMode, std::string_view> kModeNames[] = {
    {HostileMode::kNeverAnswers, "never_answers"},
    {HostileMode::kSlowHead, "slow_head"},
    {HostileMode::kSlowBody, "slow_body"},
    {HostileMode::kEndlessHead, "endless_head"},
    {HostileMode::kInformationalOnly, "informational_only"},
    {HostileMode::kEndlessBody, "endless_body"},
    {HostileMode::kNoLineFeed, "no_line_feed"},
    {HostileMode::kBodyPastCap, "body_past_cap"},
    {HostileMode::kNulAfterJson, "nul_after_json"},
    {HostileMode::kLeadingBom, "leading_bom"},
    {HostileMode::kHeaderCr, "header_cr"},
    {HostileMode::kHeaderLf, "header_lf"},
    {HostileMode::kHeaderNul, "header_nul"},
    {HostileMode::kRedirectElsewhere, "redirect_elsewhere"},
    {HostileMode::kGzipBomb, "gzip_bomb"},
    {HostileMode::kCloseMidBody, "close_mid_body"},
};

// Raw deflate of `data` ending in a full flush (byte-aligned, history reset),
// or the final block with `finish`.
std::string deflate_part(std::string_view data, bool finish) {
  // The negative window size asks zlib for raw deflate with no header or trailer; gzip_bomb()
  // writes those itself.
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1u << 16];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // A full output buffer means deflate may hold more, so the loop goes on until room is left
    // over. With Z_FINISH it also waits for Z_STREAM_END, which marks the final block as written.
    rc = deflate(&z, finish ? Z_FINISH : Z_FULL_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || (finish && rc != Z_STREAM_END));
  deflateEnd(&z);
  return out;
}

// The gzip form of `prefix` and blanks up to `inflated` bytes: a bomb of a few
// hundred KiB on the wire. A flushed block of blanks does not depend on what
// came before it, so one compressed MiB is repeated instead of compressing
// every MiB; made once per size.
const std::string& gzip_bomb(const std::string& prefix, std::uint64_t inflated) {
  // The lock is held while compressing, so two threads that want the same bomb build it once.
  // Entries are never erased and a std::map does not move them, so the returned reference stays
  // good after the lock is released.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::uint64_t>, std::string> made;
  std::lock_guard lock(mutex);
  auto key = std::make_pair(prefix, inflated);
  if (auto it = made.find(key); it != made.end()) return it->second;
  const std::string block(1u << 20, ' ');
  // A prefix of 10 bytes and 3 MiB inflated give 3145718 blanks: 2 whole blocks and a rest of
  // 1048566. A prefix that already fills the size gets no blanks.
  const std::uint64_t blanks = inflated > prefix.size() ? inflated - prefix.size() : 0;
  const std::uint64_t whole = blanks / block.size();
  const std::size_t rest = static_cast<std::size_t>(blanks % block.size());
  // The fixed ten-byte gzip header. Its length is passed because the literal holds NUL bytes, at
  // which the string would otherwise end.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  out += deflate_part(prefix, false);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  const std::string packed = deflate_part(block, false);
  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  for (std::uint64_t i = 0; i < whole; ++i) {
    out += packed;
    // The checksum covers the inflated bytes. crc32_combine() works it out from the checksums of
    // the two parts and the length of the second, so the repeated block is hashed only once.
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
  }
  // Needed even when rest is 0: this call writes the final block, without which the deflate stream
  // has no end.
  out += deflate_part(std::string_view(block).substr(0, rest), true);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(rest)),
                      static_cast<z_off_t>(rest));
  // The gzip trailer holds the checksum and then the inflated size modulo 2^32, both lowest byte
  // first. The cast does the modulo: 5 GiB is stored as 1 GiB.
  const std::uint32_t size = static_cast<std::uint32_t>(inflated);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return made.emplace(key, std::move(out)).first->second;
}

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at 0, so the kernel picks a free one and getsockname() below reads it back.
  // This lets several peers run at once without agreeing on ports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

const std::vector<HostileMode>& all_hostile_modes() {
  static const std::vector<HostileMode> modes = [] {
    std::vector<HostileMode> v;
    for (const auto& [mode, name] : kModeNames) v.push_back(mode);
    return v;
  }();
  return modes;
}

std::string_view hostile_mode_name(HostileMode mode) {
  for (const auto& [m, name] : kModeNames)
    if (m == mode) return name;
  return "unknown";
}

// options_mutex guards options_ alone, and mutex guards the vectors of targets, heads, descriptors
// and workers. The listening descriptors, the ports and the pipe are set before the acceptor
// starts and stay unchanged until its threads are joined, so they are read without a lock.
struct HostilePeer::Impl {
  mutable std::mutex options_mutex;
  HostileOptions options_;  // under options_mutex; each connection takes a copy
  int listen_fd = -1;
  int redirect_fd = -1;
  int port = 0;
  int redirect_port = 0;
  // The byte that stop() writes is never read back, so the read end stays readable and wakes every
  // thread that polls it, not just the first.
  int wake[2] = {-1, -1};  // readable once stopping
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> redirected{0};
  // Counts the bytes the kernel took for sending, which may be more than the client has read.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::size_t> running{0};
  std::atomic<int> mode{0};  // a HostileMode, or -1: answer well
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> landed;  // targets the redirect's landing received
  std::vector<std::string> landed_heads;  // and the whole heads of those requests
  // A worker erases its descriptor and closes it under one hold of the mutex. Otherwise stop()
  // could shut down a number that the system had already given to something else.
  std::vector<int> open_fds;
  std::vector<std::thread> workers;
  std::thread acceptor;

  // Returns a copy, so that a slow reply neither holds the lock nor sees its options change
  // halfway.
  HostileOptions current_options() const {
    std::lock_guard lock(options_mutex);
    return options_;
  }

  // Waits up to `ms` (or for ever, -1) for `events` on fd; false once stopping
  // or when the wait failed.
  bool wait_for(int fd, short events, int ms) {
    pollfd p[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
    while (!stopping) {
      int r = ::poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      // The pipe is tested before fd, so stopping wins even when fd is ready too.
      if (r < 0 || p[1].revents != 0) return false;
      if (r == 0) return ms >= 0;  // the time passed
      // A hang-up or error counts as ready: the send or recv that follows then reports what
      // happened.
      return (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
    return false;
  }

  // Sleeps for the drip interval; false once stopping.
  bool pause(std::chrono::milliseconds ms) {
    pollfd p{wake[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(ms.count()));
    // Only a timeout counts as a full sleep. A byte in the pipe or a failed poll gives false, and
    // the caller ends its reply.
    return r == 0 && !stopping;
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // The socket itself is blocking; MSG_DONTWAIT moves the waiting into wait_for(), where
      // stop() can end it. MSG_NOSIGNAL turns a write to a closed connection into an error instead
      // of a SIGPIPE that would kill the process.
      ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        sent += static_cast<std::uint64_t>(w);
        data.remove_prefix(static_cast<std::size_t>(w));
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!wait_for(fd, POLLOUT, -1)) return false;
        continue;
      }
      return false;
    }
    // Once stopping, false is returned even though all was sent, so loops that send again and
    // again come to an end.
    return !stopping;
  }

  // Reads the request head and a Content-Length or chunked body; false when
  // the client went away first. Records the target in `into` and `target`,
  // and the whole head in `heads` when given.
  bool read_request(int fd, std::vector<std::string>& into, std::string* target = nullptr,
                    std::vector<std::string>* heads = nullptr) {
    std::string buf;
    char tmp[16384];
    std::size_t head_end;
    // Returns true without new bytes when the socket had nothing after all, so callers test their
    // condition again. A recv of 0 means the client closed, and gives false.
    auto more = [&] {
      if (!wait_for(fd, POLLIN, -1)) return false;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) buf.append(tmp, static_cast<std::size_t>(n));
      return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    };
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (buf.size() > (1u << 20) || !more()) return false;
    std::string head = buf.substr(0, head_end);
    // Header names have no fixed case. Lowering keeps the length, so a position found in lower is
    // also good in head.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. A
    // line without any space is recorded as an empty target.
    std::size_t sp1 = head.find(' ');
    std::size_t sp2 = head.find(' ', sp1 + 1);
    {
      std::lock_guard lock(mutex);
      into.push_back(sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1));
      if (target) *target = into.back();
      if (heads) heads->push_back(head);
    }
    buf.erase(0, head_end + 4);
    // The chunks are not decoded; reading stops once the closing zero chunk shows up. The second
    // test covers an empty body, where that chunk comes first and has no line end before it.
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      while (buf.find("\r\n0\r\n\r\n") == std::string::npos && buf.rfind("0\r\n\r\n", 0) != 0)
        if (!more()) return false;
    } else if (std::size_t at = lower.find("content-length:"); at != std::string::npos) {
      // 15 is the length of "content-length:"; strtoull() skips the blanks after it. Part of the
      // body may already be in buf, having arrived with the head.
      std::uint64_t len = std::strtoull(head.c_str() + at + 15, nullptr, 10);
      while (buf.size() < len) {
        if (!more()) return false;
        // A large upload is dropped each time the buffer passes 1 MiB, and len is lowered by as
        // much, so the body is never held whole.
        if (buf.size() > (1u << 20)) {
          len -= buf.size();
          buf.clear();
        }
      }
    }
    return true;
  }

  static std::string head(const HostileOptions& options, int status, std::string_view reason,
                          const std::vector<std::string>& lines) {
    // The lines go out as given, with no check or escaping, which is what lets the header modes
    // plant a raw CR, LF or NUL.
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (!options.secret.empty()) h += "X-Peer-Token: " + options.secret + "\r\n";
    for (const auto& line : lines) h += line + "\r\n";
    h += "Connection: close\r\n\r\n";
    return h;
  }

  static std::string plain_head(const HostileOptions& options, std::size_t length,
                                std::vector<std::string> extra = {}) {
    // The length is the caller's claim and is not compared with what is sent; the slow and cut-off
    // modes announce more than has arrived.
    extra.insert(extra.begin(), "Content-Type: " + options.content_type);
    extra.push_back("Content-Length: " + std::to_string(length));
    return head(options, 200, "OK", extra);
  }

  // Sends `piece` again and again until the endless limit, then holds.
  void stream(const HostileOptions& options, int fd, const std::string& piece) {
    // Only whole pieces are sent: a limit of 100000 and a piece of 16384 make 6 pieces, 98304
    // bytes. The piece must not be empty, or the budget would never shrink.
    std::uint64_t budget = options.endless_limit;
    while (budget >= piece.size() && send_all(fd, piece)) budget -= piece.size();
    hold(fd);
  }

  // Stays connected, reading and dropping, until the client leaves or stop().
  void hold(int fd) {
    // Reading is what shows that the client has closed, as a recv of 0. Whatever the client still
    // sends is dropped.
    char tmp[4096];
    while (wait_for(fd, POLLIN, -1)) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  void drip(const HostileOptions& options, int fd, std::string_view bytes) {
    for (char c : bytes)
      if (!pause(options.drip_interval) || !send_all(fd, std::string_view(&c, 1))) return;
  }

  // The raw form: the first bytes the client sends are its request.
  void serve_raw(int fd, const HostileOptions& options, HostileMode m) {
    char tmp[4096];
    // A single recv of up to 4096 bytes is taken as the request. Nothing is parsed, so the raw
    // form adds nothing to targets.
    if (!wait_for(fd, POLLIN, -1) || ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) <= 0) return;
    const std::string& bytes = options.raw_reply;
    // The modes take a simpler meaning here: the slow ones drip the reply over and over, the
    // endless ones repeat it at full speed, kBodyPastCap sends it once and holds, and the modes
    // not named send nothing.
    switch (m) {
      case HostileMode::kSlowHead:
      case HostileMode::kSlowBody:
        for (;;) {  // until the client leaves or stop()
          for (char c : bytes)
            if (!send_all(fd, std::string_view(&c, 1)) || !pause(options.drip_interval)) return;
        }
      case HostileMode::kEndlessHead:
      case HostileMode::kEndlessBody:
        stream(options, fd, bytes);
        return;
      case HostileMode::kCloseMidBody:
        send_all(fd, std::string_view(bytes).substr(0, bytes.size() / 2));
        return;
      case HostileMode::kBodyPastCap:
        if (send_all(fd, bytes)) hold(fd);
        return;
      default:
        hold(fd);
        return;
    }
  }

  void serve(int fd) {
    // The raw form needs both a raw reply and a hostile mode. With the mode at -1 the peer answers
    // in HTTP even if raw_reply is set.
    if (const HostileOptions raw = current_options(); !raw.raw_reply.empty() && mode.load() >= 0) {
      serve_raw(fd, raw, static_cast<HostileMode>(mode.load()));
      return;
    }
    std::string target;
    if (!read_request(fd, targets, &target)) return;
    // Options and mode are read after the request has come in, so a change made while a connection
    // is idle still applies to it.
    const HostileOptions options = current_options();
    const std::string& body = options.valid_body;
    const int current = mode.load();
    // The whole target is compared, query included: "/a" in the list does not cover "/a?x=1".
    const bool good = std::find(options.good_targets.begin(), options.good_targets.end(), target) !=
                      options.good_targets.end();
    if (current < 0 || good) {
      send_all(fd, plain_head(options, body.size()) + body);
      return;
    }
    switch (static_cast<HostileMode>(current)) {
      case HostileMode::kNeverAnswers:
        hold(fd);
        return;
      case HostileMode::kSlowHead: {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\n")) return;
        // The bytes after the status line never form a complete header line, so the head stays
        // open however long the client waits.
        while (pause(options.drip_interval) && send_all(fd, "x")) {
        }
        return;
      }
      case HostileMode::kSlowBody: {
        // A set length makes a slow but honest reply: the body is padded with blanks up to it, or
        // sent whole if it is already longer, and the announced length matches.
        if (options.slow_body_bytes) {
          // The length a careful client expects, so that only a limit on the
          // whole exchange ends it: dripped to its end, then held.
          std::string padded = body;
          if (padded.size() < *options.slow_body_bytes) padded.resize(*options.slow_body_bytes, ' ');
          if (!send_all(fd, plain_head(options, padded.size()))) return;
          drip(options, fd, padded);
          hold(fd);
          return;
        }
        // Without a set length, 1 GiB is announced, far more than single bytes at a time will
        // deliver. The valid body, padded or cut to 64 KiB, comes first.
        if (!send_all(fd, plain_head(options, 1u << 30))) return;
        std::string padded = body;
        padded.resize(1u << 16, ' ');
        while (!stopping) drip(options, fd, padded);
        return;
      }
      case HostileMode::kEndlessHead: {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\n")) return;
        // Each line is complete and valid at 1009 bytes, but the blank line that would end the
        // head never comes.
        stream(options, fd, "X-Pad: " + std::string(1000, 'a') + "\r\n");
        return;
      }
      case HostileMode::kInformationalOnly:
        // Each interim reply is complete, yet no final one follows. The division is in whole
        // milliseconds, so an interval below 5 ms means no pause.
        while (send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n") && pause(options.drip_interval / 5)) {
        }
        return;
      case HostileMode::kEndlessBody: {
        if (!send_all(fd, head(options, 200, "OK", {"Content-Type: " + options.content_type, "Transfer-Encoding: chunked"})))
          return;
        std::string chunk(16384, ' ');
        // The same chunk is repeated, so each one opens another JSON array and none is ever
        // closed.
        chunk[0] = '[';
        char size[16];
        // The size line is in hex: 16384 becomes "4000". No zero chunk is ever sent, so the body
        // has no end.
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        stream(options, fd, size + chunk + "\r\n");
        return;
      }
      case HostileMode::kNoLineFeed:
        if (!send_all(fd, "HTTP/1.1 200 OK ")) return;
        stream(options, fd, std::string(16384, 'x'));
        return;
      case HostileMode::kBodyPastCap: {
        // Sent in pieces: the peer itself holds no copy of the size of the cap.
        const std::uint64_t total = std::max<std::uint64_t>(options.body_cap + 1, body.size());
        if (!send_all(fd, plain_head(options, total) + body)) return;
        const std::string blanks(1u << 16, ' ');
        for (std::uint64_t left = total - body.size(); left > 0;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, blanks.size()));
          if (!send_all(fd, std::string_view(blanks).substr(0, n))) return;
          left -= n;
        }
        hold(fd);
        return;
      }
      case HostileMode::kNulAfterJson: {
        // Built with a count because a "\0" literal would add nothing. The announced length
        // includes the NUL, so the client receives it as part of the body.
        std::string b = body + std::string(1, '\0');
        if (send_all(fd, plain_head(options, b.size()) + b)) hold(fd);
        return;
      }
      case HostileMode::kLeadingBom: {
        // The three bytes are the UTF-8 byte order mark, and the announced length counts them.
        std::string b = "\xEF\xBB\xBF" + body;
        if (send_all(fd, plain_head(options, b.size()) + b)) hold(fd);
        return;
      }
      case HostileMode::kHeaderCr:
      case HostileMode::kHeaderLf:
      case HostileMode::kHeaderNul: {
        const auto m = static_cast<HostileMode>(current);
        // The chosen byte stands in the middle of a header value. With a line feed, a parser that
        // ends lines at a bare LF sees X-Injected as a header of its own.
        const char bad = m == HostileMode::kHeaderCr ? '\r' : m == HostileMode::kHeaderLf ? '\n' : '\0';
        std::vector<std::string> lines;
        for (const auto& name : options.planted_headers)
          lines.push_back(name + ": ok" + std::string(1, bad) + "X-Injected: " + options.secret);
        lines.push_back("Content-Length: " + std::to_string(body.size()));
        if (send_all(fd, head(options, 200, "OK", lines) + body)) hold(fd);
        return;
      }
      case HostileMode::kRedirectElsewhere: {
        // The landing's target names the request that was redirected.
        const std::string path = target.substr(0, target.find('?'));
        std::string to = "http://localhost:" + std::to_string(redirect_port) + "/elsewhere" + (path == "/" ? "" : path) +
                         "?token=" + options.secret;
        if (send_all(fd, head(options, 302, "Found", {"Location: " + to, "Content-Length: 0"}))) hold(fd);
        return;
      }
      case HostileMode::kGzipBomb: {
        // set_mode() has normally built this bomb already, so the lookup is quick. The announced
        // length is that of the compressed bytes.
        const std::string& bomb = gzip_bomb(body, options.gzip_inflated_bytes);
        if (send_all(fd, plain_head(options, bomb.size(), {"Content-Encoding: gzip"})) && send_all(fd, bomb)) hold(fd);
        return;
      }
      case HostileMode::kCloseMidBody: {
        std::string padded = body;
        // A body of 20 bytes is padded to 64 and 32 are sent; one of 100 is padded to 200 and 100
        // are sent. The half always holds the whole valid body, so only the missing length shows
        // that the reply was cut off.
        padded.resize(std::max<std::size_t>(2 * body.size(), 64), ' ');
        send_all(fd, plain_head(options, padded.size()) + padded.substr(0, padded.size() / 2));
        return;
      }
    }
  }

  // The redirect's landing: a good answer, counted, so that a client that
  // followed shows it by success and by the count.
  void land(int fd) {
    // Counted before the request is read, so a client that connects and sends nothing shows too.
    ++redirected;
    if (!read_request(fd, landed, nullptr, &landed_heads)) return;
    const HostileOptions options = current_options();
    send_all(fd, plain_head(options, options.valid_body.size()) + options.valid_body);
  }

  void spawn(int fd, bool landing) {
    // Without TCP_NODELAY the kernel could gather the single bytes of the slow modes into larger
    // packets.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the worker is stored. A worker needs the same lock to finish, so it can't remove
    // its descriptor before it has been entered.
    std::lock_guard lock(mutex);
    open_fds.push_back(fd);
    ++running;
    workers.emplace_back([this, fd, landing] {
      if (landing)
        land(fd);
      else
        serve(fd);
      ::shutdown(fd, SHUT_RDWR);
      std::lock_guard lock(mutex);
      std::erase(open_fds, fd);
      ::close(fd);
      // Lowered after the close, so a count of 0 means that the descriptors are closed too.
      --running;
    });
  }

  void accept_loop() {
    pollfd p[3] = {{listen_fd, POLLIN, 0}, {redirect_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (!stopping) {
      int r = ::poll(p, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        // The client may be gone again by now; that costs one connection, not the loop.
        if (fd < 0) continue;
        if (i == 0) ++accepted;
        spawn(fd, i == 1);
      }
    }
  }
};

HostilePeer::HostilePeer() : impl_(std::make_unique<Impl>()) {}

std::expected<std::unique_ptr<HostilePeer>, std::string> HostilePeer::start(HostileOptions options) {
  std::unique_ptr<HostilePeer> peer(new HostilePeer());
  // The thread keeps a reference to the Impl, which lies on the heap and does not move when the
  // peer's pointer is handed to the caller.
  Impl& impl = *peer->impl_;
  // Options and mode are in place before the acceptor runs, so the first connection already sees
  // them.
  peer->set_options(std::move(options));
  if (::pipe2(impl.wake, O_CLOEXEC) != 0) return std::unexpected("hostile peer: no pipe");
  impl.listen_fd = listen_loopback(impl.port);
  impl.redirect_fd = listen_loopback(impl.redirect_port);
  // An early return destroys the peer, and its destructor closes whatever was opened; descriptors
  // still at -1 are skipped.
  if (impl.listen_fd < 0 || impl.redirect_fd < 0) return std::unexpected("hostile peer: cannot listen on 127.0.0.1");
  impl.acceptor = std::thread([&impl] { impl.accept_loop(); });
  return peer;
}

HostilePeer::~HostilePeer() {
  // The threads must be joined before the descriptors are closed, as they poll them until they
  // end.
  stop();
  for (int fd : {impl_->listen_fd, impl_->redirect_fd, impl_->wake[0], impl_->wake[1]})
    if (fd >= 0) ::close(fd);
}

void HostilePeer::stop() {
  // The exchange lets only the first call do the work; later ones, the destructor's among them,
  // return at once.
  if (impl_->stopping.exchange(true)) return;
  if (impl_->wake[1] >= 0) (void)!::write(impl_->wake[1], "x", 1);
  // The acceptor is joined first, so no worker can be added after the list is taken below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    // The workers are moved out and joined without the lock, because each needs it to finish;
    // joining under it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

int HostilePeer::port() const { return impl_->port; }
std::string HostilePeer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
HostileOptions HostilePeer::options() const { return impl_->current_options(); }
std::size_t HostilePeer::connections() const { return impl_->accepted; }
std::uint64_t HostilePeer::bytes_sent() const { return impl_->sent; }
std::size_t HostilePeer::redirect_hits() const { return impl_->redirected; }
std::vector<std::string> HostilePeer::redirect_targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->landed;
}
std::vector<std::string> HostilePeer::redirect_heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->landed_heads;
}
std::size_t HostilePeer::open_connections() const { return impl_->running; }
void HostilePeer::set_mode(std::optional<HostileMode> mode) {
  const HostileOptions options = impl_->current_options();
  // The bomb is compressed here, ahead of the first request, so that building it does not count
  // against a client's timeout.
  if (mode == HostileMode::kGzipBomb) gzip_bomb(options.valid_body, options.gzip_inflated_bytes);
  impl_->mode = mode ? static_cast<int>(*mode) : -1;
}

void HostilePeer::set_options(HostileOptions options) {
  // Copied before the options are moved from. The mode is set last, so a worker that sees the new
  // mode also finds the new options; a mode set earlier by set_mode() is replaced.
  const HostileMode mode = options.mode;
  {
    std::lock_guard lock(impl_->options_mutex);
    impl_->options_ = std::move(options);
  }
  set_mode(mode);
}
std::vector<std::string> HostilePeer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

// The front takes TLS connections and passes them to the peer's port, using the certificate and
// key files of tls. Members go in reverse order, so what the front depends on outlives it.
struct HostileTlsPeer::Impl {
  std::unique_ptr<HostilePeer> peer;
  std::optional<TlsFixture> tls;
  std::unique_ptr<TlsFront> front;
};

HostileTlsPeer::HostileTlsPeer() : impl_(std::make_unique<Impl>()) {}
// The front goes before the server it connects to. The peer is null when start() failed at its
// first step.
HostileTlsPeer::~HostileTlsPeer() {
  impl_->front.reset();
  if (impl_->peer) impl_->peer->stop();
}

// The order is fixed by need: the front wants the port of a running peer and the files of the
// fixture. A failure at any step passes its error on, and what was started goes with out.
std::expected<std::unique_ptr<HostileTlsPeer>, std::string> HostileTlsPeer::start(const std::string& host,
                                                                                 HostileOptions options) {
  std::unique_ptr<HostileTlsPeer> out(new HostileTlsPeer());
  auto peer = HostilePeer::start(std::move(options));
  if (!peer) return std::unexpected(peer.error());
  out->impl_->peer = std::move(*peer);
  auto tls = TlsFixture::start(host);
  if (!tls) return std::unexpected(tls.error());
  out->impl_->tls.emplace(std::move(*tls));
  auto front = TlsFront::start(out->impl_->peer->port(), out->impl_->tls->cert_file(), out->impl_->tls->key_file());
  if (!front) return std::unexpected(front.error());
  out->impl_->front = std::move(*front);
  return out;
}

// This is the port of the TLS front; the plain server's own port is peer().port().
int HostileTlsPeer::port() const { return impl_->front->port(); }
std::string HostileTlsPeer::ca_file() const { return impl_->tls->ca_file(); }
HostilePeer& HostileTlsPeer::peer() { return *impl_->peer; }

}  // namespace orv::test
