/*
 * Gives a recovery access to the snapshot's storage in one of two ways. The settings in the
 * bootstrap can be merged and turned into an ordinary provider, local or cloud, or
 * RecoveryDownloadProvider can fetch single files over HTTP with the recovery token. The second
 * way follows a descriptor that is shared by concurrent downloads and guarded by mu_; when the
 * server answers 401 or 403, Download exchanges the token for a new bootstrap, stores its
 * descriptor and tries once more. A file is written under a temporary name and renamed only after
 * a 2xx answer.
 */
#include "bmr/storage_access.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/base64.h"
#include "core/localpath.h"
#include "core/names.h"
#include "core/quote.h"
#include "core/winpath.h"
#include "platform/fspath.h"
#include "platform/platform.h"
#include "storage/azure/azure_provider.h"
#include "storage/b2/b2_provider.h"
#include "storage/gcs/gcs_provider.h"
#include "storage/http/client.h"
#include "storage/local_provider.h"
#include "storage/s3/s3_provider.h"

namespace orvane::bmr {

namespace fs = std::filesystem;

namespace {

// One object may take this long before the client gives up.
constexpr std::chrono::minutes kDownloadLimit{30};

bool isBlank(std::string_view s) {
  // The cast matters: std::isspace is undefined for most negative values, which bytes above 127
  // have where char is signed. Empty text counts as blank.
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Whether any of `keys` is present with a non-null value.
bool hasAny(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && !it->is_null()) return true;
  }
  return false;
}

// The first match wins, so the order is part of the result: a config with both "path" and "bucket"
// is local, and one with a bucket but no path is s3 whatever other keys it has. Other types that
// use a bucket need their type spelled out.
std::string inferProviderType(const Json& s) {
  if (hasAny(s, {"path", "basePath"})) return "local";
  if (hasAny(s, {"bucket", "bucketName"})) return "s3";
  if (hasAny(s, {"container", "containerName"})) return "azure_blob";
  if (hasAny(s, {"credentialsJson", "credentials"})) return "google_cloud";
  if (hasAny(s, {"appKey", "applicationKey", "keyId", "keyID"})) return "backblaze";
  return "";
}

Error decodeCredentialsError() { return Error::New("invalid encoded credentials payload"); }

// Query text: unreserved characters as they are, blanks as "+", the rest
// percent-encoded.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes queryEscape; false for a broken escape.
bool queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: for "%2F" the check is 2 against size 3 and passes, for "%2" it is
      // 2 against 2 and fails.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

using QueryValues = std::map<std::string, std::vector<std::string>>;

// The parameters of a raw query; pairs that do not decode are dropped.
QueryValues parseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key;
    std::string value;
    // With no "=", eq is npos and the whole pair becomes the name with an empty value: "a=1&&b"
    // gives a with "1" and b with "", and encodeQuery later writes the latter as "b=".
    if (!queryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), value)) continue;
    values[key].push_back(value);
  }
  return values;
}

// Sorted by name, each value percent-encoded.
std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += queryEscape(key) + "=" + queryEscape(v);
    }
  }
  return out;
}

std::string orDefault(const std::string& v, const char* fallback) {
  return v.empty() ? fallback : v;
}

// The casts pick the provider types that take client options; a local provider matches none. A new
// provider that talks HTTP has to be added here, or the CA file is silently left unused for it.
// Without a CA file the provider's own options stay untouched.
void withHTTPOptions(storage::BackupProvider* p, const std::string& caFile) {
  if (caFile.empty()) return;
  http::ClientOptions o;
  o.caFile = caFile;
  if (auto* s3p = dynamic_cast<s3::S3Provider*>(p)) s3p->setClientOptions(o);
  if (auto* az = dynamic_cast<azure::AzureProvider*>(p)) az->setClientOptions(o);
  if (auto* g = dynamic_cast<gcs::GCSProvider*>(p)) g->setClientOptions(o);
  if (auto* b = dynamic_cast<b2::B2Provider*>(p)) b->setClientOptions(o);
}

// The folder part of a local path as text ("" for a bare name).
std::string folderOf(const std::string& localPath) {
  size_t cut = localPath.find_last_of(kLocalSeparator == '/' ? "/" : "/\\");
  if (cut == std::string::npos) return "";
  // A separator at position 0 is itself the folder: "/f" gives "/" and not "", which the callers
  // take for no folder. "/a/f" gives "/a".
  return cut == 0 ? localPath.substr(0, 1) : localPath.substr(0, cut);
}

}  // namespace

