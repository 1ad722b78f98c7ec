/*
 * Speaks the Azure Blob REST protocol: it builds the URL and headers for each operation, signs the
 * request with the shared key and turns the reply into plain values or an error. Each operation
 * fills a request and passes it to send, the one place where signing happens. A transport failure
 * is returned as it came, while a reply outside 2xx goes through apiError. Large blobs take two
 * steps: PutBlock stages pieces that stay invisible until PutBlockList names them in order.
 */
#include "storage/azure/blob_client.h"

#include <charconv>

#include <chrono>
#include <utility>

#include "core/base64.h"
#include "core/quote.h"
#include "core/xml.h"
#include "platform/crypto.h"

namespace orvane::azure {

namespace {

// The whole range counts as success because operations differ: a stored blob answers 201, an
// accepted delete 202 and a read 200.
bool azureIs2xx(int status) { return status >= 200 && status < 300; }

// Cuts at the first line break, then trims blanks: " Not found. \r\nRequestId:1" gives "Not
// found.". Text whose first line is blank gives an empty string, even if later lines hold
// something.
std::string azureFirstLine(std::string_view s) {
  size_t nl = s.find_first_of("\r\n");
  std::string_view line = s.substr(0, nl);
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = line.find_last_not_of(" \t");
  return std::string(line.substr(b, e - b + 1));
}

}  // namespace

Error apiError(const std::string& operation, const http::Response& resp) {
  // The header comes first because a reply to HEAD has no body to search. A typical result reads
  // "PutBlob: status 404: ContainerNotFound: The specified container does not exist.", and parts
  // that are absent are left out.
  std::string code = resp.header("x-ms-error-code").value_or("");
  if (code.empty()) code = xmlFirst(resp.body, "Code");
  // Only the message: an authentication failure's details repeat the
  // signature the request carried.
  std::string message = azureFirstLine(xmlFirst(resp.body, "Message"));
  std::string text = fmt::format("{}: status {}", operation, resp.status);
  if (!code.empty()) text += ": " + code;
  if (!message.empty()) text += ": " + message;
  if (code.empty() && message.empty()) {
    // Not the service's XML (a proxy's page, say): say what came back, briefly.
    std::string body = azureFirstLine(resp.body.substr(0, std::min<size_t>(resp.body.size(), 200)));
    if (!body.empty()) text += ": " + quote(body);
  }
  return Error::New(text);
}

// Trailing slashes are dropped from the service URL because the URL builders add their own; one
// ending in "/acct//" is kept as "/acct".
BlobClient::BlobClient(std::string serviceURL, std::string container, SharedKeyCredential cred,
                       http::ClientOptions options)
    : serviceURL_(std::move(serviceURL)),
      container_(std::move(container)),
      cred_(std::move(cred)),
      http_(std::move(options)) {
  while (!serviceURL_.empty() && serviceURL_.back() == '/') serviceURL_.pop_back();
}

// The query is appended as it stands, so callers must already have encoded the values in it.
std::string BlobClient::containerURL(const std::string& query) const {
  std::string url = serviceURL_ + "/" + urlEncode(container_, false);
  if (!query.empty()) url += "?" + query;
  return url;
}

std::string BlobClient::blobURL(const std::string& name, const std::string& query) const {
  std::string url = serviceURL_ + "/" + urlEncode(container_, false) + "/" + urlEncode(name, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

// Signing is left to the prepare hook, after the operation has set method, URL, headers and body,
// since the signature covers them. The observer runs before signing, so any header it changes is
// signed in its changed form. The hook captures this, so the client must outlive the call.
Result<http::Response> BlobClient::send(const Context& ctx, http::Request& req) {
  req.prepare = [this](http::Request& r) {
    if (observer_) observer_(r);
    signRequest(r, cred_, SysTime(std::chrono::system_clock::now()));
    return Error();
  };
  return http_.Do(ctx, req);
}

// contentMD5 is the raw 16-byte digest, not hex; it is base64-encoded here as the header requires.
// An existing blob of the same name is replaced.
Error BlobClient::PutBlob(const Context& ctx, const std::string& name, http::Body body,
                          const std::string& contentMD5) {
  http::Request req;
  req.method = "PUT";
  req.url = blobURL(name);
  req.headers.push_back({"x-ms-blob-type", "BlockBlob"});
  req.headers.push_back({"Content-MD5", base64Encode(contentMD5)});
  req.body = std::move(body);
  auto resp = send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!azureIs2xx(resp->status)) return apiError("PutBlob", *resp);
  return {};
}

Error BlobClient::PutBlock(const Context& ctx, const std::string& name, const std::string& blockID,
                           http::Body body, const std::string& contentMD5) {
  http::Request req;
  req.method = "PUT";
  // Block IDs are base64, whose "+", "/" and "=" have meanings of their own in a query, so the ID
  // is encoded: "AA==" is sent as "AA%3D%3D".
  req.url = blobURL(name, "comp=block&blockid=" + urlEncode(blockID, false));
  req.headers.push_back({"Content-MD5", base64Encode(contentMD5)});
  req.body = std::move(body);
  auto resp = send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!azureIs2xx(resp->status)) return apiError("PutBlock", *resp);
  return {};
}

// The order of blockIDs is the order of the content in the finished blob. Until this request
// succeeds, a blob already stored under the name keeps its old content.
Error BlobClient::PutBlockList(const Context& ctx, const std::string& name,
                               const std::vector<std::string>& blockIDs,
                               const std::string& blobMD5) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // Latest makes the service look among the uncommitted blocks first and then among the committed
  // ones.
  for (const auto& id : blockIDs) xml += "<Latest>" + xmlEscape(id) + "</Latest>";
  xml += "</BlockList>";
  http::Request req;
  req.method = "PUT";
  req.url = blobURL(name, "comp=blocklist");
  req.headers.push_back({"Content-Type", "application/xml"});
  // This digest covers only the XML list. The MD5 of the blob itself travels in the separate
  // header below, and without blobMD5 none is sent.
  auto listMD5 = platform::md5(xml);
  req.headers.push_back(
      {"Content-MD5", base64Encode(std::string_view(reinterpret_cast<const char*>(listMD5.data()),
                                                    listMD5.size()))});
  req.body = http::Body::Bytes(std::move(xml));
  if (!blobMD5.empty()) {
    req.headers.push_back({"x-ms-blob-content-md5", base64Encode(blobMD5)});
  }
  auto resp = send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!azureIs2xx(resp->status)) return apiError("PutBlockList", *resp);
  return {};
}

