/*
 * Lets the user pick a PNG picture by typing, browsing or dropping. PictureBrowser shows one
 * folder at a time and passes the chosen file to a callback. PictureChooser extends the
 * framework's file name field: typed and browsed files go through choose(), which refuses a path
 * that could not be named again later and leaves a lasting name in the field. Dropped files are
 * checked for the same reason and then left to the framework.
 */
#include "app/shell/dialogs/PictureChooser.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/base/OutsideFiles.h"
#include "core/Utf8.h"
#include "log/log.h"

PictureBrowser::PictureBrowser(const juce::File& folder, const juce::String& wildcard,
                               std::function<void(const juce::File&)> picked)
    : m_wildcard(wildcard), m_picked(std::move(picked)) {
  addAndMakeVisible(place);
  list.setModel(this);
  addAndMakeVisible(list);
  addAndMakeVisible(openButton);
  addAndMakeVisible(cancelButton);
  openButton.onClick = [this] { open(list.getSelectedRow()); };
  cancelButton.onClick = [this] { close(); };
  showFolder(folder);
}

// Detaches the model, since the list outlives this destructor's body and must not call back into
// it.
PictureBrowser::~PictureBrowser() { list.setModel(nullptr); }

// Rebuilds the rows as "..", then folders, then matching files. Entries starting with a dot are
// left out.
void PictureBrowser::showFolder(const juce::File& folder) {
  m_folder = folder;
  m_rows.clear();
  std::vector<Row> folders, files;
  for (auto& entry : outside::listFolder(folder)) {
    if (entry.name.startsWithChar('.')) continue;
    if (entry.isFolder)
      folders.push_back({std::move(entry.name), true});
    else if (entry.name.matchesWildcard(m_wildcard, true))
      files.push_back({std::move(entry.name), false});
  }
  // Natural order compares digits as numbers, so "img2" comes before "img10".
  const auto byName = [](const Row& a, const Row& b) { return a.name.compareNatural(b.name) < 0; };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  // A folder that is its own parent is a root and gets no way up.
  if (outside::parentFolder(folder) != folder) m_rows.push_back({"..", true});
  m_rows.insert(m_rows.end(), folders.begin(), folders.end());
  m_rows.insert(m_rows.end(), files.begin(), files.end());
  place.setText(outside::shownName(folder), juce::dontSendNotification);
  list.updateContent();
  // The row numbers now stand for other entries, so an old selection would open the wrong one.
  list.deselectAllRows();
  list.repaint();
}

// Enters a folder or finishes with a file. The Open button passes -1 when nothing is selected,
// which the range check drops.
void PictureBrowser::open(int row) {
  if (row < 0 || row >= int(m_rows.size())) return;
  // A copy, because showFolder() clears m_rows while the name is still in use.
  const Row chosen = m_rows[std::size_t(row)];
  if (chosen.name == ".." && chosen.isFolder) {
    showFolder(outside::parentFolder(m_folder));
  } else if (chosen.isFolder) {
    showFolder(m_folder.getChildFile(chosen.name));
  } else {
    const juce::File file = m_folder.getChildFile(chosen.name);
    // (The callback may end what owns this browser: the dialog is told first.)
    auto picked = m_picked;
    close();
    if (picked) picked(file);
  }
}

void PictureBrowser::close() {
  if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>()) dialog->exitModalState(0);
}

void PictureBrowser::resized() {
  auto area = getLocalBounds().reduced(8);
  place.setBounds(area.removeFromTop(24));
  auto buttons = area.removeFromBottom(28);
  cancelButton.setBounds(buttons.removeFromRight(90));
  buttons.removeFromRight(8);
  openButton.setBounds(buttons.removeFromRight(90));
  area.removeFromBottom(8);
  list.setBounds(area);
}

int PictureBrowser::getNumRows() { return int(m_rows.size()); }

void PictureBrowser::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) {
  // A list box may ask for rows beyond the last entry when it paints its empty part.
  if (row < 0 || row >= int(m_rows.size())) return;
  if (selected) g.fillAll(getLookAndFeel().findColour(juce::TextEditor::highlightColourId));
  g.setColour(getLookAndFeel().findColour(juce::ListBox::textColourId));
  const Row& r = m_rows[std::size_t(row)];
  g.drawText(r.isFolder && r.name != ".." ? r.name + "/" : r.name, 6, 0, width - 12, height,
             juce::Justification::centredLeft, true);
}

void PictureBrowser::listBoxItemDoubleClicked(int row, const juce::MouseEvent&) { open(row); }

void PictureBrowser::returnKeyPressed(int row) { open(row); }

