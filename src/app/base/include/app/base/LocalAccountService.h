#pragma once
// The local account service that scripts/run starts when no other account service is named: it
// names the service's address to the program in ZHP_LOCAL_ACCOUNT_SERVICE, beside the cloud
// client's own variables that point the client there. With it, the program knows that sign-ins
// make local accounts on this computer, and that the client's addresses and authority are the
// ones intended rather than a test set-up.

#include <string>

namespace localaccounts {

constexpr const char* kAddressVariable = "ZHP_LOCAL_ACCOUNT_SERVICE";

// True when the cloud client signs in at the local account service that scripts/run started.
bool inUse();

// A cloud client warning that only says the client uses the addresses and authority that scripts/run
// set for its local account service: the same text without "WARNING: " (fit for an INFO record).
// Empty for every other text.
std::string expectedOverride(const std::string& warning);

}  // namespace localaccounts
