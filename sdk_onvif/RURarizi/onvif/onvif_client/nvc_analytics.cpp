// Motion detection and tamper ("cover") settings over the analytics service: rules of the video
// analytics configuration and the modules behind them. Rules and modules are found by substring
// tests on their names and types, and their XML items are read with fixed patterns.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "nvc_internal.h"

namespace {

// A list longer than kMaxItems is skipped whole, while one longer than kMaxModuleItems is read up
// to that limit.
constexpr size_t kMaxItems = 1023;
constexpr size_t kMaxModuleItems = 4095;

const char *find_nocase(const char *hay, const char *needle) {
  if (!hay || !needle) return nullptr;
  const size_t n = strlen(needle);
  for (const char *p = hay; *p; ++p)
    if (strncasecmp(p, needle, n) == 0) return p;
  return nullptr;
}

bool has(const std::string &text, const char *word) { return find_nocase(text.c_str(), word) != nullptr; }

// Has to pass before an AnalyticsCall is built or vac_token is called: the first reads
// capa->analytics and the second profile_tn[0], both without a check of their own.
bool analytics_ready(NVC_Dev_s *dev, const char *func) {
  const bool ok = dev->profile_tn && dev->capa && dev->capa->analytics && strnlen(dev->capa->analytics->XAddr, 256) >= 2;
  if (!ok) printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
  return ok;
}

// Up to four polygon points of an item's content.
void read_points(const char *content, NVC_Point_s (&pts)[4]) {
  const char *at = find_nocase(content, "Point x=");
  for (int i = 0; at && i < 4; ++i) {
    float x, y;
    // Expects x before y, in double quotes: Point x="0.5" y="-1" gives {0.5, -1}. At the first
    // point that does not fit the reading ends, and the remaining entries of pts keep their
    // earlier values.
    if (sscanf(at, "Point x=\"%f\" y=\"%f\"", &x, &y) != 2) return;
    pts[i] = {x, y};
    // Five characters on is still inside the "Point x=" just matched, so the search cannot find
    // the same point again and goes on to the next one.
    at = strlen(at) > 5 ? find_nocase(at + 5, "Point x=") : nullptr;
  }
}

// An element item's content as XML text, for the pattern reads; empty without content. Written
// by a context of its own: the reply's context would put its HTTP head first.
std::string item_text(const _tt__ItemList_ElementItem &it) {
  if (!it.__any) return {};
  struct soap *t = soap_new1(SOAP_XML_TREE | SOAP_C_UTFSTRING);
  if (!t) return {};
  std::ostringstream os;
  t->os = &os;
  // A failed write may have left part of the text in the stream. It is cleared, so callers see
  // either the whole content or an empty string.
  if (soap_begin_send(t) || soap_out_xsd__anyType(t, nullptr, 0, it.__any, nullptr) || soap_end_send(t)) os.str("");
  // os is a local of this function, so the context must let go of it before being cleaned up.
  t->os = nullptr;
  soap_end(t);
  soap_free(t);
  return os.str();
}

constexpr char kNsSchema[] = "http://www.onvif.org/ver10/schema";

// The tamper rule's field: the four points as a polygon, in the schema's namespace.
xsd__anyType *polygon_configuration(struct soap *w, const NVC_Point_s (&q)[4]) {
  // The tree is allocated in w and lives as long as that context, so nothing here is freed by
  // hand. A null return means an allocation failed.
  xsd__anyType *config = soap_elt_new(w, kNsSchema, "tt:PolygonConfiguration");
  xsd__anyType *polygon = soap_elt_new(w, kNsSchema, "tt:Polygon");
  if (!config || !polygon) return nullptr;
  for (const NVC_Point_s &p : q) {
    xsd__anyType *point = soap_elt_new(w, kNsSchema, "tt:Point");
    soap_dom_attribute *x = soap_att_new(w, nullptr, "x"), *y = soap_att_new(w, nullptr, "y");
    if (!point || !x || !y) return nullptr;
    char v[64];
    snprintf(v, sizeof v, "%f", p.x);
    soap_att_text(x, v);
    snprintf(v, sizeof v, "%f", p.y);
    soap_att_text(y, v);
    soap_add_att(point, x);
    soap_add_att(point, y);
    soap_add_elt(polygon, point);
  }
  soap_add_elt(config, polygon);
  return config;
}

// One call of the frame against the analytics address.
class AnalyticsCall : public nvc::ServiceCall {
 public:
  // Needs analytics_ready to have passed, since the address is read through capa and analytics at
  // once.
  explicit AnalyticsCall(NVC_Dev_s *dev) : ServiceCall(dev, dev->capa->analytics->XAddr) {}
};

std::string vac_token(const NVC_Dev_s *dev) {
  // strnlen bounds the copy for a token that fills its 64 bytes without a terminator. The first
  // profile's configuration is the one these calls work on.
  return std::string(dev->profile_tn[0].vac_token, strnlen(dev->profile_tn[0].vac_token, 64));
}

// The pointers inside rsp refer to memory of c's context, so c must outlive every use of the
// reply. The same holds for get_modules.
int get_rules(AnalyticsCall &c, NVC_Dev_s *dev, const char *func, _tan__GetRulesResponse &rsp) {
  _tan__GetRules req;
  req.ConfigurationToken = vac_token(dev);
  return c.run(func, [&](struct soap *x, const char *ep) { soap_call___tan__GetRules(x, ep, nullptr, &req, rsp); });
}

int get_modules(AnalyticsCall &c, NVC_Dev_s *dev, const char *func, _tan__GetAnalyticsModulesResponse &rsp) {
  _tan__GetAnalyticsModules req;
  req.ConfigurationToken = vac_token(dev);
  return c.run(func, [&](struct soap *x, const char *ep) { soap_call___tan__GetAnalyticsModules(x, ep, nullptr, &req, rsp); });
}

void read_active_cells(struct soap *soap, const std::string &value, uint8_t (&cells)[256]) {
  // The value is base64 around PackBits data, which unpacks to a grid of one bit per cell. 340
  // base64 characters decode to 340 / 4 * 3 = 255 bytes, exactly the size of packed.
  unsigned char packed[255];
  int n = 0;
  unsigned char grid[256] = {0};
  // A value longer than the packed buffer is refused rather than cut into another grid.
  if (value.size() <= 340 && soap_base642s(soap, value.c_str(), reinterpret_cast<char *>(packed), sizeof packed, &n) &&
      n >= 1 && n <= 255) {
    if (tiff6_unPackBits(packed, n, grid, sizeof grid) < 0) memset(grid, 0, sizeof grid);
  }
  // Copied in each case: a value that is too long or does not decode leaves an all-zero grid, not
  // the caller's earlier cells.
  memcpy(cells, grid, sizeof grid);
}

// The ActiveCells value of a grid of columns x rows: empty when the grid does not fit.
std::string encode_cells(struct soap *soap, const t_Motion_alarm_s &m) {
  // The product in 64 bits: a 32-bit one can wrap to a small grid the device never had.
  const uint64_t n = static_cast<uint64_t>(m.columns) * m.rows;
  // 2039 cells make (2039 + 8) / 8 = 255 bytes, which stays within the 256 bytes of active_cells.
  // A grid of 22 x 18 has 396 cells and packs 404 / 8 = 50 bytes.
  if (n > 2039) return {};
  unsigned char packed[512];
  const int len = tiff6_PackBits(m.active_cells, static_cast<int>((n + 8) / 8), packed, sizeof packed);
  if (len <= 0) return {};
  const char *b64 = soap_s2base64(soap, packed, nullptr, len);
  return b64 ? b64 : "";
}

}  // namespace

