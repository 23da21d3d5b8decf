/*
 * Lists the device's users with their passwords, names and rights, and saves changes to them.
 * query fills the page state with the user list and the head block, and each save sends that head
 * with an edited copy of the whole list. The client number given with a conditional query is
 * stored on the device object and decides whether answers show passwords or asterisks. A full save
 * needs an earlier query, while the two password calls run their own and change the first user
 * only.
 */
#include "SysParamUSer.h"

#include "CWZDevice.h"

#include <openssl/crypto.h>

#include <cstring>

namespace jtparam {

namespace {

constexpr uint32_t kPageUsers = 505, kUserSize = 272, kUsersHeadSize = 48;
// The long password fills bytes 80 to 111, directly before UserName2 at 112.
constexpr size_t kC32 = 80, kC32Width = 32, kShortWidth = 8;
// What a masked answer shows instead of the short passwords and a set long one.
constexpr char kMaskedShort[] = "********";
constexpr char kMaskedLong[] = "*************";

bool masked(const param_call& call)
{
    return call.device().param_pages().user_client.load() == SysParamUSer::kMaskingClient;
}

bool is_text(const Json::Value& e, const char* key, const char* text)
{
    return e.isMember(key) && e[key].isString() && e[key].asString() == text;
}

// The element without the members that came back masked: a masked value is never a password,
// the stored one stays.
Json::Value without_masked(const Json::Value& e)
{
    Json::Value out = e;
    for (const char* key : {"Password", "Password2"})
        if (is_text(out, key, kMaskedShort))
            out.removeMember(key);
    if (is_text(out, "c32Password", kMaskedLong))
        out.removeMember("c32Password");
    return out;
}

// Null, missing and non-string values all read as empty text.
std::string text_of(const Json::Value& v)
{
    if (v.isString())
        return v.asString();
    return {};
}

// Writes a password into a field: a text longer than the field is refused, never cut.
bool put_secret(uint8_t* p, size_t width, const std::string& s)
{
    if (s.size() > width)
        return false;
    // Clearing first leaves no tail of a longer old password. A password of the full width fills
    // the field with no closing zero.
    std::memset(p, 0, width);
    std::memcpy(p, s.data(), s.size());
    return true;
}

// The full password goes into the long field; the two short fields of older devices hold its
// first 8 bytes. False when it does not fit the long field.
bool put_password(uint8_t* user, const std::string& password)
{
    if (!put_secret(user + kC32, kC32Width, password))
        return false;
    // The head has at most 8 bytes, so these two writes cannot be refused: abcdefghij is stored
    // short as abcdefgh.
    const std::string head = password.substr(0, kShortWidth);
    put_secret(user + 8, kShortWidth, head);
    put_secret(user + 16, kShortWidth, head);
    return true;
}

// A password change edits the first user of a fresh query: -1 when the state holds one, else the
// save result to answer.
int query_users_for_change(SysParamUSer& page, param_call& call)
{
    // The fresh query also fills the state's list and head, which the change then edits and sends.
    const std::string q = page.QueryAll(call, false);
    if (q == kNoRight)
        return kSaveRefused;
    if (q == kErr || call.state().list.empty())
        return kSaveFailed;
    return -1;
}

bool changed_password(const Json::Value& e, bool& changed)
{
    int64_t n = 0;
    if (!read_int(e["bChangedPsw"], n) || n < 0)
        return false;
    changed = n != 0;
    return true;
}

}  // namespace

// The fields are split by when a save may write them: names_ for each given user, shorts_ only
// when the client is not the masking one, rights_ for all but the first user. UserRtsp is bit 4 of
// byte 64.
SysParamUSer::SysParamUSer()
    : CParamBase(kPageUsers),
      names_{text("UserName", 24, 10), text("UserName2", 112, 32), num("HaveSwitch", 34, ftype::u8),
             num("HaveUser", 35, ftype::u8), num("UserStatus", 36, ftype::u8, Q)},
      shorts_{secret_text("Password", 8, 8), secret_text("Password2", 16, 8)},
      rights_{num("UserSetRight", 40, ftype::u32), num("PreviewChannel", 44, ftype::u32),
              num("PlayBackChannel", 48, ftype::u32), num("BackupChannel", 52, ftype::u32),
              num("PtzControlChannel", 56, ftype::u32), num("UserPreview", 60, ftype::u8),
              num("UserPlayBack", 61, ftype::u8), num("UserBackup", 62, ftype::u8),
              num("UserPtzControl", 63, ftype::u8), flag_bit("UserRtsp", 64, 4), num("OnivfRight", 65, ftype::u8),
              items("PreviewChannel_EX", 144, ftype::u32, 8, 4), items("PlayBackChannel_EX", 176, ftype::u32, 8, 4),
              items("BackupChannel_EX", 208, ftype::u32, 8, 4), items("PtzControlChannel_EX", 240, ftype::u32, 8, 4)}
{
}

std::string SysParamUSer::query(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record_list users;
    record head;
    const std::string fail = settle(s, call.query_uncond(kPageUsers, kUserSize, defaults, users, &head, kUsersHeadSize));
    if (!fail.empty())
        return fail;
    s.list = std::move(users);
    s.head = std::move(head);
    const bool mask = masked(call);
    Json::Value a(Json::arrayValue);
    for (size_t i = 0; i < s.list.size(); ++i) {
        const uint8_t* r = s.list[i].data();
        Json::Value o;
        o["ch"] = static_cast<int>(i);
        if (mask) {
            o["Password"] = kMaskedShort;
            o["Password2"] = kMaskedShort;
            // A nonzero first byte counts as a password being set; the asterisks have a fixed
            // length that says nothing about the real one.
            const bool has = r[kC32] != 0;
            o["IsHavePsw"] = has ? 1 : 0;
            o["c32Password"] = has ? kMaskedLong : "";
            // Zero here makes a masked answer that is sent back as it is count as no password
            // change.
            o["bChangedPsw"] = 0;
        } else {
            o["Password"] = get_text(r + 8, kShortWidth);
            o["Password2"] = get_text(r + 16, kShortWidth);
            o["c32Password"] = get_text(r + kC32, kC32Width);
        }
        to_json(names_, r, kUserSize, o);
        to_json(rights_, r, kUserSize, o);
        a.append(o);
    }
    s.queried = true;
    return write(a);
}

std::string SysParamUSer::QueryAll(param_call& call, bool defaults) { return query(call, defaults); }

std::string SysParamUSer::QueryAll(param_call& call, const std::string& condition)
{
    const auto v = parse_save(condition);
    int64_t client = 0;
    if (!v || (!v->isObject() && !v->isNull()) || !read_int((*v)["nClient"], client))
        return kErr;
    // Set before the query so this answer already follows it. The number stays on the device
    // object and also governs later queries and saves.
    call.device().param_pages().user_client = static_cast<int>(client);
    return query(call, false);
}

int SysParamUSer::send(param_call& call, const record_list& users) const
{
    return save_result(call.set(kPageUsers, &call.state().head, users));
}

int SysParamUSer::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto given = parse_save(json);
    // Fewer elements than users are accepted: elements match users by position, not by ch, and the
    // remaining users are sent unchanged.
    if (!given || !given->isArray() || given->empty() || given->size() > s.list.size() || s.list.empty())
        return kSaveFailed;
    Json::Value kept(Json::arrayValue);
    std::vector<bool> changed(given->size());
    for (Json::ArrayIndex i = 0; i < given->size(); ++i) {
        bool c = false;
        if (!(*given)[i].isObject() || !changed_password((*given)[i], c))
            return kSaveFailed;
        // An element without bChangedPsw, as in an unmasked answer, counts as changed, so its
        // c32Password is written.
        changed[i] = c || !(*given)[i].isMember("bChangedPsw") || (*given)[i]["bChangedPsw"].isNull();
        kept.append(without_masked((*given)[i]));
    }
    // What the save reads from here on: the elements without their masked members.
    const Json::Value& elements = kept;
    const Json::Value& first = elements[0];
    // Two users may not be given the same new password. Only the passwords this save sets are
    // compared: comparing them with the stored passwords of other users would let a caller test
    // guesses against them.
    if (!first["needCheckPswSame"].isNull()) {
        for (Json::ArrayIndex i = 0; i < elements.size(); ++i) {
            if (!changed[i] || !elements[i].isMember("c32Password"))
                continue;
            for (Json::ArrayIndex j = i + 1; j < elements.size(); ++j)
                if (changed[j] && elements[j].isMember("c32Password") &&
                    text_of(elements[i]["c32Password"]) == text_of(elements[j]["c32Password"]))
                    return kSamePassword;
        }
    }
    // Checked through the device object's login password before the copied list is edited; a value
    // that is not text counts as wrong.
    if (!first["CheckCurPsw"].isNull()) {
        if (!first["CheckCurPsw"].isString() || !call.device().login_password_is(first["CheckCurPsw"].asString()))
            return kWrongCurrentPassword;
    }
    // Edits go to a copy that replaces the state's list only after kSaved, so a failed save leaves
    // the next one unedited records.
    record_list users = s.list;
    for (Json::ArrayIndex i = 0; i < elements.size(); ++i) {
        const Json::Value& e = elements[i];
        record& r = users[i];
        if (!from_json(names_, e, r.data(), r.size()))
            return kSaveFailed;
        // The masked answer sent back unchanged changes no password.
        if (!masked(call) && !from_json(shorts_, e, r.data(), r.size()))
            return kSaveFailed;
        // A null or empty c32Password clears the field, since text_of gives empty text and
        // put_secret zeroes the width first.
        if (changed[i] && e.isMember("c32Password")) {
            if (!e["c32Password"].isString() && !e["c32Password"].isNull())
                return kSaveFailed;
            if (!put_secret(r.data() + kC32, kC32Width, text_of(e["c32Password"])))
                return kSaveFailed;
        }
        // The first user's rights are never written.
        if (i > 0 && !from_json(rights_, e, r.data(), r.size()))
            return kSaveFailed;
    }
    const int res = send(call, users);
    if (res == kSaved)
        s.list = std::move(users);
    return res;
}

