#pragma once
// Bounded thread-safe queues between tasks, on Asio's concurrent channels. Coroutines co_await
// `async_send` / `async_receive`; blocking code (the session workers) uses the helpers below.
//
// Tool-chain faults to design around (g++ 12, Boost 1.81):
// - never build a class-type temporary inside a co_await expression; bind it to a named local
//   and std::move it;
// - never wait on two channels with `||` or a parallel_group (a value can be lost);
// - never cancel a receive on a channel that others try_send to;
// - close() does not release a sender that is already waiting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <utility>

namespace base {

template <typename T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The buffer of a channel of capacity 1: the one value is kept in place. A channel's default
// buffer (a std::deque) allocates over half a kilobyte even while empty, which thousands of
// waiting one-value channels would each hold.
template <typename T>
class OneSlot {
 public:
  std::size_t size() const { return value_ ? 1 : 0; }
  bool empty() const { return !value_; }
  void push_back(T value) {
    if (value_) std::abort();  // the channel never buffers past its capacity of 1
    value_.emplace(std::move(value));
  }
  T& front() { return *value_; }
  void pop_front() { value_.reset(); }
  void clear() { value_.reset(); }

 private:
  std::optional<T> value_;
};

// Channel traits that buffer in a OneSlot; for channels made with capacity 0 or 1 only.
template <typename... Signatures>
struct OneSlotTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = OneSlotTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = OneSlot<Element>;
  };
};

// A Channel<T> for at most one buffered value (construct it with capacity 1): the same
// operations, without the buffer's allocation.
template <typename T>
using OneValueChannel = boost::asio::experimental::basic_concurrent_channel<
    boost::asio::any_io_executor, OneSlotTraits<>, void(boost::system::error_code, T)>;

// The value type of a Channel<T>.
template <typename Ch>
struct ChannelValue;
template <typename Executor, typename Traits, typename T>
struct ChannelValue<boost::asio::experimental::basic_concurrent_channel<
    Executor, Traits, void(boost::system::error_code, T)>> {
  using type = T;
};

// Sends from a thread outside the channel's executor, waiting while the channel is full (or, for
// capacity 0, until a receiver has taken the value). False when the channel was closed.
// When there is room, or a receiver is already waiting, the value is handed over at once without
// involving the channel's executor.
template <typename Ch>
bool blockingSend(Ch& channel, typename ChannelValue<Ch>::type value) {
  if (channel.try_send(boost::system::error_code{}, std::move(value))) return true;
  if (!channel.is_open()) return false;
  std::promise<boost::system::error_code> sent;
  auto result = sent.get_future();
  channel.async_send(boost::system::error_code{}, std::move(value),
                     [&sent](boost::system::error_code ec) { sent.set_value(ec); });
  return !result.get();
}

// Takes a value without waiting; nullopt when the channel is empty.
template <typename Ch>
std::optional<typename ChannelValue<Ch>::type> tryReceive(Ch& channel) {
  using T = typename ChannelValue<Ch>::type;
  std::optional<T> out;
  channel.try_receive([&out](boost::system::error_code ec, T value) {
    if (!ec) out = std::move(value);
  });
  return out;
}

}  // namespace base
