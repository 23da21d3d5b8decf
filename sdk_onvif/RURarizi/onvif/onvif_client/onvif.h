// gSOAP interface header of the ONVIF operations this client speaks.
// Names follow what wsdl2h gives for the ONVIF WSDLs, so the header can grow one
// operation at a time without renaming. soapcpp2 turns it into client and server code.

#import "wsdd10.h"
#import "wsse.h"
#import "dom.h"

//gsoap tt schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt schema elementForm: qualified
//gsoap tt schema attributeForm: unqualified

//gsoap tds schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds schema elementForm: qualified
//gsoap tds schema attributeForm: unqualified

//gsoap trt schema namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt schema elementForm: qualified
//gsoap trt schema attributeForm: unqualified

//gsoap tr2 schema namespace: http://www.onvif.org/ver20/media/wsdl
//gsoap tr2 schema elementForm: qualified
//gsoap tr2 schema attributeForm: unqualified

//gsoap timg schema namespace: http://www.onvif.org/ver20/imaging/wsdl
//gsoap timg schema elementForm: qualified
//gsoap timg schema attributeForm: unqualified

//gsoap tmd schema namespace: http://www.onvif.org/ver10/deviceIO/wsdl
//gsoap tmd schema elementForm: qualified
//gsoap tmd schema attributeForm: unqualified

//gsoap tev schema namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev schema elementForm: qualified
//gsoap tev schema attributeForm: unqualified

//gsoap wsnt schema namespace: http://docs.oasis-open.org/wsn/b-2
//gsoap wsnt schema elementForm: qualified
//gsoap wsnt schema attributeForm: unqualified

typedef std::string xsd__anyURI;
// These typedefs are all std::string to C++, so the compiler accepts a token where a name or an
// address is wanted. What differs is the schema type soapcpp2 attaches to each.
typedef std::string xsd__token;
#import "custom/duration.h"
// Tokens are opaque keys chosen by the device. They tie a listed object to later requests: the
// token read from a profile, source, configuration, interface or relay must be sent back character
// for character.
typedef std::string tt__ReferenceToken;
typedef std::string tt__Name;
// No pattern is declared on the address types, so gSOAP takes whatever text the device sends. Code
// that needs a numeric address has to parse it and handle text that does not parse.
typedef std::string tt__IPv4Address;
typedef std::string tt__IPv6Address;
typedef std::string tt__HwAddress;

/******************************************************************************\
 * Enumerations (schema order gives the stored numbers)
\******************************************************************************/

enum tt__CapabilityCategory { tt__CapabilityCategory__All, tt__CapabilityCategory__Analytics, tt__CapabilityCategory__Device, tt__CapabilityCategory__Events, tt__CapabilityCategory__Imaging, tt__CapabilityCategory__Media, tt__CapabilityCategory__PTZ };
// The constant prefix is C++ naming; what travels in the XML is the part after it, such as IPv4.
enum tt__IPType { tt__IPType__IPv4, tt__IPType__IPv6 };
enum tt__Duplex { tt__Duplex__Full, tt__Duplex__Half };
enum tt__NetworkProtocolType { tt__NetworkProtocolType__HTTP, tt__NetworkProtocolType__HTTPS, tt__NetworkProtocolType__RTSP };
enum tt__SetDateTimeType { tt__SetDateTimeType__Manual, tt__SetDateTimeType__NTP };
// Hard is 0, so a zero-initialised value asks for the harder of the two resets. Set this
// explicitly before sending it.
enum tt__FactoryDefaultType { tt__FactoryDefaultType__Hard, tt__FactoryDefaultType__Soft };
// Administrator is 0, so a zeroed tt__User carries the highest level. Assign the level before
// creating or changing a user.
enum tt__UserLevel { tt__UserLevel__Administrator, tt__UserLevel__Operator, tt__UserLevel__User, tt__UserLevel__Anonymous, tt__UserLevel__Extended };
// A single underscore in a gSOAP name stands for a hyphen, so these constants are sent as
// RTP-Unicast and RTP-Multicast.
enum tt__StreamType { tt__StreamType__RTP_Unicast, tt__StreamType__RTP_Multicast };
// RTSP here names the transport that carries the media, not just the control protocol: RTP is then
// interleaved in the RTSP connection, while UDP sends it in separate datagrams.
enum tt__TransportProtocol { tt__TransportProtocol__UDP, tt__TransportProtocol__TCP, tt__TransportProtocol__RTSP, tt__TransportProtocol__HTTP };
enum tt__VideoEncoding { tt__VideoEncoding__JPEG, tt__VideoEncoding__MPEG4, tt__VideoEncoding__H264 };
enum tt__Mpeg4Profile { tt__Mpeg4Profile__SP, tt__Mpeg4Profile__ASP };
enum tt__H264Profile { tt__H264Profile__Baseline, tt__H264Profile__Main, tt__H264Profile__Extended, tt__H264Profile__High };
// The on/off enumerations do not share one numbering. Here OFF is 0 and ON is 1, while in
// tt__IrCutFilterMode ON is 0 and OFF is 1, so a number from one must not be cast to the other.
enum tt__RotateMode { tt__RotateMode__OFF, tt__RotateMode__ON, tt__RotateMode__AUTO };
// MANUAL is 0 and AUTO is 1 here, the reverse of the exposure, focus and white balance modes,
// where AUTO is 0.
enum tt__SceneOrientationMode { tt__SceneOrientationMode__MANUAL, tt__SceneOrientationMode__AUTO };
enum tt__BacklightCompensationMode { tt__BacklightCompensationMode__OFF, tt__BacklightCompensationMode__ON };
enum tt__ExposureMode { tt__ExposureMode__AUTO, tt__ExposureMode__MANUAL };
enum tt__AutoFocusMode { tt__AutoFocusMode__AUTO, tt__AutoFocusMode__MANUAL };
// ON is 0, so a zeroed value means the filter is on and cannot serve as a marker for "not set".
// tt__ImagingSettings20 holds this enum through a pointer, where null is that marker.
enum tt__IrCutFilterMode { tt__IrCutFilterMode__ON, tt__IrCutFilterMode__OFF, tt__IrCutFilterMode__AUTO };
enum tt__WideDynamicMode { tt__WideDynamicMode__OFF, tt__WideDynamicMode__ON };
enum tt__WhiteBalanceMode { tt__WhiteBalanceMode__AUTO, tt__WhiteBalanceMode__MANUAL };
enum tt__RelayMode { tt__RelayMode__Monostable, tt__RelayMode__Bistable };
// closed is 0 and open is 1, which runs against the common habit of treating 1 as closed. Compare
// with the constants, not with numbers.
enum tt__RelayIdleState { tt__RelayIdleState__closed, tt__RelayIdleState__open };
enum tt__RelayLogicalState { tt__RelayLogicalState__active, tt__RelayLogicalState__inactive };
enum tt__AudioEncoding { tt__AudioEncoding__G711, tt__AudioEncoding__G726, tt__AudioEncoding__AAC };

/******************************************************************************\
 * Common schema types
\******************************************************************************/

class tt__OnvifVersion {
 public:
  // The number after a member is its minimum occurrence: 1 is required, 0 may be left out. gSOAP
  // enforces this on input in strict XML mode; in its default lenient mode a required element can
  // be absent without an error, so a received value may simply be the default.
  int Major 1;
  int Minor 1;
  // Not part of the message. gSOAP stores here the context that manages the object, and an object
  // allocated through that context is gone after soap_destroy on it, so copy out what must outlive
  // the call. The same holds for this member in the types below.
  struct soap *soap;
};

class tt__IntRectangle {
 public:
  // The at sign makes a member an XML attribute. These four are written inside the opening tag of
  // the rectangle, not as child elements, and dropping the sign would stop them matching what
  // devices send.
  @int x 1;
  @int y 1;
  @int width 1;
  @int height 1;
  struct soap *soap;
};

class tt__IntRange {
 public:
  // Nothing here checks that Min is not above Max, so code that clamps to a range received from a
  // device has to cope with a reversed one.
  int Min 1;
  int Max 1;
  struct soap *soap;
};

class tt__FloatRange {
 public:
  float Min 1;
  float Max 1;
  struct soap *soap;
};

class tt__VideoResolution {
 public:
  int Width 1;
  int Height 1;
  struct soap *soap;
};

// Holds the same two numbers as tt__VideoResolution but is an unrelated C++ type. Moving a size
// between the Media and Media2 configurations takes a copy field by field, not a cast.
class tt__VideoResolution2 {
 public:
  int Width 1;
  int Height 1;
  struct soap *soap;
};

class tt__VideoRateControl {
 public:
  int FrameRateLimit 1;
  // Counts frames: 1 encodes each frame, 2 each second one. tt__VideoRateControl2 has no such
  // member, so this value has no direct place when settings move to Media2.
  int EncodingInterval 1;
  int BitrateLimit 1;
  struct soap *soap;
};

class tt__VideoRateControl2 {
 public:
  // A float here and an int in tt__VideoRateControl. A limit of 12.5 survives in this type but
  // would become 12 if it were converted for the older one.
  float FrameRateLimit 1;
  int BitrateLimit 1;
  // Three states: null leaves the attribute out, otherwise true or false is sent. Test the pointer
  // before reading it, and do not treat null as a reported false.
  @bool *ConstantBitRate 0;
  struct soap *soap;
};

class tt__IPAddress {
 public:
  // Type says which of the two pointers counts: with tt__IPType__IPv4 fill IPv4Address and leave
  // the other null. The declaration does not tie them together, so on input check the matching
  // pointer even when Type looks right.
  enum tt__IPType Type 1;
  tt__IPv4Address *IPv4Address 0;
  tt__IPv6Address *IPv6Address 0;
  struct soap *soap;
};

class tt__MulticastConfiguration {
 public:
  // Required in the schema but still a pointer. A lenient parse can leave it null when the device
  // omits the element, so test it before following it. This applies to the other required pointers
  // in this header too.
  tt__IPAddress *Address 1;
  int Port 1;
  int TTL 1;
  bool AutoStart 1;
  struct soap *soap;
};

/******************************************************************************\
 * Capabilities
\******************************************************************************/

class tt__AnalyticsCapabilities {
 public:
  // XAddr members hold the address at which a service answers. Requests for that service go there,
  // which need not be the address the capabilities were read from.
  xsd__anyURI XAddr 1;
  bool RuleSupport 1;
  bool AnalyticsModuleSupport 1;
  struct soap *soap;
};

class tt__NetworkCapabilities {
 public:
  // Null means the device said nothing about the feature, false means it said no. Collapsing the
  // two loses the difference between an unknown and an unsupported feature.
  bool *IPFilter 0;
  bool *ZeroConfiguration 0;
  bool *IPVersion6 0;
  bool *DynDNS 0;
  struct soap *soap;
};

