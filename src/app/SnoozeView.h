#pragma once

#include <string>

#include "app/DialogModel.h"

namespace kestro::app {

// The snooze dialog: a number of hours to snooze for, or the end of the running snooze with a
// way to cancel it. Made anew on every opening; it reads the snooze once, when made.
class SnoozeView : public DialogModel {
  Q_OBJECT
public:
  explicit SnoozeView(DialogContext context, QObject* parent = nullptr);

  enum class Page { awake, snoozed };
  Page page() const { return page_; }

  // Awake page (AwakeView): the slider's hours, 0 to 24 in whole steps.
  static constexpr int maxHours = 24;
  double amount() const { return amount_; }
  void setAmount(double hours);
  std::string amountText() const;  // "Snooze for 3 hours"
  bool snoozeEnabled() const { return amount_ != 0; }
  void cancel();
  void snooze();

  // Snoozed page (SnoozedView).
  std::string snoozedText() const;  // "Snoozed until " and the end time
  void close();
  void cancelSnooze();

private:
  Page page_;
  double amount_ = 0;
  std::string snoozedText_;
};

}  // namespace kestro::app
