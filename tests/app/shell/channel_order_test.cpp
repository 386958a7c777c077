// The channel order list: its rows, drops onto rows, the marker and what closing stores.

#include "DialogTestKit.h"
#include "app/shell/dialogs/ChannelOrderComponent.h"

namespace {

using CS = juce::AudioChannelSet;

// The private settings folder is set up with the fixture, before a test opens a component, so the
// setting read on closing comes from there and not from the user's own file.
class ChannelOrderTest : public viewtest::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    model.outputSet = CS::create5point1();
  }
  std::unique_ptr<ChannelOrderComponent> open() {
    auto component = std::make_unique<ChannelOrderComponent>(model);
    // The list makes row components for rows in view, so the height must leave room for six rows
    // of 20 pixels or row() would return null.
    component->setSize(200, 200);
    return component;
  }
  // The order is taken from the data behind the list; the tests check the row components
  // separately.
  static juce::StringArray names(ChannelOrderComponent& c) {
    juce::StringArray list;
    for (auto* entry : c.itemData.entries) list.add(entry->abbreviation);
    return list;
  }
  // The row component the list shows for a row.
  static MyListComponent* row(ChannelOrderComponent& c, int index) {
    return dynamic_cast<MyListComponent*>(c.listBox.getComponentForRowNumber(index));
  }
  // Drops row `from` onto the upper or lower half of row `onto`, as the framework would.
  void drop(ChannelOrderComponent& c, int from, int onto, bool upperHalf) {
    auto* source = row(c, from);
    auto* target = row(c, onto);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    // A row is 20 pixels high, so y 4 lies in its upper half and y 16 in its lower. The enter call
    // comes before the drop, as in a real drag, and the messages run afterwards let the list
    // refresh its rows.
    const juce::DragAndDropTarget::SourceDetails details(DraggableListBoxItem::kDragDescription, source,
                                                         {10, upperHalf ? 4 : 16});
    target->itemDragEnter(details);
    target->itemDropped(details);
    runMessages();
  }

  dialogtest::PrivateSettings files;
  dialogtest::FakeLayoutModel model;
};

TEST_F(ChannelOrderTest, ListsTheLayoutInItsStoredOrder) {
  auto plain = open();
  EXPECT_EQ(names(*plain), juce::StringArray({"L", "R", "C", "Lfe", "Ls", "Rs"}));
  EXPECT_EQ(plain->itemData.entries[3]->name, "LFE");
  EXPECT_EQ(plain->listBox.getRowHeight(), 20);
  plain.reset();

  // The model's positions win over the set's own order: the surrounds report 2 and 3, so centre
  // and LFE move behind them.
  model.positions = {{CS::left, 0},          {CS::right, 1},  {CS::leftSurround, 2},
                     {CS::rightSurround, 3}, {CS::centre, 4}, {CS::LFE, 5}};
  EXPECT_EQ(names(*open()), juce::StringArray({"L", "R", "Ls", "Rs", "C", "Lfe"}));

  // Types that report one position all stay, in the layout's order.
  model.positions = {{CS::left, 0}, {CS::right, 0},        {CS::centre, 1},
                     {CS::LFE, 1},  {CS::leftSurround, 2}, {CS::rightSurround, 3}};
  // Left, centre and the two surrounds are the first to claim positions 0 to 3. Right and LFE find
  // theirs taken and follow at the end instead of being lost.
  EXPECT_EQ(names(*open()), juce::StringArray({"L", "C", "Ls", "Rs", "R", "Lfe"}));
}

TEST_F(ChannelOrderTest, DropsMoveTheDraggedRowBeforeOrAfterTheTarget) {
  struct Case {
    int from, onto;
    bool upper;
    juce::StringArray expected;
  };
  const juce::StringArray same{"L", "R", "C", "Lfe", "Ls", "Rs"};
  // Dropping a row on itself, or on the near half of its neighbour, changes nothing. In the case 1
  // onto 4 upper, taking R out shifts Ls from 4 to 3, and R must land at 3, right before it.
  for (const Case& c :
       {Case{2, 2, true, same}, Case{2, 2, false, same}, Case{2, 3, true, same}, Case{2, 1, false, same},
        Case{5, 0, true, {"Rs", "L", "R", "C", "Lfe", "Ls"}}, Case{0, 5, false, {"R", "C", "Lfe", "Ls", "Rs", "L"}},
        Case{1, 4, true, {"L", "C", "Lfe", "R", "Ls", "Rs"}}, Case{4, 1, false, {"L", "R", "Ls", "C", "Lfe", "Rs"}}}) {
    // A new component for each case starts again from the model's order. The setting is absent, so
    // closing the previous one stored nothing.
    auto component = open();
    drop(*component, c.from, c.onto, c.upper);
    EXPECT_EQ(names(*component), c.expected) << c.from << " onto " << c.onto << (c.upper ? " upper" : " lower");
    for (int i = 0; i < 6; ++i) {
      auto* r = row(*component, i);
      ASSERT_NE(r, nullptr);
      // Rows must be renumbered after a move, since a later drag starts from rowNum, and no marker
      // may stay behind.
      EXPECT_EQ(r->rowNum, i);
      EXPECT_FALSE(r->insertAfter || r->insertBefore);
    }
  }
}

