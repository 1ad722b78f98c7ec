// SHA-256, HMAC-SHA-256, RSA signatures and random bytes through BCrypt (CNG);
// private keys are decoded from PEM with crypt32.
#include "platform/crypto.h"

// windows.h comes before the other Windows headers.
#include "platform/windows/win_util.h"

#include <bcrypt.h>
#include <wincrypt.h>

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

// SHA-1 has its own provider, opened once like the others.
static BCRYPT_ALG_HANDLE sha1Provider() {
  static BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    require(::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA1_ALGORITHM, nullptr, 0), "open SHA1");
    return a;
  }();
  return h;
}

struct Sha1::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~Impl() {
    if (h != nullptr) ::BCryptDestroyHash(h);
  }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  require(::BCryptCreateHash(sha1Provider(), &impl_->h, nullptr, 0, nullptr, 0, 0),
          "create sha1 hash");
}
Sha1::~Sha1() = default;
void Sha1::Update(const void* data, size_t n) { update(impl_->h, data, n); }
Sha1Digest Sha1::Final() {
  Sha1Digest d{};
  require(::BCryptFinishHash(impl_->h, d.data(), static_cast<ULONG>(d.size()), 0),
          "finish sha1 hash");
  return d;
}

// MD5 likewise.
static BCRYPT_ALG_HANDLE md5Provider() {
  static BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    require(::BCryptOpenAlgorithmProvider(&a, BCRYPT_MD5_ALGORITHM, nullptr, 0), "open MD5");
    return a;
  }();
  return h;
}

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

namespace {

// The bytes of one PEM block (header and footer checked by crypt32).
bool pemToDer(std::string_view pem, std::vector<BYTE>& der) {
  DWORD len = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &len, nullptr, nullptr)) {
    return false;
  }
  der.resize(len);
  return ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &len, nullptr,
                                nullptr) != FALSE;
}

// A crypt32 decoding into memory that LocalFree releases.
struct LocalMem {
  void* p = nullptr;
  DWORD size = 0;
  LocalMem() = default;
  LocalMem(const LocalMem&) = delete;
  LocalMem& operator=(const LocalMem&) = delete;
  ~LocalMem() {
    if (p != nullptr) ::LocalFree(p);
  }
};

bool decodeObject(LPCSTR type, const BYTE* data, DWORD size, LocalMem& out) {
  return ::CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, data, size,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &out.p, &out.size) != FALSE;
}

}  // namespace

Result<std::string> rsaSha256Sign(std::string_view privateKeyPem, std::string_view data) {
  if (privateKeyPem.find("-----BEGIN") == std::string_view::npos) {
    return Error::New("private key is not in PEM form");
  }
  if (privateKeyPem.size() > size_t{1} << 20) return Error::New("private key is too large");
  std::vector<BYTE> der;
  if (!pemToDer(privateKeyPem, der)) {
    return Error::New("private key is not a readable unencrypted PEM key");
  }
  // PKCS#8 wraps the PKCS#1 key; a bare PKCS#1 key decodes directly.
  LocalMem rsaBlob;
  if (privateKeyPem.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos) {
    LocalMem info;
    if (!decodeObject(PKCS_PRIVATE_KEY_INFO, der.data(), static_cast<DWORD>(der.size()), info)) {
      return Error::New("private key is not a readable unencrypted PEM key");
    }
    const auto* pk = static_cast<const CRYPT_PRIVATE_KEY_INFO*>(info.p);
    if (pk->Algorithm.pszObjId == nullptr ||
        std::string_view(pk->Algorithm.pszObjId) != szOID_RSA_RSA) {
      return Error::New("private key is not an RSA key");
    }
    if (!decodeObject(PKCS_RSA_PRIVATE_KEY, pk->PrivateKey.pbData, pk->PrivateKey.cbData,
                      rsaBlob)) {
      return Error::New("private key is not a readable RSA key");
    }
  } else if (privateKeyPem.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos) {
    if (!decodeObject(PKCS_RSA_PRIVATE_KEY, der.data(), static_cast<DWORD>(der.size()), rsaBlob)) {
      return Error::New("private key is not a readable RSA key");
    }
  } else {
    return Error::New("private key is not an RSA key");
  }

  static BCRYPT_ALG_HANDLE rsa = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    require(::BCryptOpenAlgorithmProvider(&h, BCRYPT_RSA_ALGORITHM, nullptr, 0), "open RSA");
    return h;
  }();
  BCRYPT_KEY_HANDLE key = nullptr;
  NTSTATUS st = ::BCryptImportKeyPair(rsa, nullptr, LEGACY_RSAPRIVATE_BLOB, &key,
                                      static_cast<PUCHAR>(rsaBlob.p), rsaBlob.size, 0);
  if (!BCRYPT_SUCCESS(st)) return Error::New("private key is not a usable RSA key");
  Digest digest = sha256(data);
  BCRYPT_PKCS1_PADDING_INFO pad{BCRYPT_SHA256_ALGORITHM};
  ULONG len = 0;
  st = ::BCryptSignHash(key, &pad, digest.data(), static_cast<ULONG>(digest.size()), nullptr, 0,
                        &len, BCRYPT_PAD_PKCS1);
  std::string sig;
  if (BCRYPT_SUCCESS(st)) {
    sig.resize(len);
    st = ::BCryptSignHash(key, &pad, digest.data(), static_cast<ULONG>(digest.size()),
                          reinterpret_cast<PUCHAR>(sig.data()), len, &len, BCRYPT_PAD_PKCS1);
  }
  ::BCryptDestroyKey(key);
  if (!BCRYPT_SUCCESS(st)) return Error::New("rsa signing failed");
  sig.resize(len);
  return sig;
}

}  // namespace orvane::platform
