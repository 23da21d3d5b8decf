// On-screen displays over media and privacy masks over media2 (imported by onvif.h).

enum tt__OSDType { tt__OSDType__Text, tt__OSDType__Image, tt__OSDType__Extended };

// The @ marks an XML attribute, so the three components and the colourspace sit on the element's
// own tag, not in child elements.
class tt__Color {
 public:
  @float X 1;
  @float Y 1;
  @float Z 1;
  // Null when the attribute is absent; nothing in this object then tells which space X, Y and Z
  // belong to.
  @xsd__anyURI *Colorspace 0;
  struct soap *soap;
};

class tt__OSDColor {
 public:
  tt__Color *Color 1;
  // A pointer keeps "not given" apart from a real 0, so test it before reading the value.
  @int *Transparent 0;
  struct soap *soap;
};

class tt__Vector {
 public:
  // Each coordinate can be missing on its own, and a missing one is null, not 0; check both before
  // using the point.
  @float *x 0;
  @float *y 0;
  struct soap *soap;
};

class tt__OSDPosConfiguration {
 public:
  // Kept as text, so position kinds that are not known here still parse.
  std::string Type 1;
  // Null where the reply gives no coordinates, so Type has to be looked at first.
  tt__Vector *Pos 0;
  struct soap *soap;
};

class tt__OSDTextConfiguration {
 public:
  // Says which of the optional fields below matter; those the device leaves out stay null, and
  // those left null are not sent.
  std::string Type 1;
  std::string *DateFormat 0;
  std::string *TimeFormat 0;
  int *FontSize 0;
  tt__OSDColor *FontColor 0;
  tt__OSDColor *BackgroundColor 0;
  std::string *PlainText 0;
  struct soap *soap;
};

class tt__OSDConfiguration {
 public:
  tt__ReferenceToken VideoSourceConfigurationToken 1;
  // Unlike the string types around it, this is an enum: a value outside tt__OSDType fails the
  // whole reply.
  enum tt__OSDType Type 1;
  tt__OSDPosConfiguration *Position 1;
  // The only content declared here. For a display without text it is null, and an image element is
  // skipped by the fignore handler from creat_soap, so it is not carried along if the object is
  // sent back.
  tt__OSDTextConfiguration *TextString 0;
  // A required attribute: a display that comes without its token is refused by the strict input
  // mode.
  @tt__ReferenceToken token 1;
  struct soap *soap;
};

class tt__MaximumNumberOfOSDs {
 public:
  @int Total 1;
  struct soap *soap;
};

class tt__ColorspaceRange {
 public:
  tt__FloatRange *X 0;
  tt__FloatRange *Y 0;
  tt__FloatRange *Z 0;
  // Required, while each range above may be null: a device can name a colourspace without giving
  // limits for all components.
  xsd__anyURI Colorspace 1;
  struct soap *soap;
};

class tt__ColorOptions {
 public:
  // Single colours and ranges are separate lists and either may be empty, so a reader has to look
  // at both.
  std::vector<tt__Color *> ColorList 0;
  std::vector<tt__ColorspaceRange *> ColorspaceRange 0;
  struct soap *soap;
};

class tt__OSDColorOptions {
 public:
  tt__ColorOptions *Color 0;
  tt__IntRange *Transparent 0;
  struct soap *soap;
};

class tt__OSDTextOptions {
 public:
  std::vector<std::string> Type 0;
  // Null when the device states no limits for the font size.
  tt__IntRange *FontSizeRange 0;
  std::vector<std::string> DateFormat 0;
  std::vector<std::string> TimeFormat 0;
  tt__OSDColorOptions *FontColor 0;
  tt__OSDColorOptions *BackgroundColor 0;
  struct soap *soap;
};

class tt__OSDConfigurationOptions {
 public:
  tt__MaximumNumberOfOSDs *MaximumNumberOfOSDs 1;
  // One unlisted value in this list fails the whole options reply, while the position names below
  // are free text.
  std::vector<enum tt__OSDType> Type 0;
  std::vector<std::string> PositionOption 0;
  tt__OSDTextOptions *TextOption 0;
  struct soap *soap;
};

class tt__Polygon {
 public:
  // The points are kept in document order, which defines the outline; reordering them changes the
  // shape.
  std::vector<tt__Vector *> Point 0;
  struct soap *soap;
};

class tr2__Mask {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  tt__Polygon *Polygon 1;
  std::string Type 1;
  // Optional here, although the mask options must include their colour element.
  tt__Color *Color 0;
  bool Enabled 1;
  // Marked 0, unlike the token of an OSD: a mask without one still parses and leaves this string
  // empty.
  @tt__ReferenceToken token 0;
  struct soap *soap;
};

class tr2__MaskOptions {
 public:
  int MaxMasks 1;
  int MaxPoints 1;
  // A vector marked 1 needs at least one entry, otherwise the strict input mode refuses the reply.
  std::vector<std::string> Types 1;
  tt__ColorOptions *Color 1;
  // Three states: null for not stated, otherwise true or false. Testing only the pointer would
  // read a stated false as a yes.
  @bool *RectangleOnly 0;
  @bool *SingleColorOnly 0;
  struct soap *soap;
};

