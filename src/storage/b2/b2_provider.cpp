/*
 * Serves uploads, downloads, listings and deletions for one B2 bucket. Each operation checks its
 * text arguments first, then asks getBucket for the shared handle that holds the authorised
 * client, the bucket name and its id. The first successful lookup stores that handle under
 * clientMu_, and later operations reuse it without looking the bucket up again. Failures come back
 * wrapped in a text that names the step that failed.
 */
#include "storage/b2/b2_provider.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/ascii.h"
#include "core/names.h"
#include "core/quote.h"
#include "log/log.h"
#include "platform/fspath.h"

namespace orvane::b2 {

namespace fs = std::filesystem;

namespace {

std::string b2ErrnoText(int e) {
  return lowerFirst(std::error_code(e, std::generic_category()).message());
}

// Creates the folder of `localPath` with its missing parents, then creates
// or truncates the file itself, so that the file exists before the object
// is read (errors carry the Part's texts).
Error b2PrepareLocalFile(const std::string& localPath) {
  fs::path p = platform::fsPath(localPath);
  std::error_code ec;
  if (p.has_parent_path()) {
    // With an error code passed in, an existing folder is no error, so `ec` decides here and not
    // the returned bool.
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      // u8string: string() may throw on Windows for names outside the code page.
      std::u8string dir = p.parent_path().u8string();
      Error inner =
          errorf("mkdir {}: {}", std::string(dir.begin(), dir.end()), lowerFirst(ec.message()));
      return wrapf(inner, "failed to create destination directory: {}", inner.message());
    }
  }
  // The stream need not set errno when it fails, so a value left by an earlier call is cleared
  // first. It is read right after the open, and EACCES stands in when it is still 0.
  errno = 0;
  std::ofstream file(p, std::ios::binary | std::ios::trunc | std::ios::out);
  int e = errno != 0 ? errno : EACCES;
  if (!file) {
    Error inner = errorf("create {}: {}", localPath, b2ErrnoText(e));
    return wrapf(inner, "failed to create local destination file: {}", inner.message());
  }
  // Closing flushes the buffer and sets the stream's fail state on error, hence the second test of
  // `file`.
  file.close();
  if (!file) {
    Error inner = errorf("close {}: {}", localPath, b2ErrnoText(errno != 0 ? errno : EIO));
    return wrapf(inner, "failed to close local destination file: {}", inner.message());
  }
  return {};
}

}  // namespace

// Only stores its arguments. No request is sent until the first operation calls getBucket, so a
// wrong key or bucket name shows up there.
B2Provider::B2Provider(std::string bucketName, std::string keyID, std::string appKey,
                       std::string endpoint)
    : keyID_(std::move(keyID)),
      appKey_(std::move(appKey)),
      bucketName_(std::move(bucketName)),
      endpoint_(std::move(endpoint)) {}

B2Provider::~B2Provider() = default;

Result<std::shared_ptr<const Bucket>> B2Provider::getBucket() {
  // Held across the network calls, so that operations starting together wait for one lookup and
  // then share its result.
  std::lock_guard<std::mutex> lock(clientMu_);
  if (bucket_) return bucket_;
  // Every lookup that has not found the bucket starts with a new client,
  // which authorises the account afresh.
  auto client = std::make_shared<B2Client>(keyID_, appKey_, endpoint_, clientOptions_);
  // The name is checked before authorising, so a name that is refused costs no request.
  Error err = checkPathText("b2 bucket name", bucketName_);
  if (!err) err = client->authorize();
  if (err) return wrapf(err, "failed to create b2 client: {}", err.message());
  // Set before the lookup, so client_ may belong to an attempt that found no bucket. Only bucket_
  // marks success, and it is assigned last.
  client_ = client;
  auto id = client->bucketID(bucketName_);
  if (!id.ok()) return wrapf(id.error(), "failed to list b2 buckets: {}", id.error().message());
  if (id->empty()) return errorf("b2 bucket {} not found", quote(bucketName_));
  bucket_ = std::make_shared<const Bucket>(Bucket{client, bucketName_, *id});
  return bucket_;
}

Error B2Provider::Upload(const std::string& localPath, const std::string& remotePath) {
  return UploadContext(Context::Background(), localPath, remotePath);
}

