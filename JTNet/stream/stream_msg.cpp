/*
 * Builds and takes apart messages made of a 16-byte head, a JSON head, a JSON body and an optional
 * binary payload. Sending goes through build(), which lays the parts into the caller's buffer and
 * seals them there. Receiving goes through parse(): open() checks the sizes and decrypts the body,
 * read_json() fills one shared reading from both texts, and open_payload() and check_frame()
 * handle a media frame. The opened parts point into the received bytes, so those bytes must
 * outlive them. The JSON head is the additional data of every seal and must stay unchanged until
 * the last decryption.
 */
#include "stream_msg.h"

#include "le_bytes.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace wz {
namespace msg {

const char* error_text(int code)
{
    switch (code) {
    case 0: return "success";
    case -1: return "fail";
    case -3: return "encript_error";
    case -4: return "decript_error";
    case -6: return "parse_json_head_error";
    case -7: return "parse_json_body_error";
    case -8: return "buffer_resize_error";
    case -9: return "buffer_append_error";
    case -10: return "alloc_error";
    case -11: return "head_size_too_big";
    case -12: return "frame_tag_error_or_size_too_big";
    case -13: return "frame_body_size_error";
    case -14: return "frame_head_size_incorrect";
    case -15: return "device version error";
    case -16: return "need openssl";
    default: return "unknown";
    }
}

// Kinds 11 to 26 are the ones status_of_result() yields. Kind 18 has no text because result 407,
// which would map to it, gives 0 there. Callers must be ready for null before printing the text.
const char* status_text(int kind)
{
    switch (kind) {
    case 2: return "start open stream";
    case 4: return "network closed";
    case 6: return "open stream success";
    case 7: return "open stream failed";
    case 8: return "network frame arrieved";
    case 9: return "file net end";
    case 10: return "record no data";
    case 11: case 12: case 13: return "id not found";
    case 14: return "json format invalid";
    case 15: return "get frame error";
    case 16: return "decrypt faild";
    case 17: return "msg type error";
    case 19: return "no authority";
    case 20: return "no resource";
    case 21: return "close direct";
    case 22: return "talk busy";
    case 23: return "talk fail";
    case 24: return "not enough bandwidth";
    case 25: return "device playback";
    case 26: return "four eye authority failed";
    default: return nullptr;
    }
}

int status_of_result(int result)
{
    // Results 400 to 415 shift down by 389 onto the status kinds: 400 gives 11, 403 gives 14 and
    // 415 gives 26. Anything outside that range, 200 included, gives 0.
    if (result < 400 || result > 415 || result == 407)
        return 0;
    return result - 389;
}

void head::encode(uint8_t out[kHeadSize]) const
{
    // The fields are stored one by one in little-endian order, so the wire form does not depend on
    // the host's byte order or on the struct's layout.
    wznet::store_le32(out, magic);
    wznet::store_le32(out + 4, head_size);
    wznet::store_le32(out + 8, body_size);
    wznet::store_le32(out + 12, total_size);
}

// The caller must provide 16 readable bytes. h is filled before the checks, so it holds the
// received values even when an error is returned.
int read_head(const uint8_t* p, head& h)
{
    h.magic = wznet::load_le32(p);
    h.head_size = wznet::load_le32(p + 4);
    h.body_size = wznet::load_le32(p + 8);
    h.total_size = wznet::load_le32(p + 12);
    // total_size does not count the 16-byte head. Widening to 64 bits keeps a total near
    // 0xFFFFFFFF from wrapping round to a small, accepted number.
    if (uint64_t{h.total_size} + kHeadSize > kMaxWire)
        return head_size_too_big;
    // Once this check has passed, frame_size() cannot go below zero: a head of 50, a body of 128
    // and a total of 1206 leave 1028 bytes of payload.
    if (h.head_size == 0 || h.body_size == 0 || uint64_t{h.head_size} + h.body_size > h.total_size)
        return frame_head_size_incorrect;
    return ok;
}

std::string preamble(int kind, int channel)
{
    char text[64];
    switch (kind) {
    case kind_live: std::snprintf(text, sizeof text, "[stream] preview_ch_%d", channel); break;
    case kind_playback: std::snprintf(text, sizeof text, "[stream] playback_ch_%d", channel); break;
    case kind_download: std::snprintf(text, sizeof text, "[stream] download_ch_%d", channel); break;
    case kind_talk: std::snprintf(text, sizeof text, "[stream] talk_ch_%d", channel); break;
    default: std::snprintf(text, sizeof text, "unknown_%d", channel); break;
    }
    // The text is capped at 47 characters, so with its terminating zero it takes at most 48 bytes.
    std::string t(text, std::min<size_t>(std::strlen(text), 47));
    std::string out = "WZP2PMSG";
    uint8_t n[4];
    // The length counts the terminating zero. For kind_live and channel 3 the text has 21
    // characters, so 22 is stored and the preamble is 8 + 4 + 22 = 34 bytes long.
    wznet::store_le32(n, static_cast<uint32_t>(t.size() + 1));
    out.append(reinterpret_cast<const char*>(n), 4);
    out += t;
    out.push_back('\0');
    return out;
}

int build(buffer& out, const std::string& head_text, const std::string& body_text, const uint8_t* payload,
          size_t payload_len, uint32_t limit, session_cipher cipher, const std::string& preamble)
{
    // read_head() refuses a zero head or body size, so a message with an empty text could not be
    // read back.
    if (head_text.empty() || body_text.empty())
        return fail;
    if (!cipher.v1 && !cipher.usable())
        return encript_error;
    if (payload == nullptr)
        payload_len = 0;
    const size_t sealed = payload_len == 0 ? 0 : std::min<size_t>(payload_len, limit);
    // A v1 session sends in clear, so a request to seal payload bytes is refused rather than
    // quietly ignored.
    if (sealed != 0 && cipher.v1)
        return device_version_error;
    if (sealed != 0 && !cipher.usable())
        return encript_error;
    // A seal adds 28 bytes. With a head of 50, a body of 100, a payload of 1000 and a limit of
    // 256, the body takes 128 bytes, the payload 1028, and the total is 1206.
    const uint64_t body_len = body_text.size() + (cipher.v1 ? 0 : kSealOverhead);
    const uint64_t payload_wire = payload_len + (sealed ? kSealOverhead : 0);
    const uint64_t total = head_text.size() + body_len + payload_wire;
    if (total + kHeadSize > kMaxWire)
        return head_size_too_big;
    const size_t need = preamble.size() + kHeadSize + static_cast<size_t>(total);
    if (out.ensure_writable(need) != 0)
        return alloc_error;
    // The message is put together behind the write index, which moves only at the very end. An
    // encryption error on the way therefore leaves the buffer's contents as they were.
    uint8_t* p = out.write_ptr();
    std::memcpy(p, preamble.data(), preamble.size());
    p += preamble.size();
    head h;
    h.head_size = static_cast<uint32_t>(head_text.size());
    h.body_size = static_cast<uint32_t>(body_len);
    h.total_size = static_cast<uint32_t>(total);
    h.encode(p);
    uint8_t* ht = p + kHeadSize;
    std::memcpy(ht, head_text.data(), head_text.size());
    uint8_t* b = ht + head_text.size();
    std::memcpy(b, body_text.data(), body_text.size());
    // The additional data is the copy of the JSON head already in the buffer, and it serves both
    // the body seal and the payload seal.
    const hl::crypto::AadPiece aad{ht, head_text.size()};
    if (!cipher.v1 && cipher.gcm->encrypt(b, body_text.size(), b, body_len, {aad}) != body_len)
        return encript_error;
    uint8_t* pl = b + body_len;
    if (sealed) {
        std::memcpy(pl, payload, sealed);
        if (cipher.gcm->encrypt(pl, sealed, pl, sealed + kSealOverhead, {aad}) != sealed + kSealOverhead)
            return encript_error;
        // The clear rest of the payload goes after the sealed part including its 28 extra bytes.
        // In the example above, bytes 256 to 999 land at offset 284.
        std::memcpy(pl + sealed + kSealOverhead, payload + sealed, payload_len - sealed);
    } else if (payload_len) {
        std::memcpy(pl, payload, payload_len);
    }
    out.update_write_index(need);
    return ok;
}

int open(uint8_t* m, size_t len, session_cipher cipher, opened& out)
{
    if (m == nullptr || len < kHeadSize)
        return frame_head_size_incorrect;
    head h;
    const int rc = read_head(m, h);
    if (rc != ok)
        return rc;
    // The length must match exactly. A longer buffer is refused too, so the caller has to cut the
    // stream into single messages first.
    if (len != size_t{h.total_size} + kHeadSize)
        return frame_head_size_incorrect;
    uint8_t* ht = m + kHeadSize;
    uint8_t* b = ht + h.head_size;
    size_t body_len = h.body_size;
    if (!cipher.v1) {
        // A sealed body of 28 bytes or fewer has no plaintext, so it is refused before decryption.
        if (body_len <= kSealOverhead || !cipher.usable())
            return decript_error;
        const size_t n = cipher.gcm->decrypt(b, body_len, b, body_len, {{ht, h.head_size}});
        if (n != body_len - kSealOverhead)
            return decript_error;
        body_len = n;
    }
    out.head_text = std::string_view(reinterpret_cast<const char*>(ht), h.head_size);
    out.body_text = std::string_view(reinterpret_cast<const char*>(b), body_len);
    // The payload is found by the body's size on the wire. The decrypted body is 28 bytes shorter,
    // and its end is not where the payload begins.
    out.payload = b + h.body_size;
    out.payload_len = h.frame_size();
    return ok;
}

int open_payload(uint8_t* payload, size_t n, uint32_t e, std::string_view head_text, session_cipher cipher,
                 uint8_t** frame, size_t* frame_len)
{
    // A length of 0 means that the payload came in clear, so no key is needed and the frame is the
    // payload itself.
    if (e == 0) {
        *frame = payload;
        *frame_len = n;
        return ok;
    }
    if (cipher.v1)
        return device_version_error;
    // The sealed part must lie inside the payload.
    if (e > n || e <= kSealOverhead || !cipher.usable())
        return decript_error;
    const size_t plain = cipher.gcm->decrypt(payload, e, payload, e,
                                             {{reinterpret_cast<const uint8_t*>(head_text.data()), head_text.size()}});
    if (plain != e - kSealOverhead)
        return decript_error;
    // The plaintext is 28 bytes shorter than its seal, which leaves a gap before the clear rest.
    // Moving it up by 28 closes the gap: with e = 284 and n = 1028, 256 plain bytes move to offset
    // 28 and the frame is 1000 bytes long. The two ranges can overlap, hence memmove.
    if (n > e) {
        std::memmove(payload + kSealOverhead, payload, plain);
        *frame = payload + kSealOverhead;
        *frame_len = n - kSealOverhead;
    } else {
        *frame = payload;
        *frame_len = plain;
    }
    return ok;
}

int check_frame(const uint8_t* f, size_t len)
{
    // The length comes first because the next check reads up to byte 15.
    if (f == nullptr || len < kMinFrame)
        return frame_body_size_error;
    if (std::memcmp(f, "WZFm", 4) != 0 || wznet::load_le32(f + 12) > kMaxFrameData)
        return frame_tag_error_or_size_too_big;
    return ok;
}

int read_json(std::string_view text, bool live, reading& r)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string err;
    if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &v, &err))
        return json_parse_error;
    if (!v.isObject())
        return fail;
    try {
        // The order of the cases decides. A text with msg_type is read for that and result alone,
        // so an encrypt_length beside it is passed over. In a frame message the head names the
        // type and the body carries the length.
        if (v.isMember("msg_type")) {
            r.msg_type = static_cast<uint32_t>(v["msg_type"].asInt64());
            r.result = v.isMember("result") ? v["result"].asInt() : 200;
            return ok;
        }
        const bool has_index = live && v.isMember("index_time");
        if (!v.isMember("encrypt_length") && !has_index) {
            if (v.isMember("check_id")) {
                r.check_id = v["check_id"].asString();
                if (v.isMember("session_id"))
                    r.session_id = v["session_id"].asString();
                r.result = 200;
                return ok;
            }
            if (v.isMember("result")) {
                r.result = v["result"].asInt();
                r.open_result = true;
                return ok;
            }
            return fail;
        }
        if (v.isMember("encrypt_length"))
            r.encrypt_length = v["encrypt_length"].asUInt();
        if (has_index)
            r.index_time = v["index_time"].asUInt64();
        if (v.isMember("result")) {
            r.result = v["result"].asInt();
            r.open_result = true;
        } else {
            r.result = 200;
        }
        return ok;
    } catch (const std::exception&) {
        return json_parse_error;  // a key of the wrong type
    }
}

