#include "RecordPage.h"

#include "le_bytes.h"

namespace jtparam {

namespace {

layout email_layout(uint32_t base, uint16_t width)
{
    layout l;
    const char* const texts[] = {"SMTP", "SendEmail", "SendEmailPW", "RecvEmail_0", "RecvEmail_1", "RecvEmail_2"};
    for (size_t i = 0; i < 6; ++i) {
        const uint32_t off = base + static_cast<uint32_t>(i) * width;
        l.push_back(i == 2 ? secret_text(texts[i], off, width) : text(texts[i], off, width));
    }
    const uint32_t n = base + 6u * width;
    l.push_back(num("Port", n, ftype::u32));
    l.push_back(num("EmailSwitch", n + 4, ftype::u8));
    l.push_back(num("SSLSwitch", n + 5, ftype::u8));
    l.push_back(num("intervaltime", n + 6, ftype::u8));
    l.push_back(text("username", n + 8, width));
    return l;
}

}  // namespace

RecordPage::RecordPage(uint32_t page, uint32_t size, layout fields) : CParamBase(page), size_(size), fields_(std::move(fields)) {}

std::string RecordPage::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record r;
    const std::string fail = settle(s, call.query_record(page_, size_, defaults, r));
    if (!fail.empty())
        return fail;
    Json::Value o(Json::objectValue);
    to_json(fields_, r.data(), size_, o);
    s.own = std::move(r);
    s.queried = true;
    return write(o);
}

int RecordPage::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    record r = s.own;
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    set_struct_size(r, size_);
    const int res = save_result(call.set_one(page_, r));
    if (res == kSaved)
        s.own = std::move(r);
    return res;
}

NetEmail::NetEmail() : RecordPage(514, 264, email_layout(4, 36)) {}

NewNetEmail::NewNetEmail() : RecordPage(813, 912, email_layout(8, 128))
{
    fields_.push_back(arr("EnReceivePasswd", 4, ftype::u8, 3));
    fields_.push_back(num("StreamType", 7, ftype::u8));
}

Defaultparam::Defaultparam()
    : CParamBase(521),
      fields_{num("DisplaySet_flag", 4, ftype::u8), num("RecordSet_flag", 5, ftype::u8),
              num("NetworkSet_flag", 6, ftype::u8), num("AlarmSet_flag", 7, ftype::u8),
              num("DeviceSet_flag", 8, ftype::u8), num("SystemSet_flag", 9, ftype::u8),
              num("AdvanceSet_flag", 10, ftype::u8), num("IntelligentSet_flag", 11, ftype::u8),
              num("Pairing_flag", 12, ftype::u8)}
{
}

int Defaultparam::SaveAll(param_call& call, const std::string& json)
{
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    record r(24, 0);
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    set_struct_size(r, 24);
    return save_result(call.set_one(page_, r));
}

}  // namespace jtparam
