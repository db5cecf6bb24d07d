// TLS client side of a connected socket, as an Asio stream for Beast: OpenSSL reads and writes
// the non-blocking socket itself, verifies the peer's certificate and name, and releases its
// record buffers whenever they are empty. A connection that waits for its reply then holds only
// OpenSSL's session state: Asio's ssl::stream keeps four buffers of 17 KB each (its own two and
// its BIO pair's) for the connection's whole life. Used on one thread at a time, like the socket.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

namespace httpclient {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // TLS towards `host` (a name or an address, checked against the certificate) on `socket`,
  // which must outlive the stream. A failure to set it up shows as the handshake's error.
  TlsStream(boost::asio::ip::tcp::socket& socket, const std::string& host);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // True when OpenSSL already holds received data that a read would return.
  bool hasPending() const;
  // The handshake failure's text: the certificate's fault when its verification failed.
  std::string failureText(const boost::system::error_code& ec) const;

  template <typename Token>
  auto async_handshake(Token&& token) {
    return drive([this](void*, std::size_t) { return connectStep(); }, nullptr, 0,
                 std::forward<Token>(token));
  }
  // Reads into, or writes from, the first buffer of the sequence (as a stream may).
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    return drive([this](void* p, std::size_t n) { return readStep(p, n); }, b.data(), b.size(),
                 std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    return drive([this](void* p, std::size_t n) { return writeStep(p, n); },
                 const_cast<void*>(b.data()), b.size(), std::forward<Token>(token));
  }

 private:
  // One call into OpenSSL: bytes moved (the handshake counts 1 when done), or 0 with `wait` set
  // to the direction the socket must become ready in, or 0 with an error.
  struct Step {
    std::size_t bytes = 0;
    int wait = 0;  // 0, or 1 for readable, 2 for writable
    boost::system::error_code ec;
  };
  Step connectStep();
  Step readStep(void* data, std::size_t size);
  Step writeStep(void* data, std::size_t size);
  // Runs one OpenSSL call, which returns 1 on success and sets the bytes moved.
  template <typename Call>
  Step attempt(Call call);
  Step classify(int result);

  // Runs `call` until it moves bytes or fails, waiting on the socket in between. A result ready
  // at once is delivered from a turn of its own, as Asio's own operations do.
  template <typename Call, typename Token>
  auto drive(Call call, void* data, std::size_t size, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, call, data, size, waited = false, done = false, result = Step{}](
            auto& self, boost::system::error_code ec = {}) mutable {
          if (done) {
            self.complete(result.ec, result.bytes);
            return;
          }
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          result = call(data, size);
          if (result.wait != 0) {
            waited = true;
            socket_.async_wait(result.wait == 1 ? boost::asio::ip::tcp::socket::wait_read
                                                : boost::asio::ip::tcp::socket::wait_write,
                               std::move(self));
            return;
          }
          if (waited) {
            self.complete(result.ec, result.bytes);
            return;
          }
          done = true;
          boost::asio::post(socket_.get_executor(), std::move(self));
        },
        token, socket_);
  }

  boost::asio::ip::tcp::socket& socket_;
  SSL* ssl_ = nullptr;
  boost::system::error_code setUpError_;
};

// Tests only: trusts the certificates of a PEM file as well as the system's.
void trustCertificatesForTest(const std::string& pemFile);

}  // namespace httpclient
