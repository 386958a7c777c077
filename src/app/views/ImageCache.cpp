#include "app/views/ImageCache.h"

#include <map>
#include <mutex>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "app/base/TeardownHooks.h"

#include <BinaryData.h>

namespace resources {
namespace {

const char* embeddedResource(const char* name, int& size) { return BinaryData::getNamedResource(name, size); }

// Built on first use and left to the process exit; the model empties it at tear-down.
struct Cache {
  std::mutex mutex;
  std::map<juce::String, juce::Image> images;
  ResourceLookup lookup;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

const char* lookUp(Cache& c, const char* name, int& size) {
  size = 0;
  if (name == nullptr || *name == '\0') return nullptr;
  const char* data = c.lookup ? c.lookup(name, size) : embeddedResource(name, size);
  if (data == nullptr) size = 0;
  return data;
}

juce::Image decode(const char* data, int size) {
  if (data == nullptr || size <= 4) return {};
  // The stream reads the embedded bytes where they are.
  juce::MemoryInputStream stream(data, static_cast<size_t>(size), false);
  juce::PNGImageFormat png;
  juce::JPEGImageFormat jpeg;
  juce::GIFImageFormat gif;
  for (juce::ImageFileFormat* format :
       {static_cast<juce::ImageFileFormat*>(&png), static_cast<juce::ImageFileFormat*>(&jpeg),
        static_cast<juce::ImageFileFormat*>(&gif)}) {
    const bool understood = format->canUnderstand(stream);
    stream.setPosition(0);
    if (understood) return format->decodeImage(stream);
  }
  return {};
}

// The framework hands font bytes to FreeType and dereferences the face without checking that
// FreeType could open it: bytes that are no font would crash it. Opening them here first keeps such
// a resource a missing font.
bool isUsableFont(const char* data, int size) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return false;
  FT_Face face = nullptr;
  const bool usable =
      FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data), static_cast<FT_Long>(size), 0, &face) == 0 &&
      face->num_charmaps > 0;
  if (face != nullptr) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return usable;
}

}  // namespace

void setResourceLookup(ResourceLookup lookup) {
  auto& c = cache();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.lookup = std::move(lookup);
  c.images.clear();
}

template <>
juce::Image get<juce::Image>(const char* name) {
  const juce::String key(name == nullptr ? "" : name);
  auto& c = cache();
  // Decoding happens under the lock, so two threads asking for the same new name decode it once.
  std::lock_guard<std::mutex> guard(c.mutex);
  if (auto found = c.images.find(key); found != c.images.end()) return found->second;
  int size = 0;
  const char* data = lookUp(c, name, size);
  juce::Image image = decode(data, size);
  c.images.emplace(key, image);
  return image;
}

void clearImageCache() {
  auto& c = cache();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.images.clear();
}

namespace {
// The application model empties the cache when it is torn down.
const teardown::Registration s_clearAtTeardown = teardown::addStep("image cache", &clearImageCache);
}  // namespace

juce::Typeface::Ptr makeEmbeddedTypeface() {
  int size = 0;
  const char* data = nullptr;
  {
    auto& c = cache();
    std::lock_guard<std::mutex> guard(c.mutex);
    data = lookUp(c, "ModeratRegular_ttf", size);
  }
  if (data == nullptr || size <= 0 || !isUsableFont(data, size)) return nullptr;
  juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor(data, static_cast<size_t>(size));
  if (typeface == nullptr || typeface->getName().isEmpty()) return nullptr;
  return typeface;
}

}  // namespace resources
