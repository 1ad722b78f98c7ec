// Hashes, message codes and random bytes (OpenSSL on POSIX, BCrypt on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::platform {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmacSha256(std::string_view key, std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Incremental HMAC-SHA-256.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  void Update(std::string_view data);
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using Md5Digest = std::array<uint8_t, 16>;

// Incremental MD5: only as a transfer checksum that stores ask for
// (Content-MD5), never for anything that must resist an attacker.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* data, size_t n);
  Md5Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Md5Digest md5(std::string_view data);

// Cryptographically secure random bytes.
Result<std::vector<uint8_t>> randomBytes(size_t n);

// SHA-256 of a whole file.
Result<Digest> sha256File(const std::string& path);

// Incremental SHA-1: only for stores that name it as their content check
// (B2's X-Bz-Content-Sha1), never for anything that must resist forgery.
using Sha1Digest = std::array<uint8_t, 20>;
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(const void* data, size_t n);
  Sha1Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An RSASSA-PKCS1-v1_5 signature with SHA-256 (RS256) of `data`, made with
// the RSA private key in `privateKeyPem` (PKCS#8 "PRIVATE KEY" or PKCS#1
// "RSA PRIVATE KEY", unencrypted). Errors say what is wrong with the key
// without quoting any of it.
Result<std::string> rsaSha256Sign(std::string_view privateKeyPem, std::string_view data);

}  // namespace orvane::platform
