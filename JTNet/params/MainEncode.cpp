/*
 * Reads and writes the encoding records of the channels through the shared list helpers, with one
 * field layout serving both directions.
 */
#include "MainEncode.h"

#include "encode_layout.h"

namespace jtparam {

MainEncode::MainEncode() : CParamBase(kPageMain), fields_(encode_layout(0, S, QS, Q, 0)) {}

std::string MainEncode::QueryAll(param_call& call, bool defaults)
{
    return channel_list_query(call, kPageMain, kEncodeSize, defaults, fields_);
}

int MainEncode::SaveAll(param_call& call, const std::string& json)
{
    return layout_list_save(call, json, kPageMain, kEncodeSize, reader_);
}

}  // namespace jtparam