// Appends the parent topic of each rule message to topics without clearing it first. A device that
// answers without supported rules gives 0 and adds nothing.
int NVC_Get_SupportedRules(void *handle, std::vector<std::string> *topics) {
  NVC_ENTER(handle, topics);
  if (!analytics_ready(dev, __func__)) return -1;
  AnalyticsCall c(dev);
  if (!c) return -1;
  _tan__GetSupportedRules req;
  req.ConfigurationToken = vac_token(dev);
  _tan__GetSupportedRulesResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tan__GetSupportedRules(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (!rsp.SupportedRules) return 0;
  for (const tt__ConfigDescription *d : rsp.SupportedRules->RuleDescription) {
    if (!d) continue;
    for (const _tt__ConfigDescription_Messages *m : d->Messages)
      if (m && m->ParentTopic) topics->push_back(*m->ParentTopic);
  }
  return 0;
}

// motion and cover are each optional, and a null one has its rules passed over. Fields for which
// the device sends no item keep what the caller put there, so the structs should be initialised
// first.
int NVC_Get_Rules(void *handle, t_Motion_alarm_s *motion, t_VideoCover_Alarm_s *cover) {
  NVC_ENTER(handle);
  if (!analytics_ready(dev, __func__)) return -1;
  AnalyticsCall c(dev);
  if (!c) return -1;
  _tan__GetRulesResponse rsp;
  if (int r = get_rules(c, dev, __func__, rsp)) return r;
  // An empty or oversized list counts as success with nothing read.
  if (rsp.Rule.empty() || rsp.Rule.size() > kMaxItems) return 0;
  for (const tt__Config *rule : rsp.Rule) {
    if (!rule) continue;
    if (motion && has(rule->Type, "CellMotionDetector")) {
      if (!rule->Parameters) continue;
      for (const _tt__ItemList_SimpleItem &it : rule->Parameters->SimpleItem) {
        if (it.Name.empty() || it.Value.empty()) continue;
        if (has(it.Name, "MinCount"))
          motion->min_count = static_cast<int8_t>(strtol(it.Value.c_str(), nullptr, 10));
        else if (has(it.Name, "AlarmOnDelay"))
          motion->alarm_on_delay = static_cast<int32_t>(strtol(it.Value.c_str(), nullptr, 10));
        else if (has(it.Name, "AlarmOffDelay"))
          motion->alarm_off_delay = static_cast<int32_t>(strtol(it.Value.c_str(), nullptr, 10));
        else if (has(it.Name, "ActiveCells"))
          read_active_cells(c.soap(), it.Value, motion->active_cells);
      }
    } else if (cover && has(rule->Type, "TamperDetector")) {
      // Stands for the rule half alone. NVC_Get_Motion_Cover_Param later keeps it set only if the
      // device also has a tamper engine module.
      cover->enabled = 1;
      if (!rule->Parameters) continue;
      for (const _tt__ItemList_ElementItem &it : rule->Parameters->ElementItem)
        if (has(it.Name, "Field") && it.__any) {
          read_points(item_text(it).c_str(), cover->rule_points);
          break;
        }
    }
  }
  return 0;
}

// Reads the rules first and the modules behind them second, into the same two structs. A failure
// of the rules ends it with -1; a failure of the modules returns that call's code with the rule
// fields already filled in.
int NVC_Get_Motion_Cover_Param(void *handle, t_Motion_alarm_s *motion, t_VideoCover_Alarm_s *cover) {
  NVC_ENTER(handle);
  if (!analytics_ready(dev, __func__)) return -1;
  if (NVC_Get_Rules(dev, motion, cover) != 0) return -1;
  AnalyticsCall c(dev);
  if (!c) return -1;
  _tan__GetAnalyticsModulesResponse rsp;
  bool engine = false;
  int r = get_modules(c, dev, __func__, rsp);
  if (r == 0) {
    for (const tt__Config *m : rsp.AnalyticsModule) {
      if (!m) continue;
      const tt__ItemList *p = m->Parameters;
      if (motion && has(m->Type, "CellMotionEngine")) {
        if (!p) continue;
        const size_t ne = std::min(p->ElementItem.size(), kMaxModuleItems);
        for (size_t i = 0; i < ne; ++i) {
          if (!p->ElementItem[i].__any) continue;
          const std::string text = item_text(p->ElementItem[i]);
          const char *content = text.c_str();
          // Both are attributes in the item's text, such as Columns="22" Rows="18". encode_cells
          // needs the two numbers to know how much of active_cells to pack, so a later change of
          // the rules depends on them.
          if (const char *at = find_nocase(content, "Columns")) sscanf(at, "Columns=\"%u\"", &motion->columns);
          if (const char *at = find_nocase(content, "Rows")) sscanf(at, "Rows=\"%u\"", &motion->rows);
        }
        const size_t ns = std::min(p->SimpleItem.size(), kMaxModuleItems);
        for (size_t i = 0; i < ns; ++i)
          if (has(p->SimpleItem[i].Name, "Sensitivity") && !p->SimpleItem[i].Value.empty()) {
            motion->sensitivity = static_cast<uint8_t>(strtol(p->SimpleItem[i].Value.c_str(), nullptr, 10));
            // The first item with a value wins; later ones of a similar name are not looked at.
            break;
          }
      } else if (cover && has(m->Type, "TamperEngine")) {
        engine = true;
        if (!p) continue;
        const size_t ne = std::min(p->ElementItem.size(), kMaxModuleItems);
        for (size_t i = 0; i < ne; ++i) {
          const _tt__ItemList_ElementItem &it = p->ElementItem[i];
          if (it.Name.empty() || !it.__any) continue;
          const std::string text = item_text(it);
          if (has(it.Name, "Field")) {
            read_points(text.c_str(), cover->engine_points);
          } else if (has(it.Name, "Transformation")) {
            const char *tr = find_nocase(text.c_str(), "Translate");
            bool go_on = true;
            // The scale is read when there is no Translate element or when both of its numbers
            // were read. A Translate that fits only in part leaves scale_x and scale_y as they
            // were.
            if (tr) go_on = sscanf(tr, "Translate x=\"%f\" y=\"%f\"", &cover->translate_x, &cover->translate_y) == 2;
            if (go_on)
              if (const char *sc = find_nocase(text.c_str(), "Scale"))
                sscanf(sc, "Scale x=\"%f\" y=\"%f\"", &cover->scale_x, &cover->scale_y);
          }
        }
        for (const _tt__ItemList_SimpleItem &it : p->SimpleItem)
          if (has(it.Name, "Sensitivity") && !it.Value.empty()) {
            cover->sensitivity = static_cast<int32_t>(strtol(it.Value.c_str(), nullptr, 10));
            break;
          }
      }
    }
  }
  // Tamper detection counts as on only with both the rule and its engine. When the module call
  // failed, engine is still false and enabled becomes 0.
  if (cover) cover->enabled = cover->enabled && engine;
  return r;
}

// Fetches the rules, rebuilds one with the caller's values and sends it back. When both motion and
// cover are given, the first matching rule in the device's order is the one changed.
int NVC_Modify_Rules(void *handle, t_Motion_alarm_s *motion, t_VideoCover_Alarm_s *cover) {
  NVC_ENTER(handle);
  if (!analytics_ready(dev, __func__)) return -1;
  // Two contexts, because found points into the reply held by read while the request is built and
  // sent in write.
  AnalyticsCall read(dev), write(dev);
  if (!read || !write) return -1;
  _tan__GetRulesResponse cur;
  if (int r = get_rules(read, dev, __func__, cur)) return r;
  const tt__Config *found = nullptr;
  for (const tt__Config *rule : cur.Rule)
    if (rule && ((motion && has(rule->Type, "CellMotionDetector")) || (cover && has(rule->Type, "TamperDetector")))) {
      found = rule;
      break;
    }
  if (!found) return -1;
  struct soap *w = write.soap();
  auto *out = soap_new_tt__Config(w);
  if (!out) return -1;
  out->Name = found->Name.substr(0, 63);
  out->Type = found->Type.substr(0, 63);
  out->Parameters = nullptr;
  if (const tt__ItemList *p = found->Parameters) {
    out->Parameters = soap_new_tt__ItemList(w);
    if (!out->Parameters) return -1;
    // False here means that the rule matched as a tamper rule, and that match requires cover, so
    // the element branch below can use cover without a null check.
    const bool cells = motion && has(found->Type, "CellMotionDetector");
    if (cells && !p->SimpleItem.empty() && p->SimpleItem.size() <= kMaxItems) {
      for (const _tt__ItemList_SimpleItem &it : p->SimpleItem) {
        _tt__ItemList_SimpleItem o;
        o.soap_default(w);
        o.Name = it.Name;
        if (has(it.Name, "MinCount") && motion->min_count > 0)
          o.Value = std::to_string(motion->min_count);
        else if (has(it.Name, "AlarmOnDelay") && motion->alarm_on_delay > 0)
          o.Value = std::to_string(motion->alarm_on_delay);
        else if (has(it.Name, "AlarmOffDelay") && motion->alarm_off_delay > 0)
          o.Value = std::to_string(motion->alarm_off_delay);
        else if (has(it.Name, "ActiveCells"))
          o.Value = encode_cells(w, *motion);
        out->Parameters->SimpleItem.push_back(o);
      }
    } else if (!cells && !p->ElementItem.empty() && p->ElementItem.size() <= kMaxItems) {
      for (const _tt__ItemList_ElementItem &it : p->ElementItem) {
        _tt__ItemList_ElementItem o;
        o.soap_default(w);
        if (!it.Name.empty()) {
          o.Name = it.Name;
          // An allocation failure leaves here before anything has been sent, so the device keeps
          // its rule.
          if (!(o.__any = polygon_configuration(w, cover->rule_points))) return -1;
        }
        out->Parameters->ElementItem.push_back(o);
      }
    }
  }
  _tan__ModifyRules req;
  req.ConfigurationToken = vac_token(dev);
  // The request holds only the pointer. out belongs to write's context, which releases it along
  // with its parameters.
  req.Rule.push_back(out);
  _tan__ModifyRulesResponse rsp;
  return write.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tan__ModifyRules(x, ep, nullptr, &req, rsp); });
}

