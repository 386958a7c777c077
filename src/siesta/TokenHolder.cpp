/*
 * Owns a list of tokens and destroys them newest first, on request or when the holder dies.
 */
#include "siesta/Server.h"

namespace siesta {
namespace server {

TokenHolder::~TokenHolder() { clear(); }

TokenHolder& TokenHolder::operator+=(std::unique_ptr<Token> token) {
  m_tokens.push_back(std::move(token));
  return *this;
}

void TokenHolder::clear() {
  while (!m_tokens.empty()) m_tokens.pop_back();
}

}  // namespace server
}  // namespace siesta
