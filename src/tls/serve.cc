// The HTTP server over the HTTPS listener, compiled here once for every
// user of the listener.
#include "tls/listener.h"

namespace http {
template asio::awaitable<void> Server::serve<tls::TlsListener>(tls::TlsListener&);
}  // namespace http
