// The process-wide blocking pool, and the waits its jobs hold for each caller's context.
#include "net/blocking.h"

#include <openssl/ssl.h>

#include <unordered_map>
#include <vector>

namespace envelark::net {

namespace {

bool start_tls_library() {
  OPENSSL_init_ssl(0, nullptr);
  return true;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  // OpenSSL registers its clean-up at exit when it first starts. Started before the pool, that
  // clean-up runs after the pool is stopped and joined; started later by a job (the first HTTP
  // request), it ran first, and a job still running at exit used what it had freed.
  [[maybe_unused]] static const bool tls_started = start_tls_library();
  static asio::thread_pool pool(4);
  return pool;
}

namespace detail {

struct HeldWaits {
  std::mutex m;
  bool shut = false;
  std::unordered_map<const HeldWait*, std::weak_ptr<HeldWait>> waits;
};

namespace {

// One per context: its shut-down gives up every wait a job still holds, before the context's
// own queues go, so the callers' frames end while what they point into still stands.
class HeldWaitsService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit HeldWaitsService(asio::execution_context& context)
      : asio::execution_context::service(context), waits(std::make_shared<HeldWaits>()) {}

  void shutdown() override {
    std::vector<std::shared_ptr<HeldWait>> held;
    {
      std::lock_guard guard(waits->m);
      waits->shut = true;
      for (auto& [key, weak] : waits->waits) {
        if (auto wait = weak.lock()) held.push_back(std::move(wait));
      }
      waits->waits.clear();
    }
    for (const auto& wait : held) wait->abandon();
  }

  const std::shared_ptr<HeldWaits> waits;
};

asio::execution_context::id HeldWaitsService::id;

}  // namespace

std::shared_ptr<HeldWaits> hold_wait(asio::execution_context& context,
                                     const std::shared_ptr<HeldWait>& wait) {
  auto& service = asio::use_service<HeldWaitsService>(context);
  std::lock_guard guard(service.waits->m);
  if (!service.waits->shut) service.waits->waits.emplace(wait.get(), wait);
  return service.waits;
}

void forget_wait(HeldWaits& waits, const HeldWait* wait) {
  std::lock_guard guard(waits.m);
  waits.waits.erase(wait);
}

}  // namespace detail
}  // namespace envelark::net
