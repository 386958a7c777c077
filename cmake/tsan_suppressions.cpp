// Linked into test programs and test peers of ThreadSanitizer builds. Debian's gRPC (with its upb),
// abseil, c-ares, OpenSSL and NNG are not built with ThreadSanitizer, so their internal
// synchronisation (atomic reference counts on messages, for one) is invisible to it; reports whose
// racing accesses are inside them say nothing about our code.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libabsl_*\n"
         "race:libgrpc.so*\n"
         "race:libgpr.so*\n"
         "race:libgrpc++.so*\n"
         "race:libupb.so*\n"
         "race:libnng.so*\n"
         "race:libcares.so*\n"
         "race:libcrypto.so*\n"
         "race:libssl.so*\n"
         // gRPC ends its executor threads on its own schedule at shutdown.
         "thread:libgpr.so*\n"
         // gRPC's C++ layer is inlined into our programs; a status text handed from a server thread
         // to the client through the uninstrumented completion queue shows up as a race there.
         "race:grpc::internal::CallOpClientRecvStatus::FinishOp\n"
         // The same for a streamed message read on a server task while the client of the same
         // process set up its call in memory that gRPC's own allocator handed over.
         "race:grpc::internal::ServerReaderWriterBody*::Read\n"
         // The virtual device's ring is mapped anew in place (zero pages over an object that shrank,
         // the object again once it is whole) while the audio threads use it: the kernel swaps the
         // pages whole, every access to the ring is atomic in these builds, and the mmap
         // interceptor counts the swap as a plain write of the whole ring.
         "race:platform::VadRingMapping::mapAgain\n"
         "race:platform::vadguard::coverWithZeros\n"
         // A connection the gRPC port accepts is handed to gRPC, which closes it in time; that close
         // is not seen (called_from_lib below), so a later descriptor of the same number, opened
         // by any thread, looks like a race with the acceptor's accept.
         "race:server/services/GrpcServer.cpp\n"
         "called_from_lib:libgrpc.so.29\n";
}
