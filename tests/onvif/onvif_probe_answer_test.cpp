// WS-Discovery answers as devices of many makers spell them, through the probe's check and parse:
// every one that the earlier check and parse found is still found, with its fields, and its names
// come out in UTF-8 as the device wrote them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nvc_internal.h"

namespace onvif_probe_answer_test {
namespace {

// The message ID of the probe. An answer belongs to it only if its RelatesTo header carries this
// text, so both readers get it.
const char kId[] = "urn:uuid:5f0c3a52-7d1e-4b8a-9c61-0a1b2c3d4e5f";

// The check and parse of the previous release, as they were, kept as the reference: a datagram
// was refused before the parse only when it did not name the probe as it is although nothing in
// it could have spelt the name otherwise.
namespace reference {

// True when the ID, if present, must appear in the datagram byte for byte. A reference such as
// &#45; could spell one of its characters differently, a comment or CDATA section could split it,
// and NUL bytes hint at a wider encoding. Any of these gives false, and so does text that does not
// begin with a tag, as after a byte order mark.
bool verbatim_text(const char *data, size_t len) {
  size_t i = 0;
  while (i < len && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
  if (i == len || data[i] != '<') return false;
  if (memchr(data, '\0', len) || memchr(data, '&', len) || memmem(data, len, "<!", 2)) return false;
  // An XML declaration at the start is allowed. Stepping over its first two characters keeps it
  // from matching the search for a further processing instruction.
  const size_t from = i + 1 < len && data[i + 1] == '?' ? i + 2 : i;
  return !memmem(data + from, len - from, "<?", 2);
}

// A cheap filter before the parser. True means only that the datagram is worth parsing, either
// because the ID is in it or because it might be written in another way; read_answer still
// compares the parsed header.
bool may_answer(const std::string &d, const char *id) {
  return memmem(d.data(), d.size(), id, strlen(id)) || !verbatim_text(d.data(), d.size());
}

bool read_answer(const std::string &d, const char *id, nvc_probe_item_s *item) {
  if (!may_answer(d, id)) return false;
  struct soap *soap = soap_new();
  // The namespace table must be in place before the receive, since gSOAP uses it to map the
  // sender's prefixes to those of the generated code.
  soap_set_namespaces(soap, probe_namespaces);
  soap_set_version(soap, 2);
  std::istringstream in(d);
  soap_begin(soap);
  // gSOAP reads from this stream instead of a socket. The stream is a local object, so the pointer
  // is taken back before the context is cleaned up.
  soap->is = &in;
  soap->header = nullptr;
  struct __wsdd__ProbeMatches res;
  soap_default___wsdd__ProbeMatches(soap, &res);
  bool ok = false;
  if (soap_recv___wsdd__ProbeMatches(soap, &res) == SOAP_OK) {
    // Every pointer is tested before it is followed, because an answer may leave out the header or
    // the RelatesTo element. The comparison covers the whole text, so an ID that merely contains
    // the wanted one does not match.
    const bool ours = soap->header && soap->header->wsa__RelatesTo && soap->header->wsa__RelatesTo->__item &&
                      strcmp(soap->header->wsa__RelatesTo->__item, id) == 0;
    if (ours && res.wsdd__ProbeMatches && res.wsdd__ProbeMatches->__sizeProbeMatch > 0 &&
        res.wsdd__ProbeMatches->ProbeMatch) {
      // Only the first match is read, which is why the size is checked to be above zero. Its
      // strings belong to the soap context and have to be used before the cleanup below.
      const wsdd__ProbeMatchType &m = res.wsdd__ProbeMatches->ProbeMatch[0];
      MVC_Probe_s scratch;
      ok = m.XAddrs && nvc_parse_probe_match(m.XAddrs, m.Scopes ? m.Scopes->__item : nullptr,
                                             m.wsa__EndpointReference.Address, &scratch, item);
    }
  }
  soap->is = nullptr;
  // The order matters: first the C++ objects, then the remaining data of the context, and last the
  // context itself, which the first two calls still need.
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);
  return ok;
}

}  // namespace reference

// An answer's parts; the spellings below change one or a few of them.
struct Answer {
  std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  std::string open =
      R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" )"
      R"(xmlns:SOAP-ENC="http://www.w3.org/2003/05/soap-encoding" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
      R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
      R"(xmlns:wsdd="http://schemas.xmlsoap.org/ws/2005/04/discovery" xmlns:tdn="http://www.onvif.org/ver10/network/wsdl">)";
  // Fills the {R} mark in the header. A test can put white space around the ID here without
  // rewriting the header.
  std::string relatesTo = kId;
  std::string header =
      R"(<SOAP-ENV:Header><wsa:MessageID>uuid:a1b2c3d4-1111-2222-3333-001a2b3c4d5e</wsa:MessageID>)"
      R"(<wsa:RelatesTo>{R}</wsa:RelatesTo><wsa:To SOAP-ENV:mustUnderstand="true">)"
      R"(http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>)"
      R"(<wsa:Action SOAP-ENV:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>)"
      R"(<wsdd:AppSequence InstanceId="1700000000" MessageNumber="4"></wsdd:AppSequence></SOAP-ENV:Header>)";
  // Goes into {N} inside the scopes and is inserted raw, without XML escaping, so a test can
  // supply references, percent escapes or bytes of another encoding.
  std::string name = "Camera1";
  std::string scopes =
      "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/Profile/Streaming "
      "onvif://www.onvif.org/hardware/IPC-B120 onvif://www.onvif.org/name/{N} "
      "onvif://www.onvif.org/location/country/china";
  std::string xaddrs = "http://192.168.1.64/onvif/device_service";
  std::string body =
      R"(<SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch><wsa:EndpointReference>)"
      R"(<wsa:Address>urn:uuid:4d454930-0000-1000-8000-001a2b3c4d5e</wsa:Address></wsa:EndpointReference>)"
      R"(<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types><wsdd:Scopes>{S}</wsdd:Scopes>)"
      R"(<wsdd:XAddrs>{X}</wsdd:XAddrs><wsdd:MetadataVersion>10</wsdd:MetadataVersion></wsdd:ProbeMatch>)"
      R"(</wsdd:ProbeMatches></SOAP-ENV:Body>)";
  std::string close = "</SOAP-ENV:Envelope>";
  // Placed behind the closing envelope tag; empty unless a spelling sets it.
  std::string after;