Json providerSettingsFromBootstrap(const BootstrapResponse& b) {
  Json settings = Json::object();
  if (b.BackupConfig) {
    settings["provider"] = b.BackupConfig->Provider;
    settings["providerConfig"] = b.BackupConfig->ProviderConfig;
  }
  // Copied second, so a key in the target config replaces the same key from the backup config,
  // "provider" and "providerConfig" included; the replacement is whole, not a merge of nested
  // members.
  if (b.TargetConfig.is_object()) {
    for (const auto& [key, value] : b.TargetConfig.items()) settings[key] = value;
  }
  return settings;
}

// A value of the wrong type or a blank one does not end the search: with the keys "path" and
// "basePath", {"path":" ","basePath":"/b"} gives "/b". The text found is returned with its
// surrounding blanks.
std::string firstString(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return "";
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) continue;
    const auto& s = it->get_ref<const std::string&>();
    if (!isBlank(s)) return s;
  }
  return "";
}

// Takes credentials as a JSON object, as JSON text or as base64. JSON is tried before base64: the
// text {"a":1} is returned as it is, while "eyJhIjoxfQ==" does not parse as JSON and is decoded to
// that same text. Decoded bytes are not checked for being JSON.
Result<std::string> bytesFromConfig(const Json& settings) {
  for (const char* key : {"credentialsJson", "credentials"}) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    if (it->is_object()) {
      // dump throws on strings that are not valid UTF-8; the exception is turned into an error
      // here so that it does not leave the function.
      try {
        // nlohmann::json keeps objects sorted by key.
        return nlohmann::json(*it).dump();
      } catch (const std::exception& e) {
        return errorf("invalid encoded credentials payload: {}", e.what());
      }
    }
    if (!it->is_string() || isBlank(it->get_ref<const std::string&>())) continue;
    std::string text(trimmed(it->get_ref<const std::string&>()));
    if (parseJson(text).ok()) return text;
    auto decoded = base64Decode(text);
    if (!decoded.ok()) return decodeCredentialsError();
    return std::move(*decoded);
  }
  // Finding no credentials at all is a success with empty text, not an error.
  return std::string();
}

std::map<std::string, std::string> targetPathsFromConfig(const Json& targetConfig) {
  auto take = [](const Json& holder) {
    std::map<std::string, std::string> out;
    if (!holder.is_object()) return out;
    auto it = holder.find("targetPaths");
    if (it == holder.end() || !it->is_object()) return out;
    for (const auto& [source, target] : it->items()) {
      if (target.is_string() && !target.get_ref<const std::string&>().empty()) {
        out[source] = target.get<std::string>();
      }
    }
    return out;
  };
  // The nested providerConfig is consulted only when the top level yields no usable entry; the two
  // maps are not merged.
  auto paths = take(targetConfig);
  if (!paths.empty()) return paths;
  if (targetConfig.is_object()) {
    auto pc = targetConfig.find("providerConfig");
    if (pc != targetConfig.end()) return take(*pc);
  }
  return {};
}

Result<storage::ProviderPtr> providerFromAuthenticatedConfig(const Json& settings,
                                                             const std::string& caFile) {
  if (!settings.is_object() || settings.empty()) {
    return Error::New("missing authenticated target config");
  }
  std::string type = firstString(
      settings, {"provider", "providerType", "backupProvider", "type", "storageProvider"});
  const Json* s = &settings;
  // The type is read from the outer object, the details from providerConfig when that is an
  // object. From then on flat keys beside it are ignored, even if providerConfig is empty.
  if (auto pc = settings.find("providerConfig"); pc != settings.end() && pc->is_object()) {
    s = &*pc;
  }
  if (type.empty()) type = inferProviderType(*s);
  std::string endpoint = firstString(*s, {"endpoint"});

  storage::ProviderPtr provider;
  if (type == "local") {
    std::string path = firstString(*s, {"path", "basePath"});
    if (path.empty()) return Error::New("local provider path is required");
    if (Error e = checkPathText("local provider path", path)) return e;
    provider = std::make_shared<storage::LocalProvider>(cleanLocalPath(path));
  } else if (type == "s3") {
    std::string bucket = firstString(*s, {"bucket", "bucketName"});
    std::string region = firstString(*s, {"region"});
    if (bucket.empty() || region.empty()) return Error::New("s3 bucket and region are required");
    provider = std::make_shared<s3::S3Provider>(
        bucket, region, endpoint, firstString(*s, {"accessKey", "accessKeyId"}),
        firstString(*s, {"secretKey", "secretAccessKey"}), firstString(*s, {"sessionToken"}));
  } else if (type == "azure" || type == "azure_blob") {
    std::string account = firstString(*s, {"accountName", "account"});
    std::string key = firstString(*s, {"accountKey", "key"});
    std::string container = firstString(*s, {"container", "containerName"});
    if (account.empty()) return Error::New("azure account name is required");
    if (key.empty()) return Error::New("azure account key is required");
    if (container.empty()) return Error::New("azure container name is required");
    // The constructor takes the container first, unlike the order of the checks above. The
    // arguments are all strings, so a swap would still compile.
    provider = std::make_shared<azure::AzureProvider>(container, account, key, endpoint);
  } else if (type == "gcs" || type == "google_cloud") {
    auto creds = bytesFromConfig(*s);
    if (!creds.ok()) return creds.error();
    std::string bucket = firstString(*s, {"bucket", "bucketName"});
    if (bucket.empty()) return Error::New("gcs bucket name is required");
    provider = std::make_shared<gcs::GCSProvider>(bucket, *creds, endpoint);
  } else if (type == "b2" || type == "backblaze") {
    std::string keyID = firstString(*s, {"keyId", "keyID"});
    std::string appKey = firstString(*s, {"applicationKey", "appKey"});
    std::string bucket = firstString(*s, {"bucket", "bucketName"});
    if (keyID.empty()) return Error::New("b2 key ID is required");
    if (appKey.empty()) return Error::New("b2 application key is required");
    if (bucket.empty()) return Error::New("b2 bucket name is required");
    provider = std::make_shared<b2::B2Provider>(bucket, keyID, appKey, endpoint);
  } else {
    return errorf("unsupported backup provider {}", quote(type));
  }
  withHTTPOptions(provider.get(), caFile);
  return provider;
}

