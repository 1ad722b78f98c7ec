#include "core/error.h"

namespace orvane {

Error Error::New(std::string message) {
  Error e;
  e.data_ = std::make_shared<const Data>(Data{std::move(message), {}});
  return e;
}

Error Error::Wrapped(std::string message, std::vector<Error> causes) {
  std::vector<Error> present;
  for (auto& c : causes) {
    if (c) present.push_back(std::move(c));
  }
  Error e;
  e.data_ = std::make_shared<const Data>(Data{std::move(message), std::move(present)});
  return e;
}

const std::string& Error::message() const {
  static const std::string empty;
  return data_ ? data_->message : empty;
}

const std::vector<Error>& Error::causes() const {
  static const std::vector<Error> none;
  return data_ ? data_->causes : none;
}

Error wrap(const std::string& prefix, const Error& inner) {
  if (!inner) return Error();
  return Error::Wrapped(prefix + ": " + inner.message(), {inner});
}

bool is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.same(target)) return true;
  for (const auto& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

Error joinErrors(const std::vector<Error>& errs) {
  std::string text;
  std::vector<Error> present;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!present.empty()) text += '\n';
    text += e.message();
    present.push_back(e);
  }
  if (present.empty()) return Error();
  return Error::Wrapped(std::move(text), std::move(present));
}

const Error kErrTimeout = Error::New("i/o timeout");
const Error kErrEOF = Error::New("EOF");
const Error kErrClosed = Error::New("use of closed connection");
const Error kErrNotSupported = Error::New("not supported on this platform");

}  // namespace orvane
