// SHA-256, HMAC-SHA-256, MD5 and random bytes through BCrypt (CNG).
#include "platform/crypto.h"

// windows.h comes before the other Windows headers.
#include "platform/windows/win_util.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/fspath.h"

namespace orvane::platform {

namespace {

// Hash calls fail only when CNG cannot allocate or is broken; going on with
// a wrong digest would be worse than stopping.
void require(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  std::fprintf(stderr, "fatal: bcrypt %s failed: 0x%08lx\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// Providers are opened once and shared: algorithm handles are safe to use
// from several threads.
BCRYPT_ALG_HANDLE provider(bool hmac) {
  static BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    require(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "open SHA256");
    return h;
  }();
  static BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    require(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                          BCRYPT_ALG_HANDLE_HMAC_FLAG),
            "open HMAC-SHA256");
    return h;
  }();
  return hmac ? keyed : plain;
}

BCRYPT_ALG_HANDLE md5Provider() {
  static BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    require(::BCryptOpenAlgorithmProvider(&a, BCRYPT_MD5_ALGORITHM, nullptr, 0), "open MD5");
    return a;
  }();
  return h;
}

BCRYPT_HASH_HANDLE newHash(bool hmac, std::string_view key) {
  BCRYPT_HASH_HANDLE h = nullptr;
  // HMAC pads keys with zeros to the block size, so the empty key and a
  // single zero byte are the same key; the latter avoids a null secret.
  static const UCHAR kZero = 0;
  PUCHAR secret = nullptr;
  ULONG secret_len = 0;
  if (hmac) {
    secret = key.empty() ? const_cast<PUCHAR>(&kZero)
                         : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    secret_len = key.empty() ? 1 : static_cast<ULONG>(key.size());
  }
  require(::BCryptCreateHash(provider(hmac), &h, nullptr, 0, secret, secret_len, 0), "create hash");
  return h;
}

void update(BCRYPT_HASH_HANDLE h, const void* data, size_t n) {
  const auto* p = static_cast<const UCHAR*>(data);
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, std::numeric_limits<ULONG>::max()));
    require(::BCryptHashData(h, const_cast<PUCHAR>(p), chunk, 0), "hash data");
    p += chunk;
    n -= chunk;
  }
}

Digest finish(BCRYPT_HASH_HANDLE h) {
  Digest d{};
  require(::BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0), "finish hash");
  return d;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~Impl() {
    if (h != nullptr) ::BCryptDestroyHash(h);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->h = newHash(false, {}); }
Sha256::~Sha256() = default;
void Sha256::Update(const void* data, size_t n) { update(impl_->h, data, n); }
Digest Sha256::Final() { return finish(impl_->h); }

struct Md5::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~Impl() {
    if (h != nullptr) ::BCryptDestroyHash(h);
  }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  require(::BCryptCreateHash(md5Provider(), &impl_->h, nullptr, 0, nullptr, 0, 0), "create hash");
}
Md5::~Md5() = default;
void Md5::Update(const void* data, size_t n) { update(impl_->h, data, n); }
Md5Digest Md5::Final() {
  Md5Digest d{};
  require(::BCryptFinishHash(impl_->h, d.data(), static_cast<ULONG>(d.size()), 0), "finish hash");
  return d;
}

struct HmacSha256::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~Impl() {
    if (h != nullptr) ::BCryptDestroyHash(h);
  }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->h = newHash(true, key);
}
HmacSha256::~HmacSha256() = default;
void HmacSha256::Update(std::string_view data) { update(impl_->h, data.data(), data.size()); }
Digest HmacSha256::Final() { return finish(impl_->h); }

Result<std::vector<uint8_t>> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  size_t done = 0;
  while (done < n) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return Error::New("crypto/rand: random source failed");
    }
    done += chunk;
  }
  return out;
}

Result<Digest> sha256File(const std::string& path) {
  win::Handle file(::CreateFileW(fsPath(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return win::lastError("open " + path);
  Sha256 h;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return win::lastError("read " + path);
    }
    if (n == 0) break;
    h.Update(buf.data(), n);
  }
  return h.Final();
}

}  // namespace orvane::platform