  // Assembles the datagram. The name goes into the scopes before the scopes go into the body, so
  // by default {S} already ends its name scope in Camera1. The work is done on copies, so one
  // Answer can be rendered again after a single part was changed.
  std::string text() const {
    std::string s = scopes;
    replace(s, "{N}", name);
    std::string b = body;
    replace(b, "{S}", s);
    replace(b, "{X}", xaddrs);
    std::string h = header;
    replace(h, "{R}", relatesTo);
    return declaration + open + h + b + close + after;
  }
  // Replaces the first occurrence only. A text without the mark stays as it is, so scopes without
  // {N} simply ignore the name.
  static void replace(std::string &s, const std::string &what, const std::string &with) {
    const size_t at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
  }
};

// The same answer as devices that write their own markup put it: short prefixes, pretty-printed.
Answer prefixedAndIndented() {
  Answer a;
  a.declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  // The namespace addresses are the same as in the default answer and only the prefixes differ, so
  // a reader that looked for wsdd: or wsa: as text would miss these elements.
  a.open =
      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:soapenc=\"http://www.w3.org/2003/05/soap-encoding\" "
      "xmlns:wsadis=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
      "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\r\n";
  // This header also varies the form of its elements: AppSequence closes itself, and To carries no
  // mustUnderstand attribute.
  a.header =
      "  <env:Header>\r\n"
      "    <wsadis:MessageID>urn:uuid:a1b2c3d4-1111-2222-3333-001a2b3c4d5e</wsadis:MessageID>\r\n"
      "    <wsadis:RelatesTo>{R}</wsadis:RelatesTo>\r\n"
      "    <wsadis:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsadis:To>\r\n"
      "    <wsadis:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsadis:Action>\r\n"
      "    <d:AppSequence InstanceId=\"3\" MessageNumber=\"12\"/>\r\n"
      "  </env:Header>\r\n";
  // Line breaks and indentation between the elements become text nodes that the parser has to pass
  // over. The {S} and {X} marks must stay, since text() fills them in.
  a.body =
      "  <env:Body>\r\n"
      "    <d:ProbeMatches>\r\n"
      "      <d:ProbeMatch>\r\n"
      "        <wsadis:EndpointReference>\r\n"
      "          <wsadis:Address>urn:uuid:4d454930-0000-1000-8000-001a2b3c4d5e</wsadis:Address>\r\n"
      "        </wsadis:EndpointReference>\r\n"
      "        <d:Types>dn:NetworkVideoTransmitter</d:Types>\r\n"
      "        <d:Scopes>{S}</d:Scopes>\r\n"
      "        <d:XAddrs>{X}</d:XAddrs>\r\n"
      "        <d:MetadataVersion>1</d:MetadataVersion>\r\n"
      "      </d:ProbeMatch>\r\n"
      "    </d:ProbeMatches>\r\n"
      "  </env:Body>\r\n";
  a.close = "</env:Envelope>\r\n";
  return a;
}

// Returns a copy with one part exchanged, chosen by a pointer to member. Calls can be nested to
// change several parts, as the Latin-1 cases do with declaration and name, and the answer passed
// in stays unchanged.
Answer with(Answer a, std::string Answer::*part, std::string value) {
  a.*part = std::move(value);
  return a;
}

// One datagram and the IPv4 address expected from it. The datagram is a std::string because some
// of them contain NUL bytes, which a C string could not hold.
struct Spelling {
  const char *name;
  std::string datagram;
  const char *ip = "192.168.1.64";
};

std::vector<Spelling> realWorldSpellings() {
  const Answer plain;
  Answer soap11 = plain;
  Answer::replace(soap11.open, "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/");
  Answer defaults = plain;
  // Each namespace is declared as the default on the element that needs it, so the names carry no
  // prefix at all. Address inherits the addressing namespace from EndpointReference, while Types,
  // Scopes and XAddrs are back in the discovery namespace.
  defaults.open = R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope">)";
  defaults.header =
      R"(<Header><RelatesTo xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing">{R}</RelatesTo>)"
      R"(<Action xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing">)"
      R"(http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</Action></Header>)";
  defaults.body =
      R"(<Body><ProbeMatches xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery"><ProbeMatch>)"
      R"(<EndpointReference xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing">)"
      R"(<Address>urn:uuid:4d454930-0000-1000-8000-001a2b3c4d5e</Address></EndpointReference>)"
      R"(<Types>NetworkVideoTransmitter</Types><Scopes>{S}</Scopes><XAddrs>{X}</XAddrs>)"
      R"(<MetadataVersion>1</MetadataVersion></ProbeMatch></ProbeMatches></Body>)";
  defaults.close = "</Envelope>";
  std::string manyScopes;
  // The loop stops once 12 KiB are reached. The name scope is appended last, behind all the
  // others.
  for (int i = 0; manyScopes.size() < 12 * 1024; ++i)
    manyScopes += "onvif://www.onvif.org/extension/feature" + std::to_string(i) + " ";
  manyScopes += "onvif://www.onvif.org/name/{N}";
  const std::string text = plain.text();
  // The requested size must not be below the length of the text, or the unsigned subtraction would
  // wrap to a huge count. 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP
  // header and 8 of UDP header.
  const auto padded = [&](size_t size) { return text + std::string(size - text.size(), '\0'); };

  // The bytes in the names match the declared encoding, so 0xFC is a complete letter in Latin-1
  // but takes two bytes in the UTF-8 case. Declaration and name therefore have to be changed
  // together. A literal such as "\xDF" "e" is split because the e would otherwise be taken into
  // the hex escape.
  return {
      {"gSOAP's own spelling", text},
      {"short prefixes, indented, CRLF", prefixedAndIndented().text()},
      {"SOAP 1.1 envelope", soap11.text()},
      {"default namespaces, no prefixes", defaults.text()},
      {"no XML declaration", with(plain, &Answer::declaration, "").text()},
      {"declaration in single quotes, standalone", with(plain, &Answer::declaration, "<?xml version='1.0' encoding='utf-8' standalone='yes'?>").text()},
      {"declaration without an encoding", with(plain, &Answer::declaration, "<?xml version=\"1.0\"?>").text()},
      {"byte order mark", "\xEF\xBB\xBF" + text},
      {"white space before the declaration", "\r\n" + text},
      {"line break after the envelope", text + "\n"},
      {"a C string with its terminator", text + std::string(1, '\0')},
      {"padded with NULs to 4 KiB", padded(4096)},
      {"padded with NULs to the largest datagram", padded(65507)},
      {"a comment inside", with(plain, &Answer::after, "<!-- sent by the discovery daemon -->").text()},
      {"a Latin-1 name declared ISO-8859-1",
       with(with(plain, &Answer::declaration, R"(<?xml version="1.0" encoding="ISO-8859-1"?>)"), &Answer::name, "B\xFCro").text()},
      {"a Latin-1 name declared iso-8859-1",
       with(with(plain, &Answer::declaration, R"(<?xml version="1.0" encoding="iso-8859-1"?>)"), &Answer::name, "Gr\xF6\xDF" "e").text()},
      {"a name declared windows-1252",
       with(with(plain, &Answer::declaration, R"(<?xml version="1.0" encoding="windows-1252"?>)"), &Answer::name, "Caf\xE9").text()},
      {"a name declared GB2312",
       with(with(plain, &Answer::declaration, R"(<?xml version="1.0" encoding="GB2312"?>)"), &Answer::name, "\xC9\xE3\xCF\xF1\xBB\xFA").text()},
      {"a UTF-8 name", with(plain, &Answer::name, "B\xC3\xBCro\xE6\x91\x84\xE5\x83\x8F").text()},
      {"a percent-encoded name", with(plain, &Answer::name, "B%C3%BCro%20%E6%91%84%E5%83%8F").text()},
      {"a name with a character reference", with(plain, &Answer::name, "B&#252;ro").text()},
      {"a name with an entity", with(plain, &Answer::name, "Tor&amp;Hof").text()},
      {"scopes on lines of their own", with(plain, &Answer::scopes,
                                            "\n  onvif://www.onvif.org/type/NetworkVideoTransmitter\n"
                                            "  onvif://www.onvif.org/name/{N}\n  onvif://www.onvif.org/hardware/X1\n")
                                           .text()},
      {"12 KiB of scopes", with(plain, &Answer::scopes, manyScopes).text()},
      {"an IPv4 and an IPv6 address",
       with(plain, &Answer::xaddrs, "http://192.168.1.64/onvif/device_service http://[fe80::21a:2bff:fe3c:4d5e]/onvif/device_service").text()},
      {"a port and HTTPS", with(plain, &Answer::xaddrs, "https://192.168.1.64:8443/onvif/device_service").text()},
      {"RelatesTo with white space around it", with(plain, &Answer::relatesTo, std::string("\n  ") + kId + "\n").text()},
  };
}

