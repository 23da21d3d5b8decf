/*
 * Reuses the shared e-mail layout from offset 8, leaving bytes 4 to 7 for the switches and stream
 * type it appends.
 */
#include "NewNetEmail.h"

#include "NetEmail.h"

namespace jtparam {

NewNetEmail::NewNetEmail() : RecordPage(813, 912, NetEmail::fields(8, 128))
{
    fields_.push_back(arr("EnReceivePasswd", 4, ftype::u8, 3));
    fields_.push_back(num("StreamType", 7, ftype::u8));
}

}  // namespace jtparam
