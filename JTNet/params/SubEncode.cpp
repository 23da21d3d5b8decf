/*
 * Lists and saves the sub-stream encoding of the channels through the shared list helpers, with
 * reader_ built on the same fields_ for saves.
 */
#include "SubEncode.h"

#include "encode_layout.h"

namespace jtparam {

SubEncode::SubEncode() : CParamBase(kPageSub), fields_(encode_layout(0, 0, 0, 0, QS)) {}

std::string SubEncode::QueryAll(param_call& call, bool defaults)
{
    return channel_list_query(call, kPageSub, kEncodeSize, defaults, fields_);
}

int SubEncode::SaveAll(param_call& call, const std::string& json)
{
    return layout_list_save(call, json, kPageSub, kEncodeSize, reader_);
}

}  // namespace jtparam
