// Readable test failures: discovery answers print as their JSON, DNS records as their fields.
#pragma once
#include <ostream>

#include "mail-accounts/dns.h"
#include "mail-accounts/servers.h"

namespace envelark::accounts {

// GoogleTest finds these overloads through the namespace of their argument, so they must stay
// beside the types they print. A variant is printed through the alternative it holds, which is why
// each alternative has its own overload.
inline void PrintTo(const FoundServers& answer, std::ostream* os) {
  *os << discovery_answer_json(answer);
}
inline void PrintTo(const SignInWith& answer, std::ostream* os) {
  *os << discovery_answer_json(answer);
}
inline void PrintTo(const NeedsOwnSignIn& answer, std::ostream* os) {
  *os << discovery_answer_json(answer);
}
inline void PrintTo(const NothingFound& answer, std::ostream* os) {
  *os << discovery_answer_json(answer);
}

inline void PrintTo(const TxtRecord& record, std::ostream* os) { *os << "TXT " << record.text; }
inline void PrintTo(const MxRecord& record, std::ostream* os) {
  *os << "MX " << record.preference << " " << record.exchange;
}
// Prints, for example, "SRV 10 20 993 imap.srv.test": priority before weight, then the port.
inline void PrintTo(const SrvRecord& record, std::ostream* os) {
  *os << "SRV " << record.priority << " " << record.weight << " " << record.port << " "
      << record.target;
}

}  // namespace envelark::accounts
