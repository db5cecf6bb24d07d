/*
 * Compares dumps of requests built in memory with the expected wire text, and checks the debug
 * output through a sink that records it. The requests share one set of headers from makeRequest,
 * to which a test adds the fields it is about. No connection is needed, since a dump is made from
 * the message alone.
 */
#include "httpserver/request_dump.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.hpp"

namespace httpserver {
namespace {

// "x-Custom" goes in twice with "Accept" between, to show where a repeated name ends up. That
// needs insert, as set would replace the first value. No Content-Length is set, so the expected
// texts have none.
Request makeRequest(http::verb method, const std::string& target, const std::string& body) {
  Request request;
  request.msg.method(method);
  request.msg.target(target);
  request.msg.version(11);
  request.msg.insert("Host", "example.com");
  request.msg.insert("x-Custom", "one");
  request.msg.insert("Accept", "*/*");
  request.msg.insert("x-Custom", "two");
  request.msg.body() = body;
  return request;
}

TEST(DumpRequest, WritesTheRequestAsOnTheWire) {
  auto request = makeRequest(http::verb::post, "/api?signature=abc&nonce=1", "<xml>body</xml>");
  EXPECT_EQ(dumpRequest(request),
            "POST /api?signature=abc&nonce=1 HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "x-Custom: one\r\n"
            "x-Custom: two\r\n"  // lines of one name stay together
            "Accept: */*\r\n"
            "\r\n"
            "<xml>body</xml>");
  EXPECT_EQ(request.msg.body(), "<xml>body</xml>");  // still there for the handler
}

TEST(DumpRequest, WritesAChunkedBodyAsOneChunk) {
  auto request = makeRequest(http::verb::post, "/dumprequest", "0123456789abcdefg");
  request.msg.chunked(true);
  std::string dump = dumpRequest(request);
  EXPECT_NE(dump.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The body has 17 bytes, 11 in hexadecimal, so a size written in decimal would fail here.
  EXPECT_TRUE(dump.ends_with("\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n")) << dump;
}

TEST(DumpRequest, HidesCredentials) {
  auto request = makeRequest(http::verb::get, "/api", "");
  // Lower case on purpose: the name must be matched in any case, yet be written as it was
  // received.
  request.msg.insert("authorization", "Basic c2VjcmV0");
  request.msg.insert("Proxy-Authorization", "Bearer t0ken");
  std::string dump = dumpRequest(request);
  EXPECT_EQ(dump.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(dump.find("t0ken"), std::string::npos);
  EXPECT_NE(dump.find("authorization: [redacted]\r\n"), std::string::npos);
}

TEST(LogRequestDebug, PrintsTheDumpOrLogsTheError) {
  std::vector<std::pair<base::Stream, std::string>> out;
  base::setOutputSinkForTest(
      [&](base::Stream s, std::string_view text) { out.emplace_back(s, std::string(text)); });
  logRequestDebug("GET / HTTP/1.1\r\n\r\n", "");
  logRequestDebug("ignored", "unexpected EOF");
  // The sink refers to the local `out`, so it is removed before the ASSERT below, which can leave
  // the test early.
  base::setOutputSinkForTest(nullptr);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, base::Stream::print);
  EXPECT_EQ(out[0].second, "GET / HTTP/1.1\r\n\r\n\n\n");
  EXPECT_EQ(out[1].first, base::Stream::log);
  // The log puts text ahead of the message, so only the end is compared.
  EXPECT_TRUE(out[1].second.ends_with(" unexpected EOF\n\n")) << out[1].second;
}

}  // namespace
}  // namespace httpserver
