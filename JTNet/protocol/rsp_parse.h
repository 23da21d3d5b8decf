// Parsers of the answers of timed requests: parameter answers and the device's record lists,
// turned into the flat API's shapes. Pure functions over (pointer, length): every length, count
// and divisor taken from an answer is checked against the bytes present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wznet {

using block_fn = void (*)(const void* block, void* user);

// 1 when the answer is well formed (its blocks delivered), 0 when it is malformed.
int ParseRspData(const uint8_t* body, size_t len, void* dest, uint32_t param_len, block_fn param_cb,
                 uint32_t list_len, block_fn list_cb, void* user, uint32_t param_type);
// `dest_extra` is the room the caller placed at dest + param_len (read by the caller's wrapper).
int ParseRspDataEx(const uint8_t* body, size_t len, void* dest, uint32_t param_len, block_fn param_cb,
                   uint32_t list_len, block_fn list_cb, void* user);

// Per-record delivery of device records as records of `rec_len` bytes (12, 56 or 76); the
// callback gets each record, then null. Nothing unless callback and user are set.
void deliver_records(const uint8_t* data, size_t len, size_t rec_len, block_fn cb, void* user);
// The device records as one array of JTNetRecordFileInfoEx2 (the 84-byte form: size word 84,
// no record type list).
using array84_fn = void (*)(const void* records, int count, void* user, uint32_t device_len);
void deliver_array84(const uint8_t* data, size_t len, array84_fn cb, void* user);
// Count of equal records whose length is the first u32 of the data; 0 when it cannot be told.
size_t raw_list_count(const uint8_t* data, size_t len);
// The chunks of a chunked test answer, joined; empty when there are none.
std::vector<uint8_t> join_chunks(const uint8_t* data, size_t len);

}  // namespace wznet