Error BlobClient::GetBlob(const std::string& name, const std::string& path) {
  http::Request req;
  req.method = "GET";
  req.url = blobURL(name);
  // Directs the reply's body to the file at path instead of returning it to the caller.
  req.responseFile = path;
  auto resp = send(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!azureIs2xx(resp->status)) return apiError("GetBlob", *resp);
  return {};
}

namespace {

// The text of an element's <Name>; a name the XML cannot carry comes
// percent-encoded.
std::string blobName(XmlElement& el) {
  // Only marked names are decoded: "a%20b" with Encoded="true" becomes "a b", while the same text
  // without the mark is a name that really contains a percent sign. The text is moved out, so el
  // is spent afterwards.
  if (xmlAttribute(el.attributes, "Encoded") == "true") return urlDecode(el.text);
  return std::move(el.text);
}

// The raw text inside each <name>...</name> of `xml`, in document order.
std::vector<std::string_view> rawElements(std::string_view xml, std::string_view name) {
  // The closing ">" is part of the search text, so looking for "Blob" does not stop at "<Blobs>"
  // or "<BlobPrefix>". The views point into xml, which must outlive them.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::vector<std::string_view> out;
  for (size_t pos = xml.find(open); pos != std::string_view::npos; pos = xml.find(open, pos)) {
    size_t end = xml.find(close, pos + open.size());
    // An element that is never closed ends the scan, and what was found before it is kept.
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(pos + open.size(), end - pos - open.size()));
    pos = end + close.size();
  }
  return out;
}

}  // namespace

