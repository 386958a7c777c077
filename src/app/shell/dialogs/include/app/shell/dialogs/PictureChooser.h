#pragma once
// The picture field of the "Global Settings" dialog: the framework's file field, whose browse
// button opens a browser of the program's own.
//
// The framework's browser lists a folder through its own directory reader, which makes each name a
// string through its unchecked UTF-8 conversion: a name that is not UTF-8 (a file named on another
// system in a single-byte encoding) writes past a heap block, and its native dialog cuts such a
// path at the first bad byte. This browser lists through the program's outside-bytes reading
// instead: each entry is offered under the very bytes of its name, and an entry whose name the
// framework cannot keep is left out, with one log line. (A settings file holds text, so a path the
// framework cannot keep could not be stored either.)

#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

// One folder's entries: the way up, the folders, then the files the wildcard matches, each by
// name; hidden entries are not shown. A folder is entered, a file picked, by a double click, the
// return key or "Open".
class PictureBrowser : public juce::Component, private juce::ListBoxModel {
 public:
  struct Row {
    juce::String name;  // ".." for the way up
    bool isFolder = false;
  };

  PictureBrowser(const juce::File& folder, const juce::String& wildcard, std::function<void(const juce::File&)> picked);
  ~PictureBrowser() override;

  void showFolder(const juce::File& folder);
  const juce::File& folder() const { return m_folder; }
  const std::vector<Row>& rows() const { return m_rows; }
  // Enters the row's folder, or picks its file and closes the dialog around the browser.
  void open(int row);

  void resized() override;

  juce::Label place;
  juce::ListBox list;
  juce::TextButton openButton{"Open"};
  juce::TextButton cancelButton{"Cancel"};

 private:
  int getNumRows() override;
  void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
  void listBoxItemDoubleClicked(int row, const juce::MouseEvent&) override;
  void returnKeyPressed(int row) override;
  void close();

  juce::File m_folder;
  juce::String m_wildcard;
  std::function<void(const juce::File&)> m_picked;
  std::vector<Row> m_rows;
};

class PictureChooser : public juce::FilenameComponent {
 public:
  PictureChooser();
  ~PictureChooser() override;

  // Where the browser opens when no picture is set (hides the framework's, which has no getter).
  void setDefaultBrowseTarget(const juce::File& folder);
  // Shows `file` by its lasting name (see outside::lastingName); a file without one is refused with
  // a WARNING and the field stays as it was.
  void choose(const juce::File& file, bool addToRecentlyUsedList, juce::NotificationType notification);
  // Opens the browser: in the folder of the current picture, else the default target, else home.
  void browse();

  juce::File getLocationToBrowse() override;
  void filesDropped(const juce::StringArray& files, int x, int y) override;

 private:
  void lookAndFeelChanged() override;

  juce::File m_defaultTarget;
  juce::Component::SafePointer<juce::DialogWindow> m_dialog;
};
