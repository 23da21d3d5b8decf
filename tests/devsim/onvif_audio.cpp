// Audio encoder of the simulated ONVIF device over media and media2. Sets write every element
// they carry down as notes ("Op/Element") and change the device's audio state.
#include <string>

#include "onvif_device.h"
#include "onvif_service_util.h"
#include "soapH.h"

using devsim::dev_of;
using devsim::OnvifAudioState;
using devsim::OnvifDevice;

namespace devsim {

OnvifAudioState OnvifDevice::audio() const {
  std::lock_guard<std::mutex> lock(mu_);
  return audio_;
}

// Replaces the whole state, so a caller that means to change one field starts from a copy taken
// with audio().
void OnvifDevice::set_audio(const OnvifAudioState &a) {
  std::lock_guard<std::mutex> lock(mu_);
  audio_ = a;
}

}  // namespace devsim

namespace {

// Builds the multicast part that both services return. The address comes from the state; port
// 5006, TTL 4 and no automatic start are fixed. Objects from soap_new_ functions belong to the
// soap context and are freed with it, so nothing here is deleted.
tt__MulticastConfiguration *multicast(struct soap *soap, const OnvifAudioState &a) {
  auto *m = soap_new_tt__MulticastConfiguration(soap);
  m->Address = soap_new_tt__IPAddress(soap);
  m->Address->Type = tt__IPType__IPv4;
  // IPv4Address is an optional element held by pointer, so the string has to be allocated before
  // it can be assigned.
  m->Address->IPv4Address = soap_new_std__string(soap);
  *m->Address->IPv4Address = a.multicast_ip;
  m->Port = 5006;
  m->TTL = 4;
  m->AutoStart = false;
  return m;
}

// Fills a list with multiples of base: n = 3 and base = 8 give 8, 16, 24. With n = 0 the list is
// present but empty.
tt__IntItems *items(struct soap *soap, int n, int base) {
  auto *l = soap_new_tt__IntItems(soap);
  for (int i = 0; i < n; ++i) l->Items.push_back(base * (i + 1));
  return l;
}

// Joins address, port, TTL and start mode into one value; port 5006, TTL 4 and no automatic start
// make it end in ":5006 ttl 4 manual". If the element, its address or the IPv4 text is missing,
// the note says "(absent)".
void note_multicast(OnvifDevice *d, const std::string &op, const tt__MulticastConfiguration *m) {
  d->note(op + "/Multicast", m && m->Address && m->Address->IPv4Address
                                 ? *m->Address->IPv4Address + ":" + std::to_string(m->Port) + " ttl " +
                                       std::to_string(m->TTL) + (m->AutoStart ? " auto" : " manual")
                                 : "(absent)");
}

// Keeps an element that was left out apart from one sent empty.
std::string opt(const std::string *s) { return s ? *s : "(absent)"; }

}  // namespace

int __trt__GetAudioEncoderConfigurationOptions(struct soap *soap, _trt__GetAudioEncoderConfigurationOptions *req,
                                               _trt__GetAudioEncoderConfigurationOptionsResponse &r) {
  DEVSIM_AUTH(soap, "trt:GetAudioEncoderConfigurationOptions");
  OnvifDevice *d = dev_of(soap);
  d->note("trt:GetAudioEncoderConfigurationOptions/ConfigurationToken", opt(req->ConfigurationToken));
  d->note("trt:GetAudioEncoderConfigurationOptions/ProfileToken", opt(req->ProfileToken));
  // One copy taken under the lock serves the whole answer, so a set_audio() in between cannot mix
  // two states.
  const OnvifAudioState a = d->audio();
  r.Options = soap_new_tt__AudioEncoderConfigurationOptions(soap);
  for (int i = 0; i < a.options; ++i) {
    auto *o = soap_new_tt__AudioEncoderConfigurationOption(soap);
    // Cycles through the enum values 0, 1 and 2, so option 4 gets value 1.
    o->Encoding = static_cast<tt__AudioEncoding>(i % 3);
    // The base grows with i, so the options differ: with option_rates = 2, option 0 lists 8 and
    // 16, option 1 lists 9 and 18.
    o->BitrateList = items(soap, a.option_rates, 8 + i);
    o->SampleRateList = items(soap, 3, 8);
    r.Options->Options.push_back(o);
  }
  return SOAP_OK;
}

int __trt__GetAudioEncoderConfiguration(struct soap *soap, _trt__GetAudioEncoderConfiguration *req,
                                        _trt__GetAudioEncoderConfigurationResponse &r) {
  DEVSIM_AUTH(soap, "trt:GetAudioEncoderConfiguration");
  OnvifDevice *d = dev_of(soap);
  d->note("trt:GetAudioEncoderConfiguration/ConfigurationToken", req->ConfigurationToken);
  const OnvifAudioState a = d->audio();
  auto *c = soap_new_tt__AudioEncoderConfiguration(soap);
  // The requested token is echoed, whatever it is, so one state answers for all tokens.
  c->token = req->ConfigurationToken;
  c->Name = "Audio";
  c->UseCount = a.use_count;
  c->Encoding = static_cast<tt__AudioEncoding>(a.encoding);
  c->Bitrate = a.bitrate;
  c->SampleRate = a.sample_rate;
  c->Multicast = multicast(soap, a);
  c->SessionTimeout = a.session_timeout_ms;
  r.Configuration = c;
  return SOAP_OK;
}

