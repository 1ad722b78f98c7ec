#include "storage/s3/s3_provider.h"

#include <filesystem>
#include <system_error>

#include "core/names.h"
#include "core/quote.h"
#include "platform/fspath.h"
#include "storage/s3/credentials.h"
#include "storage/s3/instance_metadata.h"
#include "storage/s3/s3_client.h"

namespace orvane::s3 {

namespace fs = std::filesystem;

namespace {

// Region names are lower-case letters, digits and hyphens; anything else
// would end up in the host name of the regional endpoint.
bool validRegion(const std::string& region) {
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return !region.empty();
}

}  // namespace

S3Provider::S3Provider(std::string bucket, std::string region, std::string endpoint,
                       std::string accessKeyID, std::string secretAccessKey,
                       std::string sessionToken)
    : bucket_(std::move(bucket)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      accessKeyID_(std::move(accessKeyID)),
      secretAccessKey_(std::move(secretAccessKey)),
      sessionToken_(std::move(sessionToken)) {}

S3Provider::~S3Provider() = default;

Error S3Provider::checkBucketRegion() const {
  if (bucket_.empty() || region_.empty()) return Error::New("s3 bucket and region are required");
  return {};
}

Result<std::shared_ptr<S3Client>> S3Provider::getClient() {
  std::lock_guard<std::mutex> lock(clientMu_);
  if (client_) return client_;
  auto fail = [](const Error& err) {
    return wrapf(err, "failed to load aws config: {}", err.message());
  };
  if (!validRegion(region_)) return fail(errorf("invalid region {}", quote(region_)));
  if (Error err = checkPathText("s3 bucket", bucket_)) return fail(err);
  std::shared_ptr<CredentialsProvider> credentials;
  if (!accessKeyID_.empty() && !secretAccessKey_.empty()) {
    credentials = std::make_shared<StaticCredentialsProvider>(
        Credentials{accessKeyID_, secretAccessKey_, sessionToken_});
  } else {
    CredentialSource source = credentialSource_;
    // Credentials that expire come from the instance metadata service (or
    // the test's source) and are fetched from there again, not from the
    // whole chain.
    CredentialSource refresh = credentialSource_;
    if (!source) {
      auto metadata = std::make_shared<InstanceMetadataCredentials>();
      CredentialSources sources;
      sources.instanceMetadata = [metadata] { return metadata->Fetch(Context::Background()); };
      refresh = sources.instanceMetadata;
      source = [sources] { return defaultCredentials(sources); };
    }
    auto found = source();
    if (!found.ok()) return fail(found.error());
    credentials = credentialsProviderFor(std::move(*found), std::move(refresh));
  }
  client_ = std::make_shared<S3Client>(bucket_, region_, endpoint_, std::move(credentials),
                                       clientOptions_);
  return client_;
}

Error S3Provider::Upload(const std::string& localPath, const std::string& remotePath) {
  return UploadContext(Context::Background(), localPath, remotePath);
}

Error S3Provider::UploadContext(const Context& ctx, const std::string& localPath,
                                const std::string& remotePath) {
  return upload(ctx, localPath, remotePath, nullptr);
}

Result<std::string> S3Provider::UploadDigest(const Context& ctx, const std::string& localPath,
                                             const std::string& remotePath) {
  std::string sha256;
  if (Error err = upload(ctx, localPath, remotePath, &sha256)) return err;
  return sha256;
}

Error S3Provider::upload(const Context& ctx, const std::string& localPath,
                         const std::string& remotePath, std::string* sha256) {
  if (Error err = checkBucketRegion()) return err;
  if (localPath.empty()) return Error::New("local source path is required");
  if (remotePath.empty()) return Error::New("remote path is required");
  auto client = getClient();
  if (!client.ok()) return client.error();

  std::error_code ec;
  fs::path local = platform::fsPath(localPath);
  auto status = fs::status(local, ec);
  if (ec || !fs::exists(status)) {
    Error inner = Error::New(
        fmt::format("open {}: {}", localPath, ec ? ec.message() : "no such file or directory"));
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  if (!fs::is_regular_file(status)) {
    Error inner = Error::New(fmt::format("open {}: not a regular file", localPath));
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  auto size = fs::file_size(local, ec);
  if (ec) {
    Error inner = Error::New(fmt::format("stat {}: {}", localPath, ec.message()));
    return wrapf(inner, "failed to stat source file: {}", inner.message());
  }
  auto bytes = static_cast<int64_t>(size);
  if (bytes <= kSinglePutLimit) {
    if (Error err = (*client)->PutObject(ctx, remotePath, localPath, bytes, sha256)) {
      return wrapf(err, "failed to upload file to s3: {}", err.message());
    }
    return {};
  }
  if (Error err = multipartUpload(ctx, **client, remotePath, localPath, bytes, sha256)) {
    return wrapf(err, "failed to upload file to s3 with multipart upload: {}", err.message());
  }
  return {};
}

Error S3Provider::Download(const std::string& remotePath, const std::string& localPath) {
  if (Error err = checkBucketRegion()) return err;
  if (remotePath.empty()) return Error::New("remote path is required");
  if (localPath.empty()) return Error::New("local destination path is required");
  auto client = getClient();
  if (!client.ok()) return client.error();
  if (Error err = (*client)->GetObject(remotePath, localPath)) {
    // The store's part and the local file's part fail with their own texts.
    const char* what = "failed to get s3 object: {}";
    if (is(err, http::kErrResponseFolder)) what = "failed to create destination directory: {}";
    if (is(err, http::kErrResponseCreate)) what = "failed to create local destination file: {}";
    if (is(err, http::kErrResponseWrite)) what = "failed to write s3 object to local file: {}";
    if (is(err, http::kErrResponseClose)) what = "failed to close local destination file: {}";
    return wrapf(err, fmt::runtime(what), err.message());
  }
  return {};
}

Error S3Provider::listPages(const std::string& prefix, const std::string& delimiter,
                            const std::function<Error(ListPage&)>& onPage) {
  if (Error err = checkBucketRegion()) return err;
  auto client = getClient();
  if (!client.ok()) return client.error();
  std::string token;
  do {
    auto page = (*client)->ListObjectsV2(prefix, token, delimiter);
    if (!page.ok()) {
      return wrapf(page.error(), "failed to list s3 objects: {}", page.error().message());
    }
    if (Error err = onPage(*page)) return err;
    if (!page->nextToken.empty() && page->nextToken == token) {
      // A store that hands back the token it was given would page forever.
      Error err = Error::New("ListObjectsV2: the store returned the same continuation token");
      return wrapf(err, "failed to list s3 objects: {}", err.message());
    }
    token = std::move(page->nextToken);
  } while (!token.empty());
  return {};
}

Result<std::vector<std::string>> S3Provider::List(const std::string& prefix) {
  std::vector<std::string> keys;
  if (Error err = ListEach(prefix, [&](std::string&& k) { keys.push_back(std::move(k)); })) {
    return err;
  }
  return keys;
}

Error S3Provider::ListEach(const std::string& prefix,
                           const std::function<void(std::string&&)>& visit) {
  return listPages(prefix, "", [&](ListPage& page) {
    for (auto& k : page.keys) visit(std::move(k));
    return Error();
  });
}

Result<std::vector<storage::ListedObject>> S3Provider::ListSizes(const std::string& prefix) {
  return ListSizesWhere(prefix, [](const std::string&) { return true; });
}

Result<std::vector<storage::ListedObject>> S3Provider::ListSizesWhere(
    const std::string& prefix, const std::function<bool(const std::string&)>& keep) {
  std::vector<storage::ListedObject> objects;
  Error err = listPages(prefix, "", [&](ListPage& page) {
    if (page.sizes.size() != page.keys.size()) {
      return Error::New("failed to list s3 objects: the listing gives no object sizes");
    }
    for (size_t i = 0; i < page.keys.size(); ++i) {
      if (keep(page.keys[i])) objects.push_back({std::move(page.keys[i]), page.sizes[i]});
    }
    return Error();
  });
  if (err) return err;
  return objects;
}

Result<storage::DelimitedListing> S3Provider::ListDelimited(const std::string& prefix,
                                                            const std::string& delimiter) {
  storage::DelimitedListing out;
  Error err = listPages(prefix, delimiter, [&](ListPage& page) {
    storage::appendDelimitedPage(page.keys, page.sizes, page.prefixes, out);
    return Error();
  });
  if (err) return err;
  return out;
}

Error S3Provider::Delete(const std::string& remotePath) {
  if (Error err = checkBucketRegion()) return err;
  if (remotePath.empty()) return Error::New("remote path is required");
  auto client = getClient();
  if (!client.ok()) return client.error();
  if (Error err = (*client)->DeleteObject(remotePath)) {
    return wrapf(err, "failed to delete s3 object: {}", err.message());
  }
  return {};
}

}  // namespace orvane::s3
