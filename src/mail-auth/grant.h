// An OAuth grant kept for an account: what a refresh needs to get new access tokens.
#pragma once
#include <string>

namespace envelark::auth {

struct Grant {
  std::string client_id;
  std::string refresh_token;
  std::string scope;
  friend bool operator==(const Grant&, const Grant&) = default;
};

}  // namespace envelark::auth
