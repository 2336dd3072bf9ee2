// The process-wide blocking pool.
#include "net/blocking.h"

namespace envelark::net {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace envelark::net
