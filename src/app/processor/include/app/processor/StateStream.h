#pragma once
// The processor's saved state comes back from the window settings file, which anyone who can write
// the user's files may have changed. The framework reads it without bounds: its text decoder
// allocates whatever byte count the text starts with, and its value-tree reader recurses once per
// level, reserves whatever a count claims and goes on reading an array's claimed elements past the
// end of the data. These checks walk the text and the stream exactly as the framework's readers will,
// so that only what those readers handle in bounded time and memory reaches them. The program itself
// writes nothing they refuse. No framework code here: the checks run on plain bytes.

#include <cstddef>
#include <string>

namespace processorstate {

// The largest state read back: the custom layout document it carries is read from a file of at most
// 1 MiB, and everything else in it takes a few kilobytes.
inline constexpr std::size_t kMaxStateBytes = std::size_t{8} << 20;
// Trees and values nested inside each other, counted together: the program writes three levels.
inline constexpr int kMaxStateNesting = 32;
// Trees, properties and values in one state: the program writes a few hundred.
inline constexpr std::size_t kMaxStateElements = 65536;

// Why a text must not reach the framework's decoder (`juce::MemoryBlock::fromBase64Encoding`):
// anything but the decimal byte count of at most kMaxStateBytes, a '.', and exactly as many
// characters of the framework's 6-bit alphabet as that count needs. Empty when it may.
std::string textRefusal(const std::string& text);

// Why bytes must not reach the framework's value-tree reader (`juce::ValueTree::readFromStream`);
// empty when they may. Refused: a stream beyond the bounds above, a count larger than the bytes left
// could hold, a value whose stated size differs from what its kind reads, an unknown kind of value,
// a missing, empty or repeated name, text that is not valid shortest-form UTF-8, and a stream that ends before
// its tree does. Bytes after the tree are ignored, as the reader ignores them.
std::string streamRefusal(const void* data, std::size_t size);

}  // namespace processorstate
