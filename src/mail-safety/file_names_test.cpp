// Tests of safe attachment file names.
#include "mail-safety/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace envelark::safety {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(SafeAttachmentFileName, Table) {
  const Case cases[] = {
      {"", "attachment"},
      {"   ", "attachment"},
      {"...", "attachment"},
      {" . .. . ", "attachment"},
      {"report.pdf", "report.pdf"},
      // Folders in a name are the sender's: the file is the last component.
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"../../whoa", "whoa"},
      {"/evil/filename", "filename"},
      {"..\\..\\x", "x"},
      {"mixed/..\\both.txt", "both.txt"},
      {"folder/", "attachment"},
      {"a/..", "attachment"},
      {"a/.", "attachment"},
      {"a<b>c:d\"e|h?i*j", "a_b_c_d_e_h_i_j"},
      {"name\n", "name_"},
      {"tab\t", "tab_"},
      {std::string("nul\0mid", 7), "nul_mid"},
      {"del\x7F"
       "c1\xC2\x85",
       "del_c1_"},
      {"report.pdf.", "report.pdf"},
      {".bashrc", "bashrc"},
      {" \u00A0\u3000report.pdf\u3000 ", "report.pdf"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"  aux.doc  ", "_aux.doc"},
      {"COM0.log", "_COM0.log"},
      {"lpt9", "_lpt9"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10"},
      {"LPT", "LPT"},
      {"CO", "CO"},
      {"CON_X", "CON_X"},
      {"Ελληνικά και 中文.docx", "Ελληνικά και 中文.docx"},
      {"\u200Bzero\u202Ewidth", "\u200Bzero\u202Ewidth"},  // format characters are left alone
      {"bad\xFFutf8", "bad\uFFFDutf8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_attachment_file_name(c.input), c.expected) << c.input;
  }
}

TEST(SafeAttachmentFileName, CapsAt255BytesOnACharacterBoundaryKeepingTheExtension) {
  const std::string stem(300, 'a');
  EXPECT_EQ(safe_attachment_file_name(stem + ".pdf"), std::string(251, 'a') + ".pdf");
  EXPECT_EQ(safe_attachment_file_name(stem), std::string(255, 'a'));

  std::string greek;
  for (int i = 0; i < 200; ++i) greek += "α";  // two bytes each
  const std::string cut = safe_attachment_file_name(greek + ".txt");
  EXPECT_EQ(cut.size(), 254u);  // 125 letters and the extension: no half letter
  EXPECT_TRUE(cut.ends_with("α.txt"));

  // A cut that leaves spaces or full stops at the end trims them too.
  EXPECT_EQ(safe_attachment_file_name(std::string(254, 'b') + " ." + std::string(20, 'c')),
            std::string(254, 'b'));
  // A name that only becomes a device name once cut is still escaped, within the limit.
  EXPECT_EQ(safe_attachment_file_name("CON" + std::string(260, ' ') + "x"), "_CON");
  const std::string reserved = safe_attachment_file_name("CON." + std::string(300, 'z'));
  EXPECT_EQ(reserved, "_CON." + std::string(250, 'z'));
}

TEST(SafeAttachmentFileName, IsIdempotent) {
  const std::string inputs[] = {"",
                                "CON",
                                " . x . ",
                                "a/b\\c",
                                "lpt1.txt",
                                "_CON",
                                "\t\n",
                                std::string(400, 'q'),
                                "ok.pdf",
                                "name .. .txt",
                                "COM1" + std::string(300, '.') + "z"};
  for (const std::string& input : inputs) {
    const std::string once = safe_attachment_file_name(input);
    EXPECT_EQ(safe_attachment_file_name(once), once) << input;
    EXPECT_LE(once.size(), 255u);
  }
}

}  // namespace
}  // namespace envelark::safety
