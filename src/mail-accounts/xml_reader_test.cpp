// The XML pull reader: the events of each construct, references left to the caller, and where
// reading stops.
#include "mail-accounts/xml_reader.h"

#include <gtest/gtest.h>

namespace envelark::accounts {
namespace {

using Kind = XmlEvent::Kind;

// The events as short texts: "<name a=v>", "</name>", "<name/>", "t:text", "&name;", and the
// kinds of the rest.
std::vector<std::string> events_of(std::string_view document) {
  std::vector<std::string> out;
  // An event's name and attribute views point into the document, so the text behind it has to live
  // through the whole loop. Each event is turned into owned strings before the next one is read.
  XmlReader reader(document);
  // The bound keeps a reader that never reports End or Error from hanging the test. The list then
  // comes back without a closing "end" or "error" and the comparison fails.
  for (int guard = 0; guard < 1000; ++guard) {
    XmlEvent e = reader.next();
    std::string attributes;
    // Attribute values are printed raw, so a reference inside one stays visible: y = "2&amp;"
    // becomes " y=2&amp;".
    for (const auto& a : e.attributes) {
      attributes += " " + std::string(a.name) + "=" + std::string(a.raw_value);
    }
    switch (e.kind) {
      case Kind::StartTag: out.push_back("<" + std::string(e.name) + attributes + ">"); break;
      case Kind::EndTag: out.push_back("</" + std::string(e.name) + ">"); break;
      case Kind::EmptyTag: out.push_back("<" + std::string(e.name) + attributes + "/>"); break;
      case Kind::Text: out.push_back("t:" + e.text); break;
      case Kind::Reference: out.push_back("&" + std::string(e.name) + ";"); break;
      case Kind::CData: out.push_back("cdata:" + e.text); break;
      case Kind::Comment: out.push_back("comment"); break;
      case Kind::ProcessingInstruction: out.push_back("pi"); break;
      case Kind::Declaration: out.push_back("declaration"); break;
      case Kind::DocumentType: out.push_back("doctype"); break;
      // End and Error are the two kinds that return from here, so a finished list has exactly one
      // of them, as its last entry.
      case Kind::End: out.push_back("end"); return out;
      case Kind::Error: out.push_back("error"); return out;
    }
  }
  return out;
}

using Events = std::vector<std::string>;

TEST(XmlReader, GivesEachConstructAsAnEventOfItsOwn) {
  // The byte-order mark gives no event of its own. "\r\n" and a lone "\r" both come out as a
  // single "\n", and "]]>" closes the CDATA section without its "<raw>" being read as a tag.
  EXPECT_EQ(events_of("\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><?style x?>"
                      "<a x='1' y = \"2&amp;\"><b/>one\r\ntwo\rthree<![CDATA[<raw>]]></a>"),
            (Events{"declaration", "comment", "pi", "<a x=1 y=2&amp;>", "<b/>", "t:one\ntwo\nthree",
                    "cdata:<raw>", "</a>", "end"}));
  // References are events of their own, whatever they name.
  EXPECT_EQ(events_of("<h>mail&#46;example&lt;&custom;</h>"),
            (Events{"<h>", "t:mail", "&#46;", "t:example", "&lt;", "&custom;", "</h>", "end"}));
  // Prefixes stay in the names, and a namespace declaration is an attribute like the others; the
  // reader resolves neither.
  EXPECT_EQ(events_of("<p:a xmlns:p='u'><p:b>x</p:b></p:a>"),
            (Events{"<p:a xmlns:p=u>", "<p:b>", "t:x", "</p:b>", "</p:a>", "end"}));
}

TEST(XmlReader, PassesOverADocumentTypeWithoutExpandingIt) {
  // The ">" in the quoted entity value and the "]" and ">" in the comment must not end the
  // declaration early. Afterwards &e; is still a Reference event, not the text "a>b".
  EXPECT_EQ(events_of("<!DOCTYPE c [ <!ENTITY e \"a>b\"> <!-- ] > --> <!ENTITY f SYSTEM "
                      "'file:///etc/passwd'> ]><c>&e;&f;</c>"),
            (Events{"doctype", "<c>", "&e;", "&f;", "</c>", "end"}));
}

TEST(XmlReader, StopsAtTheFirstMalformation) {
  // Events read before the fault stay in the list, but a tag that is itself broken gives no
  // StartTag: a repeated attribute yields just "error", without the first x.
  struct Case {
    std::string_view document;
    Events events;
  } cases[] = {
      {"<a><b></a>", {"<a>", "<b>", "error"}},
      {"</a>", {"error"}},
      {"<a>x</a></a>", {"<a>", "t:x", "</a>", "error"}},
      {"<a>x", {"<a>", "t:x", "end"}},  // an element left open just ends with the text
      {"<a", {"error"}},
      {"<a x=1>", {"error"}},
      {"<a x='1' x='2'>", {"error"}},
      {"<a x='<'>", {"error"}},
      {"<a x='1'y='2'>", {"error"}},
      {"<a>&</a>", {"<a>", "error"}},
      {"<a>& b;</a>", {"<a>", "error"}},
      {"<a><!-- open", {"<a>", "error"}},
      {"<a><![CDATA[ open", {"<a>", "error"}},
      {"<!ELEMENT a>", {"error"}},
      {"<?xml version='1.0'", {"error"}},
      {"<a/ >", {"error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(events_of(c.document), c.events) << c.document;

  // Asking again after the failure must repeat Error rather than resume behind the bad tag.
  XmlReader reader("<a></b>");
  EXPECT_EQ(reader.next().kind, Kind::StartTag);
  EXPECT_EQ(reader.next().kind, Kind::Error);
  EXPECT_EQ(reader.next().kind, Kind::Error);
}

TEST(XmlReader, DecodesOnlyPredefinedAndCharacterReferences) {
  // The refused names mark the edges: D800 is a surrogate, 110000 is one past the last Unicode
  // code point, and the run of twenty digits must not overflow into a valid number. Names and the
  // "x" are case-sensitive, so "LT" and "#X2E" give none.
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
  } cases[] = {
      {"lt", "<"},
      {"gt", ">"},
      {"amp", "&"},
      {"apos", "'"},
      {"quot", "\""},
      {"#46", "."},
      {"#x2E", "."},
      {"#x2e", "."},
      {"#+46", "."},
      {"#x+2E", "."},
      {"#x1F600", "\U0001F600"},
      {"#0046", "."},
      {"#xD800", {}},
      {"#x110000", {}},
      {"#99999999999999999999", {}},
      {"#", {}},
      {"#x", {}},
      {"#4a", {}},
      {"#X2E", {}},
      {"LT", {}},
      {"nbsp", {}},
      {"e", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_reference_text(c.name), c.text) << c.name;

  // Decimal 97 is "a". One unknown name or bare "&" makes the whole value none, so a caller never
  // gets a half-decoded one.
  EXPECT_EQ(xml_attribute_value("im&#97;p &amp; x"), "imap & x");
  EXPECT_EQ(xml_attribute_value("imap&custom;"), std::nullopt);
  EXPECT_EQ(xml_attribute_value("a & b"), std::nullopt);
  // Only the first colon splits the name; later ones stay in the local part.
  EXPECT_EQ(xml_local_name("a:b:c"), "b:c");
  EXPECT_EQ(xml_local_name("hostname"), "hostname");
}

}  // namespace
}  // namespace envelark::accounts