class tt__SystemCapabilitiesExtension {
 public:
  bool *HttpFirmwareUpgrade 0;
  bool *HttpSystemBackup 0;
  bool *HttpSystemLogging 0;
  bool *HttpSupportInformation 0;
  struct soap *soap;
};

class tt__SystemCapabilities {
 public:
  // gSOAP writes members in the order they are declared, and the ONVIF schema types are sequences.
  // Moving a member changes the order of the elements sent, and a strict peer may then reject the
  // message.
  bool DiscoveryResolve 1;
  bool DiscoveryBye 1;
  bool RemoteDiscovery 1;
  bool SystemBackup 1;
  bool SystemLogging 1;
  bool FirmwareUpgrade 1;
  // Required with a vector means at least one entry, though a lenient parse can still yield an
  // empty one. Check the size before taking the first or last version.
  std::vector<tt__OnvifVersion *> SupportedVersions 1;
  tt__SystemCapabilitiesExtension *Extension 0;
  struct soap *soap;
};

class tt__IOCapabilities {
 public:
  // A pointer to a count keeps "not reported" apart from zero: null is no element at all, while a
  // pointer to 0 is a device that states it has no connectors.
  int *InputConnectors 0;
  int *RelayOutputs 0;
  struct soap *soap;
};

class tt__SecurityCapabilitiesExtension {
 public:
  // The sequence _x002e is the gSOAP escape for a full stop, hexadecimal character code 2e, so the
  // element is named TLS1.0. Tidying the C++ name would change the element name with it.
  bool TLS1_x002e0 1;
  struct soap *soap;
};

// TLS 1.1 and 1.2 are direct members, while TLS 1.0 sits one level down in Extension. A check for
// 1.0 therefore has to test Extension for null first.
class tt__SecurityCapabilities {
 public:
  bool TLS1_x002e1 1;
  bool TLS1_x002e2 1;
  bool OnboardKeyGeneration 1;
  bool AccessPolicyConfig 1;
  // Reads as X.509Token on the wire, through the same escape for the full stop.
  bool X_x002e509Token 1;
  bool SAMLToken 1;
  bool KerberosToken 1;
  bool RELToken 1;
  tt__SecurityCapabilitiesExtension *Extension 0;
  struct soap *soap;
};

class tt__DeviceCapabilities {
 public:
  xsd__anyURI XAddr 1;
  // The four groups are independent and each may be null, so a check such as
  // System->FirmwareUpgrade needs the test for System first.
  tt__NetworkCapabilities *Network 0;
  tt__SystemCapabilities *System 0;
  tt__IOCapabilities *IO 0;
  tt__SecurityCapabilities *Security 0;
  struct soap *soap;
};

class tt__EventCapabilities {
 public:
  xsd__anyURI XAddr 1;
  bool WSSubscriptionPolicySupport 1;
  // This flag covers the polling way of getting events, with CreatePullPointSubscription and
  // PullMessages. The other way is Subscribe, where the device sends notifications to an address
  // given by the caller.
  bool WSPullPointSupport 1;
  bool WSPausableSubscriptionManagerInterfaceSupport 1;
  struct soap *soap;
};

class tt__ImagingCapabilities {
 public:
  xsd__anyURI XAddr 1;
  struct soap *soap;
};

class tt__RealTimeStreamingCapabilities {
 public:
  bool *RTPMulticast 0;
  // _USCORE is how gSOAP spells a real underscore, since a plain one would turn into a hyphen.
  // This element is RTP_TCP and the next one is RTP_RTSP_TCP.
  bool *RTP_USCORETCP 0;
  bool *RTP_USCORERTSP_USCORETCP 0;
  struct soap *soap;
};

class tt__MediaCapabilities {
 public:
  xsd__anyURI XAddr 1;
  tt__RealTimeStreamingCapabilities *StreamingCapabilities 1;
  struct soap *soap;
};

class tt__PTZCapabilities {
 public:
  xsd__anyURI XAddr 1;
  struct soap *soap;
};

class tt__DeviceIOCapabilities {
 public:
  // The relay operations of the tmd binding are meant for this address, although two of the three
  // carry messages from the device namespace.
  xsd__anyURI XAddr 1;
  int VideoSources 1;
  int VideoOutputs 1;
  int AudioSources 1;
  int AudioOutputs 1;
  int RelayOutputs 1;
  struct soap *soap;
};

class tt__SearchCapabilities {
 public:
  xsd__anyURI XAddr 1;
  bool MetadataSearch 1;
  struct soap *soap;
};

class tt__CapabilitiesExtension {
 public:
  // Reached as Capabilities, then Extension, then DeviceIO. Both steps may be null, also on a
  // device that has the service but reports it in another way, such as in the GetServices reply.
  tt__DeviceIOCapabilities *DeviceIO 0;
  tt__SearchCapabilities *Search 0;
  struct soap *soap;
};

class tt__Capabilities {
 public:
  // A null member means the reply had no such element. That can come from the Category list in the
  // request as well as from a device without the service, so judge it against what was asked for.
  tt__AnalyticsCapabilities *Analytics 0;
  tt__DeviceCapabilities *Device 0;
  tt__EventCapabilities *Events 0;
  tt__ImagingCapabilities *Imaging 0;
  tt__MediaCapabilities *Media 0;
  tt__PTZCapabilities *PTZ 0;
  tt__CapabilitiesExtension *Extension 0;
  struct soap *soap;
};

/******************************************************************************\
 * Network
\******************************************************************************/

class tt__NetworkInterfaceInfo {
 public:
  std::string *Name 0;
  tt__HwAddress HwAddress 1;
  int *MTU 0;
  struct soap *soap;
};

class tt__NetworkInterfaceConnectionSetting {
 public:
  // AutoNegotiation and the fixed Speed and Duplex are sent together, as all three are required.
  // Fill the last two even when negotiation is on, or zero and Full go out.
  bool AutoNegotiation 1;
  int Speed 1;
  enum tt__Duplex Duplex 1;
  struct soap *soap;
};

class tt__NetworkInterfaceLink {
 public:
  // Both settings have the same type and are easy to swap: AdminSettings is what was configured,
  // OperSettings what the link runs with now. They can differ, for example when negotiation
  // settles on a lower speed.
  tt__NetworkInterfaceConnectionSetting *AdminSettings 1;
  tt__NetworkInterfaceConnectionSetting *OperSettings 1;
  int InterfaceType 1;
  struct soap *soap;
};

class tt__PrefixedIPv4Address {
 public:
  tt__IPv4Address Address 1;
  int PrefixLength 1;
  struct soap *soap;
};

class tt__IPv4Configuration {
 public:
  // Addresses are kept apart by origin. To find the one in use, look at DHCP first: when true,
  // FromDHCP is the candidate and may be null before a lease exists; when false, take Manual,
  // which may be empty.
  std::vector<tt__PrefixedIPv4Address *> Manual 0;
  tt__PrefixedIPv4Address *LinkLocal 0;
  tt__PrefixedIPv4Address *FromDHCP 0;
  bool DHCP 1;
  struct soap *soap;
};

class tt__IPv4NetworkInterface {
 public:
  bool Enabled 1;
  // The address settings sit two levels below the interface, as IPv4 then Config. IPv4 is optional
  // in tt__NetworkInterface, so both pointers need a test.
  tt__IPv4Configuration *Config 1;
  struct soap *soap;
};

class tt__NetworkInterface {
 public:
  bool Enabled 1;
  tt__NetworkInterfaceInfo *Info 0;
  tt__NetworkInterfaceLink *Link 0;
  tt__IPv4NetworkInterface *IPv4 0;
  // The key of the interface. It goes unchanged into InterfaceToken of the SetNetworkInterfaces
  // request, while the readable name is in Info, which may be null.
  @tt__ReferenceToken token 1;
  struct soap *soap;
};

// The writable counterpart of tt__IPv4Configuration. It has no LinkLocal or FromDHCP, since those
// are reported by the device, and its flags are pointers, so a null one is left out of the request
// instead of being sent as false.
class tt__IPv4NetworkInterfaceSetConfiguration {
 public:
  bool *Enabled 0;
  // An empty vector writes no element, so it cannot be told apart from "no change" in the message.
  // To switch to a fixed address, fill an entry and also point DHCP at false.
  std::vector<tt__PrefixedIPv4Address *> Manual 0;
  bool *DHCP 0;
  struct soap *soap;
};

class tt__NetworkInterfaceSetConfiguration {
 public:
  bool *Enabled 0;
  tt__NetworkInterfaceConnectionSetting *Link 0;
  int *MTU 0;
  // Unlike tt__NetworkInterface, this leads straight to the addresses with no Config level
  // between, so a configuration that was read cannot be passed on as it is and has to be copied
  // over.
  tt__IPv4NetworkInterfaceSetConfiguration *IPv4 0;
  struct soap *soap;
};

class tt__DNSInformation {
 public:
  bool FromDHCP 1;
  std::vector<xsd__token> SearchDomain 0;
  // Servers learned by DHCP and servers set by hand come in separate lists, and FromDHCP tells
  // which applies. SetDNS takes the manual list alone, so do not copy these entries into it.
  std::vector<tt__IPAddress *> DNSFromDHCP 0;
  std::vector<tt__IPAddress *> DNSManual 0;
  struct soap *soap;
};

class tt__HostnameInformation {
 public:
  bool FromDHCP 1;
  // May be null, for instance when no name is set, so test it before showing it. SetHostname
  // carries a plain required name and has no FromDHCP member.
  xsd__token *Name 0;
  struct soap *soap;
};

class tt__NetworkGateway {
 public:
  // The IPv4 and IPv6 gateways are plain text lists, and either or both may be empty on a device
  // without a default route.
  std::vector<tt__IPv4Address> IPv4Address 0;
  std::vector<tt__IPv6Address> IPv6Address 0;
  struct soap *soap;
};

class tt__NetworkProtocol {
 public:
  enum tt__NetworkProtocolType Name 1;
  bool Enabled 1;
  // One protocol can listen on several ports, so this is a list. When changing one port, send back
  // the others that were read as well, or the request describes a protocol with just the new port.
  std::vector<int> Port 1;
  struct soap *soap;
};

class tt__NetworkZeroConfiguration {
 public:
  tt__ReferenceToken InterfaceToken 1;
  bool Enabled 1;
  // Addresses may be empty even with Enabled true, so the flag alone does not prove that an
  // address was assigned.
  std::vector<tt__IPv4Address> Addresses 0;
  struct soap *soap;
};

/******************************************************************************\
 * Date, time and users
\******************************************************************************/

class tt__Time {
 public:
  // Plain integers with no declared range, so values outside 0 to 23 or 0 to 59 reach the caller
  // unchanged.
  int Hour 1;
  int Minute 1;
  int Second 1;
  struct soap *soap;
};

