// libFuzzer target for everything that reads outside bytes: the input is taken as a POSTed
// body (envelope reader, decryption, then the header and every body reader on the result), as
// a bare cipher text, and as a decrypted document, so the XML readers are reached directly too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/fuzz_settings.hpp"
#include "message/in_msg.hpp"
#include "message/message_encrypt.hpp"

namespace {

message::Account account;

void readAll(std::string_view xml) {
  const message::XmlDocument doc(xml);
  message::readCommonHeader(doc);
  message::readTextMsg(doc);
  message::readPicMsg(doc);
  message::readVoiceMsg(doc);
  message::readVideoMsg(doc);
  message::readShortVideoMsg(doc);
  message::readLocationMsg(doc);
  message::readLinkMsg(doc);
  message::readEventMsg(doc);
  message::readCommonHeader(xml);  // the readers of a text parse it themselves
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  account = message::fuzz::account();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  message::readEncryptedMsg(input);
  readAll(message::decryptToXML(input, account));
  readAll(message::decode(input, account));
  readAll(input);
  return 0;
}
