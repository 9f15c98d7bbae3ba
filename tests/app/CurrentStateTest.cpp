/*
 * Checks that CurrentState lists visible menu items in the order they were added, emits
 * menuChanged only on real changes, and gives each item's title.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/CurrentState.h"

using kestro::app::CurrentState;
using Item = CurrentState::Item;

TEST(CurrentStateTest, VisibleItemsFollowMenuOrderAndVisibility) {
  CurrentState state;
  QSignalSpy changed(&state, &CurrentState::menuChanged);
  state.addToMenu(Item::settings);
  state.addToMenu(std::nullopt);
  state.addToMenu(Item::quit);
  state.setVisible(Item::settings, false);
  state.setVisible(Item::settings, false);  // no change, no signal
  EXPECT_EQ(state.visibleItems(), std::vector<Item>{Item::quit});
  // Three additions plus the one setVisible that changed something make four signals.
  EXPECT_EQ(changed.count(), 4);
  EXPECT_STREQ(CurrentState::title(Item::update), "Download Update");
}
