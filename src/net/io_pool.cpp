#include "net/io_pool.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace strandel::net {

struct IoPool::State {
  explicit State(unsigned threads)
      : ioc(static_cast<int>(threads)), work(boost::asio::make_work_guard(ioc)) {}
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

IoPool::IoPool(unsigned threads) {
  const unsigned n = std::max(threads, 1u);
  state_ = std::make_unique<State>(n);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([ioc = &state_->ioc] { ioc->run(); });
}

IoPool::~IoPool() {
  state_->work.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

boost::asio::io_context& IoPool::Context() { return state_->ioc; }

}  // namespace strandel::net
