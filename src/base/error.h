// The one base of every unexpected failure in Envelark: a text, and the failure's code where the
// layer that threw it knows one.
#pragma once
#include <stdexcept>
#include <string>

#include "base/failure.h"

namespace envelark {

// Failures that the design models as data are values (std::expected); everything else that can
// go wrong at run time is thrown as an Error, so that the command boundary can catch one type.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text, FailureCode code = FailureCode::Other)
      : std::runtime_error(text), code_(code) {}
  explicit Error(const Failure& failure)
      : std::runtime_error(failure.detail()),
        code_(failure.code()),
        our_words_(failure.our_words()) {}

  FailureCode code() const noexcept { return code_; }
  Failure failure() const {
    return our_words_ ? Failure::ours(code_, what()) : Failure(code_, what());
  }

 private:
  FailureCode code_;
  bool our_words_ = false;
};

}  // namespace envelark
