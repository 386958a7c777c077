// Linked into test programs of ThreadSanitizer builds. Debian's gRPC and abseil are not built with
// ThreadSanitizer, so their internal synchronisation is invisible to it; reports from inside them
// say nothing about our code.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libabsl_*\n"
         "race:libgrpc.so*\n"
         "race:libgpr.so*\n"
         "race:libgrpc++.so*\n"
         "called_from_lib:libgrpc.so.29\n";
}
