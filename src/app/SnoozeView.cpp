/*
 * Backs the snooze dialog: the constructor picks the page once from AppState's snooze, setAmount
 * keeps the slider's hours whole and in range, and each button closes the dialog, snooze and
 * cancelSnooze also changing AppState's snooze.
 */
#include "app/SnoozeView.h"

#include <QString>
#include <algorithm>
#include <cmath>

#include "server/AppState.h"

namespace kestro::app {

SnoozeView::SnoozeView(DialogContext context, QObject* parent)
    : DialogModel(std::move(context), parent),
      page_(context_.appState->snoozeUntil ? Page::snoozed : Page::awake),
      snoozedText_("Snoozed until " + context_.appState->snoozeUntilText()) {}

void SnoozeView::setAmount(double hours) {
  // NaN would slip through the clamp below.
  if (!std::isfinite(hours)) return;
  // For example, 3.6 becomes 4 and 30 becomes 24.
  hours = std::clamp(std::round(hours), 0.0, double(maxHours));
  if (hours == amount_) return;
  amount_ = hours;
  emit changed();
}

std::string SnoozeView::amountText() const {
  return "Snooze for " + QString::asprintf("%.0f", amount_).toStdString() + " hours";
}

void SnoozeView::cancel() {
  emit closeRequested();
}

void SnoozeView::snooze() {
  if (!snoozeEnabled()) return;
  emit closeRequested();
  // amount_ is whole, so the cast loses nothing.
  context_.appState->snoozeFor(static_cast<std::int64_t>(amount_));
  amount_ = 0;
  emit changed();
}

std::string SnoozeView::snoozedText() const {
  return snoozedText_;
}

void SnoozeView::close() {
  emit closeRequested();
}

void SnoozeView::cancelSnooze() {
  emit closeRequested();
  AppState& state = *context_.appState;
  // Both the end time and its timer go, so no expiry fires later.
  state.snoozeUntil.reset();
  if (state.snoozeTimer) state.snoozeTimer->stop();
}

}  // namespace kestro::app
