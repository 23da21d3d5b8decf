// PTZ, imaging focus moves and analytics rules/modules (imported by onvif.h).

//gsoap tptz schema namespace: http://www.onvif.org/ver20/ptz/wsdl
//gsoap tptz schema elementForm: qualified
//gsoap tptz schema attributeForm: unqualified

//gsoap tan schema namespace: http://www.onvif.org/ver20/analytics/wsdl
//gsoap tan schema elementForm: qualified
//gsoap tan schema attributeForm: unqualified

typedef std::string xsd__QName;

// gSOAP takes the part of an enumerator after the type name and its double underscore as the XML
// text, so tt__PTZPresetTourState__Idle travels as Idle. The names are wire values: renaming one
// breaks the match with the device.
enum tt__PTZPresetTourState { tt__PTZPresetTourState__Idle, tt__PTZPresetTourState__Touring, tt__PTZPresetTourState__Paused, tt__PTZPresetTourState__Extended };
// The commands sent in _tptz__OperatePresetTour, while tt__PTZPresetTourState is what a tour
// reports in its Status. The two lists do not line up, so a value must not be cast from one to the
// other: 1 is Stop here but Touring there.
enum tt__PTZPresetTourOperation { tt__PTZPresetTourOperation__Start, tt__PTZPresetTourOperation__Stop, tt__PTZPresetTourOperation__Pause, tt__PTZPresetTourOperation__Extended };
enum tt__PTZPresetTourDirection { tt__PTZPresetTourDirection__Forward, tt__PTZPresetTourDirection__Backward, tt__PTZPresetTourDirection__Extended };

/******************************************************************************\
 * PTZ
\******************************************************************************/

class tt__Vector2D {
 public:
  // In gSOAP's notation a leading @ makes the member an XML attribute, and the trailing number is
  // its minimum occurrence: 1 for required, 0 for optional. Since x and y are plain floats, they
  // cannot express absence; a vector that is sent carries both, even when one is 0.
  @float x 1;
  @float y 1;
  // Names the coordinate space that gives x and y their meaning and range. As an optional member
  // it is a pointer, and null leaves the attribute out, which puts the choice of the default space
  // on the device.
  @xsd__anyURI *space 0;
  // gSOAP recognises a member of this type, points it at the context that manages the object and
  // never writes it to the XML. Objects allocated through that context are freed with it, so they
  // must not be used after its cleanup.
  struct soap *soap;
};

class tt__Vector1D {
 public:
  @float x 1;
  @xsd__anyURI *space 0;
  struct soap *soap;
};

// A null axis is left out of the message, which is not the same as an axis at 0: a zoom-only
// request leaves PanTilt null instead of pointing it at a vector with x and y set to 0.
class tt__PTZVector {
 public:
  tt__Vector2D *PanTilt 0;
  tt__Vector1D *Zoom 0;
  struct soap *soap;
};

// Has the same shape as tt__PTZVector but holds speeds, not positions. In _tptz__ContinuousMove
// the sign of a component gives the direction; in the other moves it only says how fast to travel.
class tt__PTZSpeed {
 public:
  tt__Vector2D *PanTilt 0;
  tt__Vector1D *Zoom 0;
  struct soap *soap;
};

// All three members are optional, so code that reads a preset list has to test each pointer, token
// included, before following it. The token, not the name, is what GotoPreset and RemovePreset
// take.
class tt__PTZPreset {
 public:
  tt__Name *Name 0;
  tt__PTZVector *PTZPosition 0;
  @tt__ReferenceToken *token 0;
  struct soap *soap;
};

typedef std::string tt__AuxiliaryData;

// Declares only part of what ONVIF defines for a node. With gSOAP's default, non-strict parsing,
// elements that have no member here are skipped and do not fail the reply.
class tt__PTZNode {
 public:
  tt__Name *Name 0;
  int MaximumNumberOfPresets 1;
  bool HomeSupported 1;
  // The command texts the node accepts; one of them is what a caller puts into AuxiliaryData of
  // _tptz__SendAuxiliaryCommand. An empty vector means the node listed none.
  std::vector<tt__AuxiliaryData> AuxiliaryCommands 0;
  @tt__ReferenceToken token 1;
  struct soap *soap;
};