TEST_F(ChannelOrderTest, ADropFromElsewhereOrOutOfRangeMovesNothing) {
  auto component = open();
  juce::Label stranger;
  const juce::DragAndDropTarget::SourceDetails details("something", &stranger, {10, 4});
  row(*component, 2)->itemDragEnter(details);
  row(*component, 2)->itemDropped(details);
  runMessages();
  EXPECT_EQ(names(*component), juce::StringArray({"L", "R", "C", "Lfe", "Ls", "Rs"}));
  EXPECT_FALSE(row(*component, 2)->insertBefore);
  // Six entries make 0 to 5 the valid range. The pairs try a source past the end and below zero,
  // then a target past the end and below zero.
  for (auto [from, to] : std::vector<std::pair<int, int>>{{6, 0}, {-1, 2}, {0, 9}, {0, -3}}) {
    component->itemData.moveBefore(from, to);
    component->itemData.moveAfter(from, to);
  }
  EXPECT_EQ(names(*component), juce::StringArray({"L", "R", "C", "Lfe", "Ls", "Rs"}));
}

TEST_F(ChannelOrderTest, ADragOverARowShowsOneMarkerOnThatHalf) {
  auto component = open();
  auto* target = row(*component, 2);
  auto* source = row(*component, 0);
  const juce::Colour accent(0xffd6603a);
  // Returns the heights at which column 100 of the row's picture shows the accent colour, which is
  // where the marker is drawn.
  auto markerRows = [&](const juce::Image& image) {
    std::vector<int> ys;
    for (int y = 0; y < image.getHeight(); ++y)
      if (viewtest::near(image.getPixelAt(100, y), accent)) ys.push_back(y);
    return ys;
  };
  target->itemDragEnter({DraggableListBoxItem::kDragDescription, source, {10, 3}});
  EXPECT_EQ(markerRows(viewtest::snapshot(*target)), (std::vector<int>{0, 1, 2}));
  target->itemDragMove({DraggableListBoxItem::kDragDescription, source, {10, 15}});
  EXPECT_EQ(markerRows(viewtest::snapshot(*target)), (std::vector<int>{17, 18, 19}));
  target->itemDragExit({DraggableListBoxItem::kDragDescription, source, {10, 15}});
  EXPECT_TRUE(markerRows(viewtest::snapshot(*target)).empty());

  const juce::Image image = viewtest::snapshot(*target);
  EXPECT_TRUE(viewtest::near(image.getPixelAt(150, 10), juce::Colour(0xff353130)));
  EXPECT_TRUE(viewtest::near(image.getPixelAt(0, 10), juce::Colour(0xff4c4b50)));
}

TEST_F(ChannelOrderTest, ClosingStoresOnePairPerLayoutLastAndRebuildsTheSpeakers) {
  files.set("showCustomChannelOrder", true);
  juce::var mapping;
  // The 5.1 layout is stored twice on purpose. Closing has to remove both pairs and append one, so
  // three entries become two and Stereo moves to the front.
  for (const char* layout : {"5.1 Surround", "Stereo", "5.1 Surround"}) {
    juce::var pair;
    pair.append(layout);
    pair.append("old,");
    mapping.append(pair);
  }
  model.mapping = mapping;
  {
    // The order is stored when the component is destroyed, so the inner scope is what triggers it.
    auto component = open();
    drop(*component, 5, 0, true);
  }
  {
    auto component = open();
    // The model double does not turn the stored mapping into positions, so this component starts
    // from L, R, C again. Moving L behind R gives the order expected below, which replaces the
    // first closing's.
    drop(*component, 0, 1, false);
  }
  const juce::var stored = model.mapping;
  ASSERT_EQ(stored.size(), 2);
  EXPECT_EQ(stored[0][0].toString(), "Stereo");
  EXPECT_EQ(stored[1][0].toString(), "5.1 Surround");
  EXPECT_EQ(stored[1][1].toString(), "R,L,C,Lfe,Ls,Rs,");
  // Each closing rebuilds the speakers before announcing them, so listeners find the new ones.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"rebuildSpeakers", "announceSpeakersChanged", "rebuildSpeakers",
                                                   "announceSpeakersChanged"}));
}

TEST_F(ChannelOrderTest, WithoutTheSettingClosingStoresNothing) {
  // A missing setting and one stored as false must behave alike.
  for (bool present : {false, true}) {
    if (present) files.set("showCustomChannelOrder", false);
    {
      auto component = open();
      drop(*component, 5, 0, true);
    }
    EXPECT_TRUE(model.mapping.isVoid());
    EXPECT_TRUE(model.calls.empty());
  }
}

TEST_F(ChannelOrderTest, ResetGoesBackToTheLayoutsOwnOrder) {
  // The model puts right before left. The reset must ignore these positions and use the order of
  // the channel set itself.
  model.positions = {{CS::left, 1}, {CS::right, 0}};
  model.outputSet = CS::stereo();
  auto component = open();
  EXPECT_EQ(names(*component), juce::StringArray({"R", "L"}));
  component->resetToLayoutOrder();
  EXPECT_EQ(names(*component), juce::StringArray({"L", "R"}));
  EXPECT_EQ(row(*component, 0)->rowNum, 0);
}

}  // namespace