int __trt__SetAudioEncoderConfiguration(struct soap *soap, _trt__SetAudioEncoderConfiguration *req,
                                        _trt__SetAudioEncoderConfigurationResponse &) {
  DEVSIM_AUTH(soap, "trt:SetAudioEncoderConfiguration");
  OnvifDevice *d = dev_of(soap);
  const std::string op = "trt:SetAudioEncoderConfiguration";
  // Noted before the check for Configuration, so it is recorded even when the request then ends in
  // a fault.
  d->note(op + "/ForcePersistence", req->ForcePersistence ? "true" : "false");
  const tt__AudioEncoderConfiguration *c = req->Configuration;
  if (!c) return soap_sender_fault(soap, "missing Configuration", nullptr);
  d->note(op + "/Name", c->Name);
  d->note(op + "/token", c->token);
  d->note(op + "/UseCount", std::to_string(c->UseCount));
  d->note(op + "/Encoding", soap_tt__AudioEncoding2s(soap, c->Encoding));
  d->note(op + "/Bitrate", std::to_string(c->Bitrate));
  d->note(op + "/SampleRate", std::to_string(c->SampleRate));
  d->note(op + "/SessionTimeout", std::to_string(c->SessionTimeout));
  note_multicast(d, op, c->Multicast);
  return SOAP_OK;
}

int __tr2__GetAudioEncoderConfigurationOptions(struct soap *soap, _tr2__GetAudioEncoderConfigurationOptions *req,
                                               _tr2__GetAudioEncoderConfigurationOptionsResponse &r) {
  DEVSIM_AUTH(soap, "tr2:GetAudioEncoderConfigurationOptions");
  OnvifDevice *d = dev_of(soap);
  d->note("tr2:GetAudioEncoderConfigurationOptions/ConfigurationToken", opt(req->ConfigurationToken));
  d->note("tr2:GetAudioEncoderConfigurationOptions/ProfileToken", opt(req->ProfileToken));
  const OnvifAudioState a = d->audio();
  // media2 names encodings by string where media uses an enum; the table is indexed by i % 3, so
  // option 3 is "PCMU" again.
  const char *names[] = {"PCMU", "G726", "MP4A-LATM"};
  for (int i = 0; i < a.options; ++i) {
    auto *o = soap_new_tt__AudioEncoder2ConfigurationOptions(soap);
    o->Encoding = names[i % 3];
    o->BitrateList = items(soap, a.option_rates, 8 + i);
    o->SampleRateList = items(soap, 3, 8);
    // Options go straight into the response list, without the wrapper object that the media answer
    // has.
    r.Options.push_back(o);
  }
  return SOAP_OK;
}

int __tr2__GetAudioEncoderConfigurations(struct soap *soap, _tr2__GetAudioEncoderConfigurations *req,
                                         _tr2__GetAudioEncoderConfigurationsResponse &r) {
  DEVSIM_AUTH(soap, "tr2:GetAudioEncoderConfigurations");
  OnvifDevice *d = dev_of(soap);
  d->note("tr2:GetAudioEncoderConfigurations/ConfigurationToken", opt(req->ConfigurationToken));
  d->note("tr2:GetAudioEncoderConfigurations/ProfileToken", opt(req->ProfileToken));
  const OnvifAudioState a = d->audio();
  auto *c = soap_new_tt__AudioEncoder2Configuration(soap);
  // The token is optional here; without one the single configuration is called "AEC_1".
  c->token = req->ConfigurationToken ? *req->ConfigurationToken : "AEC_1";
  c->Name = "Audio";
  c->UseCount = a.use_count;
  // encoding2 is a text field separate from the encoding number that media returns, so both have
  // to be set for the two services to agree.
  c->Encoding = a.encoding2;
  c->Bitrate = a.bitrate;
  c->SampleRate = a.sample_rate;
  c->Multicast = multicast(soap, a);
  r.Configurations.push_back(c);
  return SOAP_OK;
}

// The "tr2:" prefix keeps these notes from overwriting those of the media operation with the same
// name. Encoding is already text here and needs no conversion.
int __tr2__SetAudioEncoderConfiguration(struct soap *soap, _tr2__SetAudioEncoderConfiguration *req,
                                        _tr2__SetAudioEncoderConfigurationResponse &) {
  DEVSIM_AUTH(soap, "tr2:SetAudioEncoderConfiguration");
  OnvifDevice *d = dev_of(soap);
  const std::string op = "tr2:SetAudioEncoderConfiguration";
  const tt__AudioEncoder2Configuration *c = req->Configuration;
  if (!c) return soap_sender_fault(soap, "missing Configuration", nullptr);
  d->note(op + "/Name", c->Name);
  d->note(op + "/token", c->token);
  d->note(op + "/UseCount", std::to_string(c->UseCount));
  d->note(op + "/Encoding", c->Encoding);
  d->note(op + "/Bitrate", std::to_string(c->Bitrate));
  d->note(op + "/SampleRate", std::to_string(c->SampleRate));
  note_multicast(d, op, c->Multicast);
  return SOAP_OK;
}