// Pairs a space URI with the limits of each axis. The URI is the value that goes into the space
// attribute of a tt__Vector2D, whose x then has to lie in XRange and y in YRange.
class tt__Space2DDescription {
 public:
  xsd__anyURI URI 1;
  tt__FloatRange *XRange 1;
  tt__FloatRange *YRange 1;
  struct soap *soap;
};

// The one-axis counterpart for zoom: it has no YRange, just as tt__Vector1D has no y.
class tt__Space1DDescription {
 public:
  xsd__anyURI URI 1;
  tt__FloatRange *XRange 1;
  struct soap *soap;
};

class tt__PanTiltLimits {
 public:
  tt__Space2DDescription *Range 1;
  struct soap *soap;
};

class tt__ZoomLimits {
 public:
  tt__Space1DDescription *Range 1;
  struct soap *soap;
};

class tt__PTZConfigurationOptions {
 public:
  @int *PTZRamps 0;
  struct soap *soap;
};

// ONVIF defines these as alternatives: a spot points at a stored preset, at the home position or
// at explicit coordinates. The class does not enforce that, so code that fills it sets one pointer
// and leaves the other two null.
class tt__PTZPresetTourPresetDetail {
 public:
  tt__ReferenceToken *PresetToken 0;
  bool *Home 0;
  tt__PTZVector *PTZPosition 0;
  struct soap *soap;
};

// One stop of a tour: where to go, how fast to get there and how long to stay. Speed and StayTime
// may be null, in which case the device applies its own values.
class tt__PTZPresetTourSpot {
 public:
  tt__PTZPresetTourPresetDetail *PresetDetail 1;
  tt__PTZSpeed *Speed 0;
  xsd__duration *StayTime 0;
  struct soap *soap;
};

class tt__PTZPresetTourStatus {
 public:
  enum tt__PTZPresetTourState State 1;
  tt__PTZPresetTourSpot *CurrentTourSpot 0;
  struct soap *soap;
};

// Every member is optional, so an object with all pointers null is still a valid condition that
// sets no limits. RandomPresetOrder is an attribute, unlike the three elements before it.
class tt__PTZPresetTourStartingCondition {
 public:
  int *RecurringTime 0;
  xsd__duration *RecurringDuration 0;
  enum tt__PTZPresetTourDirection *Direction 0;
  @bool *RandomPresetOrder 0;
  struct soap *soap;
};

// Used in both directions: _tptz__GetPresetToursResponse returns it and _tptz__ModifyPresetTour
// sends it back. Status is marked required, so a tour built from scratch for a modification needs
// one as much as a tour that was read.
class tt__PresetTour {
 public:
  tt__Name *Name 0;
  tt__PTZPresetTourStatus *Status 1;
  bool AutoStart 1;
  tt__PTZPresetTourStartingCondition *StartingCondition 1;
  // The order of the vector is the order of the TourSpot elements in the XML, and so the order of
  // the stops unless random order is asked for.
  std::vector<tt__PTZPresetTourSpot *> TourSpot 0;
  // Identifies the tour that ModifyPresetTour changes. It is optional in this type, so the
  // compiler does not notice when it is left null.
  @tt__ReferenceToken *token 0;
  struct soap *soap;
};

// Starts a movement at a velocity and has no target. It goes on until the timeout runs out, a
// _tptz__Stop arrives or the device reaches its limit.
class _tptz__ContinuousMove {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__PTZSpeed *Velocity 1;
  // Null leaves the element out and the device falls back on its configured default timeout.
  xsd__duration *Timeout 0;
  struct soap *soap;
};
class _tptz__ContinuousMoveResponse { public: struct soap *soap; };

// Translation reuses tt__PTZVector as a displacement from the current position, so 0 on an axis
// means no movement there, not a move to the centre.
class _tptz__RelativeMove {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__PTZVector *Translation 1;
  tt__PTZSpeed *Speed 0;
  struct soap *soap;
};
class _tptz__RelativeMoveResponse { public: struct soap *soap; };

class _tptz__Stop {
 public:
  tt__ReferenceToken ProfileToken 1;
  // A pointer to bool has three states: null sends nothing, true stops the axes and false asks to
  // leave them moving. Under ONVIF a request with neither flag stops pan, tilt and zoom alike.
  bool *PanTilt 0;
  bool *Zoom 0;
  struct soap *soap;
};
class _tptz__StopResponse { public: struct soap *soap; };

