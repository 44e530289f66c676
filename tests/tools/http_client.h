// A minimal HTTP/1.0 client for the keeper's --http side, and a loopback
// connect, shared by the keeper's tests and its benchmark.
#ifndef TESTS_TOOLS_HTTP_CLIENT_H
#define TESTS_TOOLS_HTTP_CLIENT_H

#include <cstdint>
#include <string>

namespace testutil {

// A blocking TCP socket connected to 127.0.0.1:`port`, or -1.
int ConnectLoopback(std::uint16_t port);

struct HttpAnswer {
    int status = -1;  // -1: no whole answer
    std::string body;
};

// One HTTP/1.0 request on a fresh connection to 127.0.0.1:`port`, read to
// its end (at most `timeout_ms`).
HttpAnswer HttpGet(std::uint16_t port, const std::string& target, int timeout_ms = 10000,
                   const std::string& method = "GET");

// The value of one series of a metrics page ("name" or "name{labels}"
// exactly as written there), or -1 when the page has none.
double MetricsSeries(const std::string& page, const std::string& series);

}  // namespace testutil

#endif  // TESTS_TOOLS_HTTP_CLIENT_H
