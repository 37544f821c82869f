// The platform-independent half of HttpTransport.
#include "faultbay/util/net/http_transport.h"

namespace faultbay {

HttpTransport::HttpTransport() = default;
HttpTransport::~HttpTransport() = default;

}  // namespace faultbay