// What tells two found answers apart, names aside (they are compared on their own below).
std::string whereAndWho(const nvc_probe_item_s &m) {
  return std::string(m.ip) + ":" + std::to_string(m.port) + (m.https ? " https " : " http ") + m.path + " " +
         m.mac + " [" + m.ipv6 + "]";
}

TEST(OnvifProbeAnswers, EveryRealWorldSpellingTheEarlierCheckTookIsTakenAlike) {
  // Refusals are gathered and reported together at the end, so one failing spelling does not hide
  // the rest. The second list catches cases that neither reader takes and that would otherwise
  // pass without comparing anything.
  std::vector<std::string> refusedNow, refusedBoth;
  for (const auto &s : realWorldSpellings()) {
    nvc_probe_item_s before{}, now{};
    const bool tookBefore = reference::read_answer(s.datagram, kId, &before);
    // The length is passed along with the data, so padding and terminators after the envelope
    // reach the reader as they would from the network.
    const bool takesNow = nvc_read_probe_answer(s.datagram.data(), s.datagram.size(), kId, &now);
    if (tookBefore && !takesNow) refusedNow.push_back(s.name);
    if (!tookBefore && !takesNow) refusedBoth.push_back(s.name);
    if (takesNow) {
      // The quick check must let through whatever the full reader accepts, or such an answer would
      // be dropped before it was parsed.
      EXPECT_TRUE(nvc_may_answer_probe(s.datagram.data(), s.datagram.size(), kId)) << s.name;
      EXPECT_STREQ(now.ip, s.ip) << s.name;
    }
    // The records can be compared only when both readers filled them. A spelling that the
    // reference refuses but the present reader takes is no failure; it is checked for its address
    // alone.
    if (tookBefore && takesNow) {
      EXPECT_EQ(whereAndWho(now), whereAndWho(before)) << s.name;
    }
  }
  EXPECT_TRUE(refusedNow.empty()) << "refused now, taken before: " << ::testing::PrintToString(refusedNow);
  EXPECT_TRUE(refusedBoth.empty()) << "refused before and now: " << ::testing::PrintToString(refusedBoth);
}