class tt__Date {
 public:
  // Year is the full year and Month counts from 1, unlike struct tm. For 5 March 2024 the device
  // sends 2024, 3, 5, which becomes tm_year 124, tm_mon 2 and tm_mday 5.
  int Year 1;
  int Month 1;
  int Day 1;
  struct soap *soap;
};

class tt__DateTime {
 public:
  // Time stands before Date because the schema orders them so; keep it when editing. Both are
  // pointers, and a usable timestamp needs both to be set.
  tt__Time *Time 1;
  tt__Date *Date 1;
  struct soap *soap;
};

class tt__TimeZone {
 public:
  // ONVIF uses POSIX time zone text, where the sign is the reverse of everyday use: a zone eight
  // hours ahead of UTC is written with minus eight, as in CST-8.
  xsd__token TZ 1;
  struct soap *soap;
};

class tt__SystemDateTime {
 public:
  enum tt__SetDateTimeType DateTimeType 1;
  bool DaylightSavings 1;
  tt__TimeZone *TimeZone 0;
  // Either clock value may be null. UTC is the one to compare with the local machine, as
  // LocalDateTime needs the zone and daylight saving applied first, and TimeZone may be null too.
  tt__DateTime *UTCDateTime 0;
  tt__DateTime *LocalDateTime 0;
  struct soap *soap;
};

class tt__User {
 public:
  std::string Username 1;
  // The same type carries GetUsers replies and the CreateUsers and SetUser requests. Expect null
  // in replies, and set it when creating a user; an empty string is sent as an empty password
  // element, while null sends none.
  std::string *Password 0;
  enum tt__UserLevel UserLevel 1;
  struct soap *soap;
};

/******************************************************************************\
 * Media configurations and profiles
\******************************************************************************/

class tt__ConfigurationEntity {
 public:
  // Base of the configuration types. Inherited members are written before those of the derived
  // class, so these lead each configuration, and the derived classes take their soap pointer from
  // here as well.
  tt__Name Name 1;
  // Counts the references to this configuration. Above 1 it is shared, so changing it through one
  // profile also changes what the others deliver.
  int UseCount 1;
  // The value that the ConfigurationToken members of the requests expect. It is not the profile
  // token and not the source token, though all three have the same C++ type.
  @tt__ReferenceToken token 1;
  struct soap *soap;
};

class tt__Rotate {
 public:
  enum tt__RotateMode Mode 1;
  // In the ONVIF schema a missing Degree with mode ON means 180 degrees, so null must not be read
  // as zero. Send an explicit number for other angles such as 90.
  int *Degree 0;
  struct soap *soap;
};

class tt__SceneOrientation {
 public:
  enum tt__SceneOrientationMode Mode 1;
  // Free text in place of an enum, so an orientation name unknown to this header still arrives and
  // the caller decides what to do with it.
  std::string *Orientation 0;
  struct soap *soap;
};

class tt__VideoSourceConfigurationExtension2 {
 public:
  // Scene orientation lies one level deeper than rotation: configuration, Extension, Extension,
  // SceneOrientation. Test both extension pointers when reading, and allocate both when writing.
  tt__SceneOrientation *SceneOrientation 0;
  struct soap *soap;
};

class tt__VideoSourceConfigurationExtension {
 public:
  tt__Rotate *Rotate 0;
  tt__VideoSourceConfigurationExtension2 *Extension 0;
  struct soap *soap;
};

// Connects a physical source to a profile. It declares no soap member because it inherits the one
// of tt__ConfigurationEntity, and a second one would hide it.
class tt__VideoSourceConfiguration : public tt__ConfigurationEntity {
 public:
  // Matches token in tt__VideoSource. The imaging requests want this source token as
  // VideoSourceToken, not the token of the configuration that holds it.
  tt__ReferenceToken SourceToken 1;
  tt__IntRectangle *Bounds 1;
  tt__VideoSourceConfigurationExtension *Extension 0;
};

class tt__Mpeg4Configuration {
 public:
  // The distance between key frames, counted in frames. At 25 frames a second a value of 50 gives
  // a key frame each 2 seconds.
  int GovLength 1;
  enum tt__Mpeg4Profile Mpeg4Profile 1;
  struct soap *soap;
};

class tt__H264Configuration {
 public:
  int GovLength 1;
  enum tt__H264Profile H264Profile 1;
  struct soap *soap;
};

class tt__AudioSourceConfiguration : public tt__ConfigurationEntity {
 public:
  tt__ReferenceToken SourceToken 1;
};

// Encoding decides which codec block counts: H264 for H264, MPEG4 for MPEG4, and neither for JPEG.
// The blocks are optional pointers, so switching codec means providing the matching one as well as
// changing the text.
class tt__VideoEncoderConfiguration : public tt__ConfigurationEntity {
 public:
  // Text, not enum tt__VideoEncoding: devices also name codecs outside the schema's three
  // (H265), and an unknown name must not fail the whole configuration.
  std::string Encoding 1;
  tt__VideoResolution *Resolution 1;
  float Quality 1;
  // May be null, in which case the device reported no frame rate or bitrate limits. To set one,
  // allocate the object and fill all three of its values, since they are required once it is
  // present.
  tt__VideoRateControl *RateControl 0;
  tt__Mpeg4Configuration *MPEG4 0;
  tt__H264Configuration *H264 0;
  tt__MulticastConfiguration *Multicast 1;
  // gSOAP's duration serializer holds the value as a whole number of milliseconds, so PT60S is
  // 60000. Assigning 60 would ask for 60 milliseconds.
  xsd__duration SessionTimeout 1;
};

// The Media2 form is flatter than tt__VideoEncoderConfiguration: GovLength and Profile are
// attributes of the configuration itself instead of members of a codec block, and Multicast is
// optional. Code serving both services has to translate between the two layouts.
class tt__VideoEncoder2Configuration : public tt__ConfigurationEntity {
 public:
  std::string Encoding 1;
  tt__VideoResolution2 *Resolution 1;
  tt__VideoRateControl2 *RateControl 0;
  tt__MulticastConfiguration *Multicast 0;
  float Quality 1;
  @int *GovLength 0;
  // The codec profile as text, where the older service uses tt__H264Profile. The names of the enum
  // constants after the prefix, such as Main, are the ones to compare with for H264.
  @std::string *Profile 0;
};

class tt__AudioEncoderConfiguration : public tt__ConfigurationEntity {
 public:
  // Restricted to the three names of the enum. tt__AudioEncoder2Configuration takes text in the
  // same place, so a codec such as Opus can be named there but has no value here.
  enum tt__AudioEncoding Encoding 1;
  int Bitrate 1;
  int SampleRate 1;
  tt__MulticastConfiguration *Multicast 1;
  xsd__duration SessionTimeout 1;
};

class tt__AudioEncoder2Configuration : public tt__ConfigurationEntity {
 public:
  std::string Encoding 1;
  tt__MulticastConfiguration *Multicast 0;
  int Bitrate 1;
  int SampleRate 1;
};

// Keeps just the inherited name, use count and token. Rules or modules a device nests inside have
// no member to land in, so this object can identify an analytics configuration but cannot carry
// its contents back.
class tt__VideoAnalyticsConfiguration : public tt__ConfigurationEntity {
 public:
};

// Named ahead as incomplete types. Pointers are all that tt__PTZConfiguration needs, which lets it
// stand before the full definitions.
class tt__PTZSpeed;
class tt__PanTiltLimits;
class tt__ZoomLimits;
class tt__PTZConfiguration : public tt__ConfigurationEntity {
 public:
  // Names the node that does the moving. Several configurations can point at the same node.
  tt__ReferenceToken NodeToken 1;
  // Pant is the spelling of the ONVIF schema itself. Correcting it would rename the element, and
  // the value would no longer be recognised by either side.
  xsd__anyURI *DefaultAbsolutePantTiltPositionSpace 0;
  xsd__anyURI *DefaultAbsoluteZoomPositionSpace 0;
  xsd__anyURI *DefaultRelativePanTiltTranslationSpace 0;
  xsd__anyURI *DefaultRelativeZoomTranslationSpace 0;
  xsd__anyURI *DefaultContinuousPanTiltVelocitySpace 0;
  xsd__anyURI *DefaultContinuousZoomVelocitySpace 0;
  tt__PTZSpeed *DefaultPTZSpeed 0;
  // Null means the device gave no default timeout, which differs from a zero duration. The value
  // is in milliseconds, as for the session timeouts.
  xsd__duration *DefaultPTZTimeout 0;
  tt__PanTiltLimits *PanTiltLimits 0;
  tt__ZoomLimits *ZoomLimits 0;
  @int *MoveRamp 0;
  @int *PresetRamp 0;
  @int *PresetTourRamp 0;
};

class tt__MetadataConfiguration : public tt__ConfigurationEntity {
 public:
  tt__MulticastConfiguration *Multicast 1;
  xsd__duration SessionTimeout 1;
};

class tt__AudioOutputConfiguration : public tt__ConfigurationEntity {
 public:
  tt__ReferenceToken OutputToken 1;
  // A URI that selects who may talk in a two-way audio session. Null leaves the choice out of the
  // message.
  xsd__anyURI *SendPrimacy 0;
  int OutputLevel 1;
};

class tt__AudioDecoderConfiguration : public tt__ConfigurationEntity {
 public:
};

class tt__ProfileExtension {
 public:
  // The output and decoder configurations of a Media profile hang below Extension, while
  // tr2__ConfigurationSet lists them beside the others. Looking for audio output therefore takes
  // one more null test in the older service.
  tt__AudioOutputConfiguration *AudioOutputConfiguration 0;
  tt__AudioDecoderConfiguration *AudioDecoderConfiguration 0;
  struct soap *soap;
};

// A profile bundles configurations, any of which may be null: one without a
// VideoEncoderConfiguration has no encoder settings to read. The path to a stream runs from
// GetProfiles through the token of a profile to GetStreamUri.
class tt__Profile {
 public:
  tt__Name Name 1;
  tt__VideoSourceConfiguration *VideoSourceConfiguration 0;
  tt__AudioSourceConfiguration *AudioSourceConfiguration 0;
  tt__VideoEncoderConfiguration *VideoEncoderConfiguration 0;
  tt__AudioEncoderConfiguration *AudioEncoderConfiguration 0;
  tt__VideoAnalyticsConfiguration *VideoAnalyticsConfiguration 0;
  tt__PTZConfiguration *PTZConfiguration 0;
  tt__MetadataConfiguration *MetadataConfiguration 0;
  tt__ProfileExtension *Extension 0;
  @tt__ReferenceToken token 1;
  // Null means the attribute was not sent, and ONVIF then treats the profile as not fixed. Test
  // the pointer before reading the value.
  @bool *fixed 0;
  struct soap *soap;
};

class tt__VideoSource {
 public:
  float Framerate 1;
  tt__VideoResolution *Resolution 1;
  @tt__ReferenceToken token 1;
  struct soap *soap;
};

