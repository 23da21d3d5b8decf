/*
 * Turns the base64 text of a stream key into raw bytes, then decrypts the enciphered region of one
 * frame where it lies, with AES in CBC mode. The frame's type picks the region and the key length.
 * A deciphered frame gets its plain type, so later steps treat it as ordinary media.
 */
#include "stream/FrameDecipher.h"

#include "frame_payload.h"
#include "hl/base64.h"

#include <openssl/evp.h>

#include <memory>

namespace jtplay {

std::string decode_stream_key(const char* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        const int v = hl::base64_value(*c);
        if (v < 0)
            break;
        // Old bits shift out of the top unharmed, since fewer than 8 are still owed. "QUI=" gives
        // 16, 20, 8: after two values 12 bits hold 'A' and 4 remain, after three 10 bits hold 'B'.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

bool decipher_frame(const std::string& key, __JT_FRAME_S__* frame, size_t len)
{
    if (frame == nullptr || frame->FrameSize == 0 || key.size() < 40 || len < frame->FrameSize)
        return false;
    const size_t key_len = wznet::jt_cipher_key_len(frame->type);
    if (key_len == 0)
        return false;
    const wznet::JtCipherRegion region = wznet::jt_cipher_region(frame->type, frame->FrameSize);
    if (region.size == 0 || region.offset + region.size > frame->FrameSize)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    const EVP_CIPHER* cipher = key_len == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, 0) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const uint8_t*>(key.data()), nullptr, -1) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    wznet::frame_cipher_ctx c;
    c.ctx = ctx.get();
    c.iv_text.assign(key, 32, 8);
    uint8_t* payload = reinterpret_cast<uint8_t*>(frame) + wznet::kJtFrameHeadSize + region.offset;
    if (!wznet::decrypt_frame_payload(&c, payload, region.size, payload, frame->time))
        return false;
    // Set last: a frame that failed keeps its enciphered type, which the player's queue reader
    // drops.
    frame->type = wznet::jt_plain_type(frame->type);
    return true;
}

}  // namespace jtplay