// A name scope as the device wrote it reaches the record in UTF-8: in UTF-8, declared Latin-1,
// percent-encoded (as a URI carries a space or a letter outside ASCII), by reference or entity;
// cut between characters. An escape that does not decode to UTF-8 text is kept as it is.
TEST(OnvifProbeAnswers, NamesComeOutInUtf8AsWritten) {
  const Answer plain;
  const std::string latin1 = R"(<?xml version="1.0" encoding="ISO-8859-1"?>)";
  // Four of these groups make 36 bytes, one more than the name field turns out to hold in the
  // cases below.
  const std::string ideographs = "\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA";  // three, nine bytes
  struct Case {
    const char *what;
    Answer answer;
    std::string name;
  };
  // The field takes 35 bytes of text. Twelve ideographs need 36, and a cut at 35 would split the
  // last one, so eleven remain, 33 bytes. In the last case %20 is decoded before the cut: 20
  // letters, a space and 14 more make 35, whereas cutting the escaped text first would leave only
  // 12. Of the escapes kept as written, %FC is no complete UTF-8 character, and %0A would put a
  // line break into the name.
  const std::vector<Case> cases = {
      {"UTF-8", with(plain, &Answer::name, "B\xC3\xBCro" + ideographs), "B\xC3\xBCro" + ideographs},
      {"declared ISO-8859-1", with(with(plain, &Answer::declaration, latin1), &Answer::name, "B\xFCro"), "B\xC3\xBCro"},
      {"percent-encoded", with(plain, &Answer::name, "B%C3%BCro%20%E6%91%84%E5%83%8F%E6%9C%BA"), "B\xC3\xBCro " + ideographs},
      {"lower-case escapes", with(plain, &Answer::name, "Hof%2fTor%c3%a4"), "Hof/Tor\xC3\xA4"},
      {"a character reference", with(plain, &Answer::name, "B&#252;ro"), "B\xC3\xBCro"},
      {"an entity", with(plain, &Answer::name, "Tor&amp;Hof"), "Tor&Hof"},
      {"a broken escape", with(plain, &Answer::name, "100%"), "100%"},
      {"an escape of a Latin-1 byte", with(plain, &Answer::name, "B%FCro"), "B%FCro"},
      {"an escape of a line break", with(plain, &Answer::name, "A%0AB"), "A%0AB"},
      {"longer than the field", with(plain, &Answer::name, ideographs + ideographs + ideographs + ideographs),
       ideographs + ideographs + ideographs + "\xE6\x91\x84\xE5\x83\x8F"},
      {"percent-encoded, longer than the field", with(plain, &Answer::name, std::string(20, 'x') + "%20" + std::string(20, 'y')),
       std::string(20, 'x') + " " + std::string(14, 'y')},
  };
  for (const auto &c : cases) {
    const std::string d = c.answer.text();
    nvc_probe_item_s item{};
    // An answer that is refused ends the test here, because the record would hold no name to
    // compare.
    ASSERT_TRUE(nvc_read_probe_answer(d.data(), d.size(), kId, &item)) << c.what;
    EXPECT_EQ(std::string(item.name), c.name) << c.what;
    // The hardware scope stands before the name scope in the same list, so this shows that an
    // unusual or overlong name does not disturb its neighbours.
    EXPECT_STREQ(item.hardware, "IPC-B120") << c.what;
  }
}

}  // namespace
}  // namespace onvif_probe_answer_test
