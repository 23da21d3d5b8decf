// Recording search, replay and export, and the PTZ home position (imported by onvif.h).

//gsoap tse schema namespace: http://www.onvif.org/ver10/search/wsdl
//gsoap tse schema elementForm: qualified
//gsoap tse schema attributeForm: unqualified

//gsoap trp schema namespace: http://www.onvif.org/ver10/replay/wsdl
//gsoap trp schema elementForm: qualified
//gsoap trp schema attributeForm: unqualified

//gsoap trc schema namespace: http://www.onvif.org/ver10/recording/wsdl
//gsoap trc schema elementForm: qualified
//gsoap trc schema attributeForm: unqualified

enum tt__SearchState { tt__SearchState__Queued, tt__SearchState__Searching, tt__SearchState__Completed, tt__SearchState__Unknown };

class tt__SearchScope {
 public:
  std::vector<tt__ReferenceToken> IncludedRecordings 0;
  std::string *RecordingInformationFilter 0;
  struct soap *soap;
};

// The filter's content is an XPath text, sent as it stands.
class tt__EventFilter {
 public:
  _XML __any;
  struct soap *soap;
};

class tt__RecordingInformation {
 public:
  tt__ReferenceToken RecordingToken 1;
  time_t *EarliestRecording 0;
  time_t *LatestRecording 0;
  std::string Content 1;
  struct soap *soap;
};

class tt__FindRecordingResultList {
 public:
  enum tt__SearchState SearchState 1;
  std::vector<tt__RecordingInformation *> RecordingInformation 0;
  struct soap *soap;
};

class tt__FindEventResult {
 public:
  tt__ReferenceToken RecordingToken 1;
  tt__ReferenceToken TrackToken 1;
  time_t Time 1;
  wsnt__NotificationMessageHolderType *Event 1;
  bool StartStateEvent 1;
  struct soap *soap;
};

class tt__FindEventResultList {
 public:
  enum tt__SearchState SearchState 1;
  std::vector<tt__FindEventResult *> Result 0;
  struct soap *soap;
};

class tt__RecordingSummary {
 public:
  time_t DataFrom 1;
  time_t DataUntil 1;
  int NumberRecordings 1;
  struct soap *soap;
};

class tt__ReplayConfiguration {
 public:
  xsd__duration SessionTimeout 1;
  struct soap *soap;
};

class tt__StorageReferencePath {
 public:
  tt__ReferenceToken StorageToken 1;
  std::string *RelativePath 0;
  struct soap *soap;
};

class _tse__FindRecordings {
 public:
  tt__SearchScope *Scope 1;
  int *MaxMatches 0;
  xsd__duration KeepAliveTime 1;
  struct soap *soap;
};
class _tse__FindRecordingsResponse {
 public:
  tt__ReferenceToken SearchToken 1;
  struct soap *soap;
};

class _tse__GetRecordingSearchResults {
 public:
  tt__ReferenceToken SearchToken 1;
  int *MinResults 0;
  int *MaxResults 0;
  xsd__duration *WaitTime 0;
  struct soap *soap;
};
class _tse__GetRecordingSearchResultsResponse {
 public:
  tt__FindRecordingResultList *ResultList 1;
  struct soap *soap;
};

class _tse__FindEvents {
 public:
  time_t StartPoint 1;
  time_t *EndPoint 0;
  tt__SearchScope *Scope 1;
  tt__EventFilter *SearchFilter 1;
  bool IncludeStartState 1;
  int *MaxMatches 0;
  xsd__duration KeepAliveTime 1;
  struct soap *soap;
};
class _tse__FindEventsResponse {
 public:
  tt__ReferenceToken SearchToken 1;
  struct soap *soap;
};

class _tse__GetEventSearchResults {
 public:
  tt__ReferenceToken SearchToken 1;
  int *MinResults 0;
  int *MaxResults 0;
  xsd__duration *WaitTime 0;
  struct soap *soap;
};
class _tse__GetEventSearchResultsResponse {
 public:
  tt__FindEventResultList *ResultList 1;
  struct soap *soap;
};

class _tse__GetRecordingSummary { public: struct soap *soap; };
class _tse__GetRecordingSummaryResponse {
 public:
  tt__RecordingSummary *Summary 1;
  struct soap *soap;
};

class _tse__GetRecordingInformation {
 public:
  tt__ReferenceToken RecordingToken 1;
  struct soap *soap;
};
class _tse__GetRecordingInformationResponse {
 public:
  tt__RecordingInformation *RecordingInformation 1;
  struct soap *soap;
};

class _trp__GetReplayUri {
 public:
  tt__StreamSetup *StreamSetup 1;
  tt__ReferenceToken RecordingToken 1;
  struct soap *soap;
};
class _trp__GetReplayUriResponse {
 public:
  xsd__anyURI Uri 1;
  struct soap *soap;
};

