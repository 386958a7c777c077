// The custom channel layout view: rows of a chosen layout, output swaps, subwoofers, the document
// and routing written at close, and the optional file copy.

#include <sys/stat.h>

#include "DialogTestKit.h"
#include "app/shell/dialogs/CustomChannelsView.h"

namespace {

using customChannels::CustomChannelsView;
using R = juce::Rectangle<int>;

// Every test gets its own settings and model. Closing a view means destroying it, so a test checks
// what was written through the model, which outlives the view.
class CustomChannelsTest : public viewtest::ViewTest {
 protected:
  // The caller owns the view, and dropping the pointer is what closes it. The fixed size of 500 by
  // 400 is what the pixel bounds in the tests rest on, and the message run lets work queued during
  // construction finish first.
  std::unique_ptr<CustomChannelsView> open() {
    auto view = std::make_unique<CustomChannelsView>(model);
    view->setSize(500, 400);
    runMessages();
    return view;
  }
  // Picks by visible text, so tests do not depend on the ids. The synchronous notification runs
  // the view's handler before this returns. A description that matches no item changes nothing, so
  // a mistyped name only shows up in the caller's checks on the rows.
  static void chooseSet(CustomChannelsView& view, const juce::String& description) {
    for (int i = 0; i < view.channelSetBox.getNumItems(); ++i)
      if (view.channelSetBox.getItemText(i) == description)
        view.channelSetBox.setSelectedId(view.channelSetBox.getItemId(i), juce::sendNotificationSync);
  }
  static std::vector<int> outputs(const CustomChannelsView& view) {
    std::vector<int> list;
    for (const auto& row : view.speakers) list.push_back(row->output);
    return list;
  }
  // Reads what the boxes display, as opposed to the output each row stores, so a swap that updates
  // only one of the two is noticed. Box ids are one above the output: id 4 means output 3, and a
  // box with no selection yields -1.
  static std::vector<int> shown(const CustomChannelsView& view) {
    std::vector<int> list;
    for (const auto& row : view.speakers) list.push_back(row->outputBox.getSelectedId() - 1);
    return list;
  }