PictureChooser::PictureChooser()
    : juce::FilenameComponent("fileComp", juce::File(), false, false, false, "*.png", "", "Select a file...") {
  // While the base class is being constructed, its calls cannot reach this override, so it is
  // called here to connect the button to browse().
  lookAndFeelChanged();
  // A typed path is resolved as the framework would resolve it, with the working and home folders
  // read by the program.
  for (auto* child : getChildren())
    if (auto* box = dynamic_cast<juce::ComboBox*>(child))
      box->onChange = [this] { choose(outside::file(getCurrentFileText()), true, juce::sendNotificationAsync); };
}

// An empty file is let through and clears the field; any other file without a lasting name is
// refused and the current one stays. The final text is set without notification, as the box's
// onChange would call choose() again. Listeners notified asynchronously run after that and read
// the lasting name.
void PictureChooser::choose(const juce::File& file, bool addToRecentlyUsedList, juce::NotificationType notification) {
  const juce::String lasting = outside::lastingName(file);
  if (file != juce::File() && lasting.isEmpty()) {
    ZLOGS_WARNING("The picture '" << outside::shownName(file)
                                  << "' is not taken: its path is not UTF-8, so the program could not name it again");
    return;
  }
  setCurrentFile(file, addToRecentlyUsedList, notification);
  // The field shows (and the dialog stores) a name that leads to the file at every start, never the
  // name of a handle that means the folder only in this run.
  for (auto* child : getChildren())
    if (auto* box = dynamic_cast<juce::ComboBox*>(child)) box->setText(lasting, juce::dontSendNotification);
}

// An open dialog is closed along with the chooser that launched it.
PictureChooser::~PictureChooser() {
  if (m_dialog != nullptr) delete m_dialog.getComponent();
}

// Kept here as well, because getLocationToBrowse() reads it.
void PictureChooser::setDefaultBrowseTarget(const juce::File& folder) {
  m_defaultTarget = folder;
  juce::FilenameComponent::setDefaultBrowseTarget(folder);
}

// Tries the current text as a folder, then its parent folder, then the default target, and last
// the home folder.
juce::File PictureChooser::getLocationToBrowse() {
  const juce::String text = getCurrentFileText();
  if (text.isNotEmpty()) {
    const juce::File current = outside::file(text);
    if (current.isDirectory()) return current;
    if (current.getParentDirectory().isDirectory()) return current.getParentDirectory();
  }
  if (m_defaultTarget != juce::File()) return m_defaultTarget;
  return outside::homeFolder();
}

void PictureChooser::browse() {
  if (m_dialog != nullptr) {
    m_dialog->toFront(true);
    return;
  }
  // The chooser may be deleted while the browser is open; the callback then finds null and does
  // nothing.
  juce::Component::SafePointer<PictureChooser> self(this);
  auto* browser = new PictureBrowser(getLocationToBrowse(), "*.png", [self](const juce::File& file) {
    if (self != nullptr) self->choose(file, true, juce::sendNotificationAsync);
  });
  browser->setSize(520, 420);
  juce::DialogWindow::LaunchOptions options;
  // The dialog owns the browser and deletes it when it closes.
  options.content.setOwned(browser);
  options.dialogTitle = juce::translate("Choose a new file");
  options.dialogBackgroundColour = getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
  options.escapeKeyTriggersCloseButton = true;
  options.useNativeTitleBar = true;
  options.resizable = true;
  options.componentToCentreAround = getTopLevelComponent();
  // The dialog deletes itself once dismissed, which turns m_dialog null and lets browse() open a
  // new one.
  m_dialog = options.launchAsync();
}

void PictureChooser::filesDropped(const juce::StringArray& files, int x, int y) {
  // The framework makes the dropped paths from the drag's bytes as they are.
  const std::string path = files[0].toStdString();
  if (!outside::keepsBytes(path)) {
    ZLOGS_WARNING("The dropped file '" << utils::printable(path) << "' is not taken: its name is not UTF-8");
    // Ends the drag highlight, which the framework's filesDropped() would have done had it been
    // called.
    juce::FilenameComponent::fileDragExit(files);
    return;
  }
  juce::FilenameComponent::filesDropped(files, x, y);
}

void PictureChooser::lookAndFeelChanged() {
  // The framework creates its button anew here, so the handler has to be set again after each
  // call.
  juce::FilenameComponent::lookAndFeelChanged();
  // The framework's button would open the framework's browser.
  for (auto* child : getChildren())
    if (auto* button = dynamic_cast<juce::Button*>(child)) button->onClick = [this] { browse(); };
}
