#pragma once
// Reading files that come from outside the program (settings, documents, stored slots) within
// bounds: only a regular file is read (never a device, a pipe or a folder, which can be endless or
// block), and only up to a size its caller names; text documents are measured for nesting before a
// recursive parser sees them, since a parser that recurses per level ends the program on a deep
// enough document.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace utils {

// Why a file was not read; the text names the file and the reason.
class FileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of the file at path (a link is followed). False when there is no such file.
// Throws FileRefused when it is no regular file, holds more than maxBytes (also one that grows past
// it while it is read) or cannot be read.
bool readBoundedFile(const std::string& path, std::size_t maxBytes, std::string& content);

// The deepest nesting of elements in an XML text, counted without parsing it (comments, processing
// instructions, declarations, CDATA and quoted attribute values skipped; an empty element counts
// as one level, like its parent's content); the count stops at stopAt + 1. Malformed text gives a
// number as well: the parser refuses it afterwards. The count sees ASCII bytes only: a text must
// be well-formed UTF-8 (see Utf8.h) before the count speaks for a parser that decodes overlong
// forms.
std::size_t xmlNesting(const std::string& text, std::size_t stopAt);

}  // namespace utils
