/*
 * Serves uploads, downloads, listings, deletions and metadata reads for one bucket through a
 * single GCSClient built on first use. Operations on a named object reject empty paths, then call
 * getClient, and put their own text in front of what the client reports. Uploads feed blocks into
 * a stack-held ObjectWriter, which ends with Close to commit or with Abort when reading or writing
 * fails. Both listings share listPages, which follows page tokens and hands each page to a
 * callback. Client options and page size are read only when the client is built, so they must be
 * set before the first operation; chunk size is read by each upload.
 */
#include "storage/gcs/gcs_provider.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/names.h"
#include "core/quote.h"
#include "log/log.h"
#include "platform/fspath.h"
#include "storage/gcs/credentials.h"

namespace orvane::gcs {

namespace fs = std::filesystem;

namespace {

// Bytes read from a source per step; cancellation is checked before each.
constexpr size_t kCopyBlock = size_t{256} << 10;

}  // namespace

// Only stores the values. A bad bucket name, endpoint or key shows up as an error from the first
// call that needs the client.
GCSProvider::GCSProvider(std::string bucketName, std::string credentialsJSON, std::string endpoint)
    : bucketName_(std::move(bucketName)),
      credentialsJSON_(std::move(credentialsJSON)),
      endpoint_(std::move(endpoint)) {}

GCSProvider::~GCSProvider() = default;

// Zero, negative and small values become one quantum, so a chunk is never empty. 300 KiB (307200)
// plus 262143 is 569343, which divides to 2 quanta, giving 512 KiB; an exact multiple stays as it
// is.
void GCSProvider::setChunkSize(int64_t bytes) {
  bytes = std::max(bytes, kChunkQuantum);
  chunkSize_ = (bytes + kChunkQuantum - 1) / kChunkQuantum * kChunkQuantum;
}

// The lock is held for the whole build, so simultaneous first callers get the same client. client_
// is set only on success: a failure is not remembered, and the next call tries again from the
// start.
Result<std::shared_ptr<GCSClient>> GCSProvider::getClient() {
  std::lock_guard<std::mutex> lock(clientMu_);
  if (client_) return client_;
  auto fail = [](const Error& err) {
    return wrapf(err, "failed to create gcs client: {}", err.message());
  };
  if (Error err = checkPathText("gcs bucket", bucketName_)) return fail(err);
  // An empty endpoint skips the URL check because it stands for the default one.
  if (!endpoint_.empty() && !validHTTPURL(endpoint_)) {
    return fail(errorf("endpoint is not an http(s) URL: {}", quote(endpoint_)));
  }
  // No credentials given: the key file of the environment, never an empty
  // credentials value.
  std::string json = credentialsJSON_;
  if (json.empty()) {
    auto found = defaultCredentialsJSON();
    if (!found.ok()) return fail(found.error());
    json = std::move(*found);
  }
  auto account = parseServiceAccount(json);
  if (!account.ok()) return fail(account.error());
  auto client =
      std::make_shared<GCSClient>(bucketName_, endpoint_, std::move(*account), clientOptions_);
  // Set before the client is stored, so no caller sees it without its page size.
  client->setPageSize(pageSize_);
  client_ = std::move(client);
  return client_;
}

Error GCSProvider::Upload(const std::string& localPath, const std::string& remotePath) {
  return UploadContext(Context::Background(), localPath, remotePath);
}

// The client is obtained before the file is looked at, so a credentials error is reported ahead of
// a missing source file.
Error GCSProvider::UploadContext(const Context& ctx, const std::string& localPath,
                                 const std::string& remotePath) {
  if (localPath.empty()) return Error::New("local source path is required");
  if (remotePath.empty()) return Error::New("remote path is required");
  auto client = getClient();
  if (!client.ok()) return client.error();

  std::error_code ec;
  fs::path local = platform::fsPath(localPath);
  auto status = fs::status(local, ec);
  std::ifstream in;
  // Opened only when it is a regular file: opening a directory can succeed on some platforms and
  // fail only at the first read, and opening a FIFO can block.
  if (!ec && fs::is_regular_file(status)) in.open(local, std::ios::binary);
  if (ec || !fs::is_regular_file(status) || !in) {
    std::string why = "cannot read the file";
    // Tested before ec, since a missing path may set ec as well; this way the text is the same on
    // every platform. The default text is left for a regular file that would not open.
    if (status.type() == fs::file_type::not_found) {
      why = "no such file or directory";
    } else if (ec) {
      why = ec.message();
    } else if (!fs::is_regular_file(status)) {
      why = "not a regular file";
    }
    Error inner = errorf("open {}: {}", localPath, why);
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  log::Info("uploading file to gcs", {{"bucket", bucketName_}, {"object", remotePath}});

  // The writer keeps references to ctx and the client, so both must outlive it; the local shared
  // pointer, declared earlier, is destroyed after it.
  ObjectWriter writer(ctx, **client, remotePath, chunkSize_);
  std::string block(kCopyBlock, '\0');
  for (;;) {
    Error err = ctx.err();
    if (!err) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // A short last read sets failbit along with eofbit, so only bad() marks a real read error
      // here.
      if (in.bad()) err = errorf("read {}: input/output error", localPath);
    }
    // Runs before the eof test because the last block arrives together with eof: 600 KiB comes as
    // 256, 256 and 88 KiB. An empty file writes nothing and goes straight to Close.
    if (!err && in.gcount() > 0) err = writer.Write(block.data(), static_cast<size_t>(in.gcount()));
    if (err) {
      writer.Abort();
      // A cancelled transfer can surface as some other write error; the context's own error is
      // reported instead.
      if (ctx.done()) err = ctx.err();
      return wrapf(err, "failed to upload file to gcs: {}", err.message());
    }
    if (in.eof()) break;
  }
  if (Error err = writer.Close()) {
    return wrapf(err, "failed to finalize gcs upload: {}", err.message());
  }
  return {};
}

Error GCSProvider::UploadStream(storage::StreamReader& reader, const std::string& remotePath,
                                int64_t /*size*/) {
  // The reader is a reference here, so "reader is required" cannot arise.
  if (remotePath.empty()) return Error::New("remote path is required");
  auto client = getClient();
  if (!client.ok()) return client.error();
  log::Info("streaming upload to gcs", {{"bucket", bucketName_}, {"object", remotePath}});
  const Context& ctx = Context::Background();
  ObjectWriter writer(ctx, **client, remotePath, chunkSize_);
  std::string block(kCopyBlock, '\0');
  for (;;) {
    auto n = reader.Read(block.data(), block.size());
    Error err = n.ok() ? Error() : n.error();
    // Zero bytes is the reader's end of stream; a short read is not, and the loop goes on.
    if (!err && *n == 0) break;
    // Must come before Write, which would otherwise read past the end of the block.
    if (!err && *n > block.size()) err = Error::New("reader returned more bytes than asked for");
    if (!err) err = writer.Write(block.data(), *n);
    if (err) {
      writer.Abort();
      return wrapf(err, "failed to stream upload to gcs: {}", err.message());
    }
  }
  if (Error err = writer.Close()) {
    return wrapf(err, "failed to finalize gcs stream upload: {}", err.message());
  }
  return {};
}

Error GCSProvider::Download(const std::string& remotePath, const std::string& localPath) {
  if (remotePath.empty()) return Error::New("remote path is required");
  if (localPath.empty()) return Error::New("local destination path is required");
  auto client = getClient();
  if (!client.ok()) return client.error();
  log::Info("downloading file from gcs", {{"bucket", bucketName_}, {"object", remotePath}});

  fs::path local = platform::fsPath(localPath);
  // A bare file name has no parent, and creating an empty path would fail.
  if (local.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    if (ec) {
      Error inner = errorf("mkdir {}: {}", local.parent_path().string(), ec.message());
      return wrapf(inner, "failed to create destination directory: {}", inner.message());
    }
  }
  if (Error err = (*client)->GetMedia(remotePath, localPath)) {
    // The service's part and the local file's part fail with their own
    // texts; the file is made only once the object's body arrives.
    const char* what = "failed to create gcs reader: {}";
    if (is(err, http::kErrResponseFolder)) what = "failed to create destination directory: {}";
    if (is(err, http::kErrResponseCreate)) what = "failed to create local destination file: {}";
    if (is(err, http::kErrResponseWrite)) what = "failed to download file from gcs: {}";
    if (is(err, http::kErrResponseClose)) what = "failed to close local destination file: {}";
    // The format is picked at run time, so it needs fmt::runtime; each candidate text must keep
    // exactly one placeholder.
    return wrapf(err, fmt::runtime(what), err.message());
  }
  return {};
}

// Makes at least one request, with an empty token. Pages reach onPage before a later one can fail,
// so callers drop what they gathered on error. onPage may move the page's lists out but must leave
// nextToken, which is read afterwards.
Error GCSProvider::listPages(const std::string& prefix, const std::string& delimiter,
                             const std::function<void(ListPage&)>& onPage) {
  auto client = getClient();
  if (!client.ok()) return client.error();
  std::string token;
  do {
    auto page = (*client)->ListObjects(prefix, token, delimiter);
    if (!page.ok()) {
      return wrapf(page.error(), "failed to list gcs objects: {}", page.error().message());
    }
    onPage(*page);
    // The emptiness test matters on a single-page listing, where both tokens are empty and equal.
    if (!page->nextToken.empty() && page->nextToken == token) {
      // A service that hands back the token it was given would page forever.
      Error err = Error::New("ListObjects: the service returned the same page token");
      return wrapf(err, "failed to list gcs objects: {}", err.message());
    }
    token = std::move(page->nextToken);
  } while (!token.empty());
  return {};
}

Result<std::vector<std::string>> GCSProvider::List(const std::string& prefix) {
  std::vector<std::string> names;
  Error err = listPages(prefix, "", [&](ListPage& page) {
    for (auto& n : page.names) names.push_back(std::move(n));
  });
  if (err) return err;
  return names;
}

Result<storage::DelimitedListing> GCSProvider::ListDelimited(const std::string& prefix,
                                                             const std::string& delimiter) {
  storage::DelimitedListing out;
  // Pages are added to one result as they come, with names and sizes passed together because they
  // match by position.
  Error err = listPages(prefix, delimiter, [&](ListPage& page) {
    storage::appendDelimitedPage(page.names, page.sizes, page.prefixes, out);
  });
  if (err) return err;
  return out;
}

// The path is checked first, so an empty one neither builds the client nor sends a request.
Error GCSProvider::Delete(const std::string& remotePath) {
  if (remotePath.empty()) return Error::New("remote path is required");
  auto client = getClient();
  if (!client.ok()) return client.error();
  log::Info("deleting object from gcs", {{"bucket", bucketName_}, {"object", remotePath}});
  if (Error err = (*client)->DeleteObject(remotePath)) {
    return wrapf(err, "failed to delete gcs object: {}", err.message());
  }
  return {};
}

Result<storage::ObjectMetadata> GCSProvider::GetObjectMetadata(const std::string& remotePath) {
  if (remotePath.empty()) return Error::New("remote path is required");
  auto client = getClient();
  if (!client.ok()) return client.error();
  auto md = (*client)->GetMetadata(remotePath);
  if (!md.ok()) {
    return wrapf(md.error(), "failed to get gcs object attributes: {}", md.error().message());
  }
  return md;
}

}  // namespace orvane::gcs
