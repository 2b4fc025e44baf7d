// Update-signing fixtures made with the real `minisign` tool: a key pair in a
// test folder and signature files in the legacy and the prehashed form.
#pragma once

#include <filesystem>
#include <string>

namespace orv::test {

class MinisignKey {
 public:
  // Generates an unencrypted key pair in `dir` (minisign -G -W).
  explicit MinisignKey(const std::filesystem::path& dir);
  bool ok() const { return ok_; }
  // The whole public-key file as minisign wrote it.
  std::string public_key_file() const;
  // The whole signature file of `bytes` ("Ed" when `legacy`, else "ED"), as
  // written by minisign -S; empty when signing failed.
  std::string sign_file(const std::string& bytes, bool legacy, const std::string& trusted_comment) const;

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace orv::test