  // Declared before the model, so the settings exist when the model is built and go only after it
  // has gone.
  dialogtest::PrivateSettings files;
  dialogtest::FakeLayoutModel model;
};

TEST_F(CustomChannelsTest, OffersLayoutsOfTwoOrMoreNamedChannels) {
  auto view = open();
  juce::StringArray offered;
  for (int i = 0; i < view->channelSetBox.getNumItems(); ++i) offered.add(view->channelSetBox.getItemText(i));
  EXPECT_TRUE(offered.contains("Stereo"));
  EXPECT_TRUE(offered.contains("5.1 Surround"));
  EXPECT_TRUE(offered.contains("2.1 Surround"));
  EXPECT_FALSE(offered.contains("Mono"));
  EXPECT_FALSE(offered.contains("Custom"));
  // JUCE combo boxes use id 0 for "nothing selected", so item ids have to start at 1.
  EXPECT_EQ(view->channelSetBox.getItemId(0), 1);
  EXPECT_EQ(view->channelSetBox.getSelectedId(), 0);
  EXPECT_TRUE(view->speakers.empty());
  // The right-hand column starts at x = 175 and its parts are 10 pixels apart: the box ends at 42
  // + 25 = 67 and the viewport starts at 77, which ends at 277 with the buttons at 287.
  EXPECT_EQ(view->channelSetBox.getBounds(), R(175, 42, 310, 25));
  EXPECT_EQ(view->viewport.getBounds(), R(175, 77, 310, 200));
  EXPECT_EQ(view->addSubwooferButton.getBounds(), R(175, 287, 130, 25));
  EXPECT_EQ(view->removeSubwooferButton.getBounds(), R(315, 287, 130, 25));
  EXPECT_EQ(view->outputsLabel.getBounds(), R(10, 152, 155, 25));
}

TEST_F(CustomChannelsTest, ClosingWithoutALayoutWritesNothingButStillResets) {
  model.document = "keep me";
  model.routingText = "0100";
  // The view is opened and destroyed in one statement, with no layout chosen in between.
  open().reset();
  EXPECT_EQ(model.document, "keep me");
  EXPECT_EQ(model.routingText, "0100");
  EXPECT_EQ(model.calls, std::vector<std::string>{"applyLayout"});
}

TEST_F(CustomChannelsTest, ChoosingALayoutMakesOneRowPerChannelWithIdentityRouting) {
  // Starts from a reversed routing (05, 04, 03 and so on, two digits per output), so the check
  // below can tell a real reset from a value that was never touched.
  model.routingText = "050403020100";
  auto view = open();
  chooseSet(*view, "5.1 Surround");
  runMessages();
  ASSERT_EQ(view->speakers.size(), 6u);
  // The routing is already replaced while the view is still open, not first at close.
  EXPECT_EQ(model.routingText, customChannels::DEFAULT_CHANNEL_ORDER);
  EXPECT_EQ(outputs(*view), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(shown(*view), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // Each tuple holds name, input label, type and group. Left and right of a pair share a group,
  // while the centre and the LFE have their own. Input labels count from 1, but the associated
  // input checked below counts from 0.
  const std::vector<std::tuple<const char*, const char*, const char*, int>> rows{
      {"Left", "Input: 1", "FULLRANGE_SPEAKER", 1},         {"Right", "Input: 2", "FULLRANGE_SPEAKER", 1},
      {"Centre", "Input: 3", "FULLRANGE_SPEAKER", 2},       {"LFE", "Input: 4", "SUBWOOFER_SPEAKER", 3},
      {"LeftSurround", "Input: 5", "FULLRANGE_SPEAKER", 4}, {"RightSurround", "Input: 6", "FULLRANGE_SPEAKER", 4}};
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = *view->speakers[i];
    EXPECT_EQ(row.name, std::get<0>(rows[i]));
    EXPECT_EQ(row.inputLabel.getText(), std::get<1>(rows[i]));
    EXPECT_EQ(row.type, std::get<2>(rows[i]));
    EXPECT_EQ(row.groupId, std::get<3>(rows[i]));
    EXPECT_EQ(row.associatedInput, static_cast<int>(i));
    EXPECT_EQ(row.getBounds(), R(0, 20 * static_cast<int>(i), 310, 20));
    EXPECT_EQ(row.outputBox.getItemText(static_cast<int>(i)), "out " + juce::String(i + 1));
  }
  // Six rows of 20 pixels need only 120, so the container is stretched to the viewport's height of
  // 200.
  EXPECT_EQ(view->container.getHeight(), 200);
}

TEST_F(CustomChannelsTest, ChoosingATakenOutputSwapsWithItsRow) {
  auto view = open();
  chooseSet(*view, "5.1 Surround");
  runMessages();
  // Id 4 is output 3, which the fourth row holds. That row takes over the first row's old output
  // 0, so no output is ever used twice.
  view->speakers[0]->outputBox.setSelectedId(4, juce::sendNotificationSync);
  runMessages();
  EXPECT_EQ(outputs(*view), (std::vector<int>{3, 1, 2, 0, 4, 5}));
  EXPECT_EQ(shown(*view), (std::vector<int>{3, 1, 2, 0, 4, 5}));
}

TEST_F(CustomChannelsTest, SubwoofersAreAddedOnFreeOutputsAndOnlyTheyAreRemoved) {
  auto view = open();
  chooseSet(*view, "5.1 Surround");
  runMessages();
  view->addSubwooferButton.triggerClick();
  runMessages();
  ASSERT_EQ(view->speakers.size(), 7u);
  const auto& sub = *view->speakers.back();
  EXPECT_EQ(sub.name, "Subwoofer");
  // The six channels occupy outputs 0 to 5, so 6 is the first free one. The row keeps that number
  // even though its box has no item to show for it.
  EXPECT_EQ(sub.output, 6);
  EXPECT_EQ(sub.outputBox.getText(), "---") << "the device has six outputs";
  EXPECT_EQ(sub.inputLabel.getText(), "");
  EXPECT_EQ(sub.type, "SUBWOOFER_SPEAKER");
  EXPECT_EQ(sub.groupId, 3);
  view->addSubwooferButton.triggerClick();
  runMessages();
  EXPECT_EQ(view->speakers.back()->output, 7);

  // Two subwoofers were added to six channels, making eight rows. Two clicks remove them; the
  // third must leave the layout's own rows alone, including the LFE, which has the same speaker
  // type as an added subwoofer.
  for (size_t expected : {7u, 6u, 6u}) {
    view->removeSubwooferButton.triggerClick();
    runMessages();
    EXPECT_EQ(view->speakers.size(), expected);
  }
  EXPECT_EQ(view->lastRemovedOutput, 5);
}

TEST_F(CustomChannelsTest, TwelveRowsScrollAndAddingStopsAtThirtySix) {
  auto view = open();
  chooseSet(*view, "7.1.4 Surround");
  runMessages();
  EXPECT_EQ(view->speakers.size(), 12u);
  // Twelve rows of 20 pixels make 240, more than the 200 the viewport shows, so here the container
  // follows the rows.
  EXPECT_EQ(view->container.getHeight(), 240);
  EXPECT_EQ(view->viewport.getHeight(), 200);
  // Triggered clicks are posted as messages, so all thirty wait until the message run below.
  // Without a limit they would give 12 + 30 = 42 rows.
  for (int i = 0; i < 30; ++i) view->addSubwooferButton.triggerClick();
  runMessages();
  EXPECT_EQ(view->speakers.size(), 36u);
  EXPECT_EQ(view->speakers.back()->output, 35);
}

// The stereo document as the view writes it (the framework's JSON writer ends lines with CR LF).
const char* const kStereoDocument =
    "{\r\n"
    "  \"inputInfo\": [\r\n"
    "    {\r\n"
    "      \"name\": \"Left\"\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"Right\"\r\n"
    "    }\r\n"
    "  ],\r\n"
    "  \"speakerInfo\": [\r\n"
    "    {\r\n"
    "      \"name\": \"Left\",\r\n"
    "      \"type\": \"FULLRANGE_SPEAKER\",\r\n"
    "      \"group_id\": 1,\r\n"
    "      \"associated_input\": {\r\n"
    "        \"i\": 0\r\n"
    "      }\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"Right\",\r\n"
    "      \"type\": \"FULLRANGE_SPEAKER\",\r\n"
    "      \"group_id\": 1,\r\n"
    "      \"associated_input\": {\r\n"
    "        \"i\": 1\r\n"
    "      }\r\n"
    "    },\r\n"
    "    {\r\n"
    "      \"name\": \"Subwoofer\",\r\n"
    "      \"type\": \"SUBWOOFER_SPEAKER\",\r\n"
    "      \"group_id\": 3\r\n"
    "    }\r\n"
    "  ],\r\n"
    "  \"channelSet\": \"Stereo\"\r\n"
    "}";

TEST_F(CustomChannelsTest, ClosingWritesTheDocumentTheRoutingAndTheFileCopy) {
  // The setting holds a bare file name, which ends up beside the settings file, as the copy read
  // back below shows.
  files.set("writeCustomConfigToFile", "layout.json");
  {
    // The inner scope destroys the view before the checks, because the document, the copy and the
    // model's reset come from closing it.
    auto view = open();
    chooseSet(*view, "Stereo");
    runMessages();
    view->addSubwooferButton.triggerClick();
    runMessages();
    // Id 2 is output 1, held by the Right row, so the two swap: Left gets 1, Right gets 0, and the
    // subwoofer stays on 2.
    view->speakers[0]->outputBox.setSelectedId(2, juce::sendNotificationSync);
    runMessages();
  }
  EXPECT_EQ(model.document, kStereoDocument);
  // Two digits for each of 36 outputs: 01, 00 and 02 belong to the three rows, and the remaining
  // entries keep their own number. The document itself carries no outputs, so the swap survives
  // only here.
  EXPECT_EQ(model.routingText, "010002030405060708091011121314151617181920212223242526272829303132333435");
  EXPECT_EQ(model.calls, std::vector<std::string>{"applyLayout"});
  const juce::File copy = files.file().getSiblingFile("layout.json");
  EXPECT_EQ(copy.loadFileAsString(), kStereoDocument);

  // Opening again restores the rows from the document and the routing.
  auto view = open();
  EXPECT_EQ(view->channelSetBox.getText(), "Stereo");
  ASSERT_EQ(view->speakers.size(), 3u);
  EXPECT_EQ(outputs(*view), (std::vector<int>{1, 0, 2}));
  // The subwoofer was written without an associated input, and its absence reads back as -1.
  EXPECT_EQ(view->speakers[2]->associatedInput, -1);
}

TEST_F(CustomChannelsTest, AFailedFileWriteKeepsTheOldFileAndStillResets) {
  const juce::File target = files.file().getSiblingFile("layout.json");
  target.getParentDirectory().createDirectory();
  // A directory where the file should be: no write can replace it.
  ASSERT_TRUE(target.createDirectory());
  // The second way to fail: the path needs a folder where a plain file stands, so the target
  // cannot even be created.
  const juce::File blockedFolder = files.file().getSiblingFile("blocked");
  blockedFolder.replaceWithText("a file where a folder should be");
  struct Case {
    juce::String setting;
    juce::File probe;
  };
  for (const Case& c : {Case{"layout.json", target}, Case{"blocked/layout.json", blockedFolder}}) {
    files.set("writeCustomConfigToFile", c.setting);
    // Both passes share one model, so the call from the first would otherwise be counted in the
    // second.
    model.calls.clear();
    // Created before the view's scope opens, so it is still listening when closing the view logs
    // the failed write.
    testsupport::LogCapture logs;
    {
      auto view = open();
      chooseSet(*view, "Stereo");
      runMessages();
    }
    EXPECT_EQ(model.calls, std::vector<std::string>{"applyLayout"}) << c.setting;
    EXPECT_TRUE(model.document.contains("\"channelSet\": \"Stereo\"")) << "the model still gets the document";
    int warnings = 0;
    for (const auto& e : logs.events()) warnings += e.level == zolva::log::WARNING ? 1 : 0;
    EXPECT_EQ(warnings, 1) << c.setting;
  }
  // Neither obstacle may be deleted or overwritten to make room for the copy.
  EXPECT_TRUE(target.isDirectory());
  EXPECT_EQ(blockedFolder.loadFileAsString(), "a file where a folder should be");
}

TEST_F(CustomChannelsTest, StoredDocumentsAreReadWithJudgement) {
  struct Case {
    const char* document;
    size_t rows;
    int selected;  // 0: none
  };
  // In turn: text that is no JSON, JSON whose root is no object, nothing stored, a known set with
  // incomplete speakers, and a set name that matches no offered layout.
  for (const Case& c : {Case{"not json at all", 0, 0}, Case{"[1, 2]", 0, 0}, Case{"", 0, 0},
                        Case{"{\"channelSet\": \"Stereo\", \"speakerInfo\": [{}, {\"name\": \"Wizard\", "
                             "\"associated_input\": {\"i\": 1}}]}",
                             2, 1},
                        Case{"{\"channelSet\": \"Nothing known\", \"speakerInfo\": []}", 0, 0}}) {
    model.document = c.document;
    auto view = open();
    EXPECT_EQ(view->speakers.size(), c.rows) << c.document;
    // Compares only whether something is selected, so the 1 in the table means "some layout" and
    // not a particular id.
    EXPECT_EQ(view->channelSetBox.getSelectedId() != 0, c.selected != 0) << c.document;
    if (c.rows == 2) {
      // An entry without any fields still makes a row, with a placeholder name and no input, so
      // the entries after it keep their position.
      EXPECT_EQ(view->speakers[0]->name, "error");
      EXPECT_EQ(view->speakers[0]->associatedInput, -1);
      EXPECT_EQ(view->speakers[1]->name, "Wizard");
      EXPECT_EQ(view->speakers[1]->groupId, 0) << "a name outside the table has no group";
      EXPECT_EQ(view->speakers[1]->type, "FULLRANGE_SPEAKER");
    }
  }

  // Nested far deeper than any layout, and brackets hidden behind a single-quoted string (which the
  // framework's parser reads, and any count of brackets skips as a string to the end): refused with
  // a WARNING, never parsed by a parser that could run out of stack.
  for (const juce::String& hostile :
       {juce::String::repeatedString("[", 200000) + juce::String::repeatedString("]", 200000),
        "{\"channelSet\": \"Stereo\", \"speakerInfo\": ['\"', " + juce::String::repeatedString("[", 900000)}) {
    model.document = hostile;
    testsupport::LogCapture logs;
    auto view = open();
    EXPECT_TRUE(view->speakers.empty());
    EXPECT_EQ(view->channelSetBox.getSelectedId(), 0);
    bool warned = false;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the reason after the colon may vary.
    for (const auto& e : logs.events())
      warned |=
          e.level == zolva::log::WARNING && e.message.rfind("The stored custom layout document is not shown: ", 0) == 0;
    EXPECT_TRUE(warned) << hostile.substring(0, 40);
  }
  // The note ends in an escaped quote. A scan that took it for the end of the string would
  // misjudge where the following text is quoted.
  model.document = "{\"channelSet\": \"Stereo\", \"note\": \"" + juce::String::repeatedString("[", 100) +
                   "\\\"\", \"speakerInfo\": [{\"name\": \"Left\"}]}";
  EXPECT_EQ(open()->speakers.size(), 1u) << "brackets inside strings do not count";

  // A document longer than the routing shows its first 36 speakers.
  juce::String longDocument = "{\"channelSet\": \"Stereo\", \"speakerInfo\": [";
  for (int i = 0; i < 40; ++i) longDocument << (i ? ", " : "") << "{\"name\": \"Subwoofer\"}";
  // Closing the previous view may have stored a document of its own, so the model is given the
  // long one afresh.
  model.document = longDocument + "]}";
  auto view = open();
  EXPECT_EQ(view->speakers.size(), 36u);
}

}  // namespace
