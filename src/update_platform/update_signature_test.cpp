#include "update_platform/update_signature.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base64.hpp"
#include "canonical_json.hpp"
#include "platform/environment.hpp"
#include "support/child_process.hpp"
#include "support/minisign_fixture.hpp"
#include "support/test_paths.hpp"

namespace orv::update {
namespace {

std::string b64(std::string_view bytes) {
  return cme::encode_base64_standard(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Replaces line `n` (from 0) of a text file.
std::string with_line(const std::string& file, int n, const std::string& replacement) {
  std::string out;
  size_t start = 0;
  for (int i = 0; start < file.size(); ++i) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    out += (i == n ? replacement : file.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::program_available("minisign")) GTEST_SKIP() << "minisign is not installed";
    ASSERT_TRUE(key_.ok());
    ASSERT_TRUE(other_.ok());
  }
  test::TempDir dir_;
  test::MinisignKey key_{dir_.path() / "maker"};
  test::MinisignKey other_{dir_.path() / "other"};
  const std::string package_ = std::string("package bytes\0\x01\xff", 17);
};

TEST_F(UpdateSignature, RealMinisignSignaturesPassAndTamperingFails) {
  const std::string pub = b64(key_.public_key_file());
  const std::string prehashed = key_.sign_file(package_, false, "timestamp:1700000000\tfile:orvanta.tar.gz");
  const std::string legacy = key_.sign_file(package_, true, "timestamp:1700000000");
  const std::string bad_comment = with_line(prehashed, 2, "trusted comment: timestamp:1700000001\tfile:orvanta.tar.gz");
  const std::string tampered = package_ + "x";
  std::string crlf;
  for (char ch : legacy) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const std::string key_file = key_.public_key_file();
  const std::string bare_key_line = key_file.substr(key_file.find('\n') + 1, 56);

  struct Case {
    const char* name;
    std::string package, signature, key;
    std::string expected;  // empty: verifies
  } cases[] = {
      {"prehashed", package_, b64(prehashed), pub, ""},
      {"legacy", package_, b64(legacy), pub, ""},
      {"blanks around the signature", package_, " \n" + b64(legacy) + "\n\t", " " + pub + "\n", ""},
      {"crlf lines", package_, b64(crlf), pub, ""},
      {"another key", package_, b64(other_.sign_file(package_, false, "t")), pub,
       "更新包签名校验失败: The signature was created with a different key than the one provided"},
      {"trusted comment changed", package_, b64(bad_comment), pub,
       "更新包签名校验失败: The signature verification failed"},
      {"package changed (prehashed)", tampered, b64(prehashed), pub,
       "更新包签名校验失败: The signature verification failed"},
      {"package changed (legacy)", tampered, b64(legacy), pub, "更新包签名校验失败: The signature verification failed"},
      {"comment line without its prefix", package_, b64(with_line(legacy, 2, "timestamp:1700000000")), pub,
       "更新包签名解析失败: Invalid encoding in minisign data"},
      {"unknown algorithm", package_,
       b64(with_line(legacy, 1, b64("Xd" + std::string(72, '\0')))), pub,
       "更新包签名解析失败: This signature algorithm is not supported by this implementation"},
      {"line feed inside the base64", package_, b64(legacy).insert(20, "\n"), pub, "更新包签名格式异常: "},
      {"signature file without its last two lines", package_, b64(legacy.substr(0, legacy.find("trusted comment"))),
       pub, "更新包签名解析失败: Invalid encoding in minisign data"},
      {"bare key line", package_, b64(legacy), bare_key_line, "更新公钥"},
      {"key text not base64", package_, b64(legacy), "not*base64", "更新公钥格式异常: "},
      {"key text not utf-8", package_, b64(legacy), b64("\xc3\x28 comment\nline\n"),
       "更新公钥格式异常: invalid utf-8 sequence of 1 bytes from index 0"},
      {"key text ends mid-character", package_, b64(legacy), b64("abc\xe4\xb8"),
       "更新公钥格式异常: incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = update_signature_verify(c.package, c.signature, c.key);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kSignatureInvalid);
    EXPECT_TRUE(r.error().message.starts_with(c.expected)) << r.error().message;
  }
}

// The digests are taken in pieces: a package of several pieces digests as one
// whole, and a stop set before the digest ends it with nothing.
TEST(UpdateDigest, PiecesMakeTheWholeAndAStopEndsIt) {
  const std::string large((9u << 20) + 7, 'p');  // three pieces, the last one short
  auto hex = [](const std::optional<std::string>& raw) {
    std::string out;
    for (unsigned char c : raw.value_or("")) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  std::atomic<bool> stopped{true};
  const struct {
    const char* algorithm;
    std::string_view bytes;
    const std::atomic<bool>* stop;
    std::string hex;  // empty: nothing
  } cases[] = {
      {"sha256", "abc", nullptr, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", "", nullptr, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", large, nullptr, cme::sha256_hex(std::string_view(large))},
      {"blake2b512", "abc", nullptr,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {"sha256", large, &stopped, ""},
      {"blake2b512", large, &stopped, ""},
      {"md5", "abc", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " of " + std::to_string(c.bytes.size()) + " bytes");
    EXPECT_EQ(hex(update_digest(c.algorithm, c.bytes, c.stop)), c.hex);
  }
}

TEST(UpdatePublicKeySetting, VariableWinsUnlessBlank) {
  const auto builtin = [] {
    env::ScopedOverride unset({{"ORVANTA_UPDATE_PUBKEY", std::nullopt}});
    return update_public_key_setting();
  }();
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->size(), 152u);
  ASSERT_TRUE(decode_base64_text(*builtin));
  EXPECT_TRUE(decode_base64_text(*builtin)->starts_with("untrusted comment: minisign public key"));
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, *builtin},
      {"   \t", *builtin},
      {std::string("\xff"), *builtin},
      {"  abc\n", "abc"},
      {"\u3000\u00a0", *builtin},  // Unicode white space is blank too
      {"\u3000abc\u2003", "abc"},
  };
  for (const auto& c : cases) {
    env::ScopedOverride o({{"ORVANTA_UPDATE_PUBKEY", c.value}});
    EXPECT_EQ(update_public_key_setting(), c.expected);
  }
}

}  // namespace
}  // namespace orv::update
