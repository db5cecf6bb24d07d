#pragma once
// Runs a coroutine to its end on a private io_context of the calling thread and returns its
// result (an exception it throws is rethrown here). For callers that are not on an event loop:
// tests, tools, and the blocking forms of calls written as coroutines. Blocks the calling thread,
// so never call it on an event loop. Whatever the coroutine keeps per io_context (the HTTP
// client's connections) goes with the private one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace base {

template <typename T>
T runAwaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context io(1);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(work), [&error](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace base