class _trp__GetReplayConfiguration { public: struct soap *soap; };
class _trp__GetReplayConfigurationResponse {
 public:
  tt__ReplayConfiguration *Configuration 1;
  struct soap *soap;
};

class _trc__ExportRecordedData {
 public:
  time_t StartPoint 1;
  time_t EndPoint 1;
  tt__SearchScope *SearchScope 1;
  std::string FileFormat 1;
  tt__StorageReferencePath *StorageDestination 1;
  struct soap *soap;
};
class _trc__ExportRecordedDataResponse {
 public:
  tt__ReferenceToken OperationToken 1;
  std::vector<std::string> FileNames 0;
  struct soap *soap;
};

class _tptz__SetHomePosition {
 public:
  tt__ReferenceToken ProfileToken 1;
  struct soap *soap;
};
class _tptz__SetHomePositionResponse { public: struct soap *soap; };

//gsoap tse service name: SearchBinding
//gsoap tse service type: SearchPort
//gsoap tse service namespace: http://www.onvif.org/ver10/search/wsdl
//gsoap tse service transport: http://schemas.xmlsoap.org/soap/http

//gsoap trp service name: ReplayBinding
//gsoap trp service type: ReplayPort
//gsoap trp service namespace: http://www.onvif.org/ver10/replay/wsdl
//gsoap trp service transport: http://schemas.xmlsoap.org/soap/http

//gsoap trc service name: RecordingBinding
//gsoap trc service type: RecordingPort
//gsoap trc service namespace: http://www.onvif.org/ver10/recording/wsdl
//gsoap trc service transport: http://schemas.xmlsoap.org/soap/http

//gsoap tse service method-action: FindRecordings http://www.onvif.org/ver10/search/wsdl/FindRecordings
int __tse__FindRecordings(_tse__FindRecordings *tse__FindRecordings, _tse__FindRecordingsResponse &tse__FindRecordingsResponse);
//gsoap tse service method-action: GetRecordingSearchResults http://www.onvif.org/ver10/search/wsdl/GetRecordingSearchResults
int __tse__GetRecordingSearchResults(_tse__GetRecordingSearchResults *tse__GetRecordingSearchResults, _tse__GetRecordingSearchResultsResponse &tse__GetRecordingSearchResultsResponse);
//gsoap tse service method-action: FindEvents http://www.onvif.org/ver10/search/wsdl/FindEvents
int __tse__FindEvents(_tse__FindEvents *tse__FindEvents, _tse__FindEventsResponse &tse__FindEventsResponse);
//gsoap tse service method-action: GetEventSearchResults http://www.onvif.org/ver10/search/wsdl/GetEventSearchResults
int __tse__GetEventSearchResults(_tse__GetEventSearchResults *tse__GetEventSearchResults, _tse__GetEventSearchResultsResponse &tse__GetEventSearchResultsResponse);
//gsoap tse service method-action: GetRecordingSummary http://www.onvif.org/ver10/search/wsdl/GetRecordingSummary
int __tse__GetRecordingSummary(_tse__GetRecordingSummary *tse__GetRecordingSummary, _tse__GetRecordingSummaryResponse &tse__GetRecordingSummaryResponse);
//gsoap tse service method-action: GetRecordingInformation http://www.onvif.org/ver10/search/wsdl/GetRecordingInformation
int __tse__GetRecordingInformation(_tse__GetRecordingInformation *tse__GetRecordingInformation, _tse__GetRecordingInformationResponse &tse__GetRecordingInformationResponse);
//gsoap trp service method-action: GetReplayUri http://www.onvif.org/ver10/replay/wsdl/GetReplayUri
int __trp__GetReplayUri(_trp__GetReplayUri *trp__GetReplayUri, _trp__GetReplayUriResponse &trp__GetReplayUriResponse);
//gsoap trp service method-action: GetReplayConfiguration http://www.onvif.org/ver10/replay/wsdl/GetReplayConfiguration
int __trp__GetReplayConfiguration(_trp__GetReplayConfiguration *trp__GetReplayConfiguration, _trp__GetReplayConfigurationResponse &trp__GetReplayConfigurationResponse);
//gsoap trc service method-action: ExportRecordedData http://www.onvif.org/ver10/recording/wsdl/ExportRecordedData
int __trc__ExportRecordedData(_trc__ExportRecordedData *trc__ExportRecordedData, _trc__ExportRecordedDataResponse &trc__ExportRecordedDataResponse);
//gsoap tptz service method-action: SetHomePosition http://www.onvif.org/ver20/ptz/wsdl/SetHomePosition
int __tptz__SetHomePosition(_tptz__SetHomePosition *tptz__SetHomePosition, _tptz__SetHomePositionResponse &tptz__SetHomePositionResponse);
