#pragma once
// The process-wide cache of pictures decoded from the embedded resources, and the embedded
// typeface. Each name is decoded once; a missing or undecodable resource is cached as a null image
// so it is not looked up again. Safe to call from any thread.

#include <functional>

#include <juce_graphics/juce_graphics.h>

namespace resources {

// Where resource bytes come from: the bytes of the named resource and, through size, their count;
// a null pointer (and size 0) when there is no such resource. The bytes must stay valid for the
// rest of the process, as embedded resources do.
using ResourceLookup = std::function<const char*(const char* name, int& size)>;

// Replaces the source of resource bytes (an empty function restores the embedded resources) and
// empties the cache, so no picture from the old source is handed out afterwards.
void setResourceLookup(ResourceLookup lookup);

template <typename T>
T get(const char* name);

// The picture of that name; a null image when the resource is missing, has 4 bytes or fewer, or is
// neither PNG, JPEG nor GIF. Images are shared handles on the cached picture.
template <>
juce::Image get<juce::Image>(const char* name);

// Empties the cache (the application model does so at tear-down). Handles given out earlier stay
// valid: they share the picture with the cache.
void clearImageCache();

// The application's typeface, from the embedded font "ModeratRegular_ttf"; null when the resource is
// missing or is not a font.
juce::Typeface::Ptr makeEmbeddedTypeface();

}  // namespace resources
