// Every outbound call of the platform client trusts the certificates SSL_CERT_FILE names (a
// TLS-inspecting proxy's private CA, say), through the one client they share.
#include <cstdlib>

#include "base/run_awaitable.hpp"
#include "httpclient/http_client.hpp"
#include "platform/access_token.hpp"
#include "platform/download.hpp"
#include "platform/kf.hpp"
#include "platform/media.hpp"
#include "platform/platform_test_fixture.hpp"
#include "tls_forwarder.hpp"

namespace platform {
namespace {

class TrustTest : public testing::PlatformTest {};

TEST_F(TrustTest, EveryCallTrustsTheCertificatesSslCertFileNames) {
  testsupport::TlsForwarder tls(mockPort());
  // Read when the client first speaks TLS, which nothing in this process has done yet.
  ::setenv("SSL_CERT_FILE", tls.certificateFile().c_str(), 1);
  testing::changeSettings([&](Settings& s) { s.apiBase = tls.base(); });

  TokenResult token = getAccessToken();  // the renewal
  ASSERT_EQ(token.err, "");
  EXPECT_EQ(token.token, issuedTokens().at(0));

  testing::sendText("oUser123", "hi");  // a customer-service send
  EXPECT_EQ(requestsTo("/cgi-bin/message/custom/send").size(), 1u);

  EXPECT_NE(kfUsers.kfGetListJSON().text, "");  // the agent list

  const std::string image = tmpDir() + "/map.png";
  testsupport::writeFile(image, "PNGDATA");
  EXPECT_EQ(base::runAwaitable(uploadImageAsync(image)).rfind("MOCKMEDIA_", 0), 0u);  // upload

  DownloadResult download = saveURL(tls.base() + "/_mock/file?ct=image%2Fpng&body=x");
  EXPECT_EQ(download.err, "");  // a download
  EXPECT_EQ(testsupport::readFile(download.tmpFile), "x");

  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find("SSL certificate problem"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace platform
