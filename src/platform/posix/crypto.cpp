#include "platform/crypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/posix/posix_util.h"

namespace orvane::platform {

namespace {

// Hash and MAC calls fail only when OpenSSL cannot allocate or is broken;
// going on with a wrong digest would be worse than stopping.
void require(int ok, const char* what) {
  if (ok == 1) return;
  std::fprintf(stderr, "fatal: openssl %s failed\n", what);
  std::abort();
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  require(mac != nullptr, "fetch HMAC");
  return mac;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  require(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  require(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr), "sha256 init");
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t n) {
  if (n == 0) return;
  require(EVP_DigestUpdate(impl_->ctx, data, n), "sha256 update");
}

Digest Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(impl_->ctx, d.data(), &len), "sha256 final");
  return d;
}

struct Sha1::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  require(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  require(EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr), "sha1 init");
}

Sha1::~Sha1() = default;

void Sha1::Update(const void* data, size_t n) {
  if (n == 0) return;
  require(EVP_DigestUpdate(impl_->ctx, data, n), "sha1 update");
}

Sha1Digest Sha1::Final() {
  Sha1Digest d{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(impl_->ctx, d.data(), &len), "sha1 final");
  return d;
}

struct Md5::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  require(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  require(EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr), "md5 init");
}

Md5::~Md5() = default;

void Md5::Update(const void* data, size_t n) {
  if (n == 0) return;
  require(EVP_DigestUpdate(impl_->ctx, data, n), "md5 update");
}

Md5Digest Md5::Final() {
  Md5Digest d{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(impl_->ctx, d.data(), &len), "md5 final");
  return d;
}

struct HmacSha256::Impl {
  EVP_MAC_CTX* ctx = nullptr;
  ~Impl() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MAC_CTX_new(hmacAlgorithm());
  require(impl_->ctx != nullptr, "EVP_MAC_CTX_new");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key means "keep the previous key" to OpenSSL; an empty key needs
  // a real pointer.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  require(EVP_MAC_init(impl_->ctx, k, key.size(), params), "hmac init");
}

HmacSha256::~HmacSha256() = default;

void HmacSha256::Update(std::string_view data) {
  if (data.empty()) return;
  require(
      EVP_MAC_update(impl_->ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
      "hmac update");
}

Digest HmacSha256::Final() {
  Digest d{};
  size_t len = 0;
  require(EVP_MAC_final(impl_->ctx, d.data(), &len, d.size()), "hmac final");
  return d;
}

Result<std::vector<uint8_t>> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min(n - done, static_cast<size_t>(std::numeric_limits<int>::max()));
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return Error::New("crypto/rand: random source failed");
    }
    done += chunk;
  }
  return out;
}

Result<Digest> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + posix::errnoText(errno));
  Sha256 h;
  std::vector<char> buf(size_t{64} * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      h.Update(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return Error::New("read " + path + ": " + posix::errnoText(e));
  }
  ::close(fd);
  return h.Final();
}

namespace {

// Never asks for a pass phrase: an encrypted key is refused.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<std::string> rsaSha256Sign(std::string_view privateKeyPem, std::string_view data) {
  if (privateKeyPem.find("-----BEGIN") == std::string_view::npos) {
    return Error::New("private key is not in PEM form");
  }
  if (privateKeyPem.size() > size_t{1} << 20) return Error::New("private key is too large");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), &BIO_free);
  if (!bio) return Error::New("cannot read the private key: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr), &EVP_PKEY_free);
  // OpenSSL's queued messages may quote the input; only ours are used.
  ERR_clear_error();
  if (!key) return Error::New("private key is not a readable unencrypted PEM key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error::New("private key is not an RSA key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return Error::New("cannot sign: out of memory");
  size_t len = 0;
  bool ok = EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  std::string sig(len, '\0');
  ok = ok && EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  if (!ok) return Error::New("rsa signing failed");
  sig.resize(len);
  return sig;
}

}  // namespace orvane::platform
