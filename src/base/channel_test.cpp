#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

namespace base {
namespace {

using Slot = OneValueChannel<std::string>;

TEST(OneValueChannelTest, KeepsOneValueAndRefusesASecondUntilItIsTaken) {
  boost::asio::io_context loop;
  Slot channel(loop.get_executor(), 1);
  EXPECT_FALSE(tryReceive(channel).has_value());
  EXPECT_TRUE(channel.try_send(boost::system::error_code{}, std::string(100, 'a')));
  EXPECT_FALSE(channel.try_send(boost::system::error_code{}, "second"));
  EXPECT_EQ(tryReceive(channel), std::string(100, 'a'));
  EXPECT_FALSE(tryReceive(channel).has_value());
  EXPECT_TRUE(channel.try_send(boost::system::error_code{}, "again"));
  EXPECT_EQ(tryReceive(channel), "again");
}

// A receiver that waits on its loop gets the value whether it was sent before the wait began or
// from another thread while it waits.
TEST(OneValueChannelTest, AWaitingReceiverGetsTheValueSentBeforeOrDuring) {
  for (bool sentFirst : {true, false}) {
    SCOPED_TRACE(sentFirst ? "sent before the wait" : "sent from another thread meanwhile");
    boost::asio::io_context loop;
    Slot channel(loop.get_executor(), 1);
    if (sentFirst) {
      ASSERT_TRUE(channel.try_send(boost::system::error_code{}, "early"));
    }
    std::string got;
    boost::system::error_code error;
    auto receive = [&]() -> boost::asio::awaitable<void> {
      auto [ec, text] =
          co_await channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      error = ec;
      got = std::move(text);
    };
    boost::asio::co_spawn(loop, receive(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    std::thread sender;
    if (!sentFirst) {
      // Runs once the receiver waits: the loop has one thread, and the spawn came first.
      boost::asio::post(
          loop, [&] { sender = std::thread([&] { EXPECT_TRUE(blockingSend(channel, "late")); }); });
    }
    loop.run();
    if (sender.joinable()) sender.join();
    EXPECT_FALSE(error);
    EXPECT_EQ(got, sentFirst ? "early" : "late");
  }
}

}  // namespace
}  // namespace base
