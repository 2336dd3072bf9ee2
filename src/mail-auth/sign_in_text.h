// The one sentence a failed sign-in ends with.
#pragma once
#include <string>
#include <string_view>

#include "mail-auth/auth_error.h"

namespace envelark::auth {

// The user's sentence for a sign-in failure at the service called `service_name`. A refusal and
// an unreachable service also leave a line on the standard error stream.
std::string sign_in_error_text(std::string_view service_name, AuthError error);

}  // namespace envelark::auth