Result<ListPage> BlobClient::ListBlobs(const std::string& prefix, const std::string& marker,
                                       const std::string& delimiter) {
  // The prefix is sent even when empty.
  std::string query = "restype=container&comp=list&prefix=" + urlEncode(prefix, false);
  if (!delimiter.empty()) query += "&delimiter=" + urlEncode(delimiter, false);
  if (!marker.empty()) query += "&marker=" + urlEncode(marker, false);
  // Left out when zero, which lets the service choose its own page size.
  if (maxResults_ > 0) query += "&maxresults=" + std::to_string(maxResults_);
  http::Request req;
  req.method = "GET";
  req.url = containerURL(query);
  auto resp = send(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!azureIs2xx(resp->status)) return apiError("ListBlobs", *resp);
  ListPage page;
  if (delimiter.empty()) {
    // Without a delimiter every <Name> is a blob's: the container's name is
    // an attribute of the root element, and metadata is not asked for.
    for (auto& el : xmlFind(resp->body, "Name")) page.names.push_back(blobName(el));
  } else {
    // Names are searched inside each element here, because with a delimiter both Blob and
    // BlobPrefix carry a Name and one search over the body would mix blobs with folders.
    bool sized = true;
    for (auto blob : rawElements(resp->body, "Blob")) {
      auto name = xmlFind(blob, "Name");
      // A nameless blob still adds an empty entry, so that names and sizes keep the same
      // positions; ListDelimited later skips both.
      page.names.push_back(name.empty() ? std::string() : blobName(name.front()));
      int64_t n = -1;
      std::string length = xmlFirst(blob, "Content-Length");
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      // Accepts only a complete, non-negative number. "12x" stops before the end, "-5" is below
      // zero and a missing length fails to parse; one of these is enough to clear the sizes of the
      // whole page.
      if (ec != std::errc() || end != length.data() + length.size() || n < 0) sized = false;
      page.sizes.push_back(n);
    }
    if (!sized) page.sizes.clear();
    for (auto common : rawElements(resp->body, "BlobPrefix")) {
      auto name = xmlFind(common, "Name");
      if (!name.empty()) page.prefixes.push_back(blobName(name.front()));
    }
  }
  page.nextMarker = xmlFirst(resp->body, "NextMarker");
  return page;
}

Error BlobClient::DeleteBlob(const std::string& name) {
  http::Request req;
  req.method = "DELETE";
  req.url = blobURL(name);
  auto resp = send(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!azureIs2xx(resp->status)) return apiError("DeleteBlob", *resp);
  return {};
}

Result<BlobProperties> BlobClient::GetBlobProperties(const std::string& name) {
  http::Request req;
  // HEAD returns the headers that a GET would, so Content-Length is the blob's size although no
  // body arrives.
  req.method = "HEAD";
  req.url = blobURL(name);
  auto resp = send(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (!azureIs2xx(resp->status)) return apiError("GetBlobProperties", *resp);
  BlobProperties props;
  // An absent header leaves its property unset, whereas one that cannot be parsed fails the call,
  // so a caller can tell unknown from malformed.
  if (auto v = resp->header("Content-Length")) {
    int64_t n = 0;
    bool ok = !v->empty() && v->size() <= 18;
    for (char c : *v) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      // Builds the number digit by digit: "205" runs through 2, 20 and 205.
      n = n * 10 + (c - '0');
    }
    if (!ok) return errorf("GetBlobProperties: bad Content-Length {}", quote(*v));
    props.size = n;
  }
  if (auto v = resp->header("Last-Modified")) {
    auto t = parseHttpDate(*v);
    if (!t.ok()) return wrap("GetBlobProperties", t.error());
    props.lastModified = *t;
  }
  if (auto v = resp->header("x-ms-access-tier")) props.accessTier = *v;
  // Not every blob has a stored MD5; a missing or empty header leaves contentMD5 empty. Otherwise
  // the base64 text is decoded to raw bytes, the form PutBlob takes.
  if (auto v = resp->header("Content-MD5"); v && !v->empty()) {
    auto md5 = base64Decode(*v);
    if (!md5.ok()) return wrap("GetBlobProperties: Content-MD5", md5.error());
    props.contentMD5 = std::move(*md5);
  }
  return props;
}

}  // namespace orvane::azure
