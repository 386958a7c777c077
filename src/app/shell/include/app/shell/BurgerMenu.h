#pragma once
// The burger menu: settings dialogs, window flags, help pages, About, log-out and quit. It belongs
// to the program, which sees the window and the dialogs; the editor only shows it. Message thread.

#include <vector>

class PluginEditor;

namespace editor {

// Makes the real editor (with its presenters and this menu) the one every processor creates.
void registerEditor();

// The items of the burger menu, in menu order; id 0 stands for a separator.
struct MenuItem {
  int id;
  const char* text;
};
const std::vector<MenuItem>& menuItems();

// Shows the menu over the editor; the chosen item's action runs when it is picked.
void showPopUpMenu(PluginEditor& editor);
// Runs one menu item's action; 0 (dismissed) and unknown ids do nothing.
void runMenuAction(PluginEditor& editor, int id);

}  // namespace editor