class tt__Transport {
 public:
  enum tt__TransportProtocol Protocol 1;
  // Contains its own type, so it has to be a pointer, and null ends the chain. Leave it null for a
  // plain transport.
  tt__Transport *Tunnel 0;
  struct soap *soap;
};

class tt__StreamSetup {
 public:
  // Combined with Transport to pick the delivery. For example RTP_Unicast with protocol RTSP asks
  // for RTP interleaved in the RTSP connection, and RTP_Unicast with UDP asks for separate
  // datagrams.
  enum tt__StreamType Stream 1;
  tt__Transport *Transport 1;
  struct soap *soap;
};

class tt__MediaUri {
 public:
  xsd__anyURI Uri 1;
  // These flags and Timeout limit how long the address may be reused. With InvalidAfterConnect
  // true it serves one connection, so a reconnect has to call GetStreamUri again and not use a
  // cached address.
  bool InvalidAfterConnect 1;
  bool InvalidAfterReboot 1;
  xsd__duration Timeout 1;
  struct soap *soap;
};

// The member names lack the Configuration suffix used in tt__Profile, and the encoders are the
// Media2 types, while the other members share their tt types with the older service. Code for
// those shared ones can serve both.
class tr2__ConfigurationSet {
 public:
  tt__VideoSourceConfiguration *VideoSource 0;
  tt__AudioSourceConfiguration *AudioSource 0;
  tt__VideoEncoder2Configuration *VideoEncoder 0;
  tt__AudioEncoder2Configuration *AudioEncoder 0;
  tt__VideoAnalyticsConfiguration *Analytics 0;
  tt__PTZConfiguration *PTZ 0;
  tt__MetadataConfiguration *Metadata 0;
  tt__AudioOutputConfiguration *AudioOutput 0;
  tt__AudioDecoderConfiguration *AudioDecoder 0;
  struct soap *soap;
};

class tr2__MediaProfile {
 public:
  tt__Name Name 1;
  // Null is a normal result and not a broken profile: whether configurations come back depends on
  // the Type list in the GetProfiles request.
  tr2__ConfigurationSet *Configurations 0;
  @tt__ReferenceToken token 1;
  @bool *fixed 0;
  struct soap *soap;
};

class trt__Capabilities {
 public:
  // All of these are optional attributes, so a device may answer with an empty element. Null then
  // means "not stated", and that test has to come before reading the value.
  @bool *SnapshotUri 0;
  @bool *Rotation 0;
  @bool *VideoSourceMode 0;
  @bool *OSD 0;
  @bool *TemporaryOSDText 0;
  @bool *EXICompression 0;
  struct soap *soap;
};

class tr2__Capabilities2 {
 public:
  @bool *SnapshotUri 0;
  @bool *Rotation 0;
  @bool *VideoSourceMode 0;
  @bool *OSD 0;
  @bool *TemporaryOSDText 0;
  @bool *Mask 0;
  @bool *SourceMask 0;
  struct soap *soap;
};

/******************************************************************************\
 * Device service messages
\******************************************************************************/

class _tds__Service_Capabilities {
 public:
  // Raw XML text, because the content differs for each service and has no fixed type here. It may
  // be null, and the caller has to parse it to learn anything beyond its presence.
  _XML __any;
  struct soap *soap;
};

class tds__Service {
 public:
  // Tells which service the entry is for; compare it with the namespaces at the top of this
  // header. Media and Media2 are separate entries that differ in the ver10 and ver20 part, so a
  // match on the word media alone would confuse them.
  xsd__anyURI Namespace 1;
  xsd__anyURI XAddr 1;
  // Expected when the request set IncludeCapability to true, and null otherwise.
  _tds__Service_Capabilities *Capabilities 0;
  tt__OnvifVersion *Version 1;
  struct soap *soap;
};

// The leading underscore marks a type that is itself a message element. With no members beyond the
// context pointer, the request is sent as an empty element, and that element name is what selects
// the operation.
class _tds__GetDeviceInformation { public: struct soap *soap; };
class _tds__GetDeviceInformationResponse {
 public:
  std::string Manufacturer 1;
  std::string Model 1;
  std::string FirmwareVersion 1;
  std::string SerialNumber 1;
  std::string HardwareId 1;
  struct soap *soap;
};

class _tds__GetCapabilities {
 public:
  // A list, so several categories can be asked for at once. An empty vector sends no Category
  // element, while tt__CapabilityCategory__All is an explicit value of its own.
  std::vector<enum tt__CapabilityCategory> Category 0;
  struct soap *soap;
};
class _tds__GetCapabilitiesResponse {
 public:
  tt__Capabilities *Capabilities 1;
  struct soap *soap;
};

class _tds__GetServices {
 public:
  bool IncludeCapability 1;
  struct soap *soap;
};
class _tds__GetServicesResponse {
 public:
  std::vector<tds__Service *> Service 1;
  struct soap *soap;
};

class _tds__GetNetworkInterfaces { public: struct soap *soap; };
class _tds__GetNetworkInterfacesResponse {
 public:
  std::vector<tt__NetworkInterface *> NetworkInterfaces 1;
  struct soap *soap;
};

class _tds__SetNetworkInterfaces {
 public:
  tt__ReferenceToken InterfaceToken 1;
  tt__NetworkInterfaceSetConfiguration *NetworkInterface 1;
  struct soap *soap;
};
class _tds__SetNetworkInterfacesResponse {
 public:
  // When true the new settings are stored but do not apply yet. The caller has to follow up with
  // SystemReboot, or the device keeps its old address while the change looks finished. When false
  // the address may change at once, and the next request may need the new one.
  bool RebootNeeded 1;
  struct soap *soap;
};

class _tds__GetDNS { public: struct soap *soap; };
class _tds__GetDNSResponse {
 public:
  tt__DNSInformation *DNSInformation 1;
  struct soap *soap;
};

class _tds__SetDNS {
 public:
  // With FromDHCP true the manual list can stay empty. With false, put the complete wanted list in
  // DNSManual, as the message has no way to add or remove a single server.
  bool FromDHCP 1;
  std::vector<xsd__token> SearchDomain 0;
  std::vector<tt__IPAddress *> DNSManual 0;
  struct soap *soap;
};
class _tds__SetDNSResponse { public: struct soap *soap; };

class _tds__GetHostname { public: struct soap *soap; };
class _tds__GetHostnameResponse {
 public:
  tt__HostnameInformation *HostnameInformation 1;
  struct soap *soap;
};

class _tds__SetHostname {
 public:
  xsd__token Name 1;
  struct soap *soap;
};
class _tds__SetHostnameResponse { public: struct soap *soap; };

class _tds__GetNetworkDefaultGateway { public: struct soap *soap; };
class _tds__GetNetworkDefaultGatewayResponse {
 public:
  tt__NetworkGateway *NetworkGateway 1;
  struct soap *soap;
};

class _tds__SetNetworkDefaultGateway {
 public:
  // Both lists are optional, so the schema also allows a request with no address at all. Fill at
  // least one unless clearing the gateway is intended.
  std::vector<tt__IPv4Address> IPv4Address 0;
  std::vector<tt__IPv6Address> IPv6Address 0;
  struct soap *soap;
};
class _tds__SetNetworkDefaultGatewayResponse { public: struct soap *soap; };

class _tds__GetNetworkProtocols { public: struct soap *soap; };
class _tds__GetNetworkProtocolsResponse {
 public:
  std::vector<tt__NetworkProtocol *> NetworkProtocols 0;
  struct soap *soap;
};

class _tds__SetNetworkProtocols {
 public:
  std::vector<tt__NetworkProtocol *> NetworkProtocols 1;
  struct soap *soap;
};
class _tds__SetNetworkProtocolsResponse { public: struct soap *soap; };

class _tds__GetSystemDateAndTime { public: struct soap *soap; };
class _tds__GetSystemDateAndTimeResponse {
 public:
  tt__SystemDateTime *SystemDateAndTime 1;
  struct soap *soap;
};

class _tds__SetSystemDateAndTime {
 public:
  enum tt__SetDateTimeType DateTimeType 1;
  bool DaylightSavings 1;
  tt__TimeZone *TimeZone 0;
  // Needed for the Manual type, where it is the time to set, and left null for NTP. It is in UTC;
  // the request has no local time member, so convert before filling it.
  tt__DateTime *UTCDateTime 0;
  struct soap *soap;
};
class _tds__SetSystemDateAndTimeResponse { public: struct soap *soap; };

class _tds__SystemReboot { public: struct soap *soap; };
class _tds__SystemRebootResponse {
 public:
  // Text meant for people, with no fixed wording. Success is told by the return code of the call,
  // not by this string.
  std::string Message 1;
  struct soap *soap;
};

class _tds__SetSystemFactoryDefault {
 public:
  // Set this deliberately: the zero value is Hard, which can also reset the network settings and
  // leave the device unreachable at its old address.
  enum tt__FactoryDefaultType FactoryDefault 1;
  struct soap *soap;
};
class _tds__SetSystemFactoryDefaultResponse { public: struct soap *soap; };

class _tds__GetUsers { public: struct soap *soap; };
class _tds__GetUsersResponse {
 public:
  std::vector<tt__User *> User 0;
  struct soap *soap;
};

class _tds__CreateUsers {
 public:
  // Takes several users in one request. Each entry needs its own Username, Password and UserLevel,
  // and a vector left empty breaks the minimum of one.
  std::vector<tt__User *> User 1;
  struct soap *soap;
};
class _tds__CreateUsersResponse { public: struct soap *soap; };

class _tds__DeleteUsers {
 public:
  // Deletion goes by name alone, so it takes strings and not tt__User objects as the create and
  // change requests do.
  std::vector<std::string> Username 1;
  struct soap *soap;
};
class _tds__DeleteUsersResponse { public: struct soap *soap; };

class _tds__SetUser {
 public:
  std::vector<tt__User *> User 1;
  struct soap *soap;
};
class _tds__SetUserResponse { public: struct soap *soap; };

class _tds__GetZeroConfiguration { public: struct soap *soap; };
class _tds__GetZeroConfigurationResponse {
 public:
  tt__NetworkZeroConfiguration *ZeroConfiguration 1;
  struct soap *soap;
};

/******************************************************************************\
 * Media service messages
\******************************************************************************/

class _trt__GetServiceCapabilities { public: struct soap *soap; };
class _trt__GetServiceCapabilitiesResponse {
 public:
  trt__Capabilities *Capabilities 1;
  struct soap *soap;
};

class _trt__GetProfiles { public: struct soap *soap; };
class _trt__GetProfilesResponse {
 public:
  // May be empty, which is a valid reply from a device with no profiles. Check the size before
  // taking the first one as a default.
  std::vector<tt__Profile *> Profiles 0;
  struct soap *soap;
};

