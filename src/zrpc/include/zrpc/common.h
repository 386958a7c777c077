#pragma once
// What client and server of the local RPC share: the name and type hashes and the status codes.
//
// Request: u32 name hash, [u32 argument type hash, argument bytes]
// Reply:   i32 status, u32 text length L, L text bytes, [u32 result type hash, result bytes]
// The 32-bit fields of the envelope are big-endian; argument and result structures travel as their
// raw in-memory bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

namespace zrpc {

// Reply status codes. A handler may also answer with a code of its own.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusNoMemory = -92;          // client: the request could not be allocated
constexpr int32_t kStatusBadArgument = -96;       // server: argument type or length does not fit
constexpr int32_t kStatusConnectFailed = -97;     // client: nobody listens at the URL
constexpr int32_t kStatusUnimplemented = -98;     // server: no handler under that name
constexpr int32_t kStatusHandlerFailed = -99;     // server: the handler threw
constexpr int32_t kStatusTransportFailed = -100;  // client: socket, option, send or receive failed

// Type name that tags a raw text result.
constexpr const char* kRawTextType = "const char";

// djb2 over the bytes taken as signed 8-bit values; "" hashes to 5381, a null text to 0.
uint32_t get_hash(const char* text);

// The demangled form of a mangled type name, or the name itself when it cannot be demangled.
std::string demangle(const char* mangled);

// The demangled name with everything up to and including its last blank removed.
std::string strip_to_last_blank(const std::string& name);

// The name under which T's bytes are tagged on the wire ("capture_info_msg" for that structure).
template <typename T>
std::string type_name() {
  return strip_to_last_blank(demangle(typeid(T).name()));
}

}  // namespace zrpc