// Changes the rule first and the module behind it second, as two separate requests. If the second
// part fails, the new rule is already in force on the device.
int NVC_Modify_Motion_Cover_Param(void *handle, t_Motion_alarm_s *motion, t_VideoCover_Alarm_s *cover) {
  NVC_ENTER(handle);
  if (!analytics_ready(dev, __func__)) return -1;
  if (NVC_Modify_Rules(dev, motion, cover) != 0) return -1;
  // New contexts for the second exchange. read has to last until write has sent the request, since
  // the element trees in it are borrowed from the reply.
  AnalyticsCall read(dev), write(dev);
  if (!read || !write) return -1;
  _tan__GetAnalyticsModulesResponse cur;
  if (int r = get_modules(read, dev, __func__, cur)) return r;
  const tt__Config *found = nullptr;
  for (const tt__Config *m : cur.AnalyticsModule)
    if (m && ((motion && has(m->Type, "CellMotionEngine")) || (cover && has(m->Type, "TamperEngine")))) {
      found = m;
      break;
    }
  if (!found) return -1;
  struct soap *w = write.soap();
  auto *out = soap_new_tt__Config(w);
  if (!out) return -1;
  out->Name = found->Name.substr(0, 63);
  out->Type = found->Type.substr(0, 63);
  out->Parameters = nullptr;
  if (const tt__ItemList *p = found->Parameters) {
    out->Parameters = soap_new_tt__ItemList(w);
    if (!out->Parameters) return -1;
    const bool cells = motion && has(found->Type, "CellMotionEngine");
    // sensitivity is a small integer in the motion struct; std::to_string promotes it, so 50 is
    // written as "50" and not as the character with that code.
    const std::string sens = cells ? std::to_string(motion->sensitivity) : std::to_string(cover ? cover->sensitivity : 0);
    if (!p->SimpleItem.empty() && p->SimpleItem.size() <= kMaxItems)
      for (const _tt__ItemList_SimpleItem &it : p->SimpleItem) {
        _tt__ItemList_SimpleItem o;
        o.soap_default(w);
        o.Name = it.Name.substr(0, 63);
        // Other items go back with the device's own value, up to 63 characters, so that
        // sensitivity is the setting this request changes.
        o.Value = has(it.Name, "Sensitivity") ? sens : it.Value.substr(0, 63);
        out->Parameters->SimpleItem.push_back(o);
      }
    for (const _tt__ItemList_ElementItem &it : p->ElementItem) {
      _tt__ItemList_ElementItem o;
      o.soap_default(w);
      o.Name = it.Name.substr(0, 63);
      // The device's tree goes back whole, with its namespaces (it lives in the read context).
      o.__any = it.__any;
      out->Parameters->ElementItem.push_back(o);
    }
  }
  _tan__ModifyAnalyticsModules req;
  req.ConfigurationToken = vac_token(dev).substr(0, 63);
  req.AnalyticsModule.push_back(out);
  _tan__ModifyAnalyticsModulesResponse rsp;
  int r = write.run(__func__, [&](struct soap *x, const char *ep) {
    soap_call___tan__ModifyAnalyticsModules(x, ep, nullptr, &req, rsp);
  });
  if (r == 0) printf("<%s>:(%d),set analyticsModules success\n", __func__, __LINE__);
  return r;
}