// Brings a requested path into the form that is compared with the prefix and sent to the server:
// forward slashes, none in front, and "" for ".". "/snapshots/a" becomes "snapshots/a".
std::string pathClean(std::string_view path) {
  std::string p = winpath::toSlash(winpath::clean(path));
  if (p == ".") p.clear();
  size_t lead = p.find_first_not_of('/');
  return lead == std::string::npos ? std::string() : p.substr(lead);
}

bool shouldRefresh(int status) { return status == 401 || status == 403; }

RecoveryDownloadProvider::RecoveryDownloadProvider(Context ctx, std::string serverURL,
                                                   std::string token,
                                                   AuthenticatedDownloadDescriptor descriptor)
    : ctx_(std::move(ctx)),
      serverURL_(std::move(serverURL)),
      token_(std::move(token)),
      descriptor_(std::move(descriptor)) {}

AuthenticatedDownloadDescriptor RecoveryDownloadProvider::currentDescriptor() const {
  // Returns a copy under a shared lock, so a long transfer holds no lock and keeps one consistent
  // descriptor even if another thread stores a new one meanwhile.
  std::shared_lock<std::shared_mutex> lock(mu_);
  return descriptor_;
}

// Delete, List and Upload fail without contacting the server, as the descriptor only describes
// fetching a file.
Error RecoveryDownloadProvider::Delete(const std::string&) {
  return Error::New("bmr: delete is not supported for authenticated recovery downloads");
}

Result<std::vector<std::string>> RecoveryDownloadProvider::List(const std::string&) {
  return Error::New("bmr: list is not supported for authenticated recovery downloads");
}

Error RecoveryDownloadProvider::Upload(const std::string&, const std::string&) {
  return Error::New("bmr: upload is not supported for authenticated recovery downloads");
}

Error RecoveryDownloadProvider::Download(const std::string& remotePath,
                                         const std::string& localPath) {
  if (isBlank(remotePath)) return Error::New("bmr: remote path is required");
  if (isBlank(localPath)) return Error::New("bmr: local destination path is required");
  if (Error e = checkPathText("remote path", remotePath)) return e;
  if (Error e = checkPathText("local destination path", localPath)) return e;
  std::string parent = folderOf(localPath);
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(platform::fsPath(parent), ec);
    if (ec) {
      return wrap("bmr: create destination directory",
                  errorf("mkdir {}: {}", parent, ec.message()));
    }
  }
  Attempt first = downloadOnce(remotePath, localPath);
  // Only an answer of 401 or 403 is worth a new descriptor; for other failures the first error is
  // final.
  if (!first.err || !shouldRefresh(first.status)) return first.err;

  auto refreshed = authenticateRecoverySessionContext(ctx_, serverURL_, token_);
  if (!refreshed.ok()) {
    return Error::Wrapped(
        first.err.message() + "; re-authenticate failed: " + refreshed.error().message(),
        {first.err, refreshed.error()});
  }
  if (!refreshed->Download) {
    return Error::New("bmr: refreshed bootstrap missing download descriptor");
  }
  {
    // The lock covers just the assignment, not the exchange before it. Downloads refused at the
    // same time may each re-authenticate, and the descriptor stored last stays.
    std::unique_lock<std::shared_mutex> lock(mu_);
    descriptor_ = *refreshed->Download;
  }
  // Reads the stored descriptor afresh and checks the path against its prefix again. There is no
  // loop: one Download makes at most two fetches and one token exchange, and a second refusal goes
  // to the caller.
  return downloadOnce(remotePath, localPath).err;
}

