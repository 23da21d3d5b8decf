// The XML of one exchange as it crossed the wire, read with Qt's parser, which shares nothing with
// our gSOAP bindings: a check of what the client sent or the simulated device answered against
// what the schema asks, not against what our own bindings would read back.
#pragma once

// Qt's "slots" and "signals" keywords would clash with the names of the tests.
#ifndef QT_NO_KEYWORDS
#define QT_NO_KEYWORDS
#endif
#include <QString>
#include <QXmlStreamReader>

#include <string>
#include <utility>
#include <vector>

#include "onvif_device.h"

namespace onvif_test {

constexpr char kNsEnv[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kNsTt[] = "http://www.onvif.org/ver10/schema";
constexpr char kNsTrt[] = "http://www.onvif.org/ver10/media/wsdl";
constexpr char kNsTr2[] = "http://www.onvif.org/ver20/media/wsdl";
constexpr char kNsTse[] = "http://www.onvif.org/ver10/search/wsdl";
constexpr char kNsTan[] = "http://www.onvif.org/ver20/analytics/wsdl";
constexpr char kNsTimg[] = "http://www.onvif.org/ver20/imaging/wsdl";

struct WireElement {
  std::string ns, name;  // namespace URI and local name
  std::string text;      // the element's own character data
  std::vector<std::pair<std::string, std::string>> attrs;  // local name (namespace-less ones), value
  int depth = 0;
  int parent = -1;  // index of the enclosing element

  const std::string *attr(const std::string &local) const {
    for (const auto &a : attrs)
      if (a.first == local) return &a.second;
    return nullptr;
  }
};

struct Wire {
  std::string error;  // empty when well-formed, every prefix bound
  std::vector<WireElement> elements;  // in document order

  // The first element with this namespace and name, under `under` (an index) when given.
  const WireElement *find(const std::string &ns, const std::string &name, int under = -1) const {
    for (size_t i = 0; i < elements.size(); ++i)
      if (elements[i].ns == ns && elements[i].name == name && (under < 0 || inside(static_cast<int>(i), under)))
        return &elements[i];
    return nullptr;
  }
  int index(const WireElement *e) const { return e ? static_cast<int>(e - elements.data()) : -1; }
  size_t children(int parent) const {
    size_t n = 0;
    for (const auto &e : elements) n += e.parent == parent ? 1 : 0;
    return n;
  }
  // Whether any element has this local name, whatever its namespace.
  bool has_name(const std::string &name) const {
    for (const auto &e : elements)
      if (e.name == name) return true;
    return false;
  }

 private:
  bool inside(int i, int ancestor) const {
    for (int p = elements[static_cast<size_t>(i)].parent; p >= 0; p = elements[static_cast<size_t>(p)].parent)
      if (p == ancestor) return true;
    return false;
  }
};

// Parses XML text; an HTTP message is read from after its head.
inline Wire read_wire(const std::string &message) {
  std::string xml = message;
  if (xml.compare(0, 5, "HTTP/") == 0 || xml.compare(0, 5, "POST ") == 0) {
    const size_t at = xml.find("\r\n\r\n");
    xml = at == std::string::npos ? std::string() : xml.substr(at + 4);
  }
  Wire w;
  QXmlStreamReader r(QByteArray(xml.data(), static_cast<int>(xml.size())));
  r.setNamespaceProcessing(true);
  std::vector<int> open;
  while (!r.atEnd()) {
    r.readNext();
    if (r.isStartElement()) {
      WireElement e;
      e.ns = r.namespaceUri().toString().toStdString();
      e.name = r.name().toString().toStdString();
      for (const QXmlStreamAttribute &a : r.attributes())
        if (a.namespaceUri().isEmpty()) e.attrs.emplace_back(a.name().toString().toStdString(), a.value().toString().toStdString());
      e.depth = static_cast<int>(open.size());
      e.parent = open.empty() ? -1 : open.back();
      open.push_back(static_cast<int>(w.elements.size()));
      w.elements.push_back(std::move(e));
    } else if (r.isEndElement()) {
      if (!open.empty()) open.pop_back();
    } else if (r.isCharacters() && !open.empty()) {
      w.elements[static_cast<size_t>(open.back())].text += r.text().toString().toStdString();
    }
  }
  if (r.hasError()) w.error = r.errorString().toStdString();
  if (w.elements.empty() && w.error.empty()) w.error = "no XML";
  return w;
}

// The last request of operation `op` that reached the device.
inline devsim::OnvifRequest last_request(const devsim::OnvifDevice &d, const std::string &op) {
  devsim::OnvifRequest found;
  for (const auto &r : d.requests())
    if (r.op == op) found = r;
  return found;
}

// A SOAP 1.2 envelope around `body`; `xmlns` adds declarations to the Envelope element.
inline std::string envelope(const std::string &body, const std::string &xmlns = "") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"") + kNsEnv + "\"" +
         (xmlns.empty() ? "" : " " + xmlns) + "><env:Body>" + body + "</env:Body></env:Envelope>";
}

}  // namespace onvif_test
