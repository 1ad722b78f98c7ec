/*
 * Trades a recovery token for a validated bootstrap over HTTP and posts the outcome of the
 * recovery at the end. Both calls go through post, which takes a client from the replaceable
 * factory and sends JSON to a URL made by buildBMRURL. A 2xx answer to the token exchange is
 * decoded in the canonical shape first and in the older one if that fails; either way it must pass
 * validateBootstrapResponse. Other answers become errors made from the server's text, with the
 * token blanked out, or from the bare status.
 */
#include "bmr/session.h"

#include <utility>

#include "config/url.h"
#include "core/decode.h"
#include "core/localpath.h"

namespace orvane::bmr {

namespace {

// The most a bootstrap answer may hold; real ones are a few KiB.
constexpr size_t kMaxBootstrapBytes = size_t{8} << 20;
constexpr std::chrono::seconds kSessionCallLimit{30};

// Runs `step` on each error-returning call in turn, stopping at the first.
Error firstError(std::initializer_list<Error> errs) {
  // The calls have all run, left to right, before this loop starts, because the elements of a
  // braced list are evaluated first. Later fields are therefore decoded even after an earlier one
  // failed, and the loop only picks which error is returned.
  for (const auto& e : errs) {
    if (e) return e;
  }
  return Error();
}

// A member holding an object (or null / absent: an empty object).
Error objectMember(const ObjectDecoder& d, const std::string& key, const std::string& record,
                   Json& out) {
  std::string raw;
  if (Error e = d.Raw(key, raw)) return e;
  // Returning without touching out keeps the caller's default, which is an empty object for both
  // targetConfig and providerConfig.
  if (raw.empty() || raw == "null") return Error();
  auto doc = parseJson(raw);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return errorf("json: cannot unmarshal {} into field {}.{} of type object", doc->type_name(),
                  record, key);
  }
  out = std::move(*doc);
  return Error();
}

// A member holding any JSON value, kept as received.
Error rawMember(const ObjectDecoder& d, const std::string& key, Json& out) {
  std::string raw;
  if (Error e = d.Raw(key, raw)) return e;
  // Only an absent member is skipped here; unlike in objectMember, an explicit null goes through
  // the parser and is stored as a JSON null.
  if (raw.empty()) return Error();
  auto doc = parseJson(raw);
  if (!doc.ok()) return doc.error();
  out = std::move(*doc);
  return Error();
}

// The decoder of a member holding a record; absent or null gives none.
Result<std::optional<ObjectDecoder>> recordMember(const ObjectDecoder& d, const std::string& key,
                                                  const std::string& record) {
  std::string raw;
  if (Error e = d.Raw(key, raw)) return e;
  if (raw.empty() || raw == "null") return std::optional<ObjectDecoder>();
  if (raw.front() != '{') {
    return errorf("json: cannot unmarshal a non-object into field {} of type object", record);
  }
  auto sub = ObjectDecoder::Parse(raw, record);
  if (!sub.ok()) return sub.error();
  return std::optional<ObjectDecoder>(std::move(*sub));
}

Error decodeDevice(const ObjectDecoder& d, AuthenticatedDevice& out) {
  return firstError(
      {d.String("id", out.ID), d.String("hostname", out.Hostname), d.String("osType", out.OSType)});
}

Error decodeSnapshot(const ObjectDecoder& d, AuthenticatedSnapshot& out) {
  return firstError({d.String("id", out.ID), d.String("snapshotId", out.SnapshotID),
                     d.Int64("size", out.Size), d.Int64("fileCount", out.FileCount),
                     rawMember(d, "hardwareProfile", out.HardwareProfile),
                     rawMember(d, "systemStateManifest", out.SystemStateManifest)});
}

Error decodeProviderConfig(const ObjectDecoder& d, AuthenticatedProviderConfig& out) {
  return firstError(
      {d.String("id", out.ID), d.String("provider", out.Provider),
       objectMember(d, "providerConfig", "AuthenticatedProviderConfig", out.ProviderConfig)});
}

// Empty parameter names are accepted here; downloadOnce puts in the defaults when it builds the
// query. expiresAt stays plain text, and RecoveryDownloadProvider renews by the HTTP status of a
// download, not by the clock.
Error decodeDownload(const ObjectDecoder& d, AuthenticatedDownloadDescriptor& out) {
  return firstError({d.String("type", out.Type), d.String("method", out.Method),
                     d.String("url", out.URL), d.String("tokenQueryParam", out.TokenQueryParam),
                     d.String("pathQueryParam", out.PathQueryParam),
                     d.Bool("requiresAuthentication", out.RequiresAuthSession),
                     d.String("pathPrefix", out.PathPrefix), d.String("expiresAt", out.ExpiresAt)});
}

template <typename T>
Error optionalRecord(const ObjectDecoder& d, const std::string& key, const std::string& record,
                     std::optional<T>& out, Error (*decode)(const ObjectDecoder&, T&)) {
  auto sub = recordMember(d, key, record);
  if (!sub.ok()) return sub.error();
  if (!*sub) return Error();
  // Decoding into a local first means out is either a whole record or still empty, never half
  // filled.
  T value;
  if (Error e = decode(**sub, value)) return e;
  out = std::move(value);
  return Error();
}

// Reads `text` as a bootstrap; `versioned` reads "version" and
// "minHelperVersion" too (the older shape has neither).
Result<BootstrapResponse> decodeBootstrap(std::string_view text, bool versioned) {
  auto d = ObjectDecoder::Parse(text, versioned ? "BootstrapResponse" : "AuthenticateResponse");
  if (!d.ok()) return d.error();
  BootstrapResponse b;
  // With versioned false the two members are not looked at, so a version of the wrong type that
  // spoiled the canonical reading cannot spoil the older one as well.
  if (versioned) {
    if (Error e = firstError(
            {d->Int64("version", b.Version), d->String("minHelperVersion", b.MinHelperVersion)})) {
      return e;
    }
  }
  if (Error e = firstError(
          {d->String("tokenId", b.TokenID), d->String("deviceId", b.DeviceID),
           d->String("snapshotId", b.SnapshotID), d->String("restoreType", b.RestoreType),
           objectMember(*d, "targetConfig", "BootstrapResponse", b.TargetConfig),
           optionalRecord<AuthenticatedDevice>(*d, "device", "AuthenticatedDevice", b.Device,
                                               decodeDevice),
           optionalRecord<AuthenticatedSnapshot>(*d, "snapshot", "AuthenticatedSnapshot",
                                                 b.Snapshot, decodeSnapshot),
           optionalRecord<AuthenticatedProviderConfig>(*d, "backupConfig",
                                                       "AuthenticatedProviderConfig",
                                                       b.BackupConfig, decodeProviderConfig),
           optionalRecord<AuthenticatedDownloadDescriptor>(
               *d, "download", "AuthenticatedDownloadDescriptor", b.Download, decodeDownload),
           d->String("authenticatedAt", b.AuthenticatedAt)})) {
    return e;
  }
  return b;
}

// The canonical shapes: {"bootstrap": {...}} or a bare bootstrap with a
// version.
Result<BootstrapResponse> decodeCanonicalBootstrap(std::string_view body) {
  // An envelope whose bootstrap member is present decides the outcome: a failure inside it is
  // returned, and the outer object is not tried as a bare bootstrap. An absent or null member
  // falls through to the bare reading.
  if (auto envelope = ObjectDecoder::Parse(body, "authenticateEnvelope"); envelope.ok()) {
    std::string raw;
    if (!envelope->Raw("bootstrap", raw) && !raw.empty() && raw != "null") {
      auto b = decodeBootstrap(raw, true);
      if (!b.ok()) return b.error();
      if (Error e = validateBootstrapResponse(*b)) return e;
      return b;
    }
  }
  auto b = decodeBootstrap(body, true);
  if (!b.ok()) return b.error();
  // Zero is also the default, so a missing version and an explicit 0 end here alike, which sends
  // decodeBootstrapResponse on to the older shape.
  if (b->Version == 0) return Error::New("bmr: bootstrap has no version");
  if (Error e = validateBootstrapResponse(*b)) return e;
  return b;
}

// The server's "error" text in an answer body: the whole body must be one
// object (`whole`), or only begin with one.
std::string serverErrorText(const std::string& body, bool whole) {
  auto doc = whole ? parseJson(body) : parseFirstJsonValue(body);
  if (!doc.ok() || !doc->is_object()) return "";
  auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// One POST of a JSON body to the server.
Result<http::Response> post(const Context& ctx, const std::string& url, std::string body,
                            const char* createFailure) {
  // The first call gets the factory and the second runs it, so each request asks for its own
  // client.
  auto client = bmrHTTPClientFactory()();
  if (!client) return errorf("{}: no HTTP client", createFailure);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = http::Body::Bytes(std::move(body));
  req.maxBodyBytes = kMaxBootstrapBytes;
  return client->Do(ctx, req);
}

}  // namespace

Json toJson(const RecoveryResult& r) {
  Json j = Json::object();
  j["status"] = r.Status;
  j["filesRestored"] = r.FilesRestored;
  j["bytesRestored"] = r.BytesRestored;
  j["stateApplied"] = r.StateApplied;
  j["driversInjected"] = r.DriversInjected;
  j["validated"] = r.Validated;
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

std::string buildBMRURL(const std::string& serverURL, const std::string& apiPath) {
  auto u = config::parseUrl(serverURL);
  if (!u.ok()) {
    // Without a parsed URL the two parts are joined as text. Trailing slashes go first because
    // apiPath brings its own: "host//" and "/api" give "host/api".
    std::string base = serverURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + apiPath;
  }
  // A base path is kept in front of the API path: "/base" with "/api/v1" is joined as
  // "/base//api/v1", and slashClean is relied on to fold the doubled slash. The base URL's own
  // query survives into the request.
  std::string path = slashClean(u->path + "/" + apiPath);
  if (path == ".") path = "";
  return formatURL(*u, path, u->rawQuery);
}

std::string formatURL(const config::Url& u, const std::string& path, const std::string& rawQuery) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  bool authority = u.hasAuthority || !u.host.empty();
  if (authority) {
    out += "//";
    if (!u.userinfo.empty()) out += u.userinfo + "@";
    out += u.host;
  } else {
    out += u.opaque;
  }
  if (authority && !path.empty() && path.front() != '/') out += "/";
  out += path;
  if (!rawQuery.empty() || u.forceQuery) out += "?" + rawQuery;
  if (u.hasFragment) out += "#" + u.fragment;
  return out;
}

HTTPClientFactory& bmrHTTPClientFactory() {
  // One object for the whole process, created on first use. The caller gets a reference, so
  // assigning to it changes the client of later session calls; make the assignment before other
  // threads start calls, as it takes no lock.
  static HTTPClientFactory factory = defaultBMRHTTPClient;
  return factory;
}

std::shared_ptr<http::Client> defaultBMRHTTPClient() {
  http::ClientOptions o;
  o.totalTimeout = kSessionCallLimit;
  o.retry.maxAttempts = 1;
  return std::make_shared<http::Client>(o);
}

// The first failed check names the error. One source of access is enough, be it a target config, a
// backup config or a download, but a download that is present must have its URL and path prefix
// even when another source exists.
Error validateBootstrapResponse(const BootstrapResponse& b) {
  if (b.Version <= 0) return Error::New("bmr: authenticate response missing bootstrap version");
  if (b.TargetConfig.empty() && !b.BackupConfig && !b.Download) {
    return Error::New("bmr: authenticate response missing recovery access details");
  }
  // Tests the identifier inside the snapshot record; the top-level snapshotId does not make up for
  // a missing one.
  if (!b.Snapshot || b.Snapshot->SnapshotID.empty()) {
    return Error::New("bmr: authenticate response missing provider snapshot identifier");
  }
  if (b.Download && b.Download->URL.empty()) {
    return Error::New("bmr: authenticate response missing download url");
  }
  if (b.Download && b.Download->PathPrefix.empty()) {
    return Error::New("bmr: authenticate response missing download path prefix");
  }
  return Error();
}

Result<BootstrapResponse> decodeBootstrapResponse(std::string_view body) {
  if (auto canonical = decodeCanonicalBootstrap(body); canonical.ok()) return canonical;
  // Whatever went wrong above, the older shape decides.
  auto older = decodeBootstrap(body, false);
  if (!older.ok()) return wrap("bmr: decode authenticate response", older.error());
  // Set before validation, which refuses versions below 1. This reading takes no version from the
  // body, so 1 is assumed.
  older->Version = 1;
  older->MinHelperVersion.clear();
  if (Error e = validateBootstrapResponse(*older)) return e;
  return older;
}

Result<BootstrapResponse> authenticateRecoverySessionContext(const Context& ctx,
                                                             const std::string& serverURL,
                                                             const std::string& token) {
  Json body = Json::object();
  body["token"] = token;
  auto resp = post(ctx, buildBMRURL(serverURL, kAuthenticatePath), dumpJson(body),
                   "bmr: create authenticate request");
  if (!resp.ok()) return wrap("bmr: authenticate request failed", resp.error());
  if (resp->status >= 200 && resp->status <= 299) return decodeBootstrapResponse(resp->body);
  std::string text = serverErrorText(resp->body, true);
  if (!text.empty()) return errorf("bmr: authenticate failed: {}", withoutSecret(text, token));
  return errorf("bmr: authenticate failed with status {}", resp->status);
}

Error reportRecoveryCompletion(const std::string& serverURL, const std::string& token,
                               const RecoveryResult& result) {
  Json body = Json::object();
  body["result"] = toJson(result);
  body["token"] = token;
  auto resp = post(Context::Background(), buildBMRURL(serverURL, kCompletePath), dumpJson(body),
                   "bmr: create completion request");
  if (!resp.ok()) return wrap("bmr: completion request failed", resp.error());
  if (resp->status >= 200 && resp->status <= 299) return Error();
  // Passing false accepts an object followed by more text, so {"error":"x"} with a trailing line
  // still yields "x", where the token exchange would fall back to the status.
  std::string text = serverErrorText(resp->body, false);
  if (!text.empty()) return errorf("bmr: completion failed: {}", withoutSecret(text, token));
  return errorf("bmr: completion failed with status {}", resp->status);
}

std::string withoutSecret(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop below would insert marks without
  // end.
  if (secret.empty()) return text;
  static constexpr std::string_view kMark = "[redacted]";
  // The search resumes after the inserted mark. With the secret "red" it would otherwise find the
  // "red" inside "[redacted]" again and never finish.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
  return text;
}

}  // namespace orvane::bmr
