// The one base of every unexpected failure in Envelark: a text, and a kind where a layer
// classifies.
#pragma once
#include <stdexcept>
#include <string>

namespace envelark {

// Failures that the design models as data are values (std::expected); everything else that can
// go wrong at run time is thrown as an Error, so that the command boundary can catch one type.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text, std::string kind = {})
      : std::runtime_error(text), kind_(std::move(kind)) {}

  // A short machine-readable class such as "database" or "io"; empty when the layer has none.
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

}  // namespace envelark
