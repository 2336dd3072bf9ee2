// Strict member readers over the shared JSON tree.
#include "mail-auth/strict_json.h"

namespace envelark::auth {

namespace {
// Reads typed members out of one JSON object and remembers in good_ whether anything was wrong.
// The constructor parses the text, member applies the presence rules, and the typed readers call
// member and then check the value's type. A bad member never becomes good again, so callers can
// ask for several members in a row and test good() once at the end.
constexpr std::size_t kMaxDepth = 32;
}

StrictObject::StrictObject(std::string_view text) {
  auto parsed = core::json::parse(text, kMaxDepth);
  if (parsed && parsed->object()) {
    root_ = std::move(*parsed);
    good_ = true;
  }
}

const core::json::Value* StrictObject::member(std::string_view name, Presence presence) {
  // root_ holds a value only while the constructor succeeded, so this check must come before it is
  // dereferenced.
  if (!good_) return nullptr;
  const core::json::Lookup found = core::json::find(*root_, name);
  if (found.repeated) {
    good_ = false;
    return nullptr;
  }
  // A null under Optional isn't counted as missing: it is returned as a value, and the typed
  // reader then spoils the answer because null isn't of its type.
  const bool missing = !found.value || (found.value->is_null() && presence != Presence::Optional);
  if (missing) {
    if (presence == Presence::Required) good_ = false;
    return nullptr;
  }
  return found.value;
}

std::optional<std::string> StrictObject::text(std::string_view name, Presence presence) {
  const core::json::Value* value = member(name, presence);
  if (!value) return std::nullopt;
  if (const std::string* text = value->string()) return *text;
  good_ = false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> StrictObject::texts(std::string_view name,
                                                            Presence presence) {
  const core::json::Value* value = member(name, presence);
  if (!value) return std::nullopt;
  if (const auto* array = value->array()) {
    std::vector<std::string> out;
    for (const core::json::Value& element : *array) {
      if (!element.string()) {
        // One wrong element discards the whole list: ["a", 1] gives none and a bad reader, while
        // [] gives an empty list and leaves it good.
        good_ = false;
        return std::nullopt;
      }
      out.push_back(*element.string());
    }
    return out;
  }
  good_ = false;
  return std::nullopt;
}

std::optional<bool> StrictObject::flag(std::string_view name, Presence presence) {
  const core::json::Value* value = member(name, presence);
  if (!value) return std::nullopt;
  if (const bool* flag = value->boolean()) return *flag;
  good_ = false;
  return std::nullopt;
}

std::optional<std::uint64_t> StrictObject::whole(std::string_view name, Presence presence) {
  const core::json::Value* value = member(name, presence);
  if (!value) return std::nullopt;
  if (const auto* number = std::get_if<std::uint64_t>(&value->value)) return *number;
  good_ = false;
  return std::nullopt;
}

}  // namespace envelark::auth