int parse(uint8_t* m, size_t len, session_cipher cipher, bool live, reading& r, opened& o, uint8_t** frame,
          size_t* frame_len)
{
    *frame = nullptr;
    *frame_len = 0;
    int rc = open(m, len, cipher, o);
    if (rc != ok)
        return rc;
    // Both texts fill the same reading, head first, so the body's result replaces the one from the
    // head.
    for (std::string_view text : {o.head_text, o.body_text})
        if ((rc = read_json(text, live, r)) != ok)
            return rc;
    if (r.msg_type != t_frame)
        return ok;
    // The payload is opened for every t_frame message, whatever its result, but the frame is
    // checked only for result 200. After a failed check *frame is still set, so callers must go by
    // the return code.
    rc = open_payload(o.payload, o.payload_len, r.encrypt_length, o.head_text, cipher, frame, frame_len);
    if (rc == ok && r.result == 200)
        rc = check_frame(*frame, *frame_len);
    return rc;
}

std::string key_bytes(const std::string& text)
{
    std::string out;
    // Characters are taken in pairs, and a last one without a partner is dropped. A text of 64
    // characters gives the 32 bytes of a session key.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        // Digits keep their low four bits and letters add 9, so both cases of a letter work: 'f'
        // is 0x66, which gives 6 + 9 = 15, and "4f" becomes 0x4F.
        auto nib = [](char c) {
            const int v = static_cast<unsigned char>(c);
            return static_cast<uint8_t>(((v & 0x0F) + (v > '9' ? 9 : 0)) & 0x0F);
        };
        out.push_back(static_cast<char>((nib(text[i]) << 4) | nib(text[i + 1])));
    }
    return out;
}

}  // namespace msg
}  // namespace wz
