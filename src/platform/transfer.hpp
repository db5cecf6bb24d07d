// What the blocking and the asynchronous forms of the HTTP client share: the set-up of one curl
// easy handle with the client's options and limits, the collection of the reply from curl's
// callbacks, the error texts, and the request metrics. Internal to the platform library.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace platform::detail {

using HeadSink = std::function<std::string(const ReplyHead&)>;
using BodySink = std::function<std::string(std::string_view)>;

// One transfer's state between set-up and finish. Either collects the body in memory (at most
// 16 MiB) or hands head and body pieces to the sinks given. Lives at a fixed address while curl
// runs it (curl holds pointers into it); the request must outlive it as well.
class EasyTransfer {
 public:
  EasyTransfer() = default;  // collects the body in memory
  EasyTransfer(const HeadSink* onHead, const BodySink* onBody);
  EasyTransfer(const EasyTransfer&) = delete;
  EasyTransfer& operator=(const EasyTransfer&) = delete;
  ~EasyTransfer();

  // Sets every option of the request on `h` (a fresh or reset handle).
  void setUp(CURL* h, const OutboundRequest& req);
  // The reply once curl has ended with `rc`; detaches the header list and error buffer from `h`.
  OutboundReply finish(CURL* h, CURLcode rc);

  // Callbacks of curl (public for the C callbacks only).
  std::size_t headerLine(std::string_view line);
  std::size_t bodyData(std::string_view chunk);

 private:
  ReplyHead block_;  // header block being read
  bool headDelivered_ = false;
  std::string abortReason_;
  const HeadSink* onHead_ = nullptr;
  const BodySink* onBody_ = nullptr;
  bool collect_ = true;
  std::string body_;
  ReplyHead finalHead_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

// Runs curl_global_init once per process.
void ensureCurlGlobal();

// Counts one outbound request in the platform-request metrics.
void account(const OutboundRequest& req, const OutboundReply& reply,
             std::chrono::steady_clock::time_point start);

}  // namespace platform::detail