class _tptz__GetPresets {
 public:
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _tptz__GetPresetsResponse {
 public:
  std::vector<tt__PTZPreset *> Preset 0;
  struct soap *soap;
};

// Stores the current position of the profile's PTZ unit; the request itself carries no
// coordinates.
class _tptz__SetPreset {
 public:
  tt__ReferenceToken ProfileToken 1;
  std::string *PresetName 0;
  // Null asks for a new preset, while an existing token overwrites that preset. The response
  // returns the token in both cases, and it is the one to keep for GotoPreset.
  tt__ReferenceToken *PresetToken 0;
  struct soap *soap;
};
class _tptz__SetPresetResponse {
 public:
  tt__ReferenceToken PresetToken 1;
  struct soap *soap;
};

class _tptz__RemovePreset {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__ReferenceToken PresetToken 1;
  struct soap *soap;
};
class _tptz__RemovePresetResponse { public: struct soap *soap; };

class _tptz__GotoPreset {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__ReferenceToken PresetToken 1;
  tt__PTZSpeed *Speed 0;
  struct soap *soap;
};
class _tptz__GotoPresetResponse { public: struct soap *soap; };

class _tptz__GetNodes { public: struct soap *soap; };
class _tptz__GetNodesResponse {
 public:
  std::vector<tt__PTZNode *> PTZNode 0;
  struct soap *soap;
};

// Carries a single command text, which should be one the node offers in AuxiliaryCommands. The
// answer is free text from the device, not a status code.
class _tptz__SendAuxiliaryCommand {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__AuxiliaryData AuxiliaryData 1;
  struct soap *soap;
};
class _tptz__SendAuxiliaryCommandResponse {
 public:
  tt__AuxiliaryData AuxiliaryResponse 1;
  struct soap *soap;
};

class _tptz__GetConfiguration {
 public:
  tt__ReferenceToken PTZConfigurationToken 1;
  struct soap *soap;
};
class _tptz__GetConfigurationResponse {
 public:
  tt__PTZConfiguration *PTZConfiguration 1;
  struct soap *soap;
};

class _tptz__GetConfigurationOptions {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _tptz__GetConfigurationOptionsResponse {
 public:
  tt__PTZConfigurationOptions *PTZConfigurationOptions 1;
  struct soap *soap;
};

// Sends a whole tt__PTZConfiguration, not a set of changes. The usual sequence is to read it with
// _tptz__GetConfiguration, alter the fields in question and send that same object, so that the
// other settings keep their values.
class _tptz__SetConfiguration {
 public:
  tt__PTZConfiguration *PTZConfiguration 1;
  bool ForcePersistence 1;
  struct soap *soap;
};
class _tptz__SetConfigurationResponse { public: struct soap *soap; };

// Takes no position, since the device stores it; _tptz__SetHomePosition in onvif_recording.h is
// the request that records it.
class _tptz__GotoHomePosition {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__PTZSpeed *Speed 0;
  struct soap *soap;
};
class _tptz__GotoHomePositionResponse { public: struct soap *soap; };

class _tptz__GetPresetTours {
 public:
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _tptz__GetPresetToursResponse {
 public:
  std::vector<tt__PresetTour *> PresetTour 0;
  struct soap *soap;
};

class _tptz__ModifyPresetTour {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__PresetTour *PresetTour 1;
  struct soap *soap;
};
class _tptz__ModifyPresetTourResponse { public: struct soap *soap; };

// Creates a tour without any content and returns only its token. The spots are filled in by a
// following ModifyPresetTour with that token, and OperatePresetTour can then start it.
class _tptz__CreatePresetTour {
 public:
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _tptz__CreatePresetTourResponse {
 public:
  tt__ReferenceToken PresetTourToken 1;
  struct soap *soap;
};

class _tptz__OperatePresetTour {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__ReferenceToken PresetTourToken 1;
  enum tt__PTZPresetTourOperation Operation 1;
  struct soap *soap;
};
class _tptz__OperatePresetTourResponse { public: struct soap *soap; };

class _tptz__RemovePresetTour {
 public:
  tt__ReferenceToken ProfileToken 1;
  tt__ReferenceToken PresetTourToken 1;
  struct soap *soap;
};
class _tptz__RemovePresetTourResponse { public: struct soap *soap; };

/******************************************************************************\
 * Imaging focus moves
\******************************************************************************/

class tt__ContinuousFocus {
 public:
  // Signed: the sign selects the direction of the focus movement and the size its speed.
  float Speed 1;
  struct soap *soap;
};

// Only the continuous form of a focus move is declared, so a movement started through it needs
// _timg__Stop to end it.
class tt__FocusMove {
 public:
  tt__ContinuousFocus *Continuous 0;
  struct soap *soap;
};

// Addressed by a video source token, not by the profile token that the PTZ requests take; the two
// are not interchangeable.
class _timg__Move {
 public:
  tt__ReferenceToken VideoSourceToken 1;
  tt__FocusMove *Focus 1;
  struct soap *soap;
};
class _timg__MoveResponse { public: struct soap *soap; };

class _timg__Stop {
 public:
  tt__ReferenceToken VideoSourceToken 1;
  struct soap *soap;
};
class _timg__StopResponse { public: struct soap *soap; };

/******************************************************************************\
 * Analytics rules and modules
\******************************************************************************/

class _tt__ItemList_SimpleItem {
 public:
  // Both parts are attributes and Value is plain text whatever the parameter's type is, so numbers
  // and booleans have to be converted by the code that reads or writes them.
  @std::string Name 1;
  @std::string Value 1;
  struct soap *soap;
};

class _tt__ItemList_ElementItem {
 public:
  // The item's content as a tree: its namespaces are kept, so it goes back to a device with
  // every prefix it uses bound, whatever prefixes the device chose.
  xsd__anyType *__any 0;
  @std::string Name 1;
  struct soap *soap;
};

// Simple and structured parameters sit in separate vectors held by value. The relative order of a
// SimpleItem and an ElementItem is therefore not kept; items are looked up by Name.
class tt__ItemList {
 public:
  std::vector<_tt__ItemList_SimpleItem> SimpleItem 0;
  std::vector<_tt__ItemList_ElementItem> ElementItem 0;
  struct soap *soap;
};

// Serves rules and analytics modules alike. Name tells instances apart, while Type says which kind
// of rule or module the parameters belong to.
class tt__Config {
 public:
  tt__ItemList *Parameters 1;
  @std::string Name 1;
  // A qualified name, so its prefix only has meaning together with a namespace binding. gSOAP
  // treats xsd__QName specially and translates the prefix; a comparison with a literal prefix from
  // some device's XML is unreliable.
  @xsd__QName Type 1;
  struct soap *soap;
};

class _tt__ConfigDescription_Messages {
 public:
  std::string *ParentTopic 0;
  struct soap *soap;
};

// Describes a kind of rule the device offers, not a configured one; Name here corresponds to the
// Type of a tt__Config. Each entry of Messages may name the topic its events appear under.
class tt__ConfigDescription {
 public:
  std::vector<_tt__ConfigDescription_Messages *> Messages 0;
  @std::string Name 1;
  struct soap *soap;
};

class tt__SupportedRules {
 public:
  std::vector<tt__ConfigDescription *> RuleDescription 0;
  struct soap *soap;
};

class _tan__GetSupportedRules {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _tan__GetSupportedRulesResponse {
 public:
  tt__SupportedRules *SupportedRules 1;
  struct soap *soap;
};

class _tan__GetRules {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _tan__GetRulesResponse {
 public:
  std::vector<tt__Config *> Rule 0;
  struct soap *soap;
};

// Takes the same tt__Config objects that _tan__GetRulesResponse returns, so a rule can be read,
// altered and sent back. They belong to the gSOAP context that read them, which has to stay alive
// until this call is done.
class _tan__ModifyRules {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  // The minimum of 1 means at least one rule: an empty vector does not make a valid request.
  std::vector<tt__Config *> Rule 1;
  struct soap *soap;
};
class _tan__ModifyRulesResponse { public: struct soap *soap; };

class _tan__GetAnalyticsModules {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  struct soap *soap;
};
class _tan__GetAnalyticsModulesResponse {
 public:
  std::vector<tt__Config *> AnalyticsModule 0;
  struct soap *soap;
};

// Follows the same read, alter and send back pattern as _tan__ModifyRules, with modules in place
// of rules.
class _tan__ModifyAnalyticsModules {
 public:
  tt__ReferenceToken ConfigurationToken 1;
  std::vector<tt__Config *> AnalyticsModule 1;
  struct soap *soap;
};
class _tan__ModifyAnalyticsModulesResponse { public: struct soap *soap; };

/******************************************************************************\
 * Services
\******************************************************************************/

//gsoap tptz service name: PTZBinding
//gsoap tptz service type: PTZ
//gsoap tptz service namespace: http://www.onvif.org/ver20/ptz/wsdl
//gsoap tptz service transport: http://schemas.xmlsoap.org/soap/http
//gsoap tptz service method-action: ContinuousMove http://www.onvif.org/ver20/ptz/wsdl/ContinuousMove
int __tptz__ContinuousMove(_tptz__ContinuousMove *tptz__ContinuousMove, _tptz__ContinuousMoveResponse &tptz__ContinuousMoveResponse);
//gsoap tptz service method-action: RelativeMove http://www.onvif.org/ver20/ptz/wsdl/RelativeMove
int __tptz__RelativeMove(_tptz__RelativeMove *tptz__RelativeMove, _tptz__RelativeMoveResponse &tptz__RelativeMoveResponse);
//gsoap tptz service method-action: Stop http://www.onvif.org/ver20/ptz/wsdl/Stop
int __tptz__Stop(_tptz__Stop *tptz__Stop, _tptz__StopResponse &tptz__StopResponse);
//gsoap tptz service method-action: GetPresets http://www.onvif.org/ver20/ptz/wsdl/GetPresets
int __tptz__GetPresets(_tptz__GetPresets *tptz__GetPresets, _tptz__GetPresetsResponse &tptz__GetPresetsResponse);
//gsoap tptz service method-action: SetPreset http://www.onvif.org/ver20/ptz/wsdl/SetPreset
int __tptz__SetPreset(_tptz__SetPreset *tptz__SetPreset, _tptz__SetPresetResponse &tptz__SetPresetResponse);
//gsoap tptz service method-action: RemovePreset http://www.onvif.org/ver20/ptz/wsdl/RemovePreset
int __tptz__RemovePreset(_tptz__RemovePreset *tptz__RemovePreset, _tptz__RemovePresetResponse &tptz__RemovePresetResponse);
//gsoap tptz service method-action: GotoPreset http://www.onvif.org/ver20/ptz/wsdl/GotoPreset
int __tptz__GotoPreset(_tptz__GotoPreset *tptz__GotoPreset, _tptz__GotoPresetResponse &tptz__GotoPresetResponse);
//gsoap tptz service method-action: GetNodes http://www.onvif.org/ver20/ptz/wsdl/GetNodes
int __tptz__GetNodes(_tptz__GetNodes *tptz__GetNodes, _tptz__GetNodesResponse &tptz__GetNodesResponse);
//gsoap tptz service method-action: SendAuxiliaryCommand http://www.onvif.org/ver20/ptz/wsdl/SendAuxiliaryCommand
int __tptz__SendAuxiliaryCommand(_tptz__SendAuxiliaryCommand *tptz__SendAuxiliaryCommand, _tptz__SendAuxiliaryCommandResponse &tptz__SendAuxiliaryCommandResponse);
//gsoap tptz service method-action: GetConfiguration http://www.onvif.org/ver20/ptz/wsdl/GetConfiguration
int __tptz__GetConfiguration(_tptz__GetConfiguration *tptz__GetConfiguration, _tptz__GetConfigurationResponse &tptz__GetConfigurationResponse);
//gsoap tptz service method-action: GetConfigurationOptions http://www.onvif.org/ver20/ptz/wsdl/GetConfigurationOptions
int __tptz__GetConfigurationOptions(_tptz__GetConfigurationOptions *tptz__GetConfigurationOptions, _tptz__GetConfigurationOptionsResponse &tptz__GetConfigurationOptionsResponse);
//gsoap tptz service method-action: SetConfiguration http://www.onvif.org/ver20/ptz/wsdl/SetConfiguration
int __tptz__SetConfiguration(_tptz__SetConfiguration *tptz__SetConfiguration, _tptz__SetConfigurationResponse &tptz__SetConfigurationResponse);
//gsoap tptz service method-action: GotoHomePosition http://www.onvif.org/ver20/ptz/wsdl/GotoHomePosition
int __tptz__GotoHomePosition(_tptz__GotoHomePosition *tptz__GotoHomePosition, _tptz__GotoHomePositionResponse &tptz__GotoHomePositionResponse);
//gsoap tptz service method-action: GetPresetTours http://www.onvif.org/ver20/ptz/wsdl/GetPresetTours
int __tptz__GetPresetTours(_tptz__GetPresetTours *tptz__GetPresetTours, _tptz__GetPresetToursResponse &tptz__GetPresetToursResponse);
//gsoap tptz service method-action: ModifyPresetTour http://www.onvif.org/ver20/ptz/wsdl/ModifyPresetTour
int __tptz__ModifyPresetTour(_tptz__ModifyPresetTour *tptz__ModifyPresetTour, _tptz__ModifyPresetTourResponse &tptz__ModifyPresetTourResponse);
//gsoap tptz service method-action: CreatePresetTour http://www.onvif.org/ver20/ptz/wsdl/CreatePresetTour
int __tptz__CreatePresetTour(_tptz__CreatePresetTour *tptz__CreatePresetTour, _tptz__CreatePresetTourResponse &tptz__CreatePresetTourResponse);
//gsoap tptz service method-action: OperatePresetTour http://www.onvif.org/ver20/ptz/wsdl/OperatePresetTour
int __tptz__OperatePresetTour(_tptz__OperatePresetTour *tptz__OperatePresetTour, _tptz__OperatePresetTourResponse &tptz__OperatePresetTourResponse);
//gsoap tptz service method-action: RemovePresetTour http://www.onvif.org/ver20/ptz/wsdl/RemovePresetTour
int __tptz__RemovePresetTour(_tptz__RemovePresetTour *tptz__RemovePresetTour, _tptz__RemovePresetTourResponse &tptz__RemovePresetTourResponse);
//gsoap timg service method-action: Move http://www.onvif.org/ver20/imaging/wsdl/Move
int __timg__Move(_timg__Move *timg__Move, _timg__MoveResponse &timg__MoveResponse);
//gsoap timg service method-action: Stop http://www.onvif.org/ver20/imaging/wsdl/Stop
int __timg__Stop(_timg__Stop *timg__Stop, _timg__StopResponse &timg__StopResponse);

//gsoap tan service name: RuleEngineBinding
//gsoap tan service type: RuleEnginePort
//gsoap tan service namespace: http://www.onvif.org/ver20/analytics/wsdl
//gsoap tan service transport: http://schemas.xmlsoap.org/soap/http
//gsoap tan service method-action: GetSupportedRules http://www.onvif.org/ver20/analytics/wsdl/GetSupportedRules
int __tan__GetSupportedRules(_tan__GetSupportedRules *tan__GetSupportedRules, _tan__GetSupportedRulesResponse &tan__GetSupportedRulesResponse);
//gsoap tan service method-action: GetRules http://www.onvif.org/ver20/analytics/wsdl/GetRules
int __tan__GetRules(_tan__GetRules *tan__GetRules, _tan__GetRulesResponse &tan__GetRulesResponse);
//gsoap tan service method-action: ModifyRules http://www.onvif.org/ver20/analytics/wsdl/ModifyRules
int __tan__ModifyRules(_tan__ModifyRules *tan__ModifyRules, _tan__ModifyRulesResponse &tan__ModifyRulesResponse);
//gsoap tan service method-action: GetAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/GetAnalyticsModules
int __tan__GetAnalyticsModules(_tan__GetAnalyticsModules *tan__GetAnalyticsModules, _tan__GetAnalyticsModulesResponse &tan__GetAnalyticsModulesResponse);
//gsoap tan service method-action: ModifyAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/ModifyAnalyticsModules
int __tan__ModifyAnalyticsModules(_tan__ModifyAnalyticsModules *tan__ModifyAnalyticsModules, _tan__ModifyAnalyticsModulesResponse &tan__ModifyAnalyticsModulesResponse);