// The bucket is resolved before the local file is looked at, so with both unusable the caller sees
// the bucket's error.
Error B2Provider::UploadContext(const Context& ctx, const std::string& localPath,
                                const std::string& remotePath) {
  if (localPath.empty()) return Error::New("local source path is required");
  if (remotePath.empty()) return Error::New("remote path is required");
  if (Error err = checkPathText("remote path", remotePath)) return err;
  auto bucket = getBucket();
  if (!bucket.ok()) return bucket.error();
  const Bucket& b = **bucket;

  std::error_code ec;
  fs::path local = platform::fsPath(localPath);
  // Follows symbolic links, so a link to a regular file is accepted while a folder is refused.
  auto status = fs::status(local, ec);
  if (ec || !fs::exists(status) || !fs::is_regular_file(status)) {
    std::string why =
        ec ? lowerFirst(ec.message())
           : (fs::exists(status) ? "not a regular file" : "no such file or directory");
    Error inner = errorf("open {}: {}", localPath, why);
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  auto size = fs::file_size(local, ec);
  if (ec) {
    Error inner = errorf("stat {}: {}", localPath, lowerFirst(ec.message()));
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  log::Info("uploading file to b2", {{"bucket", b.name}, {"object", remotePath}});
  auto bytes = static_cast<int64_t>(size);
  // 0 means one single upload. It stays 0 up to the threshold, and partSizeFor also returns 0 when
  // two minimum parts do not fit: 8 MiB with a 5 MiB minimum would need 10 MiB.
  int64_t partSize = 0;
  if (bytes > transfer_.largeFileThreshold) {
    Account acc = b.client->account();
    // A configured size wins over the account's, but is still only a preference. For
    // 2,000,000,000,000 bytes, parts of 100 MiB would exceed 10,000, so partSizeFor raises them to
    // at least 200,000,000 bytes.
    int64_t preferred = transfer_.partSize > 0 ? transfer_.partSize : acc.recommendedPartSize;
    partSize = partSizeFor(bytes, preferred, acc.minimumPartSize);
  }
  if (partSize == 0) {
    if (Error err = b.client->uploadFile(ctx, b.id, remotePath, localPath, bytes)) {
      return wrapf(err, "failed to upload file to b2: {}", err.message());
    }
    return {};
  }
  bool atFinish = false;
  if (Error err =
          largeFileUpload(ctx, *b.client, b.id, remotePath, localPath, bytes, partSize, atFinish)) {
    if (atFinish) return wrapf(err, "failed to finalize b2 upload: {}", err.message());
    return wrapf(err, "failed to upload file to b2: {}", err.message());
  }
  return {};
}

Error B2Provider::Download(const std::string& remotePath, const std::string& localPath) {
  if (remotePath.empty()) return Error::New("remote path is required");
  if (localPath.empty()) return Error::New("local destination path is required");
  if (Error err = checkPathText("remote path", remotePath)) return err;
  auto bucket = getBucket();
  if (!bucket.ok()) return bucket.error();
  const Bucket& b = **bucket;
  log::Info("downloading file from b2", {{"bucket", b.name}, {"object", remotePath}});
  // Done before the request, so an unusable local path fails without a transfer. An existing file
  // is emptied here, even if the object then turns out not to exist.
  if (Error err = b2PrepareLocalFile(localPath)) return err;
  if (Error err = b.client->downloadFile(b.name, remotePath, localPath)) {
    // The local file's own failures keep their texts; everything else is
    // the transfer's.
    const char* what = "failed to download file from b2: {}";
    if (is(err, http::kErrResponseFolder)) what = "failed to create destination directory: {}";
    if (is(err, http::kErrResponseCreate)) what = "failed to create local destination file: {}";
    if (is(err, http::kErrResponseClose)) what = "failed to close local destination file: {}";
    // The format is chosen at run time, so fmt cannot check it while compiling and needs the
    // runtime wrapper.
    return wrapf(err, fmt::runtime(what), err.message());
  }
  return {};
}

Result<std::vector<std::string>> B2Provider::List(const std::string& prefix) {
  if (Error err = checkPathText("prefix", prefix)) return err;
  auto bucket = getBucket();
  if (!bucket.ok()) return bucket.error();
  const Bucket& b = **bucket;
  std::vector<std::string> names;
  std::string start;
  // An empty `start` means both "from the beginning" and "no more pages", so the test has to come
  // after the first request. With pages of 1000, 2,500 names take three rounds. A failing page
  // discards the names gathered so far.
  do {
    auto page = b.client->listFileNames(b.id, prefix, start, transfer_.listPageSize);
    if (!page.ok()) {
      return wrapf(page.error(), "failed to list b2 objects: {}", page.error().message());
    }
    for (auto& n : page->names) names.push_back(std::move(n));
    start = std::move(page->next);
  } while (!start.empty());
  return names;
}

// Deletes the stored versions of the name one by one, hide markers included. A failure midway
// leaves the earlier ones deleted, and a repeated call continues with what remains.
Error B2Provider::Delete(const std::string& remotePath) {
  if (remotePath.empty()) return Error::New("remote path is required");
  if (Error err = checkPathText("remote path", remotePath)) return err;
  auto bucket = getBucket();
  if (!bucket.ok()) return bucket.error();
  const Bucket& b = **bucket;
  log::Info("deleting object from b2", {{"bucket", b.name}, {"object", remotePath}});
  auto fail = [](const Error& err) {
    return wrapf(err, "failed to delete b2 object: {}", err.message());
  };
  // Versions are listed from the name on; those of other names that begin
  // with it ("a" then "a.txt") are passed over, and the listing stops at
  // the first page that moves past the name.
  int deleted = 0;
  std::string startName = remotePath;
  std::string startID;
  for (;;) {
    auto page =
        b.client->listFileVersions(b.id, remotePath, startName, startID, transfer_.listPageSize);
    if (!page.ok()) return fail(page.error());
    for (const auto& v : page->versions) {
      if (v.name != remotePath) continue;
      // An unfinished large file is no version of the object.
      if (v.action == "start" || v.action == "folder" || v.id.empty()) continue;
      if (Error err = b.client->deleteFileVersion(v.name, v.id)) return fail(err);
      ++deleted;
    }
    // remotePath is not empty, so this one test also covers the empty nextName of the last page.
    // If "a" has 2,300 versions and pages hold 1000, nextName is "a" twice and the third page ends
    // the loop.
    if (page->nextName != remotePath) break;
    startName = std::move(page->nextName);
    // The id resumes inside the versions of the same name; the name alone would not say how far
    // the listing had come.
    startID = std::move(page->nextID);
  }
  // Also reached when the name has nothing but unfinished large files, since those were skipped
  // without being counted.
  if (deleted == 0) return fail(errorf("b2 file {} not found", quote(remotePath)));
  return {};
}

}  // namespace orvane::b2
