/*
 * Returns a null service pointer, so callers must test it before use.
 */
#include "platform/vss_service.h"

namespace orvane::platform::vss {

std::shared_ptr<Service> systemService() { return nullptr; }

}  // namespace orvane::platform::vss
