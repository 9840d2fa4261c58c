#pragma once

// A small set of threads running one Asio io_context, shared by many
// connections. A connection does all its stream work on its own strand, so
// any number of connections can share a few threads instead of keeping one
// each (a fleet's thousand devices share one per two cores).

#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace strandel::net {

class IoPool {
 public:
  // At least one thread.
  explicit IoPool(unsigned threads);
  // Lets the threads finish the work still queued (connections being torn
  // down), then joins them. Never call it from one of the pool's threads.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& Context();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace strandel::net
