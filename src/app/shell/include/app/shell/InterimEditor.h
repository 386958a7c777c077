#pragma once
// The window's content until the real editor registers its factory: the editor's size, filled with
// the theme's background.

namespace shell {

// Registers the interim editor's factory with the processor.
void registerInterimEditor();

}  // namespace shell
