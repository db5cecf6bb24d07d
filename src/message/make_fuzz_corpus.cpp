// Writes the decode fuzzer's seed corpus: a few valid posted envelopes, one per message shape,
// and one decrypted document. Usage: make_fuzz_corpus <directory>
#include <fstream>
#include <iostream>
#include <string>

#include "message/fuzz_settings.hpp"
#include "message/message_encrypt.hpp"

namespace {

// Leaves <xml> open on purpose: each seed appends its own fields and the closing tag.
constexpr const char* kHeader =
    "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><FromUserName><![CDATA[oU1]]></FromUserName>"
    "<CreateTime>1348831860</CreateTime>";

// `name` is the file name inside the target directory; `encrypted` selects between wrapping `xml`
// in an envelope and writing it as it is.
struct Seed {
  const char* name;
  std::string xml;
  bool encrypted;
};

}  // namespace

// Exit status 2 means wrong usage and 1 a file that could not be written; the first such failure
// ends the run, leaving the earlier files in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_fuzz_corpus <directory>\n";
    return 2;
  }
  const message::Account account = message::fuzz::account();
  // A std::string, so that the + in the table below joins text; two plain literals cannot be
  // added.
  const std::string h = kHeader;
  const Seed seeds[] = {
      {"text.xml",
       h + "<MsgType><![CDATA[text]]></MsgType><Content><![CDATA[hi]]></Content>"
           "<MsgId>1</MsgId></xml>",
       true},
      {"location.xml",
       h + "<MsgType><![CDATA[location]]></MsgType><Location_X>23.13"
           "</Location_X><Location_Y>113.35</Location_Y><Scale>20</Scale>"
           "<Label><![CDATA[x]]></Label><MsgId>2</MsgId></xml>",
       true},
      {"event.xml",
       h + "<MsgType><![CDATA[event]]></MsgType><Event><![CDATA[pic_weixin]]>"
           "</Event><ScanCodeInfo><ScanType>qrcode</ScanType><ScanResult>1"
           "</ScanResult></ScanCodeInfo><SendPicsInfo><Count>1</Count><PicList>"
           "<item><PicMd5Sum>ab</PicMd5Sum></item></PicList></SendPicsInfo></xml>",
       true},
      {"image.xml",
       h + "<MsgType><![CDATA[image]]></MsgType><PicUrl>u</PicUrl>"
           "<MediaId>m</MediaId><MsgId>3</MsgId></xml>",
       true},
      {"plain-voice.xml",
       h + "<MsgType>voice</MsgType><MediaId>m</MediaId><Format>amr</Format>"
           "<Recognition>r</Recognition><MsgId>4</MsgId></xml>",
       false},
  };
  for (const Seed& s : seeds) {
    // encode() draws new random bytes for each call, so the encrypted files differ from run to run
    // although their decrypted text is the same.
    std::string body = s.encrypted ? "<xml><ToUserName><![CDATA[gh_1]]></ToUserName><Encrypt>"
                                     "<![CDATA[" +
                                         message::encode(s.xml, account) + "]]></Encrypt></xml>"
                                   : s.xml;
    // The directory must already exist, since ofstream creates only the file; an existing file is
    // replaced.
    std::ofstream out(std::string(argv[1]) + "/" + s.name, std::ios::binary);
    out << body;
    if (!out) {
      std::cerr << "cannot write " << s.name << "\n";
      return 1;
    }
  }
  return 0;
}
