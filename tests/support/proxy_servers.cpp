#include "support/proxy_servers.hpp"

#include <fstream>
#include <sstream>

namespace orv::test {

std::expected<LoopbackProxy, std::string> LoopbackProxy::start(Kind kind) {
  const char* program = kind == Kind::kHttp ? "tinyproxy" : "danted";
  if (!program_available(program)) return std::unexpected(std::string(program) + " not found");
  LoopbackProxy p;
  p.kind_ = kind;
  p.dir_ = std::make_shared<TempDir>();
  auto conf = p.dir_->path() / "proxy.conf";
  for (int attempt = 0; attempt < 3; ++attempt) {
    p.port_ = free_loopback_port();
    {
      std::ofstream out(conf, std::ios::trunc);
      if (kind == Kind::kHttp) {
        out << "Port " << p.port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 20\n";
      } else {
        out << "logoutput: stderr\ninternal: 127.0.0.1 port = " << p.port_
            << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
               "user.privileged: root\nuser.unprivileged: nobody\n"
               "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
               "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
      }
    }
    std::vector<std::string> argv = kind == Kind::kHttp
                                        ? std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()}
                                        : std::vector<std::string>{"danted", "-f", conf.string()};
    p.process_ = std::make_shared<ChildProcess>(ChildProcess::spawn(argv, p.dir_->path() / "proxy.log"));
    if (wait_for_port(p.port_)) return p;
  }
  return std::unexpected(std::string(program) + " did not start");
}

std::string LoopbackProxy::url() const {
  return std::string(kind_ == Kind::kHttp ? "http" : "socks5") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackProxy::log_text() const {
  std::ifstream in(dir_->path() / "proxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orv::test
