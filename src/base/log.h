// One line on standard error for a failure that nobody waits for: a background task's, a
// listener's, a best-effort write's. The line is the only trace such a failure leaves.
#pragma once
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace envelark {

// Writes "envelark: {where}: {what}" and a line feed in one write, so that lines from several
// threads don't interleave. A process without a usable error stream loses the line, nothing else.
inline void log_failure(std::string_view where, std::string_view what) noexcept {
  try {
    std::string line = "envelark: ";
    line.append(where);
    line += ": ";
    line.append(what);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Out of memory for the line itself: there is nowhere left to tell.
  }
}

// log_failure with the text of the exception being handled; call it inside a catch block.
inline void log_current_failure(std::string_view where) noexcept {
  try {
    throw;
  } catch (const std::exception& failure) {
    log_failure(where, failure.what());
  } catch (...) {
    log_failure(where, "a failure without a text");
  }
}

}  // namespace envelark
