// Audio encoder configuration over media and media2 (imported by onvif.h).

class tt__AudioEncoderConfigurationOption {
 public:
  // An enum, so a codec name it does not list fails the whole reply; the media2 options class
  // below takes a plain string instead.
  enum tt__AudioEncoding Encoding 1;
  // The trailing 1 makes the element required: the strict input mode set in creat_soap fails a
  // reply that lacks it, where a 0 would let it pass.
  tt__IntItems *BitrateList 1;
  tt__IntItems *SampleRateList 1;
  // gSOAP points this at the context that manages the instance; it is not part of the XML. Objects
  // parsed from a reply are freed with that context, so copy values out before destroy_soap.
  struct soap *soap;
};

class tt__AudioEncoderConfigurationOptions {
 public:
  // May be empty even in a reply that parsed, so check the size before taking the first entry.
  std::vector<tt__AudioEncoderConfigurationOption *> Options 0;
  struct soap *soap;
};

class tt__AudioEncoder2ConfigurationOptions {
 public:
  // Any text parses here, so a reader has to cope with codec names it does not know.
  std::string Encoding 1;
  tt__IntItems *BitrateList 1;
  tt__IntItems *SampleRateList 1;
  struct soap *soap;
};

class _trt__GetAudioEncoderConfigurationOptions {
 public:
  // A null pointer leaves the element out of the request; a set one must point to storage that
  // lives until the call has returned.
  tt__ReferenceToken *ConfigurationToken 0;
  tt__ReferenceToken *ProfileToken 0;
  struct soap *soap;
};
class _trt__GetAudioEncoderConfigurationOptionsResponse {
 public:
  tt__AudioEncoderConfigurationOptions *Options 1;
  struct soap *soap;
};

class _trt__GetAudioEncoderConfiguration {
 public:
  // Held by value and required, so the element is sent even when the caller never filled in the
  // token.
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _trt__GetAudioEncoderConfigurationResponse {
 public:
  tt__AudioEncoderConfiguration *Configuration 1;
  struct soap *soap;
};

class _trt__SetAudioEncoderConfiguration {
 public:
  tt__AudioEncoderConfiguration *Configuration 1;
  // A plain bool has no unset state, so the request always states a choice. The media2 request has
  // no such field.
  bool ForcePersistence 1;
  struct soap *soap;
};
// Carries no data: success or failure shows only in the return code of the call.
class _trt__SetAudioEncoderConfigurationResponse { public: struct soap *soap; };

class _tr2__GetAudioEncoderConfigurationOptions {
 public:
  tt__ReferenceToken *ConfigurationToken 0;
  tt__ReferenceToken *ProfileToken 0;
  struct soap *soap;
};
class _tr2__GetAudioEncoderConfigurationOptionsResponse {
 public:
  // Media2 repeats the options directly in the reply, without the wrapper object that media uses,
  // so there is no pointer to test, only the size.
  std::vector<tt__AudioEncoder2ConfigurationOptions *> Options 0;
  struct soap *soap;
};

class _tr2__GetAudioEncoderConfigurations {
 public:
  tt__ReferenceToken *ConfigurationToken 0;
  tt__ReferenceToken *ProfileToken 0;
  struct soap *soap;
};
class _tr2__GetAudioEncoderConfigurationsResponse {
 public:
  // A list even when the request named a single configuration, unlike the media reply with its one
  // pointer.
  std::vector<tt__AudioEncoder2Configuration *> Configurations 0;
  struct soap *soap;
};

class _tr2__SetAudioEncoderConfiguration {
 public:
  tt__AudioEncoder2Configuration *Configuration 1;
  struct soap *soap;
};
class _tr2__SetAudioEncoderConfigurationResponse { public: struct soap *soap; };

//gsoap trt service method-action: GetAudioEncoderConfigurationOptions http://www.onvif.org/ver10/media/wsdl/GetAudioEncoderConfigurationOptions
int __trt__GetAudioEncoderConfigurationOptions(_trt__GetAudioEncoderConfigurationOptions *trt__GetAudioEncoderConfigurationOptions, _trt__GetAudioEncoderConfigurationOptionsResponse &trt__GetAudioEncoderConfigurationOptionsResponse);
//gsoap trt service method-action: GetAudioEncoderConfiguration http://www.onvif.org/ver10/media/wsdl/GetAudioEncoderConfiguration
int __trt__GetAudioEncoderConfiguration(_trt__GetAudioEncoderConfiguration *trt__GetAudioEncoderConfiguration, _trt__GetAudioEncoderConfigurationResponse &trt__GetAudioEncoderConfigurationResponse);
//gsoap trt service method-action: SetAudioEncoderConfiguration http://www.onvif.org/ver10/media/wsdl/SetAudioEncoderConfiguration
int __trt__SetAudioEncoderConfiguration(_trt__SetAudioEncoderConfiguration *trt__SetAudioEncoderConfiguration, _trt__SetAudioEncoderConfigurationResponse &trt__SetAudioEncoderConfigurationResponse);
//gsoap tr2 service method-action: GetAudioEncoderConfigurationOptions http://www.onvif.org/ver20/media/wsdl/GetAudioEncoderConfigurationOptions
int __tr2__GetAudioEncoderConfigurationOptions(_tr2__GetAudioEncoderConfigurationOptions *tr2__GetAudioEncoderConfigurationOptions, _tr2__GetAudioEncoderConfigurationOptionsResponse &tr2__GetAudioEncoderConfigurationOptionsResponse);
//gsoap tr2 service method-action: GetAudioEncoderConfigurations http://www.onvif.org/ver20/media/wsdl/GetAudioEncoderConfigurations
int __tr2__GetAudioEncoderConfigurations(_tr2__GetAudioEncoderConfigurations *tr2__GetAudioEncoderConfigurations, _tr2__GetAudioEncoderConfigurationsResponse &tr2__GetAudioEncoderConfigurationsResponse);
//gsoap tr2 service method-action: SetAudioEncoderConfiguration http://www.onvif.org/ver20/media/wsdl/SetAudioEncoderConfiguration
int __tr2__SetAudioEncoderConfiguration(_tr2__SetAudioEncoderConfiguration *tr2__SetAudioEncoderConfiguration, _tr2__SetAudioEncoderConfigurationResponse &tr2__SetAudioEncoderConfigurationResponse);
