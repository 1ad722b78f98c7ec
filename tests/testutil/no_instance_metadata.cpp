// Linked into every test binary: no test may reach the real instance
// metadata service at 169.254.169.254 (on a cloud machine it would hand out
// the machine's own credentials; elsewhere it costs a connect timeout). The
// S3 credential chain asks it last, so before any test runs the source is
// switched off, and pointed at a closed loopback port should a test switch
// it back on without naming an endpoint. Child processes (the helper)
// inherit both; tests of the source itself set their own values.
#include "platform/platform.h"

namespace {

const bool kMetadataServiceOff = [] {
  orvane::platform::setEnv("AWS_EC2_METADATA_DISABLED", "true");
  orvane::platform::setEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1");
  return true;
}();

}  // namespace
