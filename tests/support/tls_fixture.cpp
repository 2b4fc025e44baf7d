#include "support/tls_fixture.hpp"

#include <fstream>
#include <thread>

namespace orv::test {
namespace {

bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  ChildProcess p = ChildProcess::spawn(argv, log);
  for (int i = 0; i < 1000 && p.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !p.running();
}

}  // namespace

std::expected<TlsFixture, std::string> TlsFixture::start(const std::string& host) {
  if (!program_available("openssl")) return std::unexpected("openssl not found");
  TlsFixture f;
  f.dir_ = std::make_shared<TempDir>();
  auto d = f.dir_->path();
  auto log = d / "openssl.log";
  auto p = [&](const char* name) { return (d / name).string(); };
  {
    std::ofstream ext(d / "ext.cnf");
    ext << "subjectAltName=DNS:" << host << ",IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  bool ok = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out",
                 p("ca.pem"), "-days", "2", "-subj", "/CN=Orvanta Test CA"},
                log) &&
            run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out",
                 p("server.csr"), "-subj", "/CN=" + host},
                log) &&
            run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                 "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")},
                log);
  if (!ok || !std::filesystem::exists(d / "server.pem")) return std::unexpected("certificate generation failed");
  for (int attempt = 0; attempt < 3; ++attempt) {
    f.port_ = free_loopback_port();
    f.server_ = std::make_shared<ChildProcess>(ChildProcess::spawn(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(f.port_), "-cert", p("server.pem"),
         "-key", p("server.key"), "-www", "-quiet"},
        log));
    if (wait_for_port(f.port_)) return f;
  }
  return std::unexpected("openssl s_server did not start");
}

}  // namespace orv::test
