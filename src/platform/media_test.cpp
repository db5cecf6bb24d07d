/*
 * Runs uploadImageAsync to its end against the mock platform and checks the returned id, the
 * multipart request and the output. A rejected token must still lead to an id through one repeat,
 * while an error reply, a missing file or a missing token must give an empty one.
 */
#include "platform/media.hpp"

#include "base/run_awaitable.hpp"
#include "platform/access_token.hpp"
#include "platform/platform_test_fixture.hpp"

namespace platform {
namespace {

class MediaUploadTest : public testing::PlatformTest {};

TEST_F(MediaUploadTest, UploadImageReturnsTheMediaIdAndSendsFieldMedia) {
  std::string path = tmpDir() + "/map.png";
  testsupport::writeFile(path, "PNGDATA");
  std::string id = base::runAwaitable(uploadImageAsync(path));
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the id to the mock.
  EXPECT_EQ(id.rfind("MOCKMEDIA_", 0), 0u) << id;
  auto uploads = requestsTo("/cgi-bin/media/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].target,
            "/cgi-bin/media/upload?access_token=" + issuedTokens().at(0) + "&type=image");
  EXPECT_NE(uploads[0].body.find("Content-Disposition: form-data; name=\"media\"; filename=\"" +
                                 path + "\"\r\n"),
            std::string::npos);
  EXPECT_TRUE(testsupport::fileExists(path));  // the caller's file is left alone
}

TEST_F(MediaUploadTest, UploadWithARejectedTokenIsRepeatedOnceWithARenewedToken) {
  // No rejection_errcode is set, and the mock then answers 40001, as the log line checked below
  // shows.
  behaviour(R"({"check_token":true})");
  testsupport::writeFile(tokenPath(), encodeAuthToken({"STALE_TOKEN", 7200, base::now()}));
  std::string path = tmpDir() + "/map.png";
  testsupport::writeFile(path, "PNGDATA");
  std::string id = base::runAwaitable(uploadImageAsync(path));
  EXPECT_EQ(id.rfind("MOCKMEDIA_", 0), 0u) << id;
  auto uploads = requestsTo("/cgi-bin/media/upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].target, "/cgi-bin/media/upload?access_token=STALE_TOKEN&type=image");
  EXPECT_EQ(uploads[1].target,
            "/cgi-bin/media/upload?access_token=" + issuedTokens().at(0) + "&type=image");
  // The repeat must carry the file's bytes again, not just the form around them.
  EXPECT_NE(uploads[1].body.find("PNGDATA"), std::string::npos);
  EXPECT_TRUE(loggedContaining("access token rejected on media upload: errcode 40001, rid "));
  // The planted token saved the first fetch, so the single token request is the renewal.
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
}

TEST_F(MediaUploadTest, ErrorObjectGivesEmptyIdAndTheReplyIsPrinted) {
  behaviour(R"({"replies":{"/cgi-bin/media/upload":{"content_type":"application/json",
      "body":"{\"errcode\":40004,\"errmsg\":\"invalid media type\"}"}}})");
  std::string path = tmpDir() + "/map.png";
  testsupport::writeFile(path, "PNGDATA");
  EXPECT_EQ(base::runAwaitable(uploadImageAsync(path)), "");
  // Upload replies go to the printed output, status line first, and not to the log. 40004 is no
  // token code, so there is one upload and one reply.
  EXPECT_EQ(printed(), "200 OK\n{\"errcode\":40004,\"errmsg\":\"invalid media type\"}\n");
}

TEST_F(MediaUploadTest, MissingFileStillObtainsTheTokenButUploadsNothing) {
  EXPECT_EQ(base::runAwaitable(uploadImageAsync(tmpDir() + "/missing.png")), "");
  auto seen = requests();
  // The token request stands alone: no upload follows, and the empty reply is not taken for a
  // rejected token, which would have caused a renewal.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path(), "/cgi-bin/token");
}

TEST_F(MediaUploadTest, WithoutTokenNothingIsUploaded) {
  behaviour(R"({"token":"close"})");
  std::string path = tmpDir() + "/map.png";
  // The file does exist, so the empty id can come only from the missing token.
  testsupport::writeFile(path, "PNGDATA");
  EXPECT_EQ(base::runAwaitable(uploadImageAsync(path)), "");
  EXPECT_TRUE(requestsTo("/cgi-bin/media/upload").empty());
  EXPECT_TRUE(logged("image " + path + " not uploaded: no access token\n"));
}

}  // namespace
}  // namespace platform
