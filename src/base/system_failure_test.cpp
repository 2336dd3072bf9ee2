// What the system's error numbers are to the layers above.
#include "base/system_failure.h"

#include <gtest/gtest.h>

#include <future>

namespace envelark {
namespace {

TEST(SystemFailure, TheNetworksErrorsAreTheConnectionsAndTheRestThisComputers) {
  struct Case {
    std::error_code ec;
    FailureCode code;
  };
  const Case cases[] = {
      {{ENETUNREACH, std::generic_category()}, FailureCode::Offline},
      {{EHOSTUNREACH, std::system_category()}, FailureCode::Offline},
      {{ETIMEDOUT, std::generic_category()}, FailureCode::TimedOut},
      {{ECONNREFUSED, std::generic_category()}, FailureCode::Closed},
      {{ECONNRESET, std::system_category()}, FailureCode::Closed},
      {{EPIPE, std::generic_category()}, FailureCode::Closed},
      // Words of the network in a local failure's text decide nothing.
      {{EDQUOT, std::generic_category()}, FailureCode::Local},
      {{ENOSPC, std::generic_category()}, FailureCode::Local},
      {{EACCES, std::generic_category()}, FailureCode::Local},
      {{ENOENT, std::system_category()}, FailureCode::Local},
      // Another category's numbers mean something else.
      {{ETIMEDOUT, std::future_category()}, FailureCode::Local},
  };
  for (const Case& c : cases) {
    const Failure failure = system_failure(c.ec);
    EXPECT_EQ(failure_code_name(failure.code()), failure_code_name(c.code)) << c.ec.message();
    EXPECT_EQ(failure.detail(), c.ec.message());
  }
}

}  // namespace
}  // namespace envelark
