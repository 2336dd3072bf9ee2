// Judging an attachment by its file name: hidden direction characters, a harmless-looking
// extension in front of a risky one, a locked file, and kinds of file that run when opened.
//
// Pure; any thread may call it.
#pragma once
#include <optional>
#include <string>

#include "mail-safety/facts.h"

namespace envelark::safety {

struct AttachmentRisk {
  int weight = 0;  // 30 or 70
  std::string text;
  friend bool operator==(const AttachmentRisk&, const AttachmentRisk&) = default;
};

// `vouched`: a familiar sender whose message did not fail authentication; it softens only the
// program, disk-image and web-page findings.
std::optional<AttachmentRisk> attachment_name_risk(const AttachmentFact& fact, bool vouched);

}  // namespace envelark::safety
