/*
 * Stores, fetches, lists and deletes files as blobs of one container, turning each call into
 * requests on a BlobClient that getClient builds on first use and then shares. Each operation
 * checks its path arguments first, then obtains the client, and only then touches local files or
 * the network, so a bad argument costs no request. Uploads of files meet in the private upload,
 * which picks between a single request and staged blocks by size; stream uploads make the same
 * choice by trying to fill one block. Both listings run through listPages, which follows the
 * service's markers. Errors come back wrapped with the step that failed.
 */
#include "storage/azure/azure_provider.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/names.h"
#include "core/quote.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/fspath.h"
#include "storage/azure/blob_client.h"

namespace orvane::azure {

namespace fs = std::filesystem;

namespace {

// Container names are lower-case letters, digits and hyphens ("$root" and
// the like for the service's own); anything else could change the URL.
bool validContainerName(const std::string& name) {
  // An empty name would leave the URL without a container segment, so it is refused here.
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The dollar sign counts only as the first character: "$root" passes, "a$b" and "Root" do not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (i == 0 && c == '$');
    if (!ok) return false;
  }
  return true;
}

// An http(s) URL without query or fragment (an emulator's ends in the
// account's path).
bool validEndpoint(const std::string& url) {
  // The scheme must be written in lower case. Container, blob name and query string are later
  // appended to this text, so a "?" or "#" already in it would push them into the query or
  // fragment.
  bool scheme = url.starts_with("http://") || url.starts_with("https://");
  return scheme && url.find_first_of("?# \t\r\n") == std::string::npos &&
         url.find('\0') == std::string::npos;
}

// A blob name holding a NUL, or a "." or ".." segment that the URL's path
// would fold into another container's or blob's, is refused.
Error checkBlobName(const std::string& name) {
  // The name is then walked segment by segment. "a/../b" fails at its second segment, while
  // "a/b..c" passes because only a whole segment equal to "." or ".." counts. Empty segments, as
  // in "a//b", are accepted.
  if (Error err = checkPathText("remote path", name)) return err;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // For the last segment slash is npos; the length then becomes huge and substr clamps it to the
    // end of the name.
    std::string_view seg = std::string_view(name).substr(start, slash - start);
    if (seg == "." || seg == "..") {
      return errorf("remote path {} holds a {} segment", quote(name), quote(std::string(seg)));
    }
    if (slash == std::string::npos) return {};
    start = slash + 1;
  }
}

// Uses the generic category because errno values are POSIX codes, and lowers the first letter so
// that the text reads on after a colon.
std::string errnoText(int e) {
  return lowerFirst(std::error_code(e, std::generic_category()).message());
}