// Not called by this client: the simulated device serves it to the independent client it is
// checked against.
class _trt__GetProfile {
 public:
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _trt__GetProfileResponse {
 public:
  tt__Profile *Profile 1;
  struct soap *soap;
};

class _trt__GetStreamUri {
 public:
  // Must point to a complete setup, including its Transport, as both are required. Media2 replaces
  // this whole structure with the Protocol string.
  tt__StreamSetup *StreamSetup 1;
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _trt__GetStreamUriResponse {
 public:
  tt__MediaUri *MediaUri 1;
  struct soap *soap;
};

class _trt__SetSynchronizationPoint {
 public:
  // Asks for a fresh key frame on the streams of this profile, so a decoder that joined late or
  // lost data need not wait for the next one in the normal interval.
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _trt__SetSynchronizationPointResponse { public: struct soap *soap; };

class _trt__GetVideoSources { public: struct soap *soap; };
class _trt__GetVideoSourcesResponse {
 public:
  std::vector<tt__VideoSource *> VideoSources 0;
  struct soap *soap;
};

/******************************************************************************\
 * Media2 service messages
\******************************************************************************/

class _tr2__GetServiceCapabilities { public: struct soap *soap; };
class _tr2__GetServiceCapabilitiesResponse {
 public:
  tr2__Capabilities2 *Capabilities 1;
  struct soap *soap;
};

class _tr2__GetProfiles {
 public:
  // Null asks for all profiles, a value for that one alone. The reply is a list in both cases.
  tt__ReferenceToken *Token 0;
  // Names the kinds of configuration wanted, with All for the complete set. When the list is
  // empty, Media2 returns profiles without configurations, so code that needs encoder settings has
  // to fill it.
  std::vector<std::string> Type 0;
  struct soap *soap;
};
class _tr2__GetProfilesResponse {
 public:
  std::vector<tr2__MediaProfile *> Profiles 0;
  struct soap *soap;
};

class _tr2__GetStreamUri {
 public:
  // Stream type and transport in one word, for example RtspUnicast, where the older service needs
  // a tt__StreamSetup with two enums.
  std::string Protocol 1;
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _tr2__GetStreamUriResponse {
 public:
  // A bare address with none of the validity flags or timeout that tt__MediaUri has.
  xsd__anyURI Uri 1;
  struct soap *soap;
};

class _tr2__SetSynchronizationPoint {
 public:
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _tr2__SetSynchronizationPointResponse { public: struct soap *soap; };

/******************************************************************************\
 * Video encoder and video source options and messages
\******************************************************************************/

class tt__JpegOptions {
 public:
  // Lists the exact sizes on offer. A width from one entry and a height from another need not form
  // a valid pair. JPEG has no GovLengthRange because each frame stands alone.
  std::vector<tt__VideoResolution *> ResolutionsAvailable 1;
  tt__IntRange *FrameRateRange 1;
  tt__IntRange *EncodingIntervalRange 1;
  struct soap *soap;
};

class tt__Mpeg4Options {
 public:
  std::vector<tt__VideoResolution *> ResolutionsAvailable 1;
  tt__IntRange *GovLengthRange 1;
  tt__IntRange *FrameRateRange 1;
  tt__IntRange *EncodingIntervalRange 1;
  struct soap *soap;
};

class tt__H264Options {
 public:
  std::vector<tt__VideoResolution *> ResolutionsAvailable 1;
  tt__IntRange *GovLengthRange 1;
  tt__IntRange *FrameRateRange 1;
  tt__IntRange *EncodingIntervalRange 1;
  struct soap *soap;
};

class tt__H264Options2 : public tt__H264Options {
 public:
  // Adds the bitrate limits that tt__H264Options lacks. Being derived from it, the object can be
  // passed to code that reads the common ranges.
  tt__IntRange *BitrateRange 1;
};

class tt__VideoEncoderOptionsExtension {
 public:
  // H.264 options can come in two places, directly in tt__VideoEncoderConfigurationOptions and
  // here. Prefer this one when present, as it also has the bitrate range, and fall back to the
  // direct one when Extension or this pointer is null.
  tt__H264Options2 *H264 0;
  struct soap *soap;
};

class tt__VideoEncoderConfigurationOptions {
 public:
  tt__IntRange *QualityRange 1;
  tt__JpegOptions *JPEG 0;
  tt__Mpeg4Options *MPEG4 0;
  tt__H264Options *H264 0;
  tt__VideoEncoderOptionsExtension *Extension 0;
  struct soap *soap;
};

class tt__VideoEncoder2ConfigurationOptions {
 public:
  // One options object covers one codec, so the reply holds a list. Pick the entry whose Encoding
  // equals the codec being set before applying its ranges.
  std::string Encoding 1;
  tt__FloatRange *QualityRange 1;
  std::vector<tt__VideoResolution2 *> ResolutionsAvailable 1;
  tt__IntRange *BitrateRange 1;
  // The list attributes arrive as one string with values separated by spaces. FrameRatesSupported
  // of "25 12.5 5" has to be split into three numbers, and a null pointer means no list was given.
  @std::string *GovLengthRange 0;
  @std::string *FrameRatesSupported 0;
  @std::string *ProfilesSupported 0;
  @bool *ConstantBitRateSupported 0;
  struct soap *soap;
};

class tt__IntRectangleRange {
 public:
  // The ranges for position and size are independent, so a rectangle can satisfy all four and
  // still reach past the picture. Check x plus width and y plus height as well.
  tt__IntRange *XRange 1;
  tt__IntRange *YRange 1;
  tt__IntRange *WidthRange 1;
  tt__IntRange *HeightRange 1;
  struct soap *soap;
};

class tt__IntItems {
 public:
  std::vector<int> Items 0;
  struct soap *soap;
};

class tt__RotateOptions {
 public:
  std::vector<enum tt__RotateMode> Mode 1;
  // Null when the device lists no angles, and the Items list inside may also be empty. Neither
  // case means that rotation is unsupported, which is what Mode tells.
  tt__IntItems *DegreeList 0;
  struct soap *soap;
};

class tt__VideoSourceConfigurationOptionsExtension {
 public:
  tt__RotateOptions *Rotate 0;
  struct soap *soap;
};

class tt__VideoSourceConfigurationOptions {
 public:
  tt__IntRectangleRange *BoundsRange 1;
  // Source tokens a configuration may be switched to. They belong in SourceToken, not in a
  // ConfigurationToken.
  std::vector<tt__ReferenceToken> VideoSourceTokensAvailable 1;
  tt__VideoSourceConfigurationOptionsExtension *Extension 0;
  struct soap *soap;
};

class _trt__GetVideoEncoderConfiguration {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _trt__GetVideoEncoderConfigurationResponse {
 public:
  tt__VideoEncoderConfiguration *Configuration 1;
  struct soap *soap;
};

class _trt__SetVideoEncoderConfiguration {
 public:
  // The request holds the whole configuration, not just the changes. Read the current one, alter
  // the wanted fields and send all of it back; a freshly made object would send zeros and empty
  // text for the required members. Its token selects the configuration to change.
  tt__VideoEncoderConfiguration *Configuration 1;
  // Asks that the change survive a reboot. The Media2 request of the same name has no such member.
  bool ForcePersistence 1;
  struct soap *soap;
};
class _trt__SetVideoEncoderConfigurationResponse { public: struct soap *soap; };

class _trt__GetVideoEncoderConfigurationOptions {
 public:
  // Both tokens are optional and narrow the answer. With neither, the options are general ones and
  // may be wider than what this configuration accepts, so pass a token when checking a real
  // setting.
  tt__ReferenceToken *ConfigurationToken 0;
  tt__ReferenceToken *ProfileToken 0;
  struct soap *soap;
};
class _trt__GetVideoEncoderConfigurationOptionsResponse {
 public:
  tt__VideoEncoderConfigurationOptions *Options 1;
  struct soap *soap;
};

class _trt__GetVideoSourceConfiguration {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _trt__GetVideoSourceConfigurationResponse {
 public:
  tt__VideoSourceConfiguration *Configuration 1;
  struct soap *soap;
};

class _trt__SetVideoSourceConfiguration {
 public:
  tt__VideoSourceConfiguration *Configuration 1;
  bool ForcePersistence 1;
  struct soap *soap;
};
class _trt__SetVideoSourceConfigurationResponse { public: struct soap *soap; };

class _trt__GetVideoSourceConfigurationOptions {
 public:
  tt__ReferenceToken *ConfigurationToken 0;
  tt__ReferenceToken *ProfileToken 0;
  struct soap *soap;
};
class _trt__GetVideoSourceConfigurationOptionsResponse {
 public:
  tt__VideoSourceConfigurationOptions *Options 1;
  struct soap *soap;
};

class _tr2__GetVideoEncoderConfigurations {
 public:
  // Media2 has no request for a single configuration. To get one, set this token and take the
  // matching entry from the returned list, which may also be empty.
  tt__ReferenceToken *ConfigurationToken 0;
  tt__ReferenceToken *ProfileToken 0;
  struct soap *soap;
};
class _tr2__GetVideoEncoderConfigurationsResponse {
 public:
  std::vector<tt__VideoEncoder2Configuration *> Configurations 0;
  struct soap *soap;
};

class _tr2__SetVideoEncoderConfiguration {
 public:
  tt__VideoEncoder2Configuration *Configuration 1;
  struct soap *soap;
};
class _tr2__SetVideoEncoderConfigurationResponse { public: struct soap *soap; };

class _tr2__GetVideoEncoderConfigurationOptions {
 public:
  tt__ReferenceToken *ConfigurationToken 0;
  tt__ReferenceToken *ProfileToken 0;
  struct soap *soap;
};
class _tr2__GetVideoEncoderConfigurationOptionsResponse {
 public:
  std::vector<tt__VideoEncoder2ConfigurationOptions *> Options 0;
  struct soap *soap;
};

/******************************************************************************\
 * Imaging and relay outputs
\******************************************************************************/

class tt__BacklightCompensation20 {
 public:
  enum tt__BacklightCompensationMode Mode 1;
  // A strength that goes with mode ON. Null lets the device keep or choose its own, while a
  // pointer to 0 sends a real zero.
  float *Level 0;
  struct soap *soap;
};

class tt__Exposure20 {
 public:
  enum tt__ExposureMode Mode 1;
  // Limits for the automatic mode come as minimum and maximum pairs, while ExposureTime and Iris
  // further down are fixed values for the manual mode. All are pointers, so those that do not fit
  // the chosen Mode can stay null.
  float *MinExposureTime 0;
  float *MaxExposureTime 0;
  float *MinGain 0;
  float *MaxGain 0;
  float *MinIris 0;
  float *MaxIris 0;
  float *ExposureTime 0;
  float *Iris 0;
  struct soap *soap;
};

class tt__FocusConfiguration20 {
 public:
  enum tt__AutoFocusMode AutoFocusMode 1;
  float *DefaultSpeed 0;
  float *NearLimit 0;
  float *FarLimit 0;
  struct soap *soap;
};

class tt__WideDynamicRange20 {
 public:
  enum tt__WideDynamicMode Mode 1;
  float *Level 0;
  struct soap *soap;
};

class tt__WhiteBalance20 {
 public:
  enum tt__WhiteBalanceMode Mode 1;
  // Fixed gains for the manual mode. With AUTO they can be left null.
  float *CrGain 0;
  float *CbGain 0;
  struct soap *soap;
};

class tt__NoiseReduction {
 public:
  float Level 1;
  struct soap *soap;
};

class tt__ImagingSettingsExtension203 {
 public:
  // Lies three extension levels below the settings: Extension, Extension, Extension,
  // NoiseReduction. Each level may be null when reading, and all three have to be allocated to
  // send a value.
  tt__NoiseReduction *NoiseReduction 0;
  struct soap *soap;
};

class tt__ImagingSettingsExtension202 {
 public:
  tt__ImagingSettingsExtension203 *Extension 0;
  struct soap *soap;
};

class tt__ImagingSettingsExtension20 {
 public:
  tt__ImagingSettingsExtension202 *Extension 0;
  struct soap *soap;
};

class tt__ImagingSettings20 {
 public:
  tt__BacklightCompensation20 *BacklightCompensation 0;
  // The image values are pointers so that an unset one is left out of the message. The scale is
  // the device's own: the same member of tt__ImagingOptions20 gives the range, so 50 may be the
  // middle on one device and far off on another.
  float *Brightness 0;
  float *ColorSaturation 0;
  float *Contrast 0;
  tt__Exposure20 *Exposure 0;
  tt__FocusConfiguration20 *Focus 0;
  // A pointer to the enum, because its zero value is ON. Without the pointer, a request that
  // changes just the brightness would also switch the filter on.
  enum tt__IrCutFilterMode *IrCutFilter 0;
  float *Sharpness 0;
  tt__WideDynamicRange20 *WideDynamicRange 0;
  tt__WhiteBalance20 *WhiteBalance 0;
  tt__ImagingSettingsExtension20 *Extension 0;
  struct soap *soap;
};

class tt__BacklightCompensationOptions20 {
 public:
  std::vector<enum tt__BacklightCompensationMode> Mode 1;
  tt__FloatRange *Level 0;
  struct soap *soap;
};

class tt__ExposureOptions20 {
 public:
  std::vector<enum tt__ExposureMode> Mode 1;
  tt__FloatRange *Gain 0;
  tt__FloatRange *Iris 0;
  struct soap *soap;
};

class tt__FocusOptions20 {
 public:
  // Optional, and named differently from the Mode lists of its neighbours, which require at least
  // one entry. An empty list means no focus modes were offered.
  std::vector<enum tt__AutoFocusMode> AutoFocusModes 0;
  struct soap *soap;
};

class tt__WideDynamicRangeOptions20 {
 public:
  std::vector<enum tt__WideDynamicMode> Mode 1;
  tt__FloatRange *Level 0;
  struct soap *soap;
};

class tt__WhiteBalanceOptions20 {
 public:
  std::vector<enum tt__WhiteBalanceMode> Mode 1;
  // The ranges are named YrGain and YbGain while the settings say CrGain and CbGain. Both
  // spellings are the schema's, so map YrGain to CrGain and YbGain to CbGain and leave the names
  // alone.
  tt__FloatRange *YrGain 0;
  tt__FloatRange *YbGain 0;
  struct soap *soap;
};

class tt__ImagingOptions20 {
 public:
  tt__BacklightCompensationOptions20 *BacklightCompensation 0;
  // A null range means the device did not offer the setting, so there are no limits to show or
  // clamp to.
  tt__FloatRange *Brightness 0;
  tt__FloatRange *ColorSaturation 0;
  tt__FloatRange *Contrast 0;
  tt__ExposureOptions20 *Exposure 0;
  tt__FocusOptions20 *Focus 0;
  tt__FloatRange *Sharpness 0;
  tt__WideDynamicRangeOptions20 *WideDynamicRange 0;
  tt__WhiteBalanceOptions20 *WhiteBalance 0;
  struct soap *soap;
};

class tt__ContinuousFocusOptions {
 public:
  tt__FloatRange *Speed 1;
  struct soap *soap;
};

class tt__MoveOptions20 {
 public:
  // Null means no continuous focus movement is reported. When set, its Speed range gives the
  // allowed speeds.
  tt__ContinuousFocusOptions *Continuous 0;
  struct soap *soap;
};

class _timg__GetOptions {
 public:
  // A required token held through a pointer, so it has to point to a string before the call. It is
  // the token of the video source, taken from GetVideoSources or from SourceToken of a source
  // configuration.
  tt__ReferenceToken *VideoSourceToken 1;
  struct soap *soap;
};
class _timg__GetOptionsResponse {
 public:
  tt__ImagingOptions20 *ImagingOptions 1;
  struct soap *soap;
};

class _timg__GetImagingSettings {
 public:
  tt__ReferenceToken *VideoSourceToken 1;
  struct soap *soap;
};
class _timg__GetImagingSettingsResponse {
 public:
  tt__ImagingSettings20 *ImagingSettings 1;
  struct soap *soap;
};

class _timg__SetImagingSettings {
 public:
  tt__ReferenceToken *VideoSourceToken 1;
  tt__ImagingSettings20 *ImagingSettings 1;
  // Optional here, while the Media requests demand it. Null leaves the choice between a lasting
  // and a temporary change to the device.
  bool *ForcePersistence 0;
  struct soap *soap;
};
class _timg__SetImagingSettingsResponse { public: struct soap *soap; };

class _timg__GetMoveOptions {
 public:
  tt__ReferenceToken *VideoSourceToken 1;
  struct soap *soap;
};
class _timg__GetMoveOptionsResponse {
 public:
  tt__MoveOptions20 *MoveOptions 1;
  struct soap *soap;
};

class tt__RelayOutputSettings {
 public:
  enum tt__RelayMode Mode 1;
  // How long a Monostable relay stays active before it falls back, in milliseconds as with the
  // other durations. A Bistable relay stays as it was set, so the value has no effect there, but
  // it is still sent.
  xsd__duration DelayTime 1;
  enum tt__RelayIdleState IdleState 1;
  struct soap *soap;
};

class tt__RelayOutput {
 public:
  // Settings and token travel together. SetRelayOutputSettings takes this whole object and finds
  // the relay by the token in it, so fill both.
  tt__RelayOutputSettings *Properties 1;
  @tt__ReferenceToken token 1;
  struct soap *soap;
};

class _tds__GetRelayOutputs { public: struct soap *soap; };
class _tds__GetRelayOutputsResponse {
 public:
  std::vector<tt__RelayOutput *> RelayOutputs 0;
  struct soap *soap;
};

// Belongs to the tmd namespace, while the messages for listing relays and switching their state
// are in tds. The tmd binding uses all three, so the prefixes must stay mixed as they are.
class _tmd__SetRelayOutputSettings {
 public:
  tt__RelayOutput *RelayOutput 1;
  struct soap *soap;
};
class _tmd__SetRelayOutputSettingsResponse { public: struct soap *soap; };

class _tds__SetRelayOutputState {
 public:
  tt__ReferenceToken RelayOutputToken 1;
  // Logical, not electrical: inactive is the idle state from the settings. With IdleState open,
  // active closes the contact; with IdleState closed, active opens it.
  enum tt__RelayLogicalState LogicalState 1;
  struct soap *soap;
};
class _tds__SetRelayOutputStateResponse { public: struct soap *soap; };

/******************************************************************************\
 * Event service messages (WS-BaseNotification with the ONVIF pull point)
\******************************************************************************/

// Relative ("PT60S") or absolute termination time, sent as text.
typedef std::string wsnt__AbsoluteOrRelativeTimeType;

class wsnt__TopicExpressionType {
 public:
  // The topic path as raw content, which may have spaces or line breaks around it. Its namespace
  // prefixes are kept as the device wrote them, and Dialect tells how the expression is to be
  // read.
  _XML __mixed;
  @xsd__anyURI Dialect 1;
  struct soap *soap;
};

class _wsnt__NotificationMessageHolderType_Message {
 public:
  // The event itself as raw XML, since WS-BaseNotification allows any content here. Source, data
  // and time have to be parsed from this text, which may be null.
  _XML __any;
  struct soap *soap;
};

class wsnt__NotificationMessageHolderType {
 public:
  wsa__EndpointReferenceType *SubscriptionReference 0;
  wsnt__TopicExpressionType *Topic 0;
  wsa__EndpointReferenceType *ProducerReference 0;
  // Held by value, unlike its neighbours, so the object exists even for an empty message. What
  // needs the null test is the text inside it.
  _wsnt__NotificationMessageHolderType_Message Message 1;
  struct soap *soap;
};

class _wsnt__Subscribe {
 public:
  // Where the device should deliver notifications. The address in it must be reachable from the
  // device, so a loopback address or one behind address translation gets no events.
  wsa__EndpointReferenceType ConsumerReference 1;
  wsnt__AbsoluteOrRelativeTimeType *InitialTerminationTime 0;
  struct soap *soap;
};
class _wsnt__SubscribeResponse {
 public:
  // Holds the address of the new subscription. Renew and Unsubscribe go there and not to the event
  // service address, as their messages carry no other mark of which subscription is meant.
  wsa__EndpointReferenceType SubscriptionReference 1;
  time_t *CurrentTime 0;
  time_t *TerminationTime 0;
  struct soap *soap;
};

class _wsnt__Renew {
 public:
  // Text, so both forms fit: a relative one counts from when the device handles the request and
  // does not depend on the two clocks agreeing. Renew before the old time runs out, as an expired
  // subscription has to be created anew.
  wsnt__AbsoluteOrRelativeTimeType TerminationTime 1;
  struct soap *soap;
};
class _wsnt__RenewResponse {
 public:
  // The granted end, which may be sooner than requested. Plan the next renewal from this value and
  // not from the one that was sent.
  time_t TerminationTime 1;
  time_t *CurrentTime 0;
  struct soap *soap;
};

// Empty because the address it is sent to identifies the subscription.
class _wsnt__Unsubscribe { public: struct soap *soap; };
class _wsnt__UnsubscribeResponse { public: struct soap *soap; };

class tev__Capabilities {
 public:
  @bool *WSSubscriptionPolicySupport 0;
  @bool *WSPullPointSupport 0;
  struct soap *soap;
};

class _tev__GetServiceCapabilities { public: struct soap *soap; };
class _tev__GetServiceCapabilitiesResponse {
 public:
  tev__Capabilities *Capabilities 1;
  struct soap *soap;
};

class _tev__GetEventProperties { public: struct soap *soap; };
class _tev__GetEventPropertiesResponse {
 public:
  std::vector<xsd__anyURI> TopicNamespaceLocation 1;
  // The prefix in the member name overrides the namespace of the class, so this element is read
  // and written in wsnt although the message is in tev. Removing it would stop the element from
  // matching.
  bool wsnt__FixedTopicSet 1;
  struct soap *soap;
};

class _tev__CreatePullPointSubscription {
 public:
  // Null leaves the lifetime to the device. The reply tells what was granted.
  wsnt__AbsoluteOrRelativeTimeType *InitialTerminationTime 0;
  struct soap *soap;
};
class _tev__CreatePullPointSubscriptionResponse {
 public:
  // PullMessages, Renew and Unsubscribe for this subscription are sent to the address in here.
  wsa__EndpointReferenceType SubscriptionReference 1;
  // Both times come from the device clock, so their difference is the lifetime even when that
  // clock is wrong. A current time of 1000 and a termination time of 1060 leave 60 seconds, to be
  // counted on the local clock from the arrival of the reply.
  time_t wsnt__CurrentTime 1;
  time_t wsnt__TerminationTime 1;
  struct soap *soap;
};

class _tev__PullMessages {
 public:
  // How long the device may hold the request open when it has no events, in milliseconds. The
  // receive timeout of the soap context has to be longer: with 60000 here, a limit of 30 seconds
  // would end quiet polls as errors.
  xsd__duration Timeout 1;
  // An upper bound for one reply. Further events wait for the next call, so keep pulling.
  int MessageLimit 1;
  struct soap *soap;
};
class _tev__PullMessagesResponse {
 public:
  time_t CurrentTime 1;
  time_t TerminationTime 1;
  // Empty when the wait ended with no events, which is a normal reply and not a failure. Pull
  // again, and use the two times above to see when a renewal is due.
  std::vector<wsnt__NotificationMessageHolderType *> wsnt__NotificationMessage 0;
  struct soap *soap;
};

// Makes the device report the current state of its properties again through the subscription, so a
// client that just connected need not wait for a change. Like the pull, it is sent to the
// subscription address.
class _tev__SetSynchronizationPoint { public: struct soap *soap; };
class _tev__SetSynchronizationPointResponse { public: struct soap *soap; };

// Device service capabilities: only their presence is looked at.
class tds__DeviceServiceCapabilities { public: struct soap *soap; };
class _tds__GetServiceCapabilities { public: struct soap *soap; };
class _tds__GetServiceCapabilitiesResponse {
 public:
  // The type has no data members, so there is nothing to read inside. A non-null pointer is the
  // whole result.
  tds__DeviceServiceCapabilities *Capabilities 1;
  struct soap *soap;
};

/******************************************************************************\
 * Services
\******************************************************************************/

//gsoap tds service name: DeviceBinding
//gsoap tds service type: Device
//gsoap tds service namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tds service method-action: GetDeviceInformation http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation
int __tds__GetDeviceInformation(_tds__GetDeviceInformation *tds__GetDeviceInformation, _tds__GetDeviceInformationResponse &tds__GetDeviceInformationResponse);
//gsoap tds service method-action: GetCapabilities http://www.onvif.org/ver10/device/wsdl/GetCapabilities
int __tds__GetCapabilities(_tds__GetCapabilities *tds__GetCapabilities, _tds__GetCapabilitiesResponse &tds__GetCapabilitiesResponse);
//gsoap tds service method-action: GetServices http://www.onvif.org/ver10/device/wsdl/GetServices
int __tds__GetServices(_tds__GetServices *tds__GetServices, _tds__GetServicesResponse &tds__GetServicesResponse);
//gsoap tds service method-action: GetNetworkInterfaces http://www.onvif.org/ver10/device/wsdl/GetNetworkInterfaces
int __tds__GetNetworkInterfaces(_tds__GetNetworkInterfaces *tds__GetNetworkInterfaces, _tds__GetNetworkInterfacesResponse &tds__GetNetworkInterfacesResponse);
//gsoap tds service method-action: SetNetworkInterfaces http://www.onvif.org/ver10/device/wsdl/SetNetworkInterfaces
int __tds__SetNetworkInterfaces(_tds__SetNetworkInterfaces *tds__SetNetworkInterfaces, _tds__SetNetworkInterfacesResponse &tds__SetNetworkInterfacesResponse);
//gsoap tds service method-action: GetDNS http://www.onvif.org/ver10/device/wsdl/GetDNS
int __tds__GetDNS(_tds__GetDNS *tds__GetDNS, _tds__GetDNSResponse &tds__GetDNSResponse);
//gsoap tds service method-action: SetDNS http://www.onvif.org/ver10/device/wsdl/SetDNS
int __tds__SetDNS(_tds__SetDNS *tds__SetDNS, _tds__SetDNSResponse &tds__SetDNSResponse);
//gsoap tds service method-action: GetHostname http://www.onvif.org/ver10/device/wsdl/GetHostname
int __tds__GetHostname(_tds__GetHostname *tds__GetHostname, _tds__GetHostnameResponse &tds__GetHostnameResponse);
//gsoap tds service method-action: SetHostname http://www.onvif.org/ver10/device/wsdl/SetHostname
int __tds__SetHostname(_tds__SetHostname *tds__SetHostname, _tds__SetHostnameResponse &tds__SetHostnameResponse);
//gsoap tds service method-action: GetNetworkDefaultGateway http://www.onvif.org/ver10/device/wsdl/GetNetworkDefaultGateway
int __tds__GetNetworkDefaultGateway(_tds__GetNetworkDefaultGateway *tds__GetNetworkDefaultGateway, _tds__GetNetworkDefaultGatewayResponse &tds__GetNetworkDefaultGatewayResponse);
//gsoap tds service method-action: SetNetworkDefaultGateway http://www.onvif.org/ver10/device/wsdl/SetNetworkDefaultGateway
int __tds__SetNetworkDefaultGateway(_tds__SetNetworkDefaultGateway *tds__SetNetworkDefaultGateway, _tds__SetNetworkDefaultGatewayResponse &tds__SetNetworkDefaultGatewayResponse);
//gsoap tds service method-action: GetNetworkProtocols http://www.onvif.org/ver10/device/wsdl/GetNetworkProtocols
int __tds__GetNetworkProtocols(_tds__GetNetworkProtocols *tds__GetNetworkProtocols, _tds__GetNetworkProtocolsResponse &tds__GetNetworkProtocolsResponse);
//gsoap tds service method-action: SetNetworkProtocols http://www.onvif.org/ver10/device/wsdl/SetNetworkProtocols
int __tds__SetNetworkProtocols(_tds__SetNetworkProtocols *tds__SetNetworkProtocols, _tds__SetNetworkProtocolsResponse &tds__SetNetworkProtocolsResponse);
//gsoap tds service method-action: GetSystemDateAndTime http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime
int __tds__GetSystemDateAndTime(_tds__GetSystemDateAndTime *tds__GetSystemDateAndTime, _tds__GetSystemDateAndTimeResponse &tds__GetSystemDateAndTimeResponse);
//gsoap tds service method-action: SetSystemDateAndTime http://www.onvif.org/ver10/device/wsdl/SetSystemDateAndTime
int __tds__SetSystemDateAndTime(_tds__SetSystemDateAndTime *tds__SetSystemDateAndTime, _tds__SetSystemDateAndTimeResponse &tds__SetSystemDateAndTimeResponse);
//gsoap tds service method-action: SystemReboot http://www.onvif.org/ver10/device/wsdl/SystemReboot
int __tds__SystemReboot(_tds__SystemReboot *tds__SystemReboot, _tds__SystemRebootResponse &tds__SystemRebootResponse);
//gsoap tds service method-action: SetSystemFactoryDefault http://www.onvif.org/ver10/device/wsdl/SetSystemFactoryDefault
int __tds__SetSystemFactoryDefault(_tds__SetSystemFactoryDefault *tds__SetSystemFactoryDefault, _tds__SetSystemFactoryDefaultResponse &tds__SetSystemFactoryDefaultResponse);
//gsoap tds service method-action: GetUsers http://www.onvif.org/ver10/device/wsdl/GetUsers
int __tds__GetUsers(_tds__GetUsers *tds__GetUsers, _tds__GetUsersResponse &tds__GetUsersResponse);
//gsoap tds service method-action: CreateUsers http://www.onvif.org/ver10/device/wsdl/CreateUsers
int __tds__CreateUsers(_tds__CreateUsers *tds__CreateUsers, _tds__CreateUsersResponse &tds__CreateUsersResponse);
//gsoap tds service method-action: DeleteUsers http://www.onvif.org/ver10/device/wsdl/DeleteUsers
int __tds__DeleteUsers(_tds__DeleteUsers *tds__DeleteUsers, _tds__DeleteUsersResponse &tds__DeleteUsersResponse);
//gsoap tds service method-action: SetUser http://www.onvif.org/ver10/device/wsdl/SetUser
int __tds__SetUser(_tds__SetUser *tds__SetUser, _tds__SetUserResponse &tds__SetUserResponse);
//gsoap tds service method-action: GetServiceCapabilities http://www.onvif.org/ver10/device/wsdl/GetServiceCapabilities
int __tds__GetServiceCapabilities(_tds__GetServiceCapabilities *tds__GetServiceCapabilities, _tds__GetServiceCapabilitiesResponse &tds__GetServiceCapabilitiesResponse);
//gsoap tds service method-action: GetZeroConfiguration http://www.onvif.org/ver10/device/wsdl/GetZeroConfiguration
int __tds__GetZeroConfiguration(_tds__GetZeroConfiguration *tds__GetZeroConfiguration, _tds__GetZeroConfigurationResponse &tds__GetZeroConfigurationResponse);

//gsoap trt service name: MediaBinding
//gsoap trt service type: Media
//gsoap trt service namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt service transport: http://schemas.xmlsoap.org/soap/http

//gsoap trt service method-action: GetServiceCapabilities http://www.onvif.org/ver10/media/wsdl/GetServiceCapabilities
int __trt__GetServiceCapabilities(_trt__GetServiceCapabilities *trt__GetServiceCapabilities, _trt__GetServiceCapabilitiesResponse &trt__GetServiceCapabilitiesResponse);
//gsoap trt service method-action: GetProfiles http://www.onvif.org/ver10/media/wsdl/GetProfiles
int __trt__GetProfiles(_trt__GetProfiles *trt__GetProfiles, _trt__GetProfilesResponse &trt__GetProfilesResponse);
//gsoap trt service method-action: GetProfile http://www.onvif.org/ver10/media/wsdl/GetProfile
int __trt__GetProfile(_trt__GetProfile *trt__GetProfile, _trt__GetProfileResponse &trt__GetProfileResponse);
//gsoap trt service method-action: GetStreamUri http://www.onvif.org/ver10/media/wsdl/GetStreamUri
int __trt__GetStreamUri(_trt__GetStreamUri *trt__GetStreamUri, _trt__GetStreamUriResponse &trt__GetStreamUriResponse);
//gsoap trt service method-action: SetSynchronizationPoint http://www.onvif.org/ver10/media/wsdl/SetSynchronizationPoint
int __trt__SetSynchronizationPoint(_trt__SetSynchronizationPoint *trt__SetSynchronizationPoint, _trt__SetSynchronizationPointResponse &trt__SetSynchronizationPointResponse);
//gsoap trt service method-action: GetVideoSources http://www.onvif.org/ver10/media/wsdl/GetVideoSources
int __trt__GetVideoSources(_trt__GetVideoSources *trt__GetVideoSources, _trt__GetVideoSourcesResponse &trt__GetVideoSourcesResponse);

//gsoap trt service method-action: GetVideoEncoderConfiguration http://www.onvif.org/ver10/media/wsdl/GetVideoEncoderConfiguration
int __trt__GetVideoEncoderConfiguration(_trt__GetVideoEncoderConfiguration *trt__GetVideoEncoderConfiguration, _trt__GetVideoEncoderConfigurationResponse &trt__GetVideoEncoderConfigurationResponse);
//gsoap trt service method-action: SetVideoEncoderConfiguration http://www.onvif.org/ver10/media/wsdl/SetVideoEncoderConfiguration
int __trt__SetVideoEncoderConfiguration(_trt__SetVideoEncoderConfiguration *trt__SetVideoEncoderConfiguration, _trt__SetVideoEncoderConfigurationResponse &trt__SetVideoEncoderConfigurationResponse);
//gsoap trt service method-action: GetVideoEncoderConfigurationOptions http://www.onvif.org/ver10/media/wsdl/GetVideoEncoderConfigurationOptions
int __trt__GetVideoEncoderConfigurationOptions(_trt__GetVideoEncoderConfigurationOptions *trt__GetVideoEncoderConfigurationOptions, _trt__GetVideoEncoderConfigurationOptionsResponse &trt__GetVideoEncoderConfigurationOptionsResponse);
//gsoap trt service method-action: GetVideoSourceConfiguration http://www.onvif.org/ver10/media/wsdl/GetVideoSourceConfiguration
int __trt__GetVideoSourceConfiguration(_trt__GetVideoSourceConfiguration *trt__GetVideoSourceConfiguration, _trt__GetVideoSourceConfigurationResponse &trt__GetVideoSourceConfigurationResponse);
//gsoap trt service method-action: SetVideoSourceConfiguration http://www.onvif.org/ver10/media/wsdl/SetVideoSourceConfiguration
int __trt__SetVideoSourceConfiguration(_trt__SetVideoSourceConfiguration *trt__SetVideoSourceConfiguration, _trt__SetVideoSourceConfigurationResponse &trt__SetVideoSourceConfigurationResponse);
//gsoap trt service method-action: GetVideoSourceConfigurationOptions http://www.onvif.org/ver10/media/wsdl/GetVideoSourceConfigurationOptions
int __trt__GetVideoSourceConfigurationOptions(_trt__GetVideoSourceConfigurationOptions *trt__GetVideoSourceConfigurationOptions, _trt__GetVideoSourceConfigurationOptionsResponse &trt__GetVideoSourceConfigurationOptionsResponse);

//gsoap tr2 service name: Media2Binding
//gsoap tr2 service type: Media2
//gsoap tr2 service namespace: http://www.onvif.org/ver20/media/wsdl
//gsoap tr2 service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tr2 service method-action: GetServiceCapabilities http://www.onvif.org/ver20/media/wsdl/GetServiceCapabilities
int __tr2__GetServiceCapabilities(_tr2__GetServiceCapabilities *tr2__GetServiceCapabilities, _tr2__GetServiceCapabilitiesResponse &tr2__GetServiceCapabilitiesResponse);
//gsoap tr2 service method-action: GetProfiles http://www.onvif.org/ver20/media/wsdl/GetProfiles
int __tr2__GetProfiles(_tr2__GetProfiles *tr2__GetProfiles, _tr2__GetProfilesResponse &tr2__GetProfilesResponse);
//gsoap tr2 service method-action: GetStreamUri http://www.onvif.org/ver20/media/wsdl/GetStreamUri
int __tr2__GetStreamUri(_tr2__GetStreamUri *tr2__GetStreamUri, _tr2__GetStreamUriResponse &tr2__GetStreamUriResponse);
//gsoap tr2 service method-action: SetSynchronizationPoint http://www.onvif.org/ver20/media/wsdl/SetSynchronizationPoint
int __tr2__SetSynchronizationPoint(_tr2__SetSynchronizationPoint *tr2__SetSynchronizationPoint, _tr2__SetSynchronizationPointResponse &tr2__SetSynchronizationPointResponse);

//gsoap tev service name: EventBinding
//gsoap tev service type: EventPortType
//gsoap tev service namespace: http://www.onvif.org/ver10/events/wsdl
//gsoap tev service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tev service method-action: GetServiceCapabilities http://www.onvif.org/ver10/events/wsdl/EventPortType/GetServiceCapabilitiesRequest
int __tev__GetServiceCapabilities(_tev__GetServiceCapabilities *tev__GetServiceCapabilities, _tev__GetServiceCapabilitiesResponse &tev__GetServiceCapabilitiesResponse);
//gsoap tev service method-action: GetEventProperties http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest
int __tev__GetEventProperties(_tev__GetEventProperties *tev__GetEventProperties, _tev__GetEventPropertiesResponse &tev__GetEventPropertiesResponse);
//gsoap tev service method-action: CreatePullPointSubscription http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest
int __tev__CreatePullPointSubscription(_tev__CreatePullPointSubscription *tev__CreatePullPointSubscription, _tev__CreatePullPointSubscriptionResponse &tev__CreatePullPointSubscriptionResponse);
//gsoap tev service method-action: PullMessages http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest
int __tev__PullMessages(_tev__PullMessages *tev__PullMessages, _tev__PullMessagesResponse &tev__PullMessagesResponse);
//gsoap tev service method-action: SetSynchronizationPoint http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/SetSynchronizationPointRequest
int __tev__SetSynchronizationPoint(_tev__SetSynchronizationPoint *tev__SetSynchronizationPoint, _tev__SetSynchronizationPointResponse &tev__SetSynchronizationPointResponse);
//gsoap tev service method-action: Subscribe http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeRequest
int __tev__Subscribe(_wsnt__Subscribe *wsnt__Subscribe, _wsnt__SubscribeResponse &wsnt__SubscribeResponse);
//gsoap tev service method-action: Renew http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest
int __tev__Renew(_wsnt__Renew *wsnt__Renew, _wsnt__RenewResponse &wsnt__RenewResponse);
//gsoap tev service method-action: Unsubscribe http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest
int __tev__Unsubscribe(_wsnt__Unsubscribe *wsnt__Unsubscribe, _wsnt__UnsubscribeResponse &wsnt__UnsubscribeResponse);
//gsoap tr2 service method-action: GetVideoEncoderConfigurations http://www.onvif.org/ver20/media/wsdl/GetVideoEncoderConfigurations
int __tr2__GetVideoEncoderConfigurations(_tr2__GetVideoEncoderConfigurations *tr2__GetVideoEncoderConfigurations, _tr2__GetVideoEncoderConfigurationsResponse &tr2__GetVideoEncoderConfigurationsResponse);
//gsoap tr2 service method-action: SetVideoEncoderConfiguration http://www.onvif.org/ver20/media/wsdl/SetVideoEncoderConfiguration
int __tr2__SetVideoEncoderConfiguration(_tr2__SetVideoEncoderConfiguration *tr2__SetVideoEncoderConfiguration, _tr2__SetVideoEncoderConfigurationResponse &tr2__SetVideoEncoderConfigurationResponse);
//gsoap tr2 service method-action: GetVideoEncoderConfigurationOptions http://www.onvif.org/ver20/media/wsdl/GetVideoEncoderConfigurationOptions
int __tr2__GetVideoEncoderConfigurationOptions(_tr2__GetVideoEncoderConfigurationOptions *tr2__GetVideoEncoderConfigurationOptions, _tr2__GetVideoEncoderConfigurationOptionsResponse &tr2__GetVideoEncoderConfigurationOptionsResponse);

//gsoap timg service name: ImagingBinding
//gsoap timg service type: ImagingPort
//gsoap timg service namespace: http://www.onvif.org/ver20/imaging/wsdl
//gsoap timg service transport: http://schemas.xmlsoap.org/soap/http

//gsoap timg service method-action: GetOptions http://www.onvif.org/ver20/imaging/wsdl/GetOptions
int __timg__GetOptions(_timg__GetOptions *timg__GetOptions, _timg__GetOptionsResponse &timg__GetOptionsResponse);
//gsoap timg service method-action: GetImagingSettings http://www.onvif.org/ver20/imaging/wsdl/GetImagingSettings
int __timg__GetImagingSettings(_timg__GetImagingSettings *timg__GetImagingSettings, _timg__GetImagingSettingsResponse &timg__GetImagingSettingsResponse);
//gsoap timg service method-action: SetImagingSettings http://www.onvif.org/ver20/imaging/wsdl/SetImagingSettings
int __timg__SetImagingSettings(_timg__SetImagingSettings *timg__SetImagingSettings, _timg__SetImagingSettingsResponse &timg__SetImagingSettingsResponse);
//gsoap timg service method-action: GetMoveOptions http://www.onvif.org/ver20/imaging/wsdl/GetMoveOptions
int __timg__GetMoveOptions(_timg__GetMoveOptions *timg__GetMoveOptions, _timg__GetMoveOptionsResponse &timg__GetMoveOptionsResponse);

//gsoap tmd service name: DeviceIOBinding
//gsoap tmd service type: DeviceIOPort
//gsoap tmd service namespace: http://www.onvif.org/ver10/deviceIO/wsdl
//gsoap tmd service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tmd service method-action: GetRelayOutputs http://www.onvif.org/ver10/device/wsdl/GetRelayOutputs
int __tmd__GetRelayOutputs(_tds__GetRelayOutputs *tds__GetRelayOutputs, _tds__GetRelayOutputsResponse &tds__GetRelayOutputsResponse);
//gsoap tmd service method-action: SetRelayOutputSettings http://www.onvif.org/ver10/deviceIO/wsdl/SetRelayOutputSettings
int __tmd__SetRelayOutputSettings(_tmd__SetRelayOutputSettings *tmd__SetRelayOutputSettings, _tmd__SetRelayOutputSettingsResponse &tmd__SetRelayOutputSettingsResponse);
//gsoap tmd service method-action: SetRelayOutputState http://www.onvif.org/ver10/device/wsdl/SetRelayOutputState
int __tmd__SetRelayOutputState(_tds__SetRelayOutputState *tds__SetRelayOutputState, _tds__SetRelayOutputStateResponse &tds__SetRelayOutputStateResponse);

#import "onvif_ptz.h"
#import "onvif_recording.h"
#import "onvif_transfer.h"
#import "onvif_audio.h"
#import "onvif_osd.h"