RecoveryDownloadProvider::Attempt RecoveryDownloadProvider::downloadOnce(
    const std::string& remotePath, const std::string& localPath) const {
  AuthenticatedDownloadDescriptor d = currentDescriptor();
  if (d.URL.empty()) return {Error::New("bmr: download descriptor url is required")};
  if (d.PathPrefix.empty()) return {Error::New("bmr: download descriptor path prefix is required")};

  std::string path = pathClean(remotePath);
  std::string_view prefix = d.PathPrefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // The "/" after the prefix makes the match end on a whole folder name: with the prefix
  // "snapshots/a", "snapshots/a/f" passes, while "snapshots/ab" fails because its character at
  // index 11 is "b".
  bool inside =
      path == prefix || (path.size() > prefix.size() &&
                         path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
  if (!inside) {
    return {errorf("bmr: requested path {} is outside allowed prefix {}", quote(remotePath),
                   quote(d.PathPrefix))};
  }

  auto u = config::parseUrl(d.URL);
  if (!u.ok()) {
    // The parser quotes the URL, query and all.
    std::string text = u.error().message();
    if (size_t at = text.find(d.URL); at != std::string::npos) {
      text.replace(at, d.URL.size(), http::redactURL(d.URL));
    }
    return {
        Error::Wrapped("bmr: invalid download url: " + withoutSecret(text, token_), {u.error()})};
  }
  QueryValues query = parseQuery(u->rawQuery);
  // Assigning replaces any values the URL already had under these names and keeps its other
  // parameters. With the default names, a URL query "x=1" and the path "snapshots/a/f" give
  // "path=snapshots%2Fa%2Ff&token=...&x=1".
  query[orDefault(d.TokenQueryParam, "token")] = {token_};
  query[orDefault(d.PathQueryParam, "path")] = {path};

  http::Request req;
  req.method = "GET";
  req.url = formatURL(*u, u->path, encodeQuery(query));
  std::string folder = folderOf(localPath);
  // The temporary file sits next to the destination, so the final rename stays within one folder
  // and needs no copy across volumes. Only the file name of uniqueTempName's result is used.
  std::string tmp = (folder.empty() ? "" : folder + kLocalSeparator) +
                    platform::uniqueTempName("", ".orvane-*.tmp").filename().string();
  req.responseFile = tmp;
  http::ClientOptions o;
  o.totalTimeout = kDownloadLimit;
  o.retry.maxAttempts = 1;
  http::Client client(o);
  auto resp = client.Do(ctx_, req);
  std::error_code ec;
  auto dropTemp = [&] { fs::remove(platform::fsPath(tmp), ec); };
  if (!resp.ok()) {
    dropTemp();
    const Error& e = resp.error();
    // Tells failures of the local file apart from failures of the request. No status is set on
    // these paths, so they do not lead to a token exchange.
    if (is(e, http::kErrResponseFolder) || is(e, http::kErrResponseCreate)) {
      return {wrap("bmr: create local destination file", e)};
    }
    if (is(e, http::kErrResponseWrite)) return {wrap("bmr: write downloaded file", e)};
    if (is(e, http::kErrResponseClose)) return {wrap("bmr: close downloaded file", e)};
    return {wrap("bmr: download request failed", e)};
  }
  if (resp->status < 200 || resp->status > 299) {
    dropTemp();
    auto doc = parseFirstJsonValue(resp->body);
    std::string text;
    if (doc.ok() && doc->is_object()) {
      auto it = doc->find("error");
      if (it != doc->end() && it->is_string()) text = withoutSecret(it->get<std::string>(), token_);
    }
    Error err = text.empty()
                    ? errorf("bmr: download failed with status {}", resp->status)
                    : errorf("bmr: download failed with status {}: {}", resp->status, text);
    // The status goes along with the error because Download decides by it whether to refresh.
    return {err, resp->status};
  }
  // Until this point the destination file has not been touched, so a failed transfer leaves an
  // earlier file there as it was.
  fs::rename(platform::fsPath(tmp), platform::fsPath(localPath), ec);
  if (ec) {
    dropTemp();
    return {
        wrap("bmr: close downloaded file", errorf("rename {}: {}", quote(localPath), ec.message())),
        resp->status};
  }
  return {Error(), resp->status};
}

}  // namespace orvane::bmr
