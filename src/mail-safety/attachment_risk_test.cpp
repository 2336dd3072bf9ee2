// Tests of the attachment-name rules and their order.
#include "mail-safety/attachment_risk.h"

#include <gtest/gtest.h>

namespace envelark::safety {
namespace {

// Runs a table of file names through attachment_name_risk and compares the whole result, weight
// and sentence alike. Several rows match more than one rule, and their expected sentence fixes
// which rule wins, so changing the order of the rules breaks them. Rows that differ only in the
// vouched flag show where it lowers the weight from 70 to 30.
struct Case {
  std::string_view name;
  bool encrypted;
  bool vouched;
  std::optional<AttachmentRisk> expected;
};

TEST(AttachmentNameRisk, Table) {
  // Returns an optional, so that a row's finding and std::nullopt fit the same field and compare
  // directly with the function's result.
  const auto risk = [](int weight, std::string_view text) {
    return std::optional<AttachmentRisk>(AttachmentRisk{weight, std::string(text)});
  };
  // The expected sentences hold the name as it is shown: outer spaces and control characters are
  // gone, but case and direction characters stay. A name made only of control characters therefore
  // leaves a sentence that starts with a space.
  const Case cases[] = {
      {"invoice.pdf.exe", false, true,
       risk(70, "invoice.pdf.exe is disguised as a different kind of file.")},
      {"invoice.pdf .EXE ", false, false,
       risk(70, "invoice.pdf .EXE is disguised as a different kind of file.")},
      {"report.exe", false, true,
       risk(30, "report.exe is a program, which could harm your computer if opened.")},
      {"report.exe", false, false,
       risk(70, "report.exe is a program, which could harm your computer if opened.")},
      {"photo.jpg.lnk", false, false,
       risk(70, "photo.jpg.lnk is disguised as a different kind of file.")},
      {"shortcut.lnk", false, true, risk(70, "shortcut.lnk is a shortcut that can run a program.")},
      {"archive.zip", true, false,
       risk(70,
            "archive.zip is locked with a password, so it couldn't be checked for anything "
            "harmful.")},
      {"archive.zip", false, false, std::nullopt},
      {"setup.exe", true, true,
       risk(
           70,
           "setup.exe is locked with a password, so it couldn't be checked for anything harmful.")},
      {"photo\u202Egpj.exe", true, false,
       risk(70, "photo\u202Egpj.exe uses hidden characters to disguise what kind of file it is.")},
      {"photo\u200Fgpj.txt", false, false, std::nullopt},  // a plain direction mark hides nothing
      {"exe", false, false,
       risk(70, "exe is a program, which could harm your computer if opened.")},
      {"page.HTML", false, false,
       risk(70, "page.HTML is a web page, which can pretend to be a sign-in screen.")},
      {"disk.iso", false, true,
       risk(30, "disk.iso is a disk image, a common way to get a program past mail filters.")},
      {"notes.txt", false, false, std::nullopt},
      {"notes.docx.js", false, true,
       risk(70, "notes.docx.js is disguised as a different kind of file.")},
      {"notes.zip.iso", false, true,
       risk(70, "notes.zip.iso is disguised as a different kind of file.")},
      {"in\tvoice.pdf.\nexe", false, false,
       risk(70, "invoice.pdf.exe is disguised as a different kind of file.")},
      {"", false, false, std::nullopt},
      {"\x01\x02", true, false,
       risk(70, " is locked with a password, so it couldn't be checked for anything harmful.")},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed name tells which row
  // failed.
  for (const Case& c : cases)
    EXPECT_EQ(attachment_name_risk({std::string(c.name), c.encrypted}, c.vouched), c.expected)
        << c.name;
}

}  // namespace
}  // namespace envelark::safety