// Gives the path as UTF-8 bytes whatever the platform's native path encoding is, so messages stay
// readable where paths are wide strings.
std::string pathText(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Creates the missing folders above `path` (each 0755, outermost first).
Error makeParentFolders(const std::string& path) {
  fs::path p = platform::fsPath(path);
  // A bare file name has no parent, so there is nothing to create.
  if (!p.has_parent_path()) return {};
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs until a folder exists. With only /a present, the path /a/b/c/f collects /a/b/c and then
  // /a/b, which the next loop creates in reverse, as a folder can only be made inside an existing
  // one.
  for (fs::path d = p.parent_path(); !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
    // A root is its own parent; without this stop a root that does not exist would be pushed
    // forever.
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // create_directory returns false with no error when the folder is already there, for instance
    // because another download made it in the meantime. Only a real error ends the loop.
    if (!fs::create_directory(*it, ec) && ec) {
      return errorf("mkdir {}: {}", pathText(*it), lowerFirst(ec.message()));
    }
    // Sets the mode explicitly, since the umask may have narrowed it. The outcome in ec is not
    // examined: a file system that cannot take the mode does not fail the download.
    fs::permissions(*it, fs::perms(0755), fs::perm_options::replace, ec);
  }
  // A file where a folder should be.
  if (!fs::is_directory(p.parent_path(), ec)) {
    return errorf("mkdir {}: not a directory", pathText(p.parent_path()));
  }
  return {};
}

// Creates or truncates the file (0666 before the umask) and closes it.
Error createEmptyFile(const std::string& path) {
  // Streams report only success or failure, so errno is cleared first and read afterwards. If the
  // library left it at zero, a general code (EACCES on open, EIO on close) supplies the text.
  errno = 0;
  std::ofstream f(platform::fsPath(path), std::ios::binary | std::ios::trunc | std::ios::out);
  if (!f) return errorf("open {}: {}", path, errnoText(errno != 0 ? errno : EACCES));
  f.close();
  if (!f) return errorf("close {}: {}", path, errnoText(errno != 0 ? errno : EIO));
  return {};
}

// The file's size, refusing anything but a regular file.
Result<int64_t> sourceFileSize(const std::string& localPath) {
  std::error_code ec;
  fs::path local = platform::fsPath(localPath);
  // status follows symbolic links, so a link to a regular file is accepted and the size is the
  // target's.
  auto status = fs::status(local, ec);
  // A missing file can show up in ec or only in the status, so both are tested and either way the
  // message has a reason to give.
  if (ec || !fs::exists(status)) {
    Error inner = errorf("open {}: {}", localPath,
                         ec ? lowerFirst(ec.message()) : std::string("no such file or directory"));
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  // Folders, pipes and devices have no fixed length to upload, and opening a pipe could block, so
  // this check comes before the probe below.
  if (!fs::is_regular_file(status)) {
    Error inner = errorf("open {}: not a regular file", localPath);
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  // Opened only to learn whether the file can be read, so that an unreadable file fails before any
  // request is sent.
  std::ifstream probe(local, std::ios::binary);
  if (!probe) {
    Error inner = errorf("open {}: permission denied", localPath);
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  auto size = fs::file_size(local, ec);
  if (ec) {
    Error inner = errorf("stat {}: {}", localPath, lowerFirst(ec.message()));
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  return static_cast<int64_t>(size);
}

}  // namespace

AzureProvider::AzureProvider(std::string containerName, std::string accountName,
                             std::string accountKey, std::string endpoint)
    : containerName_(std::move(containerName)),
      accountName_(std::move(accountName)),
      accountKey_(std::move(accountKey)),
      endpoint_(std::move(endpoint)) {}

AzureProvider::~AzureProvider() = default;

// The lock is held through the whole construction, so concurrent first calls end up with the same
// client. client_ is assigned only after every check has passed; a failed call caches nothing and
// the next one tries again. Client options and page size are read here alone, so setting them
// after the first success has no effect on the existing client.
Result<std::shared_ptr<BlobClient>> AzureProvider::getClient() {
  std::lock_guard<std::mutex> lock(clientMu_);
  if (client_) return client_;
  auto cred = SharedKeyCredential::Make(accountName_, accountKey_);
  if (!cred.ok()) {
    return wrapf(cred.error(), "failed to create azure shared key credential: {}",
                 cred.error().message());
  }
  auto clientFail = [](const Error& err) {
    return wrapf(err, "failed to create azure blob client: {}", err.message());
  };
  if (Error err = checkPathText("container name", containerName_)) return clientFail(err);
  if (!validContainerName(containerName_)) {
    return clientFail(errorf("invalid container name {}", quote(containerName_)));
  }
  std::string serviceURL = endpoint_;
  if (serviceURL.empty()) {
    // An account named "acct" gets the host acct.blob.core.windows.net over https.
    serviceURL = fmt::format("https://{}.{}/", accountName_, kPublicBlobDomain);
  } else if (!validEndpoint(serviceURL)) {
    return clientFail(errorf("invalid endpoint {}", quote(http::redactURL(serviceURL))));
  }
  client_ = std::make_shared<BlobClient>(std::move(serviceURL), containerName_, std::move(*cred),
                                         clientOptions_);
  client_->setMaxResults(listPageSize_);
  return client_;
}

Error AzureProvider::Upload(const std::string& localPath, const std::string& remotePath) {
  // The background context is never cancelled, so this upload runs until it succeeds or fails.
  return UploadContext(Context::Background(), localPath, remotePath);
}

Error AzureProvider::UploadContext(const Context& ctx, const std::string& localPath,
                                   const std::string& remotePath) {
  return upload(ctx, localPath, remotePath, nullptr);
}

Result<std::string> AzureProvider::UploadDigest(const Context& ctx, const std::string& localPath,
                                                const std::string& remotePath) {
  // upload feeds the hash while it reads the file. The digest is taken only after success, so a
  // caller never receives one for a blob that was not stored.
  platform::Sha256 hash;
  if (Error err = upload(ctx, localPath, remotePath, &hash)) return err;
  return hexEncode(hash.Final());
}

// Shared body of the file uploads. hash may be null; otherwise it receives the file's bytes once,
// in order, on whichever of the two routes is taken. The size measured at the start governs the
// whole transfer: bytes appended to the file later are not sent.
Error AzureProvider::upload(const Context& ctx, const std::string& localPath,
                            const std::string& remotePath, platform::Sha256* hash) {
  if (localPath.empty()) return Error::New("local source path is required");
  if (remotePath.empty()) return Error::New("remote path is required");
  if (Error err = checkPathText("local source path", localPath)) return err;
  if (Error err = checkBlobName(remotePath)) return err;
  auto client = getClient();
  if (!client.ok()) return client.error();

  auto size = sourceFileSize(localPath);
  if (!size.ok()) return size.error();
  log::Info("uploading file to azure blob storage",
            {{"container", containerName_}, {"blob", remotePath}});
  auto failed = [](const Error& err) {
    return wrapf(err, "failed to upload file to azure: {}", err.message());
  };
  // A file of exactly singlePutLimit bytes still goes in one request, and so does an empty one.
  if (*size <= uploadOptions_.singlePutLimit) {
    // The service checks the body against its MD5 and keeps it as the
    // blob's Content-MD5; the SHA-256, taken in the same pass, is therefore
    // the stored body's whenever the service accepts it.
    auto md5 = md5FileRange(localPath, 0, *size, hash);
    if (!md5.ok()) return failed(md5.error());
    // The body is read from the file again for sending. If the file changed after the MD5 pass,
    // the service's check fails and the upload ends in an error.
    if (Error err =
            (*client)->PutBlob(ctx, remotePath, http::Body::FileRange(localPath, 0, *size), *md5)) {
      return failed(err);
    }
    return {};
  }
  auto blockSize = blockSizeFor(*size, uploadOptions_.blockSize);
  if (!blockSize.ok()) return failed(blockSize.error());
  std::ifstream in(platform::fsPath(localPath), std::ios::binary);
  if (!in) {
    Error inner = errorf("open {}: cannot read the file", localPath);
    return wrapf(inner, "failed to open source file: {}", inner.message());
  }
  // Read once, in order; the file must still hold the bytes it had.
  int64_t left = *size;
  // Hands out at most n bytes per call and never more than left. A 10-byte file read with n = 4
  // yields 4, 4, 2 and then 0, which marks the end.
  ChunkReader read = [&](char* buf, size_t n) -> Result<size_t> {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    size_t got = 0;
    while (got < want) {
      in.read(buf + got, static_cast<std::streamsize>(want - got));
      std::streamsize r = in.gcount();
      // Getting nothing while bytes are still due means that the file shrank or a read failed.
      // Stopping here keeps a shortened body from being committed as if it were whole.
      if (r <= 0) return errorf("read {}: the file ended {} bytes early", localPath, left - got);
      got += static_cast<size_t>(r);
    }
    left -= static_cast<int64_t>(got);
    // Blocks are staged exactly as read here, in order.
    if (hash != nullptr) hash->Update(buf, got);
    return got;
  };
  // The reader keeps its position in left and in the stream, so it can be run through only once.
  if (Error err =
          uploadBlocks(ctx, **client, remotePath, read, *blockSize, uploadOptions_.concurrency)) {
    return failed(err);
  }
  return {};
}

Error AzureProvider::UploadStream(storage::StreamReader* reader, const std::string& remotePath,
                                  int64_t size) {
  if (reader == nullptr) return Error::New("reader is required");
  return UploadStream(*reader, remotePath, size);
}

Error AzureProvider::UploadStream(storage::StreamReader& reader, const std::string& remotePath,
                                  int64_t /*size*/) {
  if (remotePath.empty()) return Error::New("remote path is required");
  if (Error err = checkBlobName(remotePath)) return err;
  auto client = getClient();
  if (!client.ok()) return client.error();
  log::Info("streaming upload to azure blob storage",
            {{"container", containerName_}, {"blob", remotePath}});
  auto failed = [](const Error& err) {
    return wrapf(err, "failed to stream upload to azure: {}", err.message());
  };
  // Fills `buf` unless the stream ends first.
  ChunkReader read = [&reader](char* buf, size_t n) -> Result<size_t> {
    // A reader may return fewer bytes than asked for, so reads repeat until buf is full or a read
    // gives 0. A short result therefore means the end of the stream, which the size test further
    // down relies on.
    size_t got = 0;
    while (got < n) {
      auto r = reader.Read(buf + got, n - got);
      if (!r.ok()) return wrap("read stream", r.error());
      if (*r == 0) break;
      // Capped so that a reader claiming more than it was offered cannot move got past the
      // buffer's end.
      got += std::min(*r, n - got);
    }
    return got;
  };
  const Context ctx = Context::Background();
  // At least 1, because an empty first buffer could take no byte from the stream.
  const int64_t blockSize = std::max<int64_t>(uploadOptions_.blockSize, 1);
  std::string first(static_cast<size_t>(blockSize), '\0');
  auto got = read(first.data(), first.size());
  if (!got.ok()) return failed(got.error());
  first.resize(*got);
  // The total length is unknown, so the first block decides. With blocks of 4 bytes, a stream of 3
  // goes out in one request; a stream of exactly 4 fills the buffer, leaves open whether more
  // follows, and takes the block route. An empty stream becomes an empty blob.
  if (static_cast<int64_t>(first.size()) < blockSize) {
    // The whole stream fits one block: one Put Blob.
    auto digest = platform::md5(first);
    std::string md5(reinterpret_cast<const char*>(digest.data()), digest.size());
    if (Error err = (*client)->PutBlob(ctx, remotePath, http::Body::Bytes(std::move(first)), md5)) {
      return failed(err);
    }
    return {};
  }
  // The first block has already been taken from the reader and cannot be read again, so it is
  // passed along; without it the blob would lack its beginning.
  if (Error err = uploadBlocks(ctx, **client, remotePath, read, blockSize,
                               uploadOptions_.concurrency, std::move(first))) {
    return failed(err);
  }
  return {};
}

Error AzureProvider::Download(const std::string& remotePath, const std::string& localPath) {
  if (remotePath.empty()) return Error::New("remote path is required");
  if (localPath.empty()) return Error::New("local destination path is required");
  if (Error err = checkBlobName(remotePath)) return err;
  if (Error err = checkPathText("local destination path", localPath)) return err;
  auto client = getClient();
  if (!client.ok()) return client.error();
  log::Info("downloading file from azure blob storage",
            {{"container", containerName_}, {"blob", remotePath}});
  if (Error err = makeParentFolders(localPath)) {
    return wrapf(err, "failed to create destination directory: {}", err.message());
  }
  // The file exists before any request: a blob that cannot be read leaves
  // it empty.
  if (Error err = createEmptyFile(localPath)) {
    return wrapf(err, "failed to create local destination file: {}", err.message());
  }
  if (Error err = (*client)->GetBlob(remotePath, localPath)) {
    // A failure to close the finished local file is told apart from a failed transfer, because its
    // cause is on the local side.
    if (is(err, http::kErrResponseClose)) {
      return wrapf(err, "failed to close local destination file: {}", err.message());
    }
    return wrapf(err, "failed to download file from azure: {}", err.message());
  }
  return {};
}

// Calls onPage once for each page fetched, and the callback may move things out of it. When a
// later page fails, earlier ones have already been delivered, so callers must drop what they
// gathered on error, as both listings do.
Error AzureProvider::listPages(const std::string& prefix, const std::string& delimiter,
                               const std::function<void(ListPage&)>& onPage) {
  if (Error err = checkPathText("prefix", prefix)) return err;
  auto client = getClient();
  if (!client.ok()) return client.error();
  auto failed = [](const Error& err) {
    return wrapf(err, "failed to list azure blobs: {}", err.message());
  };
  // An empty marker asks for the first page, and an empty nextMarker in the reply ends the loop.
  // The body runs at least once, so an empty container still gives one page.
  std::string marker;
  do {
    auto page = (*client)->ListBlobs(prefix, marker, delimiter);
    if (!page.ok()) return failed(page.error());
    onPage(*page);
    if (!page->nextMarker.empty() && page->nextMarker == marker) {
      // A service that hands back the marker it was given would page forever.
      return failed(Error::New("ListBlobs: the service returned the same marker"));
    }
    marker = std::move(page->nextMarker);
  } while (!marker.empty());
  return {};
}

Result<std::vector<std::string>> AzureProvider::List(const std::string& prefix) {
  std::vector<std::string> names;
  Error err = listPages(prefix, "", [&](ListPage& page) {
    for (auto& n : page.names) {
      if (!n.empty()) names.push_back(std::move(n));
    }
  });
  if (err) return err;
  return names;
}

Result<storage::DelimitedListing> AzureProvider::ListDelimited(const std::string& prefix,
                                                               const std::string& delimiter) {
  storage::DelimitedListing out;
  Error err = listPages(prefix, delimiter, [&](ListPage& page) {
    // Items without a name are left out, as List leaves them.
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    // Sizes are used only if the page has one for every name. Otherwise sizes stays empty for this
    // page, so that no size is paired with the wrong blob.
    const bool sized = page.sizes.size() == page.names.size();
    for (size_t i = 0; i < page.names.size(); ++i) {
      if (page.names[i].empty()) continue;
      names.push_back(std::move(page.names[i]));
      // Pushed under the same skip as the name, which keeps both lists in step: names "a", "", "b"
      // with sizes 1, 2, 3 become "a", "b" with 1, 3.
      if (sized) sizes.push_back(page.sizes[i]);
    }
    storage::appendDelimitedPage(names, sizes, page.prefixes, out);
  });
  if (err) return err;
  return out;
}

Error AzureProvider::Delete(const std::string& remotePath) {
  if (remotePath.empty()) return Error::New("remote path is required");
  if (Error err = checkBlobName(remotePath)) return err;
  auto client = getClient();
  if (!client.ok()) return client.error();
  log::Info("deleting blob from azure blob storage",
            {{"container", containerName_}, {"blob", remotePath}});
  // A blob that does not exist is reported as an error like any other refusal.
  if (Error err = (*client)->DeleteBlob(remotePath)) {
    return wrapf(err, "failed to delete azure blob: {}", err.message());
  }
  return {};
}

Result<storage::ObjectMetadata> AzureProvider::GetObjectMetadata(const std::string& remotePath) {
  if (remotePath.empty()) return Error::New("remote path is required");
  if (Error err = checkBlobName(remotePath)) return err;
  auto client = getClient();
  if (!client.ok()) return client.error();
  auto props = (*client)->GetBlobProperties(remotePath);
  if (!props.ok()) {
    return wrapf(props.error(), "failed to get azure blob properties: {}", props.error().message());
  }
  storage::ObjectMetadata md;
  // Size and time are optional in the reply; when absent, the fields keep the defaults of
  // ObjectMetadata.
  if (props->size) md.Size = *props->size;
  if (props->lastModified) md.LastModified = *props->lastModified;
  md.StorageTier = props->accessTier;
  // This is the stored Content-MD5 in hex, not the SHA-256 that UploadDigest returns.
  md.ContentHash = hexEncode(props->contentMD5);
  return md;
}

}  // namespace orvane::azure
