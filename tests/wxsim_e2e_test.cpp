// wxsim end to end: what it sends (read back with the server's own message readers by a loopback
// stand-in), how it judges the answers it gets, and its exchanges with the real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/pct_string_view.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deployment.hpp"
#include "message/in_msg.hpp"
#include "message/message_encrypt.hpp"
#include "message/out_msg.hpp"
#include "support.hpp"

namespace {

using testsupport::TempDir;

// The sender the tests expect when no --from is given, both as the openid in the URL and as
// FromUserName in the message.
constexpr char kDefaultOpenID[] = "owxsim_fake_openid_000000000";
constexpr char kHint[] = "\n\n关键词 [转接] 将后续信息都转接到 客服";

// One finished run of wxsim. The two output streams are kept apart because the tests also check
// which of them a text went to.
struct WxsimRun {
  int status = -1;
  std::string out, err;
};

// Runs wxsim inside the test's directory, where it finds server_config.json and where relative
// --config names such as "wrong.json" resolve. The outputs are collected after the wait for the
// exit, which is given 30 seconds.
WxsimRun runWxsim(const TempDir& dir, const std::vector<std::string>& args) {
  testsupport::Process p("wxsim", testsupport::builtBinary("tools/wxsim/wxsim"), args, dir.path());
  WxsimRun r;
  r.status = p.waitExit(std::chrono::seconds(30));
  r.out = p.stdoutText();
  r.err = p.stderrText();
  return r;
}

// Undoes percent-encoding; text with a malformed escape comes back unchanged. A '+' stays a '+'
// and does not become a space, which the sender "oUser+1 &x" depends on.
std::string unescape(const std::string& s) {
  auto decoded = boost::urls::make_pct_string_view(s);
  return decoded ? decoded->decode() : s;
}

// Splits at '&' and '=' first and decodes afterwards, so an encoded '&' inside a value does not
// cut it in two. When a name occurs twice the later value wins, and a target without '?' gives an
// empty map.
std::map<std::string, std::string> queryOf(const std::string& target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  // For "a=1&b" the pairs start at 0 and 4; the last one ends at 5, the size, so at becomes 6 and
  // the loop stops.
  for (std::size_t at = 0; at <= rest.size();) {
    auto end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    auto eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

// A loopback HTTP responder standing in for a server: records each request and answers every one
// with the same status and body, then closes the connection.
class FakeServer {
 public:
  // The target keeps its query string, for queryOf to take apart. Headers are not recorded.
  struct Request {
    std::string method, target, body;
  };

  // The port in addr stays 0, so the system picks a free one and getsockname tells which. The
  // socket already listens when the constructor returns, so a client may connect at once: its
  // connection waits in the queue until the thread accepts it.
  FakeServer(long status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body and not in the initializer list, because the thread uses mutex_ and
    // requests_, which are declared after thread_ and would not exist yet.
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and the socket is closed
  // when no thread polls it any more. Closing it earlier could leave the thread polling a
  // descriptor number that has been reused.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  // Returns a copy, so the caller can go on using it without the lock. A request is stored before
  // its answer is sent, so once wxsim has received the answer its request is in the list.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);  // guards requests_, filled by the responder thread
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut into pieces of 20 ms so that stop_ is noticed soon even when nobody
      // connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Connections are served one after the other on this thread, so requests_ is in the order of
      // serving.
      answer(c);
      ::close(c);
    }
  }

  // Reads one whole request, records it and sends the fixed answer. A connection that stays silent
  // for 5 seconds, fails or closes too early is dropped without a record, so a test then sees
  // fewer requests than it expects.
  void answer(int c) {
    std::string in;
    char buf[4096];
    // The total number of bytes to read, headers and body; npos as long as the end of the headers
    // has not arrived.
    std::size_t headEnd, need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      // Searches everything received so far and not just the new piece, because the blank line
      // that ends the headers can be split between two reads.
      if (need == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        std::string head = in.substr(0, headEnd);
        std::size_t length = 0;
        // Header names may come in any case, so the search runs on a lower-cased copy; the request
        // line is taken later from the untouched input.
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Without this header, as in a GET, the length stays 0 and the request ends with its
        // headers. The 15 skips "content-length:", and stoul passes over the space that follows.
        if (auto at = head.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
        // The 4 is the blank line itself: headers of 120 bytes with a body of 300 make 424 bytes
        // in all.
        need = headEnd + 4 + length;
      }
    }
    Request r;
    std::string line = in.substr(0, in.find("\r\n"));
    r.method = line.substr(0, line.find(' '));
    // The target lies between the first and the last space. In "POST /api HTTP/1.1" the method has
    // 4 characters and the last space is at 9, so 9 - 4 - 1 = 4 characters are taken from position
    // 5: "/api".
    r.target = line.substr(r.method.size() + 1, line.rfind(' ') - r.method.size() - 1);
    r.body = in.substr(in.find("\r\n\r\n") + 4);
    {
      // Stored before the answer goes out; the other way round, a test could ask for the requests
      // after wxsim had exited and still miss this one.
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    // Content-Length is sent even for an empty body, so the client knows where the answer ends.
    // MSG_NOSIGNAL below keeps a client that has already gone from killing the test process with
    // SIGPIPE.
    std::string out = "HTTP/1.1 " + std::to_string(status_) +
                      " X\r\nContent-Length: " + std::to_string(body_.size()) +
                      "\r\nConnection: close\r\n\r\n" + body_;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  long status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets it while the responder thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// A working directory holding the fake account's server_config.json, which wxsim reads from its
// current directory; the same account is set in config::APIConfig for this process, so the test
// can read what wxsim encrypted and build replies.
class WxsimTest : public ::testing::Test {
 protected:
  // These tests need just the directory and the account: each starts its own FakeServer, or needs
  // no server at all.
  static testsupport::DeploymentOptions noProcesses() {
    testsupport::DeploymentOptions o;
    o.startMock = o.startServer = false;
    return o;
  }
  // Must stay ahead of the three references below, which are bound to parts of it during
  // construction in declaration order.
  testsupport::Deployment deployment_{noProcesses()};
  const TempDir& dir_ = deployment_.dir;
  const std::string& token_ = deployment_.account.token;
  const std::string& accountID_ = deployment_.account.publicAccountID;
};

// --- What wxsim sends -------------------------------------------------------------------------

struct SendCase {
  const char* name;
  std::vector<std::string> args;
  // The MsgType expected in the decrypted header. For events it is "event"; the event's own name
  // is looked at in check.
  std::string msgType;
  // Receives the decrypted document after the common checks of URL, envelope and header, so it
  // looks just at the fields of its kind.
  std::function<void(const std::string& xml)> check;
};

// Runs each case against a responder of its own, then retraces the server's steps: URL signature,
// envelope, message signature, decryption, header and finally the fields of the kind. The message
// library reads the result, so wxsim is held to what the server itself would understand.
TEST_F(WxsimTest, SendsEveryKindSignedAndEncryptedAsThePlatformDoes) {
  const SendCase cases[] = {
      {"text",
       {"text", "--content", "a <b> & ]]> c\nsecond line"},
       "text",
       [](const std::string& xml) {
         auto m = message::readTextMsg(xml);
         EXPECT_EQ(m.Content, "a <b> & ]]> c\nsecond line");
         EXPECT_GT(m.MsgId, 0);  // a message always has an id
       }},
      {"text with id",
       {"text", "--content=x", "--msg-id", "1234567890123456"},
       "text",
       [](const std::string& xml) {
         // The id does not fit into 32 bits, so a narrower type on the way would change it.
         EXPECT_EQ(message::readTextMsg(xml).MsgId, 1234567890123456);
       }},
      {"image",
       {"image", "--pic-url", "http://p/1.jpg", "--media-id", "m1"},
       "image",
       [](const std::string& xml) {
         auto m = message::readPicMsg(xml);
         EXPECT_EQ(m.PicUrl, "http://p/1.jpg");
         EXPECT_EQ(m.MediaId, "m1");
       }},
      {"voice",
       {"voice", "--media-id", "v1", "--format", "amr", "--recognition", "你好"},
       "voice",
       [](const std::string& xml) {
         auto m = message::readVoiceMsg(xml);
         EXPECT_EQ(m.MediaId, "v1");
         EXPECT_EQ(m.Format, "amr");
         EXPECT_EQ(m.Recognition, "你好");
       }},
      {"shortvideo",
       {"shortvideo", "--media-id", "s1", "--thumb-media-id", "t1"},
       "shortvideo",
       [](const std::string& xml) {
         auto m = message::readShortVideoMsg(xml);
         EXPECT_EQ(m.MediaId, "s1");
         EXPECT_EQ(m.ThumbMediaId, "t1");
       }},
      {"location",
       {"location", "--lat", "23.134521", "--lng", "-113.358803", "--scale", "20", "--label",
        "Here"},
       "location",
       [](const std::string& xml) {
         auto m = message::readLocationMsg(xml);
         EXPECT_DOUBLE_EQ(m.Location_X, 23.134521);
         EXPECT_DOUBLE_EQ(m.Location_Y, -113.358803);
         EXPECT_EQ(m.Scale, 20);
         EXPECT_EQ(m.Label, "Here");
         EXPECT_GT(m.MsgId, 0);  // read after the numbers: they all parsed
       }},
      {"location left out",
       {"location"},
       "location",
       [](const std::string& xml) { EXPECT_GT(message::readLocationMsg(xml).MsgId, 0); }},
      {"link",
       {"link", "--title", "T", "--description", "D", "--link-url", "http://l/"},
       "link",
       [](const std::string& xml) {
         auto m = message::readLinkMsg(xml);
         EXPECT_EQ(m.Title + "|" + m.Description + "|" + m.Url, "T|D|http://l/");
       }},
      {"LOCATION event",
       {"event", "LOCATION", "--lat", "0.5", "--lng", "-1", "--precision", "65.0"},
       "event",
       [](const std::string& xml) {
         auto m = message::readEventMsg(xml);
         EXPECT_EQ(m.Event, "LOCATION");
         EXPECT_DOUBLE_EQ(m.Latitude, 0.5);
         EXPECT_DOUBLE_EQ(m.Longitude, -1);
         EXPECT_DOUBLE_EQ(m.Precision, 65);
       }},
      {"scancode_waitmsg",
       {"event", "scancode_waitmsg", "--event-key", "k", "--scan-type", "qrcode", "--scan-result",
        "R1"},
       "event",
       [](const std::string& xml) {
         auto m = message::readEventMsg(xml);
         EXPECT_EQ(m.EventKey, "k");
         EXPECT_EQ(m.ScanCodeInfo.ScanType, "qrcode");
         EXPECT_EQ(m.ScanCodeInfo.ScanResult, "R1");
       }},
      {"pic_photo_or_album",
       {"event", "pic_photo_or_album", "--pic-md5", "aa11", "--pic-md5", "bb22"},
       "event",
       [](const std::string& xml) {
         auto m = message::readEventMsg(xml);
         // Has to be an ASSERT: it leaves the lambda before the indexing below could reach past a
         // list that is too short.
         ASSERT_EQ(m.SendPicsInfo.PicList.Item.size(), 2u);
         EXPECT_EQ(m.SendPicsInfo.PicList.Item[0].PicMd5Sum, "aa11");
         EXPECT_EQ(m.SendPicsInfo.PicList.Item[1].PicMd5Sum, "bb22");
         // No --count is given here, so the number must follow from the two --pic-md5 options.
         EXPECT_EQ(m.SendPicsInfo.Count, 2);
       }},
      {"kf_close_session",
       {"event", "kf_close_session", "--kf-account", "kf1@acc", "--close-type", "KF"},
       "event",
       [](const std::string& xml) {
         auto m = message::readEventMsg(xml);
         EXPECT_EQ(m.KfAccount, "kf1@acc");
         EXPECT_EQ(m.CloseType, "KF");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(200, "");
    auto args = c.args;
    args.insert(args.end(), {"--url", fake.url()});
    WxsimRun r = runWxsim(dir_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty 200 answer counts as success: wxsim reports that there is no reply and exits with
    // 0.
    EXPECT_NE(r.out.find("reply: none (empty body)"), std::string::npos) << r.out;
    auto requests = fake.requests();
    // Exactly one request, which also rules out a repeated send; stopping here protects the access
    // to requests[0].
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target.substr(0, req.target.find('?')), "/api");
    auto q = queryOf(req.target);
    // Recomputed from the timestamp and nonce wxsim chose itself, so the test need not know them
    // beforehand.
    EXPECT_EQ(q["signature"], message::urlSignature(token_, q["timestamp"], q["nonce"]));
    EXPECT_FALSE(q["nonce"].empty());
    EXPECT_EQ(q["openid"], kDefaultOpenID);
    EXPECT_EQ(q["encrypt_type"], "aes");
    auto envelope = message::readEncryptedMsg(req.body);
    EXPECT_EQ(envelope.ToUserName, accountID_);
    // Covers the Encrypt text found in the body as well, so a signature made over a different
    // ciphertext would be noticed.
    EXPECT_EQ(q["msg_signature"],
              message::getSignature(token_, q["timestamp"], q["nonce"], envelope.Encrypt));
    std::string xml = message::decryptToXML(req.body, testsupport::usedAccount());
    auto header = message::readCommonHeader(xml);
    EXPECT_EQ(header.ToUserName, accountID_);
    EXPECT_EQ(header.FromUserName, kDefaultOpenID);
    EXPECT_GT(header.CreateTime, 0);
    EXPECT_EQ(header.MsgType, c.msgType);
    c.check(xml);
  }
}

// The sender holds '+', a space and '&', which would change or cut the query if sent raw, and it
// must arrive unchanged in the URL and in the XML. The options also stand on both sides of the
// command, so both places have to be accepted.
TEST_F(WxsimTest, SendsTheGivenSenderAndAccount) {
  FakeServer fake(200, "");
  WxsimRun r = runWxsim(dir_, {"--from", "oUser+1 &x", "event", "subscribe", "--to", "gh_other",
                               "--url", fake.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(queryOf(requests[0].target)["openid"], "oUser+1 &x");
  auto header = message::readCommonHeader(
      message::decryptToXML(requests[0].body, testsupport::usedAccount()));
  // Decryption still uses the configured account: --to changes the addressee in the message, not
  // the key.
  EXPECT_EQ(header.FromUserName, "oUser+1 &x");
  EXPECT_EQ(header.ToUserName, "gh_other");
}

// --- How wxsim judges replies ----------------------------------------------------------------

std::string signedEnvelope(const std::string& encrypt, const std::string& signature) {
  // The timestamp and nonce are fixed, so callers must compute the signature over "1700000000" and
  // "77" for it to match.
  return "<xml><Encrypt><![CDATA[" + encrypt + "]]></Encrypt><MsgSignature><![CDATA[" + signature +
         "]]></MsgSignature><TimeStamp>1700000000</TimeStamp><Nonce><![CDATA[77]]>"
         "</Nonce></xml>";
}

struct ReplyCase {
  const char* name;
  long status;
  std::string body;
  // In the cases below, 0 is a reply that could be shown, 3 an HTTP error status, 4 a missing or
  // wrong signature and 5 a reply that cannot be decrypted or read.
  int exit;
  std::string shown;  // expected in standard output (exit 0) or standard error
};

// The failing replies are built so that each gets past the checks before the one it is meant to
// fail. Otherwise a case could end with the right kind of failure for the wrong reason.
TEST_F(WxsimTest, VerifiesDecryptsAndShowsReplies) {
  std::string goodText =
      message::buildTextMsg(kDefaultOpenID, "hi\nthere", testsupport::usedAccount()).xml;
  ASSERT_FALSE(goodText.empty());
  std::string badSignature = goodText;
  // 14 is the length of "<MsgSignature>", so this is the first character after the tag. It becomes
  // '0', or '1' when it was '0', so it differs from the real one whatever that was.
  auto at = badSignature.find("<MsgSignature>") + 14;
  badSignature[at] = badSignature[at] == '0' ? '1' : '0';
  std::string garbage = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4";
  // The signature is right for this text, so it passes the signature check and the failure has to
  // come from decryption.
  std::string undecryptable =
      signedEnvelope(garbage, message::getSignature(token_, "1700000000", "77", garbage));
  // Encrypted and signed properly, so that the one thing wrong is the text that comes out: it is
  // not XML.
  std::string notXMLInside = message::encode("not a document", testsupport::usedAccount());
  std::string decryptsToText =
      signedEnvelope(notXMLInside, message::getSignature(token_, "1700000000", "77", notXMLInside));

  const ReplyCase cases[] = {
      {"encrypted text", 200, goodText, 0,
       "reply: text (encrypted, signature verified)\n"
       "  ToUserName: owxsim_fake_openid_000000000\n"
       "  FromUserName: " +
           accountID_ + "\n"},
      {"multi-line content", 200, goodText, 0,
       "  Content: hi\n" + std::string(11, ' ') + "there\n"},  // lined up under the value
      {"plain image", 200,
       message::buildPicMsg(kDefaultOpenID, "media-7", testsupport::usedAccount()), 0,
       "reply: image (plain XML)\n"},
      {"plain image's media", 200,
       message::buildPicMsg(kDefaultOpenID, "media-7", testsupport::usedAccount()), 0,
       "  Image:\n    MediaId: media-7\n"},
      {"video", 200,
       message::buildVideoMsg(kDefaultOpenID, "v-9", "Title 1", "About",
                              testsupport::usedAccount()),
       0, "  Video:\n    MediaId: v-9\n    Title: Title 1\n    Description: About\n"},
      {"empty", 200, "", 0, "reply: none (empty body)\n"},
      {"bad signature", 200, badSignature, 4, "MsgSignature"},
      {"no signature", 200, signedEnvelope(garbage, ""), 4, "no MsgSignature"},
      {"does not decrypt", 200, undecryptable, 5, "does not decrypt"},
      {"decrypts to no XML", 200, decryptsToText, 5, "the decrypted reply is not XML"},
      {"not XML", 200, "<xml><MsgType>text", 5, "the reply is not XML"},
      {"no MsgType", 200, "<xml><Content>x</Content></xml>", 5, "no MsgType"},
      {"server error", 500, "boom", 3, "HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.status, c.body);
    WxsimRun r = runWxsim(dir_, {"text", "--content", "x", "--url", fake.url()});
    EXPECT_EQ(r.status, c.exit) << r.out << r.err;
    // A reply that is accepted is shown on standard output; the reason for a refusal goes to
    // standard error.
    const std::string& where = c.exit == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.shown), std::string::npos) << "stdout:\n"
                                                      << r.out << "stderr:\n"
                                                      << r.err;
    if (c.exit == 0) {
      // The line break in front pins the time to the start of a line of its own.
      EXPECT_NE(r.out.find("\ntime: "), std::string::npos) << r.out;
    }
  }
}

// Status 200 is not enough for a handshake: the body has to repeat the echostr. This responder
// returns a fixed text instead, which wxsim reports with 5, the status also used for unreadable
// replies.
TEST_F(WxsimTest, HandshakeFailsWhenTheAnswerIsNotTheEcho) {
  FakeServer fake(200, "12345");
  WxsimRun r = runWxsim(dir_, {"handshake", "--url", fake.url()});
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_NE(r.err.find("not the echostr"), std::string::npos) << r.err;
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  auto q = queryOf(requests[0].target);
  // A handshake has no message, so just token, timestamp and nonce are signed.
  EXPECT_EQ(q["signature"], message::urlSignature(token_, q["timestamp"], q["nonce"]));
  EXPECT_FALSE(q["echostr"].empty());
}

// --- Failures before any reply ---------------------------------------------------------------

TEST_F(WxsimTest, ServerDownExitsWithStatus2) {
  int port = testsupport::freePort();  // nobody listens there
  WxsimRun r = runWxsim(dir_, {"text", "--content", "x", "--url",
                               "http://127.0.0.1:" + std::to_string(port) + "/api"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot connect to http://127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << r.err;
}

// None of these cases names a URL, as wxsim should give up before it sends anything. Mistakes on
// the command line end with 64, an account file that is missing or unusable with 1.
TEST_F(WxsimTest, RejectsBadCommandLinesAndAccountFiles) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string shown;
  };
  // Valid JSON with a key and an Appid, so that the complaint is about the Token and not about the
  // syntax; broken.json below covers the syntax.
  testsupport::writeFile(
      dir_.file("no_token.json"),
      R"({"EncodingAESKey":")" + deployment_.account.aesKey + R"(","Appid":"a"})");
  testsupport::writeFile(dir_.file("broken.json"), "{\"Token\":");
  const Case cases[] = {
      {{}, 64, "no command"},
      {{"txt"}, 64, "unknown command txt"},
      {{"text", "--pic-url", "u"}, 64, "--pic-url is not an option of text"},
      {{"handshake", "--from", "o"}, 64, "--from is not an option of handshake"},
      {{"location", "--lat", "north"}, 64, "--lat needs a decimal number"},
      {{"text", "--msg-id", "1.5"}, 64, "--msg-id needs an integer"},
      {{"text", "--content", "a", "--content", "b"}, 64, "--content given twice"},
      {{"text", "--content"}, 64, "--content needs a value"},
      {{"event"}, 64, "event needs the event's NAME"},
      {{"text", "--timeout", "0"}, 64, "--timeout"},
      {{"text", "--config", "missing.json"}, 1, "missing.json"},
      {{"text", "--config", "no_token.json"}, 1, "Token is missing"},
      {{"text", "--config", "broken.json"}, 1, "broken.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    WxsimRun r = runWxsim(dir_, c.args);
    EXPECT_EQ(r.status, c.exit);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    // A refused run must leave standard output empty, so a script reading it does not take an
    // error for a reply.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// The exit statuses are searched together with the spaces around them, so "  2   " matches a
// column of the status table and not a digit somewhere in the text.
TEST_F(WxsimTest, HelpDocumentsEveryCommandOptionAndStatus) {
  WxsimRun r = runWxsim(dir_, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word :
       {"handshake",     "text",        "image",         "voice",         "video",
        "shortvideo",    "location",    "link",          "event NAME",    "--content",
        "--pic-url",     "--media-id",  "--format",      "--recognition", "--thumb-media-id",
        "--lat",         "--lng",       "--scale",       "--label",       "--title",
        "--description", "--link-url",  "--event-key",   "--precision",   "--kf-account",
        "--close-type",  "--scan-type", "--scan-result", "--pic-md5",     "--count",
        "--from",        "--to",        "--msg-id",      "--config",      "--url",
        "--timeout",     "--verbose",   "--mock",        "  2   ",        "  3   ",
        "  4   ",        "  5   ",      "  64  "}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(runWxsim(dir_, {"help"}).out, r.out);
}

// --- Against the real server -----------------------------------------------------------------

// The server with the mock of the outside services, in a working directory holding the fake
// account's server_config.json, where wxsim runs as a developer would.
class WxsimServerTest : public ::testing::Test {
 protected:
  // The default options start the mock and the server, anew for each test of this fixture.
  testsupport::Deployment deployment_;
  WxsimRun wxsim(std::vector<std::string> args) {
    // Adds the address of this test's server after the given arguments, which are taken by value
    // so that they can be extended.
    args.insert(args.end(), {"--url", deployment_.serverURL("/api")});
    return runWxsim(deployment_.dir, args);
  }
  std::string serverLog() const { return deployment_.server->log(); }
};

TEST_F(WxsimServerTest, HandshakeGetsTheEcho) {
  WxsimRun r = wxsim({"handshake"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("status: 200\necho: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (matches the echostr sent)\n"), std::string::npos) << r.out;
}

// The configuration differs from the server's in the token alone, so the 401 is due to the
// signature. It is tried with both kinds of request, the handshake and a message.
TEST_F(WxsimServerTest, WrongTokenIsRefusedWith401AndStatus3) {
  std::string config = testsupport::readFile(deployment_.dir.file("server_config.json"));
  const std::string& token = deployment_.account.token;
  // Guards the replacement below, which would throw if the token were not found.
  ASSERT_NE(config.find(token), std::string::npos);
  config.replace(config.find(token), token.size(), "notTheServersToken");
  testsupport::writeFile(deployment_.dir.file("wrong.json"), config);
  for (const char* command : {"handshake", "text"}) {
    SCOPED_TRACE(command);
    WxsimRun r = wxsim({command, "--config", "wrong.json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("HTTP 401"), std::string::npos) << r.err;
  }
}

TEST_F(WxsimServerTest, TextIsEchoedWithTheHandOverHint) {
  WxsimRun r = wxsim({"text", "--content", "hello"});
  ASSERT_EQ(r.status, 0) << r.err << "\nserver log:\n" << serverLog();
  std::string hint = kHint;
  std::string indent = "\n" + std::string(11, ' ');  // under the first character of the value
  std::string content = "  Content: hello";
  // Builds the layout wxsim prints: "  Content: " is 2 + 8 + 1 = 11 characters wide, so each line
  // break is followed by 11 spaces. The hint starts with two breaks, which gives a line of spaces
  // before its text. Copying byte by byte leaves the Chinese text whole, since no byte of a
  // multi-byte UTF-8 character equals a line break.
  for (char ch : hint) content += ch == '\n' ? indent : std::string(1, ch);
  EXPECT_NE(r.out.find("reply: text (encrypted, signature verified)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(content + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ToUserName: owxsim_fake_openid_000000000\n"), std::string::npos);
  EXPECT_NE(r.out.find("  FromUserName: " + deployment_.account.publicAccountID + "\n"),
            std::string::npos);
}

// The key comes back complete, with its "qrscene_" prefix, as the text of the reply.
TEST_F(WxsimServerTest, SubscribeIsAnsweredWithItsEventKey) {
  WxsimRun r = wxsim({"event", "subscribe", "--event-key", "qrscene_42"});
  ASSERT_EQ(r.status, 0) << r.err << "\nserver log:\n" << serverLog();
  EXPECT_NE(r.out.find("reply: text (encrypted, signature verified)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Content: qrscene_42\n"), std::string::npos) << r.out;
}

// With the owner's reply rules, wxsim shows the whole answer: the passive reply, then the
// customer-service messages of the exchange (read from the mock the server uses).
class WxsimRulesTest : public ::testing::Test {
 protected:
  static testsupport::DeploymentOptions withRules() {
    testsupport::DeploymentOptions o;
    // One hand-over word and one keyword with a reply of three parts, text, text and news. Three
    // parts are needed to see both the passive reply and the numbering of the messages after it.
    o.replies = R"({
      "handover": [{"name": "人工", "match": "exact", "words": ["人工"], "text": "请稍候"}],
      "keywords": [{"name": "捐赠", "match": "exact", "words": ["捐赠"],
                    "reply": [{"text": "感谢"}, {"text": "账户"},
                              {"news": [{"Title": "指南", "Url": "http://u/g"}]}]}]})";
    return o;
  }
  testsupport::Deployment deployment_{withRules()};
  WxsimRun wxsim(std::vector<std::string> args) {
    args.insert(args.end(), {"--url", deployment_.serverURL("/api")});
    return runWxsim(deployment_.dir, args);
  }
};

// All four runs use the same server and mock, so messages from earlier runs are still around when
// later ones are checked.
TEST_F(WxsimRulesTest, ShowsTheCustomerServiceMessagesAfterTheReply) {
  WxsimRun handOver = wxsim({"text", "--content", "人工"});
  ASSERT_EQ(handOver.status, 0) << handOver.err;
  // For a hand-over the passive reply is the transfer itself, so the rule's text has to arrive as
  // a customer-service message.
  EXPECT_NE(handOver.out.find("  MsgType: transfer_customer_service\n"), std::string::npos)
      << handOver.out;
  EXPECT_NE(handOver.out.find("customer-service messages:\n  1. text: 请稍候\n"), std::string::npos)
      << handOver.out;

  WxsimRun all = wxsim({"text", "--content", "捐赠"});
  ASSERT_EQ(all.status, 0) << all.err;
  // The first of the three parts is the passive reply; the other two follow as messages 1 and 2.
  EXPECT_NE(all.out.find("  Content: 感谢\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("customer-service messages:\n  1. text: 账户\n"
                         "  2. news: \"指南\" http://u/g\n"),
            std::string::npos)
      << all.out;

  WxsimRun plain = wxsim({"text", "--content", "hello"});
  // No rule matches "hello". That "none" is shown although the two runs before caused three
  // messages proves that wxsim lists just those of its own exchange.
  EXPECT_NE(plain.out.find("customer-service messages: none\n"), std::string::npos) << plain.out;
  WxsimRun off = wxsim({"text", "--content", "人工", "--mock", "none"});
  // With --mock none the section is left out entirely, even for a word that does cause a message;
  // "none" would wrongly say that there were no messages.
  EXPECT_EQ(off.out.find("customer-service messages"), std::string::npos) << off.out;
}

}  // namespace
