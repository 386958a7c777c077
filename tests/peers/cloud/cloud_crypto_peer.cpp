// The client's encryption primitives driven from the command line, all data in hexadecimal, so an
// outside implementation can check them:
//
//   secret-seal KEY MSG | secret-open KEY BOX | public-seal PK SK MSG | public-open SK PK BOX
//   controlblock PK SK BACKUP_PK | controlblock-read SK PK BLOCK | legacy-controlblock PK SK
//   legacy-read SK PK BLOCK | keypair | sha256 DATA | base64 DATA
//
// Prints the result (hexadecimal, or text for base64); a refused operation prints "error <code>
// <text>" and exits with status 3.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cloud/Crypto.h"
#include "cloud/Errors.h"

namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string run(const std::vector<std::string>& a) {
  const std::string& op = a.at(0);
  if (op == "secret-seal") return toHex(zc::encrypt(fromHex(a.at(2)), fromHex(a.at(1))));
  if (op == "secret-open") {
    const std::string box = fromHex(a.at(2));
    return toHex(zc::decrypt(box.data(), box.size(), fromHex(a.at(1))));
  }
  if (op == "public-seal") return toHex(zc::encrypt(fromHex(a.at(3)), fromHex(a.at(1)), fromHex(a.at(2))));
  if (op == "public-open") return toHex(zc::decrypt(fromHex(a.at(3)), fromHex(a.at(1)), fromHex(a.at(2))));
  if (op == "controlblock") {
    std::string block(zc::controlblock_overhead(), '\0');
    const std::string k =
        zc::write_controlblock_for(block.data(), fromHex(a.at(1)), fromHex(a.at(2)), fromHex(a.at(3)));
    return toHex(k) + " " + toHex(block);
  }
  if (op == "legacy-controlblock") {
    std::string block(zc::controlblock_legacy_overhead(), '\0');
    const std::string k = zc::write_legacy_controlblock(block.data(), fromHex(a.at(1)), fromHex(a.at(2)));
    return toHex(k) + " " + toHex(block);
  }
  if (op == "controlblock-read" || op == "legacy-read") {
    const std::string block = fromHex(a.at(3));
    const size_t need = op == "legacy-read" ? zc::controlblock_legacy_overhead() : zc::controlblock_overhead();
    if (block.size() != need)
      throw datamodel::InvalidArgument("a control block has " + std::to_string(need) + " bytes");
    return toHex(op == "legacy-read" ? zc::read_legacy_controlblock(block.data(), fromHex(a.at(1)), fromHex(a.at(2)))
                                     : zc::read_controlblock(block.data(), fromHex(a.at(1)), fromHex(a.at(2))));
  }
  if (op == "keypair") {
    const auto [pk, sk] = zc::gen_keypair();
    return toHex(pk) + " " + toHex(sk);
  }
  if (op == "sha256") return toHex(zc::sha256sum(fromHex(a.at(1))));
  if (op == "base64") return zc::base64enc(fromHex(a.at(1)));
  throw std::invalid_argument("unknown operation " + op);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: %s <operation> <hex arguments>\n", argv[0]);
    return 64;
  }
  try {
    std::cout << run(args) << "\n";
    return 0;
  } catch (const datamodel::ZolvaBaseError& e) {
    std::cout << "error " << static_cast<int>(e.code) << " " << e.message << "\n";
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 64;
  }
}
