#include "httpclient/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdlib>

#include "base/log.hpp"

namespace httpclient {
namespace {

// Loads the certificates of the file or directory an environment variable names, when set.
void trustFromEnvironment(SSL_CTX* c, const char* variable, bool directory) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return;
  const int loaded =
      directory ? SSL_CTX_load_verify_dir(c, value) : SSL_CTX_load_verify_file(c, value);
  if (loaded != 1) base::logWarning("cannot load the certificates {} names: {}", variable, value);
  ERR_clear_error();
}

// The client context: the system's trusted certificates plus those SSL_CERT_FILE and
// SSL_CERT_DIR name (OpenSSL's own default would take them instead of the system's), the peer
// verified, and record buffers released whenever they are empty.
SSL_CTX* clientContext() {
  static SSL_CTX* context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return c;
    SSL_CTX_load_verify_file(c, X509_get_default_cert_file());
    SSL_CTX_load_verify_dir(c, X509_get_default_cert_dir());
    ERR_clear_error();  // a system without one of the two is fine
    trustFromEnvironment(c, X509_get_default_cert_file_env(), false);
    trustFromEnvironment(c, X509_get_default_cert_dir_env(), true);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return c;
  }();
  return context;
}

boost::system::error_code sslError(unsigned long code) {
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace

TlsStream::TlsStream(boost::asio::ip::tcp::socket& socket, const std::string& host)
    : socket_(socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);  // OpenSSL reads and writes it directly
  SSL_CTX* context = clientContext();
  ssl_ = context ? SSL_new(context) : nullptr;
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(host, notAddress);
  bool ready = ssl_ && SSL_set_fd(ssl_, socket.native_handle()) == 1;
  if (ready && notAddress) {
    ready = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&  // SNI: names only
            SSL_set1_host(ssl_, host.c_str()) == 1;
  } else if (ready) {
    ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
  }
  if (!ready) setUpError_ = sslError(ERR_get_error());
  if (ssl_) SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::hasPending() const { return ssl_ && SSL_pending(ssl_) > 0; }

std::string TlsStream::failureText(const boost::system::error_code& ec) const {
  long verify = ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK;
  if (verify != X509_V_OK) {
    return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify);
  }
  return "SSL connect error: " + ec.message();
}

template <typename Call>
TlsStream::Step TlsStream::attempt(Call call) {
  ERR_clear_error();
  errno = 0;  // read after a failure that OpenSSL reports as the system's
  std::size_t n = 0;
  int result = call(n);
  if (result == 1) return {n, 0, {}};
  return classify(result);
}

TlsStream::Step TlsStream::connectStep() {
  if (setUpError_) return {0, 0, setUpError_};
  return attempt([this](std::size_t& n) {
    n = 1;
    return SSL_connect(ssl_);
  });
}

TlsStream::Step TlsStream::readStep(void* data, std::size_t size) {
  if (size == 0) return {};
  return attempt([&](std::size_t& n) { return SSL_read_ex(ssl_, data, size, &n); });
}

TlsStream::Step TlsStream::writeStep(void* data, std::size_t size) {
  if (size == 0) return {};
  return attempt([&](std::size_t& n) { return SSL_write_ex(ssl_, data, size, &n); });
}

TlsStream::Step TlsStream::classify(int result) {
  const int saved = errno;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      // A read that found only handshake records (the session tickets a server sends after the
      // handshake) keeps its 17 KB buffer despite SSL_MODE_RELEASE_BUFFERS: give it back while
      // the connection waits (it is freed only when empty).
      SSL_free_buffers(ssl_);
      return {0, 1, {}};
    case SSL_ERROR_WANT_WRITE:
      return {0, 2, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {0, 0, boost::asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (saved != 0) return {0, 0, {saved, boost::system::system_category()}};
      return {0, 0, boost::asio::ssl::error::stream_truncated};
    default: {
      unsigned long code = ERR_get_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {0, 0, boost::asio::ssl::error::stream_truncated};
      }
      return {0, 0, sslError(code)};
    }
  }
}

void trustCertificatesForTest(const std::string& pemFile) {
  SSL_CTX_load_verify_locations(clientContext(), pemFile.c_str(), nullptr);
}

}  // namespace httpclient
