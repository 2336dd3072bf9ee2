// A failure the operating system reported (an errno value, a std::system_error) as the code the
// layers above read.
#pragma once
#include <cerrno>
#include <system_error>

#include "base/failure.h"

namespace envelark {

// What a system error means to the layers above: a network without a way to the host is
// Offline, a connection that timed out TimedOut, one refused, reset or cut Closed (for the user
// alike: the internet to check); anything else (a file, a folder, a process, the memory of this
// computer) is Local, as is an error of any category but the system's own.
inline FailureCode system_failure_code(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return FailureCode::Local;
  switch (ec.value()) {
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case EHOSTDOWN: return FailureCode::Offline;
    case ETIMEDOUT: return FailureCode::TimedOut;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE: return FailureCode::Closed;
    default: return FailureCode::Local;
  }
}

// The failure with the system's words as its detail.
inline Failure system_failure(const std::error_code& ec) {
  return Failure(system_failure_code(ec), ec.message());
}

}  // namespace envelark
