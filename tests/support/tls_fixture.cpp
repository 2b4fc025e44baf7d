#include "support/tls_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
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

std::expected<TlsFixture, std::string> TlsFixture::start(const std::string& host, const std::string& ca_name) {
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
                 p("ca.pem"), "-days", "2", "-subj", "/CN=" + ca_name},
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

std::expected<TlsFixture::Issued, std::string> TlsFixture::issue(const std::string& name, const std::string& host,
                                                                std::chrono::seconds not_before,
                                                                std::chrono::seconds not_after) const {
  auto d = dir_->path();
  auto read_pem = [](const std::filesystem::path& p, auto reader) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return decltype(reader(f))(nullptr);
    auto out = reader(f);
    std::fclose(f);
    return out;
  };
  X509* ca = read_pem(d / "ca.pem", [](FILE* f) { return PEM_read_X509(f, nullptr, nullptr, nullptr); });
  EVP_PKEY* ca_key = read_pem(d / "ca.key", [](FILE* f) { return PEM_read_PrivateKey(f, nullptr, nullptr, nullptr); });
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = ca && ca_key && key && cert;
  if (ok) {
    static std::atomic<long> serial{1000};
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(not_before.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(not_after.count()));
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + host + ",IP:127.0.0.1";
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    ok = ext && X509_add_ext(cert, ext, -1) == 1;
    if (ext) X509_EXTENSION_free(ext);
    ok = ok && X509_sign(cert, ca_key, EVP_sha256()) > 0;
  }
  Issued out{(d / (name + ".pem")).string(), (d / (name + ".key")).string()};
  if (ok) {
    FILE* c = std::fopen(out.cert_file.c_str(), "wb");
    FILE* k = std::fopen(out.key_file.c_str(), "wb");
    ok = c && k && PEM_write_X509(c, cert) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  X509_free(ca);
  if (!ok) return std::unexpected("certificate issue failed");
  return out;
}

}  // namespace orv::test
