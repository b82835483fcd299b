// Runs blocking work on the blocking pool and resumes the awaiting
// coroutine on its own executor with the result, or with the exception
// the work threw.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/blocking_pool.h"
#include "http/asio.h"

namespace http {

template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<R> offload(common::BlockingPool& pool, F work) {
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto initiate = [&pool, work = std::move(work)](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    auto guard = asio::make_work_guard(executor);
    // std::function needs a copyable target; the handler is move-only.
    auto task = std::make_shared<std::function<void()>>();
    *task = [task_handler = std::make_shared<decltype(handler)>(std::move(handler)),
             guard = std::make_shared<decltype(guard)>(std::move(guard)),
             work = std::make_shared<decltype(work)>(std::move(work))]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*work)();
          value.emplace(true);
        } else {
          value.emplace((*work)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = guard->get_executor();
      asio::dispatch(executor, [task_handler, error, value = std::move(value)]() mutable {
        std::move(*task_handler)(error, std::move(value));
      });
      guard->reset();
    };
    pool.post([task] { (*task)(); });
  };
  auto value = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                             void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace http
