// Namespace tables of the SOAP contexts. The generated runtime also needs the global
// `namespaces`; every context installs its own table, so that one is the default only.
#include "soapH.h"

// Binds XML prefixes to namespace URIs for the gSOAP contexts: a full table for ONVIF calls, a
// smaller one, one for discovery and a minimal default. Each row gives the prefix, the URI to
// send, an optional alternative accepted on input, where an asterisk is a wildcard, and a last
// slot left NULL. gSOAP expects the envelope and encoding rows first, which is why the shared
// macro opens the tables that use it. An all-NULL row ends each table, because the library scans
// until it finds one.
#define NVC_NS_COMMON                                                                          \
  {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", \
   NULL},                                                                                      \
      {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding",                                  \
       "http://schemas.xmlsoap.org/soap/encoding/", NULL},                                     \
      {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", NULL}, \
      {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", NULL}

// The generated code writes elements by prefix, so these names must stay as the generator knows
// them; the media calls rely on tds, trt, tr2 and tt. The SOAP 1.2 envelope is listed as the main
// URI with 1.1 as the accepted alternative. Dropping a row leaves its prefix unbound in outgoing
// messages.
SOAP_NMAC struct Namespace namespacess[] = {
    NVC_NS_COMMON,
    // wsa before wsa5: both name the same namespaces and the first one claims incoming headers;
    // only wsa has header fields, so a device's mustUnderstand addressing header stays readable.
    {"wsa", "http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing", NULL},
    {"wsa5", "http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing", NULL},
    {"wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", NULL, NULL},
    {"chan", "http://schemas.microsoft.com/ws/2005/02/duplex", NULL, NULL},
    {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", NULL, NULL},
    {"ds", "http://www.w3.org/2000/09/xmldsig#", NULL, NULL},
    {"saml1", "urn:oasis:names:tc:SAML:1.0:assertion", NULL, NULL},
    {"saml2", "urn:oasis:names:tc:SAML:2.0:assertion", NULL, NULL},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", NULL, NULL},
    {"xenc", "http://www.w3.org/2001/04/xmlenc#", NULL, NULL},
    {"wsc", "http://docs.oasis-open.org/ws-sx/ws-secureconversation/200512", "http://schemas.xmlsoap.org/ws/2005/02/sc", NULL},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
     "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd", NULL},
    {"xmime", "http://tempuri.org/xmime.xsd", NULL, NULL},
    {"xop", "http://www.w3.org/2004/08/xop/include", NULL, NULL},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2", NULL, NULL},
    {"tt", "http://www.onvif.org/ver10/schema", NULL, NULL},
    {"tns1", "http://www.onvif.org/ver10/topics", NULL, NULL},
    {"wsrfbf", "http://docs.oasis-open.org/wsrf/bf-2", NULL, NULL},
    {"wstop", "http://docs.oasis-open.org/wsn/t-1", NULL, NULL},
    {"wsrfr", "http://docs.oasis-open.org/wsrf/r-2", NULL, NULL},
    {"dn", "http://www.onvif.org/ver10/network/wsdl", NULL, NULL},
    {"tan", "http://www.onvif.org/ver20/analytics/wsdl", NULL, NULL},
    {"tds", "http://www.onvif.org/ver10/device/wsdl", NULL, NULL},
    {"tev", "http://www.onvif.org/ver10/events/wsdl", NULL, NULL},
    {"timg", "http://www.onvif.org/ver20/imaging/wsdl", NULL, NULL},
    {"tmd", "http://www.onvif.org/ver10/deviceIO/wsdl", NULL, NULL},
    {"tptz", "http://www.onvif.org/ver20/ptz/wsdl", NULL, NULL},
    {"tr2", "http://www.onvif.org/ver20/media/wsdl", NULL, NULL},
    {"trc", "http://www.onvif.org/ver10/recording/wsdl", NULL, NULL},
    {"trp", "http://www.onvif.org/ver10/replay/wsdl", NULL, NULL},
    {"trt", "http://www.onvif.org/ver10/media/wsdl", NULL, NULL},
    {"tse", "http://www.onvif.org/ver10/search/wsdl", NULL, NULL},
    {NULL, NULL, NULL, NULL}};

// Written out without the macro, with the xsd and xsi rows at the end. It covers the device and
// notification services but has no trt, tr2 or tptz row, so media and PTZ requests need the full
// table. Its wsa row accepts no older addressing version.
SOAP_NMAC struct Namespace namespacestest2[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", NULL},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", NULL},
    {"tt", "http://www.onvif.org/ver10/schema", NULL, NULL},
    {"wsa", "http://www.w3.org/2005/08/addressing", NULL, NULL},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", NULL, NULL},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd", NULL, NULL},
    {"tds", "http://www.onvif.org/ver10/device/wsdl", NULL, NULL},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2", NULL, NULL},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", NULL},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", NULL},
    {NULL, NULL, NULL, NULL}};

// WS-Discovery of 2005/04 is built on the 2004/08 addressing version, so wsa is bound to that URI
// here, while the full table sends 2005/08. Swapping the tables would put the wrong addressing
// version into probe headers.
SOAP_NMAC struct Namespace probe_namespaces[] = {
    NVC_NS_COMMON,
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", NULL, NULL},
    {"dndl", "http://www.onvif.org/ver10/network/wsdl/DiscoveryLookupBinding", NULL, NULL},
    {"dnrd", "http://www.onvif.org/ver10/network/wsdl/RemoteDiscoveryBinding", NULL, NULL},
    {"wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", NULL, NULL},
    {"dn", "http://www.onvif.org/ver10/network/wsdl", NULL, NULL},
    {NULL, NULL, NULL, NULL}};

// Holds just the four shared rows and the terminator, with no ONVIF prefix, so a context must have
// another table installed before it makes a service call.
SOAP_NMAC struct Namespace namespaces[] = {NVC_NS_COMMON, {NULL, NULL, NULL, NULL}};
