// The asynchronous form of the HTTP client: one curl multi handle per io_context, driven through
// curl's socket and timer callbacks by descriptor waits and one timer of that io_context.
#include <curl/curl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/transfer.hpp"

namespace platform {
namespace {

namespace asio = boost::asio;

// The replies the server awaits this way are small JSON objects: curl's smallest read buffer
// (1 KiB instead of 16 KiB) keeps thousands of waiting transfers cheap (measured: about 16 KiB
// of memory per waiting transfer, 3 KiB less than with 4 KiB). Longer bodies take more reads.
constexpr long kAsyncBufferSize = 1024;
// Idle connections the multi handle keeps open for reuse.
constexpr long kMaxIdleConnections = 32;

class CurlLoop;

// The awaiting coroutine's completion handler, type-erased (Asio 1.81's any_completion_handler
// recurses without end when dispatched).
struct Completion {
  virtual ~Completion() = default;
  virtual void run() = 0;  // on the handler's own executor
};

template <typename Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler h) : handler(std::move(h)) {}
  void run() override {
    auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex, std::move(handler));
  }
  Handler handler;
};

// One transfer in the multi handle; owned by the awaiting coroutine's frame.
struct AsyncTransfer {
  CURL* easy = nullptr;
  CurlLoop* loop = nullptr;  // set while the transfer is in the multi handle
  CURLcode result = CURLE_OK;
  detail::EasyTransfer state;
  std::unique_ptr<Completion> handler;
  ~AsyncTransfer();
};

