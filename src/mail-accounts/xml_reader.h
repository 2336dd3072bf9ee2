// A small XML pull reader for documents fetched from the network: one event at a time, no
// entity ever expanded, no external resource ever read.
//
// Entity and character references come out as events of their own, for the caller to decode
// (xml_reference_text) or drop; a document type declaration is passed over whole. Reading stops
// at the first malformation, so a caller keeps what it took from the events before it. Pure;
// the reader holds views into the text it was given, which must outlive it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::accounts {

struct XmlAttribute {
  std::string_view name;
  std::string_view raw_value;  // between the quotes, references not decoded
};

struct XmlEvent {
  enum class Kind : std::uint8_t {
    StartTag,
    EndTag,
    EmptyTag,   // <name ... />: one event, no end tag follows
    Text,       // character data, line ends normalised to "\n"
    Reference,  // &name; or &#...; — `name` holds what stands between "&" and ";"
    CData,
    Comment,
    ProcessingInstruction,
    Declaration,   // <?xml ...?>
    DocumentType,  // <!DOCTYPE ...>, its internal subset included
    End,           // the text ended
    Error,         // malformed: reading has stopped
  };
  Kind kind = Kind::End;
  std::string_view name;                 // tags: the whole qualified name; references: see above
  std::string text;                      // Text and CData
  std::vector<XmlAttribute> attributes;  // StartTag and EmptyTag, in document order
};

class XmlReader {
 public:
  // A leading UTF-8 byte-order mark is skipped.
  explicit XmlReader(std::string_view document);

  // The next event; after End or Error, the same kind again. Malformations reported: an end
  // tag that doesn't match the open element (or closes none), an unfinished tag, comment,
  // CDATA section, declaration or reference, a "<" or unquoted value inside a tag, a repeated
  // attribute, and an "&" that doesn't start a reference.
  XmlEvent next();

 private:
  XmlEvent fail();
  XmlEvent read_markup();
  XmlEvent read_tag();
  XmlEvent read_end_tag();
  XmlEvent read_until(std::string_view close, XmlEvent::Kind kind, std::size_t skip);
  XmlEvent read_document_type();

  std::string_view text_;
  std::size_t at_ = 0;
  bool stopped_ = false;
  XmlEvent::Kind stop_kind_ = XmlEvent::Kind::End;
  std::vector<std::string_view> open_;
};

// What a reference stands for: the five predefined entities and character references ("#"
// with decimal digits or "#x" with hexadecimal ones, a "+" allowed after either) naming a
// Unicode scalar value. None for any other name.
std::optional<std::string> xml_reference_text(std::string_view name);

// The local name: the part after the first ":", or the whole name without one.
std::string_view xml_local_name(std::string_view name);

// An attribute's value with its references decoded; none when it holds one that
// xml_reference_text doesn't know.
std::optional<std::string> xml_attribute_value(std::string_view raw_value);

}  // namespace envelark::accounts