class _trt__GetOSDOptions {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _trt__GetOSDOptionsResponse {
 public:
  tt__OSDConfigurationOptions *OSDOptions 1;
  struct soap *soap;
};

class _trt__GetOSD {
 public:
  tt__ReferenceToken OSDToken 1;
  struct soap *soap;
};
class _trt__GetOSDResponse {
 public:
  tt__OSDConfiguration *OSD 1;
  struct soap *soap;
};

class _trt__GetOSDs {
 public:
  // Left null, the request names no configuration and so carries no filter.
  tt__ReferenceToken *ConfigurationToken 0;
  struct soap *soap;
};
class _trt__GetOSDsResponse {
 public:
  std::vector<tt__OSDConfiguration *> OSDs 0;
  struct soap *soap;
};

class _trt__SetOSD {
 public:
  // There is no separate token argument: the display to change is named by the token attribute
  // inside this object.
  tt__OSDConfiguration *OSD 1;
  struct soap *soap;
};
class _trt__SetOSDResponse { public: struct soap *soap; };

class _trt__CreateOSD {
 public:
  tt__OSDConfiguration *OSD 1;
  struct soap *soap;
};
class _trt__CreateOSDResponse {
 public:
  // The token to use for later GetOSD, SetOSD and DeleteOSD calls on the new display.
  tt__ReferenceToken OSDToken 1;
  struct soap *soap;
};

class _trt__DeleteOSD {
 public:
  tt__ReferenceToken OSDToken 1;
  struct soap *soap;
};
class _trt__DeleteOSDResponse { public: struct soap *soap; };

class _tr2__GetMaskOptions {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _tr2__GetMaskOptionsResponse {
 public:
  tr2__MaskOptions *Options 1;
  struct soap *soap;
};

class _tr2__GetMasks {
 public:
  // Two independent filters, one by mask and one by configuration; each is sent only if set.
  tt__ReferenceToken *Token 0;
  tt__ReferenceToken *ConfigurationToken 0;
  struct soap *soap;
};
class _tr2__GetMasksResponse {
 public:
  std::vector<tr2__Mask *> Masks 0;
  struct soap *soap;
};

class _tr2__CreateMask {
 public:
  tr2__Mask *Mask 1;
  struct soap *soap;
};
class _tr2__CreateMaskResponse {
 public:
  // Returned by value and required, so a reply that parsed does contain the element.
  tt__ReferenceToken Token 1;
  struct soap *soap;
};

class _tr2__SetMask {
 public:
  // The mask's own token attribute says which mask is meant; being optional, its absence does not
  // show up as a parse error.
  tr2__Mask *Mask 1;
  struct soap *soap;
};
class _tr2__SetMaskResponse { public: struct soap *soap; };

class _tr2__DeleteMask {
 public:
  tt__ReferenceToken Token 1;
  struct soap *soap;
};
// Nothing to read back; the return code of the call is the only result.
class _tr2__DeleteMaskResponse { public: struct soap *soap; };

//gsoap trt service method-action: GetOSDOptions http://www.onvif.org/ver10/media/wsdl/GetOSDOptions
int __trt__GetOSDOptions(_trt__GetOSDOptions *trt__GetOSDOptions, _trt__GetOSDOptionsResponse &trt__GetOSDOptionsResponse);
//gsoap trt service method-action: GetOSD http://www.onvif.org/ver10/media/wsdl/GetOSD
int __trt__GetOSD(_trt__GetOSD *trt__GetOSD, _trt__GetOSDResponse &trt__GetOSDResponse);
//gsoap trt service method-action: GetOSDs http://www.onvif.org/ver10/media/wsdl/GetOSDs
int __trt__GetOSDs(_trt__GetOSDs *trt__GetOSDs, _trt__GetOSDsResponse &trt__GetOSDsResponse);
//gsoap trt service method-action: SetOSD http://www.onvif.org/ver10/media/wsdl/SetOSD
int __trt__SetOSD(_trt__SetOSD *trt__SetOSD, _trt__SetOSDResponse &trt__SetOSDResponse);
//gsoap trt service method-action: CreateOSD http://www.onvif.org/ver10/media/wsdl/CreateOSD
int __trt__CreateOSD(_trt__CreateOSD *trt__CreateOSD, _trt__CreateOSDResponse &trt__CreateOSDResponse);
//gsoap trt service method-action: DeleteOSD http://www.onvif.org/ver10/media/wsdl/DeleteOSD
int __trt__DeleteOSD(_trt__DeleteOSD *trt__DeleteOSD, _trt__DeleteOSDResponse &trt__DeleteOSDResponse);
//gsoap tr2 service method-action: GetMaskOptions http://www.onvif.org/ver20/media/wsdl/GetMaskOptions
int __tr2__GetMaskOptions(_tr2__GetMaskOptions *tr2__GetMaskOptions, _tr2__GetMaskOptionsResponse &tr2__GetMaskOptionsResponse);
//gsoap tr2 service method-action: GetMasks http://www.onvif.org/ver20/media/wsdl/GetMasks
int __tr2__GetMasks(_tr2__GetMasks *tr2__GetMasks, _tr2__GetMasksResponse &tr2__GetMasksResponse);
//gsoap tr2 service method-action: CreateMask http://www.onvif.org/ver20/media/wsdl/CreateMask
int __tr2__CreateMask(_tr2__CreateMask *tr2__CreateMask, _tr2__CreateMaskResponse &tr2__CreateMaskResponse);
//gsoap tr2 service method-action: SetMask http://www.onvif.org/ver20/media/wsdl/SetMask
int __tr2__SetMask(_tr2__SetMask *tr2__SetMask, _tr2__SetMaskResponse &tr2__SetMaskResponse);
//gsoap tr2 service method-action: DeleteMask http://www.onvif.org/ver20/media/wsdl/DeleteMask
int __tr2__DeleteMask(_tr2__DeleteMask *tr2__DeleteMask, _tr2__DeleteMaskResponse &tr2__DeleteMaskResponse);