int SysParamUSer::ModifyPassword(param_call& call, const std::string& password)
{
    // -1 means go on; the test relies on the failing save results being zero or above.
    if (const int fail = query_users_for_change(*this, call); fail >= 0)
        return fail;
    page_state& s = call.state();
    record_list users = s.list;
    if (!put_password(users[0].data(), password))
        return kSaveFailed;
    const int res = send(call, users);
    // 16 bytes from offset 8 cover both short fields. The wipe has to follow the send, which still
    // needs them.
    OPENSSL_cleanse(users[0].data() + 8, 16);
    OPENSSL_cleanse(users[0].data() + kC32, kC32Width);
    // The state still holds the list from before the change, so it is dropped whatever the result
    // was.
    s.forget();
    return res;
}

int SysParamUSer::ModifyUserAndPassword(param_call& call, const std::string& json)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &v, &errors))
        return kSaveFailed;
    // Input other than an object or null is refused here, before the device is asked.
    if (!v.isObject() && !v.isNull())
        return kSaveFailed;
    const std::string name = text_of(v["UserName"]), password = text_of(v["Password"]);
    if (const int fail = query_users_for_change(*this, call); fail >= 0)
        return fail;
    page_state& s = call.state();
    record_list users = s.list;
    uint8_t* r = users[0].data();
    if (!put_password(r, password))
        return kSaveFailed;
    // A name of 12 bytes keeps its first 10 here and fits whole in the 32-byte field below;
    // clearing first removes the old name's tail.
    std::memset(r + 24, 0, 10);
    std::memcpy(r + 24, name.data(), std::min<size_t>(name.size(), 10));
    std::memset(r + 112, 0, 32);
    std::memcpy(r + 112, name.data(), std::min<size_t>(name.size(), 32));
    const int res = send(call, users);
    OPENSSL_cleanse(users[0].data() + 8, 16);
    OPENSSL_cleanse(users[0].data() + kC32, kC32Width);
    s.forget();
    return res;
}

}  // namespace jtparam
