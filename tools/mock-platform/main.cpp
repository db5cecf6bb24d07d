// mock-platform: see mock_platform.hpp for the endpoints and the control API.
//   mock-platform [--port N] [--port-file PATH] [--crm-user U] [--crm-pass P]
//                 [--exit-with-parent]
// --port 0 (the default) picks a free port. --exit-with-parent ends the mock when the process
// that started it ends (for tests that may die without cleaning up). The first line on standard
// output is "mock-platform listening on 127.0.0.1:PORT".
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "mock_platform.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Shared by the connection threads, hence atomic. The first connection gets 1, and requests
// recorded with the same number came over one kept-alive socket.
std::atomic<std::uint64_t> connections{0};

// Runs on one thread per connection and owns the socket. It loops over requests until a read or
// write fails, the answer asks for a close, or keep-alive ends. The mock is shared with the other
// threads and must outlive them.
void serve(tcp::socket socket, mockplatform::MockPlatform& mock) {
  const std::uint64_t connection = ++connections;
  // With an error code, a peer that has already gone yields a default address instead of an
  // exception, which would end the whole process from this thread.
  beast::error_code peerError;
  const std::string peer = socket.remote_endpoint(peerError).address().to_string();
  // Lives outside the loop because a read may take in bytes of the next pipelined request, which
  // the next round must find here.
  beast::flat_buffer buffer;
  while (true) {
    // A parser holds a single message, so each round needs a new one. A request over either limit
    // makes the read fail, and the connection closes without an answer.
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    auto& req = parser.get();
    mockplatform::RecordedRequest rec;
    rec.connection = connection;
    rec.peer = peer;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.body = req.body();
    mockplatform::Answer answer;
    // Bad numbers in a query, such as n=abc, make the handler throw. That becomes a 400 here and
    // the connection carries on.
    try {
      answer = mock.handle(rec);
    } catch (const std::exception& e) {
      answer = mockplatform::Answer{};
      answer.status = 400;
      answer.headers = {{"Content-Type", "text/plain"}};
      answer.body = std::string("bad request: ") + e.what();
    }
    // Holds up this connection alone. It comes before the close check, so a forced close can be
    // delayed too.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    if (answer.closeWithoutAnswer) break;
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    // insert keeps repeated header names, where set would replace the earlier value.
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(req.keep_alive());
    if (answer.chunked) {
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string portFile;
  mockplatform::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      // Moves the loop's own index, so the value is not read again as an option.
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::stoi(value());
    } else if (arg == "--port-file") {
      portFile = value();
    } else if (arg == "--crm-user") {
      options.crmUser = value();
    } else if (arg == "--crm-pass") {
      options.crmPass = value();
    } else if (arg == "--exit-with-parent") {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers a parent that ends after the prctl call. One that ended earlier
      // has already left this process to init, so the check must follow the call.
      if (::getppid() == 1) return 0;  // the parent is already gone
    } else {
      std::cerr << "usage: mock-platform [--port N] [--port-file PATH] [--crm-user U] "
                   "[--crm-pass P] [--exit-with-parent]\n";
      return 2;
    }
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs if the ones before it succeeded, so ec keeps the first failure. Address reuse
  // has to be set before bind to count.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "mock-platform: cannot listen on 127.0.0.1:" << port << ": " << ec.message()
              << "\n";
    return 1;
  }
  int chosen = acceptor.local_endpoint().port();
  if (!portFile.empty()) {
    // The rename puts the finished file in place in one step, so a process polling for it does not
    // read a half-written port. The unnamed stream closes at the end of its statement, before the
    // rename.
    std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << chosen << "\n";
    std::rename(tmp.c_str(), portFile.c_str());
  }
  // The socket is listening by now, so a client may connect as soon as it reads this line; endl
  // flushes it through a pipe.
  std::cout << "mock-platform listening on 127.0.0.1:" << chosen << std::endl;

  mockplatform::MockPlatform mock(options);
  while (true) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket), std::ref(mock)).detach();
  }
}
