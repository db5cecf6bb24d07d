#pragma once
// A TLS terminator on loopback for tests: accepts TLS on a port of its own with a fresh
// self-signed certificate for 127.0.0.1 and forwards each connection's bytes, both ways, to a
// plain TCP port on 127.0.0.1 (the mock platform), on a thread of its own until destroyed.
#include <memory>
#include <string>

namespace testsupport {

class TlsForwarder {
 public:
  explicit TlsForwarder(int targetPort);
  ~TlsForwarder();
  TlsForwarder(const TlsForwarder&) = delete;
  TlsForwarder& operator=(const TlsForwarder&) = delete;

  int port() const;
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // The PEM file of the certificate (to be trusted through SSL_CERT_FILE).
  const std::string& certificateFile() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsupport
