/*
 * Accepts TLS connections on a loopback port, decrypts them and passes the bytes to a plain TCP
 * port on the same machine, and the answers back. Each connection goes from acceptAll() to
 * forward(), which does the handshake and connects onward, then to two pipe() coroutines, one per
 * direction. All coroutines run on the single thread that runs the io_context, so they share state
 * without locks. The constructor finishes the certificate before starting that thread, and the
 * destructor stops and joins it before the state is freed.
 */
#include "tls_forwarder.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace testsupport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a dropped connection
// just ends its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies from one stream to the other until either ends, then closes both; `keep` holds the
// streams for as long as either direction runs.
template <typename From, typename To>
asio::awaitable<void> pipe(From& from, To& to, [[maybe_unused]] std::shared_ptr<void> keep) {
  char buffer[16384];
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (rec) break;
    // async_write finishes only when all n bytes are written, so the buffer is free for the next
    // read and a slow receiver holds back the sender.
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer, n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closing both sockets makes the other direction's pending operation fail, so it ends too and
  // releases its share of the streams.
  from.lowest_layer().close(ignored);
  to.lowest_layer().close(ignored);
}

}  // namespace

struct TlsForwarder::State {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Port 0 lets the kernel choose. The acceptor listens from construction, so port() is valid and
  // clients can connect before the thread runs.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  int target = 0;
  std::string certificateFile;
  std::thread thread;

  asio::awaitable<void> forward(tcp::socket socket) {
    struct Pair {
      Pair(tcp::socket s, asio::ssl::context& c, asio::io_context& io)
          : client(std::move(s), c), upstream(io) {}
      asio::ssl::stream<tcp::socket> client;
      tcp::socket upstream;
    };
    // Ownership is shared because the two pipes outlive this coroutine. If the handshake or
    // connect fails, the last reference goes here and both sockets close.
    auto pair = std::make_shared<Pair>(std::move(socket), tls, io);
    auto [hec] = co_await pair->client.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target));
    auto [cec] = co_await pair->upstream.async_connect(to, kTuple);
    if (cec) co_return;
    asio::co_spawn(io, pipe(pair->client, pair->upstream, pair), asio::detached);
    asio::co_spawn(io, pipe(pair->upstream, pair->client, pair), asio::detached);
  }

  asio::awaitable<void> acceptAll() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection has its own coroutine, so a slow handshake does not delay the next accept.
      asio::co_spawn(io, forward(std::move(socket)), asio::detached);
    }
  }

  void makeCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The offsets are in seconds from now, so the certificate is valid for one hour.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string subject = "tls forwarder " + std::to_string(::getpid());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    // Issuer and subject are the same, making the certificate self-signed: a client can verify it
    // by trusting the written file itself.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients that connect by IP address check it against this extension, not the common name.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the fields and the extension set above.
    X509_sign(cert, key, EVP_sha256());
    // The context takes its own references, so the certificate and key can be freed below.
    SSL_CTX_use_certificate(tls.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls.native_handle(), key);
    // Process id and port together keep the names of forwarders running at once apart. Only the
    // certificate is written; the key stays in memory.
    certificateFile = (std::filesystem::temp_directory_path() /
                       ("tls-forwarder-" + std::to_string(::getpid()) + "-" +
                        std::to_string(acceptor.local_endpoint().port()) + ".pem"))
                          .string();
    FILE* out = std::fopen(certificateFile.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TlsForwarder::TlsForwarder(int targetPort) : state_(std::make_unique<State>()) {
  state_->target = targetPort;
  state_->makeCertificate();
  asio::co_spawn(state_->io, state_->acceptAll(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

TlsForwarder::~TlsForwarder() {
  // stop() makes run() return even with an accept still pending; without it, join() would wait on.
  state_->io.stop();
  state_->thread.join();
  std::remove(state_->certificateFile.c_str());
}

int TlsForwarder::port() const { return state_->acceptor.local_endpoint().port(); }

const std::string& TlsForwarder::certificateFile() const { return state_->certificateFile; }

}  // namespace testsupport