// The multi handle of one io_context, as a service of that io_context: made on first use, and
// shut down with it, which removes the transfers still in flight and closes curl's connections.
// Touched only on the one thread that runs the io_context.
class CurlLoop final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CurlLoop(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The service of the context behind `ex`, bound to `ex` on first use.
  static CurlLoop& of(const asio::any_io_executor& ex) {
    CurlLoop& loop = asio::use_service<CurlLoop>(asio::query(ex, asio::execution::context));
    if (!loop.bound_) loop.bind(ex);
    return loop;
  }

  // Adds the transfer; its handler runs (on its own executor, never inside this call) once the
  // transfer has ended and left the multi handle. False when it could not be added.
  bool start(AsyncTransfer& t) {
    if (!multi_ || shutDown_) return false;
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) return false;
    t.loop = this;
    active_.insert(&t);
    return true;
  }

  // Runs the handler from a turn of its own, outside curl's processing.
  void complete(std::unique_ptr<Completion> handler) {
    asio::post(*executor_, [handler = std::move(handler)] { handler->run(); });
  }

  // Takes a transfer out before it has ended (its coroutine is being destroyed).
  void remove(AsyncTransfer& t) {
    curl_multi_remove_handle(multi_, t.easy);
    active_.erase(&t);
    t.loop = nullptr;
  }

  void shutdown() override {
    shutDown_ = true;
    std::vector<std::unique_ptr<Completion>> waiting;
    for (AsyncTransfer* t : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      t->loop = nullptr;
      waiting.push_back(std::move(t->handler));
    }
    active_.clear();
    waiting.clear();  // destroys the coroutines that waited, and with them their transfers
    if (multi_) curl_multi_cleanup(multi_);  // closes the kept connections
    multi_ = nullptr;
    for (auto& [fd, socket] : sockets_) forget(*socket);
    sockets_.clear();
    timer_.reset();
  }

 private:
  void bind(const asio::any_io_executor& ex) {
    bound_ = true;
    detail::ensureCurlGlobal();
    executor_.emplace(ex);
    // Makes the descriptor service before any socket of curl's is watched, and the timer's.
    asio::posix::stream_descriptor registerFirst(ex);
    timer_.emplace(ex);
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }

  // A socket of curl's, watched for the directions curl asks for. Asio never closes it: curl
  // does, after telling us to forget it.
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false, writing = false;
    bool gone = false;
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    return static_cast<CurlLoop*>(self)->watch(fd, what);
  }

  static int onTimer(CURLM*, long ms, void* self) {
    static_cast<CurlLoop*>(self)->setTimer(ms);
    return 0;
  }

  int watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets_.end()) {
        forget(*it->second);
        sockets_.erase(it);
      }
      return 0;
    }
    if (shutDown_) return 0;
    if (it == sockets_.end()) {
      auto socket = std::make_shared<Socket>(*executor_);
      boost::system::error_code ec;
      socket->descriptor.assign(fd, ec);
      if (ec) return -1;  // curl fails the transfers on this socket
      it = sockets_.emplace(fd, std::move(socket)).first;
    }
    it->second->wanted = what;
    arm(it->second);
    return 0;
  }

  static void forget(Socket& socket) {
    socket.gone = true;
    if (socket.descriptor.is_open()) socket.descriptor.release();  // cancels its waits
  }

  void arm(const std::shared_ptr<Socket>& socket) {
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                    [this, socket](boost::system::error_code ec) {
                                      socket->reading = false;
                                      ready(socket, ec, CURL_CSELECT_IN);
                                    });
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                    [this, socket](boost::system::error_code ec) {
                                      socket->writing = false;
                                      ready(socket, ec, CURL_CSELECT_OUT);
                                    });
    }
  }

  void ready(const std::shared_ptr<Socket>& socket, boost::system::error_code ec, int direction) {
    if (socket->gone || shutDown_ || ec == asio::error::operation_aborted) return;
    act(socket->descriptor.native_handle(), ec ? CURL_CSELECT_ERR : direction);
    // curl may have asked for other directions meanwhile, or forgotten the socket. After an
    // error it says again what it wants, if anything.
    if (!socket->gone && !ec) arm(socket);
  }

  void setTimer(long ms) {
    if (!timer_ || shutDown_) return;
    if (ms < 0) {
      timer_->cancel();
      return;
    }
    timer_->expires_after(std::chrono::milliseconds(ms));
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec && !shutDown_) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
      auto* t = reinterpret_cast<AsyncTransfer*>(owner);
      CURLcode result = msg->data.result;  // msg is invalid once the handle is removed
      remove(*t);
      t->result = result;
      complete(std::move(t->handler));
    }
  }

  bool bound_ = false;
  std::optional<asio::any_io_executor> executor_;
  CURLM* multi_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_set<AsyncTransfer*> active_;
  bool shutDown_ = false;
};

AsyncTransfer::~AsyncTransfer() {
  if (loop) loop->remove(*this);
  if (easy) curl_easy_cleanup(easy);
}

}  // namespace

asio::awaitable<OutboundReply> sendRequestAsync(OutboundRequest req) {
  const auto start = std::chrono::steady_clock::now();
  OutboundReply reply;
  if (std::string bad = checkRequest(req); !bad.empty()) {
    reply.err = bad;
    detail::account(req, reply, start);
    co_return reply;
  }
  CurlLoop& loop = CurlLoop::of(co_await asio::this_coro::executor);
  auto t = std::make_unique<AsyncTransfer>();
  t->easy = curl_easy_init();
  if (!t->easy) {
    reply.err = "cannot create an HTTP client handle";
    detail::account(req, reply, start);
    co_return reply;
  }
  t->state.setUp(t->easy, req);
  curl_easy_setopt(t->easy, CURLOPT_BUFFERSIZE, kAsyncBufferSize);
  curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
  bool started = false;
  auto initiation = [&loop, &t, &started](auto handler) {
    t->handler = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
    started = loop.start(*t);
    if (!started) loop.complete(std::move(t->handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiation,
                                                                       asio::use_awaitable);
  reply = t->state.finish(t->easy, started ? t->result : CURLE_FAILED_INIT);
  detail::account(req, reply, start);
  co_return reply;
}

}  // namespace platform
