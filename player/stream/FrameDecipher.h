// Deciphers the 'J'/'K' (key frame) and 'B'/'C' (audio) frames of a protected stream in place.
#pragma once

#include "jt_frame.h"

#include <string>

namespace jtplay {

// The stream key from its base64 text: standard alphabet, stopping at the first "=" or character
// outside the alphabet; a trailing group of two or three characters gives one or two bytes.
std::string decode_stream_key(const char* text);

// Deciphers the frame's enciphered region with the stream key (at least 40 bytes: the AES key
// from its start, the IV's first half from bytes 32 to 39, its second half the frame's time) and
// sets the plain type. len: the payload bytes present. False (frame untouched) when the key is
// short, the type is not enciphered, or a cipher step fails.
bool decipher_frame(const std::string& key, __JT_FRAME_S__* frame, size_t len);

}  // namespace jtplay
