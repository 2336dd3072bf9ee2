// Building IMAP commands: every string argument goes out quoted or as a literal.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::imap {

class Command {
 public:
  // The command's name, such as "SELECT" or "UID FETCH".
  explicit Command(std::string_view name);

  // Appends text as it stands (atoms, UID sets, lists the caller built), after a space.
  Command& raw(std::string_view text);
  // Appends a string after a space: quoted when it is 7-bit, else as a literal. A value with a
  // line break or a NUL byte cannot be sent at all and makes the command invalid.
  Command& string(std::string_view value);
  // Appends bytes as a synchronising literal, whatever they hold (a message for APPEND).
  Command& literal(std::string_view bytes);

  // A stretch of command text, then the literal (if any) it announces at its end.
  struct Piece {
    std::string text;
    std::optional<std::string> literal;
  };
  // The command without its tag and final line end, cut where the server must be asked to go on.
  const std::vector<Piece>& pieces() const { return pieces_; }
  // Why the command cannot be sent; never names the refused value.
  const std::optional<std::string>& invalid() const { return invalid_; }
  // The command's name, for descriptions that must not carry its arguments.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<Piece> pieces_;
  std::optional<std::string> invalid_;
};

}  // namespace envelark::imap
